/*
 * Checks how a recovery point becomes its protobuf message and how points compare. One point is
 * converted twice, before and after images and keys are added, so toMessage() has to reflect the
 * point's current state. The second test builds two points from one info, which ties ordering and
 * equality to the id.
 */
#include <gtest/gtest.h>

#include "repository.pb.h"
#include "storage/repository/recoverypoint.h"

namespace {

TEST(RecoveryPoint, MessageListsImagesInOrderAndCarriesNoKeys) {
    RecoveryPointInfo info;
    info.id = zorv::UUID::random();
    info.endpointId = zorv::UUID::random();
    info.createTime.set_seconds(1700000000);
    (*info.attributes.mutable_attributes())["name"] = "nightly";
    RecoveryPoint point(info);
    EXPECT_FALSE(point.isValid());
    // A point built from info alone belongs to no chain, and it is not valid until
    // setIsValid(true) is called.
    EXPECT_EQ(point.chainId, zorv::UUID::null);

    auto empty = point.toMessage();
    EXPECT_EQ(empty.images_size(), 0);
    EXPECT_EQ(zorv::UUID(empty.id()), info.id);

    std::vector<zorv::UUID> images{zorv::UUID::random(), zorv::UUID::random(), zorv::UUID::random()};
    for (auto const& image : images) point.images.insert(image);
    point.setKeys(zorv::secure_string(32, 'k'), "wrapped-key");
    point.setIsValid(true);
    EXPECT_TRUE(point.isValid());

    auto message = point.toMessage();
    // The point keeps its images in a set ordered by UUID, so the message lists them ascending;
    // the random ids are sorted to match.
    std::sort(images.begin(), images.end());
    ASSERT_EQ(message.images_size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zorv::UUID(message.images(i).id()), images[i]);
    EXPECT_EQ(zorv::UUID(message.endpoint_id()), info.endpointId);
    EXPECT_EQ(message.create_time().seconds(), 1700000000);
    EXPECT_EQ(message.attributes().attributes().at("name"), "nightly");
    // Searching the raw bytes would find the wrapped key in whichever field it had been put, which
    // checking single fields would not.
    std::string wire = message.SerializeAsString();
    EXPECT_EQ(wire.find("wrapped-key"), std::string::npos);
    EXPECT_EQ(point.info.wrappedMetaKey, "wrapped-key");
}

TEST(RecoveryPoint, OrderAndEqualityFollowTheId) {
    RecoveryPointInfo info;
    info.id = zorv::UUID::random();
    RecoveryPoint a(info), b(info);
    // Neither point being less than the other makes them equivalent, so a std::set ordered by this
    // operator would keep just one.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a == info.id);
    EXPECT_TRUE(b == info.id);
}

}  // namespace
