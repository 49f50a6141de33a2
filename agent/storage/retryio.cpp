/*
 * Runs file system removals and renames, repeating failed ones on a timer until they succeed,
 * prove already done or run out of tries. Each request becomes an Op, shared between the running
 * attempt and the pending timer wait. The plain methods make the first try on the caller's thread,
 * the queued ones on a thread that runs the io_context. Either way the outcome reaches the
 * callback through Op::finish(), at most once.
 */
#include "storage/retryio.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace zorv::storage {

Op::Op(boost::asio::io_context& context, std::filesystem::path path, IO_OpType type, Callback callback)
    : type(type), path(std::move(path)), timer(context), callback(std::move(callback)) {}

Op::Op(boost::asio::io_context& context, std::filesystem::path path, std::filesystem::path target,
       Callback callback)
    : type(IO_OpType::Rename),
      path(std::move(path)),
      target(std::move(target)),
      timer(context),
      callback(std::move(callback)) {}

Op::Op(boost::asio::io_context& context, std::filesystem::path path, std::int64_t generation, Callback callback)
    : type(IO_OpType::RemoveIf),
      path(std::move(path)),
      generation(generation),
      timer(context),
      callback(std::move(callback)) {}

// Runs when the last shared pointer goes, for instance after a cancelled wait. An operation not
// yet finished then reports operation_canceled, so its waiter is not left without an answer.
Op::~Op() {
    if (finished) return;
    Error canceled(std::errc::operation_canceled, "Operation dropped before it finished",
                   proto::Error::SEV_WARNING);
    canceled.details().path(path);
    try {
        finish(canceled);
    } catch (...) {
        // A destructor must not throw; the completion's failure is logged instead.
        lippincott(NoPost{}, "Completion of a dropped operation failed");
    }
}

void Op::finish(Error& error) {
    if (finished) return;
    // Set before the callback runs: if the callback throws, the destructor will not call it a
    // second time.
    finished = true;
    if (callback) callback(error);
}

RetryIO::RetryIO(vfs::FileSystem fileSystem, boost::asio::io_context& ioContext, std::uint32_t maxTries,
                 std::uint32_t intervalMs)
    : maxTries(maxTries), intervalMs(intervalMs), fileSystem(std::move(fileSystem)), ioContext(ioContext) {}

void RetryIO::remove(path const& p, Callback callback) {
    execute(std::make_shared<Op>(ioContext, p, IO_OpType::Remove, std::move(callback)));
}
void RetryIO::removeIf(path const& p, long generation, Callback callback) {
    // The 64-bit integer selects the constructor that makes a RemoveIf operation; the other
    // constructors take a type or a target path in that place.
    execute(std::make_shared<Op>(ioContext, p, std::int64_t{generation}, std::move(callback)));
}
void RetryIO::removeDirectory(path const& p, Callback callback) {
    execute(std::make_shared<Op>(ioContext, p, IO_OpType::RemoveDirectory, std::move(callback)));
}
void RetryIO::removeAll(path const& p, Callback callback) {
    execute(std::make_shared<Op>(ioContext, p, IO_OpType::RemoveAll, std::move(callback)));
}
void RetryIO::rename(path const& source, path const& target, Callback callback) {
    execute(std::make_shared<Op>(ioContext, source, target, std::move(callback)));
}

void RetryIO::queuedRemove(path const& p, Callback callback) {
    // A delay of 0 still goes through the timer, so the callback never runs inside this call. The
    // plain remove() may run it before returning.
    queueOp(std::make_shared<Op>(ioContext, p, IO_OpType::Remove, std::move(callback)), 0);
}
void RetryIO::queuedRemoveIf(path const& p, long generation, Callback callback) {
    queueOp(std::make_shared<Op>(ioContext, p, std::int64_t{generation}, std::move(callback)), 0);
}
void RetryIO::queuedRemoveDirectory(path const& p, Callback callback) {
    queueOp(std::make_shared<Op>(ioContext, p, IO_OpType::RemoveDirectory, std::move(callback)), 0);
}
void RetryIO::queuedRemoveAll(path const& p, Callback callback) {
    queueOp(std::make_shared<Op>(ioContext, p, IO_OpType::RemoveAll, std::move(callback)), 0);
}
void RetryIO::queuedRename(path const& source, path const& target, Callback callback) {
    queueOp(std::make_shared<Op>(ioContext, source, target, std::move(callback)), 0);
}

