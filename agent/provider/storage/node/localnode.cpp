/*
 * Offers whitelisted block devices of this machine as storage nodes and prepares such a disk for
 * use. discover() lists unmounted devices together with a disk identity; prepareMount() later
 * checks the disk against the node's identity and the whitelist, creates the data partition if
 * there is none, and moves the target to it. The steps that can refuse, from the password to the
 * look at the disk's contents, all come before the erase. The operation lock keeps updates out
 * meanwhile, and fieldMutex guards the file system type.
 */
#include "provider/storage/node/localnode.h"

#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/config/config.h"
#include "os/command.h"
#include "os/disk_linux.h"
#include "os/file.h"
#include "os/log/log.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/node/diskidentity.h"

namespace fs = std::filesystem;
using zorv::Error;

namespace {

// Newlines count as blanks here, so output made of empty lines only becomes an empty string.
std::string trimmed(std::string const& text) {
    auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(first, last - first + 1);
}

// stat follows links and the lookup goes by device number, so it doesn't matter which path leads
// to the device. A failure at any step gives nullopt. The device is released before the context,
// as locals are destroyed in reverse order.
std::optional<zorv::disk::UDevDeviceInfo> udevInfo(fs::path const& device) {
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) return std::nullopt;
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) return std::nullopt;
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> found(
        udev_device_new_from_devnum(context.get(), 'b', info.st_rdev), &udev_device_unref);
    if (!found) return std::nullopt;
    return zorv::disk::UDevDeviceInfo(found.get());
}

// The first executable of that name in PATH's absolute directories; the name alone otherwise,
// which then fails to start like a missing program.
fs::path programOnPath(std::string const& name) {
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    // The <= lets a trailing colon end cleanly: for "/bin:" start becomes 5, the length, the last
    // entry is empty and is skipped. An unset PATH takes the same way to the bare name.
    while (start <= dirs.size()) {
        auto colon = dirs.find(':', start);
        auto dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir.front() == '/') {
            auto candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fs::path(name);
}

}  // namespace

// m_autoProvisioned has to be set in the initialiser list, because update() reads it. The type
// stays "unknown" for an empty message field until preparation sets it.
LocalNode::LocalNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::Local, message),
      m_autoProvisioned(message.local().auto_provisioned()),
      m_filesystem(message.local().filesystem().empty() ? "unknown" : message.local().filesystem()) {
    LocalNode::update(message);
}

LocalNode::~LocalNode() = default;

// Built from this service's node id and the target path, so "/dev/sdb" on two machines gets
// different names, while finding it again on the same machine uses the same one.
zorv::UUID LocalNode::generateNodeID(Node const& message) {
    return zorv::UUID::named(zorv::detail::LocalNodeIDNamespace,
                             fmt::format("{}-{}", zorv::to_string(zorv::StartupConfig::instance()->serviceNodeId),
                                         message.target()));
}

