#pragma once

// The local ends of lanes: lane sockets (one local connection each), entrances (listeners
// opened for the peer) and exits (targets of the lanes this side opened), over TCP or unix
// sockets. Heavy (Asio): included only by the tunnel's own sources.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "zave/zave/frames.h"
#include "zave/zave/lanes.h"

namespace zave::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// Bytes queued for one local connection beyond this end the lane (the peer sends faster than
// the local application reads).
constexpr std::size_t kLaneQueueBound = 16u << 20;
// The queue for a local connection holds received data in blocks of this size, so that one
// write takes many frames' data and no frame costs an allocation of its own.
constexpr std::size_t kLaneBlock = 64u << 10;
// A lane whose queue passes this mark holds the tunnel's reader until it drains below
// kLaneResumeMark, for at most kLaneGraceMs; a reader that stays behind then meets the bound.
constexpr std::size_t kLanePauseMark = 4u << 20;
constexpr std::size_t kLaneResumeMark = 1u << 20;
constexpr int kLaneGraceMs = 1000;
// One read from a local connection; it leaves the tunnel cut into frames of kMaxChunk bytes.
constexpr std::size_t kLaneReadSize = 32u << 10;

inline void setCloexec(int fd, char const* what) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw std::runtime_error(what);
}

// One local connection of a lane. Every member is touched on the server's one I/O thread,
// except the byte counters, which the Vuro service reads.
class LaneBase : public std::enable_shared_from_this<LaneBase> {
public:
    virtual ~LaneBase() = default;

    uuid id{};
    uuid remote_id{};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    // Tells the peer that this lane's local writes failed (set by the tunnel).
    std::function<void(error_code)> report;
    // Called once when the queue drains below kLaneResumeMark (set by the tunnel).
    std::function<void()> drained;
    // Held the tunnel's reader for its whole grace: holds it no more until it drained.
    bool graced = false;
    // The tunnel's count of its lanes' connections, held while this one lives.
    std::shared_ptr<void> slot;
    virtual std::size_t queued() const = 0;
    // Writes queued for the local connection so far (each a received frame's data).
    std::uint64_t chunks = 0;
    // The local connection's descriptor, -1 once closed.
    virtual int descriptor() const = 0;

    char* buffer() { return m_buffer.data(); }

    // Reads what the local application sent, into buffer().
    virtual void read(std::function<void(error_code, std::size_t)> handler) = 0;
    // The same without waiting, while no read() runs, straight into the given pieces of
    // memory, filled in order: would_block when nothing is there.
    virtual std::size_t readNow(iovec* pieces, std::size_t count, error_code& ec) = 0;
    // Queues bytes for the local application; false when that would exceed kLaneQueueBound.
    // The bytes go out at the next flush(), so that the frames of one tunnel read leave in
    // one write.
    virtual bool write(char const* data, std::size_t size) = 0;
    // Starts writing what is queued, unless a write runs (it takes the rest when it ends).
    virtual void flush() = 0;
    // Set while the tunnel holds this lane for its next flush.
    bool flushing = false;
    // Ends the local connection at once, with a reset on TCP.
    virtual void reset() = 0;
    // Writes what is queued, then shuts down the sending side and closes without a reset.
    virtual void finish() = 0;
    virtual bool is_open() const = 0;

protected:
    std::vector<char> m_buffer = std::vector<char>(kLaneReadSize);
};

template <typename Proto>
class LaneSocket final : public LaneBase {
public:
    LaneSocket(typename Proto::socket socket, uuid remote) : m_socket(std::move(socket)) {
        id = randomUUID();
        remote_id = remote;
        if (!m_socket.is_open()) return;
        if constexpr (std::is_same_v<Proto, tcp>) {
            m_socket.set_option(asio::socket_base::keep_alive(true));
            m_socket.set_option(tcp::no_delay(true));
            m_socket.set_option(asio::socket_base::linger(true, 0));
        }
        setCloexec(m_socket.native_handle(), "Failed to set socket CLOEXEC");
    }

    void read(std::function<void(error_code, std::size_t)> handler) override {
        auto self = shared_from_this();
        m_socket.async_read_some(asio::buffer(m_buffer),
                                 [self, handler = std::move(handler)](error_code ec, std::size_t n) {
                                     self->bytes_received += n;
                                     handler(ec, n);
                                 });
    }

