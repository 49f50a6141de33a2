/*
 * Tells whether a disk is already prepared, reports what a disk holds, and prepares one with the
 * system's partitioning tools. probeDevice judges by the type and label of partition 1,
 * inspectDisk gathers signatures from the disk and its partitions, and prepareDevice wipes,
 * partitions and formats. These three do not call one another, so a caller that cares about
 * existing data must run inspectDisk before prepareDevice. The reading functions return their
 * errors, while the helpers of prepareDevice throw and it converts the exception at its own
 * boundary.
 */
#include "provider/storage/node/devicepreparation.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/command.h"
#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"

namespace fs = std::filesystem;

namespace zorv::storage::filesystem {

namespace {

using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)>;

// The second argument becomes the path detail of the error; for a partition, probeRange passes a
// description such as "partition 2" instead of a device path.
Error blockDeviceError(char const* message, std::string const& path) {
    Error error(proto::make_error_code(proto::errc::BLOCK_DEVICE), message);
    error.details().path(path);
    return error;
}

// Runs one tool and throws both when it could not be run and when it ended with a non-zero status;
// in the second case the text returned with the status becomes the reason. Throwing lets
// prepareDevice list its steps in order and stop at the first failure.
template <typename... Args>
void checkedRunCommand(fs::path const& command, std::string const& path, std::string const& step,
                       Args const&... args) {
    log::impl(6, false, "Preparing storage", "path", path, "step", step);
    auto result = runCommand(command, args...);
    if (!result) throw result.error();
    if (result->second != 0) {
        Error error(proto::make_error_code(proto::errc::FILESYSTEM_CREATION_FAILED), step);
        error.details().why(result->first);
        error.details().path(path);
        throw error;
    }
}

Error storageError(std::string const& message, std::string const& path) {
    Error error(proto::make_error_code(proto::errc::STORAGE_IO_ERROR), message, proto::Error::SEV_ERROR);
    error.details().path(path);
    return error;
}

// Text that is all white space gives an empty string. Otherwise a last non-blank character must
// exist too: "8:1\n" has first 0 and last 2, so three characters are kept.
std::string trimmed(std::string const& text) {
    auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(first, last - first + 1);
}

// sysfs values end in a newline, which has to go before they are compared. An unreadable file
// gives the same empty string as an empty one, and the number conversions in inspectDisk then
// throw and are caught there.
std::string attribute(fs::path const& file) {
    auto text = file::read(file);
    return text ? trimmed(*text) : std::string();
}

struct BlockDevice {
    dev_t number = 0;
    fs::path sys;
    bool partition = false;
};

ex::expected<BlockDevice> blockDevice(std::string const& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a disk is accepted as that disk.
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        Error error(proto::make_error_code(proto::errc::DEVICE_NOT_FOUND), "No such block device",
                    proto::Error::SEV_ERROR);
        error.details().path(path);
        return error;
    }
    BlockDevice device;
    device.number = info.st_rdev;
    // st_rdev is the number of the device itself, while st_dev would name the file system its node
    // lies on. Device 8:0 leads to /sys/dev/block/8:0.
    device.sys = fs::path("/sys/dev/block") / fmt::format("{}:{}", major(info.st_rdev), minor(info.st_rdev));
    std::error_code ec;
    // The kernel puts a file named "partition" in the sysfs directory of a partition and not in
    // that of a whole disk.
    device.partition = fs::exists(device.sys / "partition", ec);
    return device;
}

// The kernel's partitions of a disk: their sysfs directories.
std::vector<fs::path> kernelPartitions(fs::path const& sys) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(sys, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sub;
        // Other subdirectories of a disk, such as queue and holders, have no "partition" file and
        // are passed over.
        if (it->is_directory(sub) && fs::exists(it->path() / "partition", sub)) found.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the result repeatable. It is text order:
    // sda10 comes before sda2.
    std::sort(found.begin(), found.end());
    return found;
}

// inspectDisk decides by any, type and label; text serves only the report. Type and label stay
// empty for ambiguous signatures.
struct Signature {
    bool any = false;
    std::string text;  // "ext4 \"home\"", "dos partition table", "ambiguous signatures"
    std::string type;
    std::string label;
};

