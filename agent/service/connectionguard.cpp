#include "service/connectionguard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "os/log/throttle.h"
#include "os/sockdiag.h"
#include "service/heaptrim.h"

namespace zorv::connections {

namespace {

using sockdiag::Endpoint;

// Root's and the agent's own user's local connections may go this far past the total, so that
// a flood by anyone else never locks the machine's own tools out.
constexpr std::size_t kOwnReserve = 64;
// Connections of another local account waiting for the refusing server to take them.
constexpr std::size_t kMaxWaitingRefusals = 256;
// Connections turned away (refused, shed, handed over) in one accept call at most: gRPC runs
// the work of the connections it accepted (their handshakes among it) only once its accept call
// returns, so under a flood that keeps the queue full an endless loop here would starve every
// connection that was served.
constexpr int kMaxTurnedAwayPerAccept = 64;
constexpr auto kMaxAcceptCall = std::chrono::milliseconds(5);
// Connections this process made to its own listener to have it looked at again.
constexpr std::size_t kMaxNudges = 4;

int rawAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
    return static_cast<int>(::syscall(SYS_accept4, listener, address, length, flags));
}

std::string addressKey(Endpoint const& e) {
    auto text = sockdiag::toString(e);
    return text.substr(0, text.rfind(':'));
}

// The refusing server: every call of a connection handed to it is answered UNAUTHORIZED_REQUEST.
class RefusingReactor final : public grpc::ServerGenericBidiReactor {
public:
    explicit RefusingReactor(grpc::GenericCallbackServerContext* context);
    void OnDone() override { delete this; }
};

class Refuser final : public grpc::CallbackGenericService {
public:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new RefusingReactor(context);
    }
};

log::Throttle& refusalLines() {
    static auto* throttle = new log::Throttle();
    return *throttle;
}

class Guard {
public:
    static Guard& instance() {
        // Never destroyed: a server thread may accept while the process exits.
        static Guard* guard = new Guard();
        return *guard;
    }

    void configure(Limits const& limits) {
        std::lock_guard lock(m_mutex);
        m_limits = limits;
        ensureReserve();
    }

    Limits limits() {
        std::lock_guard lock(m_mutex);
        return m_limits;
    }

    void refuseOtherLocalAccounts(bool refuse) {
        if (refuse) startRefuser();
        m_refuseOthers = refuse;
    }

