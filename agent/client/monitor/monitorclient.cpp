#include "client/monitor/monitorclient.h"

#include <google/protobuf/struct.pb.h>

namespace zorv::monitor {

namespace {
nlohmann::json valueJSON(google::protobuf::Value const& value) {
    switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue: return value.number_value();
    case google::protobuf::Value::kStringValue: return value.string_value();
    case google::protobuf::Value::kBoolValue: return value.bool_value();
    case google::protobuf::Value::kStructValue: return toJSON(value.struct_value());
    case google::protobuf::Value::kListValue: {
        auto array = nlohmann::json::array();
        for (auto const& item : value.list_value().values()) array.push_back(valueJSON(item));
        return array;
    }
    default: return nullptr;
    }
}
} // namespace

nlohmann::json toJSON(google::protobuf::Struct const& data) {
    auto object = nlohmann::json::object();
    for (auto const& [key, value] : data.fields()) object[key] = valueJSON(value);
    return object;
}

} // namespace zorv::monitor

MonitorClient::MonitorClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<void> MonitorClient::Start(std::chrono::milliseconds const& period,
                                              std::function<bool(nlohmann::json const&)> callback,
                                              std::int64_t limit) {
    grpc::ClientContext context;
    zorv::proto::monitor::StartRequest request;
    request.set_period_ms(period.count());
    request.set_limit(limit);
    auto reader = stub->Start(&context, request);
    zorv::proto::monitor::StartResponse response;
    auto stopEarly = [&] {
        context.TryCancel();
        while (reader->Read(&response)) {
        }
        (void)reader->Finish();
    };
    std::int64_t samples = 0;
    while (reader->Read(&response)) {
        bool more = false;
        try {
            more = callback(zorv::monitor::toJSON(response.data()));
        } catch (...) {
            stopEarly();
            throw;
        }
        // The agent sleeps a period after each sample before it looks at the limit: with the
        // last sample in hand there is nothing to wait for.
        if (more && limit > 0 && ++samples >= limit) more = false;
        // Stopping early: the stream is cancelled, which is no failure of the agent.
        if (!more) {
            stopEarly();
            return {};
        }
    }
    auto status = reader->Finish();
    if (status.ok()) return {};
    zorv::Error error(status, context);
    error.log("");
    return error;
}