// libblkid's safe probe of `size` bytes at `offset` of the open disk.
ex::expected<Signature> probeRange(int fd, std::uint64_t offset, std::uint64_t size, std::string const& what) {
    Probe probe(blkid_new_probe(), &blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(size)) != 0)
        return blockDeviceError("blkid_probe_set_device()", what);
    blkid_probe_enable_superblocks(probe.get(), 1);
    // Only the type and label are requested, as no other superblock value is looked up below.
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    blkid_probe_enable_partitions(probe.get(), 1);
    // The result 1 means nothing was found, -1 a probe error and -2 conflicting signatures. The
    // last still sets any, so a disk with contradictory contents is not reported as blank.
    int const rc = blkid_do_safeprobe(probe.get());
    Signature found;
    if (rc == 1) return found;
    if (rc == -1) return blockDeviceError("blkid_do_safeprobe()", what);
    found.any = true;
    if (rc == -2) {
        found.text = "ambiguous signatures";
        return found;
    }
    char const* value = nullptr;
    std::vector<std::string> parts;
    if (blkid_probe_lookup_value(probe.get(), "PTTYPE", &value, nullptr) == 0)
        parts.push_back(std::string(value) + " partition table");
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) == 0) {
        found.type = value;
        // Copied before the label lookup, which reuses value. Type ext4 with label home gives:
        // ext4 "home".
        std::string text = value;
        if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0) {
            found.label = value;
            text += fmt::format(" \"{}\"", value);
        }
        parts.push_back(text);
    }
    // Keeps text non-empty whenever any is true, even if the signature found has neither of the
    // names looked up.
    if (parts.empty()) parts.push_back("an unnamed signature");
    for (auto const& p : parts) found.text += (found.text.empty() ? "" : ", ") + p;
    return found;
}

struct Partition {
    int number = 0;
    std::uint64_t start = 0;  // bytes
    std::uint64_t size = 0;
    std::string name;  // GPT name
};

// Refuses a disk that is open exclusively, held by another device or mounted (itself or a
// partition); the exclusive open is held while the rest is checked.
void checkNotInUse(std::string const& disk, BlockDevice const& device) {
    // For a Linux block device, O_EXCL without O_CREAT makes the open fail when the system is
    // using the device, for example as a mounted file system.
    int fd = ::open(disk.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        auto error = storageError("Disk is in use", disk);
        error.details().why(std::strerror(errno));
        throw error;
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::vector<fs::path> dirs{device.sys};
    for (auto const& p : kernelPartitions(device.sys)) dirs.push_back(p);
    std::set<std::string> numbers;
    for (auto const& dir : dirs) {
        // The "dev" attribute reads like "8:1", the same form as the third field of a mountinfo
        // line, so the mount check can compare strings.
        numbers.insert(attribute(dir / "dev"));
        std::error_code ec;
        // A device stacked on this one, such as a device-mapper volume, appears as an entry in
        // holders; the first entry is enough to refuse.
        for (fs::directory_iterator it(dir / "holders", ec), end; !ec && it != end; it.increment(ec)) {
            auto error = storageError("Disk is held by another device", disk);
            error.details()["holder"] = it->path().filename().string();
            throw error;
        }
    }
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point;
        // From "36 35 8:1 / /data rw" this takes number 8:1 and mount point /data; the remaining
        // fields are not needed.
        fields >> id >> parent >> number >> root >> point;
        if (numbers.count(number)) {
            auto error = storageError("Disk or one of its partitions is mounted", disk);
            error.details()["mount_point"] = point;
            throw error;
        }
    }
}

}  // namespace

