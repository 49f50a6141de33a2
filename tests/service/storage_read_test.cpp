// The Storage service's server streams against peers that stop reading, and its long extent
// lists: a send that waits on its client for longer than the storage time-out is cancelled
// with a warning naming the image, the read-ahead of all Read streams stays under its bound
// (a stream over it waits for room), a Read whose connection drops while its packets hold the
// engine's windows resumes or fails clearly, and a list longer than a message goes in several
// that the real client joins.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <cstring>

#include "client/storage/relay.h"
#include "common/logcapture.h"
#include "service/monitor.h"
#include "service/storagefixture.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;
using namespace std::chrono_literals;

constexpr char const* kStalledWarning = "Read stream made no progress for the storage timeout; cancelled";

// A stream that its client opened and never reads.
struct StalledStream {
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    // Takes what arrived, then the call's status.
    std::function<grpc::Status()> finish;
};

class StorageReadStreams : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        node = addNode();
        startServer();
        stub = st::Storage::NewStub(channel);
    }

    // An image written whole through the extent writer; its bytes.
    std::string stored(UUID const& image, std::int64_t size) {
        auto bytes = content(size);
        writeExtents(node, image, bytes, create(node, image, size));
        return bytes;
    }

    StalledStream stalledRead(UUID const& image, std::int64_t length) {
        st::ReadRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(length);
        StalledStream stream;
        std::shared_ptr reader = stub->Read(stream.context.get(), request);
        stream.finish = [reader] {
            st::ReadResponse rest;
            while (reader->Read(&rest)) {
            }
            return reader->Finish();
        };
        return stream;
    }

    StalledStream stalledReadBlocks(UUID const& image, std::int64_t length) {
        st::ReadBlocksRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(length);
        request.set_flags(st::ReadBlocksRequest::DECODED);
        StalledStream stream;
        std::shared_ptr reader = stub->ReadBlocks(stream.context.get(), request);
        stream.finish = [reader] {
            st::ReadBlocksResponse rest;
            while (reader->Read(&rest)) {
            }
            return reader->Finish();
        };
        return stream;
    }

    // A stalled stream of each read call over the whole image.
    struct StalledCase {
        char const* rpc;
        std::function<StalledStream()> open;
    };
    std::vector<StalledCase> stalledCases(UUID const& image, std::int64_t length) {
        return {{"Read", [this, image, length] { return stalledRead(image, length); }},
                {"ReadBlocks", [this, image, length] { return stalledReadBlocks(image, length); }}};
    }

    static std::size_t openReadStreams() {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        return document.json["storage_service"]["read_streams"].size();
    }

    // Whether done() came true within a long while (the machine may be loaded).
    template <typename Done>
    static bool eventually(Done&& done, std::chrono::seconds limit = 60s) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return done();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    UUID node;
    std::unique_ptr<st::Storage::Stub> stub;
};

class StorageIdleReaders : public StorageReadStreams {
protected:
    // The service keeps the short time-out it was made with; the test's own writers, which
    // read the same knob, get a long one.
    void SetUp() override {
        StorageReadStreams::SetUp();
        StartupConfig::instance()->storageOpts = StorageFixture::storageOpts();
    }
    std::string storageOpts() const override { return "storage_timeout_ms=300"; }
};

// More than the flow-control windows and the service's read-ahead hold: a stream whose client
// reads nothing is soon stuck in a send.
constexpr std::int64_t kStalledImageSize = 32 << 20;

TEST_F(StorageIdleReaders, StreamsWhoseClientReadsNothingAreCancelledWithAWarning) {
    EXPECT_EQ(storage->readIdleLimit(), 300ms);
    UUID const image = UUID::random();
    auto const bytes = stored(image, kStalledImageSize);
    for (auto const& c : stalledCases(image, kStalledImageSize)) {
        SCOPED_TRACE(c.rpc);
        LogCapture log;
        std::vector<StalledStream> streams;
        for (int i = 0; i < 3; ++i) streams.push_back(c.open());
        ASSERT_TRUE(eventually([&] { return log.count(kStalledWarning) == 3; })) << log.text();
        std::string const line = std::string("rpc:") + c.rpc + ", image:" + to_string(image) + ", timeout_ms:300";
        EXPECT_EQ(log.count(line), 3) << log.text();
        // The service ended each call: its client sees it cancelled, and nothing is left held.
        for (auto& stream : streams) EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_TRUE(eventually([&] { return openReadStreams() == 0 && storage->readAheadBytes() == 0; }))
            << openReadStreams() << " " << storage->readAheadBytes();
    }
    // A client that reads is served whole.
    EXPECT_EQ(readBack(node, image, kStalledImageSize), bytes);
}

