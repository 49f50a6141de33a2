// The Storage service client against the test server on real repositories.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/util/field_mask_util.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/storage/blockreader.h"
#include "client/storage/extentreader.h"
#include "client/storage/relay.h"
#include "client/storage/storageclient.h"
#include "client/storage/pattern.h"
#include "client/storage/testserver.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "storage/backend/backend.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace st = zorv::proto::storage;
namespace repo = zorv::proto::repository;
using zorv::test::TestStorageServer;

namespace {

// Offsets and lengths below are multiples of this block size, so block 3 begins at 196608.
constexpr std::int64_t kBlock = 65536;

using zorv::test::pattern;

// Gives each test its own server and a client on that server's in-process channel. StartupConfig
// is shared by the whole process, so the timeouts are cleared before and after a test: a knob left
// behind would shorten the calls of the next one.
class StorageClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = snid;
        StartupConfig::instance()->clientTimeouts.clear();
        // As in the agent: the channel into its own server is known as the in-process one.
        zorv::proto::setInProcessChannel(channel);
    }
    void TearDown() override {
        zorv::proto::setInProcessChannel(nullptr);
        StartupConfig::instance()->clientTimeouts.clear();
    }

    // A finished image straight on the engine: data at the given block indexes, the rest sparse.
    UUID storedImage(std::int64_t blocks, std::vector<std::int64_t> const& dataBlocks, UUID const& parent = {}) {
        // Goes to the backend without any RPC of the client under test, so the requests the server
        // records are the ones a test makes itself.
        auto backend = server.backend();
        st::Image message;
        UUID const id = UUID::random();
        *message.mutable_id() = id;
        // A null parent leaves the field out of the message altogether instead of sending an empty
        // id.
        if (parent != UUID::null) *message.mutable_parent_id() = parent;
        message.set_size(blocks * kBlock);
        message.set_block_size(static_cast<std::int32_t>(kBlock));
        message.mutable_attributes();
        auto image = backend->createImage(message, std::nullopt);
        // Failures are thrown because gtest's ASSERT macros need a function returning void; an
        // exception that leaves the test body fails the test as well.
        if (!image) throw image.error();
        for (auto index : dataBlocks) {
            // The block index is the seed, so a test can rebuild what a block holds: block 2 is
            // pattern(kBlock, 2).
            auto data = pattern(kBlock, static_cast<int>(index));
            auto written = backend->write(*image, index * kBlock, gsl::span<char const>(data.data(), data.size()),
                                          false, {}, {});
            if (!written) throw written.error();
        }
        auto finished = backend->finishImage(*image);
        if (!finished) throw finished.error();
        return id;
    }

    // The order of these members matters: the channel is made from the server and the client from
    // the channel, and they are destroyed in reverse, so the server goes after both of its users.
    UUID snid = UUID::random();
    TestStorageServer server;
    std::shared_ptr<grpc::Channel> channel = server.inProcessChannel();
    StorageClient client{channel};
};

} // namespace

// Each row makes the server bend its answer to Create, and the client has to fill the gaps: a zero
// block size becomes 65536 and a missing parent id is taken from the request. A parent that the
// server did name wins over the request's.
TEST_F(StorageClientTest, CreateCompletesTheAnswer) {
    UUID const base = storedImage(2, {0});
    struct Row {
        char const* what;
        zorv::test::CreateOverrides overrides;
        UUID requestParent;
        std::int32_t wantBlockSize;
        bool wantParentSet;
        UUID wantParent;
    };
    UUID const other = UUID::random();
    std::vector<Row> const rows = {
        {"block size 0 becomes 65536", {0, {}, {}, false}, {}, 65536, true, UUID::null},
        {"the server's own parent is kept", {{}, other, {}, false}, base, static_cast<std::int32_t>(kBlock), true, other},
        {"no parent in the answer takes the request's", {{}, {}, {}, true}, base,
         static_cast<std::int32_t>(kBlock), true, base},
        {"neither has one: an empty id", {{}, {}, {}, true}, {}, static_cast<std::int32_t>(kBlock), true, UUID::null},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        server.overrideCreate(row.overrides);
        st::CreateRequest request;
        *request.mutable_endpoint_id() = UUID::random();
        *request.mutable_node_id() = server.defaultNode();
        *request.mutable_image_id() = UUID::random();
        if (row.requestParent != UUID::null) *request.mutable_parent_id() = row.requestParent;
        request.set_size(2 * kBlock);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        auto response = client.Create(request);
        ASSERT_TRUE(response) << response.error().what();
        EXPECT_EQ(response->block_size(), row.wantBlockSize);
        EXPECT_EQ(response->has_parent_id(), row.wantParentSet);
        EXPECT_EQ(UUID(response->parent_id()), row.wantParent);
        // The comparison above goes through UUID. Here the raw value is checked too: with no
        // parent on either side the field is present but holds no bytes.
        if (row.overrides.dropParentId && row.requestParent == UUID::null) {
            EXPECT_TRUE(response->parent_id().value().empty());
        }
        // Sent as given.
        auto sent = server.requests("Storage.Create").back().as<st::CreateRequest>();
        // Comparing the serialized messages covers each field and its presence, so a parent id
        // left out by the caller must not turn up as an empty one. What the client completes is
        // the answer alone.
        EXPECT_EQ(sent.SerializeAsString(), request.SerializeAsString());
    }
}