// Probes the whole disk, merges the partitions of the table with those in sysfs, then probes each
// one as a byte range of the same descriptor. No device node is needed for a partition.
ex::expected<DiskContents> inspectDisk(std::string const& disk) {
    auto device = blockDevice(disk);
    if (!device) return device.error();
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        auto error = blockDeviceError("open()", disk);
        error.details().why(std::strerror(errno));
        return error;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // stat gives no useful size for a block device, so the size is taken from the offset of its
    // end.
    auto const diskSize = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));

    auto whole = probeRange(fd, 0, diskSize, disk);
    if (!whole) return whole.error();

    // The table's partitions, then those only the kernel still shows.
    std::string tableType;
    std::vector<Partition> partitions;
    {
        Probe probe(blkid_new_probe(), &blkid_free_probe);
        if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0)
            return blockDeviceError("blkid_probe_set_device()", disk);
        blkid_probe_enable_superblocks(probe.get(), 0);
        blkid_probe_enable_partitions(probe.get(), 1);
        blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
        // Without a recognised table the list is null; tableType and partitions then stay empty
        // and only the kernel's partitions are added.
        if (blkid_partlist list = blkid_probe_get_partitions(probe.get())) {
            if (auto table = blkid_partlist_get_table(list); table && blkid_parttable_get_type(table))
                tableType = blkid_parttable_get_type(table);
            int const count = blkid_partlist_numof_partitions(list);
            for (int i = 0; i < count; ++i) {
                auto part = blkid_partlist_get_partition(list, i);
                Partition p;
                p.number = blkid_partition_get_partno(part);
                // libblkid counts in 512-byte sectors, while probeRange takes bytes: start 2048
                // becomes 1048576.
                p.start = static_cast<std::uint64_t>(blkid_partition_get_start(part)) * 512;
                p.size = static_cast<std::uint64_t>(blkid_partition_get_size(part)) * 512;
                if (char const* name = blkid_partition_get_name(part)) p.name = name;
                partitions.push_back(p);
            }
        }
    }
    for (auto const& dir : kernelPartitions(device->sys)) {
        int number = 0;
        try {
            number = std::stoi(attribute(dir / "partition"));
        } catch (...) {
            continue;
        }
        // The table's entry wins over the kernel's for the same number, because it carries the GPT
        // name.
        if (std::any_of(partitions.begin(), partitions.end(), [&](auto const& p) { return p.number == number; }))
            continue;
        // The name stays empty here, so a partition that only the kernel shows can never count as
        // ours below.
        Partition p;
        p.number = number;
        try {
            // sysfs also gives both values in 512-byte units, whatever the disk's logical block
            // size.
            p.start = std::stoull(attribute(dir / "start")) * 512;
            p.size = std::stoull(attribute(dir / "size")) * 512;
        } catch (...) {
            // A known partition whose range cannot be read fails the inspection, as its contents
            // could not be reported.
            return blockDeviceError("partition geometry", disk);
        }
        partitions.push_back(p);
    }

    DiskContents contents;
    std::vector<std::string> found;
    // The text of the whole-disk probe already names a partition table it found, so tableType is
    // added only when that probe found nothing.
    if (whole->any) found.push_back(whole->text);
    else if (!tableType.empty()) found.push_back(tableType + " partition table");
    // Starts from the conditions on the disk itself, including that no file system lies directly
    // on it; the loop can only turn this false.
    bool allOurs = tableType == "gpt" && partitions.size() == 1 && whole->type.empty();
    bool anySignature = whole->any || !tableType.empty();
    for (auto const& p : partitions) {
        auto what = fmt::format("partition {}", p.number);
        auto signature = probeRange(fd, p.start, p.size, what);
        if (!signature) return signature.error();
        // The GPT name must match in each case. With that name, an empty partition counts as ours,
        // but ext4, or XFS with a different label, does not.
        bool const ours = p.name == Names::Label &&
                          (!signature->any || (signature->type == Names::FS && signature->label == Names::Label));
        if (!ours) allOurs = false;
        if (signature->any) anySignature = true;
        std::string text = what;
        if (!p.name.empty()) text += fmt::format(" \"{}\"", p.name);
        text += ": " + (signature->any ? signature->text : std::string("empty"));
        found.push_back(text);
    }
    // Blank and onlyOurs exclude each other, since onlyOurs needs a GPT and a table sets
    // anySignature. Unsigned partitions known only to the kernel leave the disk blank, and their
    // entries are then dropped for "nothing".
    contents.blank = !anySignature;
    contents.onlyOurs = allOurs;
    if (contents.blank) {
        contents.found = "nothing";
    } else {
        for (auto const& f : found) contents.found += (contents.found.empty() ? "" : "; ") + f;
    }
    return contents;
}