class StorageBoundedReadAhead : public StorageReadStreams {
protected:
    std::string storageOpts() const override { return "storage_timeout_ms=120000;max_read_ahead_bytes=16777216"; }
};

TEST_F(StorageBoundedReadAhead, StalledStreamsHoldNoMoreThanTheBoundAndTheRestWaitForRoom) {
    std::int64_t const bound = 16 << 20;
    ASSERT_EQ(storage->readAheadLimit(), bound);
    UUID const image = UUID::random();
    auto const bytes = stored(image, kStalledImageSize);
    // Read windows and the blocks ReadBlocks makes ahead take their room from the same bound.
    for (auto const& c : stalledCases(image, kStalledImageSize)) {
        SCOPED_TRACE(c.rpc);
        std::vector<StalledStream> streams;
        for (int i = 0; i < 8; ++i) streams.push_back(c.open());
        // Every stream is open; the first ones take what they ask for, the last of them what is
        // left, and the others wait for room instead of allocating theirs.
        ASSERT_TRUE(eventually([&] { return openReadStreams() == 8 && storage->readAheadBytes() == bound; }))
            << openReadStreams() << " " << storage->readAheadBytes();
        for (int i = 0; i < 50; ++i) {
            ASSERT_LE(storage->readAheadBytes(), bound);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(openReadStreams(), 8u);

        // The clients going gives the room back, to the waiting streams first, and then to none.
        for (auto& stream : streams) stream.context->TryCancel();
        for (auto& stream : streams) EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_TRUE(eventually([&] { return openReadStreams() == 0 && storage->readAheadBytes() == 0; }))
            << openReadStreams() << " " << storage->readAheadBytes();
    }
    for (auto road : kReadRoads) EXPECT_EQ(readBack(node, image, kStalledImageSize, road), bytes);
}

// An image of single 512-byte blocks with a hole after each, whose list takes more than 4 MiB
// of messages: it comes in several messages of at most 4 MiB that the client joins, a shorter
// range in one, and GetSize counts it all.
// Reads through a relay that cuts their connections while packets on the wire still hold the
// engine's windows (or, for ReadBlocks, while blocks wait made ahead): the reader opens its
// call again where it stopped and gets the image byte for byte, from the service's default packets and from 64 KiB ones; without a retry left it
// fails with the lost connection. Every stream then gives its windows and room back, and the
// service goes on serving.
class StorageCutReads : public StorageReadStreams, public testing::WithParamInterface<char const*> {
protected:
    std::string storageOpts() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Packets, StorageCutReads,
                         testing::Values("storage_timeout_ms=20000",
                                         "storage_timeout_ms=20000;max_read_packet_bytes=65536"));

TEST_P(StorageCutReads, ReadsCutWhilePacketsHoldTheEnginesWindowsResumeOrFailClearly) {
    std::int64_t const size = 24 << 20;
    {
        UUID const image = UUID::random();
        auto const bytes = stored(image, size);
        Relay relay(port);
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        // Each channel on a connection of its own through the relay.
        auto cutChannel = [&] {
            return grpc::CreateCustomChannel(relay.address(), grpc::InsecureChannelCredentials(), arguments);
        };
        auto readThrough = [&](std::shared_ptr<grpc::Channel> const& over, std::string& got) {
            got.assign(static_cast<std::size_t>(size), '\0');
            ExtentReader reader(over, image, 0, size, node, 0);
            return reader.readAll([&](st::ExtentData const& extent) -> ex::expected<void> {
                EXPECT_LE(extent.offset() + static_cast<std::int64_t>(extent.data().size()), size);
                std::memcpy(got.data() + extent.offset(), extent.data().data(), extent.data().size());
                return {};
            });
        };
        // ReadBlocks, whose blocks the service makes ahead of its sends: a cut stream opens
        // again at the last block delivered.
        auto readBlocksThrough = [&](std::shared_ptr<grpc::Channel> const& over, std::string& got) {
            got.assign(static_cast<std::size_t>(size), '\0');
            BlockReader reader(over, image, 0, size, node, 0, st::ReadBlocksRequest::DECODED);
            return reader.readAll([&](st::Block& block) -> ex::expected<void> {
                if (!block.has_data()) return {};
                auto const& data = block.data().data();
                EXPECT_LE(block.offset() + static_cast<std::int64_t>(data.size()), size);
                std::memcpy(got.data() + block.offset(), data.data(), data.size());
                return {};
            });
        };

        for (std::int64_t at : {3 << 20, 9 << 20, 100 << 10}) relay.cutAfter(at);
        std::string got;
        auto read = readThrough(cutChannel(), got);
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_TRUE(got == bytes);
        EXPECT_EQ(relay.cuts(), 3);

        for (std::int64_t at : {5 << 20, 100 << 10}) relay.cutAfter(at);
        read = readBlocksThrough(cutChannel(), got);
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_TRUE(got == bytes);
        EXPECT_EQ(relay.cuts(), 5);

        StartupConfig::instance()->networkRetryCount = 0;
        relay.cutAfter(2 << 20);
        read = readThrough(cutChannel(), got);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), proto::make_error_code(proto::errc::CONNECTION_LOST_FAIL)) << read.error().what();
        StartupConfig::instance()->networkRetryCount = 3;

        EXPECT_TRUE(eventually([&] { return openReadStreams() == 0 && storage->readAheadBytes() == 0; }))
            << openReadStreams() << " " << storage->readAheadBytes();
        read = readThrough(channel, got);
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_TRUE(got == bytes);
    }
}

