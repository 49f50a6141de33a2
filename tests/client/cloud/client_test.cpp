// The cloud service clients: what they send and how they read the replies.

#include <gtest/gtest.h>

#include "client/cloud/brannockclient.h"
#include "repository.pb.h"

using namespace zorv;
using namespace zorv::cloud;
using nlohmann::json;

TEST(CloudRecoveryPoint, PrintsEveryScalar) {
    proto::repository::RecoveryPoint point;
    *point.mutable_id() = UUID("6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01");
    *point.mutable_endpoint_id() = UUID("0b1d5f0e-3a4f-4f0e-8d7f-2c9c1d2e3f40");
    auto* image = point.add_images();
    *image->mutable_id() = UUID("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    image->set_size(1 << 20);
    auto j = toJSON(point);
    EXPECT_EQ(j["id"]["value"], "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01");
    EXPECT_EQ(j["endpointId"]["value"], "0b1d5f0e-3a4f-4f0e-8d7f-2c9c1d2e3f40");
    ASSERT_EQ(j["images"].size(), 1u);
    auto const& i = j["images"][0];
    // Zero values are printed too, 64-bit numbers as text as the protobuf mapping has it.
    json expected = {{"size", "1048576"}, {"generation", "0"}, {"bytesWritten", "0"}, {"lastImageOffset", "0"},
                     {"blockSize", 0},    {"immutable", false}, {"hash", ""},         {"corrupt", false},
                     {"unreadable", false}};
    for (auto const& [name, value] : expected.items()) {
        ASSERT_TRUE(i.contains(name)) << name << " in " << i.dump();
        EXPECT_EQ(i[name], value) << name;
    }
}

TEST(CloudMachineLookup, UnknownIdTypeFailsBeforeAnyRequest) {
    EXPECT_EQ(toString(BrannockClient::RecoveryPointID), "recovery_point_id");
    EXPECT_EQ(toString(BrannockClient::MachineID), "machine_id");
    EXPECT_EQ(toString(BrannockClient::ImageID), "image_id");
    // Nothing listens at this address: a request would fail differently.
    BrannockClient client("https://127.0.0.1:9", "t0k");
    try {
        (void)client.machineURL(UUID::random(), static_cast<BrannockClient::IDType>(3));
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown ID type");
    }
}