void RetryIO::execute(std::shared_ptr<Op> op) {
    // executeOnce() gets its own copy of the pointer, so op is still valid to hand on to the
    // queue.
    if (!executeOnce(op)) queueOp(std::move(op), intervalMs);
}

// Returns true when the operation is over, whether it worked or not, and the callback has been
// called. False means that it should be tried again.
bool RetryIO::executeOnce(std::shared_ptr<Op> op) {
    Error error;
    std::uint64_t count = 0;
    switch (op->type) {
    case IO_OpType::Remove:
        fileSystem.remove(op->path, error);
        break;
    case IO_OpType::RemoveIf:
        fileSystem.removeIf(op->path, op->generation, error);
        break;
    case IO_OpType::RemoveDirectory:
        fileSystem.removeDirectory(op->path, error);
        break;
    case IO_OpType::RemoveAll:
        count = fileSystem.removeAll(op->path, error);
        break;
    case IO_OpType::Rename:
        fileSystem.rename(op->path, op->target, error);
        break;
    }
    if (!error) {
        op->finish(error);
        return true;
    }

    error.setSeverity(proto::Error::SEV_WARNING);
    switch (op->type) {
    case IO_OpType::Remove:
    case IO_OpType::RemoveIf:
        error.details().path(op->path);
        error.log(NoPost{}, "Failed to remove");
        break;
    case IO_OpType::RemoveDirectory:
        error.details().path(op->path);
        error.log(NoPost{}, "Failed to remove directory");
        break;
    case IO_OpType::RemoveAll:
        error.details().path(op->path);
        error.details().add("count", count);
        error.log(NoPost{}, "Failed to remove all");
        break;
    case IO_OpType::Rename:
        error.details().source(op->path.native());
        error.details()["target"] = op->target.native();
        error.log(NoPost{}, "Failed to rename");
        break;
    }

    // Something already gone needs no retry. The callback still receives the not-found error, so a
    // waiter that counts this as success must recognise it.
    bool missing = error.systemCode() == std::errc::no_such_file_or_directory;
    if (missing && op->type == IO_OpType::Rename) {
        // A missing target directory fails the same way; only a rename that already
        // happened is done.
        Error ignored;
        // With the source gone and the target present, an earlier try has taken effect and the
        // rename is over. With the source still there, the target's directory is what is missing,
        // and the rename is retried.
        missing = !fileSystem.exists(op->path, ignored) && fileSystem.exists(op->target, ignored);
    }
    if (missing) {
        op->finish(error);
        return true;
    }
    // Counts failed tries, the first included. With maxTries 3, failures 1 and 2 return false and
    // the third delivers the error. Values 0 and 1 both mean a single try.
    if (++op->tries < maxTries) return false;
    op->finish(error);
    return true;
}

void RetryIO::queueOp(std::shared_ptr<Op> op, unsigned int delayMs) {
    // The deadline is an absolute UTC time, the clock that Boost's posix_time timers compare
    // against.
    op->timer.expires_at(boost::posix_time::microsec_clock::universal_time() +
                         boost::posix_time::milliseconds(delayMs));
    // The handler's copy of op keeps the operation, and the timer inside it, alive while waiting.
    // RetryIO is held only by raw pointer, so it must outlive the pending waits.
    op->timer.async_wait([this, op](boost::system::error_code const& ec) {
        // A cancelled wait drops the operation; its destructor tells the waiter.
        if (!ec) execute(op);
    });
}

}  // namespace zorv::storage