TEST_F(StorageReadStreams, AListLongerThanAMessageGoesInSeveralAndTheClientJoinsThem) {
    EXPECT_EQ(storage->readAheadLimit(), std::int64_t{256} << 20);
    constexpr std::int64_t kRuns = 440000;
    constexpr std::int64_t kRun = 512;
    std::int64_t const size = kRuns * 2 * kRun;
    UUID const image = UUID::random();
    create(node, image, size, static_cast<std::int32_t>(kRun));
    {
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        st::WriteRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        ASSERT_TRUE(stream->Write(request));
        std::string const block(kRun, 'x');
        constexpr std::int64_t kRunsPerMessage = 4096;
        for (std::int64_t first = 0; first < kRuns; first += kRunsPerMessage) {
            request.Clear();
            for (std::int64_t i = first; i < std::min(kRuns, first + kRunsPerMessage); ++i) {
                auto* data = request.add_extents()->mutable_data();
                data->set_offset(i * 2 * kRun);
                data->set_data(block);
                auto* hole = request.add_extents()->mutable_sparse();
                hole->set_offset(i * 2 * kRun + kRun);
                hole->set_length(kRun);
            }
            ASSERT_TRUE(stream->Write(request));
        }
        stream->WritesDone();
        st::WriteResponse answer;
        std::int64_t last = 0;
        while (stream->Read(&answer)) last = answer.last_offset();
        auto const status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(last, size);
    }

    auto listed = client->ListExtents(image, node, 0, 0, size);
    ASSERT_TRUE(listed) << listed.error().what();
    ASSERT_EQ(listed->extents_size(), kRuns);
    for (std::int64_t i = 0; i < kRuns; ++i) {
        auto const& extent = listed->extents(static_cast<int>(i));
        if (extent.offset() != i * 2 * kRun || extent.length() != kRun) {
            ADD_FAILURE() << "extent " << i << " is " << extent.offset() << "+" << extent.length();
            break;
        }
    }
    auto used = client->GetSize(image, node, 0, 0, size);
    ASSERT_TRUE(used) << used.error().what();
    EXPECT_EQ(*used, kRuns * kRun);

    // On the wire: messages of at most 4 MiB, the whole list once, and a list that fits in
    // one message goes as one.
    auto messages = [&](std::int64_t length) {
        st::ListExtentsRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_length(length);
        grpc::ClientContext context;
        auto reader = stub->ListExtents(&context, request);
        std::vector<std::pair<std::size_t, int>> sizes;
        st::ListExtentsResponse message;
        while (reader->Read(&message)) sizes.emplace_back(message.ByteSizeLong(), message.extents_size());
        auto const status = reader->Finish();
        EXPECT_TRUE(status.ok()) << status.error_message();
        return sizes;
    };
    auto const whole = messages(size);
    ASSERT_GE(whole.size(), 2u);
    std::int64_t total = 0;
    for (auto const& [bytes, count] : whole) {
        EXPECT_LE(bytes, std::size_t{4} << 20);
        total += count;
    }
    EXPECT_EQ(total, kRuns);
    auto const part = messages(100000 * 2 * kRun);
    ASSERT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0].second, 100000);
    auto const none = messages(0);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].second, 0);
}

}  // namespace
}  // namespace zorv::test
