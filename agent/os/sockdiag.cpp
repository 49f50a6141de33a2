#include "os/sockdiag.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "os/errors/error.h"

namespace zorv::sockdiag {

namespace {

Endpoint mapped(in_addr const& v4, unsigned port) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &v4, 4);
    e.port = port;
    return e;
}

bool isMapped(Endpoint const& e) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(e.address.data(), prefix, 12) == 0;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            if (std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &value) == 1) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<unsigned> portOf(std::string const& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return {};
    unsigned const port = static_cast<unsigned>(std::stoul(text));
    if (port == 0 || port > 65535) return {};
    return port;
}

// The interface addresses, read again when older than a few seconds; the last good reading
// stands while a new one fails (no descriptor to spare, for instance).
class OwnAddresses {
public:
    bool has(Endpoint const& e) {
        std::lock_guard lock(m_mutex);
        auto const now = std::chrono::steady_clock::now();
        if (!m_read || now - m_readAt > std::chrono::seconds(5)) refresh(now);
        for (auto const& a : m_addresses)
            if (a == e.address) return true;
        return false;
    }

private:
    void refresh(std::chrono::steady_clock::time_point now) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return;
        m_addresses.clear();
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            auto const family = i->ifa_addr->sa_family;
            socklen_t const length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (family != AF_INET && family != AF_INET6) continue;
            if (auto e = fromSockaddr(i->ifa_addr, length)) m_addresses.push_back(e->address);
        }
        ::freeifaddrs(list);
        m_read = true;
        m_readAt = now;
    }

    std::mutex m_mutex;
    bool m_read = false;
    std::chrono::steady_clock::time_point m_readAt;
    std::vector<std::array<unsigned char, 16>> m_addresses;
};

struct Listener {
    Endpoint local;
    unsigned uid = 0;
    bool v6only = false;
    bool held = true;
};

// One sock_diag socket, kept open: a look-up needs no descriptor of its own, so it works while
// the process has none to spare.
class Diag {
public:
    std::optional<unsigned> owner(Endpoint const& local, Endpoint const& remote) {
        return retried([&](bool& broken) { return ask(local, remote, broken); });
    }

