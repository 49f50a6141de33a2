#include "client/eventqueuedispatch/queueclient.h"

#include <chrono>

#include "common/config/channel.h"
#include "common/config/service.h"

namespace zorv::event {

QueueClient::QueueClient() : GRPCClient(proto::channel(Service::EventQueue)) {}

ex::expected<void> QueueClient::Post(proto::Event const& event) {
    auto context = makeContext("post", std::chrono::seconds(5));
    proto::eventqueue::PostRequest request;
    *request.mutable_event() = event;
    auto posted = clientCallImpl(&proto::eventqueue::Dispatch::Stub::Post,
                                 std::optional<std::string>("post"), context, request);
    if (!posted) return posted.error();
    return {};
}

} // namespace zorv::event
