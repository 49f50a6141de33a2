#pragma once

// Tunnel endpoints on loopback for tests: a tunnel server with its worker thread, a raw peer
// that speaks the handshake and frames byte by byte, and local services (echo, sink) to put
// behind exits.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "tempdir.h"
#include "zave/zave/server_impl.h"

namespace zorv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using uuid = zave::detail::uuid;

inline uuid idOf(std::string const& text) { return zave::detail::to_uuid(text); }

// Polls until the predicate holds; false after the deadline.
inline bool eventually(std::function<bool()> const& predicate,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A tunnel server and its worker, as the Vuro service runs them.
template <typename Stream = zave::TcpStream>
class Endpoint {
public:
    using Server = zave::BasicServer<Stream>;

    Endpoint(uuid id, std::filesystem::path root, std::uint16_t port = 0)
        requires(!Server::kTls)
        : m_server(std::make_unique<Server>(id, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), root)) {
        start();
    }
    Endpoint(uuid id, std::filesystem::path root, std::filesystem::path cert, std::filesystem::path key,
             std::filesystem::path authority, std::uint16_t port = 0)
        requires(Server::kTls)
        : m_server(std::make_unique<Server>(id, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), root,
                                            cert, key, authority)) {
        start();
    }
    ~Endpoint() {
        // A stop before the worker's run() does nothing.
        while (!m_server->started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server->stop();
        m_worker.join();
    }

    Server& server() { return *m_server; }
    Server* operator->() { return m_server.get(); }
    std::uint16_t port() const { return m_server->bound().port(); }

    // The peer id of the tunnel made to another endpoint.
    std::string connect(std::uint16_t port, std::string const& name = {}) {
        auto f = m_server->async_connect("127.0.0.1", port, name);
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("tunnel connect timed out");
        return f.get();
    }

    // Opens a lane on the tunnel to that peer and gives the peer's port.
    std::uint16_t open(std::string const& peer, zave::Target target, zave::Remote remote) {
        auto promise = std::make_shared<std::promise<std::uint16_t>>();
        auto future = promise->get_future();
        // Only the request holds the promise, so that a dropped request breaks it.
        m_server->call([&, promise = std::move(promise)]() mutable {
            m_server->asyncOpen(idOf(peer), target, remote, [promise = std::move(promise)](zave::detail::error_code ec, std::uint16_t p) {
                if (ec) promise->set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
                else promise->set_value(p);
            });
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("lane open timed out");
        return future.get();
    }

    std::size_t inbound() { return m_server->call([&] { return m_server->inbound().size(); }); }
    std::size_t entrances() {
        return m_server->call([&] {
            std::size_t n = 0;
            for (auto const& [id, t] : m_server->inbound()) n += t->entrances.size();
            for (auto const& [id, t] : m_server->outbound_tunnels()) n += t->entrances.size();
            return n;
        });
    }

private:
    void start() {
        // As the Vuro service does: a tunnel that fails is torn down.
        m_server->tunnel_error.connect([this](boost::system::error_code, typename Server::TunnelPtr t) {
            boost::asio::post(t->context, [t] { t->close_now(); });
        });
        m_worker = std::thread([this] { m_server->run(); });
    }
    std::unique_ptr<Server> m_server;
    std::thread m_worker;
};

// Accepts connections on a loopback port and serves each with a function on a thread of its own.
class LocalService {
public:
    using Serve = std::function<void(tcp::socket&)>;
    explicit LocalService(Serve serve) : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_thread = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                tcp::socket s(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(s, ec);
                if (ec || m_stop) return;
                m_sessions.emplace_back([serve, s = std::move(s)]() mutable {
                    try {
                        serve(s);
                    } catch (std::exception const&) {
                    }
                });
            }
        });
    }
    ~LocalService() {
        m_stop = true;
        boost::system::error_code ec;
        // Wakes the accept.
        tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ec);
        m_thread.join();
        for (auto& t : m_sessions) t.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    static void echo(tcp::socket& s) {
        char buf[8192];
        for (;;) {
            boost::system::error_code ec;
            auto n = s.read_some(asio::buffer(buf), ec);
            if (ec) return;
            asio::write(s, asio::buffer(buf, n), ec);
            if (ec) return;
        }
    }

private:
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_sessions;
};

// A peer that speaks the tunnel's bytes itself.
class RawPeer {
public:
    RawPeer(std::uint16_t port, uuid id, std::int64_t magic = -267541154) : m_socket(m_io) {
        m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        zave::detail::Hello hello;
        hello.magic = magic;
        hello.id = id;
        send(&hello, sizeof hello);
        zave::detail::Hello answer;
        if (!receive(&answer, sizeof answer)) throw std::runtime_error("no hello from the server");
        serverId = answer.id;
    }
    // Connects without a hello.
    explicit RawPeer(std::uint16_t port) : m_socket(m_io) {
        m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    void send(void const* data, std::size_t size) { asio::write(m_socket, asio::buffer(data, size)); }
    template <typename Msg>
    void send(Msg const& m) {
        send(&m, sizeof m);
    }
    // Reads exactly size bytes; false on end of stream, error or timeout.
    bool receive(void* data, std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto* p = static_cast<char*>(data);
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (size > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return timedOut = true, false;
            pollfd pfd{m_socket.native_handle(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return timedOut = true, false;
            auto n = ::recv(m_socket.native_handle(), p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next record that is not a Ping, as its bytes; empty when the connection ended.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (;;) {
            std::uint32_t kind = 0;
            if (!receive(&kind, 4, timeout)) return {};
            auto const size = zave::detail::recordSize(kind);
            if (size == 0) throw std::runtime_error("unknown kind from the server");
            std::string record(size, '\0');
            std::memcpy(record.data(), &kind, 4);
            if (!receive(record.data() + 4, size - 4, timeout)) return {};
            if (kind == zave::detail::kTunnelMessage) {
                zave::detail::TunnelMessage m;
                std::memcpy(&m, record.data(), sizeof m);
                std::string data(static_cast<std::size_t>(m.size), '\0');
                if (!receive(data.data(), data.size(), timeout)) return {};
                record += data;
            }
            if (kind != zave::detail::kPing) return record;
        }
    }
    template <typename Msg>
    Msg as(std::string const& record) {
        Msg m;
        if (record.size() < sizeof m) throw std::runtime_error("short record");
        std::memcpy(&m, record.data(), sizeof m);
        return m;
    }
    // True once the server closed the connection (pings are skipped).
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        try {
            timedOut = false;
            return next(timeout).empty() && !timedOut;
        } catch (std::exception const&) {
            return false;
        }
    }
    tcp::socket& socket() { return m_socket; }

    uuid serverId{};
    bool timedOut = false;

private:
    asio::io_context m_io;
    tcp::socket m_socket;
};

inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

} // namespace zorv::test
