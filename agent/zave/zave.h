#pragma once

// The agent's view of its tunnel endpoint: the Vuro gRPC service it serves, the tunnel server
// behind it, and the tunnels that server holds. The tunnel itself is built elsewhere; the agent
// reaches it only through these classes, and a build without it gets its service from
// `makeService`, which then refuses with a clear error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/signal.hpp>

#include "zave.grpc.pb.h"

namespace zave {

struct TcpEndpoint {
    std::string host;
    std::uint16_t port = 0;
};

// Where a lane's connections end on this machine: a TCP endpoint or a unix-socket path.
using LocalEnd = std::variant<TcpEndpoint, std::filesystem::path>;
// Where the peer listens for the lane: a TCP port (any IPv4 address) or a socket name in its
// tunnel directory.
using RemoteEnd = std::variant<std::uint16_t, std::string>;

// One established tunnel to a peer.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    // The id the peer presented in the handshake.
    virtual std::string const& id() const = 0;
    // The remote end of the tunnel's stream socket: the peer's address.
    virtual boost::asio::ip::tcp::endpoint remote_endpoint() const = 0;
};

class Server {
public:
    // Emitted on the server's I/O thread after every completed outbound handshake, the first
    // and each reconnection, before the connect future is satisfied.
    using TunnelConnected = boost::signals2::signal<void(std::shared_ptr<Tunnel>)>;

    virtual ~Server() = default;

    // Starts an outbound tunnel to host:port, with `tlsServerName` as the TLS server name on a
    // TLS server. The future gives the peer's id, or fails when the connection or the
    // handshake fails. A tunnel that ends later is reconnected with its lanes.
    virtual std::future<std::string> async_connect(std::string const& host, std::uint16_t port,
                                                   std::string const& tlsServerName) = 0;
    // Closes the tunnel to that peer; no tunnel, nothing to do.
    virtual void close(std::string const& id) = 0;
    // Records a lane on the server and opens it on every tunnel, present and future.
    virtual void open(LocalEnd const& local, RemoteEnd const& remote) = 0;
    // True once the server has been stopped.
    virtual bool stopped() const = 0;
    // The tunnel to that peer, or none.
    virtual std::shared_ptr<Tunnel> tunnel(std::string const& id) const = 0;

    TunnelConnected tunnel_connected;
};

// The two kinds of tunnel server: plain TCP, or TLS with the node's certificate.
class TcpServer : public Server {};
class TlsServer : public Server {};

using ServerVariant = std::variant<TcpServer*, TlsServer*>;

// Either kind, for callers that need only what both offer.
inline Server& base(ServerVariant const& server) {
    return std::visit([](auto* s) -> Server& { return *s; }, server);
}

// What a tunnel service is made from.
struct ServiceOptions {
    // Presented as this end's peer id in tunnel handshakes.
    std::string id;
    TcpEndpoint listen;
    std::filesystem::path root;
    // With a certificate or a key the server runs TLS, else plain TCP.
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::filesystem::path caCertificate;
};

// The tunnel's gRPC service (Vuro), owned by the agent and registered on its server for the
// hosts it chooses. It owns the tunnel server and its worker.
class Service : public zave::proto::Vuro::Service {
public:
    ~Service() override = default;
    virtual ServerVariant server() = 0;
};

using ServiceFactory = std::function<std::unique_ptr<Service>(ServiceOptions const&)>;

// Replaces the way tunnel services are made (the tunnel's own build, or a test's double).
// An empty factory restores the default, which has no tunnel.
void setServiceFactory(ServiceFactory factory);

// Makes a tunnel service through the installed factory; without one raises UNIMPLEMENTED
// "The tunnel is not in this build".
std::unique_ptr<Service> makeService(ServiceOptions const& options);

} // namespace zave
