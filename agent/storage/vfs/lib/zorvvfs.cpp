// The C interface of libzorvvfs. It runs inside someone else's process: every export catches
// everything, reports it to the log and returns its failure value, and nothing here ends the
// process. Reads are queued and served by a pool of worker threads straight into the caller's
// buffers.
#include "storage/vfs/lib/zorvvfs.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "os/env.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "storage/vfs/target/target.h"
#include "vfs/file.h"
#include "vfs/local.h"

extern "C" void setError(std::string const& context);

namespace vfs::lib {
namespace {

struct Handle {
    File file;
    int alignment = 0;
    Extents extents;
};

struct ReadOp {
    int fd = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    struct iovec const* iov = nullptr;
    int niov = 0;
    vfs_callback callback = nullptr;
    void* opaque = nullptr;
};

std::string threadId() {
    std::ostringstream os;
    os << std::this_thread::get_id();
    return os.str();
}

// First in, first out; a closed queue takes nothing more but still hands out what it holds.
class ReadQueue {
public:
    bool push(ReadOp const& op) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            ops_.push_back(op);
        }
        ready_.notify_all();
        return true;
    }
    // False once the queue is closed and empty.
    bool pop(ReadOp& op) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !ops_.empty(); });
        if (ops_.empty()) return false;
        op = ops_.front();
        ops_.pop_front();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return ops_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool closed_ = false;
    std::deque<ReadOp> ops_;
};

int logLevel() {
    auto text = zorv::getEnvVar("LOG_LEVEL");
    // Read as the programs read the setting: empty is unset, and a value that is no whole number
    // within its bounds fails the set-up, naming the setting and what it takes.
    if (!text || text->empty()) return 2;
    return static_cast<int>(zorv::numberSetting("LOG_LEVEL", *text));
}

class State {
public:
    State() {
        zorv::initDebugLogging(2);
        zorv::adjustDebugLoggingLevel(logLevel());
        try {
            // Some platforms report no hardware threads; reads still need one worker.
            for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
                workers_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~State() {
        try {
            zorv::log::impl(8, false, "shutdown zorvvfs");
            stop();
            {
                std::lock_guard lock(mutex_);
                handles_.clear();
            }
            zorv::shutdownDebugLogging();
        } catch (...) {
            // Process exit: there is nobody left to tell.
        }
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    int add(File file) {
        auto handle = std::make_shared<Handle>();
        handle->alignment = file.alignment();
        handle->extents = file.extents();
        handle->file = std::move(file);
        std::lock_guard lock(mutex_);
        int fd = ++nextId_;
        handles_.emplace(fd, std::move(handle));
        return fd;
    }
    std::shared_ptr<Handle const> find(int fd) const {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(fd);
        if (it == handles_.end()) throw std::runtime_error("File not found");
        return it->second;
    }
    bool remove(int fd) {
        std::lock_guard lock(mutex_);
        return handles_.erase(fd) > 0;
    }
    bool submit(ReadOp const& op) { return queue_.push(op); }

private:
    void stop() {
        queue_.close();
        // A caller may end its process from inside a callback: that worker serves what is
        // still queued itself and is left to end with the process, since it cannot join itself.
        auto const self = std::this_thread::get_id();
        bool onWorker = false;
        for (auto const& worker : workers_) onWorker = onWorker || worker.get_id() == self;
        if (onWorker) {
            ReadOp op;
            auto const thread = threadId();
            while (queue_.pop(op)) serve(op, thread);
        }
        while (auto left = queue_.size()) {
            zorv::log::impl(8, false, "wait for read queue", "size", left);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto& worker : workers_) {
            if (worker.get_id() == self)
                worker.detach();
            else if (worker.joinable())
                worker.join();
        }
        workers_.clear();
    }

    void work() {
        auto const thread = threadId();
        ReadOp op;
        while (true) {
            try {
                if (!queue_.pop(op)) break;
            } catch (...) {
                continue;
            }
            serve(op, thread);
        }
        try {
            zorv::log::impl(8, false, "vfs read thread finished", "thread", thread);
        } catch (...) {
        }
    }

    void serve(ReadOp const& op, std::string const& thread) {
        int result = -1;
        try {
            zorv::log::impl(8, false, "vfs read", "fd", op.fd, "offset", op.offset, "bytes", op.size,
                            "niov", op.niov, "thread", thread);
            auto handle = find(op.fd);
            result = handle->file.read(readList(op));
        } catch (zorv::Interruptible::Exception const&) {
            result = -1;
        } catch (...) {
            try {
                auto error = zorv::lippincott("", zorv::Details{});
                zorv::log::impl(8, false, "vfs read error", "fd", op.fd, "offset", op.offset, "size",
                                op.size, "error", error, "thread", thread);
            } catch (...) {
            }
            result = -1;
        }
        op.callback(op.opaque, result);
    }

    // The entries are adjacent ranges of the file from the request's offset. An entry or a
    // total that the int count cannot carry is refused whole, before anything is read.
    static ReadRequests readList(ReadOp const& op) {
        auto refuse = [](std::string const& why) {
            throw zorv::Error(std::errc::invalid_argument, why);
        };
        if (op.niov < 0) refuse("negative iov count");
        if (op.niov > 0 && !op.iov) refuse("no iov array");
        if (op.offset > static_cast<uint64_t>(INT64_MAX)) refuse("offset out of range");
        ReadRequests list;
        list.reserve(static_cast<std::size_t>(op.niov));
        auto position = static_cast<int64_t>(op.offset);
        uint64_t total = 0;
        for (int i = 0; i < op.niov; ++i) {
            auto const& entry = op.iov[i];
            if (entry.iov_len > static_cast<std::size_t>(INT_MAX))
                refuse("iov entry " + std::to_string(i) + " of 2 GiB or more");
            if (!entry.iov_base && entry.iov_len > 0)
                refuse("iov entry " + std::to_string(i) + " has no buffer");
            total += entry.iov_len;
            if (total > static_cast<uint64_t>(INT_MAX)) refuse("iov total of 2 GiB or more");
            if (entry.iov_len > static_cast<std::size_t>(INT64_MAX - position))
                refuse("iov entry " + std::to_string(i) + " beyond the largest offset");
            list.emplace_back(position, ReadSpan(static_cast<char*>(entry.iov_base), entry.iov_len));
            position += static_cast<int64_t>(entry.iov_len);
        }
        return list;
    }

    mutable std::mutex mutex_;
    int nextId_ = 0;
    std::map<int, std::shared_ptr<Handle>> handles_;
    ReadQueue queue_;
    std::vector<std::thread> workers_;
};

// Made on first use; a set-up that throws leaves it unmade, so the next call tries again.
State& state() {
    static State instance;
    return instance;
}

// The error out of a catch-all handler, logged; the cancellation of an interrupted thread
// passes lippincott, and is reported here instead so that it never leaves the library.
void report(std::string const& context) noexcept {
    try {
        setError(context);
    } catch (...) {
        try {
            zorv::log::impl(3, false, "interrupted", "context", context);
        } catch (...) {
        }
    }
}

}  // namespace
}  // namespace vfs::lib

using vfs::lib::report;
using vfs::lib::state;

extern "C" {

__attribute__((visibility("default"))) void setError(std::string const& context) {
    zorv::lippincott(context, zorv::Details{});
}

void* vfs_init(void) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs init");
        return &s;
    } catch (...) {
        try {
            zorv::lippincott("vfs init", zorv::Details{});
        } catch (...) {
        }
        return nullptr;
    }
}

