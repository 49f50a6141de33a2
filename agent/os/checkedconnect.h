#pragma once

// Channels without TLS whose every connection is checked before gRPC writes to it.

#include <vector>

#include "os/sockdiag.h"

namespace grpc {
class ChannelArguments;
}

namespace zorv::sockdiag {

// Makes every connection that a channel built with `args` opens, its first and each one after
// (gRPC reconnects by itself, for as long as the channel lives), go through connectChecked over
// `candidates`: it is connected only to a peer of root's or this process's own account, and
// otherwise fails as a connection to an address where nothing listens does.
void checkEveryConnection(grpc::ChannelArguments& args, std::vector<Endpoint> candidates);

} // namespace zorv::sockdiag
