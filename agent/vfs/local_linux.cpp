#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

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

int File::read(ReadRequests const& requests) {
    aio::Context context(fd_, requests);
    return context.run();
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