// Unary calls carry the service node id and a deadline. The two streaming calls carry neither,
// since a long stream must not be ended by a fixed time limit; ListExtents is guarded by a
// watchdog instead.
TEST_F(StorageClientTest, UnaryCallsCarryMetadataAndDeadlinesStreamsNeither) {
    UUID const image = storedImage(2, {0});
    UUID const node = server.defaultNode();
    struct Row {
        char const* rpc;
        std::function<void()> call;
        bool unary;
    };
    // The results are dropped because just the recorded request counts. Delete names an image that
    // was never stored, and its request is recorded all the same.
    std::vector<Row> const rows = {
        {"Storage.Query", [&] { (void)client.Query(image, node); }, true},
        {"Storage.GetSize", [&] { (void)client.GetSize(image, node, 0, 0, kBlock); }, true},
        {"Storage.Check", [&] { (void)client.GetHealth(); }, true},
        {"Storage.GetStatus", [&] { (void)client.GetStatus(); }, true},
        {"Storage.Delete", [&] { (void)client.Delete(UUID::random(), node); }, true},
        {"Storage.Verify", [&] { (void)client.Verify(image, node, [](auto&) {}); }, false},
        {"Storage.ListExtents", [&] { (void)client.ListExtents(image, node, 0, 0, kBlock); }, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.rpc);
        // Forgets the calls of earlier rows, so that exactly one request is expected below.
        server.clearRequests();
        // Taken ahead of the call: the recorded deadline is a point in time, so measured from here
        // it lies at least the full timeout away.
        auto const before = std::chrono::system_clock::now();
        row.call();
        auto sent = server.requests(row.rpc);
        ASSERT_EQ(sent.size(), 1u);
        auto snidSent = sent[0].metadata.find("x-zorv-snid");
        EXPECT_EQ(sent[0].metadata.count("x-real-ip"), 0u);
        if (row.unary) {
            // An assertion rather than an expectation, because the next line dereferences the
            // iterator.
            ASSERT_NE(snidSent, sent[0].metadata.end());
            EXPECT_EQ(snidSent->second, to_string(snid));
            ASSERT_TRUE(sent[0].deadline);
            // Minutes for the image calls, 120 s for health and status: never less than 100 s.
            EXPECT_GT(*sent[0].deadline, before + 100s);
        } else {
            EXPECT_EQ(snidSent, sent[0].metadata.end());
            EXPECT_FALSE(sent[0].deadline);
        }
    }
}

TEST_F(StorageClientTest, PublicAddressGoesWithUnaryCallsOnceKnown) {
    // The address comes from a range reserved for documentation. It is set for the two calls and
    // emptied right after, since other tests in this process expect no x-real-ip header.
    StartupConfig::instance()->realIPAddress.set("203.0.113.7");
    (void)client.GetStatus();
    (void)client.ListExtents(UUID::random(), server.defaultNode(), 0, 0, kBlock);
    StartupConfig::instance()->realIPAddress.set("");
    auto status = server.requests("Storage.GetStatus").at(0).metadata;
    ASSERT_EQ(status.count("x-real-ip"), 1u);
    EXPECT_EQ(status.find("x-real-ip")->second, "203.0.113.7");
    // The stream was opened while the address was known, so its missing header shows that streams
    // leave it out on purpose, not for want of a value.
    EXPECT_EQ(server.requests("Storage.ListExtents").at(0).metadata.count("x-real-ip"), 0u);
}

