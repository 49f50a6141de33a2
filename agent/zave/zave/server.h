#pragma once

// The tunnel endpoint (`BasicServer<Stream>`, plain TCP or TLS): accepts tunnels, initiates and
// reconnects outbound ones, files them by peer id, and opens lanes on them. One thread runs
// its I/O context (the Vuro service's worker); every other caller's step is posted there and
// waited for, so the tables are only ever touched on that thread. Heavy (Asio, Beast).

#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

#include "zave/zave/tunnel.h"

namespace zave {

template <typename Stream>
class BasicServer final : public std::conditional_t<std::is_same_v<Stream, TcpStream>, TcpServer, TlsServer> {
public:
    using TunnelT = BasicTunnel<Stream>;
    using TunnelPtr = std::shared_ptr<TunnelT>;
    using uuid = detail::uuid;
    using error_code = detail::error_code;
    using Key = std::tuple<std::string, std::uint16_t, std::string>;
    static constexpr bool kTls = TunnelT::kTls;

    boost::signals2::signal<void(TunnelPtr)> tunnel_accepted;
    boost::signals2::signal<void(error_code, TunnelPtr)> tunnel_closed;
    boost::signals2::signal<void(error_code, TunnelPtr)> tunnel_error;
    boost::signals2::signal<void(Lane const&, TunnelPtr)> lane_opened;
    boost::signals2::signal<void(Target const&, TunnelPtr)> exit_opened;
    boost::signals2::signal<void(Remote const&, TunnelPtr)> entrance_opened;

    BasicServer(uuid const& id, detail::tcp::endpoint const& endpoint, std::filesystem::path const& root)
        requires(!kTls);
    BasicServer(uuid const& id, detail::tcp::endpoint const& endpoint, std::filesystem::path const& root,
                std::filesystem::path const& certificate, std::filesystem::path const& key,
                std::filesystem::path const& authority)
        requires(kTls);
    ~BasicServer() override;

    // Accepts and runs the I/O context on the calling thread until the server is stopped.
    std::size_t run();
    // Stops accepting and reconnecting and closes every tunnel; run() then returns. Before
    // run() it does nothing, and a later run() accepts as usual.
    void stop();
    // True once run() was called.
    bool started() const { return m_started.load(); }

    uuid const& id() const { return m_id; }
    detail::tcp::endpoint endpoint() const { return m_endpoint; }
    // The bound address (the port chosen for port 0).
    detail::tcp::endpoint bound() const { return m_bound; }
    std::filesystem::path const& root() const { return m_root; }

    // zave::Server
    std::future<std::string> async_connect(std::string const& host, std::uint16_t port,
                                           std::string const& tlsServerName) override;
    void close(std::string const& id) override;
    void open(LocalEnd const& local, RemoteEnd const& remote) override;
    bool stopped() const override { return m_stopped.load(); }
    std::shared_ptr<Tunnel> tunnel(std::string const& id) const override;

    // The same on the I/O thread (or through call()).
    void connect(std::string const& host, std::uint16_t port, std::string const& name,
                 std::function<void(error_code, uuid)> handler);
    std::optional<std::uint16_t> openLane(Target const& target, Remote const& remote);
    // Opens a lane on the tunnel with that peer id; a lane it opened before with the same
    // sides answers the port the peer gave it, and sends nothing. Gives the id of the request
    // sent (-1 when none was), for BasicTunnel::abandon.
    std::int32_t asyncOpen(uuid const& id, Target const& target, Remote const& remote,
                           std::function<void(error_code, std::uint16_t)> handler);
    void closePeer(uuid const& id);
    TunnelPtr find(uuid const& id) const;

    std::set<Lane> const& lanes() const { return m_lanes; }
    std::map<uuid, TunnelPtr> const& inbound() const { return m_inbound; }
    std::map<uuid, TunnelPtr> outbound_tunnels() const;
    std::size_t responding() const { return m_responding.size(); }

    // Runs f on the I/O thread and gives its result; inline on that thread or once it ended.
    template <typename F>
    auto call(F&& f) const -> decltype(f()) {
        using R = decltype(f());
        if (m_io.get_executor().running_in_this_thread()) return f();
        std::unique_lock lock(m_doneMutex);
        if (m_ioDone) return f();
        std::packaged_task<R()> task(std::forward<F>(f));
        auto future = task.get_future();
        boost::asio::post(m_io, [&task] { task(); });
        lock.unlock();
        return future.get();
    }

    boost::asio::io_context& context() { return m_io; }

private:
    // Binds and listens on m_endpoint and makes the tunnels' directory; both forms start so.
    void listen();
    TunnelPtr makeTunnel(std::string const& name);
    void arm();
    void on_accept(error_code ec);
    // Accepting rests a moment (an accept error, descriptors running short), then goes on.
    void pauseAccepting();
    // The accept loop's warnings: one line per interval, with what was held back meanwhile.
    void warnAccept(char const* what, error_code ec);
    void on_respond(error_code ec, TunnelPtr tunnel);
    void on_inbound(error_code ec, TunnelPtr tunnel);
    void on_outbound(error_code ec, TunnelPtr tunnel);
    void forward(TunnelPtr const& tunnel);
    void openOn(Lane const& lane, TunnelPtr const& tunnel);
    void reconnect(Key key, std::vector<Lane> lanes);

    // The TLS context and the product authority of the TLS form.
    std::unique_ptr<boost::asio::ssl::context> m_tls;
    std::shared_ptr<detail::ProductAuthority> m_authority;
    mutable boost::asio::io_context m_io;
    uuid m_id;
    std::filesystem::path m_root;
    detail::tcp::endpoint m_endpoint;
    detail::tcp::endpoint m_bound;
    detail::tcp::acceptor m_acceptor;
    TunnelPtr m_next;
    std::set<Lane> m_lanes;
    std::map<Key, TunnelPtr> m_outbound;
    std::vector<TunnelPtr> m_responding;
    std::map<uuid, TunnelPtr> m_inbound;
    std::list<std::shared_ptr<boost::asio::steady_timer>> m_reconnects;
    // Handshakes in progress by the peer's address (m_responding by address).
    std::map<boost::asio::ip::address, std::size_t> m_handshakesFrom;
    bool m_accepting = false;
    bool m_pausing = false;
    std::unique_ptr<boost::asio::steady_timer> m_acceptPause;
    std::chrono::steady_clock::time_point m_lastWarning{};
    std::size_t m_heldWarnings = 0;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_halted{true};
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_doneMutex;
    bool m_ioDone = false;
};

} // namespace zave
