#include "os/sockdiag.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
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

// A port as gRPC's peers write it: 1 to 5 digits, no sign, no leading zero, 1 to 65535.
std::optional<unsigned> portOf(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
    if (text.front() == '0') return {};
    unsigned const port = static_cast<unsigned>(std::stoul(std::string(text)));
    if (port == 0 || port > 65535) return {};
    return port;
}

// An interface by name or index; 0 when there is none such.
unsigned interfaceIndex(std::string const& zone) {
    if (zone.empty()) return 0;
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        if (zone.size() > 9) return 0;
        unsigned const index = static_cast<unsigned>(std::stoul(zone));
        char name[IF_NAMESIZE] = {};
        return ::if_indextoname(index, name) ? index : 0;
    }
    return ::if_nametoindex(zone.c_str());
}

// An IPv6 literal with an optional zone ("fe80::1%eth0", "fe80::1%2"); empty when it is none.
// `zoneWhy` says what was wrong with a zone.
std::optional<Endpoint> v6Literal(std::string const& text, std::string* zoneWhy = nullptr) {
    Endpoint e;
    auto const percent = text.find('%');
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), e.address.data()) != 1) return {};
    if (percent == std::string::npos) return e;
    auto const zone = text.substr(percent + 1);
    e.scope = interfaceIndex(zone);
    if (e.scope == 0) {
        if (zoneWhy) *zoneWhy = "no interface of this machine is named \"" + zone + "\"";
        return {};
    }
    return e;
}

// The interface addresses, read again when older than a few seconds; the last good reading
// stands while a new one fails (no descriptor to spare, for instance).
class OwnAddresses {
public:
    // `fresh`: an address not found is looked for in a new reading, so that one added a moment
    // ago counts at once.
    bool has(Endpoint const& e, bool fresh) {
        std::lock_guard lock(m_mutex);
        auto const now = std::chrono::steady_clock::now();
        if (!m_read || now - m_readAt > std::chrono::seconds(5)) refresh(now);
        if (found(e)) return true;
        if (!fresh || now == m_readAt) return false;
        // Not read: counted as ours, and so checked, which another machine's never passes.
        if (!refresh(now)) return true;
        return found(e);
    }

private:
    bool found(Endpoint const& e) const {
        for (auto const& a : m_addresses)
            if (a == e.address) return true;
        return false;
    }

    bool refresh(std::chrono::steady_clock::time_point now) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return false;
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
        return true;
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
        // A zoned connection's sockets are bound to its interface; the look-up names it.
        r.id.idiag_if = local.scope ? local.scope : remote.scope;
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
        e.scope = v6.sin6_scope_id;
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
        auto const port = portOf(std::string_view(text).substr(colon + 1));
        if (!port || ::inet_pton(AF_INET, text.substr(5, colon - 5).c_str(), &v4) != 1) return {};
        return mapped(v4, *port);
    }
    if (text.rfind("ipv6:[", 0) == 0) {
        auto const close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        auto const port = portOf(std::string_view(text).substr(close + 2));
        if (!port) return {};
        auto e = v6Literal(text.substr(6, close - 6));
        if (!e) return {};
        e->port = *port;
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
    std::string zone;
    if (endpoint.scope != 0) {
        char name[IF_NAMESIZE] = {};
        zone = "%" + std::string(::if_indextoname(endpoint.scope, name) ? name : std::to_string(endpoint.scope).c_str());
    }
    return "[" + std::string(text) + zone + "]:" + std::to_string(endpoint.port);
}

bool loopback(Endpoint const& e) {
    static constexpr std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (e.address == one) return true;
    return isMapped(e) && e.address[12] == 127;
}

namespace {

OwnAddresses& ownAddresses() {
    static OwnAddresses addresses;
    return addresses;
}

// For a connection about to be made: an address of this machine is never taken for another's,
// however new it is.
bool ownAddressNow(Endpoint const& endpoint) { return loopback(endpoint) || ownAddresses().has(endpoint, true); }

} // namespace

bool ownAddress(Endpoint const& endpoint) { return loopback(endpoint) || ownAddresses().has(endpoint, false); }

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