    // The listening sockets on `port` of both families; empty when the kernel cannot be asked.
    std::optional<std::vector<Listener>> listening(unsigned port) {
        return retried([&](bool& broken) -> std::optional<std::vector<Listener>> {
            std::vector<Listener> found;
            // A dump that did not end as it should is asked again on a new socket.
            if (dump(AF_INET, port, found, broken) && dump(AF_INET6, port, found, broken)) return found;
            broken = true;
            return {};
        });
    }

private:
    // One question on the kept socket, asked again once on a new one when the socket failed
    // (`ask` sets its flag); empty when no socket can be had.
    template <typename Ask>
    auto retried(Ask&& ask) -> decltype(ask(std::declval<bool&>())) {
        std::lock_guard lock(m_mutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0) m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (m_fd < 0) return {};
            bool broken = false;
            auto answer = ask(broken);
            if (!broken) return answer;
            ::close(m_fd);
            m_fd = -1;
        }
        return {};
    }

    // Sends one request under a new sequence number; false when the socket failed.
    bool sent(inet_diag_req_v2 const& request, std::uint16_t flags) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = flags;
        message.header.nlmsg_seq = ++m_sequence;
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
    }

    // One read of answers, waiting at most a second; below 0 when the socket failed.
    ssize_t received(char* buffer, std::size_t size) {
        timeval timeout{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return ::recv(m_fd, buffer, size, 0);
    }

    // Appends the family's listeners on `port`; false when the dump did not end as it should.
    bool dump(int family, unsigned port, std::vector<Listener>& found, bool& broken) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << TCP_LISTEN;
        if (!sent(request, NLM_F_REQUEST | NLM_F_DUMP)) {
            broken = true;
            return false;
        }
        alignas(nlmsghdr) char buffer[32768];
        // A dump comes in as many parts as it needs.
        for (int reads = 0; reads < 4096; ++reads) {
            auto const n = received(buffer, sizeof buffer);
            if (n < 0) {
                broken = true;
                return false;
            }
            auto length = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_seq != m_sequence) continue;
                if (h->nlmsg_type == NLMSG_DONE) return true;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                auto const* d = static_cast<inet_diag_msg const*>(NLMSG_DATA(h));
                if (d->idiag_state != TCP_LISTEN || ntohs(d->id.idiag_sport) != port) continue;
                Listener l;
                if (family == AF_INET) {
                    in_addr v4{};
                    std::memcpy(&v4, d->id.idiag_src, 4);
                    l.local = mapped(v4, port);
                } else {
                    std::memcpy(l.local.address.data(), d->id.idiag_src, 16);
                    l.local.port = port;
                    auto rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
                    for (auto const* a = reinterpret_cast<rtattr const*>(d + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest))
                        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                            l.v6only = *static_cast<unsigned char const*>(RTA_DATA(a)) != 0;
                }
                l.uid = d->idiag_uid;
                l.held = d->idiag_inode != 0;
                found.push_back(l);
            }
        }
        return false;
    }

    std::optional<unsigned> ask(Endpoint const& local, Endpoint const& remote, bool& broken) {
        bool const v4 = isMapped(local) && isMapped(remote);
        inet_diag_req_v2 r{};
        r.sdiag_family = v4 ? AF_INET : AF_INET6;
        r.sdiag_protocol = IPPROTO_TCP;
        r.idiag_states = ~0u;
        r.id.idiag_sport = htons(static_cast<std::uint16_t>(local.port));
        r.id.idiag_dport = htons(static_cast<std::uint16_t>(remote.port));
        if (v4) {
            std::memcpy(&r.id.idiag_src[0], local.address.data() + 12, 4);
            std::memcpy(&r.id.idiag_dst[0], remote.address.data() + 12, 4);
        } else {
            std::memcpy(r.id.idiag_src, local.address.data(), 16);
            std::memcpy(r.id.idiag_dst, remote.address.data(), 16);
        }
        r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (!sent(r, NLM_F_REQUEST)) {
            broken = true;
            return {};
        }
        // The answer to this request only: a late answer to an earlier one is skipped.
        alignas(nlmsghdr) char buffer[8192];
        for (int reads = 0; reads < 8; ++reads) {
            auto const n = received(buffer, sizeof buffer);
            if (n < 0) {
                broken = true;
                return {};
            }
            auto length = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_seq != m_sequence) continue;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};  // NLMSG_ERROR: no such socket
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
                auto const* found = static_cast<inet_diag_msg const*>(NLMSG_DATA(h));
                // The exact look-up falls back to a listener on the local end; only the
                // connected socket itself answers.
                if (found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT) return {};
                if (found->id.idiag_dport != r.id.idiag_dport || found->id.idiag_sport != r.id.idiag_sport) return {};
                // A socket that no file holds any more (its owner closed it: FIN_WAIT1,
                // FIN_WAIT2, CLOSING, LAST_ACK) or never held (a request still in SYN_RECV) has
                // no owner; the kernel reports uid 0 for it, which is not root's.
                if (found->idiag_inode == 0) return {};
                return found->idiag_uid;
            }
        }
        return {};
    }

    std::mutex m_mutex;
    int m_fd = -1;
    std::uint32_t m_sequence = 0;
};

} // namespace

