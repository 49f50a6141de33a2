/*
 * Fills the parent fields of a virtual disk from an image's id and attributes, treating the
 * recorded size as optional.
 */
#include "provider/vmware/virtualdisk.h"

#include <cerrno>
#include <cstdlib>

#include "os/errors/error.h"
#include "provider/vmware/imageutil.h"

namespace zorv {

void VirtualDisk::storeParentInfo(proto::storage::Image const& image) {
    // Both assignments come before the size is looked at, so they hold even when the size is
    // skipped or throws.
    parentId = UUID(image.id());
    hypervisorChangeId = provider::util::getHypervisorChangeID(image);
    auto const& attributes = image.attributes().attributes();
    auto it = attributes.find("disk_size_bytes");
    if (it == attributes.end()) return;
    std::string const& text = it->second;
    if (text.empty()) return;
    char* end = nullptr;
    errno = 0;
    long long const value = std::strtoll(text.c_str(), &end, 10);
    // The number must reach the end of the text: "1024" is stored, "1024x" is ignored.
    if (end == text.c_str() || *end != '\0') return;
    if (errno == ERANGE) {
        Error error(std::errc::result_out_of_range, "", proto::Error::SEV_ERROR);
        error.details().value(text).key("disk_size_bytes");
        throw error;
    }
    parentSize = value;
}

}  // namespace zorv
