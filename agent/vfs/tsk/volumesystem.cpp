/*
 * Reads a disk's partition table and serves each allocated partition as a block file named by its
 * TSK address. children() produces those names and volume() parses them back, so size(), status(),
 * type() and open() all find a partition the same way. The partition records belong to the open
 * TSK volume system, so a Volume keeps its VolumeSystem alive for as long as it points at one.
 * Reads of a Volume are relative to the partition's start and go through TSK to the shared image.
 */
#include "vfs/tsk/volumesystem.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "vfs/errors.h"

namespace vfs::tsk {

namespace {

bool isRoot(Path const& path) { return path.empty() || path == "/"; }

// Callback of the walk in children(). The size is in bytes: 2048 blocks of 512 give 1048576. A
// partition has no time, hence nullopt.
TSK_WALK_RET_ENUM appendChild(TSK_VS_INFO* vs, TSK_VS_PART_INFO const* part, void* data) {
    auto* children = static_cast<std::vector<Child>*>(data);
    children->emplace_back(std::to_string(part->addr),
                           Status{FileType::block, uint64_t{vs->block_size} * part->len, std::nullopt});
    return TSK_WALK_CONT;
}

}  // namespace

// A disk without a known table leaves volumeSystem_ null instead of throwing; callers must test
// isValid() before the methods that use the table.
VolumeSystem::VolumeSystem(vfs::File const& file) : image_(std::make_shared<Image>(file)) {
    if (!image_->isValid()) return;
    // GPT first: a GPT disk also carries a protective DOS table.
    for (auto type : {TSK_VS_TYPE_GPT, TSK_VS_TYPE_DOS, TSK_VS_TYPE_BSD, TSK_VS_TYPE_MAC}) {
        volumeSystem_ = tsk_vs_open(image_.get(), 0, type);
        if (volumeSystem_) break;
    }
}

VolumeSystem::~VolumeSystem() {
    // Closed in the destructor body, before the reference to the image is dropped.
    if (volumeSystem_) tsk_vs_close(volumeSystem_);
}

bool VolumeSystem::isValid() const { return volumeSystem_ != nullptr; }

int VolumeSystem::type() const {
    if (!volumeSystem_) return FileSystemKind::Unknown;
    switch (volumeSystem_->vstype) {
    case TSK_VS_TYPE_DOS: return FileSystemKind::Dos;
    case TSK_VS_TYPE_GPT: return FileSystemKind::Gpt;
    case TSK_VS_TYPE_BSD: return FileSystemKind::Bsd;
    case TSK_VS_TYPE_MAC: return FileSystemKind::Mac;
    default: return FileSystemKind::Unknown;
    }
}

std::vector<Child> VolumeSystem::children(Path const& path) {
    if (path != "/") {
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "Non-root path", VFS_LOCATION("children"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
    std::vector<Child> result;
    // part_count is unsigned, so without this return the last index below would wrap around for an
    // empty table.
    if (volumeSystem_->part_count == 0) return result;
    ReadFailures failures;
    // The range includes both ends. Addresses also number unallocated areas, which the flag
    // filters out, so the listed names can have gaps.
    int const walked = tsk_vs_part_walk(volumeSystem_, 0, volumeSystem_->part_count - 1, TSK_VS_PART_FLAG_ALLOC,
                                        appendChild, &result);
    failures.check(zorv::Details().path(path));
    if (walked != 0) {
        throw lastError(path, zorv::proto::Error::SEV_ERROR);
    }
    return result;
}

// The returned record is owned by volumeSystem_ and must not be used after that is closed.
TSK_VS_PART_INFO const* VolumeSystem::volume(Path const& path) const {
    std::string element = path.filename().string();
    char const* begin = element.data();
    char const* end = begin + element.size();
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(begin, end, number);
    // The whole element must be a number: "2x" stops before its end, and 99999999999 does not fit
    // an int32_t.
    if (element.empty() || ec != std::errc() || ptr != end) {
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "Invalid partition number", VFS_LOCATION("volume"));
        e.details() += zorv::Details().name(element);
        throw e;
    }
    auto const* part = tsk_vs_part_get(volumeSystem_, static_cast<TSK_PNUM_T>(number));
    if (!part) throw lastError(path, zorv::proto::Error::SEV_ERROR);
    return part;
}

FileType VolumeSystem::type(Path const& path) {
    if (isRoot(path)) return FileType::directory;
    // An unallocated area is reported as not_found, while a name that is no number throws from
    // volume().
    return volume(path)->flags == TSK_VS_PART_FLAG_ALLOC ? FileType::block : FileType::not_found;
}

uint64_t VolumeSystem::size(Path const& path) {
    // The root's size is that of the whole image, table and gaps included.
    if (isRoot(path)) return static_cast<uint64_t>(image_->size());
    auto const* part = volume(path);
    if (part->flags != TSK_VS_PART_FLAG_ALLOC) {
        auto e = vfs::detail::makeError(std::errc::no_such_file_or_directory, "", VFS_LOCATION("size"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
    return uint64_t{volumeSystem_->block_size} * part->len;
}

Status VolumeSystem::status(Path const& path) {
    if (isRoot(path)) return Status{FileType::directory, static_cast<uint64_t>(image_->size()), std::nullopt};
    // Goes through size(), so an unallocated entry throws no_such_file_or_directory here too.
    return Status{FileType::block, size(path), std::nullopt};
}

// The root cannot be opened: it has no last element, so volume() throws.
vfs::File VolumeSystem::open(Path const& path, Flags, int64_t) {
    auto const* part = volume(path);
    return vfs::File(std::make_shared<Volume>(shared_from_this(), part));
}

Volume::Volume(std::shared_ptr<VolumeSystem const> volumeSystem, TSK_VS_PART_INFO const* partition)
    : volumeSystem_(std::move(volumeSystem)), partition_(partition) {}

bool Volume::isValid() const { return partition_ != nullptr; }

int Volume::read(int64_t offset, ReadSpan span) {
    // Cuts the read at the partition's end: with size 1000, offset 900 and a span of 200, length
    // is 100. At or past the end it is 0 or negative, and nothing is read.
    int64_t const length = std::min<int64_t>({static_cast<int64_t>(span.size()), size() - offset, INT_MAX});
    if (length <= 0 || offset < 0) return 0;
    ReadFailures failures;
    ssize_t n = tsk_vs_part_read(partition_, offset, span.data(), static_cast<size_t>(length));
    failures.check(zorv::Details().name(name()).offset(offset).length(length));
    if (n < 0) {
        char const* why = tsk_error_get_errstr();
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("read"));
        e.details() += zorv::Details().name(name()).offset(offset).why(std::string(why ? why : ""));
        throw e;
    }
    return static_cast<int>(n);
}

// This is the slot in the table, which can differ from the address used in the path.
std::string Volume::name() const { return std::to_string(partition_->table_num); }

int64_t Volume::size() const {
    return static_cast<int64_t>(volumeSystem_->info()->block_size) * static_cast<int64_t>(partition_->len);
}

FileType Volume::type() const { return FileType::block; }

}  // namespace vfs::tsk