std::optional<Endpoint> fromSockaddr(sockaddr const* address, socklen_t length) {
    if (!address) return {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return mapped(v4.sin_addr, ntohs(v4.sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        Endpoint e;
        std::memcpy(e.address.data(), &v6.sin6_addr, 16);
        e.port = ntohs(v6.sin6_port);
        return e;
    }
    return {};
}

std::optional<Endpoint> fromGrpcPeer(std::string const& peer) {
    std::string const text = percentDecoded(peer);
    if (text.rfind("ipv4:", 0) == 0) {
        auto const colon = text.rfind(':');
        if (colon <= 5) return {};
        in_addr v4{};
        auto const port = portOf(text.substr(colon + 1));
        if (!port || ::inet_pton(AF_INET, text.substr(5, colon - 5).c_str(), &v4) != 1) return {};
        return mapped(v4, *port);
    }
    if (text.rfind("ipv6:[", 0) == 0) {
        auto const close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        auto const port = portOf(text.substr(close + 2));
        Endpoint e;
        // A zone ("fe80::1%eth0") is no address of a connection that this check can name.
        if (!port || ::inet_pton(AF_INET6, text.substr(6, close - 6).c_str(), e.address.data()) != 1) return {};
        e.port = *port;
        return e;
    }
    return {};
}

std::string toString(Endpoint const& endpoint) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMapped(endpoint)) {
        ::inet_ntop(AF_INET, endpoint.address.data() + 12, text, sizeof text);
        return std::string(text) + ":" + std::to_string(endpoint.port);
    }
    ::inet_ntop(AF_INET6, endpoint.address.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(endpoint.port);
}

bool loopback(Endpoint const& e) {
    static constexpr std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (e.address == one) return true;
    return isMapped(e) && e.address[12] == 127;
}

bool ownAddress(Endpoint const& endpoint) {
    if (loopback(endpoint)) return true;
    static OwnAddresses addresses;
    return addresses.has(endpoint);
}

namespace {

Diag& diag() {
    static Diag instance;
    return instance;
}

bool isWildcard(Endpoint const& e) {
    static constexpr std::array<unsigned char, 16> none{};
    if (e.address == none) return true;
    return isMapped(e) && e.address[12] == 0 && e.address[13] == 0 && e.address[14] == 0 && e.address[15] == 0;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The addresses a name gives, in the resolver's order, each once. "localhost" and names below
// it always give both loopback addresses: gRPC's resolver answers them so whatever the hosts
// file says.
std::vector<Endpoint> resolved(std::string const& host, unsigned port) {
    std::vector<Endpoint> out;
    auto add = [&out](Endpoint const& e) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0) {
        for (addrinfo* i = list; i; i = i->ai_next)
            if (auto e = fromSockaddr(i->ai_addr, i->ai_addrlen)) add(*e);
        ::freeaddrinfo(list);
    }
    auto const name = lower(host);
    if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0)) {
        Endpoint v6;
        v6.address[15] = 1;
        v6.port = port;
        add(v6);
        in_addr v4{};
        v4.s_addr = htonl(INADDR_LOOPBACK);
        add(mapped(v4, port));
    }
    return out;
}

std::string explicitTarget(Endpoint const& e) {
    return (isMapped(e) ? "ipv4:" : "ipv6:") + toString(e);
}

// "HOST:PORT" or "[V6]:PORT"; false for anything else.
bool splitHostPort(std::string const& text, std::string& host, unsigned& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        auto const close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        auto const colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    auto const p = portOf(portText);
    if (!p) return false;
    port = *p;
    return true;
}

} // namespace

std::optional<unsigned> owner(Endpoint const& local, Endpoint const& remote) {
    return diag().owner(local, remote);
}

std::vector<unsigned> listenerOwners(Endpoint const& to) {
    auto const all = diag().listening(to.port);
    if (!all)
        throw Error(std::errc::io_error, "Cannot ask the kernel which program listens on " + toString(to) +
                                             ", so a call without TLS is not made there");
    bool const v4 = isMapped(to);
    std::vector<unsigned> exact;
    std::vector<unsigned> wildcard;
    for (auto const& l : *all) {
        // A listener no file holds takes no connection of anyone's.
        if (!l.held) continue;
        if (l.local.address == to.address) {
            exact.push_back(l.uid);
        } else if (isWildcard(l.local)) {
            // ::ffff:0.0.0.0 is 0.0.0.0, IPv4 only; :: takes IPv4 as well unless it is IPv6 only.
            bool const v4Wildcard = isMapped(l.local);
            if (v4 ? (v4Wildcard || !l.v6only) : !v4Wildcard) wildcard.push_back(l.uid);
        }
    }
    // The kernel hands a connection to a socket bound to its address before a wildcard one.
    return exact.empty() ? wildcard : exact;
}

