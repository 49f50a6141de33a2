#include "service/callertrust.h"

#include <grpcpp/grpcpp.h>

#include "os/errors/categories.h"
#include "os/errors/error.h"

namespace zorv {

bool mayReceiveSecrets(grpc::ServerContext const& context) {
    // Calls over the in-process channel name no peer ("unknown") or an "inproc" one; a unix
    // socket or a TCP peer is trusted only through its verified certificate.
    std::string const peer = context.peer();
    if (peer == "unknown" || peer.rfind("inproc", 0) == 0) return true;
    auto const auth = context.auth_context();
    return auth && auth->IsPeerAuthenticated();
}

void refuseSecrets(std::string const& what) {
    throw Error(proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED),
                what + " is answered only over mutual TLS or the agent's own channel.", proto::Error::SEV_ERROR);
}

}  // namespace zorv