    int accept(int listener, sockaddr* address, socklen_t* length, int flags) {
        auto const started = std::chrono::steady_clock::now();
        int turnedAway = 0;
        for (;;) {
            if (turnedAway >= kMaxTurnedAwayPerAccept ||
                (turnedAway > 0 && std::chrono::steady_clock::now() - started > kMaxAcceptCall)) {
                // Back to gRPC with connections still waiting: it learns of waiting connections
                // only when a new one arrives, so one is made to arrive.
                nudge(listener);
                errno = EAGAIN;
                return -1;
            }
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            int const fd = rawAccept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, flags);
            if (fd < 0) {
                int const error = errno;
                if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return -1;
                // gRPC stops accepting for good on these: one waiting connection is taken with
                // the spare descriptor and closed, and the next one is tried; "try again" once
                // none waits, which gRPC answers by waiting for the next.
                if (shed(listener, flags)) {
                    ++turnedAway;
                    continue;
                }
                errno = EAGAIN;
                return -1;
            }
            auto const verdict = admit(fd, peer, peerLength);
            if (verdict == Verdict::Serve) {
                trimHeapAfterHandshakes(limits().handshakeTimeout);
                if (address && length) {
                    std::memcpy(address, &peer, std::min<socklen_t>(*length, peerLength));
                    *length = peerLength;
                }
                return fd;
            }
            ++turnedAway;
            if (verdict == Verdict::HandOver && handOver(fd)) continue;
            forget(fd);
            ::close(fd);
        }
    }

    std::optional<Caller> callerOf(Endpoint const& peer) {
        std::lock_guard lock(m_mutex);
        std::optional<Caller> caller;
        bool agreed = true;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto const& entry = it->second;
            if (!(entry.peer == peer)) {
                ++it;
                continue;
            }
            if (!stillOpen(it->first, entry.inode)) {
                dropLocked(it);
                continue;
            }
            // A connection handed to the refusing server brings no call here.
            if (entry.handedOver) {
                ++it;
                continue;
            }
            auto const privileged = [](Caller const& c) { return c.local && c.uid && privilegedUid(*c.uid); };
            Caller const here{entry.local, entry.uid};
            if (!caller) caller = here;
            else if (caller->local != here.local || privileged(*caller) != privileged(here)) agreed = false;
            ++it;
        }
        // One peer address and port reaching this process on two served connections of which
        // one is the machine's own and the other not: which one a call came on cannot be told.
        if (caller && !agreed) caller->uid.reset();
        return caller;
    }

    std::size_t cut(Endpoint const& peer) {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto& entry = it->second;
            if (!(entry.peer == peer) || entry.handedOver || entry.cut) {
                ++it;
                continue;
            }
            // Checked under the lock, just before: a number gRPC has closed is not another's
            // socket to cut (the server accepts nothing new while it stops).
            if (!stillOpen(it->first, entry.inode)) {
                dropLocked(it);
                continue;
            }
            // The shutdown fails gRPC's write at once and wakes its poller; the zero linger makes
            // its close then a reset, so that neither the bytes still queued for a slow peer nor
            // the peer's own pace hold the connection open any longer.
            linger hard{1, 0};
            ::setsockopt(it->first, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            if (::shutdown(it->first, SHUT_RDWR) == 0) {
                entry.cut = true;
                ++n;
            } else {
                log::impl(4, false, "Connection not cut", "caller", sockdiag::toString(peer), "error",
                          std::strerror(errno));
            }
            ++it;
        }
        return n;
    }

    // A connection handed to the refusing server, which knows it by its descriptor ("fd:N"):
    // the peer it came from and its owner.
    std::optional<std::pair<Endpoint, Caller>> handedOver(int fd) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(fd);
        if (it == m_entries.end() || !stillOpen(fd, it->second.inode)) return {};
        return std::make_pair(it->second.peer, Caller{it->second.local, it->second.uid});
    }

    Counts counts() {
        std::lock_guard lock(m_mutex);
        Counts c;
        c.open = m_entries.size();
        c.refused = m_refused;
        c.shed = m_shed;
        c.handedOver = m_handedOver;
        return c;
    }

