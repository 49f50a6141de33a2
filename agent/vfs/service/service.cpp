/*
 * Serves the files inside stored disk images over gRPC: listing a directory, querying one path and
 * streaming a file's bytes. A request is checked, then matched to a session, which keeps an image
 * open and its file systems mounted between calls; the first request for an image opens it through
 * a cache. One mutex guards the table of sessions, and each session has its own for its file
 * system. A timer on a background thread drops sessions that have been idle too long, so long
 * operations must keep marking theirs as used.
 */
#include "vfs/service/service.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/config/channel.h"
#include "common/config/service.h"
#include "common/servicecall/servicecall.h"
#include "common/servicecall/streamstop.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "vfs/cache.h"
#include "vfs/image/image.h"
#include "vfs/vfs.h"

namespace vfs {

namespace pv = zorv::proto::vfs;

namespace {

// Bytes per streamed message, well under gRPC's default 4 MiB limit on received messages. Read()
// also takes a chunk shorter than this as the end of the file.
constexpr int64_t ReadChunk = 1048576;

// The caller passes __LINE__ itself, so the location names the RPC and not this helper.
zorv::source_location here(char const* rpc, std::uint32_t line) {
    return zorv::source_location{"agent/vfs/service", rpc, line};
}

[[noreturn]] void invalid(char const* message) {
    throw zorv::Error(std::errc::invalid_argument, message, zorv::proto::Error::SEV_ERROR);
}

// Nanoseconds since the clock's epoch, a plain integer that fits in an atomic; only differences
// between two such values matter.
int64_t ticks(Service::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

pv::Status::Type typeOf(FileType type) {
    switch (type) {
    case FileType::regular: return pv::Status::FILE;
    case FileType::directory: return pv::Status::DIRECTORY;
    case FileType::symlink: return pv::Status::SYMLINK;
    case FileType::block: return pv::Status::BLOCK;
    case FileType::character: return pv::Status::CHARACTER;
    case FileType::fifo: return pv::Status::FIFO;
    case FileType::socket: return pv::Status::SOCKET;
    default: return pv::Status::UNKNOWN;
    }
}

void fill(pv::Status& out, Status const& status) {
    out.set_type(typeOf(status.type));
    out.set_size(static_cast<int64_t>(status.size));
    // Without a known write time the field stays unset, so a client can tell that from a time of
    // zero.
    if (status.lastWriteTime) {
        // The file clock may have an epoch of its own, so the time is converted to system time
        // first. Whole seconds are sent: 1,750,000,000 ns goes out as 1 s and 0 ns.
        auto system = std::chrono::file_clock::to_sys(*status.lastWriteTime);
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
        out.mutable_last_write_time()->set_seconds(ns / 1000000000);
        out.mutable_last_write_time()->set_nanos(0);
    }
}

}  // namespace

// Throws invalid_argument at the first missing or null field. The result holds the image before
// the node; both are UUIDs, so a caller that unpacks them in the wrong order still compiles.
template <typename Request>
std::tuple<std::string, zorv::UUID, zorv::UUID> parseRequest(Request const& request) {
    if (!request.has_node_id()) invalid("Missing node id");
    zorv::UUID const node(request.node_id());
    if (node == zorv::UUID::null) invalid("Null node id");
    if (!request.has_image_id()) invalid("Missing image id");
    zorv::UUID const image(request.image_id());
    if (image == zorv::UUID::null) invalid("Null image id");
    if (request.path().empty()) invalid("Missing path");
    return {request.path(), image, node};
}

// The template's body is in this source file, so other sources can link only against the request
// types instantiated here.
template std::tuple<std::string, zorv::UUID, zorv::UUID> parseRequest(pv::ListRequest const&);
template std::tuple<std::string, zorv::UUID, zorv::UUID> parseRequest(pv::QueryRequest const&);
template std::tuple<std::string, zorv::UUID, zorv::UUID> parseRequest(pv::ReadRequest const&);

// One opened image: its file system, which devices were mounted, and when it was last used. The
// mutex covers calls into fileSystem and access to mounted; lastUsed is atomic because streaming
// reads and pruning touch it without that mutex.
struct Session {
    explicit Session(FileSystem fs) : fileSystem(std::move(fs)) { touch(); }

    void touch() { lastUsed.store(ticks(Service::Clock::now())); }

