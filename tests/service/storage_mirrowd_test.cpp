// mirrowd --storage serves the Storage service on its port, over the provider it made at
// start-up: an image created on its node, streamed in, finished and read back.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/relay.h"
#include "client/storage/storageclient.h"
#include "client/storage/streambase.h"
#include "common.pb.h"
#include "storage.grpc.pb.h"
#include "repository.grpc.pb.h"
#include "storagenode.grpc.pb.h"

namespace zorv::test {
namespace {

class StorageInMirrowd : public ::testing::Test, protected MirrowdSite {
protected:
    static constexpr char const* kNodeId = "3f1c9a52-7d4e-4b8a-a1c6-5e2d9b0f7a13";

    // The agent with one local-directory node in its saved list, once the node's repository
    // exists (its provisioning has run).
    // `settings` go to every later restart too.
    void startWithProvisionedNode(MirrowdProcess::Env const& settings = {}) {
        this->settings = settings;
        saveLocalDirectoryNode(kNodeId);
        auto e = env({{"DIRECTOR_ADDRESS", ""}});
        for (auto const& [k, v] : settings) e[k] = v;
        mirrowd = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"}, e);
        ASSERT_TRUE(mirrowd->waitForLog("Agent serving gRPC insecurely")) << mirrowd->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message() << "\n" << mirrowd->log();
        ASSERT_EQ(listed.nodes_size(), 1);
        ASSERT_EQ(listed.nodes(0).state(), proto::storagenode::Node::PROVISIONED) << mirrowd->log();
    }

    // The agent again over the same directory, once the last one has ended.
    void restart(MirrowdProcess::Env const& extra = {}) {
        auto e = env({{"DIRECTOR_ADDRESS", ""}});
        for (auto const& [k, v] : settings) e[k] = v;
        for (auto const& [k, v] : extra) e[k] = v;
        mirrowd = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"}, e);
        ASSERT_TRUE(mirrowd->waitForLog("Agent serving gRPC insecurely")) << mirrowd->log();
    }
    // Ended by the signal (SIGTERM waits for its stop), then started again with its node served.
    void restartAfter(int signal) {
        mirrowd->signal(signal);
        (void)mirrowd->wait(std::chrono::seconds(90));
        ASSERT_NO_FATAL_FAILURE(restart());
        proto::storagenode::ListResponse listed;
        ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    }
    // The code a Query of the image fails with; none when it succeeds.
    std::optional<std::error_code> queryFails(UUID const& image) {
        auto queried = StorageClient(channel()).Query(image, UUID(kNodeId));
        if (queried) return std::nullopt;
        return queried.error().code();
    }
    // Whether a line of the running agent's log comes to hold both texts within half a minute:
    // the agent's log is written behind its calls.
    bool logsLineWith(std::string const& a, std::string const& b) const {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!hasLineWith(mirrowd->log(), a, b)) {
            if (std::chrono::steady_clock::now() > until || mirrowd->exited()) return hasLineWith(mirrowd->log(), a, b);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // How many lines of the log hold both texts.
    static int linesWith(std::string const& log, std::string const& a, std::string const& b) {
        int n = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
        return n;
    }

    // Random bytes, a word at a time.
    static std::string randomBytes(std::int64_t size, unsigned seed) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::mt19937_64 random(seed);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t const word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        return bytes;
    }

    // The one image of a recovery point of the node that holds `bytes` (an image of no point
    // does not outlive the agent); none when it could not be stored.
    std::optional<UUID> storeImage(std::string const& bytes) {
        auto channel = this->channel();
        UUID const node(kNodeId), image = UUID::random(), endpoint = UUID::random();
        auto const size = static_cast<std::int64_t>(bytes.size());
        proto::storage::CreateRequest request;
        *request.mutable_node_id() = node;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        request.set_size(size);
        request.set_block_size(4096);
        auto created = StorageClient(channel).Create(request);
        EXPECT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
        if (!created) return std::nullopt;
        ExtentWriter writer(channel, image, static_cast<long>(size), 0, created->block_size(), node, nullptr, "", {});
        StreamWriter::BadBlocks none;
        constexpr std::int64_t kRun = 4 << 20;
        for (std::int64_t offset = 0; offset < size; offset += kRun) {
            auto const n = static_cast<std::size_t>(std::min(kRun, size - offset));
            writer.Write(offset, gsl::span<char const>(bytes.data() + offset, n), StorageComparison::None, none);
        }
        writer.Finish();
        proto::repository::CreateRequest point;
        *point.mutable_endpoint_id() = endpoint;
        *point.add_image_ids() = image;
        *point.mutable_node_id() = node;
        point.mutable_snapshot_time()->set_seconds(std::time(nullptr));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        proto::repository::CreateResponse made;
        auto const status = proto::repository::Repository::NewStub(channel)->Create(&context, point, &made);
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
        if (!status.ok()) return std::nullopt;
        return image;
    }

    // A channel of its own whose receive window stays a few KiB: a reader that takes little has
    // the agent's send wait on it at once, as over a slow link.
    std::shared_ptr<grpc::Channel> narrowChannel() const {
        auto args = streams::channelArguments();
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                         args);
    }

    // An upload created and written by a raw Write stream, 1 MiB a message.
    struct Upload {
        UUID image = UUID::random();
        UUID endpoint = UUID::random();
        // The run of the job that writes it; nil for a writer that names none.
        UUID writer;
        std::string bytes;
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReaderWriter<proto::storage::WriteRequest, proto::storage::WriteResponse>> stream;
    };
    ex::expected<proto::storage::CreateResponse> create(Upload& u) {
        proto::storage::CreateRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = u.image;
        *request.mutable_endpoint_id() = u.endpoint;
        request.set_size(static_cast<std::int64_t>(u.bytes.size()));
        request.set_block_size(4096);
        if (u.writer != UUID::null) *request.mutable_writer_id() = u.writer;
        return StorageClient(channel()).Create(request);
    }
    // Written whole and finished; `whole` false stops one message short, with the stream left
    // open.
    void upload(Upload& u, bool whole) {
        auto created = create(u);
        ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
        u.stream = proto::storage::Storage::NewStub(channel())->Write(&u.context);
        std::int64_t const size = static_cast<std::int64_t>(u.bytes.size());
        proto::storage::WriteResponse answer;
        for (std::int64_t offset = 0; offset < (whole ? size : size - (1 << 20)); offset += 1 << 20) {
            proto::storage::WriteRequest request;
            request.mutable_node_id()->set_value(kNodeId);
            *request.mutable_image_id() = u.image;
            auto* data = request.add_extents()->mutable_data();
            data->set_offset(offset);
            data->set_data(u.bytes.substr(static_cast<std::size_t>(offset), 1 << 20));
            ASSERT_TRUE(u.stream->Write(request)) << mirrowd->log();
            ASSERT_TRUE(u.stream->Read(&answer)) << mirrowd->log();
            ASSERT_EQ(answer.last_offset(), offset + (1 << 20));
        }
        if (!whole) return;
        u.stream->WritesDone();
        auto const status = u.stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    }
    // The upload's point, asked for by its writer, with the other images of the same set.
    grpc::Status makePoint(Upload const& u, std::vector<UUID> const& others = {}) {
        proto::repository::CreateRequest point;
        *point.mutable_endpoint_id() = u.endpoint;
        *point.add_image_ids() = u.image;
        for (auto const& other : others) *point.add_image_ids() = other;
        point.mutable_node_id()->set_value(kNodeId);
        point.mutable_snapshot_time()->set_seconds(std::time(nullptr));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        proto::repository::CreateResponse made;
        return proto::repository::Repository::NewStub(channel())->Create(&context, point, &made);
    }
    std::string readBack(UUID const& image, std::int64_t size) {
        std::string out(static_cast<std::size_t>(size), '\x55');
        ExtentReader reader(channel(), image, 0, static_cast<long>(size), UUID(kNodeId), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
            return {};
        });
        EXPECT_TRUE(read) << read.error().what() << "\n" << mirrowd->log();
        return out;
    }

