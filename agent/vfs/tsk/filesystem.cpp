/*
 * Opens an NTFS, ext, FAT or HFS file system found at the start of an image and answers path
 * queries on it. A path is turned into TSK's text form, resolved to a metadata address and opened
 * as a TSK file, from which type, size and time are read. lookup() remembers resolved addresses in
 * a map paired with a recency list, both under one lock, while children() resolves on its own and
 * walks the directory. Library calls that may read the image are bracketed by a ReadFailures mark,
 * checked before the call's own result. An opened File shares ownership of its FileSystem.
 */
#include "vfs/tsk/filesystem.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "vfs/errors.h"

namespace vfs::tsk {

namespace {

// Missing metadata and types without a counterpart here both give unknown; none is left for values
// the switch does not list.
FileType fileType(TSK_FS_META const* meta) {
    if (!meta) return FileType::unknown;
    switch (meta->type) {
    case TSK_FS_META_TYPE_UNDEF: return FileType::unknown;
    case TSK_FS_META_TYPE_REG: return FileType::regular;
    case TSK_FS_META_TYPE_DIR: return FileType::directory;
    case TSK_FS_META_TYPE_FIFO: return FileType::fifo;
    case TSK_FS_META_TYPE_CHR: return FileType::character;
    case TSK_FS_META_TYPE_BLK: return FileType::block;
    case TSK_FS_META_TYPE_LNK: return FileType::symlink;
    case TSK_FS_META_TYPE_SHAD: return FileType::unknown;
    case TSK_FS_META_TYPE_SOCK: return FileType::socket;
    case TSK_FS_META_TYPE_WHT:
    case TSK_FS_META_TYPE_VIRT:
    case TSK_FS_META_TYPE_VIRT_DIR: return FileType::unknown;
    default: return FileType::none;
    }
}

// Takes ctime in whole seconds; without metadata the result is the Unix epoch.
Time changeTime(TSK_FS_META const* meta) {
    std::chrono::sys_seconds seconds{std::chrono::seconds(meta ? meta->ctime : 0)};
    // file_clock may count from another epoch than the system clock, so the value is converted,
    // not just relabelled.
    return std::chrono::time_point_cast<Time::duration>(std::chrono::file_clock::from_sys(seconds));
}

// A negative size becomes 0, since the cast would turn -1 into 18446744073709551615.
uint64_t metaSize(TSK_FS_META const* meta) { return meta && meta->size > 0 ? static_cast<uint64_t>(meta->size) : 0; }

// TSK's form of a path: the root as "/", then the elements joined with "/".
std::string pathText(Path const& path) {
    std::string text;
    for (auto const& element : path.relative_path()) {
        // A trailing slash yields an empty last element; skipping it makes "/a/b/" and "/a/b" both
        // "/a/b".
        if (element.empty()) continue;
        text += '/';
        text += element.string();
    }
    return text.empty() ? "/" : text;
}

bool isDot(char const* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Callback of the walk in children(), which passes its result vector as data. Every path returns
// TSK_WALK_CONT, so a skipped entry never ends the listing.
TSK_WALK_RET_ENUM appendChild(TSK_FS_FILE* file, char const*, void* data) {
    auto* children = static_cast<std::vector<Child>*>(data);
    if (!file || !file->name) return TSK_WALK_CONT;
    // Virtual entries are made up by TSK and have no name on the disk.
    if (file->name->type == TSK_FS_NAME_TYPE_VIRT || file->name->type == TSK_FS_NAME_TYPE_VIRT_DIR) return TSK_WALK_CONT;
    // The directory's own entries are not children, as in a local listing.
    if (isDot(file->name->name)) return TSK_WALK_CONT;
    // An entry without metadata is still listed, with type unknown, size 0 and the epoch as its
    // time.
    children->emplace_back(file->name->name, Status{fileType(file->meta), metaSize(file->meta), changeTime(file->meta)});
    return TSK_WALK_CONT;
}

zorv::Error notFound(Path const& path, zorv::source_location location) {
    auto e = vfs::detail::makeError(std::errc::no_such_file_or_directory, "", location);
    e.details() += zorv::Details().path(path);
    return e;
}

}  // namespace

void Deleter::operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }

// Does not throw when no type fits: fileSystem_ stays null, isValid() is false, and readError()
// can tell whether a failed read was met. The first type that opens wins.
FileSystem::FileSystem(vfs::File const& file) : image_(std::make_unique<Image>(file)) {
    if (!image_->isValid()) return;
    for (auto type : {TSK_FS_TYPE_NTFS, TSK_FS_TYPE_EXT_DETECT, TSK_FS_TYPE_FAT_DETECT, TSK_FS_TYPE_HFS_DETECT}) {
        fileSystem_ = tsk_fs_open_img(image_.get(), 0, type);
        if (fileSystem_) break;
    }
}

FileSystem::~FileSystem() {
    // Runs before image_ is destroyed, which the open file system still refers to.
    if (fileSystem_) tsk_fs_close(fileSystem_);
}

bool FileSystem::isValid() const { return fileSystem_ != nullptr; }

int FileSystem::type() const {
    if (!fileSystem_) return FileSystemKind::Unknown;
    // ftype holds the concrete variant found, so the macros test for a family: ext2, ext3 and ext4
    // all give Ext.
    auto t = fileSystem_->ftype;
    if (TSK_FS_TYPE_ISNTFS(t)) return FileSystemKind::Ntfs;
    if (TSK_FS_TYPE_ISEXT(t)) return FileSystemKind::Ext;
    if (TSK_FS_TYPE_ISFAT(t)) return FileSystemKind::Fat;
    if (TSK_FS_TYPE_ISHFS(t)) return FileSystemKind::Hfs;
    return FileSystemKind::Unknown;
}

// The lock is held while a path is resolved, so a second thread asking for the same path waits and
// then finds it cached. Only the address is cached; each call opens its own TSK file.
FilePtr FileSystem::lookup(Path const& path) const {
    TSK_INUM_T address = 0;
    {
        std::lock_guard guard(lock_);
        if (auto it = cache_.find(path); it != cache_.end()) {
            address = it->second.first;
            // splice moves the node to the front without invalidating the iterator stored in the
            // map.
            recency_.splice(recency_.begin(), recency_, it->second.second);
        } else {
            // A directory block that could not be read is no missing name: the read's failure
            // comes first, and nothing of the lookup is cached.
            ReadFailures failures;
            // Returns 0 when found, 1 when the name does not exist and -1 on error.
            int8_t r = tsk_fs_path2inum(fileSystem_, pathText(path).c_str(), &address, nullptr);
            failures.check(zorv::Details().path(path));
            if (r == 1) throw notFound(path, VFS_LOCATION("lookup"));
            if (r != 0) throw lastError(path, zorv::proto::Error::SEV_ERROR);
            // Evicting before inserting keeps the cache at 4096 entries or fewer. The map entry
            // goes first because its key is read from the list node that pop_back destroys.
            if (cache_.size() >= CacheCapacity) {
                cache_.erase(recency_.back());
                recency_.pop_back();
            }
            // The list node must exist before the map entry, which stores an iterator to it.
            recency_.push_front(path);
            cache_.emplace(path, std::make_pair(address, recency_.begin()));
        }
    }
    ReadFailures failures;
    FilePtr file(tsk_fs_file_open_meta(fileSystem_, nullptr, address));
    failures.check(zorv::Details().path(path));
    return file;
}

size_t FileSystem::cached() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

// Leaves the recency order alone, so asking does not keep a path from eviction.
bool FileSystem::isCached(Path const& path) const {
    std::lock_guard guard(lock_);
    return cache_.count(path) != 0;
}

std::vector<Child> FileSystem::children(Path const& path) {
    TSK_INUM_T address = 0;
    // One mark covers both the resolution and the walk below.
    ReadFailures failures;
    int8_t r = tsk_fs_path2inum(fileSystem_, pathText(path).c_str(), &address, nullptr);
    failures.check(zorv::Details().path(path));
    if (r == 1) throw notFound(path, VFS_LOCATION("children"));
    if (r != 0) throw lastError(path, zorv::proto::Error::SEV_ERROR);
    std::vector<Child> result;
    // Deleted names are left out and no search for orphan files is made; without the recurse flag
    // only direct children are visited.
    auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
    // A walk that fails part way is an error, not a shorter listing; so is one that the
    // library finished over blocks it could not read.
    int const walked = tsk_fs_dir_walk(fileSystem_, address, flags, appendChild, &result);
    failures.check(zorv::Details().path(path));
    if (walked != 0) throw lastError(path, zorv::proto::Error::SEV_ERROR);
    return result;
}

Status FileSystem::status(Path const& path) {
    FilePtr file = lookup(path);
    if (!file) throw lastError(path, zorv::proto::Error::SEV_ERROR);
    return Status{fileType(file->meta), metaSize(file->meta), changeTime(file->meta)};
}

// status() above always sets the time, so the optional holds a value here.
Time FileSystem::lastWriteTime(Path const& path) { return *status(path).lastWriteTime; }

// Flags and generation are ignored. shared_from_this() requires that a shared_ptr owns this
// object.
vfs::File FileSystem::open(Path const& path, Flags, int64_t) {
    FilePtr file = lookup(path);
    if (!file) throw lastError(path, zorv::proto::Error::SEV_ERROR);
    std::string name = path.empty() ? std::string() : path.filename().string();
    return vfs::File(std::make_shared<File>(shared_from_this(), name, std::move(file)));
}

uint64_t FileSystem::size(Path const& path) { return static_cast<uint64_t>(open(path, Read, -1).size()); }

FileType FileSystem::type(Path const& path) { return open(path, Read, -1).type(); }

// file_ is declared after fileSystem_ and so destroyed first: the TSK file is closed while its
// file system is still open.
File::File(std::shared_ptr<FileSystem const> fileSystem, std::string const& name, FilePtr&& file)
    : fileSystem_(std::move(fileSystem)), name_(name), file_(std::move(file)) {}

bool File::isValid() const { return file_ != nullptr; }

int File::read(int64_t offset, ReadSpan span) {
    int64_t const s = size();
    // Also covers a null file or missing metadata, where size() is 0, so file_ is not null at the
    // library call.
    if (offset >= s || offset < 0) return 0;
    // The count is returned as an int, so one call asks for at most INT_MAX bytes.
    size_t length = std::min<size_t>(span.size(), INT_MAX);
    // Neither the count nor the library's error says whether the image could be read: a failed
    // read of a partly used last block comes back as zeros and the whole count. No byte that
    // was not read is handed on as content.
    ReadFailures failures;
    ssize_t n = tsk_fs_file_read(file_.get(), offset, span.data(), length, TSK_FS_FILE_READ_FLAG_NONE);
    failures.check(zorv::Details().name(name_).offset(offset).length(static_cast<int64_t>(length)));
    if (n < 0) {
        char const* why = tsk_error_get_errstr();
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("read"));
        e.details() += zorv::Details().name(name_).offset(offset).why(std::string(why ? why : ""));
        throw e;
    }
    return static_cast<int>(n);
}

std::string File::name() const { return name_; }

int64_t File::size() const { return file_ && file_->meta ? file_->meta->size : 0; }

FileType File::type() const { return fileType(file_ ? file_->meta : nullptr); }

Time File::lastWriteTime() const { return changeTime(file_ ? file_->meta : nullptr); }

}  // namespace vfs::tsk
