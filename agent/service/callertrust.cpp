#include "service/callertrust.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv {

namespace {

struct Known {
    std::mutex mutex;
    std::vector<std::string> own;
    UUID siteLeader = UUID::null;
};

Known& known() {
    static Known k;
    return k;
}

// The agent's server says which it is before it serves; a server a program builds without the
// agent has no TLS of its own to tell callers apart with.
std::atomic<bool> g_plain{true};

// Calls over the in-process channel name no peer ("unknown") or an "inproc" one.
bool inProcess(grpc::ServerContext const& context) {
    std::string const peer = context.peer();
    return peer == "unknown" || peer.rfind("inproc", 0) == 0;
}

bool verified(grpc::ServerContext const& context) {
    auto const auth = context.auth_context();
    return auth && auth->IsPeerAuthenticated();
}

// One end of a TCP connection: an IPv6 address (IPv4 ones mapped, ::ffff:a.b.c.d) and a port.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    unsigned port = 0;
    bool operator==(Endpoint const&) const = default;
};

Endpoint mapped(in_addr const& v4, unsigned port) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &v4, 4);
    e.port = port;
    return e;
}

bool loopback(Endpoint const& e) {
    static constexpr std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (e.address == one) return true;
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(e.address.data(), prefix, 12) == 0 && e.address[12] == 127;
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

// gRPC's name of a TCP peer: "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT".
std::optional<Endpoint> tcpPeer(std::string const& peer) {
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
        // A zone ("fe80::1%eth0") names no loopback address.
        if (!port || ::inet_pton(AF_INET6, text.substr(6, close - 6).c_str(), e.address.data()) != 1) return {};
        e.port = *port;
        return e;
    }
    return {};
}

// The kernel's "ADDRESS:PORT" of /proc/net/tcp (8 hex digits) or tcp6 (32): each 32-bit word as
// the host's integer value of the bytes in network order.
std::optional<Endpoint> procEndpoint(std::string_view text) {
    auto const colon = text.find(':');
    if (colon != 8 && colon != 32) return {};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word < colon / 8; ++word) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            char const c = text[word * 8 + i];
            int const digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return {};
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    unsigned port = 0;
    if (std::sscanf(std::string(text.substr(colon + 1)).c_str(), "%x", &port) != 1) return {};
    if (colon == 8) {
        in_addr v4{};
        std::memcpy(&v4, bytes.data(), 4);
        return mapped(v4, port);
    }
    Endpoint e;
    e.address = bytes;
    e.port = port;
    return e;
}

struct Socket {
    Endpoint local, remote;
    unsigned uid = 0;
    unsigned long inode = 0;
};

// The open TCP sockets of this network namespace (rows without an inode, in TIME_WAIT or held by
// no process any more, are left out: they belong to nobody).
std::vector<Socket> tcpSockets() {
    std::vector<Socket> sockets;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            Socket s;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> s.uid)) continue;
            unsigned long timeout = 0;
            if (!(fields >> timeout >> s.inode) || s.inode == 0) continue;
            auto l = procEndpoint(local);
            auto r = procEndpoint(remote);
            if (!l || !r) continue;
            s.local = *l;
            s.remote = *r;
            sockets.push_back(s);
        }
    }
    return sockets;
}

