#include "common/config/logutil.h"

#include <fmt/format.h>

#include "common.pb.h"
#include "os/uuid.h"
#include "storage.pb.h"

namespace zorv::logutil {

namespace {
// An absent or empty id reads as the nil UUID.
std::string idText(proto::UUID const& id) {
    try {
        return to_string(id);
    } catch (...) {
        // A malformed id is shown as it came rather than breaking the log line.
        return id.value();
    }
}
} // namespace

std::string debugString(proto::ZORVCloud const& cloud) {
    // api_token, image_password_hash and password are never written.
    return fmt::format("api_url:{} machine_url:{} talq_url:{} username:{} portal_url:{} masq_user:{}",
                       cloud.api_url(), cloud.machine_url(), cloud.talq_url(), cloud.username(),
                       cloud.portal_url(), cloud.masq_user().empty() ? "**not set**" : cloud.masq_user());
}

std::string debugString(proto::Server const& server) {
    return fmt::format("address:{} wan_address:{} target_name_override:{} service_node_id:{}",
                       server.address(), server.wan_address(), server.target_name_override(),
                       idText(server.service_node_id()));
}

std::string debugString(proto::storage::StorageNode const& node) {
    bool cloud = node.has_zorv_cloud();
    return fmt::format("target_type:{} node_id:{} {}", cloud ? "cloud" : "server",
                       idText(node.node_id()),
                       cloud ? debugString(node.zorv_cloud()) : debugString(node.server()));
}

} // namespace zorv::logutil