private:
    enum class Verdict { Serve, Close, HandOver };

    struct Entry {
        ino_t inode = 0;
        Endpoint peer;
        std::string source;
        bool local = false;
        std::optional<unsigned> uid;
        bool handedOver = false;
        // Shut down by cut(); gRPC closes it in its own time.
        bool cut = false;
    };

    static bool stillOpen(int fd, ino_t inode) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode;
    }

    void ensureReserve() {
        if (m_reserve < 0) m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    bool shed(int listener, int flags) {
        {
            std::lock_guard lock(m_mutex);
            ensureReserve();
            if (m_reserve < 0) return false;
            ::close(m_reserve);
            m_reserve = -1;
        }
        int const fd = rawAccept(listener, nullptr, nullptr, flags | SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(m_mutex);
        ensureReserve();
        if (fd < 0) return false;
        ++m_shed;
        if (auto count = refusalLines().admit("descriptors"))
            log::impl(4, false, "Connection closed: no descriptor left to serve it", "count", *count);
        return true;
    }

    Verdict admit(int fd, sockaddr_storage const& peerAddress, socklen_t peerLength) {
        auto const peer = sockdiag::fromSockaddr(reinterpret_cast<sockaddr const*>(&peerAddress), peerLength);
        // A unix socket's peer: not a connection these bounds are about.
        if (!peer) return Verdict::Serve;
        if (nudged(*peer)) return Verdict::Close;
        sockaddr_storage here{};
        socklen_t hereLength = sizeof here;
        std::optional<Endpoint> local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &hereLength) == 0)
            local = sockdiag::fromSockaddr(reinterpret_cast<sockaddr const*>(&here), hereLength);
        struct stat st{};
        if (!local || ::fstat(fd, &st) != 0) return Verdict::Close;

        Entry entry;
        entry.inode = st.st_ino;
        entry.peer = *peer;
        entry.local = sockdiag::ownAddress(*peer);
        // The caller's socket is the one whose local end is the peer and whose far end is ours.
        if (entry.local) entry.uid = sockdiag::owner(*peer, *local);
        // A connection from this machine whose owner the kernel cannot name (closed before it
        // was asked) is nobody's: it counts against no account's bound.
        if (entry.local && entry.uid) entry.source = "uid " + std::to_string(*entry.uid);
        else if (entry.local) entry.source = "unowned " + addressKey(*peer);
        else entry.source = addressKey(*peer);
        bool const privileged = entry.local && entry.uid && privilegedUid(*entry.uid);
        bool const otherAccount = m_refuseOthers && entry.local && !privileged;

        char const* refusal = nullptr;
        {
            std::lock_guard lock(m_mutex);
            auto const total = m_limits.maxConnections + (privileged ? kOwnReserve : 0);
            // Only connections still open count: at a bound, the ones gRPC has closed since
            // they were counted are dropped first, and the bound is checked again.
            if (m_entries.size() >= total) sweepLocked();
            if (m_entries.size() >= total) {
                refusal = "too many connections";
            } else if (auto it = m_perSource.find(entry.source);
                       it != m_perSource.end() && it->second.size() >= m_limits.maxPerCaller) {
                sweepSourceLocked(entry.source);
                it = m_perSource.find(entry.source);
                if (it != m_perSource.end() && it->second.size() >= m_limits.maxPerCaller)
                    refusal = "too many connections from this caller";
            }
            if (refusal) {
                ++m_refused;
            } else {
                entry.handedOver = otherAccount;
                insertLocked(fd, entry);
            }
        }
        if (refusal) {
            if (auto count = refusalLines().admit(std::string(refusal) + entry.source)) {
                if (entry.uid)
                    log::impl(4, false, "Connection refused", "reason", std::string(refusal), "caller",
                              sockdiag::toString(*peer), "uid", *entry.uid, "count", *count);
                else
                    log::impl(4, false, "Connection refused", "reason", std::string(refusal), "caller",
                              sockdiag::toString(*peer), "count", *count);
            }
            return Verdict::Close;
        }
        return otherAccount ? Verdict::HandOver : Verdict::Serve;
    }

    // A connection to the listener from this process: its arrival has gRPC call accept again.
    // Its own end is kept until the listener takes it (or a later one replaces it), so that it
    // is not torn down before it lands in the queue.
    void nudge(int listener) {
        sockaddr_storage at{};
        socklen_t atLength = sizeof at;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &atLength) != 0) return;
        if (at.ss_family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(at);
            if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (at.ss_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
            if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
        } else {
            return;
        }
        int const fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&at), atLength) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        auto const self = ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &fromLength) == 0
                              ? sockdiag::fromSockaddr(reinterpret_cast<sockaddr const*>(&from), fromLength)
                              : std::nullopt;
        if (!self) {
            ::close(fd);
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_nudges.size() >= kMaxNudges) {
            ::close(m_nudges.front().second);
            m_nudges.pop_front();
        }
        m_nudges.emplace_back(*self, fd);
    }

    bool nudged(Endpoint const& peer) {
        std::lock_guard lock(m_mutex);
        for (auto it = m_nudges.begin(); it != m_nudges.end(); ++it) {
            if (!(it->first == peer)) continue;
            ::close(it->second);
            m_nudges.erase(it);
            return true;
        }
        return false;
    }

    void insertLocked(int fd, Entry const& entry) {
        if (auto it = m_entries.find(fd); it != m_entries.end()) dropLocked(it);
        m_entries.emplace(fd, entry);
        m_perSource[entry.source].insert(fd);
    }

    void dropLocked(std::unordered_map<int, Entry>::iterator& it) {
        if (auto s = m_perSource.find(it->second.source); s != m_perSource.end()) {
            s->second.erase(it->first);
            if (s->second.empty()) m_perSource.erase(s);
        }
        it = m_entries.erase(it);
    }

    void forget(int fd) {
        std::lock_guard lock(m_mutex);
        if (auto it = m_entries.find(fd); it != m_entries.end()) dropLocked(it);
    }

    // gRPC closes connections without telling: an entry whose descriptor no longer is that
    // socket is gone. Checked whenever a bound is reached, so that however fast connections
    // come and go, one that was closed never counts; a check costs one fstat a connection held.
    void sweepLocked() {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (stillOpen(it->first, it->second.inode)) ++it;
            else dropLocked(it);
        }
    }

    // The same for one caller's connections only.
    void sweepSourceLocked(std::string const& source) {
        auto s = m_perSource.find(source);
        if (s == m_perSource.end()) return;
        std::vector<int> const fds(s->second.begin(), s->second.end());
        for (int fd : fds) {
            auto it = m_entries.find(fd);
            if (it != m_entries.end() && !stillOpen(fd, it->second.inode)) dropLocked(it);
        }
    }

    void startRefuser() {
        std::lock_guard lock(m_refuserMutex);
        if (m_refuser) return;
        grpc::ServerBuilder builder;
        auto limits = this->limits();
        builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                   static_cast<int>(std::chrono::milliseconds(limits.handshakeTimeout).count()));
        m_refuserService = std::make_unique<Refuser>();
        builder.RegisterCallbackGenericService(m_refuserService.get());
        m_refuser = builder.BuildAndStart();
        if (!m_refuser) return;
        // Handing a connection to a server is gRPC's own work: not done inside its accept.
        std::thread([this] { handOverLoop(); }).detach();
    }

    bool handOver(int fd) {
        std::lock_guard lock(m_refuserMutex);
        if (!m_refuser || m_waiting.size() >= kMaxWaitingRefusals) return false;
        m_waiting.push_back(fd);
        ++m_handedOver;
        m_wake.notify_one();
        return true;
    }

    void handOverLoop() {
        std::unique_lock lock(m_refuserMutex);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_waiting.empty(); });
            int const fd = m_waiting.front();
            m_waiting.pop_front();
            lock.unlock();
            grpc::AddInsecureChannelFromFd(m_refuser.get(), fd);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    Limits m_limits;
    int m_reserve = -1;
    std::unordered_map<int, Entry> m_entries;
    // Each caller's connections, by descriptor.
    std::unordered_map<std::string, std::unordered_set<int>> m_perSource;
    // This process's own ends of its nudges, by the address they come from.
    std::deque<std::pair<Endpoint, int>> m_nudges;
    std::atomic<std::uint64_t> m_refused{0}, m_shed{0}, m_handedOver{0};
    std::atomic<bool> m_refuseOthers{false};

    std::mutex m_refuserMutex;
    std::condition_variable m_wake;
    std::deque<int> m_waiting;
    std::unique_ptr<Refuser> m_refuserService;
    std::unique_ptr<grpc::Server> m_refuser;
};

