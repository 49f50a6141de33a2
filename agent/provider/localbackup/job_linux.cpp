// Enumeration of the machine's disks, partitions and logical volumes through libblkid, sysfs,
// "/proc/devices" and the LVM report.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <blkid/blkid.h>

#include "os/command.h"
#include "os/file.h"
#include "os/log/log.h"
#include "provider/localbackup/job.h"
#include "provider/localbackup/job_linux.h"
#include "provider/localbackup/vsnap_linux.h"

namespace zorv::localbackup {

namespace detail {
// One mutable instance serves the whole process. The helpers read it on every call, so a path
// changed here takes effect at the next lookup without a restart.
Sources& sources() {
    static Sources s;
    return s;
}
}  // namespace detail

namespace {

std::vector<std::string> fields(std::string const& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The lambda takes unsigned char because std::isspace is undefined for negative values, which a
// plain char can hold for non-ASCII bytes. Text of blanks only is emptied by the first erase, and
// the second then has nothing to remove.
std::string trimmed(std::string text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// Sysfs values end in a newline and may be padded with spaces, so they are trimmed. A disk without
// the file gives an empty string, not an error.
std::string sysfsText(std::string const& kernelName, char const* file) {
    auto text = zorv::file::read(detail::sources().sysBlock / kernelName / file);
    return text ? trimmed(*text) : std::string{};
}

Error volumeSkipped(std::string const& why, std::string const& path) {
    Error error(proto::errc::VOLUME_SKIPPED, "", proto::Error::SEV_ERROR);
    error.details().why(why);
    error.details().path(path);
    return error;
}

// A decimal field of the volume's own pvs line. A report we cannot read ends the enumeration
// with an error that names the field, rather than placing the volume at a wrong offset.
template <typename Number>
Number reportNumber(std::string const& text, char const* field, std::string const& lvPath) {
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        Error error(proto::errc::VOLUME_INFO, "", proto::Error::SEV_ERROR);
        error.details().why("pvs report field is not a number");
        error.details().path(lvPath);
        error.details()["field"] = field;
        error.details()["value"] = text;
        throw error;
    }
    return value;
}

struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

// Returns a null probe when the device cannot be opened, so callers test it before use. Partition
// probing is off by default in libblkid; without enabling it the later PTTYPE lookups would find
// nothing and a partitioned disk would pass for a volume.
Probe openProbe(std::string const& path) {
    Probe probe(blkid_new_probe_from_filename(path.c_str()));
    if (probe) {
        blkid_probe_enable_partitions(probe.get(), 1);
        blkid_do_fullprobe(probe.get());
    }
    return probe;
}

// The value found belongs to the probe, so it is copied into a string that outlives it. A name the
// probe has no value for gives an empty string.
std::string lookup(blkid_probe probe, char const* name) {
    char const* value = nullptr;
    if (blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value) return value;
    return {};
}

void discoverPartitionAttributes(Partition& partition, blkid_partlist list, blkid_partition entry) {
    std::int64_t offset = static_cast<std::int64_t>(blkid_partition_get_start(entry)) * 512;
    if (blkid_parttable table = blkid_partlist_get_table(list))
        if (blkid_partition parent = blkid_parttable_get_parent(table))
            offset += static_cast<std::int64_t>(blkid_partition_get_start(parent)) * 512;
    partition.offset = offset;
    // libblkid counts partition starts and sizes in 512-byte sectors whatever the disk's own
    // sector size, hence the fixed factor: 2048 sectors are 1048576 bytes.
    partition.size = partition.extentLength = static_cast<std::int64_t>(blkid_partition_get_size(entry)) * 512;
    partition.number = blkid_partition_get_partno(entry);
    partition.uuid = uuidOrNull(blkid_partition_get_uuid(entry));
    partition.typeUuid = uuidOrNull(blkid_partition_get_type_string(entry));
    partition.type = blkid_partition_get_type(entry);
}

void discoverDiskAttributes(Disk& disk, std::string const& kernelName, blkid_probe probe) {
    disk.serial = getDiskSerial(kernelName);
    log::impl(6, false, "Disk serial", "disk", disk.name, "serial", disk.serial);
    disk.model = getDiskModel(kernelName);
    log::impl(6, false, "Disk model", "disk", disk.name, "model", disk.model);
    std::string const table = lookup(probe, "PTTYPE");
    // libblkid's name for an MBR table is "dos"; both spellings become "mbr", which trackDisk
    // compares against. With another table type, or none, partitionTable is left as it was
    // constructed.
    if (table == "mbr" || table == "dos") disk.partitionTable = "mbr";
    else if (table == "gpt") disk.partitionTable = "gpt";
    disk.size = static_cast<std::int64_t>(blkid_probe_get_size(probe));
}

Disk& trackDisk(std::map<std::uint64_t, Disk>& disks, std::uint64_t devno, std::string const& kernelName,
                UUID const& jobId) {
    // The first volume found on a disk creates its record and reads its partition table; later
    // volumes on the same disk get that record back, with the volumes already placed in it.
    // References into a std::map stay valid as more disks are added.
    if (auto found = disks.find(devno); found != disks.end()) return found->second;
    std::string const path = devnoToDevName(devno);
    Probe probe = openProbe(path);
    // Unlike a volume that fails to probe, which is skipped, a parent disk that cannot be opened
    // ends the whole enumeration.
    if (!probe) {
        Error error(proto::errc::VOLUME_INFO, "", proto::Error::SEV_ERROR);
        error.details().jobId(jobId);
        error.details().path(path);
        error.details().why("blkid_new_probe_from_filename");
        throw error;
    }
    Disk& disk = disks.emplace(devno, Disk(path)).first->second;
    discoverDiskAttributes(disk, kernelName, probe.get());
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    // A disk without a partition list is still a valid record with no partitions; enumerateDisks
    // then adds an entry for the volume that lies directly on it.
    if (!list) return disk;
    if (blkid_parttable table = blkid_partlist_get_table(list)) {
        if (char const* id = blkid_parttable_get_id(table); id && *id) {
            // An MBR disk id is a short signature and not a UUID, so one is derived from it within
            // a fixed namespace. A GPT id already is a UUID and is taken as it stands.
            if (disk.partitionTable == "mbr") disk.volumeId = UUID::named(MBRDiskSerialNamespace, id);
            else if (disk.partitionTable == "gpt") disk.volumeId = uuidOrNull(id);
        }
    }
    int const count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition entry = blkid_partlist_get_partition(list, i);
        if (!entry) continue;
        Partition partition;
        discoverPartitionAttributes(partition, list, entry);
        // The two table kinds mark a boot partition differently: MBR by bit 0x80 of the entry's
        // flags, GPT by the partition's type UUID. One such partition is enough to set
        // containsBootPartition for the disk.
        partition.boot = disk.partitionTable == "mbr" ? (blkid_partition_get_flags(entry) & 0x80) != 0
                                                      : partition.typeUuid == GPTPartitionTypeSystem;
        disk.containsBootPartition |= partition.boot;
        disk.partitions.push_back(partition);
    }
    return disk;
}

// Device numbers of the request's names: symlinks and other spellings of a node match.
std::set<dev_t> deviceNumbers(std::set<std::string> const& names) {
    // Names that do not exist or are not block devices are dropped without an error, so the result
    // can be empty although names were given.
    std::set<dev_t> out;
    for (auto const& name : names) {
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) out.insert(st.st_rdev);
    }
    return out;
}

}  // namespace

