#pragma once

// Small helpers shared by the gRPC clients and servers. Include only where gRPC is used.

#include <chrono>
#include <cstdint>

#include <grpcpp/client_context.h>

namespace google::protobuf {
class Message;
}

namespace grpc {
class ChannelArguments;
class ChannelInterface;
}

namespace zorv {

// Blanks, in place, every set string field whose name contains "password", in the message
// and in all its sub-messages, before it is shown or logged.
void scrubPasswords(google::protobuf::Message& message);

// A client context with a deadline in seconds from now; 0 means none.
class ClientContext : public grpc::ClientContext {
public:
    explicit ClientContext(std::chrono::seconds timeout);
    explicit ClientContext(std::int64_t seconds) : ClientContext(std::chrono::seconds(seconds)) {}
};

// "Qyre/<product> (<distribution>; <kernel>)" as the channel's primary user agent.
void setUserAgentPrefix(grpc::ChannelArguments& arguments);

// gRPC's wait between reconnection attempts grows to two minutes by default: a peer back after
// an outage went unused for up to that long. Capped here at kMaxReconnectBackoff.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{4000};
void setReconnectBackoff(grpc::ChannelArguments& arguments);

// Has a channel that waits out its reconnection back-off try to connect at once: a caller that
// retries a peer it expects back soon (an agent's restart) would otherwise fail fast on the
// channel's last failure for up to kMaxReconnectBackoff after the peer serves again. Nothing for
// a channel that is no grpc::Channel.
void reconnectNow(grpc::ChannelInterface* channel);

}  // namespace zorv