namespace detail {

// The reference leads to one object for the whole process, so an assignment affects later
// preparations. The hook starts empty, which prepareDevice tests before calling it.
std::function<void(std::string const&)>& beforeErase() {
    static std::function<void(std::string const&)> hook;
    return hook;
}

std::chrono::milliseconds& partitionPause() {
    static std::chrono::milliseconds pause{5000};
    return pause;
}

// True for exactly one partition. A disk without a readable table counts as 0 and gives false;
// only failing to open the probe is an error.
ex::expected<bool> probePartitions(std::string const& disk) {
    Probe probe(blkid_new_probe_from_filename(disk.c_str()), &blkid_free_probe);
    if (!probe) return blockDeviceError("blkid_new_probe_from_filename()", disk);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    int count = list ? blkid_partlist_numof_partitions(list) : 0;
    return count == 1;
}

}  // namespace detail

ex::expected<std::pair<bool, fs::path>> probeDevice(fs::path const& path) {
    auto const disk = disk::devicePath(path.string());
    auto partitions = detail::probePartitions(disk);
    // Only a failure matters here. The count is not consulted, so a disk with three partitions is
    // still judged by its partition 1.
    if (!partitions) return partitions.error();
    auto partition = disk::partitionPath(disk, 1);
    if (!partition) return partition.error();
    Probe probe(blkid_new_probe_from_filename(partition->c_str()), &blkid_free_probe);
    // An unreadable partition may still hold a repository: a probe failure, never "not prepared".
    if (!probe) return blockDeviceError("blkid_new_probe_from_filename()", *partition);
    // Only -1 is a failure. When nothing is recognised the lookups below fail instead, and the
    // answer is "not prepared".
    if (blkid_do_probe(probe.get()) == -1) return blockDeviceError("blkid_do_probe()", *partition);
    char const* type = nullptr;
    char const* label = nullptr;
    bool const hasType = blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) == 0;
    bool const hasLabel = blkid_probe_lookup_value(probe.get(), "LABEL", &label, nullptr) == 0;
    // Testing both flags first keeps strcmp away from pointers that no lookup has set.
    if (hasType && hasLabel && std::strcmp(type, Names::FS) == 0 && std::strcmp(label, Names::Label) == 0)
        return std::pair<bool, fs::path>(true, fs::path(*partition));
    return std::pair<bool, fs::path>(false, fs::path());
}

ex::expected<fs::path> prepareDevice(fs::path const& path) {
    try {
        auto const disk = path.string();
        auto device = blockDevice(disk);
        if (!device) throw device.error();
        // Refused before any tool runs, since the steps below would write a new table to whatever
        // device is named.
        if (device->partition) throw storageError("A partition is never erased as its disk", disk);
        checkNotInUse(disk, *device);
        if (auto const& hook = detail::beforeErase()) hook(disk);
        checkedRunCommand("/sbin/wipefs", disk, "Wipe existing partition and filesystem information", "-a", disk);
        checkedRunCommand("/sbin/parted", disk, "Create partition table", disk, "mklabel", "gpt", "--script");
        // In parted, "xfs" only sets the partition's type and creates no file system. On a GPT,
        // "primary" is taken as the partition's name, which the next step replaces with the label
        // that inspectDisk looks for.
        checkedRunCommand("/sbin/parted", disk, "Creating primary partition", disk, "mkpart", "primary", "xfs", "0%",
                          "100%", "--script");
        checkedRunCommand("/sbin/parted", disk, "Naming partition", disk, "name", "1", Names::Label);
        checkedRunCommand("/sbin/partprobe", disk, "Refresh partition table", disk);
        // The node of the new partition can appear some time after partprobe returns, and mkfs.xfs
        // needs it.
        std::this_thread::sleep_for(detail::partitionPause());
        auto partition = disk::partitionPath(disk, 1);
        if (!partition) throw partition.error();
        // An old file system at the same offset can outlast the new table, and mkfs.xfs refuses to
        // overwrite one without -f. The label is what probeDevice later compares; XFS allows 12
        // characters and this one has 11.
        checkedRunCommand("/sbin/mkfs.xfs", *partition, "Creating filesystem", "-f", "-L", Names::Label, *partition);
        return fs::path(*partition);
    } catch (...) {
        // Whatever a check, the hook or a step threw becomes the returned error. Steps already
        // done are not undone, so the disk may be left partly prepared.
        return lippincott();
    }
}

}  // namespace zorv::storage::filesystem