namespace {

// Where a connection to `e` goes: to a wildcard address (0.0.0.0, ::, ::ffff:0.0.0.0) the
// kernel connects the loopback address of its family.
Endpoint reached(Endpoint e) {
    if (!isWildcard(e)) return e;
    if (isMapped(e)) e.address[12] = 127;
    e.address[15] = 1;
    return e;
}

// The addresses of a target, in its order; empty when it is no TCP target of a form known here.
std::optional<std::vector<Endpoint>> addressesOf(std::string const& target) {
    std::string rest = target;
    if (rest.rfind("dns:///", 0) == 0) {
        rest = rest.substr(7);
    } else if (rest.rfind("dns://", 0) == 0) {
        auto const slash = rest.find('/', 6);
        if (slash == std::string::npos) return {};
        rest = rest.substr(slash + 1);
    } else if (rest.rfind("dns:", 0) == 0) {
        rest = rest.substr(4);
    }
    std::vector<Endpoint> addresses;
    if (rest.rfind("ipv4:", 0) == 0 || rest.rfind("ipv6:", 0) == 0) {
        // gRPC's list form: "ipv4:A:PORT,B:PORT"; each of them is checked as a single one is.
        auto const scheme = rest.substr(0, 5);
        std::size_t from = 5;
        for (;;) {
            auto const comma = rest.find(',', from);
            auto const e = fromGrpcPeer(scheme + rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            // gRPC refuses a list with an address it cannot read: such a channel never connects.
            if (!e) return {};
            addresses.push_back(*e);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        return addresses;
    }
    std::string host;
    unsigned port = 0;
    // A unix socket, another scheme, a name without a port: not a TCP address of ours to check.
    if (!splitHostPort(rest, host, port)) return {};
    return resolved(host, port);
}

std::string heldText(Endpoint const& e, unsigned uid) {
    return toString(e) + " is held by a program of another account (uid " + std::to_string(uid) +
           "), so no call without TLS is made to it; stop that program, or move the agent to a port that "
           "no other account listens on";
}

std::optional<unsigned> foreignOwner(std::vector<unsigned> const& owners) {
    uid_t const self = ::geteuid();
    for (auto uid : owners)
        if (uid != 0 && uid != self) return uid;
    return {};
}

// Waits for `fd`'s connection attempt to end; 0 or an errno value.
int connectWithin(int fd, Endpoint const& to, int domain, std::chrono::steady_clock::time_point deadline) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (domain == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(to.port));
        std::memcpy(&a.sin_addr, to.address.data() + 12, 4);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(to.port));
        std::memcpy(&a.sin6_addr, to.address.data(), 16);
        length = sizeof a;
    }
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int result = 0;
    int r = 0;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) result = errno;
    if (result == EINPROGRESS) {
        // Once it is made the attempt is left as it is: the next connect() of the socket (gRPC's
        // own) then says it succeeded.
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) break;
        }
        if (ready < 0) {
            result = errno;
        } else if (ready == 0) {
            result = ETIMEDOUT;
        } else {
            socklen_t size = sizeof result;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
        }
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags);
    return result;
}

// Undoes a connection attempt of `fd` (a made connection is reset), so that it can connect
// elsewhere.
void disconnect(int fd) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspecified, sizeof unspecified);
}

// The uid owning the socket that accepted `fd`'s connection, once it is accepted: until then
// the kernel keeps it in the listener's queue with no owner to tell. Empty when the peer went,
// or did not accept before the deadline.
std::optional<unsigned> acceptedBy(int fd, std::chrono::steady_clock::time_point deadline) {
    sockaddr_storage here{};
    sockaddr_storage there{};
    socklen_t hereLength = sizeof here;
    socklen_t thereLength = sizeof there;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &hereLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &thereLength) != 0)
        return {};
    auto const local = fromSockaddr(reinterpret_cast<sockaddr const*>(&here), hereLength);
    auto const remote = fromSockaddr(reinterpret_cast<sockaddr const*>(&there), thereLength);
    if (!local || !remote) return {};
    // An agent accepts within microseconds: look again soon, then less often.
    std::chrono::microseconds pause{50};
    for (;;) {
        // The far end's socket: its local end is our remote one.
        if (auto uid = owner(*remote, *local)) return uid;
        auto const left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        auto const wait = std::min(pause, left);
        timespec const timeout{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
        pollfd p{fd, POLLRDHUP, 0};
        int const ready = ::ppoll(&p, 1, &timeout, nullptr);
        if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return {};
        pause = std::min(pause * 2, std::chrono::microseconds(16000));
    }
}

