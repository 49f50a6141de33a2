#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/errors/details.h"
#include "vfs/errors.h"
#include "vfs/local.h"

namespace vfs::local {

File::File(Path path, int fd) : fd_(fd), path_(std::move(path)) {}

File::~File() {
    if (fd_ != -1) ::close(fd_);
}

bool File::isValid() const { return fd_ != -1; }

void File::close() {
    if (fd_ == -1) return;
    int fd = fd_;
    // The descriptor is gone whatever close reports, also after an interruption.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw vfs::detail::lastError("", VFS_LOCATION("close"));
}

int File::read(int64_t offset, ReadSpan span) {
    int64_t const length = std::min<int64_t>(static_cast<int64_t>(span.size()), INT_MAX);
    int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, span.data() + done, static_cast<size_t>(length - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = vfs::detail::lastError("", VFS_LOCATION("read"));
            e.details() += zorv::Details().path(path_).offset(offset + done);
            throw e;
        }
        if (n == 0) break;
        done += n;
    }
    return static_cast<int>(done);
}

int File::write(int64_t offset, WriteSpan span) {
    if (span.size() > static_cast<size_t>(INT_MAX)) {
        throw vfs::detail::makeError(std::errc::invalid_argument, "Write buffer is too large", VFS_LOCATION("write"));
    }
    int64_t const length = static_cast<int64_t>(span.size());
    int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd_, span.data() + done, static_cast<size_t>(length - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = vfs::detail::lastError("", VFS_LOCATION("write"));
            e.details() += zorv::Details().offset(offset + done);
            throw e;
        }
        if (n == 0) {
            // A write that takes nothing would never finish.
            auto e = vfs::detail::systemError(EIO, "", VFS_LOCATION("write"));
            e.details() += zorv::Details().offset(offset + done);
            throw e;
        }
        done += n;
    }
    return static_cast<int>(length);
}

namespace {

// Buffered reads through the kernel's asynchronous I/O complete inside io_submit, one range
// after another, so a vector call that reads from the disk waits for each range in turn. A few
// helper threads let the ranges of one call overlap instead. The calling thread reads too, so
// a call finishes even when every helper is busy with other calls.
constexpr int Helpers = 4;
// Below this a call is mostly served from the page cache, and handing ranges to other
// threads costs more than it saves.
constexpr int64_t ParallelBytes = 256 * 1024;

// One vector call shared with the helpers. A helper that picks it up after the caller has
// returned finds it closed and touches nothing, so no buffer is written after the call.
struct ParallelRead {
    int fd = -1;
    ReadRequests const* requests = nullptr;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> transferred{0};

    std::mutex mutex;
    std::condition_variable idle;
    int inside = 0;
    bool closed = false;
    std::exception_ptr error;

