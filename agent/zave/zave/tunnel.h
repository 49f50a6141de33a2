#pragma once

// One tunnel connection (`BasicTunnel<Stream>`, over a plain TCP socket or a TLS stream): its
// handshake, the frame reader, the write queue, requests and replies, the lanes' entrances,
// exits and lane sockets, the keep-alive, and its close. Every handler runs on the server's one
// I/O thread; calls from other threads are posted there. Heavy (Asio, Beast): included only by
// the tunnel's own sources.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/functional/hash.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "zave/zave.h"
#include "zave/zave/frames.h"
#include "zave/zave/lane.h"
#include "zave/zave/lanes.h"
#include "zave/zave/tls.h"

namespace zave {

using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::beast::ssl_stream<TcpStream>;

namespace detail {

// Looked up for every data frame: both halves, mixed, rather than sixteen byte steps.
struct UuidHash {
    std::size_t operator()(uuid const& id) const noexcept {
        std::uint64_t a, b;
        std::memcpy(&a, id.data, 8);
        std::memcpy(&b, id.data + 8, 8);
        std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
};

// The batch being written: grows without clearing what it adds (every byte is written before
// it is sent) and keeps its room from batch to batch.
class OutBuffer {
public:
    char const* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    void clear() { m_size = 0; }
    // Room for n more bytes at the end; gives where they go.
    char* extend(std::size_t n) {
        if (m_size + n > m_capacity) {
            std::size_t const capacity = std::max(m_size + n, m_capacity * 2);
            auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
            if (m_size > 0) std::memcpy(fresh.get(), m_data.get(), m_size);
            m_data = std::move(fresh);
            m_capacity = capacity;
        }
        char* at = m_data.get() + m_size;
        m_size += n;
        return at;
    }
    // Drops the bytes past `size`.
    void truncate(std::size_t size) { m_size = std::min(m_size, size); }

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// One entry of the write queue: a record, or one read of lane data that leaves cut into
// frames of at most kMaxChunk bytes (framed when it is written, so its ids are fresh then;
// its lane reads again as soon as the bytes are framed).
struct Op {
    std::array<char, 96> record{};
    std::size_t size = 0;
    std::shared_ptr<LaneBase> lane;
    std::size_t length = 0;
    // Records: runs after a successful write.
    std::function<void(error_code)> done;
};

struct Pending {
    std::int32_t id = -1;
    std::function<void(error_code, char const*, std::size_t)> fulfill;
};

// Stand-ins script refusals of lane openings with it: a non-zero value answers the request
// with that error instead of opening the entrance. Set before any tunnel runs.
inline std::function<std::int32_t(OpenRequest const&)>& openRequestFilter() {
    static std::function<std::int32_t(OpenRequest const&)> filter;
    return filter;
}

// Asio's own completion conditions hand a stream at most 64 KiB per write: a batch goes to
// the socket whole, in as few sends as it takes.
struct WholeWrite {
    std::size_t operator()(error_code const& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// Batches of queued operations go out in one write of about this many bytes.
constexpr std::size_t kWriteBatch = 256u << 10;
// At most this many frames' data is read from a lane connection at once.
constexpr std::size_t kFramesPerRead = 128;
// The frame reader's buffer: kReadMin to begin with, kReadMax once reads keep filling it.
constexpr std::size_t kReadMin = 64u << 10;
constexpr std::size_t kReadMax = 256u << 10;
// A lane's data in one batch: its buffer, then what its connection holds already, up to this.
constexpr std::size_t kLaneRun = 128u << 10;

} // namespace detail

template <typename Stream>
class BasicTunnel final : public Tunnel, public std::enable_shared_from_this<BasicTunnel<Stream>> {
public:
    using Ptr = std::shared_ptr<BasicTunnel>;
    using uuid = detail::uuid;
    using error_code = detail::error_code;
    static constexpr bool kTls = !std::is_same_v<Stream, TcpStream>;

    // Plain form.
    BasicTunnel(boost::asio::io_context& context, uuid const& id, std::filesystem::path const& root)
        requires(!kTls)
        : context(context), local_id(id), root(root), ping_timer(context), ping_deadline(context),
          handshake_timer(context), stream(context) {
        init();
    }
    // TLS form: `sni` names the responder for an outbound tunnel, empty for an accepted one.
    BasicTunnel(boost::asio::io_context& context, boost::asio::ssl::context& tls, uuid const& id,
                std::filesystem::path const& root, std::string const& sni,
                std::shared_ptr<detail::ProductAuthority const> authority)
        requires(kTls)
        : context(context), local_id(id), root(root), ping_timer(context), ping_deadline(context),
          handshake_timer(context), stream(context, tls), sni(sni), authority(std::move(authority)) {
        init();
    }
    ~BasicTunnel() override { close(); }

    // zave::Tunnel (fixed once the handshake succeeded, before anyone is told of the tunnel).
    std::string const& id() const override { return m_remoteText; }
    boost::asio::ip::tcp::endpoint remote_endpoint() const override { return m_remoteEndpoint; }

