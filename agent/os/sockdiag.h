#pragma once

// TCP connections as the kernel sees them: whose socket an end is, and whether an address is
// one of this machine's own.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::sockdiag {

// One end of a TCP connection: an IPv6 address (IPv4 ones mapped, ::ffff:a.b.c.d) and a port.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    unsigned port = 0;
    bool operator==(Endpoint const&) const = default;
};

// An IPv4 or IPv6 socket address; empty for any other family.
std::optional<Endpoint> fromSockaddr(sockaddr const* address, socklen_t length);
// gRPC's name of a TCP peer: "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT" (percent-encoded or not).
std::optional<Endpoint> fromGrpcPeer(std::string const& peer);
// "127.0.0.1:PORT", "[::1]:PORT".
std::string toString(Endpoint const& endpoint);

bool loopback(Endpoint const& endpoint);
// A loopback address or one of this machine's interface addresses (read at most every few
// seconds).
bool ownAddress(Endpoint const& endpoint);

// The uid that owns the connected TCP socket of this network namespace whose local end is
// `local` and whose far end is `remote`: one exact look-up by both ends (sock_diag), which a
// flood of other connections cannot make miss. Empty when there is no such socket, or when no
// file holds it any more (closed by its owner): such a socket is nobody's.
std::optional<unsigned> owner(Endpoint const& local, Endpoint const& remote);

// The uids owning the listening TCP sockets of this network namespace that would take a
// connection to `to`: those bound to its very address, or, when there are none, the wildcard
// ones (0.0.0.0, ::) that cover it. Empty when nothing listens there. Throws a zorv::Error when
// the kernel cannot be asked.
std::vector<unsigned> listenerOwners(Endpoint const& to);

// How a gRPC channel without TLS to `target` ("HOST:PORT", "[V6]:PORT", "dns:///HOST:PORT",
// "ipv4:A:PORT[,A:PORT...]", "ipv6:[A]:PORT[,...]") is dialled. A plain channel proves nothing
// about its peer, and any local account may listen on a port above 1023 of an address the
// name gives, so every connection it makes to this machine is checked (see connectChecked):
// `local` holds the addresses of this machine that the target gives (a wildcard one, 0.0.0.0 or
// ::, stands for the loopback address that a connection to it reaches), in the resolver's
// order but with the first whose listener is root's or this process's own account in front;
// `target` is that first one as an explicit "ipv4:A:PORT" / "ipv6:[A]:PORT", so that gRPC never
// resolves the name again itself. Throws a zorv::Error naming the address and the uid when only
// other accounts' programs listen there. A target that reaches no address of this machine
// comes back as it is with `local` empty; so do unix sockets and other schemes.
struct PlainRoute {
    std::string target;
    std::vector<Endpoint> local;
};
PlainRoute plainRoute(std::string const& target);
// plainRoute(target).target.
std::string plainTarget(std::string const& target);

// Connects `fd`, a TCP socket not yet connected (non-blocking or not), to the first of
// `candidates` whose listener is root's or this process's own account, and checks that the
// socket that accepted it is one of theirs too before anything is written: the kernel hands a
// connection to whoever listens at that moment, whatever was looked up before. Addresses where
// another account listens are passed over and never connected to. Empty when `fd` is connected
// to such a peer; otherwise the reason, with the address and the uid where another account's
// program was found (the socket is then left unconnected or reset, and no byte was sent).
// Ends by `within`.
std::string connectChecked(int fd, std::vector<Endpoint> const& candidates, std::chrono::milliseconds within);

// The reason the last checked connection of a channel dialled at `dialled` was refused, while
// no later one of it succeeded; empty otherwise. Lets a call's error say why it could not
// connect.
std::string refusalFor(Endpoint const& dialled);

} // namespace zorv::sockdiag
