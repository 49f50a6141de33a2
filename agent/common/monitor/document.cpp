#include "common/monitor/document.h"

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "common/proto/secrets.h"
#include "os/errors/error.h"

namespace zorv::monitor {

namespace pb = google::protobuf;

Document& document() {
    static Document made;
    return made;
}

nlohmann::json requestJson(pb::Message const& request) {
    std::unique_ptr<pb::Message> copy(request.New());
    copy->CopyFrom(request);
    proto::maskSecrets(*copy);
    std::string text;
    auto const status = pb::util::MessageToJsonString(*copy, &text);
    if (!status.ok())
        throw Error(make_error_code(proto::errc::BAD_PARAMETER),
                    "Cannot convert request to JSON: " + std::string(status.message()));
    return nlohmann::json::parse(text);
}

} // namespace zorv::monitor