    std::size_t readNow(iovec* pieces, std::size_t count, error_code& ec) override {
        ec = {};
        if (!m_socket.is_open()) {
            ec = asio::error::bad_descriptor;
            return 0;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        for (;;) {
            auto const n = ::recvmsg(m_socket.native_handle(), &message, MSG_DONTWAIT);
            if (n > 0) {
                bytes_received += static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            ec = error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
            return 0;
        }
    }

    bool write(char const* data, std::size_t size) override {
        if (size == 0 || !m_socket.is_open() || m_failed || m_finishing) return true;
        if (m_queued + size > kLaneQueueBound) return false;
        // Appending never moves bytes a running write points at: a block keeps its storage.
        while (size > 0) {
            if (m_blocks.empty() || m_blocks.back().size == kLaneBlock) m_blocks.push_back(block());
            auto& b = m_blocks.back();
            auto const n = std::min(size, kLaneBlock - b.size);
            std::memcpy(b.data.get() + b.size, data, n);
            b.size += n;
            data += n;
            size -= n;
            m_queued += n;
        }
        ++chunks;
        return true;
    }

    void flush() override {
        if (!m_writing && m_queued > 0 && m_socket.is_open() && !m_failed) writeSome();
    }

    void reset() override {
        error_code ec;
        m_socket.shutdown(asio::socket_base::shutdown_both, ec);
        m_socket.close(ec);
        m_blocks.clear();
        m_head = 0;
        m_queued = 0;
        notifyDrained();
    }

    void finish() override {
        m_finishing = true;
        if (m_writing) return;
        // Data queued and not yet flushed still goes first.
        if (m_queued > 0 && m_socket.is_open() && !m_failed) return writeSome();
        closeGracefully();
    }

    bool is_open() const override { return m_socket.is_open(); }
    std::size_t queued() const override { return m_queued; }
    int descriptor() const override {
        return m_socket.is_open() ? const_cast<typename Proto::socket&>(m_socket).native_handle() : -1;
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // A written block is kept for the next one: a busy lane allocates nothing.
    Block block() {
        Block b;
        b.data = m_spare ? std::move(m_spare) : std::make_unique_for_overwrite<char[]>(kLaneBlock);
        return b;
    }

    void notifyDrained() {
        if (m_queued < kLaneResumeMark && drained) {
            auto d = std::move(drained);
            drained = nullptr;
            graced = false;
            // From the event loop: a drain can come inside the tunnel reader's own flush.
            asio::post(m_socket.get_executor(), std::move(d));
        }
    }

    // Drops n written bytes from the front of the queue.
    void consume(std::size_t n) {
        while (n > 0 && !m_blocks.empty()) {
            auto& b = m_blocks.front();
            auto const k = std::min(n, b.size - m_head);
            m_head += k;
            m_queued -= k;
            n -= k;
            if (m_head < b.size) break;
            // A full block is done; the back block stays while appends may still land in it.
            if (b.size < kLaneBlock && m_blocks.size() == 1) {
                b.size = 0;
                m_head = 0;
                break;
            }
            m_spare = std::move(b.data);
            m_blocks.pop_front();
            m_head = 0;
        }
    }

    // Writes what is queued straight away: a send on the non-blocking socket, and a wait for
    // room only when the connection takes less than all of it. So a lane costs one send per
    // flush, whatever its size, and no turn of the event loop; bytes queued while the
    // tunnel's reader gathers wait for its next flush rather than leaving behind each send.
    void writeSome() {
        m_writing = true;
        error_code ec;
        if (!m_socket.non_blocking()) m_socket.non_blocking(true, ec);
        std::size_t n = 0;
        for (;;) {
            m_buffers.clear();
            std::size_t at = m_head;
            for (auto const& b : m_blocks) {
                if (b.size > at) m_buffers.emplace_back(b.data.get() + at, b.size - at);
                at = 0;
                if (m_buffers.size() == kMaxBuffers) break;
            }
            if (ec || m_buffers.empty()) break;
            n = m_socket.write_some(m_buffers, ec);
            bytes_sent += n;
            consume(n);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto self = std::static_pointer_cast<LaneSocket>(shared_from_this());
                m_socket.async_wait(asio::socket_base::wait_write, [self](error_code wec) {
                    if (!wec && self->m_socket.is_open()) return self->writeSome();
                    self->written(wec ? wec : asio::error::bad_descriptor);
                });
                notifyDrained();
                return;
            }
            if (ec || m_queued == 0 || !m_socket.is_open()) break;
        }
        if (ec) {
            // Told from the event loop, not from inside the flush that wrote.
            auto self = std::static_pointer_cast<LaneSocket>(shared_from_this());
            asio::post(m_socket.get_executor(), [self, ec] { self->written(ec); });
            return;
        }
        written({});
    }

    // The end of a write: a failure stops this connection's writes for good (m_writing stays).
    void written(error_code ec) {
        if (ec) {
            // Nothing more goes to this connection; the peer learns of it.
            m_failed = true;
            m_blocks.clear();
            m_head = 0;
            m_queued = 0;
            notifyDrained();
            if (m_socket.is_open() && report) report(ec);
            if (m_finishing) closeGracefully();
            return;
        }
        notifyDrained();
        m_writing = false;
        if (m_finishing) closeGracefully();
    }

    void closeGracefully() {
        m_writing = false;
        error_code ec;
        if (!m_socket.is_open()) return;
        if constexpr (std::is_same_v<Proto, tcp>) m_socket.set_option(asio::socket_base::linger(false, 0), ec);
        m_socket.shutdown(asio::socket_base::shutdown_send, ec);
        m_socket.close(ec);
    }

    // At most this many blocks go into one write.
    static constexpr std::size_t kMaxBuffers = 16;

    typename Proto::socket m_socket;
    std::deque<Block> m_blocks;
    // Bytes of the front block already written.
    std::size_t m_head = 0;
    std::unique_ptr<char[]> m_spare;
    std::vector<asio::const_buffer> m_buffers;
    std::size_t m_queued = 0;
    bool m_writing = false;
    bool m_failed = false;
    bool m_finishing = false;
};

// A listener opened for the peer's lane; each accepted connection becomes a lane socket.
class EntranceBase : public std::enable_shared_from_this<EntranceBase> {
public:
    virtual ~EntranceBase() = default;
    uuid id{};
    virtual void close() = 0;
    // "address:port" of a TCP listener, the path of a unix one.
    virtual std::string endpoint() const = 0;
    // The port of a TCP listener, the last path component of a unix one.
    virtual std::string name() const = 0;
    // One accept; a connection whose lane socket cannot be set up is dropped (null socket).
    virtual void accept(std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) = 0;
};

template <typename Proto>
class Entrance final : public EntranceBase {
public:
    Entrance(asio::io_context& context, uuid const& lane, typename Proto::endpoint const& endpoint)
        : m_acceptor(context) {
        // Whatever fails below closes the listener and removes a socket file it bound.
        struct Undo {
            Entrance* e;
            ~Undo() {
                if (e) e->close();
            }
        } undo{this};
        id = lane;
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(asio::socket_base::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(128);
        if constexpr (std::is_same_v<Proto, tcp>) {
            m_acceptor.set_option(asio::socket_base::linger(true, 0));
        } else {
            // The peer's exits are reached through it: this machine's other users stay out.
            // Its file is ours to remove as long as it is the one bound here.
            struct stat st {};
            if (::lstat(endpoint.path().c_str(), &st) == 0) {
                m_path = endpoint.path();
                m_device = st.st_dev;
                m_inode = st.st_ino;
            }
            if (::chmod(endpoint.path().c_str(), 0660) != 0)
                throw boost::system::system_error(error_code(errno, boost::system::generic_category()),
                                                  "chmod");
        }
        setCloexec(m_acceptor.native_handle(), "Failed to set entrance CLOEXEC");
        undo.e = nullptr;
    }
    ~Entrance() override { close(); }

    // Closes the listener and removes its socket file, unless another entrance bound the path
    // since.
    void close() override {
        error_code ec;
        m_acceptor.close(ec);
        if (m_path.empty()) return;
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
            ::unlink(m_path.c_str());
        m_path.clear();
    }

    std::string endpoint() const override {
        error_code ec;
        auto ep = m_acceptor.local_endpoint(ec);
        if constexpr (std::is_same_v<Proto, tcp>) {
            if (ec) ep = tcp::endpoint(asio::ip::address_v4::any(), 0);
            return ep.address().to_string() + ":" + std::to_string(ep.port());
        } else {
            return ec ? std::string() : ep.path();
        }
    }

    std::string name() const override {
        error_code ec;
        auto ep = m_acceptor.local_endpoint(ec);
        if constexpr (std::is_same_v<Proto, tcp>) {
            return std::to_string(ec ? 0 : ep.port());
        } else {
            return ec ? std::string() : std::filesystem::path(ep.path()).filename().string();
        }
    }

    void accept(std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) override {
        auto self = shared_from_this();
        m_acceptor.async_accept([self, handler = std::move(handler)](error_code ec, typename Proto::socket s) {
            if (ec) return handler(ec, nullptr);
            std::shared_ptr<LaneBase> lane;
            try {
                lane = std::make_shared<LaneSocket<Proto>>(std::move(s), uuid{});
            } catch (std::exception const&) {
                // Dropped: the connection closes with the failed lane socket.
            }
            handler(ec, std::move(lane));
        });
    }

private:
    typename Proto::acceptor m_acceptor;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// The target of a lane this side opened; every connection request starts an attempt of its own.
class ExitBase {
public:
    virtual ~ExitBase() = default;
    uuid id{};
    Target target;
    // What the exit connected to last (the default endpoint before its first connection).
    virtual std::string endpoint() const = 0;
    // Connects to the target; the handler gets a lane socket whose remote id is remote_socket,
    // also after a failure (around the unconnected socket).
    virtual void connect(uuid const& remote_socket,
                         std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) = 0;
};

class TcpExit final : public ExitBase {
public:
    TcpExit(asio::io_context& context, uuid const& lane, TcpTarget const& t) : m_context(context) {
        id = lane;
        target = t;
    }
    std::string endpoint() const override {
        return m_endpoint.address().to_string() + ":" + std::to_string(m_endpoint.port());
    }
    void connect(uuid const& remote_socket,
                 std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) override;

private:
    asio::io_context& m_context;
    tcp::endpoint m_endpoint;
};

class UnixExit final : public ExitBase {
public:
    UnixExit(asio::io_context& context, uuid const& lane, std::filesystem::path const& path) : m_context(context) {
        id = lane;
        target = path;
    }
    std::string endpoint() const override { return m_endpoint.path(); }
    void connect(uuid const& remote_socket,
                 std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) override;

private:
    asio::io_context& m_context;
    local::endpoint m_endpoint;
};

} // namespace zave::detail