// The last refusal of each checked channel, by the address it dials; a few dozen at most.
class Refusals {
public:
    void note(Endpoint const& dialled, std::string const& why) {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](auto const& e) { return e.first == dialled; });
        if (why.empty()) {
            if (it != m_entries.end()) m_entries.erase(it);
            return;
        }
        if (it != m_entries.end()) {
            it->second = why;
            return;
        }
        if (m_entries.size() >= 64) m_entries.erase(m_entries.begin());
        m_entries.emplace_back(dialled, why);
    }
    std::string of(Endpoint const& dialled) {
        std::lock_guard lock(m_mutex);
        for (auto const& e : m_entries)
            if (e.first == dialled) return e.second;
        return {};
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<Endpoint, std::string>> m_entries;
};

Refusals& refusals() {
    static auto* instance = new Refusals;
    return *instance;
}

} // namespace

PlainRoute plainRoute(std::string const& target) {
    auto const addresses = addressesOf(target);
    if (!addresses) return {target, {}};
    // Addresses that are not this machine's are not dialled beside ours: a name or list that
    // gives both is taken for this machine.
    std::vector<Endpoint> local;
    for (auto const& given : *addresses) {
        auto const e = reached(given);
        if (ownAddress(e) && std::find(local.begin(), local.end(), e) == local.end()) local.push_back(e);
    }
    if (local.empty()) return {target, {}};

    std::optional<Endpoint> foreign;
    unsigned foreignUid = 0;
    for (auto it = local.begin(); it != local.end(); ++it) {
        auto const owners = listenerOwners(*it);
        if (owners.empty()) continue;
        if (auto const other = foreignOwner(owners)) {
            if (!foreign) {
                foreign = *it;
                foreignUid = *other;
            }
            continue;
        }
        std::rotate(local.begin(), it, it + 1);
        return {explicitTarget(local.front()), local};
    }
    if (foreign)
        throw Error(std::errc::permission_denied,
                    toString(*foreign) + ", where " + target + " leads, is held by a program of another account (uid " +
                        std::to_string(foreignUid) + "), so no call without TLS is made to it: stop that program, or "
                        "move the agent to a port that no other account listens on");
    // Nothing listens yet: each connection is checked when it is made.
    return {explicitTarget(local.front()), local};
}

std::string plainTarget(std::string const& target) { return plainRoute(target).target; }

std::string connectChecked(int fd, std::vector<Endpoint> const& candidates, std::chrono::milliseconds within) {
    auto const deadline = std::chrono::steady_clock::now() + within;
    std::string why = [&]() -> std::string {
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6))
            return "not a TCP socket of IPv4 or IPv6";
        int v6only = 0;
        size = sizeof v6only;
        if (domain == AF_INET6) ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size);
        std::string held;
        std::string failed;
        bool tried = false;
        for (auto const& c : candidates) {
            bool const v4 = isMapped(c);
            if (domain == AF_INET ? !v4 : (v4 && v6only)) continue;
            std::vector<unsigned> owners;
            try {
                owners = listenerOwners(c);
            } catch (Error const& e) {
                return e.what();
            }
            if (auto const other = foreignOwner(owners)) {
                if (held.empty()) held = heldText(c, *other);
                continue;
            }
            // Root's or our own listens there, or nothing yet: connect, and see who took it.
            if (tried) disconnect(fd);
            tried = true;
            if (int const e = connectWithin(fd, c, domain, deadline); e != 0) {
                if (failed.empty()) failed = toString(c) + ": " + std::strerror(e);
                continue;
            }
            auto const uid = acceptedBy(fd, deadline);
            if (!uid) {
                if (failed.empty()) failed = toString(c) + ": the connection was not accepted in time";
                continue;
            }
            if (*uid == 0 || *uid == ::geteuid()) return {};
            if (held.empty()) held = heldText(c, *uid);
        }
        if (tried) disconnect(fd);
        if (!held.empty()) return held;
        if (!failed.empty()) return failed;
        return "no address to connect to";
    }();
    if (!candidates.empty()) refusals().note(candidates.front(), why);
    return why;
}

std::string refusalFor(Endpoint const& dialled) { return refusals().of(dialled); }

} // namespace zorv::sockdiag
