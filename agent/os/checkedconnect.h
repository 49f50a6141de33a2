#pragma once

// Channels without TLS whose every connection is checked before gRPC writes to it.

#include <functional>

#include "os/sockdiag.h"

namespace grpc {
class ChannelArguments;
}

namespace zorv::sockdiag {

// Makes every connection that a channel built with `args` opens, its first and each one after
// (gRPC reconnects by itself, for as long as the channel lives), go through connectRoute over
// `route`: made where the target leads at that moment, to this machine only to a peer of root's
// or this process's own account, and otherwise failed as a connection to an address where
// nothing listens is.
// `made`, when given, is told of each socket so connected (see ReceivedBytes), on gRPC's
// thread; it must not throw.
void checkEveryConnection(grpc::ChannelArguments& args, PlainRoute route, std::function<void(int fd)> made = {});

} // namespace zorv::sockdiag
