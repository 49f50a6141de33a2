#include "os/grpcutil.h"

#include <string>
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

}  // namespace zorv
