// The block devices of a local restore: what sysfs, the mount and swap tables and libblkid say
// about them, and the check of a disk's backup GPT.

#include "provider/restore/localdisks.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/crc.hpp>

#include "os/errors/error.h"
#include "os/volume.h"
#include "provider/restore/localrestoreerrors.h"
#include "provider/restore/localrestorejob.h"

namespace zorv::localrestore {

namespace fs = std::filesystem;

// ---- what the machine says about a block device

std::optional<dev_t> deviceNumber(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

fs::path sysfsOf(dev_t dev) {
    return LocalRestoreJob::sysfsRoot() / "dev" / "block" /
           (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
}

std::optional<dev_t> readDev(fs::path const& file) {
    std::ifstream in(file);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

bool isPartition(dev_t dev) { return fs::exists(sysfsOf(dev) / "partition"); }

bool hasHolders(fs::path const& sysDir) {
    std::error_code ec;
    fs::directory_iterator it(sysDir / "holders", ec);
    return !ec && it != fs::directory_iterator();
}

// The device numbers of the disk and of each of its partitions, with their sysfs folders;
// empty when the kernel does not describe the disk (gone since lsblk listed it).
std::vector<std::pair<dev_t, fs::path>> diskAndPartitions(dev_t disk) {
    std::error_code ec;
    auto dir = fs::canonical(sysfsOf(disk), ec);
    if (ec) return {};
    std::vector<std::pair<dev_t, fs::path>> found{{disk, dir}};
    for (auto const& entry : fs::directory_iterator(found.front().second, ec)) {
        if (!fs::exists(entry.path() / "partition")) continue;
        if (auto dev = readDev(entry.path() / "dev")) found.emplace_back(*dev, entry.path());
    }
    return found;
}

// Every block device that is mounted or in use as swap.
std::set<dev_t> devicesInUse() {
    std::set<dev_t> used;
    if (FILE* table = ::setmntent("/proc/mounts", "r")) {
        struct mntent entry {};
        char line[8192];
        while (::getmntent_r(table, &entry, line, sizeof line))
            if (auto dev = deviceNumber(entry.mnt_fsname)) used.insert(*dev);
        ::endmntent(table);
    }
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);   // the heading
    while (std::getline(swaps, line)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name)
            if (auto dev = deviceNumber(name)) used.insert(*dev);
    }
    return used;
}

// The whole disk under the root file system, when it is on one: the device itself, or the
// parent of its partition.
std::optional<dev_t> rootDisk() {
    struct stat st {};
    if (::stat("/", &st) != 0) return std::nullopt;
    std::error_code ec;
    auto dir = fs::canonical(sysfsOf(st.st_dev), ec);
    if (ec) return std::nullopt;
    if (fs::exists(dir / "partition")) dir = dir.parent_path();
    return readDev(dir / "dev");
}

// What libblkid finds on the device: a partition table or any signature (file system, LVM,
// RAID member, swap); empty when nothing.
std::string blkidFinding(std::string const& path, UUID const& jobId) {
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe) {
        Error e = lastError("Unable to probe the disk device", kError);
        e.details().jobId(jobId).path(path);
        throw e;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    int rc = blkid_do_safeprobe(probe);
    std::string finding;
    if (rc == 0) {
        char const* value = nullptr;
        if (blkid_probe_lookup_value(probe, "PTTYPE", &value, nullptr) == 0)
            finding = std::string("partition table ") + value;
        else if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0)
            finding = std::string("signature ") + value;
        else
            finding = "signature";
    } else if (rc == -2) {
        finding = "ambivalent signatures";
    }
    blkid_free_probe(probe);
    if (rc == -1) {
        Error e(std::errc::io_error, "Unable to probe the disk device", kError);
        e.details().jobId(jobId).path(path);
        throw e;
    }
    return finding;
}

// ---- the GPT's backup copy

std::uint32_t le32(unsigned char const* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(unsigned char const* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

std::uint32_t crc32(unsigned char const* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

struct GptHeader {
    std::uint64_t self = 0, alternate = 0, entriesAt = 0;
    std::uint32_t entries = 0, entrySize = 0, entriesCrc = 0;
    std::string diskGuid;
};

bool readAt(int fd, std::vector<unsigned char>& out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The header at `lba` when its signature, size and checksum hold.
std::optional<GptHeader> gptHeader(int fd, std::uint64_t lba, std::uint32_t sector) {
    std::vector<unsigned char> raw(sector);
    if (!readAt(fd, raw, lba * sector) || std::memcmp(raw.data(), "EFI PART", 8) != 0) return std::nullopt;
    std::uint32_t const size = le32(raw.data() + 12);
    if (size < 92 || size > sector) return std::nullopt;
    std::uint32_t const stored = le32(raw.data() + 16);
    std::memset(raw.data() + 16, 0, 4);
    if (crc32(raw.data(), size) != stored) return std::nullopt;
    GptHeader h;
    h.self = le64(raw.data() + 24);
    h.alternate = le64(raw.data() + 32);
    h.diskGuid.assign(reinterpret_cast<char const*>(raw.data() + 56), 16);
    h.entriesAt = le64(raw.data() + 72);
    h.entries = le32(raw.data() + 80);
    h.entrySize = le32(raw.data() + 84);
    h.entriesCrc = le32(raw.data() + 88);
    if (h.self != lba) return std::nullopt;
    return h;
}

// Whether the disk's backup GPT (header and partition entries) is intact in the disk's last
// sectors, where it belongs: then there is nothing to move.
bool gptBackupInPlace(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    volume::AutoHandle handle(fd);
    int sector = 0;
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) != 0 || sector < 512 || sector > 65536 ||
        ::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes < 3 * static_cast<std::uint64_t>(sector))
        return false;
    auto const unit = static_cast<std::uint32_t>(sector);
    std::uint64_t const last = bytes / unit - 1;
    auto primary = gptHeader(fd, 1, unit);
    if (!primary || primary->alternate != last) return false;
    auto backup = gptHeader(fd, last, unit);
    if (!backup || backup->alternate != 1 || backup->diskGuid != primary->diskGuid ||
        backup->entries != primary->entries || backup->entrySize != primary->entrySize ||
        backup->entriesCrc != primary->entriesCrc)
        return false;
    std::uint64_t const arrayBytes = std::uint64_t(backup->entries) * backup->entrySize;
    if (backup->entrySize < 128 || arrayBytes == 0 || arrayBytes > (std::uint64_t{4} << 20)) return false;
    std::uint64_t const arraySectors = (arrayBytes + unit - 1) / unit;
    if (backup->entriesAt <= 1 || backup->entriesAt + arraySectors > last) return false;
    std::vector<unsigned char> array(arrayBytes);
    return readAt(fd, array, backup->entriesAt * unit) && crc32(array.data(), array.size()) == backup->entriesCrc;
}

} // namespace zorv::localrestore
