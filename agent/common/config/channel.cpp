#include "common/config/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common.pb.h"
#include "common/config/config.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/grpcutil.h"
#include "os/log/log.h"
#include "os/checkedconnect.h"
#include "os/receivedbytes.h"
#include "os/sockdiag.h"

namespace zorv::proto {

GRPCChannelCache gs_grpcChannelCache;

namespace {

std::string targetName(std::string const& shortName, zorv::UUID const& node) {
    return shortName + "@" + to_string(node);
}

// Alike for routes whose connections gRPC may share (the checking mutator's comparison).
std::string routeKey(sockdiag::PlainRoute const& route) {
    std::string key = "plain " + route.target + " " + route.host;
    for (auto const& given : route.given) key += " " + sockdiag::toString(given) + "%" + std::to_string(given.scope);
    return key;
}

} // namespace

std::string getDirectorTargetNameOverride() {
    return targetName(name(Service::Director), StartupConfig::instance()->directorServiceNodeId);
}
std::string getBackendTargetNameOverride() {
    return targetName(name(Service::Agent), StartupConfig::instance()->serviceNodeId);
}
std::string getBackupTargetNameOverride() {
    return targetName("backup", StartupConfig::instance()->serviceNodeId);
}
std::string getMarlodeTargetNameOverride() {
    return targetName("marlode", StartupConfig::instance()->serviceNodeId);
}
std::string defaultTargetNameOverride() {
    return targetName(defaultName(), StartupConfig::instance()->serviceNodeId);
}

std::string getTargetNameOverride(Service service) {
    switch (service) {
    case Service::Backup:
        return getBackupTargetNameOverride();
    case Service::Director:
    case Service::EventQueue:
    case Service::Refresh:
        return getDirectorTargetNameOverride();
    case Service::Marlode:
        return getMarlodeTargetNameOverride();
    default:
        return getBackendTargetNameOverride();
    }
}

ChannelPtr createChannelWithOptions(Service service, std::string const& address,
                                    std::string const& targetNameOverride) {
    auto* config = StartupConfig::instance();
    auto store = config->lazyLoadCertStore(service);

    grpc::SslCredentialsOptions tls;
    bool applyOverride = true;
    if (!isDiscoveredService(service)) {
        tls.pem_root_certs = store->rootCerts;
        applyOverride = config->useGrpcSslTargetNameOverride || config->grpcSecureChannels;
    } else if (config->useGrpcSslTargetNameOverride) {
        tls.pem_root_certs = store->rootCerts;
    } else {
        // Public endpoints: the system's CAs and the host name of the address.
        tls.pem_root_certs = config->lazyLoadSystemCertStore();
        applyOverride = false;
    }
    tls.pem_private_key.assign(store->privateKey.begin(), store->privateKey.end());
    tls.pem_cert_chain = store->certChain;

    grpc::ChannelArguments args;
    if (applyOverride) args.SetSslTargetNameOverride(targetNameOverride);
    args.SetString("grpc.optimization_target", "latency");
    // Connections of its own: from gRPC's global pool a new channel would take over another
    // channel's connection, one that may still lead to a peer that has just restarted (its first
    // call then fails with "Broken pipe").
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    zorv::setUserAgentPrefix(args);
    zorv::setReconnectBackoff(args);

    if (!config->grpcSecureChannels) {
        OPENSSL_cleanse(tls.pem_private_key.data(), tls.pem_private_key.size());
        return plainChannel(address, args);
    }
    auto credentials = grpc::SslCredentials(tls);
    // gRPC keeps its own copy of the key; wipe ours.
    OPENSSL_cleanse(tls.pem_private_key.data(), tls.pem_private_key.size());
    // Its connections' bytes are a sign of life for its read streams.
    std::string const key = "tls " + address + " " + (applyOverride ? targetNameOverride : std::string());
    sockdiag::noteEveryConnection(args, key);
    auto channel = grpc::CreateCustomChannel(address, credentials, args);
    sockdiag::bindChannel(channel, sockdiag::receivedBytesFor(key));
    return channel;
}

ChannelPtr plainChannel(std::string const& address, grpc::ChannelArguments const& args) {
    auto const route = sockdiag::plainRoute(address);
    if (route.unixSocket()) return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    log::impl(7, false, "Plain channel on a checked address", "address", address, "dialled", route.target);
    auto checked = args;
    // A proxy would take the connection that is made here, to where the target leads.
    checked.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // The peer sees the "HOST:PORT" it was called by, as before.
    if (!route.host.empty()) checked.SetString(GRPC_ARG_DEFAULT_AUTHORITY, route.host + ":" + std::to_string(route.port));
    else if (address.rfind("ipv4:", 0) != 0 && address.rfind("ipv6:", 0) != 0) {
        // An authority has no zone ("%eth0"): that names an interface of the caller's.
        auto authority = address;
        if (auto const zone = authority.find('%'); zone != std::string::npos)
            authority.erase(zone, authority.find(']') - zone);
        checked.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
    }
    auto const target = route.target;
    // Each connection, gRPC's reconnections included, is made and checked by us first; what it
    // receives is a sign of life for the channel's read streams.
    auto bytes = sockdiag::receivedBytesFor(routeKey(route));
    sockdiag::checkEveryConnection(checked, route, [bytes](int fd) { bytes->note(fd); });
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), checked);
    sockdiag::bindChannel(channel, std::move(bytes));
    return channel;
}