    pv::ListResponse children(Path const& path) {
        // Listings of one image may run at once; mounting changes the shared mount table.
        std::lock_guard lock(mutex);
        auto known = mounted.find(path);
        // False marks a block device whose mount failed in an earlier listing, so it is refused at
        // once without another attempt. A path with no entry goes on to the file system.
        if (known != mounted.end() && !known->second)
            throw zorv::Error(zorv::proto::errc::VFS_FILE_SYSTEM_NOT_SUPPORTED, std::error_code(), "",
                              zorv::proto::Error::SEV_ERROR);
        touch();
        pv::ListResponse response;
        std::string const base = path.string();
        for (auto const& child : fileSystem.children(path)) {
            std::string joined = base;
            // Adds a slash only where neither side brings one: "/" and "etc" give "/etc", "/usr"
            // and "lib" give "/usr/lib".
            if (!(base.ends_with('/') || child.name.starts_with('/'))) joined += '/';
            joined += child.name;
            Path const childPath(joined);
            auto* entry = response.add_entries();
            entry->set_name(childPath.generic_string());
            fill(*entry->mutable_status(), child.status);
            // Listing a directory mounts the block devices in it, so that a following call can
            // list a device's path as a directory. Each device is tried once per session. A
            // failure does not end the listing; it is remembered for when the device itself is
            // listed.
            if (child.status.type == FileType::block && !mounted.count(childPath)) {
                zorv::Error error;
                fileSystem.mount(childPath, error);
                mounted[childPath] = !error;
            }
            // Mounting can take long, so each entry renews the session's last use.
            touch();
        }
        return response;
    }

    // A failure to get the status goes into the entry's error field and the call itself succeeds.
    // Bad requests and images that cannot be opened fail earlier, outside this method, and end the
    // call with an error.
    pv::QueryResponse status(std::string const& path) {
        touch();
        pv::QueryResponse response;
        response.mutable_entry()->set_name(path);
        try {
            Status s;
            {
                // Held just for the file system call; the response is filled from the copy in s.
                std::lock_guard lock(mutex);
                s = fileSystem.status(path);
            }
            fill(*response.mutable_entry()->mutable_status(), s);
        } catch (...) {
            *response.mutable_entry()->mutable_error() = static_cast<zorv::proto::Error>(zorv::lippincott());
        }
        return response;
    }

    File open(std::string const& path) {
        // Covers the opening only. Reads through the returned File run without this mutex, so a
        // long stream does not block listings.
        std::lock_guard lock(mutex);
        return fileSystem.open(path, Read, -1);
    }

    std::mutex mutex;
    FileSystem fileSystem;
    std::map<Path, bool> mounted;
    std::atomic<int64_t> lastUsed{0};
};

struct Service::Detail {
    std::shared_ptr<Session> session(zorv::UUID const& node, zorv::UUID const& image) {
        // Held while the image is opened too, so two first requests for one image cannot open it
        // twice; requests for other images wait meanwhile. If opening throws, nothing is stored
        // and the next request tries again.
        std::lock_guard lock(mutex);
        auto it = sessions.find(image);
        if (it != sessions.end()) {
            // Done under the lock that prune() takes, so a session cannot be dropped between being
            // found and being renewed.
            it->second->touch();
            return it->second;
        }
        // The node is needed only here: sessions are keyed by image alone.
        auto file = vfs::image::open(node, image, zorv::proto::channel(zorv::proto::defaultService()));
        auto cached = vfs::cache::lru::open(std::move(file));
        auto session = std::make_shared<Session>(vfs::mount(cached));
        sessions.emplace(image, session);
        return session;
    }

    void arm() {
        timer.expires_after(period);
        timer.async_wait([this](boost::system::error_code const& ec) {
            // A cancelled wait ends the cycle, as nothing arms the timer again.
            if (ec) return;
            // prune() locks the mutex itself, and the mutex is not recursive, so the lock below
            // must come after it.
            prune(Clock::now());
            ++runs;
            std::lock_guard lock(mutex);
            arm();
        });
    }

