#include "os/volumeprovider_linux.h"

#include <blkid/blkid.h>

#include <cstdlib>

#include "os/errors/error.h"

namespace zorv::volume {

UUID const BlkidTagNamespace("19326d3a-1006-4d4a-b165-060b008203c6");

class VolumeProvider::Details {
public:
    std::string blkidTagValue(blkid_cache cache, char const* tag, std::string const& device) const {
        char* value = ::blkid_get_tag_value(cache, tag, device.c_str());
        if (!value) return {};
        std::string out(value);
        std::free(value);
        return out;
    }

    ex::expected<VolumeInfo> getFSInfo(std::string const& device) const {
        blkid_cache cache = nullptr;
        if (::blkid_get_cache(&cache, nullptr) != 0) return lastError("blkid_get_cache");
        VolumeInfo info;
        info.fsType = fsTypeFromString(blkidTagValue(cache, "TYPE", device));
        info.uuid = UUID::named(BlkidTagNamespace, blkidTagValue(cache, "UUID", device));
        info.label = blkidTagValue(cache, "LABEL", device);
        ::blkid_put_cache(cache);
        return info;
    }

    template <typename Read>
    ex::expected<std::int64_t> probe(int fd, Read read) const {
        blkid_probe pr = ::blkid_new_probe();
        if (!pr) return lastError("blkid_new_probe");
        (void)::blkid_probe_set_device(pr, fd, 0, 0);
        std::int64_t value = read(pr);
        ::blkid_free_probe(pr);
        return value;
    }

    ex::expected<std::int64_t> size(int fd) const {
        return probe(fd, [](blkid_probe pr) { return static_cast<std::int64_t>(::blkid_probe_get_size(pr)); });
    }

    ex::expected<std::int64_t> logicalSectorSize(int fd) const {
        return probe(fd, [](blkid_probe pr) { return static_cast<std::int64_t>(::blkid_probe_get_sectorsize(pr)); });
    }

    ex::expected<VolumeInfo> info(std::string const& device) const {
        auto fs = getFSInfo(device);
        if (!fs) return fs;
        int fd = open(device, READ_ONLY).value();
        struct Closer {
            int& fd;
            ~Closer() {
                try {
                    close(fd);
                } catch (Error const& e) {
                    e.log("");
                }
            }
        } closer{fd};
        auto bytes = size(fd);
        if (!bytes) return bytes.error();
        auto sector = logicalSectorSize(fd);
        if (!sector) return sector.error();
        fs->size = *bytes;
        fs->logicalSectorSize = *sector;
        return fs;
    }

    ex::expected<boost::icl::interval_set<std::int64_t>> fileExtents(std::string const&,
                                                                      std::filesystem::path const&) const {
        return Error(proto::errc::UNIMPLEMENTED, std::error_code(), "");
    }
};

VolumeProvider::VolumeProvider() : m_details(std::make_unique<Details>()) {}
VolumeProvider::~VolumeProvider() = default;

ex::expected<VolumeInfo> VolumeProvider::info(std::string const& device) const { return m_details->info(device); }

ex::expected<boost::icl::interval_set<std::int64_t>> VolumeProvider::fileExtents(
    std::string const& device, std::filesystem::path const& file) const {
    return m_details->fileExtents(device, file);
}

}  // namespace zorv::volume
