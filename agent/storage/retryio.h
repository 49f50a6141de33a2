// Deletions and renames on repository storage that are tried again after a pause when they
// fail, on the threads of an io_context. A missing file counts as done. Every operation ends
// with its completion exactly once: success, the not-found error, the last failure, or
// operation_canceled when it is dropped while it waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "os/errors/error.h"
#include "vfs/vfs.h"

namespace zorv::storage {

enum class IO_OpType : int {
    Remove = 0,
    RemoveIf = 1,
    RemoveDirectory = 2,
    RemoveAll = 3,
    Rename = 4,
};

struct Op {
    using Callback = std::function<void(Error&)>;
    Op(boost::asio::io_context& context, std::filesystem::path path, IO_OpType type, Callback callback);
    Op(boost::asio::io_context& context, std::filesystem::path path, std::filesystem::path target,
       Callback callback);
    Op(boost::asio::io_context& context, std::filesystem::path path, std::int64_t generation,
       Callback callback);
    // An operation that never finished tells its waiter so.
    ~Op();

    Op(Op const&) = delete;
    Op& operator=(Op const&) = delete;

    // Runs the completion once.
    void finish(Error& error);

    IO_OpType type;
    std::filesystem::path path;
    std::filesystem::path target;
    std::uint32_t tries = 0;
    std::int64_t generation = -1;
    boost::asio::deadline_timer timer;
    Callback callback;
    bool finished = false;
};

class RetryIO {
public:
    using path = std::filesystem::path;
    using Callback = Op::Callback;


    RetryIO(vfs::FileSystem fileSystem, boost::asio::io_context& ioContext, std::uint32_t maxTries,
            std::uint32_t intervalMs);

    void remove(path const& path, Callback callback);
    void removeIf(path const& path, long generation, Callback callback);
    void removeDirectory(path const& path, Callback callback);
    void removeAll(path const& path, Callback callback);
    void rename(path const& source, path const& target, Callback callback);

    void queuedRemove(path const& path, Callback callback);
    void queuedRemoveIf(path const& path, long generation, Callback callback);
    void queuedRemoveDirectory(path const& path, Callback callback);
    void queuedRemoveAll(path const& path, Callback callback);
    void queuedRename(path const& source, path const& target, Callback callback);

    void execute(std::shared_ptr<Op> op);
    // True when the operation is finished.
    bool executeOnce(std::shared_ptr<Op> op);
    void queueOp(std::shared_ptr<Op> op, unsigned int delayMs);

private:
    std::uint32_t maxTries;
    std::uint32_t intervalMs;
    vfs::FileSystem fileSystem;
    boost::asio::io_context& ioContext;
};

}  // namespace zorv::storage