UUID uuidOrNull(char const* text) {
    if (!text || !*text || !UUID::isValid(text)) return UUID::null;
    return UUID(std::string(text));
}

// Looks for a line such as "253 device-mapper" with the given driver name and major. Drivers can
// get their majors at run time, so the list is read on each call instead of relying on fixed
// numbers. An unreadable file or a refused path counts as no match.
bool driverHasMajor(char const* driver, int major) {
    std::filesystem::path file = detail::sources().procDevices;
    if (file.empty()) {
        auto standIn = vsnap::standInDirectory();
        file = standIn ? *standIn / "proc/devices" : std::filesystem::path("/proc/devices");
    }
    if (auto safe = vsnap::checkStandInPath(file); !safe) {
        safe.error().log("");
        return false;
    }
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    // Character and block majors are separate number spaces, so the character section that comes
    // first is passed over. Otherwise a character driver's entry could be taken for a block driver
    // with the same name and number.
    while (std::getline(in, line))
        if (line == "Block devices:") break;
    while (std::getline(in, line)) {
        auto parts = fields(line);
        // One driver can own several majors, each on its own line, so a line with the right name
        // but another number does not end the search.
        if (parts.size() != 2 || parts[1] != driver) continue;
        try {
            if (std::stoi(parts[0]) == major) return true;
        } catch (std::exception const&) {
            continue;
        }
    }
    return false;
}

