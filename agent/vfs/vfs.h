// The one file-system interface: every tree of named files implements
// vfs::detail::FileSystemBase, and code holds vfs::FileSystem, a value handle that shares one
// implementation and keeps a private table of mounts, so that a file found in one file
// system (an image file) can be browsed as a file system of its own under the same path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vfs/file.h"

namespace vfs {

using Path = std::filesystem::path;
using Time = std::filesystem::file_time_type;
using Space = std::filesystem::space_info;

// Open flags, a bit set.
enum Flags : int {
    Read = 1,
    Write = 2,
    // Create the file; fail if it exists.
    Exclusive = 4,
    // Create the file if missing, empty it if present; wins over Exclusive.
    Truncate = 8,
    // A hint, not a mode: the caller reads the file from start to end. File systems that can
    // use it (the local one widens the kernel's read-ahead) do; the others ignore it.
    Sequential = 16,
};

constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flags>(int(a) | int(b)); }

struct Status {
    FileType type = FileType::none;
    uint64_t size = 0;
    std::optional<Time> lastWriteTime;
};

struct Child {
    Child(std::string name, Status status) : name(std::move(name)), status(std::move(status)) {}

    std::string name;
    Status status;
};

// The kind of a file system, as type() reports it.
enum FileSystemKind : int {
    Unknown = 0,
    Local = 1,
    Dos = 2,
    Gpt = 3,
    Bsd = 4,
    Mac = 5,
    Ntfs = 7,
    Ext = 8,
    Fat = 9,
    Hfs = 10,
    Repository = 11,
    Google = 12,
    Smb = 14,
    Azure = 16,
    S3 = 17,
};

namespace detail {

class FileSystemBase {
public:
    virtual ~FileSystemBase();

    virtual bool isValid() const;
    virtual int type() const = 0;
    virtual int category() const;
    virtual bool isCloud() const;
    virtual bool isLocal() const;
    virtual bool checkFlags(Flags flags) const;
    virtual Space space(Path const& path);
    virtual std::vector<Child> children(Path const& path) = 0;
    virtual bool createDirectory(Path const& path);
    virtual bool createDirectories(Path const& path);
    virtual Time lastWriteTime(Path const& path);
    virtual File open(Path const& path, Flags flags, int64_t generation);
    virtual bool remove(Path const& path);
    // Removes only if the stored generation equals the given one; -1 means no condition.
    virtual bool removeIf(Path const& path, int64_t generation);
    virtual bool removeDirectory(Path const& path);
    virtual void rename(Path const& from, Path const& to);
    virtual void resize(Path const& path, int64_t size);
    virtual uint64_t removeAll(Path const& path);
    virtual uint64_t size(Path const& path);
    virtual Status status(Path const& path);
    virtual void sync(Path const& path);
    virtual FileType type(Path const& path) = 0;
};

}  // namespace detail

class FileSystem {
public:
    using Impl = std::shared_ptr<detail::FileSystemBase>;

    FileSystem(Impl impl);
    FileSystem(FileSystem const&) = default;
    FileSystem& operator=(FileSystem const&) = default;

    Impl const& impl() const { return impl_; }
    Impl& impl() { return impl_; }

    int type() const { return impl_->type(); }
    int category() const { return impl_->category(); }
    bool isCloud() const { return impl_->isCloud(); }
    bool isLocal() const { return impl_->isLocal(); }

    // The implementation that serves a path and the path inside it: the longest mounted
    // prefix wins; the root itself is never redirected.
    std::pair<Impl, Path> deepest(Path const& path) const;

    Space space(Path const& path) const;
    Space space(Path const& path, zorv::Error& error) const;
    std::vector<Child> children(Path const& path) const;
    std::vector<Child> children(Path const& path, zorv::Error& error) const;
    bool createDirectory(Path const& path) const;
    bool createDirectory(Path const& path, zorv::Error& error) const;
    bool createDirectories(Path const& path) const;
    bool createDirectories(Path const& path, zorv::Error& error) const;
    Time lastWriteTime(Path const& path) const;
    Time lastWriteTime(Path const& path, zorv::Error& error) const;
    std::string read(Path const& path) const;
    std::string read(Path const& path, zorv::Error& error) const;
    void write(Path const& path, std::string const& bytes) const;
    void write(Path const& path, std::string const& bytes, zorv::Error& error) const;
    File open(Path const& path, Flags flags = Read, int64_t generation = -1) const;
    File open(Path const& path, zorv::Error& error, Flags flags = Read, int64_t generation = -1) const;
    bool remove(Path const& path) const;
    bool remove(Path const& path, zorv::Error& error) const;
    bool removeIf(Path const& path, int64_t generation) const;
    bool removeIf(Path const& path, int64_t generation, zorv::Error& error) const;
    bool removeDirectory(Path const& path) const;
    bool removeDirectory(Path const& path, zorv::Error& error) const;
    uint64_t removeAll(Path const& path) const;
    uint64_t removeAll(Path const& path, zorv::Error& error) const;
    void resize(Path const& path, int64_t size) const;
    void resize(Path const& path, int64_t size, zorv::Error& error) const;
    uint64_t size(Path const& path) const;
    uint64_t size(Path const& path, zorv::Error& error) const;
    void sync(Path const& path) const;
    void sync(Path const& path, zorv::Error& error) const;
    Status status(Path const& path) const;
    Status status(Path const& path, zorv::Error& error) const;
    void touch(Path const& path) const;
    void touch(Path const& path, zorv::Error& error) const;
    FileType type(Path const& path) const;
    FileType type(Path const& path, zorv::Error& error) const;
    bool exists(Path const& path) const;
    bool exists(Path const& path, zorv::Error& error) const;
    bool isDirectory(Path const& path) const;
    bool isDirectory(Path const& path, zorv::Error& error) const;
    bool isFile(Path const& path) const;
    void rename(Path const& from, Path const& to) const;
    void rename(Path const& from, Path const& to, zorv::Error& error) const;

    // Opens the file at the path and mounts its file system or partition table there; an
    // existing mount at the same path stays.
    void mount(Path const& path);
    void mount(Path const& path, zorv::Error& error);
    void unmount(Path const& path);
    void unmount(Path const& path, zorv::Error& error);

private:
    std::pair<Impl, Path> parentResolved(Path const& path) const;

    Impl impl_;
    std::map<Path, Impl> mounts_;
};

// A file system over a file that holds a file system or else a partition table; fails with
// VFS_FILE_SYSTEM_NOT_SUPPORTED when it holds neither.
FileSystem mount(File const& file);
FileSystem mount(Path const& path);

}  // namespace vfs
