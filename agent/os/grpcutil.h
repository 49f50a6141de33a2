#pragma once

// Small helpers shared by the gRPC clients and servers. Include only where gRPC is used.

#include <atomic>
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

// Asks a channel that waits out its reconnection back-off to try to connect at once. Nothing for
// a channel that is no grpc::Channel. Alone it did not do that in the installed gRPC (1.51): the
// reads of a mount that called it every half second went on only 1.5 to 4 s after their agent
// served again, on the back-off's own schedule; awaitReconnection does.
void reconnectNow(grpc::ChannelInterface* channel);

// Waits `delay` in slices, and ends early once `stop` is set or once the channel, not READY when
// the wait began or lost meanwhile, is READY again: a caller that retries a peer it expects back
// (an agent's restart) asks again as soon as the peer can be reached, not after the rest of its
// delay. A channel READY throughout (a peer that answered, only not yet as asked) waits the whole
// delay, so that the retries keep their pace. The channel is asked to connect meanwhile. The
// plain wait for a null channel.
void awaitReconnection(grpc::ChannelInterface* channel, std::chrono::milliseconds delay, std::atomic<bool> const& stop);

}  // namespace zorv
