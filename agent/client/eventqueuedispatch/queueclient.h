#pragma once

// Posts one event per blocking call to the management side's event queue. The consumer of
// the agent's outgoing queue makes a client per attempt and decides itself about retries and
// expiry. Include only where gRPC is used.

#include "client/grpc/grpcclient.h"
#include "common.pb.h"
#include "eventqueue.grpc.pb.h"
#include "os/errors/expected.h"

namespace zorv::event {

class QueueClient : public proto::GRPCClient<proto::eventqueue::Dispatch> {
public:
    // The event-queue channel from the process-wide cache: the "events" endpoint of service
    // discovery, else the director on the event-queue port.
    QueueClient();

    // The event goes out unchanged. A failed call is logged once and returned, never thrown.
    ex::expected<void> Post(proto::Event const& event);
};

} // namespace zorv::event
