#pragma once

// What a volume is (label, file-system type, a derived id, size and logical sector size, all
// through libblkid), and where a file lies on it, which this platform cannot tell.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/icl/interval_set.hpp>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "os/volume.h"

namespace zorv::volume {

struct VolumeInfo {
    std::string label;
    FSType fsType = FSType::UNKNOWN;
    // Name-based (SHA-1) in BlkidTagNamespace, of the blkid UUID text (also when empty).
    UUID uuid;
    std::int64_t size = 0;
    std::int64_t logicalSectorSize = 0;
};

// 19326d3a-1006-4d4a-b165-060b008203c6
extern UUID const BlkidTagNamespace;

class VolumeProvider {
public:
    class Details;

    VolumeProvider();
    ~VolumeProvider();
    VolumeProvider(VolumeProvider const&) = delete;
    VolumeProvider& operator=(VolumeProvider const&) = delete;

    // Throws the open error when the device cannot be opened.
    ex::expected<VolumeInfo> info(std::string const& device) const;
    // Always UNIMPLEMENTED here.
    ex::expected<boost::icl::interval_set<std::int64_t>> fileExtents(std::string const& device,
                                                                      std::filesystem::path const& file) const;

private:
    std::unique_ptr<Details> m_details;
};

}  // namespace zorv::volume
