#include "common/monitor/document.h"

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "common/proto/secrets.h"
#include "os/errors/error.h"

namespace zorv::monitor {

namespace {

namespace pb = google::protobuf;

// Secrets that maskSecrets leaves alone because it knows only storage-node definitions.
bool isOtherSecret(pb::FieldDescriptor const& field) {
    return field.full_name() == "zorv.proto.ZORVCloud.api_token" ||
           field.full_name() == "zorv.proto.vfs.GCS.service_account_key";
}

void maskOtherSecrets(pb::Message& message) {
    auto const* reflection = message.GetReflection();
    std::vector<pb::FieldDescriptor const*> fields;
    reflection->ListFields(message, &fields);
    for (auto const* field : fields) {
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i)
                    maskOtherSecrets(*reflection->MutableRepeatedMessage(&message, field, i));
            } else {
                maskOtherSecrets(*reflection->MutableMessage(&message, field));
            }
        } else if (!field->is_repeated() && isOtherSecret(*field)) {
            reflection->SetString(&message, field, proto::maskedSecret);
        }
    }
}

} // namespace

Document& document() {
    static Document made;
    return made;
}

nlohmann::json requestJson(pb::Message const& request) {
    std::unique_ptr<pb::Message> copy(request.New());
    copy->CopyFrom(request);
    proto::maskSecrets(*copy);
    maskOtherSecrets(*copy);
    std::string text;
    auto const status = pb::util::MessageToJsonString(*copy, &text);
    if (!status.ok())
        throw Error(make_error_code(proto::errc::BAD_PARAMETER),
                    "Cannot convert request to JSON: " + std::string(status.message()));
    return nlohmann::json::parse(text);
}

} // namespace zorv::monitor