// The addresses a name gives, in the resolver's order, each once; `why` says why there are none
// when the resolver failed. "localhost" and names below it always give both loopback
// addresses, whatever the hosts file says: gRPC's resolver answers them so.
std::vector<Endpoint> resolved(std::string const& host, unsigned port, std::string* why = nullptr) {
    std::vector<Endpoint> out;
    auto add = [&out](Endpoint const& e) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int const failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); failed == 0) {
        for (addrinfo* i = list; i; i = i->ai_next)
            if (auto e = fromSockaddr(i->ai_addr, i->ai_addrlen)) add(*e);
        ::freeaddrinfo(list);
    } else if (why) {
        *why = failed == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(failed);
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

// What a plain target names, as read here: a host name to resolve, addresses, or a unix socket.
struct ReadTarget {
    std::string host;
    std::vector<Endpoint> given;
    unsigned port = 0;
    bool unixSocket = false;
};

constexpr char kForms[] =
    "HOST:PORT, [IPv6]:PORT, dns:///HOST:PORT, ipv4:A:PORT[,B:PORT...], ipv6:[A]:PORT[,[B]:PORT...] or unix:PATH";

Error unreadable(std::string const& target, std::string const& what) {
    return Error(std::errc::invalid_argument, "cannot tell where " + target +
                                                  " leads, so no call without TLS is made to it; " + what);
}

std::string portAdvice(std::string_view port) {
    return "write the port as a number from 1 to 65535, without a sign, a leading zero or anything after it (not \"" +
           std::string(port) + "\")";
}

// "[V6]" or "[V6%ZONE]" (the zone also "%25ZONE", as a URI writes it), without its brackets.
Endpoint bracketed(std::string const& target, std::string const& inside) {
    std::string text = inside;
    if (auto const percent = text.find('%'); percent != std::string::npos && text.compare(percent, 3, "%25") == 0)
        text.erase(percent + 1, 2);
    std::string zoneWhy;
    auto e = v6Literal(text, &zoneWhy);
    if (!e) {
        if (!zoneWhy.empty()) throw unreadable(target, zoneWhy);
        throw unreadable(target, "\"" + inside + "\" is no IPv6 address");
    }
    return *e;
}

// "HOST:PORT" or "[V6]:PORT" of `target`.
void hostAndPort(std::string const& target, std::string const& text, ReadTarget& out) {
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto const close = text.find(']');
        if (close == std::string::npos) throw unreadable(target, "an IPv6 address in brackets lacks its \"]\"");
        if (close + 1 >= text.size() || text[close + 1] != ':') throw unreadable(target, "give its port: [IPv6]:PORT");
        out.given.push_back(bracketed(target, text.substr(1, close - 1)));
        portText = std::string_view(text).substr(close + 2);
    } else {
        auto const colon = text.find(':');
        if (colon == std::string::npos) throw unreadable(target, "give its port: HOST:PORT");
        if (text.find(':', colon + 1) != std::string::npos)
            throw unreadable(target, "write an IPv6 address in brackets and its port after them: [IPv6]:PORT");
        std::string const host = text.substr(0, colon);
        if (host.empty()) throw unreadable(target, "give its host: HOST:PORT");
        if (host.size() > 253 || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") != std::string::npos ||
            host.front() == '-' || host.front() == '.')
            throw unreadable(target, "a host is a name of letters, digits, '.', '-' and '_', or an address (not \"" + host + "\")");
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) out.given.push_back(mapped(v4, 0));
        else out.host = host;
        portText = std::string_view(text).substr(colon + 1);
    }
    auto const port = portOf(portText);
    if (!port) throw unreadable(target, portAdvice(portText));
    out.port = *port;
    for (auto& e : out.given) e.port = *port;
}

