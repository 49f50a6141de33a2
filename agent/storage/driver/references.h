// What the storage driver knows of an image's references: the parents it holds committed
// deltas against, the images that build on it, and a delta still being built.
#pragma once

#include <set>

#include "os/uuid.h"

namespace zorv::storage {

struct ImageRefs {
    std::set<UUID> parents;
    std::set<UUID> children;
    // The parent of a delta under construction; null when there is none.
    UUID consolidating;
    bool hasMeta = false;
};

}  // namespace zorv::storage
