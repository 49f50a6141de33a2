// The file system inside a disk or partition image, read through The Sleuth Kit, as a
// read-only file system whose files open as tsk::File.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "vfs/tsk/image.h"

namespace vfs::tsk {

struct Deleter {
    void operator()(TSK_FS_FILE* file) const;
};

using FilePtr = std::unique_ptr<TSK_FS_FILE, Deleter>;

class FileSystem : public vfs::detail::FileSystemBase, public std::enable_shared_from_this<FileSystem> {
public:
    static constexpr size_t CacheCapacity = 4096;

    explicit FileSystem(vfs::File const& file);
    ~FileSystem() override;

    bool isValid() const override;
    int type() const override;
    std::vector<Child> children(Path const& path) override;
    Time lastWriteTime(Path const& path) override;
    vfs::File open(Path const& path, Flags flags, int64_t generation) override;
    uint64_t size(Path const& path) override;
    Status status(Path const& path) override;
    FileType type(Path const& path) override;

    // The TSK file of the path, null when TSK cannot open its metadata; throws when the path
    // does not resolve. Resolved paths are cached with their metadata address.
    FilePtr lookup(Path const& path) const;

    // The number of paths in the lookup cache.
    size_t cached() const;
    bool isCached(Path const& path) const;
    // The image's first failed read, empty when every read succeeded.
    zorv::Error readError() const { return image_->readError(); }

private:
    std::unique_ptr<Image> image_;
    mutable std::mutex lock_;
    mutable std::map<Path, std::pair<TSK_INUM_T, std::list<Path>::iterator>> cache_;
    mutable std::list<Path> recency_;
    TSK_FS_INFO* fileSystem_ = nullptr;
};

class File : public vfs::detail::FileBase {
public:
    File(std::shared_ptr<FileSystem const> fileSystem, std::string const& name, FilePtr&& file);

    bool isValid() const override;
    int read(int64_t offset, ReadSpan span) override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    // The metadata's change time; the epoch without metadata.
    Time lastWriteTime() const;

private:
    std::shared_ptr<FileSystem const> fileSystem_;
    std::string name_;
    FilePtr file_;
};

}  // namespace vfs::tsk