// gRPC's address list: "ipv4:A:PORT,B:PORT" or "ipv6:[A]:PORT,[B]:PORT".
void addressList(std::string const& target, ReadTarget& out) {
    bool const v4 = target.rfind("ipv4:", 0) == 0;
    std::size_t from = 5;
    for (;;) {
        auto const comma = target.find(',', from);
        auto const item = target.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        Endpoint e;
        std::string_view portText;
        if (v4) {
            auto const colon = item.find(':');
            in_addr address{};
            if (colon == std::string::npos || ::inet_pton(AF_INET, item.substr(0, colon).c_str(), &address) != 1)
                throw unreadable(target, "\"" + item + "\" is no IPv4 address and port (A.B.C.D:PORT)");
            e = mapped(address, 0);
            portText = std::string_view(item).substr(colon + 1);
        } else {
            auto const close = item.find(']');
            if (item.empty() || item.front() != '[' || close == std::string::npos || close + 1 >= item.size() || item[close + 1] != ':')
                throw unreadable(target, "\"" + item + "\" is no IPv6 address in brackets and port ([A]:PORT)");
            e = bracketed(target, item.substr(1, close - 1));
            portText = std::string_view(item).substr(close + 2);
        }
        auto const port = portOf(portText);
        if (!port) throw unreadable(target, portAdvice(portText));
        e.port = *port;
        out.given.push_back(e);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    out.port = out.given.front().port;
}

// Reads `target` in the forms this code takes (see plainRoute), or throws naming what is wrong.
ReadTarget readTarget(std::string const& target) {
    ReadTarget out;
    if (target.rfind("unix:", 0) == 0 || target.rfind("unix-abstract:", 0) == 0) {
        out.unixSocket = true;
        return out;
    }
    if (target.empty()) throw unreadable("\"\"", "give the agent's address, HOST:PORT");
    if (target.find_first_of(" \t\r\n") != std::string::npos)
        throw unreadable(target, "an address has no spaces in it");
    if (target.rfind("ipv4:", 0) == 0 || target.rfind("ipv6:", 0) == 0) {
        addressList(target, out);
        return out;
    }
    // A host never holds a comma: a list is gRPC's own form, and the advice says which.
    if (target.find(',') != std::string::npos)
        throw unreadable(target, "write a list of addresses as ipv4:A:PORT,B:PORT or ipv6:[A]:PORT,[B]:PORT");
    std::string rest = target;
    if (rest.rfind("dns:", 0) == 0) {
        rest = rest.substr(4);
        if (rest.rfind("//", 0) == 0) {
            if (rest.rfind("///", 0) != 0)
                throw unreadable(target, "a DNS server of its own is not asked here: write dns:///HOST:PORT or HOST:PORT");
            rest = rest.substr(3);
        }
    } else if (auto const colon = target.find(':'); colon != std::string::npos && target.compare(colon, 3, "://") == 0) {
        throw unreadable(target, "take one of " + std::string(kForms));
    }
    hostAndPort(target, rest, out);
    return out;
}

std::string explicitTarget(Endpoint const& e) {
    if (isMapped(e)) return "ipv4:" + toString(e);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, e.address.data(), text, sizeof text);
    // gRPC's own spelling of a zone, a percent-encoded "%" and the interface's index.
    std::string const zone = e.scope ? "%25" + std::to_string(e.scope) : "";
    return "ipv6:[" + std::string(text) + zone + "]:" + std::to_string(e.port);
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
        a.sin6_scope_id = to.scope;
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

namespace {

// This machine's addresses among `addresses` (wildcards as the loopback address they reach), each
// once, and the others.
void split(std::vector<Endpoint> const& addresses, std::vector<Endpoint>& local, std::vector<Endpoint>& remote) {
    for (auto const& given : addresses) {
        auto const e = reached(given);
        if (ownAddressNow(e)) {
            if (std::find(local.begin(), local.end(), e) == local.end()) local.push_back(e);
        } else if (std::find(remote.begin(), remote.end(), given) == remote.end()) {
            remote.push_back(given);
        }
    }
}

// Connects `fd` to the first of `candidates` (this machine's) whose listener is root's or ours
// and that turns out to be theirs once it has accepted; empty then, else why not.
// The socket's family, AF_INET or AF_INET6; 0 for any other.
int tcpDomain(int fd) {
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6)) return 0;
    return domain;
}

constexpr char kNotTcp[] = "not a TCP socket of IPv4 or IPv6";

