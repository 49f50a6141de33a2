// An SMB share as a file system, through the SMB client kit, and open files on it.
//
// One connect is one mount of the kit, owned by a Mount that the file system and every file
// opened on it hold: the mount goes when the last of them does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vfs/smb/ynq.h"
#include "vfs/vfs.h"

namespace vfs::smb {

// A mount of the kit, removed when the last holder lets go.
class Mount {
public:
    explicit Mount(std::u16string name);
    ~Mount();

    Mount(Mount const&) = delete;
    Mount& operator=(Mount const&) = delete;

    std::u16string const& name() const { return name_; }

private:
    std::u16string name_;
};

class FileSystem : public vfs::detail::FileSystemBase {
public:
    // Takes over the kit's mount of that name.
    explicit FileSystem(std::u16string mountPoint);
    explicit FileSystem(std::shared_ptr<Mount> mount);

    // The kit path of an absolute vfs path; anything else fails with "Paths must be absolute".
    std::u16string absolute(Path const& path) const;

    int type() const override;
    bool checkFlags(Flags flags) const override;
    Space space(Path const& path) override;
    std::vector<Child> children(Path const& path) override;
    bool createDirectory(Path const& path) override;
    bool createDirectories(Path const& path) override;
    vfs::File open(Path const& path, Flags flags, int64_t generation) override;
    bool remove(Path const& path) override;
    void rename(Path const& from, Path const& to) override;
    void resize(Path const& path, int64_t size) override;
    uint64_t removeAll(Path const& path) override;
    uint64_t size(Path const& path) override;
    Status status(Path const& path) override;
    FileType type(Path const& path) override;

private:
    std::shared_ptr<Mount> mount_;
};

class File : public vfs::detail::FileBase {
public:
    File(void* handle, std::string name, std::shared_ptr<Mount> mount = nullptr);
    ~File() override;

    void close() override;
    int read(int64_t offset, ReadSpan span) override;
    // Every write already waited for the server's acknowledgement, so there is nothing left
    // to flush.
    void sync(Sync sync) override;
    int write(int64_t offset, WriteSpan span) override;
    // One positioned write after the other: the object store writes its objects this way.
    int write(WriteRequests const& requests) override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    void* handle_;
    std::string name_;
    std::shared_ptr<Mount> mount_;
    mutable std::mutex mutex_;
};

// Windows file time (100 ns ticks since 1601) to whole seconds since the Unix epoch.
Time fromFileTime(uint64_t ticks);

// Mounts the share and returns it as a file system. Unless insecure dialects are allowed,
// SMB 1 and SMB 2.0 are switched off for the process first, and a refusal fails the connect.
vfs::FileSystem connect(std::string const& server, std::string const& share, std::string const& path,
                        std::string const& user, std::string const& domain, Password const& password,
                        bool allowInsecure);

}  // namespace vfs::smb
