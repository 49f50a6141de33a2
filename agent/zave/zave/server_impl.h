#pragma once

// The members of BasicServer; included by the two sources that instantiate it.

#include <boost/asio/ssl/context.hpp>

#include "os/certs.h"
#include "os/file.h"
#include "zave/zave/server.h"
#include "zave/zave/tunnel_impl.h"

namespace zave {

template <typename Stream>
BasicServer<Stream>::BasicServer(uuid const& id, detail::tcp::endpoint const& endpoint,
                                 std::filesystem::path const& root)
    requires(!kTls)
    : m_id(id), m_root(root / "tunnels"), m_endpoint(endpoint), m_acceptor(m_io) {
    listen();
}

template <typename Stream>
BasicServer<Stream>::BasicServer(uuid const& id, detail::tcp::endpoint const& endpoint,
                                 std::filesystem::path const& root, std::filesystem::path const& certificate,
                                 std::filesystem::path const& key, std::filesystem::path const& authority)
    requires(kTls)
    : m_tls(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls)),
      m_authority(std::make_shared<detail::ProductAuthority>()), m_id(id), m_root(root / "tunnels"),
      m_endpoint(endpoint), m_acceptor(m_io) {
    SSL_CTX_set_min_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
    listen();
    m_tls->use_certificate_chain_file(certificate.string());
    m_tls->use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    // An authority file that cannot be read adds no anchor.
    std::string pem;
    if (auto text = zorv::file::read(authority); text.has_value()) pem = text.value();
    if (!pem.empty()) {
        m_tls->add_certificate_authority(boost::asio::buffer(pem));
        m_authority->add(pem);
    }
    zorv::loadCerts(*m_tls);
}

template <typename Stream>
void BasicServer<Stream>::listen() {
    m_acceptor.open(m_endpoint.protocol());
    m_acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    m_acceptor.bind(m_endpoint);
    m_acceptor.listen(128);
    detail::setCloexec(m_acceptor.native_handle(), "Failed to set tunnel server CLOEXEC");
    m_bound = m_acceptor.local_endpoint();
    std::filesystem::create_directories(m_root);
}

template <typename Stream>
BasicServer<Stream>::~BasicServer() {
    // Tunnels still held by the tables go with the server; nothing runs on the context now.
    for (auto& [k, t] : m_outbound) t->close_now();
    for (auto& [k, t] : m_inbound) t->close_now();
    for (auto& t : m_responding) t->close_now();
    if (m_next) m_next->close_now();
}

template <typename Stream>
typename BasicServer<Stream>::TunnelPtr BasicServer<Stream>::makeTunnel(std::string const& name) {
    if constexpr (kTls)
        return std::make_shared<TunnelT>(m_io, *m_tls, m_id, m_root, name, m_authority);
    else
        return std::make_shared<TunnelT>(m_io, m_id, m_root);
}

template <typename Stream>
std::size_t BasicServer<Stream>::run() {
    m_started = true;
    boost::asio::post(m_io, [this] {
        if (m_stopped) return;
        m_halted.exchange(false);
        arm();
    });
    std::size_t n = 0;
    try {
        n = m_io.run();
    } catch (...) {
        std::lock_guard lock(m_doneMutex);
        m_ioDone = true;
        throw;
    }
    std::lock_guard lock(m_doneMutex);
    m_ioDone = true;
    // Steps posted while the context ran out of work still run, here.
    m_io.restart();
    n += m_io.poll();
    return n;
}

template <typename Stream>
void BasicServer<Stream>::arm() {
    if (m_halted || m_accepting || m_pausing) return;
    // At the cap the next connection waits in the listen backlog, holding no descriptor of
    // ours; the handshake that ends re-arms.
    if (m_responding.size() >= detail::limits().handshakes.load()) return;
    if (detail::descriptorsScarce()) {
        warnAccept("tunnel accept paused: descriptors run short", detail::generic(EMFILE));
        return pauseAccepting();
    }
    try {
        m_next = makeTunnel({});
        m_accepting = true;
        m_acceptor.async_accept(boost::beast::get_lowest_layer(m_next->stream),
                                [this](error_code ec) { on_accept(ec); });
    } catch (...) {
        zorv::lippincott("tunnel server endpoint failed");
        std::terminate();
    }
}

template <typename Stream>
void BasicServer<Stream>::pauseAccepting() {
    if (m_halted) return;
    if (!m_acceptPause) m_acceptPause = std::make_unique<boost::asio::steady_timer>(m_io);
    m_pausing = true;
    m_acceptPause->expires_after(std::chrono::milliseconds(detail::timings().acceptPauseMs.load()));
    m_acceptPause->async_wait([this](error_code ec) {
        m_pausing = false;
        if (ec) return;
        arm();
    });
}