std::string checkedOver(int fd, std::vector<Endpoint> const& candidates, std::chrono::steady_clock::time_point deadline) {
    int const domain = tcpDomain(fd);
    if (!domain) return kNotTcp;
    int v6only = 0;
    socklen_t size = sizeof v6only;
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
}

// Connects `fd` to the first of `addresses` (other machines') that takes it; empty then.
std::string connectedToAny(int fd, std::vector<Endpoint> const& addresses, std::chrono::steady_clock::time_point deadline) {
    int const domain = tcpDomain(fd);
    if (!domain) return kNotTcp;
    std::string failed;
    bool tried = false;
    for (auto const& a : addresses) {
        if (domain == AF_INET && !isMapped(a)) continue;
        if (tried) disconnect(fd);
        tried = true;
        int const e = connectWithin(fd, a, domain, deadline);
        if (e == 0) return {};
        if (failed.empty()) failed = toString(a) + ": " + std::strerror(e);
    }
    if (tried) disconnect(fd);
    return failed.empty() ? "no address to connect to" : failed;
}

// How long a connection to another machine may take when it is made here (a name that led
// elsewhere when its channel was made): longer than a check on this machine, as it crosses a
// network, and still bounded, as gRPC waits on it.
constexpr std::chrono::seconds kRemoteWithin{10};

} // namespace

PlainRoute plainRoute(std::string const& target) {
    auto const read = readTarget(target);
    PlainRoute route;
    if (read.unixSocket) {
        route.target = target;
        return route;
    }
    route.host = read.host;
    route.given = read.given;
    route.port = read.port;
    auto const addresses = read.host.empty() ? read.given : resolved(read.host, read.port);
    // Addresses that are not this machine's are not dialled beside ours: a name or list that
    // gives both is taken for this machine.
    std::vector<Endpoint> local;
    std::vector<Endpoint> remote;
    split(addresses, local, remote);
    auto pin = [&route](Endpoint const& e) {
        route.dialled = e;
        route.target = explicitTarget(e);
        return route;
    };
    if (local.empty()) {
        if (!remote.empty()) return pin(remote.front());
        // Nothing to go by yet (the name does not resolve now): each connection resolves it again.
        in_addr v4{};
        v4.s_addr = htonl(INADDR_LOOPBACK);
        return pin(mapped(v4, read.port));
    }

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
        return pin(*it);
    }
    if (foreign)
        throw Error(std::errc::permission_denied,
                    toString(*foreign) + ", where " + target + " leads, is held by a program of another account (uid " +
                        std::to_string(foreignUid) + "), so no call without TLS is made to it: stop that program, or "
                        "move the agent to a port that no other account listens on");
    // Nothing listens yet: each connection is checked when it is made.
    return pin(local.front());
}

std::string plainTarget(std::string const& target) { return plainRoute(target).target; }

std::string connectChecked(int fd, std::vector<Endpoint> const& candidates, std::chrono::milliseconds within) {
    auto const why = checkedOver(fd, candidates, std::chrono::steady_clock::now() + within);
    if (!candidates.empty()) refusals().note(candidates.front(), why);
    return why;
}

std::string connectRoute(int fd, PlainRoute const& route, std::chrono::milliseconds within) {
    auto const start = std::chrono::steady_clock::now();
    std::string why;
    // Where the target leads now: a name may have moved since the channel was made.
    auto const addresses = route.host.empty() ? route.given : resolved(route.host, route.port, &why);
    std::vector<Endpoint> local;
    std::vector<Endpoint> remote;
    split(addresses, local, remote);
    if (!local.empty()) {
        why = checkedOver(fd, local, start + within);
    } else if (remote.size() == 1 && remote.front() == route.dialled) {
        // gRPC's own connect goes where the target leads, and nothing here can tell who is there.
        why.clear();
    } else if (!remote.empty()) {
        why = connectedToAny(fd, remote, start + kRemoteWithin);
    } else {
        why = route.host + " does not resolve" + (why.empty() ? std::string() : " (" + why + ")") +
              ", so no connection is made";
    }
    refusals().note(route.dialled, why);
    return why;
}

std::string refusalFor(Endpoint const& dialled) { return refusals().of(dialled); }

} // namespace zorv::sockdiag
