#include "os/grpcutil.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "os/sysinfo.h"
#include "os/version.h"

namespace zorv {

void scrubPasswords(google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                int n = reflection->FieldSize(message, field);
                for (int i = 0; i < n; ++i)
                    scrubPasswords(*reflection->MutableRepeatedMessage(&message, field, i));
            } else {
                scrubPasswords(*reflection->MutableMessage(&message, field));
            }
        } else if (field->type() == FieldDescriptor::TYPE_STRING &&
                   field->name().find("password") != std::string::npos) {
            if (field->is_repeated()) {
                int n = reflection->FieldSize(message, field);
                for (int i = 0; i < n; ++i)
                    reflection->SetRepeatedString(&message, field, i, "********");
            } else {
                reflection->SetString(&message, field, "********");
            }
        }
    }
}

ClientContext::ClientContext(std::chrono::seconds timeout) {
    if (timeout.count() != 0) set_deadline(std::chrono::system_clock::now() + timeout);
}

void setUserAgentPrefix(grpc::ChannelArguments& arguments) {
    auto kernel = systeminformation::osKernelVersion();
    std::string agent = fmt::format("Qyre/{} ({}; {})",
                                    Version::qyreCurrent().toString(Version::Full),
                                    systeminformation::osVersion(),
                                    kernel ? kernel->toString(Version::Full) : "unknown");
    arguments.SetUserAgentPrefix(agent);
}

void setReconnectBackoff(grpc::ChannelArguments& arguments) {
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
}

void reconnectNow(grpc::ChannelInterface* channel) {
    if (auto* real = dynamic_cast<grpc::Channel*>(channel)) grpc::experimental::ChannelResetConnectionBackoff(real);
}

void awaitReconnection(grpc::ChannelInterface* channel, std::chrono::milliseconds delay, std::atomic<bool> const& stop) {
    using Clock = std::chrono::steady_clock;
    // Slices, so that a cancel from another thread does not wait out a long delay.
    constexpr std::chrono::milliseconds kSlice{50};
    // How often a wait has a channel that does not connect try again at once: a peer that is
    // not back is dialled about once a second, not at every slice.
    constexpr std::chrono::seconds kNudge{1};
    auto const until = Clock::now() + delay;
    if (!channel) {
        while (!stop.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
        return;
    }
    auto state = channel->GetState(true);
    bool lost = state != GRPC_CHANNEL_READY;
    auto nudged = Clock::now();
    if (lost) reconnectNow(channel);
    while (!stop.load()) {
        auto const now = Clock::now();
        if (now >= until) return;
        if (lost && state == GRPC_CHANNEL_READY) return;
        auto const slice = std::min<Clock::duration>(kSlice, until - now);
        if (state == GRPC_CHANNEL_SHUTDOWN) {
            std::this_thread::sleep_for(slice);
            continue;
        }
        if (channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice)) {
            // Asked to connect on every change: a channel left idle after a failed attempt would
            // wait for a call to connect it.
            state = channel->GetState(true);
            if (state != GRPC_CHANNEL_READY) lost = true;
        } else if (lost && Clock::now() - nudged >= kNudge) {
            nudged = Clock::now();
            reconnectNow(channel);
            state = channel->GetState(true);
        }
    }
}

}  // namespace zorv