template <typename Stream>
void BasicServer<Stream>::warnAccept(char const* what, error_code ec) {
    auto const now = std::chrono::steady_clock::now();
    auto const interval = std::chrono::milliseconds(detail::timings().logIntervalMs.load());
    if (m_lastWarning != std::chrono::steady_clock::time_point{} && now - m_lastWarning < interval) {
        ++m_heldWarnings;
        return;
    }
    zorv::log::impl(4, false, what, "code", ec.value(), "message", ec.message(), "held_back", m_heldWarnings);
    m_lastWarning = now;
    m_heldWarnings = 0;
}

template <typename Stream>
void BasicServer<Stream>::on_accept(error_code ec) {
    m_accepting = false;
    auto tunnel = std::move(m_next);
    m_next.reset();
    if (ec) {
        if (ec == boost::asio::error::operation_aborted || m_halted) return;
        // The listener stays readable after EMFILE and the like: a moment's rest, not a spin.
        warnAccept("tunnel accept error", ec);
        return pauseAccepting();
    }
    auto& socket = boost::beast::get_lowest_layer(tunnel->stream);
    error_code rec;
    auto const remote = socket.remote_endpoint(rec);
    if (detail::descriptorsScarce(socket.native_handle())) {
        tunnel->close_now();
        warnAccept("tunnel connection refused: descriptors run short", detail::generic(EMFILE));
        return pauseAccepting();
    }
    auto& from = m_handshakesFrom[remote.address()];
    if (rec || from >= detail::limits().handshakesPerAddress.load()) {
        if (from == 0) m_handshakesFrom.erase(remote.address());
        tunnel->close_now();
        warnAccept("tunnel connection refused: too many handshakes from its address", detail::generic(EAGAIN));
        return arm();
    }
    ++from;
    tunnel->accepted_from = remote.address();
    zorv::log::impl(6, false, "tunnel::accept", "remote", remote);
    m_responding.push_back(tunnel);
    tunnel->async_respond([this](error_code ec, TunnelPtr t) { on_respond(ec, std::move(t)); });
    arm();
}

template <typename Stream>
void BasicServer<Stream>::forward(TunnelPtr const& tunnel) {
    tunnel->error_signal.connect([this](error_code ec, TunnelPtr t) { tunnel_error(ec, std::move(t)); });
    tunnel->connect_signal.connect([this](Target const& target, TunnelPtr t) { exit_opened(target, std::move(t)); });
    tunnel->open_signal.connect([this](Remote const& remote, TunnelPtr t) { entrance_opened(remote, std::move(t)); });
}

template <typename Stream>
void BasicServer<Stream>::on_respond(error_code ec, TunnelPtr tunnel) {
    auto it = std::find(m_responding.begin(), m_responding.end(), tunnel);
    if (it == m_responding.end()) return;
    m_responding.erase(it);
    if (auto from = m_handshakesFrom.find(tunnel->accepted_from); from != m_handshakesFrom.end() && --from->second == 0)
        m_handshakesFrom.erase(from);
    arm();
    // Failed, or closed by a stop while its last step completed.
    if (ec || tunnel->closed || m_halted) return tunnel->close_now();
    if (auto old = m_inbound.find(tunnel->remote_id); old != m_inbound.end()) {
        auto previous = old->second;
        m_inbound.erase(old);
        previous->close_now();
    }
    m_inbound[tunnel->remote_id] = tunnel;
    forward(tunnel);
    tunnel->async_run([this](error_code ec, std::shared_ptr<TunnelT> t) { on_inbound(ec, std::move(t)); });
    tunnel_accepted(tunnel);
    for (auto const& lane : m_lanes) openOn(lane, tunnel);
}

template <typename Stream>
void BasicServer<Stream>::on_inbound(error_code ec, TunnelPtr tunnel) {
    zorv::log::impl(7, false, "inbound tunnel finished", "id", tunnel->remote_id, "error", ec.message());
    // Only this very tunnel's entry: a newer tunnel of the same peer stays filed.
    auto it = m_inbound.find(tunnel->remote_id);
    if (it == m_inbound.end() || it->second != tunnel) return;
    m_inbound.erase(it);
    close_tunnel(tunnel);
    tunnel_closed(ec, tunnel);
}