TEST_F(StorageClientTest, ZeroTimeoutKnobFailsTheCallAtOnce) {
    UUID const image = storedImage(1, {0});
    // Several knobs go in one string, parted by semicolons. Zero counts as a real limit and not as
    // "use the default", so the deadline has already passed when the call starts.
    StartupConfig::instance()->clientTimeouts = "storage_query_minutes=0;storage_check_seconds=0";
    // Silent calls: a loopback answer could otherwise beat a deadline that has already passed.
    server.silence("Storage.Query");
    server.silence("Storage.Check");
    // The wait only guards against a hang when the knob is not honoured.
    auto queried = std::async(std::launch::async, [&] { return client.Query(image, server.defaultNode()); });
    ASSERT_EQ(queried.wait_for(60s), std::future_status::ready);
    auto failed = queried.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    auto health = std::async(std::launch::async, [&] { return client.GetHealth(); });
    ASSERT_EQ(health.wait_for(60s), std::future_status::ready);
    auto unhealthy = health.get();
    ASSERT_FALSE(unhealthy);
    EXPECT_EQ(unhealthy.error().code(), make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED));
    // Other calls keep their defaults.
    EXPECT_TRUE(client.GetStatus());
}

// The three numbers of each call differ, so swapped arguments would show: GetSize with 7, 11, 13
// must arrive as stop generation 7, offset 11 and length 13. The images do not exist, which does
// not matter, as just the requests are looked at.
TEST_F(StorageClientTest, RequestsCarryTheirFieldsInTheirOrder) {
    UUID const image = UUID::random(), node = UUID::random();
    (void)client.Delete(image, UUID::null);
    (void)client.Delete(image, node);
    (void)client.Query(image, UUID::null);
    (void)client.Query(image, node);
    (void)client.GetSize(image, UUID::null, 7, 11, 13);
    (void)client.ListExtents(image, UUID::null, 17, 19, 23);
    (void)client.Verify(image, UUID::null, [](auto&) {});

    auto deletes = server.requests("Storage.Delete");
    ASSERT_EQ(deletes.size(), 2u);
    // For Delete and Query a null node id means that the field is not sent at all. Requests are
    // kept in call order, so the first entry is the call with the null node.
    EXPECT_FALSE(deletes[0].as<st::DeleteRequest>().has_node_id());
    EXPECT_EQ(UUID(deletes[1].as<st::DeleteRequest>().node_id()), node);
    EXPECT_EQ(UUID(deletes[1].as<st::DeleteRequest>().image_id()), image);
    auto queries = server.requests("Storage.Query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].as<st::QueryRequest>().has_node_id());
    EXPECT_EQ(UUID(queries[1].as<st::QueryRequest>().node_id()), node);

    auto const& size = server.requests("Storage.GetSize").at(0).as<st::GetSizeRequest>();
    // Unlike Delete and Query, these calls send the node id field even when the id is null, and so
    // do ListExtents and Verify below.
    EXPECT_TRUE(size.has_node_id());
    EXPECT_EQ(size.stop_generation(), 7);
    EXPECT_EQ(size.offset(), 11);
    EXPECT_EQ(size.length(), 13);
    auto const& list = server.requests("Storage.ListExtents").at(0).as<st::ListExtentsRequest>();
    EXPECT_TRUE(list.has_node_id());
    EXPECT_EQ(list.stop_generation(), 17);
    EXPECT_EQ(list.offset(), 19);
    EXPECT_EQ(list.length(), 23);
    EXPECT_TRUE(server.requests("Storage.Verify").at(0).as<st::VerifyRequest>().has_node_id());
}

TEST_F(StorageClientTest, ErrorsComeBackWithTheirCodesAndDetails) {
    UUID const finished = storedImage(1, {0});
    // The image is finished and thus immutable, so the server refuses to delete it, and the client
    // must hand back that very error code instead of a general gRPC failure.
    auto deleted = client.Delete(finished, server.defaultNode());
    ASSERT_FALSE(deleted);
    auto const& error = deleted.error();
    EXPECT_EQ(error.code(), make_error_code(proto::errc::READ_ONLY));
    auto details = error.details();
    EXPECT_EQ(details["image_id"], to_string(finished));
    // Besides the image id, the details name the service and the call in lower case, which tells a
    // log reader which request failed.
    EXPECT_EQ(details["service_name"], "storage");
    EXPECT_EQ(details["name"], "delete");
    EXPECT_FALSE(details["method"].empty());

    UUID const missing = UUID::random();
    auto queried = client.Query(missing, server.defaultNode());
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_EQ(queried.error().details()["name"], "query");
}

TEST_F(StorageClientTest, QueryMeasureAndHealthOfAStoredImage) {
    UUID const image = storedImage(4, {0, 2});
    auto queried = client.Query(image, UUID::null);
    ASSERT_TRUE(queried) << queried.error().what();
    EXPECT_EQ(UUID(queried->image().id()), image);
    EXPECT_TRUE(queried->image().immutable());
    // Found without a node id: the server names the node that holds it.
    EXPECT_EQ(UUID(queried->node_id()), server.defaultNode());

    // The used size counts blocks that hold data, not the size of the image: blocks 0 and 2 of
    // four give 131072 out of 262144 bytes.
    auto used = client.GetSize(image, server.defaultNode(), 0, 0, 4 * kBlock);
    ASSERT_TRUE(used) << used.error().what();
    EXPECT_EQ(*used, 2 * kBlock);

    auto health = client.GetHealth();
    ASSERT_TRUE(health);
    EXPECT_EQ(*health, proto::HealthCheckResponse::SERVING);
    auto status = client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state(), proto::Status::HEALTHY);
}