    // --- signals
    boost::signals2::signal<void(error_code, Ptr)> error_signal;
    boost::signals2::signal<void(Target const&, Ptr)> connect_signal;
    boost::signals2::signal<void(Remote const&, Ptr)> open_signal;

    // --- members (touched on the I/O thread only, but for the atomics)
    boost::asio::io_context& context;
    uuid local_id;
    uuid remote_id{};
    std::tuple<std::string, std::uint16_t, std::string> peer;
    // The address an accepted connection came from (its handshake counts there).
    boost::asio::ip::address accepted_from;
    std::filesystem::path root;
    std::filesystem::path directory;
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::unordered_map<uuid, std::shared_ptr<detail::EntranceBase>, detail::UuidHash> entrances;
    std::unordered_map<uuid, std::unique_ptr<detail::ExitBase>, detail::UuidHash> exits;
    std::unordered_map<uuid, std::shared_ptr<detail::LaneBase>, detail::UuidHash> sockets;
    std::set<std::pair<Lane, bool>> lanes;
    // The port the peer gave each lane this side opened, so that opening it again reuses it.
    std::map<Lane, std::uint16_t> opened;
    std::atomic<bool> running{false};
    std::atomic<bool> writing{false};
    std::atomic<bool> closed{false};
    std::deque<detail::Op> queue;
    std::deque<detail::Pending> pending;
    boost::asio::steady_timer ping_timer;
    boost::asio::steady_timer ping_deadline;
    boost::asio::steady_timer handshake_timer;
    Stream stream;
    std::string sni;
    std::shared_ptr<detail::ProductAuthority const> authority;

    using Handler = std::function<void(error_code, Ptr)>;

    // --- writing
    template <typename Msg>
    void async_send(Msg const& message, std::function<void()> completion = {}) {
        static_assert(sizeof(Msg) <= sizeof(detail::Op{}.record));
        auto self = this->shared_from_this();
        detail::Op op;
        std::memcpy(op.record.data(), &message, sizeof(Msg));
        op.size = sizeof(Msg);
        if (completion) op.done = [completion = std::move(completion)](error_code) { completion(); };
        enqueue(std::move(op));
    }

    void enqueue(detail::Op op) {
        auto self = this->shared_from_this();
        if (context.get_executor().running_in_this_thread()) return push(std::move(op));
        boost::asio::post(context, [self, op = std::move(op)]() mutable { self->push(std::move(op)); });
    }

    // (Re)applies the tunnel socket's options: zero linger, and close-on-exec once it is open.
    void init() {
        auto& s = boost::beast::get_lowest_layer(stream);
        error_code ec;
        s.set_option(boost::asio::socket_base::linger(true, 0), ec);
        if (!s.is_open()) return;
        detail::setCloexec(s.native_handle(), "Failed to set tunnel CLOEXEC");
    }

    // --- running
    void async_run(Handler handler) {
        auto self = this->shared_from_this();
        boost::asio::post(context, [self, handler = std::move(handler)]() mutable {
            self->running.exchange(true);
            self->m_handler = std::move(handler);
            self->m_finished = false;
            self->receive();
            self->watch();
            self->ping();
            if (!self->writing && !self->queue.empty()) self->write_one();
        });
    }

    // Closes everything of this tunnel; from another thread the close is posted.
    void close() {
        if (!context.get_executor().running_in_this_thread() && !closed.load()) {
            auto weak = this->weak_from_this();
            if (auto self = weak.lock()) {
                boost::asio::post(context, [self] { self->close_now(); });
                return;
            }
        }
        close_now();
    }

    void close_now() {
        bool expected = false;
        if (!closed.compare_exchange_strong(expected, true)) return;
        for (auto& [id, lane] : sockets) lane->reset();
        sockets.clear();
        m_lastLane.reset();
        for (auto& [id, e] : entrances) e->close();
        removeDirectory();
        auto& s = boost::beast::get_lowest_layer(stream);
        error_code ec;
        s.shutdown(boost::asio::socket_base::shutdown_both, ec);
        s.close(ec);
        ping_timer.cancel();
        ping_deadline.cancel();
        handshake_timer.cancel();
        queue.clear();
        m_flush.clear();
        m_recordBytes = 0;
        pending.clear();
        // A reader that waited for the queue ends now; none waits in the destructor.
        if (m_writeHeld) {
            m_writeHeld = false;
            if (auto self = this->weak_from_this().lock()) finish({});
        }
    }

    // The records (not lane data) waiting in the write queue, in bytes.
    std::size_t queuedRecordBytes() const { return m_recordBytes; }
    // Local connections this tunnel's lanes hold or are making.
    std::size_t laneCount() const { return *m_lanes; }
    // True while the frame reader waits for the write queue to drain.
    bool heldByWrites() const { return m_writeHeld; }