int vfs_open(const char* path) {
    try {
        // The state first, so that the first call's own lines reach the log.
        auto& s = state();
        if (!path) {
            zorv::log::impl(3, true, "not path provided to vfs open");
            return -1;
        }
        // The path only: the target file itself may hold passwords and keys.
        zorv::log::impl(8, false, "vfs open", "path", path);
        std::error_code ec;
        auto status = std::filesystem::status(path, ec);
        if (status.type() == std::filesystem::file_type::not_found ||
            status.type() == std::filesystem::file_type::none) {
            zorv::log::impl(3, true, "file not found", "path", path);
            return -1;
        }
        // A repository image in a bucket may stand on a foreign volume.
        static std::once_flag foreign;
        std::call_once(foreign, vfs::target::installForeignVolumeOpener);
        auto file = vfs::target::open(std::filesystem::path(path), vfs::local::filesystem());
        return s.add(std::move(file));
    } catch (...) {
        report("vfs open");
        return -1;
    }
}

int64_t vfs_getlength(int fd) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs getlength", "fd", fd);
        return s.find(fd)->file.size();
    } catch (...) {
        report("vfs getlength");
        return -1;
    }
}

int64_t vfs_alignment(int fd) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs alignment", "fd", fd);
        return s.find(fd)->alignment;
    } catch (...) {
        report("alignment");
        return -1;
    }
}

int64_t vfs_block_status(int fd, int64_t offset, int64_t length, char* is_data) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs block status", "fd", fd, "offset", offset, "bytes", length);
        auto handle = s.find(fd);
        auto const& extents = handle->extents;
        // The first extent that ends after offset (extents compare as disjoint ranges).
        if (offset == INT64_MAX) return length;
        auto it = extents.lower_bound(vfs::Interval(offset, offset + 1));
        if (it == extents.end()) return length;
        int64_t start = it->lower();
        int64_t end = it->upper();
        if (start <= offset && offset < end && length > 0) {
            if (is_data) *is_data = 1;
            int64_t n = end - offset;
            std::ostringstream data;
            data << '[' << offset << ',' << end << ')';
            zorv::log::impl(8, false, "vfs block status", "data", data.str(), "bytes", n);
            return n;
        }
        int64_t n = start - offset;
        zorv::log::impl(8, false, "vfs block status", "hole until", start, "bytes", n);
        return n;
    } catch (...) {
        report("block status");
        return -1;
    }
}

int vfs_readv(int fd, uint64_t offset, uint64_t size, const struct iovec* iov, int niov,
              vfs_callback callback, void* opaque) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs submit", "fd", fd, "offset", offset, "size", size);
        // Without a callback the request could never complete.
        if (!callback) throw zorv::Error(std::errc::invalid_argument, "no callback");
        if (!s.submit({fd, offset, size, iov, niov, callback, opaque})) return -1;
        return 0;
    } catch (...) {
        report("vfs read");
        return -1;
    }
}

void vfs_close(int fd) {
    try {
        auto& s = state();
        zorv::log::impl(8, false, "vfs close", "fd", fd);
        if (!s.remove(fd)) zorv::log::impl(3, true, "fd not found", "fd", fd);
    } catch (...) {
        report("vfs close");
    }
}

}  // extern "C"