RefusingReactor::RefusingReactor(grpc::GenericCallbackServerContext* context) {
    std::string peer = context->peer();
    std::optional<unsigned> uid;
    if (peer.rfind("fd:", 0) == 0 && peer.size() > 3 && peer.find_first_not_of("0123456789", 3) == std::string::npos) {
        if (auto handed = Guard::instance().handedOver(std::stoi(peer.substr(3)))) {
            peer = sockdiag::toString(handed->first);
            uid = handed->second.uid;
        }
    }
    // The uid only where the kernel named one: a connection closed by its owner before it was
    // looked up is nobody's.
    if (auto count = refusalLines().admit(uid ? "call uid " + std::to_string(*uid) : std::string("call unowned"))) {
        if (uid)
            log::impl(4, false, "Call refused", "call", context->method(), "caller", peer, "uid", *uid, "count", *count);
        else
            log::impl(4, false, "Call refused", "call", context->method(), "caller", peer, "owner", "unknown", "count",
                      *count);
    }
    Error refused(proto::errc::UNAUTHORIZED_REQUEST, std::error_code(),
                  "this agent serves calls from its own machine only to root and to the user it runs as; " +
                      (uid ? "this connection belongs to uid " + std::to_string(*uid)
                           : std::string("the kernel names no owner of this connection")),
                  proto::Error::SEV_ERROR);
    refused.details().name(peer);
    Finish(static_cast<grpc::Status>(refused));
}