GRPCChannelCache::GRPCChannelCache(std::size_t capacity, Factory factory, StateQuery stateQuery)
    : capacity(capacity ? capacity : 1),
      factory(factory ? std::move(factory) : Factory(createChannelWithOptions)),
      stateQuery(stateQuery ? std::move(stateQuery) : StateQuery([](grpc::ChannelInterface& c) {
          return c.GetState(false);
      })) {}

ChannelPtr GRPCChannelCache::get(Service service, std::string const& address,
                                 std::string const& targetNameOverride) {
    std::lock_guard lock(mutex);

    // Calls to this process's own services use its server's in-process channel.
    if (inProcess) {
        auto colon = address.rfind(':');
        if (colon != std::string::npos) {
            try {
                int port = std::stoi(address.substr(colon + 1), nullptr, 10);
                auto at = targetNameOverride.find('@');
                if (port == servicePort(Service::Agent) && at != std::string::npos) {
                    auto node = targetNameOverride.substr(at + 1);
                    if (zorv::UUID::isValid(node) &&
                        zorv::UUID(node) == StartupConfig::instance()->serviceNodeId) {
                        log::impl(8, false, "Using in-process channel", "address", address,
                                  "target_name_override", targetNameOverride);
                        return inProcess;
                    }
                }
            } catch (std::logic_error const&) {
                // An unreadable port is no shortcut.
            }
        }
    }

    Key key{address, targetNameOverride, service};
    auto it = channels.find(key);
    if (it != channels.end()) {
        recency.splice(recency.begin(), recency, it->second.second);
        auto state = stateQuery(*it->second.first);
        if (state != GRPC_CHANNEL_SHUTDOWN) return it->second.first;
        log::impl(8, false, "Cached channel shutdown", "state", static_cast<int>(state));
    }

    log::impl(7, false, "No cached gRPC channel. Creating new.", "address", address,
              "targetNameOverride", targetNameOverride);
    // Channels to the system's own services present this process's own identity.
    Service identity = isDiscoveredService(service) ? service : defaultService();
    auto created = factory(identity, address, targetNameOverride);

    if (it == channels.end()) {
        if (channels.size() >= capacity) {
            channels.erase(recency.back());
            recency.pop_back();
        }
        recency.push_front(key);
        channels.emplace(key, std::make_pair(created, recency.begin()));
    } else {
        it->second.first = created;
    }
    return created;
}

ChannelPtr GRPCChannelCache::inProcessChannel() const {
    std::lock_guard lock(mutex);
    return inProcess;
}

void GRPCChannelCache::setInProcessChannel(ChannelPtr channel) {
    std::lock_guard lock(mutex);
    inProcess = std::move(channel);
}

void GRPCChannelCache::clear() {
    log::impl(7, false, "Clearing cached channels");
    std::lock_guard lock(mutex);
    channels.clear();
    recency.clear();
}

std::size_t GRPCChannelCache::size() const {
    std::lock_guard lock(mutex);
    return channels.size();
}

ChannelPtr channel(Service service) {
    return gs_grpcChannelCache.get(service, connectAddress(service), getTargetNameOverride(service));
}

ChannelPtr channel(Server const& server, Service service) {
    auto const& override = server.target_name_override();
    auto port = servicePort(service);
    ChannelPtr c;
    try {
        c = gs_grpcChannelCache.get(defaultService(), formatAddress(server.address(), port), override);
    } catch (zorv::Error const&) {
        // A plain channel refused for its listener's account: the WAN address may still do.
        if (server.wan_address().empty()) throw;
    }
    if (!server.wan_address().empty() && (!c || !channelReady(c))) {
        c = gs_grpcChannelCache.get(defaultService(), formatAddress(server.wan_address(), port),
                                    override);
    }
    return c;
}

