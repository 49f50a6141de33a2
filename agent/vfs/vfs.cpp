/*
 * Routes each file operation to the file system that holds the path, across any nesting of mounts.
 * deepest() picks the implementation with the longest matching mount point and rewrites the path
 * relative to it; parentResolved() does so for the parent, for calls that mean the mount point
 * itself. The public methods then forward to the implementation. Overloads taking an error run the
 * throwing form under a guard and supply a fallback value. FileSystemBase holds the defaults an
 * implementation inherits, which mostly refuse the operation.
 */
#include "vfs/vfs.h"

#include "vfs/errors.h"
#include "os/errors/details.h"

namespace vfs {

namespace {
// errors.proto codes raised here.
constexpr int CrossVfsRename = 479;

Path const Root("/");
}  // namespace

namespace detail {

FileSystemBase::~FileSystemBase() = default;

// Defaults for a file system that is always usable and neither cloud nor local; one that can fail
// to open overrides isValid().
bool FileSystemBase::isValid() const { return true; }
int FileSystemBase::category() const { return 0; }
bool FileSystemBase::isCloud() const { return false; }
bool FileSystemBase::isLocal() const { return false; }
// Accepts exactly Read, so an implementation that can write has to override this as well as
// open().
bool FileSystemBase::checkFlags(Flags flags) const { return flags == Read; }
// This and the similar defaults below have no return statement, so notSupported() must never
// return normally.
Space FileSystemBase::space(Path const&) { notSupported(VFS_LOCATION("space")); }
bool FileSystemBase::createDirectory(Path const&) { notSupported(VFS_LOCATION("createDirectory")); }

bool FileSystemBase::createDirectories(Path const& path) {
    Path p;
    for (auto const& part : path) {
        // The path grows one element at a time: "/a/b" calls createDirectory for "/", "/a" and
        // "/a/b". The results are ignored, so an override must not throw for a directory that
        // already exists if this default is to work with it.
        p /= part;
        createDirectory(p);
    }
    return true;
}

Time FileSystemBase::lastWriteTime(Path const&) { notSupported(VFS_LOCATION("lastWriteTime")); }
File FileSystemBase::open(Path const&, Flags, int64_t) { notSupported(VFS_LOCATION("open")); }
bool FileSystemBase::remove(Path const&) { notSupported(VFS_LOCATION("remove")); }

bool FileSystemBase::removeIf(Path const& path, int64_t generation) {
    // Generation -1 means no condition, which plain remove() can serve; any other value needs an
    // override that can compare generations.
    if (generation == -1) return remove(path);
    notSupported(VFS_LOCATION("removeIf"));
}

// By default a directory is removed like a file; override this where the two differ.
bool FileSystemBase::removeDirectory(Path const& path) { return remove(path); }
void FileSystemBase::rename(Path const&, Path const&) { notSupported(VFS_LOCATION("rename")); }
void FileSystemBase::resize(Path const&, int64_t) { notSupported(VFS_LOCATION("resize")); }
uint64_t FileSystemBase::removeAll(Path const&) { notSupported(VFS_LOCATION("removeAll")); }
uint64_t FileSystemBase::size(Path const&) { notSupported(VFS_LOCATION("size")); }
Status FileSystemBase::status(Path const&) { notSupported(VFS_LOCATION("status")); }
void FileSystemBase::sync(Path const&) { notSupported(VFS_LOCATION("sync")); }

}  // namespace detail

FileSystem::FileSystem(Impl impl) : impl_(std::move(impl)) {
    // Tests the member, as the parameter has been moved from. With null refused here, the methods
    // below use impl_ without testing it.
    if (!impl_) throw detail::makeError(std::errc::invalid_argument, "Null filesystem", VFS_LOCATION("FileSystem"));
}

// Walks from the full path towards the root, so the innermost mount wins. With a mount at
// "/disk.img", the path "/disk.img/1/a" first moves "a" and then "1" into rest, and the match
// returns "/1/a". The mount point itself becomes "/".
std::pair<FileSystem::Impl, Path> FileSystem::deepest(Path const& path) const {
    if (mounts_.empty() || path == Root) return {impl_, path};
    Path cur = path;
    Path rest;
    while (!cur.empty()) {
        if (auto it = mounts_.find(cur); it != mounts_.end()) {
            return {it->second, rest.empty() ? Root : Root / rest};
        }
        Path parent = cur.parent_path();
        // The root is its own parent, so without this test an absolute path under no mount would
        // loop forever. A relative path ends through the empty parent instead.
        if (parent == cur) break;
        Path name = cur.filename();
        // A trailing slash gives an empty filename, which must not be added to rest.
        if (!name.empty()) rest = rest.empty() ? name : name / rest;
        cur = std::move(parent);
    }
    // With no mount on the way, the path goes to the outer file system exactly as it was given.
    return {impl_, path};
}

std::pair<FileSystem::Impl, Path> FileSystem::parentResolved(Path const& path) const {
    // A directory is made in the file system that holds its parent, so a path that names a
    // mount point goes to the outer file system.
    Path p = path;
    // Drops a trailing slash, so that "/a/b/" is treated as "b" inside "/a". The root is left as
    // it is.
    if (!p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
    // Only a path with no last element, such as the root, gets here, and there is no parent to
    // resolve separately.
    if (!p.has_filename()) return deepest(path);
    // With mounts at "/disk.img" and "/disk.img/1", the path "/disk.img/1" resolves its parent to
    // the root of the first mount and yields "/1" there, not the root of the second.
    auto [impl, inner] = deepest(p.parent_path());
    return {impl, inner / p.filename()};
}

Space FileSystem::space(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->space(inner);
}

Space FileSystem::space(Path const& path, zorv::Error& error) const {
    return detail::guard(error, Space{0, 0, 0}, [&] { return space(path); });
}

std::vector<Child> FileSystem::children(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->children(inner);
}

std::vector<Child> FileSystem::children(Path const& path, zorv::Error& error) const {
    return detail::guard(error, std::vector<Child>(), [&] { return children(path); });
}

bool FileSystem::createDirectory(Path const& path) const {
    auto [impl, inner] = parentResolved(path);
    return impl->createDirectory(inner);
}

bool FileSystem::createDirectory(Path const& path, zorv::Error& error) const {
    return detail::guard(error, false, [&] { return createDirectory(path); });
}

bool FileSystem::createDirectories(Path const& path) const {
    auto [impl, inner] = parentResolved(path);
    // The implementation sees only the inner path, so intermediate directories are made inside
    // that one file system.
    return impl->createDirectories(inner);
}

bool FileSystem::createDirectories(Path const& path, zorv::Error& error) const {
    return detail::guard(error, false, [&] { return createDirectories(path); });
}

Time FileSystem::lastWriteTime(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->lastWriteTime(inner);
}

Time FileSystem::lastWriteTime(Path const& path, zorv::Error& error) const {
    return detail::guard(error, Time(), [&] { return lastWriteTime(path); });
}

std::string FileSystem::read(Path const& path) const {
    auto [impl, inner] = deepest(path);
    File file = impl->open(inner, Read, -1);
    std::string content = file.read();
    // Closed explicitly, so that an error thrown by closing reaches the caller instead of being
    // left to a destructor.
    file.close();
    return content;
}

std::string FileSystem::read(Path const& path, zorv::Error& error) const {
    return detail::guard(error, std::string(), [&] { return read(path); });
}

void FileSystem::write(Path const& path, std::string const& bytes) const {
    auto [impl, inner] = deepest(path);
    File file = impl->open(inner, static_cast<Flags>(15), -1);
    // The whole buffer is handed over in one call, starting at offset 0.
    file.write(0, WriteSpan(bytes.data(), bytes.size()));
    file.close();
}

void FileSystem::write(Path const& path, std::string const& bytes, zorv::Error& error) const {
    detail::guardVoid(error, [&] { write(path, bytes); });
}

File FileSystem::open(Path const& path, Flags flags, int64_t generation) const {
    auto [impl, inner] = deepest(path);
    // Hints never make an open fail: only the modes are checked.
    if (!impl->checkFlags(static_cast<Flags>(flags & ~Sequential))) {
        auto e = detail::makeError(std::errc::invalid_argument, "Unsupported open flags", VFS_LOCATION("open"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
    // The flags are passed on whole, so the implementation still sees the Sequential hint that was
    // masked out for the check.
    return impl->open(inner, flags, generation);
}

File FileSystem::open(Path const& path, zorv::Error& error, Flags flags, int64_t generation) const {
    return detail::guard(error, File(), [&] { return open(path, flags, generation); });
}

bool FileSystem::remove(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->remove(inner);
}

bool FileSystem::remove(Path const& path, zorv::Error& error) const {
    return detail::guard(error, false, [&] { return remove(path); });
}

bool FileSystem::removeIf(Path const& path, int64_t generation) const {
    auto [impl, inner] = deepest(path);
    return impl->removeIf(inner, generation);
}

bool FileSystem::removeIf(Path const& path, int64_t generation, zorv::Error& error) const {
    return detail::guard(error, false, [&] { return removeIf(path, generation); });
}

bool FileSystem::removeDirectory(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->removeDirectory(inner);
}

bool FileSystem::removeDirectory(Path const& path, zorv::Error& error) const {
    return detail::guard(error, false, [&] { return removeDirectory(path); });
}

uint64_t FileSystem::removeAll(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->removeAll(inner);
}

uint64_t FileSystem::removeAll(Path const& path, zorv::Error& error) const {
    // The largest value stands for failure, because 0 is a valid count when nothing was removed.
    return detail::guard(error, ~uint64_t{0}, [&] { return removeAll(path); });
}

void FileSystem::resize(Path const& path, int64_t size) const {
    auto [impl, inner] = deepest(path);
    impl->resize(inner, size);
}

void FileSystem::resize(Path const& path, int64_t size, zorv::Error& error) const {
    detail::guardVoid(error, [&] { resize(path, size); });
}

uint64_t FileSystem::size(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->size(inner);
}

uint64_t FileSystem::size(Path const& path, zorv::Error& error) const {
    // Here too the fallback is the largest value, which keeps a failure apart from an empty file.
    return detail::guard(error, ~uint64_t{0}, [&] { return size(path); });
}

void FileSystem::sync(Path const& path) const {
    auto [impl, inner] = deepest(path);
    impl->sync(inner);
}

void FileSystem::sync(Path const& path, zorv::Error& error) const {
    detail::guardVoid(error, [&] { sync(path); });
}

Status FileSystem::status(Path const& path) const {
    auto [impl, inner] = deepest(path);
    return impl->status(inner);
}

Status FileSystem::status(Path const& path, zorv::Error& error) const {
    return detail::guard(error, Status{FileType::none, ~uint64_t{0}, std::nullopt},
                         [&] { return status(path); });
}

void FileSystem::touch(Path const& path) const {
    auto [impl, inner] = deepest(path);
    // Nothing is written here; whatever touching does comes from opening with these flags and
    // closing again.
    impl->open(inner, static_cast<Flags>(6), -1).close();
}

void FileSystem::touch(Path const& path, zorv::Error& error) const {
    detail::guardVoid(error, [&] { touch(path); });
}

// Turns a missing path into a value: an implementation may either return not_found or throw
// no_such_file_or_directory, and callers see not_found for both. Other errors still propagate.
FileType FileSystem::type(Path const& path) const {
    // The outer root is a directory by definition, so this answer does not depend on the
    // implementation.
    if (path == Root) return FileType::directory;
    auto [impl, inner] = deepest(path);
    try {
        return impl->type(inner);
    } catch (...) {
        zorv::Error e;
        detail::capture(e);
        if (e.code() == std::errc::no_such_file_or_directory) return FileType::not_found;
        // Rethrows the original exception, not the copy captured for the code test.
        throw;
    }
}

FileType FileSystem::type(Path const& path, zorv::Error& error) const {
    // A failure gives none, which is distinct from not_found, so callers can tell "could not look"
    // from "not there".
    return detail::guard(error, FileType::none, [&] { return type(path); });
}

bool FileSystem::exists(Path const& path) const { return type(path) != FileType::not_found; }

bool FileSystem::exists(Path const& path, zorv::Error& error) const {
    FileType t = type(path, error);
    // The error has to be tested too: after a failure t is none, which differs from not_found and
    // would count as existing.
    return t != FileType::not_found && !error;
}

bool FileSystem::isDirectory(Path const& path) const { return type(path) == FileType::directory; }

bool FileSystem::isDirectory(Path const& path, zorv::Error& error) const {
    // After a failure the type is none, so the answer is false and the reason is in error.
    return type(path, error) == FileType::directory;
}

bool FileSystem::isFile(Path const& path) const {
    FileType t = type(path);
    // Block files count as files, so a partition of a mounted disk passes as one.
    return t == FileType::regular || t == FileType::block;
}

void FileSystem::rename(Path const& from, Path const& to) const {
    auto [a, innerFrom] = deepest(from);
    auto [b, innerTo] = deepest(to);
    // Compares the implementations, not the mount paths. A rename is left to a single file system,
    // and moving data between two is refused.
    if (a != b) {
        auto e = detail::makeProtoError(CrossVfsRename, "", VFS_LOCATION("rename"));
        // Reports the paths the caller gave, since the inner ones mean little outside their
        // mounts.
        e.details() += zorv::Details().path1(from).path2(to);
        throw e;
    }
    a->rename(innerFrom, innerTo);
}

void FileSystem::rename(Path const& from, Path const& to, zorv::Error& error) const {
    detail::guardVoid(error, [&] { rename(from, to); });
}

void FileSystem::mount(Path const& path) {
    // The file is opened in the file system that holds it, so that mounting a path that is
    // already a mount point opens the same file again, not the root of its mount.
    auto [impl, inner] = parentResolved(path);
    File file = impl->open(inner, Read, -1);
    FileSystem mounted = vfs::mount(file);
    // The key is the full outer path, which is what deepest() looks up. A partition mounted inside
    // a mounted disk is thus stored as "/disk.img/1", not as "/1".
    mounts_.emplace(path, mounted.impl());
}

void FileSystem::mount(Path const& path, zorv::Error& error) {
    detail::guardVoid(error, [&] { mount(path); });
}

void FileSystem::unmount(Path const& path) {
    // The path must match the one given to mount(). Only that entry goes; a mount below it keeps
    // its own.
    if (mounts_.erase(path) == 0) {
        auto e = detail::makeError(std::errc::invalid_argument, "No such mount", VFS_LOCATION("unmount"));
        e.details() += zorv::Details().path(path);
        throw e;
    }
}

void FileSystem::unmount(Path const& path, zorv::Error& error) {
    detail::guardVoid(error, [&] { unmount(path); });
}

}  // namespace vfs