    void prune(Clock::time_point now) {
        std::lock_guard lock(mutex);
        int64_t const limit = std::chrono::duration_cast<std::chrono::nanoseconds>(IdleLimit).count();
        for (auto it = sessions.begin(); it != sessions.end();) {
            // A session idle for exactly the limit stays. Erasing drops only the table's
            // reference: a request still running holds its own shared pointer, and the session
            // ends with it.
            if (ticks(now) - it->second->lastUsed.load() > limit) {
                zorv::log::impl(6, false, "Close inactive VFS session", "id", zorv::to_string(it->first));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::map<zorv::UUID, std::shared_ptr<Session>> sessions;
    mutable std::mutex mutex;
    boost::asio::io_context ioContext;
    // Declared after ioContext so that it is destroyed first; it refers to the context.
    boost::asio::steady_timer timer{ioContext};
    std::thread thread;
    std::chrono::milliseconds period;
    std::atomic<std::size_t> runs{0};
};

Service::Service(std::chrono::milliseconds prunePeriod) : detail_(std::make_unique<Detail>()) {
    // arm() reads the period, so it must be set first. The thread starts last, when the first wait
    // is already queued.
    detail_->period = prunePeriod;
    detail_->arm();
    detail_->thread = std::thread([this] {
        auto guard = boost::asio::make_work_guard(detail_->ioContext);
        detail_->ioContext.run();
    });
}

Service::~Service() {
    // Stopping before joining lets run() return, even if the thread has not reached it yet. The
    // mutex must not be held during the join, since a prune in progress needs it to finish.
    detail_->ioContext.stop();
    if (detail_->thread.joinable()) detail_->thread.join();
    detail_->timer.cancel();
    std::lock_guard lock(detail_->mutex);
    detail_->sessions.clear();
}

void Service::prune(Clock::time_point now) { detail_->prune(now); }

std::size_t Service::sessionCount() const {
    std::lock_guard lock(detail_->mutex);
    return detail_->sessions.size();
}

// Counts the timer's finished passes; direct prune() calls are not included.
std::size_t Service::pruneRuns() const { return detail_->runs.load(); }

grpc::Status Service::List(grpc::ServerContext* context, pv::ListRequest const* request, pv::ListResponse* response) {
    return zorv::serviceCall(
        context,
        [&] {
            auto [path, image, node] = parseRequest(*request);
            *response = detail_->session(node, image)->children(path);
        },
        zorv::Details(), here("List", __LINE__));
}

grpc::Status Service::Query(grpc::ServerContext* context, pv::QueryRequest const* request, pv::QueryResponse* response) {
    return zorv::serviceCall(
        context,
        [&] {
            auto [path, image, node] = parseRequest(*request);
            *response = detail_->session(node, image)->status(path);
        },
        zorv::Details(), here("Query", __LINE__));
}

grpc::Status Service::Read(grpc::ServerContext* context, pv::ReadRequest const* request,
                           grpc::ServerWriter<pv::ReadResponse>* writer) {
    // A file can be as long as its image: the read ends at the server's stop, between chunks,
    // with the stop's status (a retryable UNAVAILABLE), as the image reads do; a chunk already
    // on its way waits on its caller no longer than the stop's grace, and one that its cancel
    // does not end (the connection carries it to a slow caller) has its connection cut.
    zorv::StreamStop::Open open(*context, zorv::StreamStop::Kind::Read);
    // Carries the stop's status out of the lambda, which returns normally in that case.
    grpc::Status ended = grpc::Status::OK;
    auto status = zorv::serviceCall(
        context,
        [&] {
            auto [path, image, node] = parseRequest(*request);
            auto session = detail_->session(node, image);
            File file = session->open(path);
            // One error for both a failed read and a failed write to the caller, naming the
            // requested file.
            auto failed = [&] {
                zorv::Error error(zorv::proto::errc::VFS_READ_FAILED, std::error_code(), "", zorv::proto::Error::SEV_ERROR);
                error.details()["filename"] = request->path();
                return error;
            };
            pv::ReadResponse message;
            std::string& data = *message.mutable_data();
            int64_t offset = 0;
            while (true) {
                if (open.stopping()) {
                    ended = zorv::StreamStop::stoppingStatus();
                    return;
                }
                // Renewed with every chunk, or a long download could look idle and lose its place
                // in the table.
                session->touch();
                data.resize(static_cast<size_t>(ReadChunk));
                int n = file.read(offset, std::span<char>(data.data(), data.size()));
                if (n == -1) throw failed();
                // Cuts the buffer to what was read, so no leftover bytes go out as file data.
                if (n >= 0 && n < ReadChunk) data.resize(static_cast<size_t>(n));
                open.sending();
                bool const sent = writer->Write(message);
                // Called before the result is checked, so a failed write is also marked as over.
                open.sent();
                if (!sent) throw failed();
                // A short chunk ends the stream: a file of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
                // One of exactly 2 MiB needs a third, empty message, and an empty file sends one
                // empty message.
                if (n < ReadChunk) return;
                offset += ReadChunk;
            }
        },
        zorv::Details(), here("Read", __LINE__));
    // An error from the call takes precedence; otherwise the result is OK or the stop's status.
    return status.ok() ? ended : status;
}

grpc::Status Service::Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const*,
                            zorv::proto::HealthCheckResponse* response) {
    // Reports only that the process answers; neither sessions nor storage are consulted.
    return zorv::serviceCall(
        context, [&] { response->set_status(zorv::proto::HealthCheckResponse::SERVING); }, zorv::Details(),
        here("Check", __LINE__));
}

}  // namespace vfs