    // Reads ranges until none is left or one failed.
    void work() {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            ++inside;
        }
        int const n = static_cast<int>(requests->size());
        for (int i = next.fetch_add(1); i < n && !failed.load(); i = next.fetch_add(1)) {
            try {
                transferred += readRange((*requests)[static_cast<size_t>(i)]);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
        std::lock_guard lock(mutex);
        if (--inside == 0) idle.notify_all();
    }

    int64_t readRange(std::pair<int64_t, ReadSpan> const& request) const {
        auto const& [offset, span] = request;
        int64_t const length = static_cast<int64_t>(span.size());
        int64_t done = 0;
        while (done < length) {
            ssize_t r = ::pread(fd, span.data() + done, static_cast<size_t>(length - done), offset + done);
            if (r < 0) {
                if (errno == EINTR) continue;
                auto e = vfs::detail::lastError("I/O failed", VFS_LOCATION("run"));
                e.details() += zorv::Details().offset(offset);
                throw e;
            }
            if (r == 0) break;  // the end of the file
            done += r;
        }
        return done;
    }

    // Called by the caller once its own share is done: waits for the helpers inside and shuts
    // out the ones still to come.
    void close() {
        std::unique_lock lock(mutex);
        closed = true;
        idle.wait(lock, [&] { return inside == 0; });
    }
};

class ReadHelpers {
public:
    ~ReadHelpers() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void post(std::shared_ptr<ParallelRead> const& call, int helpers) {
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) {
                for (int i = 0; i < Helpers; ++i) threads_.emplace_back([this] { loop(); });
            }
            for (int i = 0; i < helpers; ++i) queue_.push_back(call);
        }
        if (helpers == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto call = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            call->work();
            call.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<ParallelRead>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

ReadHelpers& readHelpers() {
    static ReadHelpers helpers;
    return helpers;
}

}  // namespace

int File::read(ReadRequests const& requests) {
    int64_t bytes = 0;
    for (auto const& request : requests) bytes += static_cast<int64_t>(request.second.size());
    if (requests.size() < 2 || requests.size() > static_cast<size_t>(aio::Context::MaxRequests) ||
        bytes < ParallelBytes) {
        aio::Context context(fd_, requests);
        return context.run();
    }
    vfs::detail::checkVectorTotal(requests);
    auto call = std::make_shared<ParallelRead>();
    call->fd = fd_;
    call->requests = &requests;
    readHelpers().post(call, std::min<int>(Helpers, static_cast<int>(requests.size()) - 1));
    call->work();
    call->close();
    if (call->error) std::rethrow_exception(call->error);
    return static_cast<int>(call->transferred.load());
}

ExtentReader File::reader(std::optional<Interval> interval) {
    // Only a hint: a descriptor that takes no advice reads as before.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileBase::reader(interval);
}

int File::write(WriteRequests const& requests) {
    aio::Context context(fd_, requests);
    return context.run();
}

void File::sync(Sync sync) {
    int r;
    if (sync == Sync::Data) {
        do r = ::fdatasync(fd_); while (r != 0 && errno == EINTR);
    } else if (sync == Sync::All) {
        do r = ::fsync(fd_); while (r != 0 && errno == EINTR);
    } else {
        throw std::runtime_error("Invalid sync type");
    }
    // Descriptors that cannot be flushed (pipes, some special files) report EINVAL.
    if (r != 0 && errno != EINVAL) throw vfs::detail::lastError("", VFS_LOCATION("sync"));
}

NativeHandle File::handle() const { return NativeHandle(fd_); }

std::string File::name() const { return path_.filename().string(); }

int64_t File::size() const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

FileType File::type() const { return FileType::regular; }

namespace aio {

namespace {

// Setting up and destroying a kernel context costs a grace period of the kernel's, far more
// than the I/O of a vector call, so each thread keeps one context of the full size and its
// vector calls take turns on it: a thread runs one call at a time, and a call that fails with
// requests in flight discards the context.
class ThreadContext {
public:
    ~ThreadContext() { discard(); }

    io_context_t acquire() {
        if (!context_) {
            io_context_t context{};
            if (int r = io_setup(Context::MaxRequests, &context); r < 0) {
                throw vfs::detail::systemError(-r, "Couldn't initialize AIO context", VFS_LOCATION("Context"));
            }
            context_ = context;
        }
        return context_;
    }