std::set<unsigned long> ownSocketInodes() {
    std::set<unsigned long> inodes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return inodes;
    while (dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        std::string const path = std::string("/proc/self/fd/") + entry->d_name;
        auto const n = ::readlink(path.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

// The owner of the loopback connection `peer` made to this process: the caller's socket is the
// one whose local end is the peer and whose far end is a socket this process holds, connected
// back to the peer.
std::optional<unsigned> loopbackOwner(std::string const& peer) {
    auto const from = tcpPeer(peer);
    if (!from || !loopback(*from)) return {};
    auto const sockets = tcpSockets();
    std::optional<std::set<unsigned long>> own;
    std::optional<unsigned> owner;
    for (auto const& caller : sockets) {
        if (!(caller.local == *from)) continue;
        bool const ours = std::any_of(sockets.begin(), sockets.end(), [&](Socket const& s) {
            if (!(s.local == caller.remote && s.remote == *from)) return false;
            if (!own) own = ownSocketInodes();
            return own->count(s.inode) != 0;
        });
        if (!ours) continue;
        // One port reaching this process twice is no answer.
        if (owner && *owner != caller.uid) return {};
        owner = caller.uid;
    }
    return owner;
}

}  // namespace

bool mayReceiveSecrets(grpc::ServerContext const& context) {
    // A unix socket or a TCP peer is trusted only through its verified certificate.
    return inProcess(context) || verified(context);
}

void refuseSecrets(std::string const& what) {
    throw Error(proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED),
                what + " is answered only over mutual TLS or the agent's own channel.", proto::Error::SEV_ERROR);
}

std::string peerCommonName(grpc::ServerContext const& context) {
    auto const auth = context.auth_context();
    if (!auth || !auth->IsPeerAuthenticated()) return {};
    auto const names = auth->FindPropertyValues("x509_common_name");
    if (names.empty()) return {};
    return std::string(names.front().data(), names.front().size());
}

std::vector<std::string> allowedIdentities(char const* setting) {
    std::vector<std::string> names;
    if (char const* value = std::getenv(setting); value && *value) {
        std::string_view rest(value);
        while (!rest.empty()) {
            auto const comma = rest.find(',');
            auto name = rest.substr(0, comma);
            while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
            if (!name.empty()) names.emplace_back(name);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!names.empty()) return names;
    }
    // Unset, or naming nobody: the name the director's certificates carry, the same one this
    // machine's channels demand of the director.
    auto const director = StartupConfig::instance()->directorServiceNodeId;
    if (director != UUID::null) names.push_back("director@" + to_string(director));
    return names;
}

void addOwnIdentity(std::string const& commonName) {
    if (commonName.empty()) return;
    auto& k = known();
    std::lock_guard lock(k.mutex);
    if (std::find(k.own.begin(), k.own.end(), commonName) == k.own.end()) k.own.push_back(commonName);
}

void addOwnCertificate(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) return;
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The first common name, the one gRPC gives as a peer's name (x509_common_name): the
    // machine's tools present this same certificate.
    int const first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (first >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
        unsigned char* text = nullptr;
        int const n = ASN1_STRING_to_UTF8(&text, data);
        if (n > 0) addOwnIdentity(std::string(reinterpret_cast<char const*>(text), static_cast<std::size_t>(n)));
        OPENSSL_free(text);
    }
    X509_free(certificate);
}

void setServingWithoutTls(bool plain) { g_plain = plain; }

void setSiteLeader(UUID const& id) {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    k.siteLeader = id;
}

void requireMachineAuthority(grpc::ServerContext const& context, std::string_view call, MachineCall kind) {
    if (inProcess(context)) return;
    std::string const caller = peerCommonName(context);
    std::optional<unsigned> uid;
    if (caller.empty()) {
        // Without TLS only the kernel tells callers apart: a loopback caller whose socket is
        // root's (the agent's tools run as root) or the agent's own user's is this machine
        // itself; another local account is not. A server with TLS never serves a peer without a
        // verified certificate a machine call (its tunnel socket).
        if (g_plain && !verified(context)) {
            uid = loopbackOwner(context.peer());
            if (uid && (*uid == 0 || *uid == ::geteuid())) return;
        }
    } else {
        auto const allowed = allowedIdentities(kMachineAllowedIdentities);
        if (std::find(allowed.begin(), allowed.end(), caller) != allowed.end()) return;
        auto& k = known();
        std::lock_guard lock(k.mutex);
        if (std::find(k.own.begin(), k.own.end(), caller) != k.own.end()) return;
        if (kind == MachineCall::Scheduled && k.siteLeader != UUID::null &&
            caller == "backend@" + to_string(k.siteLeader))
            return;
    }
    std::string const owner = uid ? std::to_string(*uid) : std::string("unknown");
    std::string const who = !caller.empty() ? caller
                            : g_plain       ? "(no certificate, uid " + owner + ") " + context.peer()
                                            : "(no certificate) " + context.peer();
    if (caller.empty() && g_plain)
        log::impl(4, false, "Machine call refused", "call", std::string(call), "caller", who, "uid", owner);
    else
        log::impl(4, false, "Machine call refused", "call", std::string(call), "caller", who);
    Error refused(proto::errc::UNAUTHORIZED_REQUEST, std::error_code(),
                  std::string(call) + " acts on this machine and is not served to this caller",
                  proto::Error::SEV_ERROR);
    refused.details().name(who);
    throw refused;
}

}  // namespace zorv