template <typename Stream>
void BasicServer<Stream>::on_outbound(error_code ec, TunnelPtr tunnel) {
    zorv::log::impl(6, false, "outbound tunnel finished", "id", tunnel->remote_id, "error", ec.message());
    for (auto it = m_outbound.begin(); it != m_outbound.end(); ++it) {
        if (it->second != tunnel) continue;
        auto const key = it->first;
        m_outbound.erase(it);
        close_tunnel(tunnel);
        std::vector<Lane> lanes;
        for (auto const& [lane, ephemeral] : tunnel->lanes)
            if (!ephemeral) lanes.push_back(lane);
        reconnect(key, std::move(lanes));
        return;
    }
}

template <typename Stream>
void BasicServer<Stream>::reconnect(Key key, std::vector<Lane> lanes) {
    if (m_halted) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(m_io);
    m_reconnects.push_back(timer);
    auto where = std::prev(m_reconnects.end());
    timer->expires_after(std::chrono::milliseconds(detail::timings().reconnectMs.load()));
    timer->async_wait([this, key, lanes, where](error_code ec) {
        m_reconnects.erase(where);
        if (m_halted) return;
        if (ec) return reconnect(key, lanes);
        auto const& [host, port, name] = key;
        connect(host, port, name, [this, key, lanes](error_code ec, uuid peer) {
            if (ec) return reconnect(key, lanes);
            if (auto t = find(peer))
                for (auto const& lane : lanes) openOn(lane, t);
        });
    });
}

template <typename Stream>
void BasicServer<Stream>::connect(std::string const& host, std::uint16_t port, std::string const& name,
                                  std::function<void(error_code, uuid)> handler) {
    Key const key{host, port, name};
    if (auto it = m_outbound.find(key); it != m_outbound.end()) {
        auto existing = it->second;
        m_outbound.erase(it);
        zorv::log::impl(8, false, "close existing", "id", existing->local_id, "remote", existing->remote_id);
        existing->close_now();
    }
    auto tunnel = makeTunnel(name);
    m_outbound[key] = tunnel;
    zorv::log::impl(8, false, "server async_initiate", "target", host + ":" + std::to_string(port) + " " + name);
    tunnel->async_initiate(host, port, [this, key, tunnel, handler](error_code ec, uuid peer) {
        zorv::log::impl(8, false, "server async_initiate callback", "id", tunnel->remote_id);
        if (ec) {
            if (auto it = m_outbound.find(key); it != m_outbound.end() && it->second == tunnel) m_outbound.erase(it);
            tunnel->close_now();
        } else if (m_halted && m_stopped) {
            // Stopped meanwhile: nothing is filed any more.
            if (auto it = m_outbound.find(key); it != m_outbound.end() && it->second == tunnel) m_outbound.erase(it);
            tunnel->close_now();
            ec = boost::asio::error::operation_aborted;
        } else {
            forward(tunnel);
            tunnel->async_run([this](error_code ec, std::shared_ptr<TunnelT> t) { on_outbound(ec, std::move(t)); });
            zorv::log::impl(8, false, "signal tunnel_connected", "tunnel", tunnel->remote_id);
            this->tunnel_connected(tunnel);
            zorv::log::impl(8, false, "signaled tunnel_connected", "tunnel", tunnel->remote_id);
        }
        zorv::log::impl(8, false, "call async_initiate handler", "id", tunnel->remote_id);
        handler(ec, ec ? uuid{} : peer);
        zorv::log::impl(8, false, "called async_initiate handler", "id", tunnel->remote_id);
    });
}

template <typename Stream>
void BasicServer<Stream>::openOn(Lane const& lane, TunnelPtr const& tunnel) {
    try {
        tunnel->async_open(lane.first, lane.second, [this, lane, tunnel](error_code ec, std::uint16_t) {
            if (!ec) lane_opened(lane, tunnel);
        });
    } catch (std::exception const& e) {
        zorv::log::impl(4, false, "tunnel lane not opened", "tunnel", tunnel->remote_id, "error", e.what());
    }
}

template <typename Stream>
std::optional<std::uint16_t> BasicServer<Stream>::openLane(Target const& target, Remote const& remote) {
    Lane const lane{target, remote};
    m_lanes.insert(lane);
    for (auto const& [id, t] : m_inbound) openOn(lane, t);
    if (auto const* p = std::get_if<std::uint16_t>(&remote)) return *p;
    return std::nullopt;
}

template <typename Stream>
std::int32_t BasicServer<Stream>::asyncOpen(uuid const& id, Target const& target, Remote const& remote,
                                            std::function<void(error_code, std::uint16_t)> handler) {
    auto t = find(id);
    if (!t) {
        boost::asio::post(m_io, [handler] { handler(boost::asio::error::not_found, 0); });
        return -1;
    }
    if (auto it = t->opened.find(Lane{target, remote}); it != t->opened.end()) {
        auto const port = it->second;
        boost::asio::post(m_io, [handler, port] { handler({}, port); });
        return -1;
    }
    return t->async_open(target, remote, std::move(handler));
}

