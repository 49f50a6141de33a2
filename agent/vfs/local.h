// Local disks as a file system, and local files: positional reads and writes, and vector
// reads and writes through the kernel's asynchronous I/O.
#pragma once

#include <libaio.h>

#include <array>
#include <cstdint>

#include "vfs/vfs.h"

namespace vfs::local {

class FileSystem : public vfs::detail::FileSystemBase {
public:
    // followLinks false: a link is never followed where a path ends (opens fail with ELOOP,
    // types and statuses are the link's own), for trees others can write, such as shares.
    explicit FileSystem(bool followLinks = true) : followLinks_(followLinks) {}

    bool isValid() const override;
    int type() const override;
    bool isLocal() const override;
    bool checkFlags(Flags flags) const override;
    Space space(Path const& path) override;
    std::vector<Child> children(Path const& path) override;
    bool createDirectory(Path const& path) override;
    bool createDirectories(Path const& path) override;
    Time lastWriteTime(Path const& path) override;
    vfs::File open(Path const& path, Flags flags, int64_t generation) override;
    bool remove(Path const& path) override;
    // Local files have only generation 0, so 0 removes like -1 does.
    bool removeIf(Path const& path, int64_t generation) override;
    void rename(Path const& from, Path const& to) override;
    void resize(Path const& path, int64_t size) override;
    uint64_t removeAll(Path const& path) override;
    uint64_t size(Path const& path) override;
    Status status(Path const& path) override;
    void sync(Path const& path) override;
    FileType type(Path const& path) override;

private:
    std::filesystem::file_status fileStatus(Path const& path) const;
    bool followLinks_;
};

class File : public vfs::detail::FileBase {
public:
    File(Path path, int fd);
    ~File() override;

    bool isValid() const override;
    void close() override;
    int read(int64_t offset, ReadSpan span) override;
    // Ranges of one call are read side by side when that pays: buffered reads through the
    // kernel's asynchronous I/O run one after another.
    int read(ReadRequests const& requests) override;
    // The extent reader walks the file in rising order, so the kernel is told to read ahead
    // sequentially.
    ExtentReader reader(std::optional<Interval> interval) override;
    void sync(Sync sync) override;
    int write(int64_t offset, WriteSpan span) override;
    int write(WriteRequests const& requests) override;
    NativeHandle handle() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    int fd_;
    Path path_;
};

namespace aio {

// The asynchronous I/O context of one vector call; lives on the caller's stack.
class Context {
public:
    static constexpr int MaxRequests = 128;

    Context(int fd, ReadRequests const& requests);
    Context(int fd, WriteRequests const& requests);
    ~Context();

    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;

    // Waits for every request, resubmitting the rest of short transfers; the bytes really
    // transferred (a read that reaches the end of the file stops there).
    int run();

private:
    template <typename Requests>
    void prepare(int fd, Requests const& requests, bool write);
    void submit(struct iocb** blocks, int n);

    int count = 0;
    int total = 0;
    std::array<struct iocb, MaxRequests> requests{};
    io_context_t context{};
    bool write_ = false;
    bool complete_ = false;
    std::array<int64_t, MaxRequests> done_{};
    std::array<int64_t, MaxRequests> length_{};
};

}  // namespace aio

// A handle over the process-wide local file system, with an empty mount table.
vfs::FileSystem filesystem();
// The same, never following a link where a path ends.
vfs::FileSystem noFollowFilesystem();

vfs::File open(Path const& path, Flags flags);

}  // namespace vfs::local

namespace vfs {

// The local file system's operations on a fresh handle.
File open(Path const& path);
std::vector<Child> children(Path const& path);
uint64_t size(Path const& path);
Status status(Path const& path);
FileType type(Path const& path);
Time lastWriteTime(Path const& path);

}  // namespace vfs
