/*
 * Turns absolute vfs paths into names under one mount of the SMB client kit and carries out
 * directory, file and connect operations through the kit's calls. The connect function makes the
 * mount and hands it to a Mount object, which the file system shares with the files it opens, so
 * an open file keeps the share mounted after the file system is gone. The kit reports failure
 * through a return value plus errno, so each error object is built right after the failed call,
 * before another kit call can overwrite the code. Open files guard their handle and its position
 * with a mutex.
 */
#include "vfs/smb/filesystem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "os/errors/details.h"
#include "os/log/log.h"
#include "smbkit/ynq.h"
#include "vfs/errors.h"

namespace vfs::smb {

namespace {

constexpr auto SevError = zorv::proto::Error::SEV_ERROR;
// File-time ticks at the Unix epoch. Subtracting this moves a tick count from the 1601 base to the
// 1970 base.
constexpr uint64_t EpochTicks = 116444736000000000ULL;

// Reads errno through lastError, so no call that may change errno can come between the failed kit
// call and this one. Callers add the path or name to the details afterwards.
zorv::Error kitError(std::string const& message, char const* function) {
    return smb::lastError(message, SevError, VFS_LOCATION(function));
}

bool isDirectory(uint32_t attributes) { return (attributes & SMB_ATTRIBUTE_DIRECTORY) != 0; }

// A name beside the target that no other rename picks.
std::u16string asideName(std::u16string const& target) {
    // The multiplier is odd, so distinct counter values stay distinct modulo 2^64, and the XOR
    // with a fixed salt keeps them so: no two calls in this process get the same number. The salt,
    // drawn once per process, sets apart the names of different processes.
    static std::atomic<uint64_t> counter{0};
    static uint64_t const salt = std::random_device{}();
    uint64_t n = salt ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    static char16_t const hex[] = u"0123456789abcdef";
    std::u16string name = target + u".aside-";
    // Sixteen hex digits, highest first, with leading zeros kept: 0x1a2b becomes 0000000000001a2b.
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(hex[(n >> shift) & 15]);
    return name;
}

}  // namespace

Time fromFileTime(uint64_t ticks) {
    // The subtraction is signed so that times before 1970 come out negative instead of wrapping.
    // Ten million ticks make a second: 116444736010000000 gives 1. The division drops fractions
    // toward zero, so half a second before the epoch gives 0.
    auto seconds = (static_cast<int64_t>(ticks) - static_cast<int64_t>(EpochTicks)) / 10000000;
    auto since = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    return std::chrono::time_point_cast<Time::duration>(std::chrono::file_clock::from_sys(since));
}

Mount::Mount(std::u16string name) : name_(std::move(name)) {}

// Nothing may leave a destructor, so a failed removal is logged and an exception, such as the one
// to_utf8 throws on invalid UTF-16, ends in the catch. Unlike most kit calls here, ccRemoveMount
// reports success as 0.
Mount::~Mount() {
    try {
        std::string const name = to_utf8(name_);
        zorv::log::impl(8, false, "Remove SMB mount", "mount", name);
        if (ccRemoveMount(name_.c_str()) != 0) {
            auto e = smb::lastError("Failed to remove mount", SevError, VFS_LOCATION("~Mount"));
            e.details() += zorv::Details().name(name);
            e.log("");
        }
    } catch (...) {
        zorv::lippincott("");
    }
}

FileSystem::FileSystem(std::u16string mountPoint) : mount_(std::make_shared<Mount>(std::move(mountPoint))) {}

FileSystem::FileSystem(std::shared_ptr<Mount> mount) : mount_(std::move(mount)) {}

// Normalizing comes before the join, so "." and ".." are folded away and ".." at the root is
// dropped: "/a/../b" becomes the mount name plus "\b", and "/../b" gives the same. The root itself
// becomes the mount name plus a single backslash.
std::u16string FileSystem::absolute(Path const& path) const {
    if (path.root_directory() != "/") {
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "Paths must be absolute", VFS_LOCATION("absolute"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
    std::u16string inner = to_utf16(path.lexically_normal().generic_string());
    std::replace(inner.begin(), inner.end(), u'/', u'\\');
    return mount_->name() + inner;
}

int FileSystem::type() const { return FileSystemKind::Smb; }

// Accepts every combination; open decides which flag wins when several are set.
bool FileSystem::checkFlags(Flags) const { return true; }

Space FileSystem::space(Path const& path) {
    uint64_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!ccGetDiskFreeSpaceEx(absolute(path).c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                              &totalClusters)) {
        throw kitError("", "space");
    }
    // The kit counts in clusters, the result is in bytes: 8 sectors of 512 bytes make a 4096-byte
    // cluster, so 1000 clusters are 4096000 bytes. The call yields just one free count, which
    // fills both the second and the third field.
    uint64_t const cluster = sectorsPerCluster * bytesPerSector;
    return Space{cluster * totalClusters, cluster * freeClusters, cluster * freeClusters};
}

std::vector<Child> FileSystem::children(Path const& path) {
    std::u16string pattern = absolute(path);
    // The root already ends in a backslash, so one is added only where it is lacking: "\dir"
    // becomes "\dir\*".
    if (pattern.empty() || pattern.back() != u'\\') pattern += u'\\';
    pattern += u'*';
    FindFileDataW data{};
    void* search = ccFindFirstFile(pattern.c_str(), &data, false);
    if (!search) {
        auto e = kitError("", "children");
        e.details() += zorv::Details().path(path);
        throw e;
    }
    std::vector<Child> result;
    // The search handle has no owner object, so whatever throws in here, including the conversion
    // of a name, must pass through the catch that closes it. The error for a broken listing is
    // built before that close, while errno still belongs to the listing.
    try {
        while (ccFindNextFile(search, &data)) {
            std::u16string name(data.fileName);
            Status status{isDirectory(data.fileAttributes) ? FileType::directory : FileType::regular, data.fileSize,
                          fromFileTime(data.lastWriteTime)};
            result.emplace_back(to_utf8(name), status);
        }
        // The end of the listing leaves no error; anything else would pass for half a
        // directory.
        if (errno != 0) {
            auto e = kitError("", "children");
            e.details() += zorv::Details().path(path);
            throw e;
        }
    } catch (...) {
        ccFindClose(search);
        throw;
    }
    ccFindClose(search);
    return result;
}

// Creates first and looks at the error afterwards, which avoids a gap between a check and the
// creation. A name that exists gives false instead of an exception, and createDirectories relies
// on that to pass over levels already there.
bool FileSystem::createDirectory(Path const& path) {
    std::u16string const kitPath = absolute(path);
    if (ccCreateDirectory(kitPath.c_str())) return true;
    auto e = kitError("", "createDirectory");
    if (e.code() == std::errc::file_exists) return false;
    e.details() += zorv::Details().path(path);
    throw e;
}

bool FileSystem::createDirectories(Path const& path) {
    // Called only for its exception: the loop below walks the relative part and would otherwise
    // accept a path that is not absolute.
    absolute(path);
    // The share's root always exists; the kit cannot make it.
    Path prefix("/");
    for (auto const& part : path.relative_path()) {
        // A trailing slash makes the last part empty. For "/a/b/" the loop creates "/a", then
        // "/a/b", and skips the rest.
        if (part.empty()) continue;
        prefix /= part;
        createDirectory(prefix);
    }
    return true;
}

vfs::File FileSystem::open(Path const& path, Flags flags, int64_t) {
    std::u16string const kitPath = absolute(path);
    bool const read = flags & Read;
    bool const write = flags & Write;
    // Without Write the file is opened for reading, even when Read is not set either.
    int const access = read && write ? FILE_AM_READ_WRITE : write ? FILE_AM_WRITE : FILE_AM_READ;
    // The create action applies when the file is missing, the open action when it exists. The
    // default opens an existing file and fails on a missing one, even for writing. Truncate
    // creates or empties, Exclusive creates or fails, and Truncate wins when both are set.
    int createAction = FILE_CA_FAIL;
    int openAction = FILE_OA_OPEN;
    if (flags & Truncate) {
        createAction = FILE_CA_CREATE;
        openAction = FILE_OA_TRUNCATE;
    } else if (flags & Exclusive) {
        createAction = FILE_CA_CREATE;
        openAction = FILE_OA_FAIL;
    }
    void* handle = ccCreateFile(kitPath.c_str(), access, 0, 0, false, 0, createAction, openAction);
    if (!handle) {
        auto e = kitError("", "open");
        e.details() += zorv::Details().path(to_utf8(kitPath));
        throw e;
    }
    // The file takes over the handle and a share of the mount.
    return vfs::File(std::make_shared<File>(handle, path.filename().string(), mount_));
}

bool FileSystem::remove(Path const& path) {
    // The kit has separate calls for files and directories, so the kind is looked up first. A
    // missing path already throws here, so the function either returns true or throws.
    FileType const kind = type(path);
    std::u16string const kitPath = absolute(path);
    bool const ok = kind == FileType::regular ? ccDeleteFile(kitPath.c_str()) : ccRemoveDirectory(kitPath.c_str());
    if (!ok) {
        auto e = kitError("", "remove");
        e.details() += zorv::Details().path(path);
        throw e;
    }
    return true;
}

void FileSystem::rename(Path const& from, Path const& to) {
    std::u16string const source = absolute(from);
    std::u16string const target = absolute(to);
    auto fail = [&](char const* function) {
        auto e = kitError("", function);
        e.details() += zorv::Details().path1(from).path2(to);
        return e;
    };
    // This probe picks the route: a missing target needs one plain move, while any other probe
    // error stops the rename before anything has moved. The attributes are kept because they later
    // decide how the displaced target is deleted.
    uint32_t attributes = 0;
    if (!ccGetFileAttributes(target.c_str(), &attributes)) {
        auto e = fail("rename");
        if (e.code() != std::errc::no_such_file_or_directory) throw e;
        if (!ccMoveFile(source.c_str(), target.c_str())) throw fail("rename");
        return;
    }
    // A file renamed onto itself stays as it is; moving the target aside would take the source.
    if (source == target) return;
    // The target stays whole until the source has taken its place: it moves aside, and
    // comes back when the move fails.
    std::u16string const aside = asideName(target);
    if (!ccMoveFile(target.c_str(), aside.c_str())) throw fail("rename");
    if (!ccMoveFile(source.c_str(), target.c_str())) {
        // Captured before the move back, which could overwrite errno. The caller gets the reason
        // the rename failed; a failed restore is only logged, with the aside name under which the
        // old target can still be found.
        auto e = fail("rename");
        if (!ccMoveFile(aside.c_str(), target.c_str())) {
            auto restore = kitError("Failed to restore the rename target", "rename");
            restore.details() += zorv::Details().path1(to).path2(to_utf8(aside));
            restore.log("");
        }
        throw e;
    }
    bool const removed = isDirectory(attributes) ? ccRemoveDirectory(aside.c_str()) : ccDeleteFile(aside.c_str());
    if (!removed) {
        // The rename itself is done; only a stale copy of the old target is left.
        auto e = kitError("Failed to remove the replaced rename target", "rename");
        e.details() += zorv::Details().path1(to).path2(to_utf8(aside));
        e.log("");
    }
}

void FileSystem::resize(Path const& path, int64_t size) {
    std::u16string const kitPath = absolute(path);
    // A negative size never reaches the kit, where the cast would turn -1 into
    // 18446744073709551615. Since no kit call ran to set errno in that case, it is set by hand
    // before kitError reads it.
    if (size < 0 || !ccSetFileSizeByName(kitPath.c_str(), static_cast<uint64_t>(size))) {
        if (size < 0) errno = EINVAL;
        auto e = kitError("", "resize");
        e.details() += zorv::Details().path(to_utf8(kitPath)).size(size);
        throw e;
    }
}

// Deletes depth first, because a directory goes only after its contents, and counts each removed
// entry including the top one: a directory with two files and one empty subdirectory returns 4.
// The listing is complete and its search closed before the first deletion. An error stops the
// walk, and what was deleted up to then stays deleted.
uint64_t FileSystem::removeAll(Path const& path) {
    if (type(path) != FileType::directory) {
        std::u16string const kitPath = absolute(path);
        if (!ccDeleteFile(kitPath.c_str())) {
            auto e = kitError("", "removeAll");
            e.details() += zorv::Details().path(to_utf8(kitPath));
            throw e;
        }
        return 1;
    }
    uint64_t count = 0;
    for (auto const& child : children(path)) {
        Path const childPath = path / child.name;
        if (child.status.type == FileType::directory) {
            count += removeAll(childPath);
            continue;
        }
        std::u16string const kitPath = absolute(childPath);
        if (!ccDeleteFile(kitPath.c_str())) {
            auto e = kitError("", "removeAll");
            e.details() += zorv::Details().path(to_utf8(kitPath));
            throw e;
        }
        ++count;
    }
    std::u16string const kitPath = absolute(path);
    if (!ccRemoveDirectory(kitPath.c_str())) {
        auto e = kitError("", "removeAll");
        e.details() += zorv::Details().path(to_utf8(kitPath));
        throw e;
    }
    return count + 1;
}

uint64_t FileSystem::size(Path const& path) { return status(path).size; }

Status FileSystem::status(Path const& path) {
    std::u16string const kitPath = absolute(path);
    FileInfo info;
    if (!ccGetFileInformationByName(kitPath.c_str(), &info)) {
        auto e = kitError("", "status");
        e.details() += zorv::Details().path(to_utf8(kitPath));
        throw e;
    }
    return Status{isDirectory(info.attributes) ? FileType::directory : FileType::regular, info.fileSize,
                  fromFileTime(info.lastWriteTime)};
}

// Asks for attributes only, and everything without the directory bit counts as a regular file. A
// missing path throws, which remove and removeAll depend on.
FileType FileSystem::type(Path const& path) {
    std::u16string const kitPath = absolute(path);
    uint32_t attributes = 0;
    if (!ccGetFileAttributes(kitPath.c_str(), &attributes)) {
        auto e = kitError("", "type");
        e.details() += zorv::Details().path(path);
        throw e;
    }
    return isDirectory(attributes) ? FileType::directory : FileType::regular;
}

File::File(void* handle, std::string name, std::shared_ptr<Mount> mount)
    : handle_(handle), name_(std::move(name)), mount_(std::move(mount)) {}

// The body closes the handle before the members are destroyed, so the mount is still held while
// the kit closes the file.
File::~File() {
    try {
        close();
    } catch (...) {
        zorv::lippincott("");
    }
}

// A second call does nothing, so the destructor may follow an explicit close. The lock makes a
// close wait for a read or write in progress; operations that use the handle later find it null
// and fail with an exception.
void File::close() {
    std::lock_guard lock(mutex_);
    if (!handle_) return;
    void* handle = handle_;
    // The kit lets go of the handle whatever the close reports.
    handle_ = nullptr;
    if (!ccCloseHandle(handle)) {
        auto e = kitError("", "close");
        e.details() += zorv::Details().name(name_);
        throw e;
    }
}

int File::read(int64_t offset, ReadSpan span) {
    // The result is an int, so a larger span is read only in part: 3 GiB asks for 2147483647
    // bytes. Callers must go by the returned count.
    auto const count = static_cast<uint32_t>(std::min<std::size_t>(span.size(), INT_MAX));
    // The handle has one position shared by its users, so seek and transfer stay under one lock;
    // otherwise another thread could move the position in between.
    std::lock_guard lock(mutex_);
    auto details = [&] { return zorv::Details().filename(name_).offset(offset); };
    if (!handle_) errno = EBADF;
    if (!handle_ || !ccSetFilePointer(handle_, offset, 0)) {
        auto e = smb::lastError("Seek failed", SevError, VFS_LOCATION("read"));
        e.details() += details();
        throw e;
    }
    uint32_t done = 0;
    if (!ccReadFile(handle_, span.data(), count, &done)) {
        auto e = smb::lastError("Read failed", SevError, VFS_LOCATION("read"));
        e.details() += details();
        throw e;
    }
    return static_cast<int>(done);
}

int File::write(int64_t offset, WriteSpan span) {
    // An oversized buffer is refused before anything is written, not shortened as in read.
    if (span.size() > static_cast<std::size_t>(INT_MAX)) {
        throw vfs::detail::makeError(std::errc::invalid_argument, "Write buffer is too large", VFS_LOCATION("write"));
    }
    std::lock_guard lock(mutex_);
    auto details = [&] { return zorv::Details().filename(name_).offset(offset); };
    if (!handle_) errno = EBADF;
    if (!handle_ || !ccSetFilePointer(handle_, offset, 0)) {
        auto e = smb::lastError("Seek failed", SevError, VFS_LOCATION("write"));
        e.details() += details();
        throw e;
    }
    uint32_t done = 0;
    if (!ccWriteFile(handle_, span.data(), static_cast<uint32_t>(span.size()), &done)) {
        auto e = smb::lastError("Write failed", SevError, VFS_LOCATION("write"));
        e.details() += details();
        throw e;
    }
    return static_cast<int>(done);
}

int File::write(WriteRequests const& requests) {
    vfs::detail::checkVectorTotal(requests);
    int total = 0;
    // Each write takes the lock itself, and the mutex is not recursive, so it must not be held
    // here. Writes from other threads can fall between two requests, and if one throws, the
    // earlier ones stay written.
    for (auto const& [offset, span] : requests) total += write(offset, span);
    return total;
}

void File::sync(Sync) {
    std::lock_guard lock(mutex_);
    if (!handle_) errno = EBADF;
    // The closed check comes first, so a null handle never reaches the kit. The kind of sync asked
    // for makes no difference.
    if (!handle_ || !ccFlushFile(handle_)) {
        auto e = kitError("", "sync");
        e.details() += zorv::Details().name(name_);
        throw e;
    }
}

std::string File::name() const { return name_; }

int64_t File::size() const {
    std::lock_guard lock(mutex_);
    uint64_t size = 0;
    if (!handle_) errno = EBADF;
    if (!handle_ || !ccGetFileSize(handle_, &size)) {
        auto e = kitError("", "size");
        e.details() += zorv::Details().filename(name_);
        throw e;
    }
    return static_cast<int64_t>(size);
}

FileType File::type() const { return FileType::regular; }

vfs::FileSystem connect(std::string const& server, std::string const& share, std::string const& path,
                        std::string const& user, std::string const& domain, Password const& password,
                        bool allowInsecure) {
    // The kit must be running before its dialects are set or a mount is added.
    YNQ::instance();
    if (!allowInsecure) {
        // Switching off is process-wide and stays; a kit that refuses would let this share be
        // reached over a dialect the caller ruled out.
        if (!ccSetSmbDialect(CC_SMB100, false)) throw kitError("Unable to disable SMB 1 dialect", "connect");
        if (!ccSetSmbDialect(CC_SMB200, false)) throw kitError("Unable to disable SMB 2.0 dialect", "connect");
    }

    std::string address;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        // The first address found is the one used, and it stands for the server in both the mount
        // name and the remote path.
        auto results = resolver.resolve(server, "445", ec);
        if (ec) throw std::system_error(std::error_code(ec), "resolve");
        if (results.empty()) throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolve");
        address = results.begin()->endpoint().address().to_string();
    }

    // Every connect is a mount of its own, so that two file systems of one share never
    // remove each other's mount.
    static std::atomic<uint64_t> serial{0};
    // mountPoint turns dots into underscores, so the dot added here cleanly separates the serial:
    // two connects to one share may end in ".7" and ".8".
    std::u16string name = YNQ::mountPoint(address, share, path) + u"." + to_utf16(std::to_string(++serial));
    std::u16string remote = YNQ::remotePath(address, share);
    // Reduces the path to what lies below the share: "/a//b/" adds "\a\b" to the remote path,
    // while an empty path, "/" or "." adds nothing.
    Path inside = Path(path).lexically_normal().relative_path();
    if (!inside.empty() && inside != ".") {
        std::u16string tail = to_utf16(inside.generic_string());
        while (!tail.empty() && tail.back() == u'/') tail.pop_back();
        std::replace(tail.begin(), tail.end(), u'/', u'\\');
        if (!tail.empty()) remote += u"\\" + tail;
    }

    AMCredentialsW credentials;
    int result;
    try {
        fillCredentials(credentials, domain, user, password);
        result = ccAddMountWithCreds(name.c_str(), remote.c_str(), true, &credentials);
    } catch (...) {
        // The record holds the password in clear and has to be wiped on both ways out, since the
        // conversions in fillCredentials can throw.
        OPENSSL_cleanse(&credentials, sizeof credentials);
        throw;
    }
    // kitError reads errno further down, so the mount call's code is kept across the wipe.
    int const error = errno;
    OPENSSL_cleanse(&credentials, sizeof credentials);
    errno = error;
    if (result != 0) {
        auto e = kitError("", "connect");
        e.details() += zorv::Details().server(server).path(share);
        throw e;
    }
    // The Mount is made only once the kit has accepted the mount, so its destructor never removes
    // one that was not added.
    return vfs::FileSystem(std::make_shared<FileSystem>(std::make_shared<Mount>(std::move(name))));
}

}  // namespace vfs::smb
