#include "os/sockdiag.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

// One sock_diag socket, kept open: a look-up needs no descriptor of its own, so it works while
// the process has none to spare.
class Diag {
public:
    std::optional<unsigned> owner(Endpoint const& local, Endpoint const& remote) {
        std::lock_guard lock(m_mutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0) m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (m_fd < 0) return {};
            bool broken = false;
            auto answer = ask(local, remote, broken);
            if (!broken) return answer;
            ::close(m_fd);
            m_fd = -1;
        }
        return {};
    }

private:
    std::optional<unsigned> ask(Endpoint const& local, Endpoint const& remote, bool& broken) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        bool const v4 = isMapped(local) && isMapped(remote);
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++m_sequence;
        auto& r = message.request;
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
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            broken = true;
            return {};
        }
        // The answer to this request only: a late answer to an earlier one is skipped.
        alignas(nlmsghdr) char buffer[8192];
        for (int reads = 0; reads < 8; ++reads) {
            timeval timeout{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            auto const n = ::recv(m_fd, buffer, sizeof buffer, 0);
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

std::optional<unsigned> owner(Endpoint const& local, Endpoint const& remote) {
    static Diag diag;
    return diag.owner(local, remote);
}

} // namespace zorv::sockdiag