TEST_F(StorageClientTest, ListExtentsAndVerifyReadTheStreams) {
    // Blocks 0 and 1 touch and are listed as one extent of 131072 bytes. The hole at block 2 ends
    // it, and block 3 starts a second extent at 196608.
    UUID const image = storedImage(4, {0, 1, 3});
    auto listed = client.ListExtents(image, server.defaultNode(), 0, 0, 4 * kBlock);
    ASSERT_TRUE(listed) << listed.error().what();
    ASSERT_EQ(listed->extents_size(), 2);
    EXPECT_EQ(listed->extents(0).offset(), 0);
    EXPECT_EQ(listed->extents(0).length(), 2 * kBlock);
    EXPECT_EQ(listed->extents(1).offset(), 3 * kBlock);

    // A range without data: the stream ends at once, the answer is empty.
    auto empty = client.ListExtents(image, server.defaultNode(), 0, 2 * kBlock, kBlock);
    ASSERT_TRUE(empty) << empty.error().what();
    EXPECT_EQ(empty->extents_size(), 0);

    std::vector<std::int64_t> good;
    // The callback runs for each message of the stream. The stored data again comes as two runs,
    // so the offsets collected are 0 and 196608.
    auto verified = client.Verify(image, server.defaultNode(), [&](st::VerifyResponse& m) {
        good.push_back(m.good_extent().offset());
    });
    ASSERT_TRUE(verified) << verified.error().what();
    EXPECT_EQ(good, (std::vector<std::int64_t>{0, 3 * kBlock}));

    // The callback's exception ends the call and comes out as it is.
    EXPECT_THROW(client.Verify(image, server.defaultNode(), [](auto&) { throw std::out_of_range("enough"); }),
                 std::out_of_range);
    // An error from the server comes back as a value; only what the callback throws leaves Verify
    // as an exception.
    auto failed = client.Verify(UUID::random(), server.defaultNode(), [](auto&) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), make_error_code(proto::errc::IMAGE_NOT_FOUND));
}

// ListExtents has no deadline, so without its watchdog a server that never answers would hold the
// caller forever. The code is CANCELLED and not DEADLINE_EXCEEDED because the client itself ends
// the call.
TEST_F(StorageClientTest, SilentListExtentsIsCancelledByItsWatchdog) {
    UUID const image = storedImage(1, {0});
    StartupConfig::instance()->clientTimeouts = "list_extents_timeout_seconds=1";
    server.silence("Storage.ListExtents");
    auto listed = client.ListExtents(image, server.defaultNode(), 0, 0, kBlock);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), make_error_code(proto::errc::GRPC_CANCELLED));
}

