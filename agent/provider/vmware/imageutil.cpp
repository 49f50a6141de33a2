/*
 * Looks up settings in an image's string attribute map. The sector size goes through a digit
 * parser, and a failure there is logged and replaced by a default instead of being passed to the
 * caller.
 */
#include "provider/vmware/imageutil.h"

#include <limits>

#include "os/log/log.h"
#include "os/uuid.h"

namespace zorv::provider::util {

std::string getHypervisorChangeID(proto::storage::Image const& image) {
    for (auto const& [key, value] : image.attributes().attributes()) {
        if ((key == "hypervisor_change_id" || key == "vmware.change_id") && !value.empty())
            return value;
    }
    return "*";
}

namespace {
// Digits from the first character on, stopping at the first non-digit; at least one digit
// and no more than 32 bits.
bool parseUint32Prefix(std::string const& text, std::uint32_t& out) {
    // The 64-bit accumulator is at most 4294967295 before each step, so multiplying by ten and
    // adding a digit cannot wrap before the limit check. "4096 bytes" gives 4096, while
    // "4294967296", " 512" and "" are refused and leave out untouched.
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    if (i == 0) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}
}  // namespace

std::uint32_t getLogicalSectorSize(proto::storage::Image const& image) {
    auto const& attributes = image.attributes().attributes();
    auto id = image.id().value();
    auto it = attributes.find("disk_logical_sector_size_bytes");
    if (it == attributes.end()) {
        log::impl(4, false, "Logical sector size attribute missing", "image_id", id);
        return 512;
    }
    std::uint32_t size = 0;
    if (!parseUint32Prefix(it->second, size)) {
        // The rejected text is logged as it stands, which tells this case apart from a missing
        // attribute, since both return the same default.
        log::impl(4, false, "Failed to parse logical sector size attribute", "image_id", id,
                  "disk_logical_sector_size_bytes", it->second);
        return 512;
    }
    log::impl(7, false, "Using logical sector size from image attributes", "image_id", id,
              "disk_logical_sector_size_bytes", size);
    return size;
}

}  // namespace zorv::provider::util