bool isDM(std::uint64_t devno) { return driverHasMajor("device-mapper", static_cast<int>(::major(devno))); }
bool isLoop(std::uint64_t devno) { return driverHasMajor("loop", static_cast<int>(::major(devno))); }

// libblkid allocates the name with malloc, so it is copied and released with free. A device number
// without a node gives an empty string.
std::string devnoToDevName(std::uint64_t devno) {
    char* name = blkid_devno_to_devname(static_cast<dev_t>(devno));
    if (!name) return {};
    std::string out(name);
    free(name);
    return out;
}

// Changes the path in place and leaves it untouched when libblkid cannot resolve it. For
// device-mapper nodes this turns a name like "/dev/dm-0" into the "/dev/mapper" form that
// offsetInPV compares with the report.
void canonicalizeDevName(std::string& path) {
    if (char* evaluated = blkid_evaluate_spec(path.c_str(), nullptr)) {
        path = evaluated;
        free(evaluated);
    }
}

std::string getDiskSerial(std::string const& kernelName) { return sysfsText(kernelName, "device/serial"); }
std::string getDiskModel(std::string const& kernelName) { return sysfsText(kernelName, "device/model"); }

bool isDiskRemovable(std::string const& kernelName) {
    auto text = zorv::file::read(detail::sources().sysBlock / kernelName / "removable");
    if (!text) return false;
    return std::stoi(*text) == 1;
}

// Finds where a logical volume starts inside its physical volume. There are two kinds of failure:
// a layout that is not supported is returned, so the caller skips this volume, while a failed pvs
// run or an unreadable number is thrown and stops the enumeration.
ex::expected<OffsetParent> offsetInPV(std::string const& lvPath) {
    // The plus sign appends the named columns to the six that pvs prints by default, so lv_dm_path
    // is word 6 and pe_start is word 12. Changing the column list shifts the indexes used below.
    auto report = zorv::detail::runCommandSeparately(
        detail::sources().pvs, "--noheadings", "--nosuffix", "--units", "b",
        "-o+lv_dm_path,segtype,pv_major,pv_minor,vg_extent_size,pvseg_start,pe_start");
    if (!report) throw report.error();
    std::vector<OffsetParent> found;
    std::istringstream in(report->out);
    for (std::string line; std::getline(in, line);) {
        auto parts = fields(line);
        // Words are split at blanks, so a row with an empty column, such as a free segment with no
        // volume, has fewer than 13 words and its indexes would not line up.
        if (parts.size() < 13 || parts[6] != lvPath) continue;
        if (parts[7] != "linear") return volumeSkipped("Only linear LVM is supported", lvPath);
        auto const pvMajor = reportNumber<int>(parts[8], "pv_major", lvPath);
        auto const pvMinor = reportNumber<int>(parts[9], "pv_minor", lvPath);
        auto const extent = reportNumber<std::int64_t>(parts[10], "vg_extent_size", lvPath);
        auto const segStart = reportNumber<std::int64_t>(parts[11], "pvseg_start", lvPath);
        auto const peStart = reportNumber<std::int64_t>(parts[12], "pe_start", lvPath);
        // The segment start counts extents, and pe_start is the byte offset of the first extent.
        // With 4194304-byte extents, segment start 256 and pe_start 1048576, the offset is
        // 1073741824 + 1048576 = 1074790400. The parent is the physical volume's device number,
        // from which the climb goes on.
        found.push_back({segStart * extent + peStart, static_cast<std::uint64_t>(::makedev(pvMajor, pvMinor))});
    }
    if (found.empty()) return volumeSkipped("LV did not map to a PV", lvPath);
    // Each matching row is one segment, and a single offset can describe only one contiguous run.
    // More than one row is therefore refused, even when the segments share a physical volume.
    if (found.size() > 1) return volumeSkipped("LV is on multiple PVs", lvPath);
    log::impl(7, false, "Offset in PV", "lv", lvPath, "pv_devno", found.front().parent, "offset", found.front().offset);
    return found.front();
}