// Splits at commas and keeps entries exactly as written: "a,,b" gives "a", "" and "b". Callers
// skip the empty ones. An empty setting gives no entries at all.
std::vector<std::string> LocalNode::loadWhiteListEntries() {
    auto const setting = zorv::StartupConfig::instance()->autoProvisionWhitelist;
    std::vector<std::string> entries;
    if (setting.empty()) return entries;
    std::size_t start = 0;
    for (;;) {
        auto comma = setting.find(',', start);
        entries.push_back(setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return entries;
}

bool LocalNode::deviceHasExistingMountpoints(std::string const& device) {
    // lsblk prints a line for the device and for each of its partitions, without a heading, so a
    // mounted partition also counts as the disk being in use.
    auto result = zorv::runCommand(programOnPath("lsblk"), "-lno", "MOUNTPOINT", device);
    if (!result) throw result.error();
    auto output = trimmed(result->first);
    if (output.empty()) return false;
    zorv::log::impl(8, false, "lsblk indicates device has existing mountpoints", "device", device, "output", output);
    return true;
}

// An entry that can't be used is skipped and the rest are still looked at; only a failure to run
// lsblk ends the whole search.
std::vector<StorageNode::Node> LocalNode::discover() {
    auto entries = loadWhiteListEntries();
    std::vector<Node> nodes;
    if (entries.empty()) {
        zorv::log::impl(7, false, "No internal storage auto provision entries in whitelist.");
        return nodes;
    }
    for (auto const& entry : entries) {
        std::error_code ec;
        // Links such as those under /dev/disk are resolved, so the node's target is the real
        // device. A missing path sets ec and is skipped.
        auto canonical = fs::canonical(entry, ec);
        if (ec || entry.empty()) continue;
        if (!fs::is_block_file(canonical, ec)) continue;
        if (deviceHasExistingMountpoints(canonical.string())) {
            zorv::log::impl(4, false, "Internal storage auto provision whitelist entry already mounted.", "wl_entry",
                            entry, "device", canonical.string());
            continue;
        }
        Node node;
        node.mutable_local()->set_auto_provisioned(true);
        node.mutable_local()->set_filesystem("");
        node.set_name(canonical.string());
        // generateNodeID reads the target, so it must be set before the id is made.
        node.set_target(canonical.string());
        *node.mutable_id() = generateNodeID(node);
        auto info = udevInfo(canonical);
        if (!info) continue;
        node.set_name(makePrettyName(info->model));
        // The node may erase this disk: it must know the disk again wherever the kernel puts it.
        auto identity = zorv::storage::filesystem::diskIdentity(canonical.string());
        if (!identity) {
            zorv::log::impl(4, false, "Internal storage auto provision whitelist entry has no disk identity.",
                            "wl_entry", entry, "device", canonical.string(), "why", identity.error().what());
            continue;
        }
        // The identity is stored as the serial; checkDiskIdentity compares the disk with the
        // node's serial before anything is mounted or erased.
        node.mutable_backing_media_info()->set_serial(*identity);
        zorv::log::impl(6, false, "Discovered storage auto provision device", "wl_entry", entry, "device",
                        canonical.string(), "name", node.name(), "node_id", zorv::to_string(zorv::UUID(node.id())));
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// An auto-provisioned node ignores the path in the message, since preparation moves its target
// itself. updateTakes tests the same flag, and the two must stay in step.
void LocalNode::update(Node const& message) {
    auto operation = operationLock();
    if (!m_autoProvisioned) setStoragePath(fs::path(message.target()));
}

// An adopted disk keeps the mount point it was given.
bool LocalNode::updateTakes(std::string const& field) const { return field == "target" && !m_autoProvisioned; }

StorageNode::Node LocalNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto* local = message.mutable_local();
    local->set_auto_provisioned(m_autoProvisioned);
    // Preparation can change m_filesystem while a message is being built, hence the lock.
    std::lock_guard lock(fieldMutex());
    local->set_filesystem(m_filesystem);
    return message;
}

fs::path LocalNode::defaultPasswordPath() {
    return zorv::mutableRoot() / "common" / "default-storage-password.txt";
}

// A line end after the password in the file does not become part of it. The result can be an empty
// string, which the caller has to refuse.
zorv::ex::expected<std::string> LocalNode::defaultEncryptionPassword() const {
    auto text = zorv::file::read(defaultPasswordPath());
    if (!text) return text.error();
    return trimmed(*text);
}

// The target may already be a partition; the identity, inspection and erase steps use this path
// instead.
std::string LocalNode::devicePath() const { return zorv::disk::devicePath(target().string()); }

// Compares identities, not paths, so a disk the kernel has renamed is still accepted if some entry
// leads to it. Entries that are missing, no block device or without a readable identity are passed
// over.
bool LocalNode::whitelisted(std::string const& identity) {
    for (auto const& entry : loadWhiteListEntries()) {
        std::error_code ec;
        auto canonical = fs::canonical(entry, ec);
        if (ec || entry.empty() || !fs::is_block_file(canonical, ec)) continue;
        auto found = zorv::storage::filesystem::diskIdentity(canonical.string());
        if (found && *found == identity) return true;
    }
    return false;
}

// Returns the disk's path once it is known to be the node's own and whitelisted; otherwise throws.
std::string LocalNode::checkDiskIdentity() {
    auto const disk = devicePath();
    auto found = zorv::storage::filesystem::diskIdentity(disk);
    auto const expected = backingMediaSerial();
    // An unreadable identity is refused even if none was recorded. With an empty expected value a
    // readable one passes here, and the whitelist alone decides.
    if (!found || (!expected.empty() && *found != expected)) {
        Error error(zorv::proto::make_error_code(zorv::proto::errc::DEVICE_NOT_FOUND),
                    "The disk at the node's target is not the node's disk", zorv::proto::Error::SEV_ERROR);
        error.details().device(disk);
        error.details().expected(expected);
        error.details().actual(found ? *found : std::string());
        if (!found) error.details().why(found.error().what());
        throw error;
    }
    // Checked at each preparation and not just at discovery, so a disk adopted earlier is refused
    // once no entry leads to it.
    if (!whitelisted(*found)) {
        Error error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                    "The node's disk is not in the auto-provision whitelist", zorv::proto::Error::SEV_ERROR);
        error.details().device(disk);
        error.details()["identity"] = *found;
        throw error;
    }
    // Saved before disks had their identity recorded: the whitelisted disk found there now is
    // the node's from here on.
    if (expected.empty()) setBackingMediaSerial(*found);
    return disk;
}

// Runs before each mount. On a disk that is already prepared it writes nothing to the disk and
// only sets the target, the missing password, the cipher suite and the file system type.
void LocalNode::prepareFilesystemAndEncryptionIfNeeded() {
    // Held to the end, so an update can't change the node between the checks and the erase.
    auto operation = operationLock();
    // The password comes first: a disk is never erased for a repository nobody could open.
    std::optional<std::string> password;
    if (!credentials().password) {
        auto const path = defaultPasswordPath();
        auto read = defaultEncryptionPassword();
        // An empty file counts as no password. The value is kept aside and given to the node only
        // after the disk is ready.
        if (!read || read->empty()) {
            zorv::log::impl(4, false, "Default storage password unavailable", "path", path.string());
            Error error(zorv::proto::make_error_code(zorv::proto::errc::STORAGE_ENCRYPTION_ERROR),
                        "Default storage password unavailable");
            error.details().path(path.string());
            if (!read) error.details().why(read.error().what());
            throw error;
        }
        password = std::move(*read);
    }

    // Neither mounted nor prepared unless the disk there is still the node's, and whitelisted.
    auto const disk = checkDiskIdentity();
    // There are three outcomes: a prepared partition, none of ours, or an error. An error that
    // says "No such partition" is treated like the second.
    auto probed = zorv::storage::filesystem::probeDevice(target());
    fs::path partition;
    char const* logLine = "Internal storage already prepared";
    if (probed && probed->first) {
        partition = probed->second;
    } else {
        bool const noPartition = !probed && probed.error().code() == zorv::proto::make_error_code(
                                                                         zorv::proto::errc::STORAGE_IO_ERROR) &&
                                 std::string(probed.error().what()).find("No such partition") != std::string::npos;
        // Any other probe failure leaves the disk alone: it may hold a repository.
        if (!probed && !noPartition) throw probed.error();
        // Erased only when it holds nothing, or nothing but a data partition of ours; and only
        // the disk itself, never the disk of a partition the node was given.
        std::error_code ec;
        // Links are resolved before comparing, so a link to the whole disk passes. A target of
        // "/dev/sdb1" differs from its disk "/dev/sdb" and is refused. If resolving fails, the
        // target is compared as it stands.
        auto const own = fs::canonical(target(), ec);
        if ((ec ? target() : own) != fs::path(disk)) {
            Error error(zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR),
                        "The node's partition is no longer prepared; its disk is not erased",
                        zorv::proto::Error::SEV_ERROR);
            error.details().path(target().string());
            error.details().device(disk);
            throw error;
        }
        auto contents = zorv::storage::filesystem::inspectDisk(disk);
        if (!contents) throw contents.error();
        if (!contents->blank && !contents->onlyOurs) {
            Error error(zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR),
                        "Refusing to erase a disk that holds data", zorv::proto::Error::SEV_ERROR);
            error.details().device(disk);
            error.details()["found"] = contents->found;
            throw error;
        }
        // Logged before the erase, with what was found, so there is a record even if the
        // preparation fails halfway.
        zorv::log::impl(4, false, "Erasing internal storage disk", "device", disk, "found", contents->found);
        // On failure the target and credentials are still unchanged, so the next attempt goes
        // through the same checks again.
        auto prepared = zorv::storage::filesystem::prepareDevice(disk);
        if (!prepared) throw prepared.error();
        partition = *prepared;
        logLine = "Internal storage now prepared";
    }
    // From here on the node's target is the data partition and no longer the disk.
    setTarget(partition);
    // Filled only if the node came without a password, so one it already has is never replaced by
    // the default.
    if (password) {
        editCredentials([&](zorv::encryption::AtRestCredentials& credentials) {
            credentials.password = zorv::secure_string(password->begin(), password->end());
        });
    }
    setCipherSuite(zorv::proto::storageencryption::AES_256_GCM_V1);
    {
        std::lock_guard lock(fieldMutex());
        m_filesystem = zorv::storage::filesystem::Names::FS;
    }
    zorv::log::impl(6, false, logLine, "part", partition.string());
}

StorageNode::MountParams LocalNode::prepareMount() {
    prepareFilesystemAndEncryptionIfNeeded();
    // The target must be read after the preparation, which replaces it with the partition to
    // mount.
    return MountParams{zorv::storage::filesystem::Names::FS, target().string(), ""};
}
