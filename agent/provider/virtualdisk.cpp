#include "provider/virtualdisk.h"

#include <cerrno>
#include <cstdlib>

#include "os/errors/error.h"

namespace zorv {

namespace provider::util {
std::string hypervisorChangeIdOf(proto::storage::Image const& image) {
    auto const& attributes = image.attributes().attributes();
    for (char const* key : {"hypervisor_change_id", "vmware.change_id"})
        if (auto it = attributes.find(key); it != attributes.end()) return it->second;
    return {};
}
}  // namespace provider::util

void VirtualDisk::storeParentInfo(proto::storage::Image const& image) {
    parentId = UUID(image.id());
    hypervisorChangeId = provider::util::hypervisorChangeIdOf(image);
    auto const& attributes = image.attributes().attributes();
    auto it = attributes.find("disk_size_bytes");
    if (it == attributes.end()) return;
    std::string const& text = it->second;
    if (text.empty()) return;
    char* end = nullptr;
    errno = 0;
    long long const value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') return;
    if (errno == ERANGE) {
        Error error(std::errc::result_out_of_range, "", proto::Error::SEV_ERROR);
        error.details().value(text).key("disk_size_bytes");
        throw error;
    }
    parentSize = value;
}

}  // namespace zorv