    // Forgets the request with this id: its reply, if it ever comes, is dropped quietly.
    void abandon(std::int32_t request) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->id != request) continue;
            pending.erase(it);
            m_abandoned.push_back(request);
            if (m_abandoned.size() > kAbandonedKept) m_abandoned.pop_front();
            return;
        }
    }

    // --- lanes opened by this side
    // The handler gets (error, the port the peer's entrance listens on). A name longer than 64
    // bytes throws "String longer than array" before anything is sent. Gives the request's id.
    std::int32_t async_open(Target const& target, Remote const& remote,
                            std::function<void(error_code, std::uint16_t)> handler);

    // --- handshake
    void async_initiate(std::string const& host, std::uint16_t port,
                        std::function<void(error_code, uuid)> handler);
    void async_respond(std::function<void(error_code, Ptr)> handler);

private:
    void push(detail::Op op);
    void write_one();
    // Appends the frames of one run of lane data to the batch being made.
    void frame(uuid const& socket, char const* data, std::size_t length);
    // Reads what the lane's connection holds, up to `most` bytes, straight into frames at the
    // end of the batch; gives the bytes read (ec would_block when there were none).
    std::size_t frameFrom(detail::LaneBase& lane, std::size_t most, error_code& ec);
    void on_write(error_code ec, std::size_t count);
    void receive();
    void process();
    // Starts the local writes of the lanes that received data (m_flush), after `processed`
    // bytes of frames were handled.
    void flushLanes(std::size_t processed);
    void finish(error_code ec);
    void dispatch(std::uint32_t kind, char const* record, char const* payload);
    void handle(detail::Ping const&);
    void handle(detail::OpenRequest const&);
    void handle(detail::ConnectRequest const&);
    void handle(detail::CloseRequest const&);
    void handle(detail::TunnelMessage const&, char const* payload);
    void fulfill(std::int32_t request, std::int32_t error, char const* record, std::size_t size);
    void ping();
    void on_ping();
    void accept(std::shared_ptr<detail::EntranceBase> const& entrance);
    void on_accept(std::shared_ptr<detail::EntranceBase> const& entrance, std::shared_ptr<detail::LaneBase> lane);
    void on_connect(std::shared_ptr<detail::LaneBase> const& lane);
    void read(std::shared_ptr<detail::LaneBase> lane);
    void on_error(error_code ec, std::shared_ptr<detail::LaneBase> const& lane);
    // Takes a lane socket out of `sockets`, and out of the last-frame cache.
    void forget(uuid const& id) {
        if (m_lastLane && m_lastSocket == id) m_lastLane.reset();
        sockets.erase(id);
    }
    template <typename Msg>
    void async_request(Msg const& request, detail::Pending entry);
    void handshakeDone(error_code ec, uuid peer);
    void armHandshakeDeadline(std::int64_t ms);
    // (Re)arms the silence watchdog: at the start and with every Ping received.
    void watch();
    // Removes the peer's directory once no entrance file is left in it.
    void removeDirectory();
    // Holds a slot of this tunnel's lane count while it lives.
    std::shared_ptr<void> laneSlot();

    Handler m_handler;
    bool m_finished = false;
    std::vector<char> m_in = std::vector<char>(detail::kReadMin);
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    detail::OutBuffer m_out;
    // The lane socket of the last data frame: the frames of one run all name it.
    uuid m_lastSocket{};
    std::shared_ptr<detail::LaneBase> m_lastLane;
    // Lanes that received data and have not written it yet (flushLanes).
    std::vector<std::shared_ptr<detail::LaneBase>> m_flush;
    // The last read of the peer filled the buffer: more is likely waiting.
    bool m_more = false;
    // Bytes of frames handled since the lanes in m_flush last wrote.
    std::size_t m_held = 0;
    std::string m_remoteText = detail::text(uuid{});
    boost::asio::ip::tcp::endpoint m_remoteEndpoint;
    bool m_handshakeTimedOut = false;
    // The frame reader waits for a lane that fell behind (see kLanePauseMark).
    bool m_paused = false;
    std::unique_ptr<boost::asio::steady_timer> m_pauseTimer;
    void pause(std::shared_ptr<detail::LaneBase> const& lane);
    void resume();
    std::shared_ptr<detail::Hello> m_hello;
    // Bytes of records in the queue; past the limit the frame reader waits (m_writeHeld).
    std::size_t m_recordBytes = 0;
    bool m_writeHeld = false;
    std::shared_ptr<std::size_t> m_lanes = std::make_shared<std::size_t>(0);
    static constexpr std::size_t kAbandonedKept = 1024;
    std::deque<std::int32_t> m_abandoned;
    std::chrono::steady_clock::time_point m_noExitWarned{};
    std::size_t m_noExitHeld = 0;
};

// Logs, closes, logs.
template <typename T>
void close_tunnel(std::shared_ptr<T> const& tunnel);

} // namespace zave