TEST_F(StorageClientTest, ListExtentsStopsWhenTheThreadIsInterrupted) {
    UUID const image = storedImage(2, {0});
    auto token = std::make_shared<Interruptible>();
    // The token belongs to the current thread and is interrupted before the call, so ListExtents
    // must notice it and throw instead of returning a result or an error.
    Interruptible::set(token);
    token->interrupt();
    EXPECT_THROW((void)client.ListExtents(image, server.defaultNode(), 0, 0, 2 * kBlock), Interruptible::Exception);
    // gtest runs the next test on this same thread, where a token left interrupted would make
    // later calls throw too.
    Interruptible::unset();
}

TEST_F(StorageClientTest, ServiceClientsShareTheChannel) {
    auto nodes = client.nodeClient();
    auto node = nodes->Query(server.defaultNode());
    ASSERT_TRUE(node) << node.error().what();
    EXPECT_EQ(UUID(node->id()), server.defaultNode());
    auto repository = client.repositoryClient();
    // A set that does not exist is a successful answer of false, not an error, so both the outcome
    // and its value are checked.
    auto exists = repository->SetExists(server.defaultNode(), UUID::random());
    ASSERT_TRUE(exists) << exists.error().what();
    EXPECT_FALSE(*exists);
}

TEST_F(StorageClientTest, ReadersComeOnTheClientsChannelWithTheirArguments) {
    UUID const image = storedImage(4, {1, 2});
    UUID const node = server.defaultNode();
    // Starts out as zeros, so sparse block 3 reads as zeros even if no extent is delivered for it.
    std::string got(static_cast<std::size_t>(3 * kBlock), '\0');
    auto extents = client.reader(image, kBlock, 3 * kBlock, node, 0);
    auto read = extents->readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        // Extent offsets count from the start of the image while the buffer starts at block 1,
        // hence the subtraction: data at 131072 lands at 65536.
        got.replace(static_cast<std::size_t>(e.offset() - kBlock), e.data().size(), e.data());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(got, pattern(kBlock, 1) + pattern(kBlock, 2) + std::string(kBlock, '\0'));
    auto const& sent = server.requests("Storage.Read").at(0).as<st::ReadRequest>();
    EXPECT_EQ(sent.offset(), kBlock);
    EXPECT_EQ(sent.length(), 3 * kBlock);
    EXPECT_EQ(UUID(sent.node_id()), node);

    std::vector<std::int64_t> offsets;
    auto blocks = client.blockReader(image, 0, 4 * kBlock, node, 0, st::ReadBlocksRequest::DECODED);
    read = blocks->readAll([&](st::Block& b) -> ex::expected<void> {
        // Blocks without data are passed over, which leaves blocks 1 and 2 of the four asked for.
        if (b.has_data()) offsets.push_back(b.offset());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{kBlock, 2 * kBlock}));
    EXPECT_EQ(server.requests("Storage.ReadBlocks").at(0).as<st::ReadBlocksRequest>().flags(),
              st::ReadBlocksRequest::DECODED);
}

