#include "vfs/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/errors/details.h"
#include "os/log/log.h"
#include "vfs/errors.h"
#include "vfs/tsk/filesystem.h"
#include "vfs/tsk/volumesystem.h"

namespace fs = std::filesystem;

namespace vfs::local {

namespace {
// errors.proto code of a file that holds neither a file system nor a partition table.
constexpr int FileSystemNotSupported = 198;

// A path's own modification time: a link's, not its target's.
Time linkWriteTime(Path const& path, std::error_code& ec) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::system_category());
        return Time::min();
    }
    ec.clear();
    auto const since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::file_clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}
}  // namespace

bool FileSystem::isValid() const { return true; }
int FileSystem::type() const { return FileSystemKind::Local; }
bool FileSystem::isLocal() const { return true; }
bool FileSystem::checkFlags(Flags) const { return true; }
Space FileSystem::space(Path const& path) { return fs::space(path); }

std::vector<Child> FileSystem::children(Path const& path) {
    std::vector<Child> result;
    // The trailing slash makes a link to a directory list the directory it points to.
    for (auto const& entry : fs::directory_iterator(path / "")) {
        FileType type = followLinks_ ? entry.status().type() : entry.symlink_status().type();
        uint64_t size = 0;
        // Only regular files have a size; directories, devices, FIFOs and sockets list as 0.
        if (type == FileType::regular) size = entry.file_size();
        std::error_code ec;
        auto time = followLinks_ ? fs::last_write_time(entry.path(), ec) : linkWriteTime(entry.path(), ec);
        if (ec) {
            // A dangling link has no time of its own to report.
            zorv::log::impl(4, false, "Failed to acquire last write time for child entry", "path",
                            entry.path(), "error", ec);
            continue;
        }
        result.emplace_back(entry.path().filename().string(), Status{type, size, time});
    }
    return result;
}

bool FileSystem::createDirectory(Path const& path) { return fs::create_directory(path); }
bool FileSystem::createDirectories(Path const& path) { return fs::create_directories(path); }
Time FileSystem::lastWriteTime(Path const& path) {
    if (followLinks_) return fs::last_write_time(path);
    std::error_code ec;
    auto time = linkWriteTime(path, ec);
    if (ec) throw fs::filesystem_error("last_write_time", path, ec);
    return time;
}

vfs::File FileSystem::open(Path const& path, Flags flags, int64_t) {
    bool const read = flags & Read;
    bool const write = flags & Write;
    int mode = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (flags & Truncate) {
        mode |= O_CREAT | O_TRUNC;
    } else if (flags & Exclusive) {
        mode |= O_CREAT | O_EXCL;
    }
    if (!followLinks_) mode |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), mode | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        auto e = vfs::detail::lastError("", VFS_LOCATION("open"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
    // Declaring sequential access doubles the kernel's read-ahead window for this descriptor.
    // Only a hint: a descriptor that takes no advice (a pipe) reads as before.
    if (flags & Sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return vfs::File(std::make_shared<File>(path, fd));
}

bool FileSystem::remove(Path const& path) { return fs::remove(path); }

bool FileSystem::removeIf(Path const& path, int64_t generation) {
    if (generation == 0) return remove(path);
    return FileSystemBase::removeIf(path, generation);
}

void FileSystem::rename(Path const& from, Path const& to) { fs::rename(from, to); }
void FileSystem::resize(Path const& path, int64_t size) {
    if (followLinks_) return fs::resize_file(path, static_cast<uintmax_t>(size));
    // Through a descriptor of the file itself: truncate(2) would follow a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("resize_file", path, std::error_code(errno, std::system_category()));
    int rc = ::ftruncate(fd, static_cast<off_t>(size));
    int const error = errno;
    ::close(fd);
    if (rc != 0) throw fs::filesystem_error("resize_file", path, std::error_code(error, std::system_category()));
}
uint64_t FileSystem::removeAll(Path const& path) { return fs::remove_all(path); }
uint64_t FileSystem::size(Path const& path) {
    if (followLinks_) return fs::file_size(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("file_size", path, std::error_code(errno, std::system_category()));
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("file_size", path,
                                   std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                            : std::errc::not_supported));
    return static_cast<uint64_t>(st.st_size);
}

std::filesystem::file_status FileSystem::fileStatus(Path const& path) const {
    return followLinks_ ? fs::status(path) : fs::symlink_status(path);
}

Status FileSystem::status(Path const& path) {
    FileType type = fileStatus(path).type();
    uint64_t n = size(path);
    return Status{type, n, lastWriteTime(path)};
}

void FileSystem::sync(Path const& path) {
    Path dir = path.has_filename() ? path.parent_path() : path;
    if (dir.empty()) dir = ".";
    open(dir, Read, -1).sync(Sync::Data);
}

FileType FileSystem::type(Path const& path) { return fileStatus(path).type(); }

vfs::FileSystem filesystem() {
    static std::shared_ptr<vfs::detail::FileSystemBase> const instance = std::make_shared<FileSystem>();
    return vfs::FileSystem(instance);
}

vfs::FileSystem noFollowFilesystem() {
    static std::shared_ptr<vfs::detail::FileSystemBase> const instance = std::make_shared<FileSystem>(false);
    return vfs::FileSystem(instance);
}

vfs::File open(Path const& path, Flags flags) { return filesystem().open(path, flags, -1); }

}  // namespace vfs::local

namespace vfs {

File open(Path const& path) { return local::open(path, Read); }
std::vector<Child> children(Path const& path) { return local::filesystem().children(path); }
uint64_t size(Path const& path) { return local::filesystem().size(path); }
Status status(Path const& path) { return local::filesystem().status(path); }
FileType type(Path const& path) { return local::filesystem().type(path); }
Time lastWriteTime(Path const& path) { return local::filesystem().lastWriteTime(path); }

FileSystem mount(File const& file) {
    // A file system is tried first, so a partition image mounts as its file system.
    auto fileSystem = std::make_shared<tsk::FileSystem>(file);
    if (fileSystem->isValid()) return FileSystem(fileSystem);
    auto volumes = std::make_shared<tsk::VolumeSystem>(file);
    if (volumes->isValid()) return FileSystem(volumes);
    // Content that could not be read is not content without a file system: the read's own
    // error goes on, so that a caller can try again once the file reads.
    if (auto error = fileSystem->readError()) throw error;
    if (auto error = volumes->readError()) throw error;
    throw detail::makeProtoError(local::FileSystemNotSupported, "", VFS_LOCATION("mount"));
}

FileSystem mount(Path const& path) { return mount(open(path)); }

}  // namespace vfs