// Takes one step up from a device: logical volume to physical volume, or partition to whole disk.
// A whole disk is its own parent at offset 0, which is how the caller knows that the climb is
// over.
ex::expected<OffsetParent> offsetInParent(std::uint64_t devno, std::string& kernelName, Partition& partition) {
    std::string path = devnoToDevName(devno);
    if (isDM(devno)) {
        canonicalizeDevName(path);
        log::impl(7, false, "Volume is DM", "volume_devno", devno, "volume", path);
        return offsetInPV(path);
    }
    char diskName[32] = {};
    dev_t whole = 0;
    if (blkid_devno_to_wholedisk(static_cast<dev_t>(devno), diskName, sizeof diskName, &whole) == -1)
        return lastError("blkid_devno_to_wholedisk", proto::Error::SEV_ERROR);
    // Only the first step that reaches this point sets the name. Device-mapper steps return
    // earlier and leave it empty, so for a logical volume it comes from the physical volume's
    // disk.
    if (kernelName.empty()) kernelName = diskName;
    if (whole == devno) return OffsetParent{0, devno};
    Probe probe = openProbe(devnoToDevName(whole));
    if (!probe) return lastError("blkid_new_probe_from_filename", proto::Error::SEV_ERROR);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    blkid_partition entry = list ? blkid_partlist_devno_to_partition(list, static_cast<dev_t>(devno)) : nullptr;
    if (!entry) return lastError("blkid_partlist_devno_to_partition", proto::Error::SEV_ERROR);
    // Fills the caller's partition as well as the offset, so that enumerateDisks can later find
    // the same entry in the disk's table. A volume on a bare disk never gets here and leaves it at
    // its defaults.
    discoverPartitionAttributes(partition, list, entry);
    log::impl(7, false, "Offset in parent", "child", path, "parent_devno", static_cast<std::uint64_t>(whole),
              "parent_name", std::string(diskName), "offset", partition.offset);
    return OffsetParent{partition.offset, static_cast<std::uint64_t>(whole)};
}

}  // namespace zorv::localbackup

