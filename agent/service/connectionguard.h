#pragma once

// Every TCP connection this process's servers accept passes here before gRPC sees it. gRPC's
// own accept loop gives up for good at the first "Too many open files", so the accept is ours:
// a spare descriptor lets a connection that finds none left be taken and closed at once, the
// connections held are bounded in total and for each caller (closed at once past the bound),
// and the kernel's owner of each connection from this machine is looked up by its exact pair
// of ends while the connection is still there to be asked about.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace grpc {
class ServerBuilder;
}

namespace zorv::connections {

struct Limits {
    // Connections held at once ("server_max_connections" of GRPC_LIMITS); never more than half
    // the descriptor limit, so that the agent's own files keep the other half. Root's and the
    // agent's own user's local connections may go a little past it.
    std::size_t maxConnections = 4096;
    // From one caller: a local account (by the uid that owns its sockets) or one peer address
    // ("server_max_connections_per_caller").
    std::size_t maxPerCaller = 256;
    // A connection that completes no TLS and HTTP/2 handshake within this is closed
    // ("server_handshake_timeout_seconds"). A client whose channel has failed (one that was
    // connected to this process before it restarted) fails its calls at once and reconnects only
    // at gRPC's background poll, every 5 s: one step of the handshake a poll, its HTTP/2
    // settings two polls after it connected. Ten seconds shut such a client out for good.
    std::chrono::seconds handshakeTimeout{30};
    // A connection with no call for this long is closed; its client reconnects when it calls
    // again ("server_idle_connection_seconds").
    std::chrono::seconds idleTimeout{120};
};

// The limits GRPC_LIMITS sets, each replacing the default above when present.
Limits limitsFromConfig();

// Puts `limits` in force for every TCP connection the process accepts from now on, and the two
// deadlines on the server the builder makes.
void guardServer(grpc::ServerBuilder& builder, Limits const& limits);

// An agent without TLS: a connection from this machine whose socket is owned by neither root nor
// the agent's own user is served no call at all; each of its calls is answered
// UNAUTHORIZED_REQUEST by a server of its own.
void setRefuseOtherLocalAccounts(bool refuse);

struct Caller {
    // The connection starts on this machine: a loopback address or one of its own.
    bool local = false;
    // The uid that owns the caller's socket, when the kernel told it and every connection from
    // that peer address and port agrees.
    std::optional<unsigned> uid;
};

// The caller of a connection this process accepted, by gRPC's peer name
// ("ipv4:127.0.0.1:PORT"); empty when no such connection is open.
std::optional<Caller> callerOf(std::string const& grpcPeer);

// Ends at once the TCP connections this process accepted from `grpcPeer`, which gRPC still
// holds: each is reset (its unsent bytes dropped), and gRPC's writes and reads on it fail. Each
// connection is cut once; the number cut by this call. Nothing for a unix socket's or the
// in-process channel's peer, which name no connection of their own.
std::size_t cut(std::string const& grpcPeer);

// Root, or the user the agent runs as.
bool privilegedUid(unsigned uid);

struct Counts {
    std::size_t open = 0;          // connections held now (closed ones may linger until checked)
    std::uint64_t refused = 0;     // closed at once: past a bound
    std::uint64_t shed = 0;        // closed at once: no descriptor was left
    std::uint64_t handedOver = 0;  // another local account's, answered by the refusing server
};
Counts counts();

// The soft descriptor limit goes up to the hard one: the default (1024) is small for a server.
void raiseDescriptorLimit();

} // namespace zorv::connections