TEST_F(StorageClientTest, RecoveryPointListingOnTheServer) {
    UUID const endpoint = UUID::random();
    auto repository = client.repositoryClient();
    std::vector<UUID> points;
    for (int i = 0; i < 3; ++i) {
        google::protobuf::Timestamp when;
        // Created out of order, so that sorting shows.
        when.set_seconds(1000 + (i * 7) % 3);
        auto point = repository->Create(endpoint, {storedImage(1, {0})}, server.defaultNode(),
                                        {{"machine_name", "m"}}, when);
        ASSERT_TRUE(point) << point.error().what();
        // Kept in the order of creation, which is the order expected from a listing without
        // sorting.
        points.push_back(UUID(point->id()));
    }
    google::protobuf::FieldMask idsOnly;
    idsOnly.add_paths("id");
    struct Row {
        char const* what;
        zorv::test::ListEnding ending;
        RepositoryClient::PointListSort sort;
        std::vector<std::int64_t> seconds;   // create times in the order answered; empty: not asked
    };
    std::vector<Row> const rows = {
        {"newest first", zorv::test::ListEnding::Normal, RepositoryClient::PointListSort::CreateDescending,
         {1002, 1001, 1000}},
        {"oldest first", zorv::test::ListEnding::Normal, RepositoryClient::PointListSort::CreateAscending,
         {1000, 1001, 1002}},
        {"no machine: what came so far", zorv::test::ListEnding::NoSuchMachine,
         RepositoryClient::PointListSort::None, {}},
        {"http 404: what came so far", zorv::test::ListEnding::Http404, RepositoryClient::PointListSort::None, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        server.endListWith(row.ending);
        auto listed = repository->List(server.defaultNode(), endpoint, idsOnly, row.sort);
        // Success is expected for the two failing endings as well: the client takes them as the
        // end of the list and keeps the three points already received.
        ASSERT_TRUE(listed) << listed.error().what();
        ASSERT_EQ(listed->size(), 3u);
        for (std::size_t i = 0; i < listed->size(); ++i) {
            auto const& point = (*listed)[i];
            // The mask leaves the attributes out; sorting adds the create time.
            EXPECT_EQ(point.attributes().attributes_size(), 0);
            // Without sorting, the mask brings back ids alone, so there is no create time to
            // compare and the ids are checked against the order of creation.
            if (!row.seconds.empty()) EXPECT_EQ(point.create_time().seconds(), row.seconds[i]);
            else EXPECT_EQ(UUID(point.id()), points[i]);
        }
    }
}

// Reads one image twice through the relay: the first connection is cut midway and must fail, the
// second must bring the whole image. It does not use the fixture, so it sets the service node id
// itself.
TEST(Relay, CutsAStreamAfterItsBytesAndPassesTheNext) {
    StartupConfig::instance()->serviceNodeId = UUID::random();
    TestStorageServer server;
    // The relay passes bytes without looking into them, so TLS runs from end to end between the
    // client and the server's TLS port.
    zorv::test::Relay relay(server.tlsPort());
    auto backend = server.backend();
    st::Image message;
    UUID const id = UUID::random();
    *message.mutable_id() = id;
    message.set_size(16 * kBlock);
    message.set_block_size(static_cast<std::int32_t>(kBlock));
    auto image = backend->createImage(message, std::nullopt);
    ASSERT_TRUE(image);
    // Bytes that do not compress matter here: data that shrank on its way could pass in fewer
    // bytes than the cut allows, and the connection would never break.
    auto data = pattern(16 * kBlock);
    ASSERT_TRUE(backend->write(*image, 0, gsl::span<char const>(data.data(), data.size()), false, {}, {}));
    ASSERT_TRUE(backend->finishImage(*image));

    auto readAll = [&](std::string* got) {
        auto stub = st::Storage::NewStub(server.tlsChannel("127.0.0.1:" + std::to_string(relay.port())));
        st::ReadRequest request;
        *request.mutable_image_id() = id;
        *request.mutable_node_id() = server.defaultNode();
        request.set_length(16 * kBlock);
        grpc::ClientContext context;
        // A relay or stream that stalls fails the test instead of holding the run.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto reader = stub->Read(&context, request);
        st::ReadResponse m;
        // Read returns false both at the proper end and on a broken stream; Finish tells the two
        // apart.
        while (reader->Read(&m))
            for (auto const& e : m.extents()) *got += e.data();
        return reader->Finish();
    };
    // Queued before the client connects, because the relay assigns a cut when it accepts a
    // connection. The limit of 524288 bytes counts both directions and the TLS and HTTP/2
    // overhead, so less than half of the 1048576 bytes of data gets through.
    relay.cutAfter(8 * kBlock);
    std::string partial;
    auto cut = readAll(&partial);
    EXPECT_EQ(cut.error_code(), grpc::StatusCode::UNAVAILABLE) << cut.error_message();
    EXPECT_LT(partial.size(), data.size());
    // The relay counts the cut before it resets the sockets, so the count is already there once
    // the client has seen the loss.
    EXPECT_EQ(relay.cuts(), 1);
    std::string whole;
    // The first connection used up the only queued cut, so this one runs without a limit.
    auto status = readAll(&whole);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(whole, data);
}
