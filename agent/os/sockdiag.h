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
    // The interface index of a zoned IPv6 address ("fe80::1%eth0"); 0 without a zone.
    unsigned scope = 0;
    bool operator==(Endpoint const&) const = default;
};

// An IPv4 or IPv6 socket address; empty for any other family.
std::optional<Endpoint> fromSockaddr(sockaddr const* address, socklen_t length);
// gRPC's name of a TCP peer: "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT", "ipv6:[fe80::1%2]:PORT"
// (percent-encoded or not).
std::optional<Endpoint> fromGrpcPeer(std::string const& peer);
// "127.0.0.1:PORT", "[::1]:PORT", "[fe80::1%eth0]:PORT".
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

// How a gRPC channel without TLS to `target` is dialled. A plain channel proves nothing about
// its peer, and any local account may listen on a port above 1023 of an address a name gives,
// so every connection it makes to this machine is checked (see connectChecked), and each
// connection is made where the target leads at that time: a name is resolved again for each
// one, here and not by gRPC.
//
// The forms taken: "HOST:PORT", "[V6]:PORT", "[V6%ZONE]:PORT" (the zone also written "%25ZONE"),
// "dns:///HOST:PORT", "dns:HOST:PORT", gRPC's address lists "ipv4:A:PORT[,B:PORT...]" and
// "ipv6:[A]:PORT[,[B]:PORT...]", and unix sockets ("unix:PATH", "unix-abstract:NAME"), which
// are dialled as given. A host is a name of letters, digits, '.', '-' and '_' or an address, a
// port a plain number from 1 to 65535. Anything else (a port with a sign, a leading zero or
// more after it, a percent-encoded name, another scheme or a DNS server of its own) is refused
// before any connection: gRPC reads some of those forms in its own way, so a check of what
// this code read would not be a check of what gRPC dials.
//
// `target` is what gRPC is given: an explicit "ipv4:A:PORT" / "ipv6:[A]:PORT" (the address the
// target leads to now, this machine's that root or this account listens on first), so that gRPC
// never resolves anything itself; its connections are all made by connectRoute. Of this
// machine's addresses that the target gives now (a wildcard one, 0.0.0.0 or ::, stands for the
// loopback address that a connection to it reaches), the first whose listener is root's or this
// process's own account is the one pinned.
//
// Throws a zorv::Error (invalid_argument) naming the target and what to write instead when it
// is no form taken here, and one (permission_denied) naming the address and the uid when only
// other accounts' programs listen where it leads. A unix socket comes back as it is, with no
// host and no addresses.
struct PlainRoute {
    std::string target;
    // Read again for each connection: the name to resolve, or the addresses given.
    std::string host;
    std::vector<Endpoint> given;
    unsigned port = 0;
    // The address in `target`: gRPC names it in a failed connection's error.
    Endpoint dialled;

    bool unixSocket() const { return host.empty() && given.empty(); }
};
PlainRoute plainRoute(std::string const& target);
// plainRoute(target).target.
std::string plainTarget(std::string const& target);

// Connects `fd` (a TCP socket of gRPC's, not yet connected) where `route` leads now: the name
// resolved again. To this machine only through connectChecked; to other machines' addresses
// unchecked, as nothing here can tell who listens there (left to gRPC's own connect when the one
// address it dials is all there is, and otherwise connected here to the first that takes it). Empty when the
// socket is connected or left to gRPC; otherwise the reason, also kept for refusalFor under
// `route.dialled`.
std::string connectRoute(int fd, PlainRoute const& route, std::chrono::milliseconds within);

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