namespace zorv {

std::vector<LocalBackupJob::Disk> LocalBackupJob::enumerateDisks(std::set<std::string> const& exclude,
                                                                 std::set<std::string> const& include) {
    using namespace localbackup;
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) < 0 || !cache) {
        Error error(proto::errc::VOLUME_INFO, "", proto::Error::SEV_ERROR);
        error.details().jobId(id());
        error.details().why("blkid_get_cache");
        throw error;
    }
    // Both guards release on every exit, including the throws below. The iterator walks the cache,
    // so its guard is declared later and is therefore destroyed first.
    struct CachePut {
        blkid_cache cache;
        ~CachePut() { blkid_put_cache(cache); }
    } put{cache};

    auto const excluded = deviceNumbers(exclude);
    auto const included = deviceNumbers(include);
    std::string const job = to_string(id());
    std::map<std::uint64_t, Disk> tracked;

    blkid_probe_all(cache);
    blkid_dev_iterate iterate = blkid_dev_iterate_begin(cache);
    struct IterateEnd {
        blkid_dev_iterate it;
        ~IterateEnd() { blkid_dev_iterate_end(it); }
    } end{iterate};
    blkid_dev dev = nullptr;
    while (blkid_dev_next(iterate, &dev) == 0) {
        std::string const path = blkid_dev_devname(dev);
        // The request's sets apply before anything is probed, by device number.
        struct stat st {};
        // Exclusion is tested first and wins over inclusion. A path that cannot be examined
        // matches neither set: it passes the exclusion test, but is left out as soon as an
        // inclusion set is given.
        bool const known = ::stat(path.c_str(), &st) == 0;
        if (known && excluded.count(st.st_rdev)) {
            reportSkipping(path, "excluded by request", "excluded by request");
            continue;
        }
        // The test is on the requested names, not on the device numbers found for them. If none of
        // the names resolves, nothing is included, rather than everything.
        if (!include.empty() && !(known && included.count(st.st_rdev))) {
            log::impl(7, false, "Skipping volume outside the inclusion set", "job_id", job, "volume", path);
            continue;
        }
        Probe probe = openProbe(path);
        if (!probe) {
            reportSkipping(path, "failed to probe", "");
            continue;
        }
        // A device with a partition table holds volumes but is none itself; its partitions are
        // visited under their own nodes. The same goes for a physical volume below, whose logical
        // volumes are separate devices.
        if (blkid_probe_has_value(probe.get(), "PTTYPE")) {
            log::impl(7, false, "Skipping non-volume", "job_id", job, "volume", path, "what", "is a partitioned device");
            continue;
        }
        std::string const type = lookup(probe.get(), "TYPE");
        if (type == "LVM2_member") {
            log::impl(7, false, "Skipping non-volume", "job_id", job, "volume", path, "what", "is an LVM PV");
            continue;
        }
        std::uint64_t const devno = blkid_probe_get_devno(probe.get());
        std::int64_t const size = static_cast<std::int64_t>(blkid_probe_get_size(probe.get()));
        log::impl(7, false, "Found potential volume", "volume", path, "volume_devno", devno, "type", type);
        // Type, number and size have been copied out, so the device is closed before the climb
        // opens its parents.
        probe.reset();

        std::uint64_t current = devno;
        std::int64_t accumulated = 0;
        std::string kernelName;
        Partition climb;
        bool skip = false;
        if (isLoop(current)) {
            log::impl(7, false, "Skipping non-volume", "job_id", job, "volume", path, "what", "is on a loop device");
            continue;
        }
        // Adds up offsets until a device is its own parent. A logical volume at 1074790400 in
        // sda1, which starts at 1048576 on sda, ends at 1075838976 on sda.
        for (;;) {
            auto step = offsetInParent(current, kernelName, climb);
            if (!step) {
                step.error().log("");
                reportSkipping(path, "failed to probe parent", "");
                skip = true;
                break;
            }
            if (step->parent == current) break;
            accumulated += step->offset;
            current = step->parent;
            // A logical volume may have its physical volume on a loop device, which shows only
            // after a step, so the check on the starting device is not enough.
            if (isLoop(current)) {
                log::impl(7, false, "Skipping non-volume", "job_id", job, "volume", path, "what", "is on a loop device");
                skip = true;
                break;
            }
        }
        if (skip) continue;
        log::impl(7, false, "Found parent disk.", "volume", path, "disk", kernelName);
        if (current == 0) continue;
        // Removability is a property of the whole disk, whose kernel name is known only after the
        // climb.
        if (isDiskRemovable(kernelName)) {
            reportSkipping(path, "is on a removable disk", "");
            continue;
        }
        Disk& disk = trackDisk(tracked, current, kernelName, id());
        auto volume = std::make_shared<Volume>();
        volume->name = path;
        volume->size = size;
        volume->fsType = type;
        log::impl(6, false, "Add volume to disk", "volume", path, "disk", disk.name, "offset", accumulated, "size", size);
        disk.allocatedBytes += volume->size - volume->freeBytes;
        // Matches only a volume that fills a table entry directly. For a logical volume the sum
        // also includes its offset within the partition, so it differs from the entry's offset;
        // for a volume on a bare disk climb.size is still 0.
        auto placed = std::find_if(disk.partitions.begin(), disk.partitions.end(), [&](Partition const& p) {
            return climb.size != 0 && p.number == climb.number && p.offset == accumulated;
        });
        if (placed != disk.partitions.end()) {
            placed->volume = volume;
            // Only the extent length follows the volume; the partition keeps the size from the
            // table.
            placed->extentLength = volume->size;
        } else {
            Partition entry;
            entry.offset = accumulated;
            entry.size = entry.extentLength = volume->size;
            // Numbers from 128 up mark entries that are not in the table. On a disk with three
            // partitions the first such volume gets 131 and the next 132, since the list grows
            // with each one.
            entry.number = 128 + static_cast<std::int32_t>(disk.partitions.size());
            entry.volume = volume;
            disk.partitions.push_back(entry);
        }
    }
    // Reached with no disks when every device was skipped, which is an error and not an empty
    // result.
    if (tracked.empty()) {
        Error error(proto::errc::NO_VOLUMES_FOUND, "", proto::Error::SEV_ERROR);
        error.details().jobId(id());
        throw error;
    }
    std::vector<Disk> out;
    // The map is ordered by device number, so the disks come out in that order and not in the
    // order in which their volumes were found.
    for (auto const& [devno, disk] : tracked) out.push_back(disk);
    return out;
}

}  // namespace zorv