    // SIGTERM; the agent's exit status and how long it took.
    std::pair<int, std::chrono::steady_clock::duration> stop() {
        auto const began = std::chrono::steady_clock::now();
        mirrowd->signal(SIGTERM);
        int const rc = mirrowd->wait(std::chrono::seconds(90));
        return {rc, std::chrono::steady_clock::now() - began};
    }

    // Whether a line of the log holds both texts.
    static bool hasLineWith(std::string const& log, std::string const& a, std::string const& b) {
        for (auto at = log.find(a); at != std::string::npos; at = log.find(a, at + 1)) {
            auto const begin = log.rfind('\n', at);
            auto const end = log.find('\n', at);
            auto const line = log.substr(begin == std::string::npos ? 0 : begin, end - (begin == std::string::npos ? 0 : begin));
            if (line.find(b) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<MirrowdProcess> mirrowd;
    MirrowdProcess::Env settings;
};

TEST_F(StorageInMirrowd, TheStorageAgentAnswersStorageCalls) {
    MirrowdProcess agent(dir.path(), {"--storage"}, env());
    auto stub = proto::storage::Storage::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::Status status;
    proto::storage::GetStatusResponse answer;
    for (int i = 0; i < 3000; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        status = stub->GetStatus(&context, proto::storage::GetStatusRequest(), &answer);
        if (status.ok() || agent.exited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << agent.log();
    EXPECT_EQ(answer.status().state(), proto::Status::HEALTHY);

    // Its provider holds no node yet: a Create on the default node is the provider's refusal,
    // not UNIMPLEMENTED.
    grpc::ClientContext context;
    proto::storage::CreateRequest request;
    request.mutable_endpoint_id()->set_value("6b0f7d36-5a36-4c1e-9a3e-7d1f3b1c2a10");
    proto::storage::CreateResponse created;
    auto refused = stub->Create(&context, request, &created);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED) << refused.error_message();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.log();
    EXPECT_NE(agent.log().find("Shutting down storage provider"), std::string::npos);
}

// One local-directory node in the agent's saved list; the image goes through the real clients:
// StorageClient's Create, the extent writer (data runs and a hole), its Finish, and the
// extent reader, against the real program on its port.
TEST_F(StorageInMirrowd, ImageWrittenThroughTheExtentWriterReadsBack) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    auto channel = this->channel();

    UUID const node(kNodeId);
    UUID const image = UUID::random();
    std::int64_t const size = (3 << 20) + 8192;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::mt19937 random(11);
    for (auto& c : bytes) c = static_cast<char>(random());
    // A hole in the middle: written as nothing, read back as zeros.
    std::fill(bytes.begin() + (1 << 20), bytes.begin() + (2 << 20), '\0');

    StorageClient client(channel);
    proto::storage::CreateRequest request;
    *request.mutable_node_id() = node;
    *request.mutable_image_id() = image;
    *request.mutable_endpoint_id() = UUID::random();
    request.set_size(size);
    request.set_block_size(4096);
    auto created = client.Create(request);
    ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
    EXPECT_EQ(UUID(created->image_id()), image);
    EXPECT_EQ(created->last_image_offset(), 0);
    {
        ExtentWriter writer(channel, image, static_cast<long>(size), 0, created->block_size(), node, nullptr, "",
                            {});
        StreamWriter::BadBlocks none;
        for (long offset : {0L, long(2 << 20)}) {
            long const n = offset == 0 ? (1 << 20) : static_cast<long>(size) - offset;
            writer.Write(offset, gsl::span<char const>(bytes.data() + offset, static_cast<std::size_t>(n)),
                         StorageComparison::None, none);
        }
        writer.Finish();
    }

    std::string out(static_cast<std::size_t>(size), '\x55');
    std::int64_t covered = 0;
    ExtentReader reader(channel, image, 0, static_cast<long>(size), node, 0);
    auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
        covered += static_cast<std::int64_t>(extent.data().size());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what() << "\n" << mirrowd->log();
    EXPECT_EQ(covered, size - (1 << 20)) << "the hole is not sent";
    std::fill(out.begin() + (1 << 20), out.begin() + (2 << 20), '\0');
    EXPECT_TRUE(out == bytes);

    // Finished: a Create of the same id does not reopen it for writing.
    auto again = client.Create(request);
    EXPECT_FALSE(again && again->last_image_offset() == 0) << "a finished image was handed out again";

    mirrowd->signal(SIGTERM);
    EXPECT_EQ(mirrowd->wait(), 0) << mirrowd->log();
}

}  // namespace
// Write streams open when the agent stops end at once with the stop's status, whatever their
// clients do: a Write and a WriteBlocks stream that send on (one message each 20 ms, after its
// answer) and two that sent their first data and wait; alone on their connections, and beside
// a read whose message is on a slow link on the same connection, which the stop then cuts (the
// write streams on it must not hold that connection, and the stop, to the deadline).
TEST_F(StorageInMirrowd, AStopEndsItsWriteStreamsWithinSeconds) {
    struct Case {
        char const* name;
        bool besideASlowRead;
    };
    for (auto const& c : {Case{"write streams alone", false}, Case{"beside a slow read on one connection", true}}) {
        SCOPED_TRACE(c.name);
        if (!mirrowd) {
            ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
        } else {
            ASSERT_NO_FATAL_FAILURE(restart());
            proto::storagenode::ListResponse listed;
            ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
        }
        std::optional<Relay> relay;
        std::shared_ptr<grpc::Channel> shared;
        std::optional<UUID> readImage;
        std::int64_t const readSize = 6 << 20;
        if (c.besideASlowRead) {
            readImage = storeImage(randomBytes(readSize, 17));
            ASSERT_TRUE(readImage);
            relay.emplace(port);
            relay->throttle(20000);
            auto args = streams::channelArguments();
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            shared = grpc::CreateCustomChannel(relay->address(), grpc::InsecureChannelCredentials(), args);
        }
        std::atomic<bool> agentGone{false};

        struct Writer {
            char const* name;
            bool blocks;
            bool moving;
            UUID image = UUID::random();
            std::shared_ptr<grpc::Channel> channel;
            grpc::ClientContext context;
            std::atomic<bool> started{false};
            std::int64_t answered = 0;
            grpc::Status status;
            std::thread thread;
        };
        std::vector<std::unique_ptr<Writer>> writers;
        for (auto [name, blocks, moving] : {std::tuple{"moving Write", false, true}, {"idle Write", false, false},
                                            {"moving WriteBlocks", true, true}, {"idle WriteBlocks", true, false}}) {
            // Beside the read: one stream of each kind on its connection.
            if (c.besideASlowRead && blocks == moving) continue;
            auto w = std::make_unique<Writer>();
            w->name = name;
            w->blocks = blocks;
            w->moving = moving;
            w->channel = shared ? shared : this->channel();
            proto::storage::CreateRequest request;
            request.mutable_node_id()->set_value(kNodeId);
            *request.mutable_image_id() = w->image;
            *request.mutable_endpoint_id() = UUID::random();
            request.set_size(256 << 20);
            request.set_block_size(4096);
            auto created = StorageClient(this->channel()).Create(request);
            ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
            writers.push_back(std::move(w));
        }
        // Sends message k and takes its answer; false once the stream has ended.
        auto run = [&](Writer& w, auto&& stream, auto&& message) {
            proto::storage::WriteResponse answer;
            for (std::int64_t k = 0;; ++k) {
                if (!stream->Write(message(k)) || !stream->Read(&answer)) break;
                w.answered = answer.last_offset();
                w.started = k >= 1;
                // An idle stream waits after its first data.
                if (!w.moving && k >= 1)
                    while (!agentGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            w.status = stream->Finish();
        };
        for (auto& w : writers) {
            w->thread = std::thread([&, w = w.get()] {
                auto stub = proto::storage::Storage::NewStub(w->channel);
                if (w->blocks) {
                    run(*w, stub->WriteBlocks(&w->context), [&](std::int64_t k) {
                        proto::storage::WriteBlocksRequest request;
                        if (k == 0) {
                            *request.mutable_hello()->mutable_image_id() = w->image;
                            request.mutable_hello()->mutable_node_id()->set_value(kNodeId);
                        } else {
                            request.mutable_block()->set_offset((k - 1) * 4096);
                            request.mutable_block()->mutable_zero();
                        }
                        return request;
                    });
                } else {
                    run(*w, stub->Write(&w->context), [&](std::int64_t k) {
                        proto::storage::WriteRequest request;
                        request.mutable_node_id()->set_value(kNodeId);
                        *request.mutable_image_id() = w->image;
                        auto* data = request.add_extents()->mutable_data();
                        data->set_offset(k * 65536);
                        data->set_data(std::string(65536, static_cast<char>('a' + k % 26)));
                        return request;
                    });
                }
            });
        }
        for (auto& w : writers) {
            for (int i = 0; i < 3000 && !w->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(w->started) << w->name << "\n" << mirrowd->log();
        }
        // Once the writers have their first answers: the read's message fills the link.
        grpc::ClientContext readContext;
        std::thread reader;
        if (readImage) {
            reader = std::thread([&] {
                proto::storage::ReadRequest request;
                request.mutable_node_id()->set_value(kNodeId);
                *request.mutable_image_id() = *readImage;
                request.set_length(readSize);
                auto stream = proto::storage::Storage::NewStub(shared)->Read(&readContext, request);
                proto::storage::ReadResponse message;
                while (stream->Read(&message)) {
                }
                (void)stream->Finish();
            });
        }
        if (relay) {
            // The read's first message is on its way, a few seconds of the link.
            for (int i = 0; i < 3000 && relay->bytesToClients() < 100000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(relay->bytesToClients(), 100000) << mirrowd->log();
        }
        // The moving streams are under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        auto const [rc, took] = stop();
        agentGone = true;
        if (relay) relay->throttle(0);
        for (auto& w : writers) w->thread.join();
        if (reader.joinable()) reader.join();
        auto const log = mirrowd->log();
        EXPECT_EQ(rc, 0) << log;
        EXPECT_LT(took, std::chrono::seconds(10)) << log;
        RecordProperty(c.besideASlowRead ? "stop_ms_beside_read" : "stop_ms_alone",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_NE(log.find("Ended write streams at the server's stop"), std::string::npos) << log;
        for (auto& w : writers) {
            SCOPED_TRACE(w->name);
            EXPECT_GT(w->answered, 0);
            EXPECT_EQ(w->status.error_code(), grpc::StatusCode::UNAVAILABLE) << w->status.error_message() << "\n"
                                                                            << log;
            // Its status comes unless its connection is cut first, behind the read's message, or
            // closed by the agent's exit before the status was written (a loaded machine): a
            // lost connection, which its writer asks again after just the same.
            if (!c.besideASlowRead) {
                auto const& said = w->status.error_message();
                EXPECT_TRUE(said == "The agent is stopping" || said == "Socket closed" || said == "Broken pipe")
                    << said;
            }
            EXPECT_NE(log.find("Write stream ended at the server's stop; its writer asks again once the agent "
                               "serves rpc:" +
                               std::string(w->blocks ? "WriteBlocks" : "Write") + ", image:" + to_string(w->image)),
                      std::string::npos)
                << log;
        }
        if (c.besideASlowRead) {
            EXPECT_NE(log.find("Cut the connection of read streams whose send outlasted their cancel at the stop"),
                      std::string::npos)
                << log;
        }
    }
}

// An upload whose image was finished just before the stop, its point not made yet (the
// stopping agent takes no new call): the image stays through the restart and the point asked
// again then is made; the image reads back byte for byte. A point made before the stop, and its
// image, are untouched. An unfinished image is not kept: its Create after the restart starts it
// at 0. A finished image that nobody claims goes at the next restart but one.
TEST_F(StorageInMirrowd, AnImageFinishedBeforeTheStopTakesItsPointAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    auto const pointBytes = randomBytes(8 << 20, 21);
    auto const pointImage = storeImage(pointBytes);
    ASSERT_TRUE(pointImage);

    Upload finished, unclaimed, unfinished;
    finished.bytes = randomBytes(6 << 20, 22);
    unclaimed.bytes = randomBytes(2 << 20, 23);
    unfinished.bytes = randomBytes(6 << 20, 24);
    ASSERT_NO_FATAL_FAILURE(upload(finished, true));
    ASSERT_NO_FATAL_FAILURE(upload(unclaimed, true));
    ASSERT_NO_FATAL_FAILURE(upload(unfinished, false));

    auto const [rc, took] = stop();
    auto const stopLog = mirrowd->log();
    EXPECT_EQ(rc, 0) << stopLog;
    EXPECT_LT(took, std::chrono::seconds(10)) << stopLog;
    // Each once, though the backend is stopped twice (by the provider and as it goes).
    for (auto const* u : {&finished, &unclaimed})
        EXPECT_EQ(linesWith(stopLog, "Finished image claimed by no point yet is kept for its writer's point",
                            "image_id:" + to_string(u->image)),
                  1)
            << stopLog;
    auto const status = unfinished.stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();

    ASSERT_NO_FATAL_FAILURE(restart());
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    auto const startLog = mirrowd->log();
    for (auto const* u : {&finished, &unclaimed})
        EXPECT_NE(startLog.find("Inspected image is finished and claimed by no point yet; kept for its writer's point "
                                "image_id:" +
                                to_string(u->image)),
                  std::string::npos)
            << startLog;
    // Its writer, asking again, learns that the image is finished; then the point.
    auto exists = create(finished);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code(), proto::make_error_code(proto::errc::EXISTS)) << exists.error().what();
    {
        auto const status = makePoint(finished);
        ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    }
    // The node kept nothing of the unfinished image: its writer starts it again.
    auto again = create(unfinished);
    ASSERT_TRUE(again) << again.error().what() << "\n" << mirrowd->log();
    EXPECT_EQ(again->last_image_offset(), 0);

    EXPECT_TRUE(readBack(finished.image, 6 << 20) == finished.bytes);
    EXPECT_TRUE(readBack(*pointImage, 8 << 20) == pointBytes);

    // The unclaimed image is kept through the next restart too, within its grace period; the
    // claimed one no longer waits for anything.
    ASSERT_EQ(stop().first, 0) << mirrowd->log();
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    EXPECT_TRUE(logsLineWith("Inspected image is finished and claimed by no point yet",
                             "image_id:" + to_string(unclaimed.image)))
        << mirrowd->log();
    auto const laterLog = mirrowd->log();
    EXPECT_EQ(linesWith(laterLog, "kept for its writer's point", "image_id:" + to_string(finished.image)), 0)
        << laterLog;
    EXPECT_FALSE(queryFails(unclaimed.image));
    EXPECT_TRUE(readBack(finished.image, 6 << 20) == finished.bytes);
    EXPECT_TRUE(readBack(*pointImage, 8 << 20) == pointBytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// An image finished for its writer's point is kept through the agent's stops and through its
// crashes alike, any number of them, and whatever loads and drops it meanwhile: a Query loads
// it, a write stream asked again for it is told it is finished, pqfsutil fsck runs while the
// agent is down, another upload's point has the cache let it go; its point is made all the same
// after the third restart and it reads back as written. One that nobody claims stays too,
// within its grace period.
class KeptThroughTheRestart : public StorageInMirrowd, public ::testing::WithParamInterface<int> {};

TEST_P(KeptThroughTheRestart, AFinishedImageStaysForItsPointThroughRestartsWhateverLoadsAndDropsIt) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    Upload finished, unclaimed;
    finished.bytes = randomBytes(6 << 20, 31);
    unclaimed.bytes = randomBytes(2 << 20, 32);
    ASSERT_NO_FATAL_FAILURE(upload(finished, true));
    ASSERT_NO_FATAL_FAILURE(upload(unclaimed, true));

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        mirrowd->signal(GetParam());
        (void)mirrowd->wait(std::chrono::seconds(90));
        // The hello of the round before was no failed call (what a crash's log kept of it).
        EXPECT_EQ(mirrowd->log().find("gRPC call StorageService::WriteBlocks failed"), std::string::npos)
            << mirrowd->log();
        if (round == 2) {
            // The agent is down: the checks of the tool keep what the agent keeps.
            auto const fsck = runTool(dir.path(), ZORV_PQFSUTIL, {"fsck", (dir.path() / "storage").string()},
                                      {{"__ZORV_MUTABLE_ROOT", (dir.path() / "root").string()}});
            EXPECT_EQ(fsck.status, 0) << fsck.err;
            EXPECT_NE(fsck.err.find("     Retained: 2\n"), std::string::npos) << fsck.err;
        }
        ASSERT_NO_FATAL_FAILURE(restart());
        proto::storagenode::ListResponse listed;
        ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
        for (auto const* u : {&finished, &unclaimed}) {
            EXPECT_TRUE(logsLineWith("Inspected image is finished and claimed by no point yet",
                                    "image_id:" + to_string(u->image)))
                << mirrowd->log();
            auto const failed = queryFails(u->image);
            ASSERT_FALSE(failed) << failed->message() << "\n" << mirrowd->log();
        }
        if (round == 1) {
            // Its writer asking for the stream again learns that the image is finished, and a
            // writer whose unfinished image the restart let go learns that the node does not
            // hold it: expected steps, no failures of the agent's.
            auto helloFor = [&](proto::UUID const& image) {
                grpc::ClientContext context;
                auto stream = proto::storage::Storage::NewStub(channel())->WriteBlocks(&context);
                proto::storage::WriteBlocksRequest hello;
                hello.mutable_hello()->mutable_node_id()->set_value(kNodeId);
                *hello.mutable_hello()->mutable_image_id() = image;
                EXPECT_TRUE(stream->Write(hello));
                stream->WritesDone();
                proto::storage::WriteResponse answer;
                while (stream->Read(&answer)) {
                }
                return Error(stream->Finish());
            };
            Error const told = helloFor(finished.image);
            EXPECT_EQ(told.code(), proto::make_error_code(proto::errc::IMAGE_NOT_WRITABLE)) << told.what();
            EXPECT_TRUE(logsLineWith("Write stream opened for an image finished already",
                                    "image_id:" + to_string(finished.image)))
                << mirrowd->log();
            UUID const unknown = UUID::random();
            Error const unheld = helloFor(unknown);
            EXPECT_EQ(unheld.code(), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) << unheld.what();
            EXPECT_TRUE(logsLineWith("Write stream opened for an image the node does not hold",
                                    "image_id:" + to_string(unknown)))
                << mirrowd->log();
        }
    }
    ASSERT_TRUE(storeImage(randomBytes(4 << 20, 33))) << mirrowd->log();
    auto const status = makePoint(finished);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    EXPECT_TRUE(readBack(finished.image, 6 << 20) == finished.bytes);
    EXPECT_FALSE(queryFails(unclaimed.image));

    ASSERT_EQ(stop().first, 0) << mirrowd->log();
    ASSERT_NO_FATAL_FAILURE(restart());
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    EXPECT_TRUE(logsLineWith("Inspected image is finished and claimed by no point yet",
                            "image_id:" + to_string(unclaimed.image)))
        << mirrowd->log();
    EXPECT_TRUE(readBack(finished.image, 6 << 20) == finished.bytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

INSTANTIATE_TEST_SUITE_P(StopOrCrash, KeptThroughTheRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](auto const& info) { return info.param == SIGTERM ? "Stopped" : "Killed"; });

// A finished image that no point claims and that its writer leaves untouched for the grace
// period (8 s here) goes: in the running agent, at its next pruning (the next image's Create),
// and at the start-up check after a restart. A Query of an image starts its grace period again.
TEST_F(StorageInMirrowd, AKeptImageItsWriterLeavesUntouchedForItsGracePeriodGoes) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kGrace = std::chrono::seconds(8);
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode({{"STORAGE_OPTS", "kept_image_grace_seconds=8"}}));
    Upload untouched, queried;
    untouched.bytes = randomBytes(2 << 20, 41);
    queried.bytes = randomBytes(2 << 20, 42);
    ASSERT_NO_FATAL_FAILURE(upload(untouched, true));
    auto const finishedAt = Clock::now();
    ASSERT_NO_FATAL_FAILURE(upload(queried, true));

    auto lastTouch = Clock::now();
    while (Clock::now() - finishedAt < kGrace + std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_FALSE(queryFails(queried.image)) << mirrowd->log();
        lastTouch = Clock::now();
    }
    ASSERT_TRUE(storeImage(randomBytes(1 << 20, 43))) << mirrowd->log();
    EXPECT_TRUE(logsLineWith("went its grace period untouched; collected",
                            "image_id:" + to_string(untouched.image)))
        << mirrowd->log();
    EXPECT_EQ(queryFails(untouched.image), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) << mirrowd->log();
    EXPECT_FALSE(queryFails(queried.image)) << mirrowd->log();

    ASSERT_EQ(stop().first, 0) << mirrowd->log();
    std::this_thread::sleep_until(lastTouch + kGrace + std::chrono::seconds(1));
    ASSERT_NO_FATAL_FAILURE(restart());
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    EXPECT_TRUE(logsLineWith("Inspected image is unreferenced", "image_id:" + to_string(queried.image)))
        << mirrowd->log();
    EXPECT_EQ(queryFails(queried.image), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) << mirrowd->log();
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// A finish whose keep cannot be recorded (the records' directory is a regular file) is refused
// with the cause, and the image is left unfinished: asked again once the record can be written,
// in the same run it finishes from where it was; after a stop or a crash (which keep nothing of
// it, and say nothing of keeping it) its writer writes it again. Either way its point is made and
// it reads back as written.
class UnrecordedKeep : public StorageInMirrowd, public ::testing::WithParamInterface<int> {};

TEST_P(UnrecordedKeep, AFinishThatCannotBeKeptIsRefusedAndFinishesWhenAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    auto const records = dir.path() / "root" / "backend" / "kept-images";
    std::filesystem::remove_all(records);
    std::ofstream(records) << "in the way";

    Upload u;
    u.bytes = randomBytes(8 << 20, 51);
    ASSERT_NO_FATAL_FAILURE(upload(u, false));
    proto::storage::WriteRequest last;
    last.mutable_node_id()->set_value(kNodeId);
    *last.mutable_image_id() = u.image;
    auto* data = last.add_extents()->mutable_data();
    data->set_offset((8 << 20) - (1 << 20));
    data->set_data(u.bytes.substr((8 << 20) - (1 << 20)));
    proto::storage::WriteResponse answer;
    ASSERT_TRUE(u.stream->Write(last));
    EXPECT_FALSE(u.stream->Read(&answer)) << "answered up to " << answer.last_offset();
    u.stream->WritesDone();
    auto const refused = u.stream->Finish();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error_message().find("could not be recorded as kept for its writer's point"), std::string::npos)
        << refused.error_message();

    if (GetParam() != 0) {
        mirrowd->signal(GetParam());
        (void)mirrowd->wait(std::chrono::seconds(90));
        EXPECT_EQ(linesWith(mirrowd->log(), "kept for its writer's point", "image_id:" + to_string(u.image)), 0)
            << mirrowd->log();
    }
    std::filesystem::remove(records);
    if (GetParam() != 0) {
        ASSERT_NO_FATAL_FAILURE(restart());
        proto::storagenode::ListResponse listed;
        ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
        Upload again;
        again.image = u.image;
        again.endpoint = u.endpoint;
        again.bytes = u.bytes;
        ASSERT_NO_FATAL_FAILURE(upload(again, true));
    } else {
        auto resumed = create(u);
        ASSERT_TRUE(resumed) << resumed.error().what() << "\n" << mirrowd->log();
        EXPECT_EQ(resumed->last_image_offset(), 8 << 20);
        grpc::ClientContext context;
        auto stream = proto::storage::Storage::NewStub(channel())->Write(&context);
        proto::storage::WriteRequest finish;
        finish.mutable_node_id()->set_value(kNodeId);
        *finish.mutable_image_id() = u.image;
        ASSERT_TRUE(stream->Write(finish));
        ASSERT_TRUE(stream->Read(&answer)) << mirrowd->log();
        EXPECT_EQ(answer.last_offset(), 8 << 20);
        stream->WritesDone();
        auto const status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    }
    auto const status = makePoint(u);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    EXPECT_TRUE(readBack(u.image, 8 << 20) == u.bytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

INSTANTIATE_TEST_SUITE_P(SameRunStopOrCrash, UnrecordedKeep, ::testing::Values(0, SIGTERM, SIGKILL),
                         [](auto const& info) {
                             return info.param == 0 ? "InTheSameRun" : info.param == SIGTERM ? "AfterAStop" : "AfterACrash";
                         });

// Read streams open when the agent stops end within seconds, whatever their callers do: one
// that takes a message every 200 ms (which would otherwise read on to its end), one that takes
// one every 700 ms, and one that takes nothing. The first two end at their next send with the
// stop's status, which readers retry; the third has its waiting send cut after the grace.
TEST_F(StorageInMirrowd, AStopEndsItsReadStreamsWithinSeconds) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    std::int64_t const size = 96 << 20;
    auto const stored = storeImage(randomBytes(size, 5));
    ASSERT_TRUE(stored);
    auto const image = *stored;

    struct Reader {
        char const* name;
        std::chrono::milliseconds pause;  // between messages; 0: takes only the first
        std::shared_ptr<grpc::Channel> channel;
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<proto::storage::ReadResponse>> stream;
        std::atomic<bool> started{false};
        grpc::Status status;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    for (auto [name, pause] : {std::pair{"paced", 200}, std::pair{"slow", 700}, std::pair{"stalled", 0}}) {
        auto r = std::make_unique<Reader>();
        r->name = name;
        r->pause = std::chrono::milliseconds(pause);
        r->channel = narrowChannel();
        readers.push_back(std::move(r));
    }
    std::atomic<bool> agentGone{false};
    for (auto& r : readers) {
        r->thread = std::thread([&, r = r.get()] {
            proto::storage::ReadRequest request;
            request.mutable_node_id()->set_value(kNodeId);
            *request.mutable_image_id() = image;
            request.set_length(size);
            r->stream = proto::storage::Storage::NewStub(r->channel)->Read(&r->context, request);
            proto::storage::ReadResponse message;
            bool more = r->stream->Read(&message);
            r->started = more;
            if (r->pause.count() == 0)
                while (more && !agentGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (more) {
                // What is left once the agent is gone is taken at once.
                if (!agentGone) std::this_thread::sleep_for(r->pause);
                more = r->stream->Read(&message);
            }
            r->status = r->stream->Finish();
        });
    }
    for (auto& r : readers) {
        for (int i = 0; i < 3000 && !r->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(r->started) << r->name << "\n" << mirrowd->log();
    }
    // Long enough for every window to fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    auto const [rc, took] = stop();
    agentGone = true;
    for (auto& r : readers) r->thread.join();
    auto const log = mirrowd->log();
    EXPECT_EQ(rc, 0) << log;
    EXPECT_LT(took, std::chrono::seconds(10)) << log;
    for (auto& r : readers) {
        SCOPED_TRACE(r->name);
        if (r->pause.count() == 0) {
            // Cut: its reader sees the cancel, or the closed connection when the agent is gone first.
            EXPECT_TRUE(r->status.error_code() == grpc::StatusCode::CANCELLED ||
                        r->status.error_code() == grpc::StatusCode::UNAVAILABLE)
                << r->status.error_code() << " " << r->status.error_message();
        } else {
            EXPECT_EQ(r->status.error_code(), grpc::StatusCode::UNAVAILABLE) << r->status.error_message() << "\n"
                                                                            << log;
            EXPECT_EQ(r->status.error_message(), "The agent is stopping");
        }
    }
    EXPECT_NE(log.find("Cancelled server streams whose callers took nothing while the server stopped streams:1\n"),
              std::string::npos)
        << log;
}

// A StreamReader's read of an image goes on across the agent's stop and its start again and
// delivers the image byte for byte, whether its stream ended at the stop (a reader that takes
// what it is sent) or was cut there (a reader that paused past the stop's grace), and however
// soon after its start the agent is asked again; the stop itself takes seconds.
TEST_F(StorageInMirrowd, AStreamReaderReadsOnAcrossTheAgentsStopAndRestart) {
    struct Case {
        char const* name;
        bool pauses;
    };
    for (auto const& c : {Case{"a reader that takes what it is sent", false},
                          Case{"a reader that pauses past the stop's grace", true}}) {
        SCOPED_TRACE(c.name);
        if (!mirrowd || mirrowd->exited()) {
            ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
        }
        std::int64_t const size = 96 << 20;
        auto const bytes = randomBytes(size, c.pauses ? 7 : 9);
        auto const stored = storeImage(bytes);
        ASSERT_TRUE(stored);
        auto const image = *stored;

        std::atomic<std::int64_t> delivered{0};
        std::atomic<bool> release{false};
        std::atomic<int> retries{0};
        std::string out(static_cast<std::size_t>(size), '\x55');
        ex::expected<void> read;
        std::thread reader([&] {
            ExtentReader extents(narrowChannel(), image, 0, static_cast<long>(size), UUID(kNodeId), 0);
            extents.setDiagnostic([&](Error const&) { ++retries; });
            read = extents.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
                out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
                auto const got = delivered += static_cast<std::int64_t>(extent.data().size());
                if (c.pauses && got >= (8 << 20))
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                return {};
            });
        });
        for (int i = 0; i < 6000 && delivered < (8 << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(delivered, 8 << 20) << mirrowd->log();

        std::thread pauser;
        if (c.pauses) {
            // The reader takes nothing until well past the grace after the stop began.
            pauser = std::thread([&] {
                (void)mirrowd->waitForLog("Stopping gRPC server");
                std::this_thread::sleep_for(std::chrono::seconds(4));
                release = true;
            });
        }
        auto const [rc, took] = stop();
        if (pauser.joinable()) pauser.join();
        auto const stopLog = mirrowd->log();
        EXPECT_EQ(rc, 0) << stopLog;
        EXPECT_LT(took, std::chrono::seconds(10)) << stopLog;
        release = true;
        // At once, as make run does: the reader's next attempts reach the agent as it starts.
        restart();
        reader.join();
        ASSERT_TRUE(read) << read.error().what() << "\n" << stopLog << "\n" << mirrowd->log();
        EXPECT_GE(retries.load(), 1);
        EXPECT_TRUE(out == bytes) << "the image read across the restart differs";
    }
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// Two readers on links of 20,000 B/s each, each with a message of 1 MiB on its way (about 52 s
// at that pace) when the agent is told to stop: a cancel does not end a send that the link is
// taking, so the agent cuts those connections, and the stop takes seconds. Both reads go on
// once the agent serves again and deliver the image byte for byte.
TEST_F(StorageInMirrowd, AStopCutsReadStreamsWhoseMessageIsOnASlowLink) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    std::int64_t const size = 6 << 20;
    auto const bytes = randomBytes(size, 13);
    auto const stored = storeImage(bytes);
    ASSERT_TRUE(stored);
    auto const image = *stored;

    Relay relay(port);
    relay.throttle(20000);
    struct Reader {
        std::string out;
        std::atomic<std::int64_t> delivered{0};
        std::atomic<int> retries{0};
        ex::expected<void> read;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 2; ++i) {
        auto r = std::make_unique<Reader>();
        r->out.assign(static_cast<std::size_t>(size), '\x55');
        r->thread = std::thread([&, r = r.get()] {
            // A connection of its own each: the link's pace is one connection's.
            auto args = streams::channelArguments();
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            ExtentReader extents(grpc::CreateCustomChannel(relay.address(), grpc::InsecureChannelCredentials(), args),
                                 image, 0, static_cast<long>(size), UUID(kNodeId), 0);
            extents.setDiagnostic([&](Error const&) { ++r->retries; });
            r->read = extents.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
                r->out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
                r->delivered += static_cast<std::int64_t>(extent.data().size());
                return {};
            });
        });
        readers.push_back(std::move(r));
    }
    // Both streams are sending: a few seconds of the link each.
    for (int i = 0; i < 3000 && (relay.connections() < 2 || relay.bytesToClients() < 100000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(relay.connections(), 2) << mirrowd->log();
    ASSERT_GE(relay.bytesToClients(), 100000) << mirrowd->log();
    for (auto& r : readers) EXPECT_EQ(r->delivered.load(), 0) << "the first message is no longer on its way";

    auto const [rc, took] = stop();
    auto const stopLog = mirrowd->log();
    EXPECT_EQ(rc, 0) << stopLog;
    // Today's grace and cut come to about 3 s after the stop's begin; without the cut, ~50 s.
    EXPECT_LT(took, std::chrono::seconds(10)) << stopLog;
    EXPECT_NE(stopLog.find("Cut the connection of read streams whose send outlasted their cancel at the stop"),
              std::string::npos)
        << stopLog;

    // The rest at full speed, from the agent started again at once.
    relay.throttle(0);
    restart();
    for (auto& r : readers) r->thread.join();
    for (auto& r : readers) {
        ASSERT_TRUE(r->read) << r->read.error().what() << "\n" << stopLog << "\n" << mirrowd->log();
        EXPECT_GE(r->retries.load(), 1);
        EXPECT_TRUE(r->out == bytes) << "the image read across the restart differs";
    }
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// A read that reaches the agent after its start, before its node is provisioned, is told to ask
// again (UNAVAILABLE, saying why) and a StreamReader waits and finishes byte for byte; once the
// start-up has done with the nodes, a node that is not there fails at once.
TEST_F(StorageInMirrowd, AReadBeforeItsNodeIsProvisionedWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    std::int64_t const size = 4 << 20;
    auto const bytes = randomBytes(size, 3);
    auto const stored = storeImage(bytes);
    ASSERT_TRUE(stored);
    auto const image = *stored;
    ASSERT_EQ(stop().first, 0) << mirrowd->log();

    ASSERT_NO_FATAL_FAILURE(restart({{"__ZORV_TEST_PROVISION_DELAY_MS", "5000"}}));
    auto channel = this->channel();
    proto::storage::ReadRequest request;
    request.mutable_node_id()->set_value(kNodeId);
    *request.mutable_image_id() = image;
    request.set_length(size);
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        context.set_wait_for_ready(true);
        auto stream = proto::storage::Storage::NewStub(channel)->Read(&context, request);
        proto::storage::ReadResponse message;
        while (stream->Read(&message)) {
        }
        auto const status = stream->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message() << "\n"
                                                                    << mirrowd->log();
        EXPECT_NE(status.error_message().find("still being provisioned"), std::string::npos)
            << status.error_message();
    }

    std::string out(static_cast<std::size_t>(size), '\x55');
    int retries = 0;
    ExtentReader reader(channel, image, 0, static_cast<long>(size), UUID(kNodeId), 0);
    reader.setDiagnostic([&](Error const&) { ++retries; });
    auto read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(extent.offset()), extent.data().size(), extent.data());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what() << "\n" << mirrowd->log();
    EXPECT_GE(retries, 1);
    EXPECT_TRUE(out == bytes);

    auto const began = std::chrono::steady_clock::now();
    ExtentReader missing(channel, image, 0, static_cast<long>(size), UUID::random(), 0);
    auto refused = missing.readAll([](proto::storage::ExtentData const&) -> ex::expected<void> { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND)) << refused.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// A job that writes longer than the grace period (3 s here) keeps the image it finished first:
// each of its Creates and the messages of its second image's stream renew it, while other
// writers' Creates prune the cache. A writer that fell silent loses its image a grace period
// after its last touch, although another run of the same set (another writer id) keeps
// writing. The job's point is made with both its images, which read back as written.
TEST_F(StorageInMirrowd, AWriterAtWorkKeepsWhatItFinishedAndASilentOneLosesIt) {
    using Clock = std::chrono::steady_clock;
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode({{"STORAGE_OPTS", "kept_image_grace_seconds=3"}}));
    UUID const job = UUID::random();
    Upload first, silent, second;
    first.writer = second.writer = job;
    second.endpoint = first.endpoint;
    silent.writer = UUID::random();
    first.bytes = randomBytes(2 << 20, 61);
    silent.bytes = randomBytes(1 << 20, 62);
    second.bytes = randomBytes(12 << 20, 63);
    ASSERT_NO_FATAL_FAILURE(upload(first, true));
    ASSERT_NO_FATAL_FAILURE(upload(silent, true));

    // The second image, a MiB every 0.8 s, about three grace periods; meanwhile another run of
    // the silent writer's set stores an image at each step.
    auto created = create(second);
    ASSERT_TRUE(created) << created.error().what() << "\n" << mirrowd->log();
    second.stream = proto::storage::Storage::NewStub(channel())->Write(&second.context);
    UUID const laterRun = UUID::random();
    auto const began = Clock::now();
    proto::storage::WriteResponse answer;
    for (std::int64_t offset = 0; offset < (12 << 20); offset += 1 << 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        proto::storage::WriteRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = second.image;
        auto* data = request.add_extents()->mutable_data();
        data->set_offset(offset);
        data->set_data(second.bytes.substr(static_cast<std::size_t>(offset), 1 << 20));
        ASSERT_TRUE(second.stream->Write(request)) << mirrowd->log();
        ASSERT_TRUE(second.stream->Read(&answer)) << mirrowd->log();
        Upload other;
        other.writer = laterRun;
        other.endpoint = silent.endpoint;
        other.bytes = randomBytes(1 << 20, 64 + static_cast<unsigned>(offset >> 20));
        ASSERT_NO_FATAL_FAILURE(upload(other, true));
    }
    ASSERT_GE(Clock::now() - began, std::chrono::seconds(9));
    second.stream->WritesDone();
    auto const finished = second.stream->Finish();
    ASSERT_TRUE(finished.ok()) << finished.error_message() << "\n" << mirrowd->log();

    EXPECT_TRUE(logsLineWith("went its grace period untouched; collected", "image_id:" + to_string(silent.image)))
        << mirrowd->log();
    EXPECT_EQ(linesWith(mirrowd->log(), "went its grace period untouched", "image_id:" + to_string(first.image)), 0)
        << mirrowd->log();
    EXPECT_EQ(queryFails(silent.image), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) << mirrowd->log();
    auto const status = makePoint(first, {second.image});
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    EXPECT_TRUE(readBack(first.image, 2 << 20) == first.bytes);
    EXPECT_TRUE(readBack(second.image, 12 << 20) == second.bytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

// The grace knob at its largest (a hundred years), past it, and unreadable: each warned as it
// must be, and an image kept for its point is never collected at once by the next Create; the
// stop says until when it is kept.
struct GraceRow {
    friend void PrintTo(GraceRow const& row, std::ostream* out) { *out << row.value; }
    char const* value;
    char const* warning;  // a text of the warning line, or null for none
    char const* keptUntilYear;
};
class GraceKnob : public StorageInMirrowd, public ::testing::WithParamInterface<GraceRow> {};

TEST_P(GraceKnob, AGraceMeantForGoodKeepsTheImage) {
    auto const& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        startWithProvisionedNode({{"STORAGE_OPTS", std::string("kept_image_grace_seconds=") + row.value}}));
    auto const log = mirrowd->log();
    if (row.warning) {
        EXPECT_TRUE(hasLineWith(log, std::string("kept_image_grace_seconds=") + row.value + " " + row.warning,
                                "from 1 to 3155760000"))
            << log;
    } else {
        EXPECT_EQ(log.find("kept_image_grace_seconds=" + std::string(row.value) + " "), std::string::npos) << log;
    }
    Upload u;
    u.bytes = randomBytes(1 << 20, 71);
    ASSERT_NO_FATAL_FAILURE(upload(u, true));
    ASSERT_TRUE(storeImage(randomBytes(1 << 20, 72))) << mirrowd->log();
    EXPECT_FALSE(queryFails(u.image)) << mirrowd->log();
    EXPECT_EQ(linesWith(mirrowd->log(), "went its grace period untouched", "image_id:" + to_string(u.image)), 0);
    ASSERT_EQ(stop().first, 0) << mirrowd->log();
    // The stored image has its point: the upload's is the one line.
    EXPECT_EQ(linesWith(mirrowd->log(), "is kept for its writer's point", "image_id:" + to_string(u.image)), 1)
        << mirrowd->log();
    EXPECT_TRUE(hasLineWith(mirrowd->log(), "is kept for its writer's point",
                            std::string("kept_until:") + row.keptUntilYear))
        << mirrowd->log();
}

INSTANTIATE_TEST_SUITE_P(Values, GraceKnob,
                         ::testing::Values(GraceRow{"3155760000", nullptr, "21"},
                                           GraceRow{"9999999999", "is past the largest", "21"},
                                           GraceRow{"9223372036854775807", "is past the largest", "21"},
                                           GraceRow{"abc", "is no whole number", "20"}),
                         [](auto const& info) {
                             std::string name = info.param.value;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// pqfsutil fsck beside an agent whose grace is a week keeps the image the agent keeps: with its
// own grace a day (the record's line two days old), looking under another mutable root (no
// record there), and with a record it cannot read. After the agent's restart (whose start-up
// check reads that record as the tool did) the image's point is made and it reads back.
class FsckBesideTheAgent : public StorageInMirrowd, public ::testing::WithParamInterface<int> {};

TEST_P(FsckBesideTheAgent, KeepsWhatTheAgentKeeps) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode({{"STORAGE_OPTS", "kept_image_grace_seconds=604800"}}));
    Upload u;
    u.bytes = randomBytes(2 << 20, 81);
    ASSERT_NO_FATAL_FAILURE(upload(u, true));
    ASSERT_EQ(stop().first, 0) << mirrowd->log();

    auto const records = dir.path() / "root" / "backend" / "kept-images";
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(records)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    auto const record = files[0];
    auto mutableRoot = (dir.path() / "root").string();
    std::string said;
    switch (GetParam()) {
        case 0: {
            // Two days back, as if finished then: past the tool's default grace, within the agent's.
            std::istringstream words(slurp(record));
            std::string id, touched, until, writer;
            words >> id >> touched >> until;
            ASSERT_EQ(until.rfind("until=", 0), 0u) << slurp(record);
            std::ofstream(record) << id << " " << std::stoll(touched) - 172800 << " until="
                                  << std::stoll(until.substr(6)) - 172800 << "\n";
            break;
        }
        case 1:
            mutableRoot = (dir.path() / "elsewhere").string();
            said = "pqfsutil: no record of kept images at " + mutableRoot;
            break;
        case 2:
            std::filesystem::remove(record);
            std::filesystem::create_directories(record / "in the way");
            said = "pqfsutil: the record of kept images at " + record.string() + " cannot be read";
            break;
    }
    auto const fsck = runTool(dir.path(), ZORV_PQFSUTIL, {"fsck", (dir.path() / "storage").string()},
                              {{"__ZORV_MUTABLE_ROOT", mutableRoot}});
    EXPECT_EQ(fsck.status, 0) << fsck.err;
    EXPECT_NE(fsck.err.find("     Retained: 1\n"), std::string::npos) << fsck.err;
    EXPECT_NE(fsck.err.find("Unreferenced: 0\n"), std::string::npos) << fsck.err;
    if (!said.empty()) {
        EXPECT_NE(fsck.err.find(said), std::string::npos) << fsck.err;
    }

    ASSERT_NO_FATAL_FAILURE(restart());
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << mirrowd->log();
    EXPECT_TRUE(logsLineWith("Inspected image is finished and claimed by no point yet", "image_id:" + to_string(u.image)))
        << mirrowd->log();
    auto const status = makePoint(u);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << mirrowd->log();
    EXPECT_TRUE(readBack(u.image, 2 << 20) == u.bytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

std::string readerName(::testing::TestParamInfo<int> const& info) {
    char const* const names[] = {"AnotherGrace", "AnotherMutableRoot", "UnreadableRecord"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Readers, FsckBesideTheAgent, ::testing::Values(0, 1, 2), readerName);

// Its writer's Delete of a finished image that no point names removes it, its files and its
// record line, and the same Delete asked again succeeds; a finished image that a point holds is
// refused and stays whole.
TEST_F(StorageInMirrowd, ADeleteOfAFinishedImageOfNoPointRemovesIt) {
    ASSERT_NO_FATAL_FAILURE(startWithProvisionedNode());
    Upload lone, pointed, kept;
    lone.bytes = randomBytes(2 << 20, 91);
    pointed.bytes = randomBytes(2 << 20, 92);
    kept.bytes = randomBytes(1 << 20, 93);
    ASSERT_NO_FATAL_FAILURE(upload(lone, true));
    ASSERT_NO_FATAL_FAILURE(upload(pointed, true));
    ASSERT_NO_FATAL_FAILURE(upload(kept, true));
    ASSERT_TRUE(makePoint(pointed).ok()) << mirrowd->log();

    auto const records = dir.path() / "root" / "backend" / "kept-images";
    auto recordText = [&] {
        std::string all;
        for (auto const& entry : std::filesystem::directory_iterator(records)) all += slurp(entry.path());
        return all;
    };
    ASSERT_NE(recordText().find(to_string(lone.image)), std::string::npos) << recordText();
    auto imageDirs = [&](UUID const& id) {
        int n = 0;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path() / "storage"))
            if (entry.path().filename() == to_string(id)) ++n;
        return n;
    };
    ASSERT_GT(imageDirs(lone.image), 0);

    StorageClient client(channel());
    for (int round = 0; round < 2; ++round) {
        auto deleted = client.Delete(lone.image, UUID(kNodeId));
        ASSERT_TRUE(deleted) << round << ": " << deleted.error().what() << "\n" << mirrowd->log();
    }
    EXPECT_EQ(queryFails(lone.image), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND)) << mirrowd->log();
    EXPECT_EQ(imageDirs(lone.image), 0);
    EXPECT_EQ(recordText().find(to_string(lone.image)), std::string::npos) << recordText();
    EXPECT_NE(recordText().find(to_string(kept.image)), std::string::npos) << recordText();

    auto refused = client.Delete(pointed.image, UUID(kNodeId));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::READ_ONLY)) << refused.error().what();
    EXPECT_TRUE(readBack(pointed.image, 2 << 20) == pointed.bytes);
    EXPECT_TRUE(readBack(kept.image, 1 << 20) == kept.bytes);
    EXPECT_EQ(stop().first, 0) << mirrowd->log();
}

}  // namespace zorv::test
