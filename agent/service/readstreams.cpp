#include "service/readstreams.h"

#include <algorithm>
#include <vector>

#include <grpcpp/server_context.h>

#include "os/log/log.h"

namespace zorv::storage {

namespace {

std::int64_t nowTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct ReadStreams::Entry {
    grpc::ServerContextBase* context = nullptr;
    char const* rpc = "";
    UUID image;
    // When the send under way began (steady clock, in ticks); 0 while none is.
    std::atomic<std::int64_t> sendingSince{0};
    std::atomic<bool> cancelled{false};
};

ReadStreams::ReadStreams(std::chrono::milliseconds idleLimit, std::int64_t readAheadLimit)
    : m_idleLimit(idleLimit), m_readAheadLimit(std::max<std::int64_t>(readAheadLimit, 1)) {
    m_watcher = std::thread([this] { watchLoop(); });
}

ReadStreams::~ReadStreams() {
    {
        std::lock_guard lock(m_watchMutex);
        m_stop = true;
    }
    m_watchChanged.notify_all();
    m_watcher.join();
}

void ReadStreams::watchLoop() {
    // The limit is checked several times per period, so a stalled send is cut soon after it.
    auto const period = std::clamp<std::chrono::milliseconds>(m_idleLimit / 8, std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(1000));
    std::int64_t const limit = std::chrono::duration_cast<std::chrono::nanoseconds>(m_idleLimit).count();
    std::unique_lock lock(m_watchMutex);
    while (!m_stop) {
        if (m_watched.empty()) {
            m_watchChanged.wait(lock, [this] { return m_stop || !m_watched.empty(); });
            continue;
        }
        m_watchChanged.wait_for(lock, period);
        if (m_stop) break;
        std::vector<std::shared_ptr<Entry>> stalled;
        std::int64_t const now = nowTicks();
        for (auto const& entry : m_watched) {
            std::int64_t const since = entry->sendingSince.load();
            if (since == 0 || now - since <= limit || entry->cancelled.load()) continue;
            entry->cancelled = true;
            // Under the lock: the stream's watch, and so its call, lives until it is removed.
            entry->context->TryCancel();
            stalled.push_back(entry);
        }
        lock.unlock();
        for (auto const& entry : stalled) {
            zorv::log::impl(4, false, "Read stream made no progress for the storage timeout; cancelled", "rpc",
                            entry->rpc, "image", to_string(entry->image), "timeout_ms",
                            static_cast<long>(m_idleLimit.count()));
        }
        lock.lock();
    }
}

ReadStreams::Watch::Watch(ReadStreams& streams, grpc::ServerContextBase& context, char const* rpc,
                          UUID const& image)
    : m_streams(streams), m_open(context, StreamStop::Kind::Read) {
    auto entry = std::make_shared<Entry>();
    entry->context = &context;
    entry->rpc = rpc;
    entry->image = image;
    {
        std::lock_guard lock(m_streams.m_watchMutex);
        m_entry = m_streams.m_watched.insert(m_streams.m_watched.end(), std::move(entry));
    }
    m_streams.m_watchChanged.notify_all();
}

ReadStreams::Watch::~Watch() {
    std::lock_guard lock(m_streams.m_watchMutex);
    m_streams.m_watched.erase(m_entry);
}

void ReadStreams::Watch::sending() {
    (*m_entry)->sendingSince = nowTicks();
    m_open.sending();
}
void ReadStreams::Watch::sent() {
    (*m_entry)->sendingSince = 0;
    m_open.sent();
}
bool ReadStreams::Watch::cancelled() const { return (*m_entry)->cancelled.load(); }

grpc::Status ReadStreams::Watch::endAtStop(std::int64_t at) const {
    auto const& entry = **m_entry;
    zorv::log::impl(6, false, "Read stream ended at the server's stop; its reader resumes once the agent serves again",
                    "rpc", entry.rpc, "image", to_string(entry.image), "offset", static_cast<long>(at));
    return StreamStop::stoppingStatus();
}

ReadStreams::Room::~Room() {
    if (m_streams && m_bytes > 0) m_streams->release(m_bytes);
}

ReadStreams::Room::Room(Room&& other) noexcept : m_streams(other.m_streams), m_bytes(other.m_bytes) {
    other.m_streams = nullptr;
    other.m_bytes = 0;
}

ReadStreams::Room& ReadStreams::Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        if (m_streams && m_bytes > 0) m_streams->release(m_bytes);
        m_streams = other.m_streams;
        m_bytes = other.m_bytes;
        other.m_streams = nullptr;
        other.m_bytes = 0;
    }
    return *this;
}

ReadStreams::Room ReadStreams::reserve(std::int64_t least, std::int64_t most, grpc::ServerContextBase& context) {
    least = std::clamp<std::int64_t>(least, 1, m_readAheadLimit);
    most = std::clamp<std::int64_t>(most, least, m_readAheadLimit);
    std::unique_lock lock(m_roomMutex);
    for (;;) {
        std::int64_t const free = m_readAheadLimit - m_held;
        if (free >= least) {
            std::int64_t const granted = std::min(most, free);
            m_held += granted;
            return Room(this, granted);
        }
        // A caller that went away or a server that stops ends the wait.
        if (context.IsCancelled() || StreamStop::stopping()) return Room();
        m_roomFreed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void ReadStreams::release(std::int64_t bytes) {
    {
        std::lock_guard lock(m_roomMutex);
        m_held -= bytes;
    }
    m_roomFreed.notify_all();
}

std::int64_t ReadStreams::readAheadBytes() const {
    std::lock_guard lock(m_roomMutex);
    return m_held;
}

}  // namespace zorv::storage