template <typename Stream>
void BasicServer<Stream>::closePeer(uuid const& id) {
    for (auto it = m_outbound.begin(); it != m_outbound.end(); ++it) {
        if (it->second->remote_id != id) continue;
        auto t = it->second;
        m_outbound.erase(it);
        zorv::log::impl(6, false, "Close outbound tunnel", "remote_id", id);
        t->close_now();
        zorv::log::impl(8, false, "Closed outbound tunnel", "remote_id", id);
        break;
    }
    if (auto it = m_inbound.find(id); it != m_inbound.end()) {
        auto t = it->second;
        m_inbound.erase(it);
        zorv::log::impl(6, false, "Close inbound tunnel", "remote_id", id);
        t->close_now();
        zorv::log::impl(8, false, "Closed inbound tunnel", "remote_id", id);
    }
}

template <typename Stream>
typename BasicServer<Stream>::TunnelPtr BasicServer<Stream>::find(uuid const& id) const {
    for (auto const& [k, t] : m_outbound)
        if (t->remote_id == id) return t;
    if (auto it = m_inbound.find(id); it != m_inbound.end()) return it->second;
    return nullptr;
}

template <typename Stream>
std::map<detail::uuid, typename BasicServer<Stream>::TunnelPtr> BasicServer<Stream>::outbound_tunnels() const {
    std::map<uuid, TunnelPtr> out;
    for (auto const& [k, t] : m_outbound) out.emplace(t->remote_id, t);
    return out;
}

template <typename Stream>
void BasicServer<Stream>::stop() {
    // Before run() nothing runs the context: there is nothing to stop yet.
    if (!m_started.load()) return;
    // Marked at once, so that callers know; the closing itself is a step on the I/O thread.
    if (m_stopped.exchange(true)) return;
    call([this] {
        m_halted.exchange(true);
        zorv::log::impl(8, false, "Closing responder");
        error_code ec;
        m_acceptor.close(ec);
        if (m_next) m_next->close_now();
        if (m_acceptPause) m_acceptPause->cancel();
        zorv::log::impl(8, false, "Closed responder");
        for (auto& t : m_responding) t->close_now();
        for (auto& timer : m_reconnects) timer->cancel();
        std::vector<uuid> ids;
        for (auto const& [id, t] : m_inbound) ids.push_back(id);
        for (auto const& [k, t] : m_outbound) ids.push_back(t->remote_id);
        for (auto const& id : ids) closePeer(id);
        // Outbound tunnels still in their handshake (several may share the nil id).
        for (auto& [k, t] : m_outbound) t->close_now();
        m_outbound.clear();
    });
}

// --- zave::Server, from any thread

template <typename Stream>
std::future<std::string> BasicServer<Stream>::async_connect(std::string const& host, std::uint16_t port,
                                                            std::string const& tlsServerName) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    if (m_stopped) {
        promise->set_exception(std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::operation_aborted, "tunnel server stopped")));
        return future;
    }
    auto handler = [promise](error_code ec, uuid peer) {
        if (ec) promise->set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
        else promise->set_value(detail::text(peer));
    };
    call([this, host, port, tlsServerName, handler] {
        if (m_stopped) return handler(boost::asio::error::operation_aborted, uuid{});
        connect(host, port, tlsServerName, handler);
    });
    return future;
}

template <typename Stream>
void BasicServer<Stream>::close(std::string const& id) {
    auto const peer = detail::to_uuid(id);
    call([this, peer] { closePeer(peer); });
}

template <typename Stream>
void BasicServer<Stream>::open(LocalEnd const& local, RemoteEnd const& remote) {
    Target target = std::visit(
        [](auto const& l) -> Target {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, TcpEndpoint>) return TcpTarget{l.host, l.port, std::string()};
            else return l;
        },
        local);
    Remote r = std::visit([](auto const& v) -> Remote { return v; }, remote);
    call([this, target, r] { openLane(target, r); });
}

template <typename Stream>
std::shared_ptr<Tunnel> BasicServer<Stream>::tunnel(std::string const& id) const {
    uuid peer;
    try {
        peer = detail::to_uuid(id);
    } catch (std::exception const&) {
        return nullptr;
    }
    return call([this, peer]() -> std::shared_ptr<Tunnel> { return find(peer); });
}

} // namespace zave
