#include "common/servicecall/streamstop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>

#include "os/log/log.h"

namespace zorv {

struct StreamStop::Entry {
    grpc::ServerContextBase* context = nullptr;
    // When the send under way began (steady clock, in ticks); 0 while none is.
    std::atomic<std::int64_t> sendingSince{0};
    StreamStop::Kind kind = StreamStop::Kind::Other;
    // When cancelStalled cancelled the call (steady clock, in ticks); 0 while it has not.
    std::int64_t cancelledAt = 0;
    // A read or write stream's caller's peer name: asked at its start, as a call cancelled since
    // names no peer ("unknown").
    std::string peer;
};

namespace {

std::int64_t nowTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Streams {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopping{false};
    // When the stop began (steady clock, in ticks); under the mutex.
    std::int64_t stopBegan = 0;
    std::list<std::shared_ptr<StreamStop::Entry>> open;
};

// Never destroyed: a handler may still end while the process exits.
Streams& streams() {
    static auto* const s = new Streams();
    return *s;
}

} // namespace

StreamStop::Open::Open(grpc::ServerContextBase& context, Kind kind) : m_context(context) {
    auto entry = std::make_shared<Entry>();
    entry->context = &context;
    entry->kind = kind;
    if (kind != Kind::Other) entry->peer = context.peer();
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    m_entry = s.open.insert(s.open.end(), std::move(entry));
}

StreamStop::Open::~Open() {
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    s.open.erase(m_entry);
}

void StreamStop::Open::sending() { (*m_entry)->sendingSince = nowTicks(); }
void StreamStop::Open::sent() { (*m_entry)->sendingSince = 0; }
bool StreamStop::Open::stopping() const { return streams().stopping.load(); }

bool StreamStop::Open::sleep(std::chrono::milliseconds d) const {
    // Cancellation wakes nobody here: it is looked at in slices.
    constexpr auto slice = std::chrono::milliseconds(100);
    auto& s = streams();
    auto const until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopping.load() || m_context.IsCancelled()) return false;
        auto const now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        s.changed.wait_until(lock, std::min(until, now + slice));
    }
}

void StreamStop::begin() {
    auto& s = streams();
    {
        std::lock_guard lock(s.mutex);
        if (!s.stopping.load()) s.stopBegan = nowTicks();
        s.stopping = true;
    }
    s.changed.notify_all();
}

std::size_t StreamStop::cancelStalled(std::chrono::milliseconds grace) {
    auto& s = streams();
    std::int64_t const limit = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
    std::int64_t const now = nowTicks();
    std::size_t cancelled = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!s.stopping.load()) return 0;
        for (auto const& entry : s.open) {
            std::int64_t const since = entry->sendingSince.load();
            if (entry->cancelledAt != 0 || since == 0) continue;
            // A send that began before the stop is timed from the stop: a slow caller's send is
            // always waiting, and timed from its own begin it would be cut the moment the stop
            // came, however well the caller keeps up.
            if (now - std::max(since, s.stopBegan) <= limit) continue;
            entry->cancelledAt = now;
            // Under the lock: the stream's Open, and so its call, lives until it is removed.
            entry->context->TryCancel();
            ++cancelled;
        }
    }
    if (cancelled != 0)
        log::impl(6, false, "Cancelled server streams whose callers took nothing while the server stopped", "streams",
                  static_cast<long>(cancelled));
    return cancelled;
}

std::size_t StreamStop::endWrites() {
    auto& s = streams();
    auto const stopping = stoppingStatus();
    std::size_t ended = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!s.stopping.load()) return 0;
        for (auto const& entry : s.open) {
            if (entry->kind != Kind::Write || entry->cancelledAt != 0) continue;
            entry->cancelledAt = nowTicks();
            // Under the lock: the stream's Open, and so its call, lives until it is removed. A
            // cancel that carries a status sends that status to the client as the call's end.
            (void)grpc_call_cancel_with_status(entry->context->c_call(),
                                               static_cast<grpc_status_code>(stopping.error_code()),
                                               stopping.error_message().c_str(), nullptr);
            ++ended;
        }
    }
    if (ended != 0)
        log::impl(6, false, "Ended write streams at the server's stop; their writers ask again once the agent serves",
                  "streams", static_cast<long>(ended));
    return ended;
}

std::vector<StreamStop::Stuck> StreamStop::stuckReads(std::chrono::milliseconds after) {
    auto& s = streams();
    std::int64_t const limit = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    std::int64_t const now = nowTicks();
    std::vector<Stuck> stuck;
    std::lock_guard lock(s.mutex);
    if (!s.stopping.load()) return stuck;
    for (auto const& entry : s.open) {
        if (entry->kind != Kind::Read || entry->cancelledAt == 0 || now - entry->cancelledAt <= limit ||
            entry->sendingSince.load() == 0)
            continue;
        auto const& peer = entry->peer;
        if (peer.empty() || std::any_of(stuck.begin(), stuck.end(), [&](Stuck const& x) { return x.peer == peer; }))
            continue;
        stuck.push_back(Stuck{peer, 0});
    }
    if (stuck.empty()) return stuck;
    for (auto const& entry : s.open) {
        if (entry->kind == Kind::Other) continue;
        for (auto& x : stuck) {
            if (x.peer != entry->peer) continue;
            ++(entry->kind == Kind::Read ? x.reads : x.writes);
        }
    }
    return stuck;
}

void StreamStop::reset() {
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    s.stopping = false;
}

bool StreamStop::stopping() { return streams().stopping.load(); }

grpc::Status StreamStop::stoppingStatus() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The agent is stopping");
}

} // namespace zorv
