#pragma once

// gRPC's socket mutator, laid out as its core library (1.51) has it. The public headers name the
// type and take it as a channel argument, but keep its layout to the core: a mutator is handed
// each socket that a client channel makes, before the channel connects it. Include only where
// gRPC is used.

#include <grpc/grpc.h>
#include <grpc/support/sync.h>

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
