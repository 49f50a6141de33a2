#include "os/checkedconnect.h"

#include <cstring>
#include <utility>

#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/support/channel_arguments.h>

#include "os/log/log.h"

// gRPC's socket mutator, laid out as its core library (1.51) has it. The public headers name the
// type and take it as a channel argument, but keep its layout to the core: a mutator is handed
// each socket that a client channel makes, before the channel connects it.
struct grpc_socket_mutator_vtable {
    bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
    int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
    void (*destroy)(grpc_socket_mutator* mutator);
    void* mutate_fd_2;
};
struct grpc_socket_mutator {
    grpc_socket_mutator_vtable const* vtable;
    gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, grpc_socket_mutator_vtable const* vtable);

namespace zorv::sockdiag {

namespace {

// Long enough for a loaded agent to accept, short enough for a read to fail while its caller
// still waits: gRPC waits on this inside its own connection attempt.
constexpr std::chrono::milliseconds kCheckWithin{5000};

struct CheckingMutator {
    grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
    std::vector<Endpoint> candidates;
};

CheckingMutator* of(grpc_socket_mutator* m) { return reinterpret_cast<CheckingMutator*>(m); }

// The socket is connected here, to an address of ours and only after its peer was checked;
// gRPC's own connect() then finds the attempt made and goes on with it.
bool checkedConnect(int fd, grpc_socket_mutator* m) {
    auto const& candidates = of(m)->candidates;
    auto const why = connectChecked(fd, candidates, kCheckWithin);
    if (why.empty()) return true;
    log::impl(4, false, "A connection without TLS was not made", "address", toString(candidates.front()), "reason", why);
    return false;
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    auto const& x = of(a)->candidates;
    auto const& y = of(b)->candidates;
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (int const c = std::memcmp(x[i].address.data(), y[i].address.data(), 16); c != 0) return c < 0 ? -1 : 1;
        if (x[i].port != y[i].port) return x[i].port < y[i].port ? -1 : 1;
    }
    return 0;
}

void destroy(grpc_socket_mutator* m) { delete of(m); }

grpc_socket_mutator_vtable const kVtable{checkedConnect, compare, destroy, nullptr};

} // namespace

void checkEveryConnection(grpc::ChannelArguments& args, std::vector<Endpoint> candidates) {
    auto* mutator = new CheckingMutator{{}, std::move(candidates)};
    grpc_socket_mutator_init(&mutator->base, &kVtable);
    // The arguments hold the one reference from here on.
    args.SetSocketMutator(&mutator->base);
}

} // namespace zorv::sockdiag
