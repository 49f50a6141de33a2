#pragma once

// The real tunnel service: the Vuro gRPC service over the agent's one tunnel server (plain TCP,
// or TLS when a certificate or a key is given). Programs install it with
//   zave::setServiceFactory(zave::makeTunnelService);

#include <memory>

#include "zave/zave.h"

namespace zave {

std::unique_ptr<Service> makeTunnelService(ServiceOptions const& options);

} // namespace zave
