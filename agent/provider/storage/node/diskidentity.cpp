/*
 * Turns a device path into a string that stays with the disk when its kernel name changes.
 * diskIdentity takes the device number from the path, uses it to find both the udev record and the
 * sysfs directory, and walks a fixed list of sources until one yields text. The helpers report a
 * missing or unreadable value as an empty string, which sends the walk on to the next source. The
 * order must stay as it is, because ExternalNode compares the result with an identity recorded
 * earlier.
 */
#include "provider/storage/node/diskidentity.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "provider/storage/node/storagenode.h"

namespace fs = std::filesystem;

namespace zorv::storage::filesystem {

namespace detail {
// Hands out one shared object by reference, so a path assigned through it affects every later
// lookup.
IdentitySources& identitySources() {
    static IdentitySources sources;
    return sources;
}
}  // namespace detail

namespace {

// Cuts white space at the ends only: "  AB 12\n" has first 2 and last 6, giving the five
// characters "AB 12". Text that is all white space becomes empty.
std::string trimmed(std::string const& text) {
    auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(first, last - first + 1);
}

std::string attribute(fs::path const& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    auto text = zorv::file::read(file);
    return text ? trimmed(*text) : std::string();
}

struct UdevValues {
    std::string serial;
    std::string wwn;
};

// Only what udev's database holds; empty where udev does not run.
UdevValues udevValues(dev_t number) {
    UdevValues values;
    // The context is declared before the device so that the device is released first.
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) return values;
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        udev_device_new_from_devnum(context.get(), 'b', number), &udev_device_unref);
    if (!device) return values;
    values.serial = zorv::disk::UDevDeviceInfo(device.get()).serial;
    // The longer name is tried first, and a property that is absent or empty falls through to the
    // next.
    for (char const* name : {"ID_WWN_WITH_EXTENSION", "ID_WWN"}) {
        char const* value = udev_device_get_property_value(device.get(), name);
        if (value && *value) {
            values.wwn = value;
            break;
        }
    }
    return values;
}

Error identityError(zorv::proto::errc code, char const* message, std::string const& disk) {
    Error error(zorv::proto::make_error_code(code), message, zorv::proto::Error::SEV_ERROR);
    error.details().device(disk);
    return error;
}

}  // namespace

zorv::ex::expected<std::string> diskIdentity(std::string const& disk) {
    struct stat info {};
    // stat follows symbolic links, so a link to a block device works as well as the device node
    // itself.
    if (::stat(disk.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
        return identityError(zorv::proto::errc::DEVICE_NOT_FOUND, "No such block device", disk);
    auto const& sources = detail::identitySources();
    // Device number 8:16, for example, gives /sys/dev/block/8:16 with the default sources.
    fs::path const sys =
        fs::path(sources.sysDevBlock) / fmt::format("{}:{}", major(info.st_rdev), minor(info.st_rdev));
    std::error_code ec;
    if (fs::exists(sys / "partition", ec))
        return identityError(zorv::proto::errc::BAD_PARAMETER, "A partition has no disk identity", disk);

    auto const udev = udevValues(info.st_rdev);
    auto serial = StorageNode::makePrettyName(udev.serial);
    if (serial.empty()) serial = StorageNode::makePrettyName(attribute(sys / "serial"));
    if (serial.empty()) serial = StorageNode::makePrettyName(attribute(sys / "device" / "serial"));
    if (!serial.empty()) return serial;

    auto wwn = trimmed(udev.wwn);
    if (wwn.empty()) wwn = attribute(sys / "wwid");
    if (wwn.empty()) wwn = attribute(sys / "device" / "wwid");
    if (!wwn.empty()) return "wwn:" + wwn;

    std::vector<std::string> names;
    auto const own = fs::canonical(disk, ec);
    if (!ec) {
        for (fs::directory_iterator it(sources.byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
            // A link that cannot be resolved has its own error code, so it is skipped without
            // ending the walk.
            std::error_code linkEc;
            auto target = fs::canonical(it->path(), linkEc);
            if (!linkEc && target == own) names.push_back(it->path().filename().string());
        }
    }
    // Directory order is not fixed, so the smallest name is taken: of "wwn-1" and "ata-1", it is
    // "ata-1".
    if (!names.empty()) return "by-id:" + *std::min_element(names.begin(), names.end());

    // The kernel shows the backing file of a deleted image with this suffix: it is no identity
    // any more.
    auto backing = attribute(sys / "loop" / "backing_file");
    if (!backing.empty() && !backing.ends_with("(deleted)")) {
        // Offset "1048576" on /a.img gives "loop:/a.img@1048576", so two loop devices over
        // different parts of one file differ.
        auto offset = attribute(sys / "loop" / "offset");
        return "loop:" + backing + (offset.empty() || offset == "0" ? "" : "@" + offset);
    }
    return identityError(zorv::proto::errc::STORAGE_IO_ERROR, "Disk has no stable identity", disk);
}

}  // namespace zorv::storage::filesystem
