#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/vmware/fakevsphere.h"
#include "client/vmware/vmwareclient.h"
#include "os/errors/capture.h"
#include "os/errors/error.h"

using namespace zorv;
namespace vm = zorv::proto::vmware;
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {

class ExtentsIteratorTest : public ::testing::Test {
protected:
    VMwareExtentsIterator list(int snapshotId = 0) {
        vm::VMDK vmdk;
        vmdk.set_path("[ds1] web/web.vmdk");
        vmdk.set_device_key(2000);
        return client.listExtents(vmId, vmdk, "52 8e*/7", snapshotId, 4096);
    }
    // Walks to the end, collecting what it passes.
    static Extents drain(VMwareExtentsIterator& it, Extents& seen) {
        for (VMwareExtentsIterator end; it != end; ++it) seen.emplace_back(it->offset(), it->length());
        return seen;
    }

    test::ClientIdentity identity;
    test::FakeVSphere service;
    test::LoopbackServer server{{&service}};
    vm::Profile const profile = test::testProfile();
    VMwareClient client{profile, {}, server.channel()};
    UUID const vmId = UUID::random();
};

TEST_F(ExtentsIteratorTest, WalksTheBatchesInOrder) {
    struct Case {
        char const* name;
        std::vector<Extents> batches;
        Extents expected;
    };
    std::vector<Case> const cases = {
        {"nothing sent", {}, {}},
        {"only empty batches", {{}, {}}, {}},
        {"batches of 2, 0 and 3",
         {{{0, 512}, {4096, 1024}}, {}, {{8192, 512}, {1 << 20, 4096}, {1LL << 33, 65536}}},
         {{0, 512}, {4096, 1024}, {8192, 512}, {1 << 20, 4096}, {1LL << 33, 65536}}},
        // Left as the service sends them: neither sorted nor merged.
        {"unsorted and touching", {{{100, 10}, {0, 100}, {110, 5}}}, {{100, 10}, {0, 100}, {110, 5}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.stream(c.batches);
        auto it = list();
        if (c.expected.empty()) {
            EXPECT_TRUE(it == VMwareExtentsIterator());
        }
        Extents seen;
        EXPECT_EQ(drain(it, seen), c.expected);
        // An ended iterator equals every other end.
        EXPECT_TRUE(it == VMwareExtentsIterator());
    }
}

TEST_F(ExtentsIteratorTest, RequestNamesTheDiskWithoutDeadlineOrIdentity) {
    service.stream({{{0, 1}}});
    for (int snapshot : {0, 12}) {
        SCOPED_TRACE(snapshot);
        auto it = list(snapshot);
        Extents seen;
        drain(it, seen);
        auto const call = service.recorder.last();
        auto const& r = call.as<vm::ListExtentsRequest>();
        EXPECT_EQ(r.profile().SerializeAsString(), profile.SerializeAsString());
        EXPECT_EQ(UUID(r.vm().instance_id()), vmId);
        EXPECT_EQ(r.vm().moid(), "");
        EXPECT_FALSE(r.vm().has_endpoint_id());
        EXPECT_EQ(r.vmdk().path(), "[ds1] web/web.vmdk");
        EXPECT_EQ(r.vmdk().device_key(), 2000);
        EXPECT_EQ(r.change_id(), "52 8e*/7");
        EXPECT_EQ(r.starting_offset(), 4096);
        EXPECT_EQ(r.snapshot_id(), snapshot);
        EXPECT_EQ(call.metadata.count("x-zorv-snid"), 0u);
        EXPECT_GT(call.deadline, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    }
}

TEST_F(ExtentsIteratorTest, AFailedStreamThrowsWhenItIsReached) {
    Error broken(proto::errc::VDDK_CONNECT, 0, std::generic_category(), "disk gone");
    service.stream({{{0, 10}, {10, 10}}, {{20, 10}}}, static_cast<grpc::Status>(broken));
    auto it = list();
    Extents seen;
    try {
        drain(it, seen);
        FAIL() << "the stream's failure was not raised";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::VDDK_CONNECT));
    }
    EXPECT_EQ(seen, (Extents{{0, 10}, {10, 10}, {20, 10}}));
    EXPECT_TRUE(it == VMwareExtentsIterator());

    // Before the first extent, construction itself throws.
    service.stream({{}}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
    EXPECT_THROW(list(), Error);
}

TEST_F(ExtentsIteratorTest, DroppingAnUnfinishedIteratorCancelsTheStream) {
    test::Capture capture;
    service.stream({{{0, 10}, {10, 10}}}, grpc::Status::OK, /*holdOpen=*/true);
    {
        auto it = list();
        ASSERT_FALSE(it == VMwareExtentsIterator());
        EXPECT_EQ(it->offset(), 0);
        ++it;
        // A moved-from iterator is at its end; the stream moves with it.
        VMwareExtentsIterator moved(std::move(it));
        EXPECT_TRUE(it == VMwareExtentsIterator());
        EXPECT_EQ(moved->offset(), 10);
    }
    EXPECT_TRUE(service.waitForCancel());
    // Our own cancel is no failure to report.
    for (auto const& line : capture.lines())
        EXPECT_EQ(line.text.find("Failed to finish extents listing."), std::string::npos);
    EXPECT_TRUE(capture.linePosts.empty());
}

} // namespace
