#pragma once

// gRPC channels: how they are built (mutual TLS, target names), the process-wide cache that
// shares one channel per address, the in-process shortcut and the readiness wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <grpc/impl/codegen/connectivity_state.h>

#include "common/config/service.h"
#include "os/errors/error.h"

namespace grpc {
class ChannelArguments;
class ChannelInterface;
}

namespace zorv::proto {

class Server;

using ChannelPtr = std::shared_ptr<grpc::ChannelInterface>;

class GRPCChannelCache {
public:
    // Makes a channel for (service, address, target-name override).
    using Factory = std::function<ChannelPtr(Service, std::string const&, std::string const&)>;
    // Reads a channel's state without starting a connection.
    using StateQuery = std::function<grpc_connectivity_state(grpc::ChannelInterface&)>;

    explicit GRPCChannelCache(std::size_t capacity = 16, Factory factory = {},
                              StateQuery stateQuery = {});

    ChannelPtr get(Service service, std::string const& address,
                   std::string const& targetNameOverride);

    ChannelPtr inProcessChannel() const;
    void setInProcessChannel(ChannelPtr channel);
    void clear();
    std::size_t size() const;

private:
    using Key = std::tuple<std::string, std::string, Service>;

    std::map<Key, std::pair<ChannelPtr, std::list<Key>::iterator>> channels;
    std::list<Key> recency;
    std::size_t capacity;
    mutable std::mutex mutex;
    ChannelPtr inProcess;
    Factory factory;
    StateQuery stateQuery;
};

extern GRPCChannelCache gs_grpcChannelCache;

ChannelPtr createChannelWithOptions(Service service, std::string const& address,
                                    std::string const& targetNameOverride);
ChannelPtr channel(Service service);
ChannelPtr channel(Server const& server, Service service);
bool channelReady(ChannelPtr const& channel);
namespace detail {
// How long channelReady waits for each of its three state changes (30 s); tests shorten it.
void setChannelReadyWait(std::chrono::milliseconds wait);
std::chrono::milliseconds channelReadyWait();
} // namespace detail
// A channel without TLS: dialled on the address that sockdiag::plainRoute picks for `address`,
// with `address` as its authority as before. Every connection it makes, its first and each
// reconnection, goes where `address` leads at that moment (a name is resolved again each time),
// and one to this machine reaches only a program of root's or this process's own account
// (sockdiag::checkEveryConnection); one of another account's is closed unused. Throws the
// route's refusal when `address` is no form taken there, or when only another account listens
// where it leads when the channel is made.
ChannelPtr plainChannel(std::string const& address, grpc::ChannelArguments const& args);
ChannelPtr insecureChannel(std::string const& address);
ChannelPtr insecureChannel(Service service);
ChannelPtr inProcessChannel();
// A channel replaced or cleared here is withdrawn: no call is created on it from then on
// (InProcessCallPass), whoever still holds it.
void setInProcessChannel(ChannelPtr channel);
// Clears the in-process channel before its server stops, and waits, at most until the
// deadline, for the calls on it that hold a pass; false when some still did at the deadline.
bool withdrawInProcessChannel(std::chrono::system_clock::time_point deadline);
void clearChannelCache();

// gRPC's in-process transport crashes on a call created once its server has begun to stop, and
// combinations keep the channel they were made with. Every call is created under a pass for its
// channel: on the in-process channel the pass holds off the withdrawal while it lives (around
// the creation of a stream, for the whole of a unary call); on a withdrawn one it is refused,
// and the caller fails the call with refusal() instead of creating it. Other channels pass
// without a lock.
class InProcessCallPass {
public:
    explicit InProcessCallPass(grpc::ChannelInterface const* channel);
    ~InProcessCallPass();
    InProcessCallPass(InProcessCallPass const&) = delete;
    InProcessCallPass& operator=(InProcessCallPass const&) = delete;

    bool refused() const noexcept { return m_refused; }
    // SERVICE_SHUTTING_DOWN: the agent this channel reached is stopping.
    static zorv::Error refusal();

private:
    bool m_counted = false;
    bool m_refused = false;
};

std::string getTargetNameOverride(Service service);
std::string getDirectorTargetNameOverride();
std::string getBackendTargetNameOverride();
std::string getBackupTargetNameOverride();
std::string getMarlodeTargetNameOverride();
std::string defaultTargetNameOverride();

} // namespace zorv::proto
