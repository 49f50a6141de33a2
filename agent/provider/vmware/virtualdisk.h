#pragma once

// What a virtual-disk backup keeps of an image chain: the new image, the parent it builds on
// (its id, change identifier and recorded disk size) and the encoding of the image being
// written.

#include <cstdint>
#include <memory>
#include <string>

#include "os/uuid.h"
#include "storage.pb.h"

namespace zorv::encryption {
class CipherSuite;
}

namespace zorv {

struct VirtualDisk {
    UUID id;
    UUID parentId;
    // "*": every allocated area.
    std::string hypervisorChangeId = "*";
    std::int64_t parentSize = 0;
    std::int64_t blockSize = 0;
    std::shared_ptr<encryption::CipherSuite> cipherSuite;

    // Records the image as the parent. A "disk_size_bytes" that is no number leaves parentSize
    // as it was; one out of range is thrown.
    void storeParentInfo(proto::storage::Image const& image);
};

}  // namespace zorv
