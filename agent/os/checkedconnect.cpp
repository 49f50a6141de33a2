#include "os/checkedconnect.h"

#include <atomic>
#include <cstring>
#include <utility>

#include <grpcpp/support/channel_arguments.h>

#include "os/log/log.h"
#include "os/socketmutator.h"

namespace zorv::sockdiag {

namespace {

// Long enough for a loaded agent to accept, short enough for a read to fail while its caller
// still waits: gRPC waits on this inside its own connection attempt.
constexpr std::chrono::milliseconds kCheckWithin{5000};

struct CheckingMutator {
    grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
    PlainRoute route;
    std::function<void(int)> made;
    // Since the last connection made, one was not: a caller that waits for a restarted peer
    // tries every half second, and the log names the refusal once, not twice a second.
    std::atomic<bool> failing{false};
};

CheckingMutator* of(grpc_socket_mutator* m) { return reinterpret_cast<CheckingMutator*>(m); }

// The socket is connected here, where the target leads now, and to an address of ours only
// after its peer was checked; gRPC's own connect() then finds the attempt made and goes on with
// it (or makes it itself, to the one address of another machine's that it was given).
bool checkedConnect(int fd, grpc_socket_mutator* m) {
    auto const& route = of(m)->route;
    auto const why = connectRoute(fd, route, kCheckWithin);
    if (why.empty()) {
        of(m)->failing = false;
        if (of(m)->made) of(m)->made(fd);
        return true;
    }
    bool const again = of(m)->failing.exchange(true);
    log::impl(again ? 7 : 4, false, "A connection without TLS was not made", "address",
              route.host.empty() ? toString(route.given.front()) : route.host + ":" + std::to_string(route.port),
              "reason", why);
    return false;
}

// Channels whose routes read alike may share a connection.
int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    auto const& x = of(a)->route;
    auto const& y = of(b)->route;
    if (int const c = x.target.compare(y.target); c != 0) return c < 0 ? -1 : 1;
    if (int const c = x.host.compare(y.host); c != 0) return c < 0 ? -1 : 1;
    if (x.given.size() != y.given.size()) return x.given.size() < y.given.size() ? -1 : 1;
    for (std::size_t i = 0; i < x.given.size(); ++i) {
        if (int const c = std::memcmp(x.given[i].address.data(), y.given[i].address.data(), 16); c != 0) return c < 0 ? -1 : 1;
        if (x.given[i].port != y.given[i].port) return x.given[i].port < y.given[i].port ? -1 : 1;
        if (x.given[i].scope != y.given[i].scope) return x.given[i].scope < y.given[i].scope ? -1 : 1;
    }
    return 0;
}

void destroy(grpc_socket_mutator* m) { delete of(m); }

grpc_socket_mutator_vtable const kVtable{checkedConnect, compare, destroy, nullptr};

} // namespace

void checkEveryConnection(grpc::ChannelArguments& args, PlainRoute route, std::function<void(int)> made) {
    auto* mutator = new CheckingMutator{{}, std::move(route), std::move(made)};
    grpc_socket_mutator_init(&mutator->base, &kVtable);
    // The arguments hold the one reference from here on.
    args.SetSocketMutator(&mutator->base);
}

} // namespace zorv::sockdiag