std::size_t knob(char const* key, std::size_t fallback, char const* description) {
    auto* config = StartupConfig::instance();
    long const value = config->valueFromConfigKnobKey<long>(config->grpcLimits, key, static_cast<long>(fallback),
                                                            description);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

} // namespace

Limits limitsFromConfig() {
    Limits limits;
    limits.maxConnections = knob("server_max_connections", limits.maxConnections, "Agent gRPC connections at most");
    limits.maxPerCaller =
        knob("server_max_connections_per_caller", limits.maxPerCaller, "Agent gRPC connections of one caller at most");
    limits.handshakeTimeout = std::chrono::seconds(knob("server_handshake_timeout_seconds",
                                                        static_cast<std::size_t>(limits.handshakeTimeout.count()),
                                                        "Agent gRPC handshake deadline"));
    limits.idleTimeout = std::chrono::seconds(knob("server_idle_connection_seconds",
                                                   static_cast<std::size_t>(limits.idleTimeout.count()),
                                                   "Agent gRPC idle connection deadline"));
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        auto const half = std::max<std::size_t>(16, static_cast<std::size_t>(descriptors.rlim_cur / 2));
        if (limits.maxConnections > half) limits.maxConnections = half;
    }
    limits.maxPerCaller = std::min(limits.maxPerCaller, limits.maxConnections);
    return limits;
}

void guardServer(grpc::ServerBuilder& builder, Limits const& limits) {
    Guard::instance().configure(limits);
    auto const ms = [](std::chrono::seconds s) {
        return static_cast<int>(std::min<long long>(std::chrono::milliseconds(s).count(), 0x7fffffff));
    };
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, ms(limits.handshakeTimeout));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ms(limits.idleTimeout));
    log::impl(7, false, "gRPC connection limits", "max_connections", limits.maxConnections, "max_per_caller",
              limits.maxPerCaller, "handshake_seconds", limits.handshakeTimeout.count(), "idle_seconds",
              limits.idleTimeout.count());
}

void setRefuseOtherLocalAccounts(bool refuse) { Guard::instance().refuseOtherLocalAccounts(refuse); }

std::optional<Caller> callerOf(std::string const& grpcPeer) {
    auto const peer = sockdiag::fromGrpcPeer(grpcPeer);
    if (!peer) return {};
    return Guard::instance().callerOf(*peer);
}

std::size_t cut(std::string const& grpcPeer) {
    auto const peer = sockdiag::fromGrpcPeer(grpcPeer);
    if (!peer) return 0;
    return Guard::instance().cut(*peer);
}

bool privilegedUid(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

Counts counts() { return Guard::instance().counts(); }

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    auto const old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::impl(4, false, "Descriptor limit not raised", "soft", old, "error", std::strerror(errno));
        return;
    }
    log::impl(7, false, "Descriptor limit raised", "from", old, "to", limit.rlim_cur);
}

} // namespace zorv::connections

// Every accept of the process's servers, gRPC's among them, comes here: the library calls
// accept4 through the dynamic linker, which finds this definition in the program first.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return zorv::connections::Guard::instance().accept(fd, address, length, flags);
}
