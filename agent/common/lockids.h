#pragma once

// The fixed lock ids of recovery points that other services hold for as long as they need
// the point: the storage checks never remove them, and the services that take them name them
// here, once.

#include <string>

#include "os/uuid.h"

namespace zorv {

struct RecoveryPointLockIDs {
    // A point being copied to a seed drive.
    static inline UUID const seedDrive{std::string("f2f8d6df-02f4-55e6-a257-b154147735d6")};
    // A point a virtual-boot machine runs from.
    static inline UUID const virtualBoot{std::string("325aab3d-a9cd-5424-baf7-82de53889f70")};
};

}  // namespace zorv
