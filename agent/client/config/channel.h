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

#include "client/config/service.h"

namespace grpc {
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
ChannelPtr insecureChannel(std::string const& address);
ChannelPtr insecureChannel(Service service);
ChannelPtr inProcessChannel();
void setInProcessChannel(ChannelPtr channel);
void clearChannelCache();

std::string getTargetNameOverride(Service service);
std::string getDirectorTargetNameOverride();
std::string getBackendTargetNameOverride();
std::string getBackupTargetNameOverride();
std::string getMarlodeTargetNameOverride();
std::string defaultTargetNameOverride();

} // namespace zorv::proto
