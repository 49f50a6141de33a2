#pragma once

// TCP connections as the kernel sees them: whose socket an end is, and whether an address is
// one of this machine's own.

#include <sys/socket.h>

#include <array>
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

// The target to dial for a gRPC channel without TLS to `target` ("HOST:PORT", "[V6]:PORT",
// "dns:///HOST:PORT", "ipv4:..."/"ipv6:..."). A plain channel proves nothing about its peer, and
// any local account may listen on a port above 1023 of an address the name gives: of the
// addresses that are this machine's own, the first (in the resolver's order) whose listener is
// root's or this process's own account is returned as an explicit "ipv4:A:PORT" /
// "ipv6:[A]:PORT", so that gRPC never resolves the name again itself. Throws a zorv::Error naming
// the address and the uid when only other accounts' programs listen there. A target that
// reaches no address of this machine, or one where nothing listens yet, comes back as it is;
// so do unix sockets and other schemes.
std::string plainTarget(std::string const& target);

} // namespace zorv::sockdiag
