/*
 * Pins the exact text logutil::debugString makes from protobuf messages: name:value pairs in a
 * fixed order, with unset fields still listed and the token, password and image hash left out.
 */
#include <gtest/gtest.h>

#include "common.pb.h"
#include "common/config/logutil.h"
#include "storage.pb.h"

using namespace zorv;

TEST(LogUtilTest, SecretsStayOutAndEmptyFieldsShow) {
    proto::ZORVCloud cloud;
    cloud.set_api_url("https://api");
    cloud.set_api_token("TOKEN123");
    cloud.set_password("PASSWORD123");
    cloud.set_image_password_hash("HASH123");
    cloud.set_username("u");
    auto line = logutil::debugString(cloud);
    // An unset masq_user is spelled out as not set, while other unset fields such as machine_url
    // show nothing after the colon.
    EXPECT_EQ(line, "api_url:https://api machine_url: talq_url: username:u portal_url: masq_user:**not set**");

    proto::Server server;
    server.set_address("10.0.0.1");
    EXPECT_EQ(logutil::debugString(server),
              "address:10.0.0.1 wan_address: target_name_override: service_node_id:00000000-0000-0000-0000-000000000000");

    proto::storage::StorageNode node;
    *node.mutable_server() = server;
    EXPECT_EQ(logutil::debugString(node).rfind("target_type:server node_id:", 0), 0u);
    *node.mutable_zorv_cloud() = cloud;
    // The node held a server until now. Setting the cloud changes the reported target type, and
    // the nested message must leave out its secrets too.
    auto cloudLine = logutil::debugString(node);
    EXPECT_EQ(cloudLine.rfind("target_type:cloud node_id:", 0), 0u);
    for (auto secret : {"TOKEN123", "PASSWORD123", "HASH123"})
        EXPECT_EQ(cloudLine.find(secret), std::string::npos);
    // A node with no target set is reported as a server with blank fields and zero ids.
    proto::storage::StorageNode empty;
    EXPECT_EQ(logutil::debugString(empty),
              "target_type:server node_id:00000000-0000-0000-0000-000000000000 address: wan_address: "
              "target_name_override: service_node_id:00000000-0000-0000-0000-000000000000");
}