namespace detail {
namespace {
std::atomic<long> s_channelReadyWaitMs{30000};
}
void setChannelReadyWait(std::chrono::milliseconds wait) { s_channelReadyWaitMs = wait.count(); }
std::chrono::milliseconds channelReadyWait() {
    return std::chrono::milliseconds(s_channelReadyWaitMs.load());
}
} // namespace detail

bool channelReady(ChannelPtr const& channel) {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    for (int i = 0; i < 3 && state != GRPC_CHANNEL_SHUTDOWN; ++i) {
        if (!channel->WaitForStateChange(state, std::chrono::system_clock::now() +
                                                    detail::channelReadyWait()))
            return false;
        state = channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) return true;
    }
    return false;
}

ChannelPtr insecureChannel(std::string const& address) {
    log::impl(4, false, "Using insecure channel", "address", address);
    // As for the channels above: never another channel's connection to a restarted peer.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    zorv::setReconnectBackoff(args);
    return plainChannel(address, args);
}

ChannelPtr insecureChannel(Service service) { return insecureChannel(connectAddress(service)); }

ChannelPtr inProcessChannel() { return gs_grpcChannelCache.inProcessChannel(); }

namespace {

// The in-process channel of the moment, the ones withdrawn, and the passes held on the current
// one. A withdrawn channel is known by address while it lives: the weak pointer tells an entry
// whose channel has gone (its address may come back for another channel) from a live one.
struct InProcessGate {
    std::mutex mutex;
    std::condition_variable idle;
    // Written under the mutex; read without it, so that calls on other channels (most of them,
    // on many threads) pass without taking the lock.
    std::atomic<grpc::ChannelInterface const*> current{nullptr};
    std::atomic<bool> anyWithdrawn{false};
    std::vector<std::pair<grpc::ChannelInterface const*, std::weak_ptr<grpc::ChannelInterface>>> withdrawn;
    int passes = 0;

    bool withdrawnLocked(grpc::ChannelInterface const* channel) {
        std::erase_if(withdrawn, [](auto const& entry) { return entry.second.expired(); });
        anyWithdrawn = !withdrawn.empty();
        return std::any_of(withdrawn.begin(), withdrawn.end(),
                           [channel](auto const& entry) { return entry.first == channel; });
    }
};

// Never destroyed: passes may still be taken while the process exits.
InProcessGate& inProcessGate() {
    static auto* gate = new InProcessGate;
    return *gate;
}

// The gate's side of a change of the in-process channel: the old one is withdrawn, the new one
// (should it be one withdrawn before) is current again.
void replaceInProcess(ChannelPtr const& old, ChannelPtr const& next) {
    auto& gate = inProcessGate();
    std::lock_guard lock(gate.mutex);
    if (old && old != next && !gate.withdrawnLocked(old.get())) gate.withdrawn.emplace_back(old.get(), old);
    if (next)
        std::erase_if(gate.withdrawn, [&](auto const& entry) { return entry.first == next.get(); });
    gate.current = next.get();
    gate.anyWithdrawn = !gate.withdrawn.empty();
}

} // namespace

void setInProcessChannel(ChannelPtr channel) {
    auto const old = gs_grpcChannelCache.inProcessChannel();
    replaceInProcess(old, channel);
    gs_grpcChannelCache.setInProcessChannel(std::move(channel));
}

bool withdrawInProcessChannel(std::chrono::system_clock::time_point deadline) {
    setInProcessChannel(nullptr);
    auto& gate = inProcessGate();
    std::unique_lock lock(gate.mutex);
    return gate.idle.wait_until(lock, deadline, [&] { return gate.passes == 0; });
}

InProcessCallPass::InProcessCallPass(grpc::ChannelInterface const* channel) {
    if (!channel) return;
    auto& gate = inProcessGate();
    if (channel != gate.current.load() && !gate.anyWithdrawn.load()) return;
    std::lock_guard lock(gate.mutex);
    if (channel == gate.current) {
        ++gate.passes;
        m_counted = true;
    } else if (!gate.withdrawn.empty() && gate.withdrawnLocked(channel)) {
        m_refused = true;
    }
}

InProcessCallPass::~InProcessCallPass() {
    if (!m_counted) return;
    auto& gate = inProcessGate();
    std::lock_guard lock(gate.mutex);
    if (--gate.passes == 0) gate.idle.notify_all();
}

zorv::Error InProcessCallPass::refusal() {
    return zorv::Error(make_error_code(errc::SERVICE_SHUTTING_DOWN),
                       "The agent is stopping: no call is made on its in-process channel any more",
                       proto::Error::SEV_ERROR);
}

void clearChannelCache() { gs_grpcChannelCache.clear(); }

} // namespace zorv::proto