    void discard() {
        if (context_) io_destroy(context_);
        context_ = io_context_t{};
    }

private:
    io_context_t context_{};
};

ThreadContext& threadContext() {
    thread_local ThreadContext context;
    return context;
}

}  // namespace

Context::Context(int fd, ReadRequests const& list) { prepare(fd, list, false); }

Context::Context(int fd, WriteRequests const& list) { prepare(fd, list, true); }

template <typename Requests>
void Context::prepare(int fd, Requests const& list, bool write) {
    write_ = write;
    if (list.size() > static_cast<size_t>(MaxRequests)) {
        throw vfs::detail::makeError(std::errc::invalid_argument, "Too many I/Os", VFS_LOCATION("Context"));
    }
    vfs::detail::checkVectorTotal(list);
    int n = static_cast<int>(list.size());
    // The kernel refuses a context for no events.
    if (n == 0) throw vfs::detail::systemError(EINVAL, "Couldn't initialize AIO context", VFS_LOCATION("Context"));
    context = threadContext().acquire();
    count = n;
    for (int i = 0; i < n; ++i) {
        auto const& [offset, span] = list[static_cast<size_t>(i)];
        void* buffer = const_cast<char*>(span.data());
        if (write) {
            io_prep_pwrite(&requests[i], fd, buffer, span.size(), offset);
        } else {
            io_prep_pread(&requests[i], fd, buffer, span.size(), offset);
        }
        requests[i].data = reinterpret_cast<void*>(static_cast<intptr_t>(i));
        length_[i] = static_cast<int64_t>(span.size());
        total += static_cast<int>(span.size());
    }
    std::array<struct iocb*, MaxRequests> blocks;
    for (int i = 0; i < n; ++i) blocks[i] = &requests[i];
    try {
        submit(blocks.data(), n);
    } catch (...) {
        // The destructor does not run for a failed constructor.
        threadContext().discard();
        context = io_context_t{};
        throw;
    }
}

Context::~Context() {
    // A call that did not see all its requests complete may leave some in flight: drop the
    // kernel context, which cancels or waits for them, before the caller's buffers go away.
    if (context && !complete_) threadContext().discard();
}

void Context::submit(struct iocb** blocks, int n) {
    int submitted = 0;
    while (submitted < n) {
        int r = io_submit(context, n - submitted, blocks + submitted);
        if (r == -EINTR) continue;
        if (r < 0) throw vfs::detail::systemError(-r, "Failed to submit I/O", VFS_LOCATION("submit"));
        submitted += r;
    }
}

int Context::run() {
    std::array<struct io_event, MaxRequests> events;
    std::array<struct iocb*, MaxRequests> again;
    int finished = 0;
    int64_t transferred = 0;
    while (finished < count) {
        int r = io_getevents(context, count - finished, MaxRequests, events.data(), nullptr);
        if (r == -EINTR) continue;
        if (r < 0) throw vfs::detail::systemError(-r, "Failed to get I/O events", VFS_LOCATION("run"));
        int resubmit = 0;
        for (int e = 0; e < r; ++e) {
            struct iocb* block = events[e].obj;
            int i = static_cast<int>(reinterpret_cast<intptr_t>(block->data));
            long res = static_cast<long>(events[e].res);
            if (res == -EAGAIN) {
                again[resubmit++] = block;
                continue;
            }
            if (res < 0) {
                auto err = vfs::detail::systemError(static_cast<int>(-res), "I/O failed", VFS_LOCATION("run"));
                err.details() += zorv::Details().offset(static_cast<int64_t>(block->u.c.offset));
                throw err;
            }
            done_[i] += res;
            transferred += res;
            int64_t rest = length_[i] - done_[i];
            if (res == 0 && rest > 0 && write_) {
                auto err = vfs::detail::systemError(EIO, "I/O failed", VFS_LOCATION("run"));
                err.details() += zorv::Details().offset(static_cast<int64_t>(block->u.c.offset));
                throw err;
            }
            if (res == 0 || rest <= 0) {
                // Complete, or a read that reached the end of the file.
                ++finished;
                continue;
            }
            // A short transfer: ask for the rest.
            block->u.c.buf = static_cast<char*>(block->u.c.buf) + res;
            block->u.c.nbytes -= static_cast<unsigned long>(res);
            block->u.c.offset += res;
            again[resubmit++] = block;
        }
        if (resubmit > 0) submit(again.data(), resubmit);
    }
    complete_ = true;
    return static_cast<int>(transferred);
}

}  // namespace aio

}  // namespace vfs::local
