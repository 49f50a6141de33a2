#pragma once

// The frame of every gRPC handler: names the call after its handler, logs it, times it and
// turns whatever the handler throws into the call's status.

#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>

#include <grpcpp/grpcpp.h>

#include "common/servicecall/servicecalltimer.h"
#include "os/errors/details.h"
#include "os/errors/error.h"
#include "os/errors/source_location.h"
#include "os/interruptible.h"

namespace zorv {

// The mapped value of the first element with the key, in the map's order.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> lookup(Map const& map, Key const& key) {
    // lower_bound, not find: of equal keys a multimap's find may answer any one.
    typename Map::key_type const k(key);
    auto it = map.lower_bound(k);
    if (it == map.end() || map.key_comp()(k, it->first)) return std::nullopt;
    return it->second;
}

namespace detail {

struct ServiceCallNames {
    std::mutex mut;
    std::string serviceName;
    std::string tn;
};

// Derives both names from the handler's demangled type on the first call of a method.
void deriveServiceCallNames(ServiceCallNames& names, std::type_info const& handler);
// Logs "Incoming RPC" with the caller's identity and names the thread.
void announceServiceCall(grpc::ServerContext const* context, ServiceCallNames const& names);
// Logs the failure under a line naming the call (the error may carry no message of its own)
// and turns it into the call's status.
grpc::Status serviceCallFailed(std::string const& serviceName, Details const& details, source_location const& location);

} // namespace detail

template <typename Handler>
grpc::Status serviceCall(grpc::ServerContext* context, Handler&& handler, Details const& details,
                         source_location location) {
    static detail::ServiceCallNames names;
    try {
        detail::deriveServiceCallNames(names, typeid(Handler));
        detail::announceServiceCall(context, names);
        ServiceCallTimer timer(names.serviceName);
        handler();
        return grpc::Status::OK;
    } catch (Interruptible::Exception const&) {
        throw;
    } catch (...) {
        return detail::serviceCallFailed(names.serviceName, details, location);
    }
}

} // namespace zorv
