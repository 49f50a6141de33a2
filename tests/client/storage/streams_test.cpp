// Stream readers and writers of the Storage service. On their own, against a channel that
// never connects (every call ends UNAVAILABLE at once): bad input refused before anything is
// sent, cancellation, lost connections counted against the retry budget. Against the test
// server's real engine: the messages they send, the window, reconnects and resends, resumed
// images, and images that read back byte for byte.

#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/relay.h"
#include "client/storage/testserver.h"
#include "common/closedport.h"
#include "common/logcapture.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/crypto/compression.h"
#include "common/thrown.h"
#include "os/errors/categories.h"
#include "os/errors/grpc_status.h"
#include "os/receivedbytes.h"

using namespace std::chrono_literals;
namespace storage = zorv::proto::storage;
using zorv::UUID;

namespace {

constexpr long kBlock = 4096;

class StreamsWithoutServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = zorv::StartupConfig::instance();
        savedRetries = config->networkRetryCount;
        config->networkRetryCount = 2;
        config->storageOpts = "storage_timeout_ms=2000";
        zorv::streams::setFirstRetryDelay(1ms);
        // Port 1 on loopback: refused at once.
        channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    }
    void TearDown() override {
        auto* config = zorv::StartupConfig::instance();
        config->networkRetryCount = savedRetries;
        config->storageOpts.clear();
        zorv::streams::setFirstRetryDelay(1000ms);
        zorv::streams::setRetryWindow(0s);
    }

    std::unique_ptr<BlockWriter> blockWriter(long size, std::function<void()> done = {}) {
        return std::make_unique<BlockWriter>(channel, image, size, 0, kBlock, node,
                                             zorv::proto::storageencoding::COMPRESS_LZ4, nullptr, "", done);
    }
    std::unique_ptr<ExtentWriter> extentWriter(long size, long resume = 0, std::function<void()> done = {}) {
        return std::make_unique<ExtentWriter>(channel, image, size, resume, kBlock, node, nullptr, "", done);
    }

    std::int32_t savedRetries = 6;
    std::shared_ptr<grpc::Channel> channel;
    UUID image = UUID::random();
    UUID node = UUID::random();
    StreamWriter::BadBlocks noBadBlocks;
};

int codeOf(zorv::Error const& e) { return e.code().value(); }

gsl::span<char const> spanOf(std::string const& data, long offset, long length) {
    return gsl::span<char const>(data.data() + offset, static_cast<std::size_t>(length));
}

using zorv::test::thrown;

TEST_F(StreamsWithoutServer, BlockWriterRefusesUnalignedAndOutsideWrites) {
    long const size = 10 * kBlock + 100;
    std::string bytes(3 * kBlock, 'x');
    struct Case {
        char const* what;
        long offset;
        long count;
        char const* message;
    } const cases[] = {
        {"unaligned offset", 100, kBlock, "BlockWriter requires aligned writes"},
        {"unaligned count inside the image", 0, kBlock + 1, "BlockWriter requires aligned writes"},
        {"whole blocks past the end", 9 * kBlock, 2 * kBlock, "BlockWriter write outside the image"},
        {"blocks from the last whole one on", 10 * kBlock, 2 * kBlock, "BlockWriter write outside the image"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = blockWriter(size);
        auto error = thrown([&] {
            writer->Write(c.offset, gsl::span<char const>(bytes.data(), static_cast<std::size_t>(c.count)),
                          StorageComparison::None, noBadBlocks);
        });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::BAD_PARAMETER);
        EXPECT_EQ(std::string(error.what()), c.message);
        EXPECT_EQ(error.details().at("offset"), std::to_string(c.offset));
        EXPECT_EQ(error.details().at("length"), std::to_string(c.count));
    }
}

// Under an enciphering suite a block's nonce is its index: a writer never enciphers an index
// twice, nor one below its resume offset.
TEST_F(StreamsWithoutServer, BlockWriterNeverEnciphersABlockIndexTwice) {
    auto suite = zorv::encryption::CipherSuite::createCipherSuite(zorv::proto::storageencryption::AES_256_GCM_V1,
                                                                  kBlock);
    std::string const key(32, 'k');
    BlockWriter writer(channel, image, 10 * kBlock, 2 * kBlock, kBlock, node, zorv::proto::storageencoding::COMPRESS_OFF,
                       suite, key, {});
    writer.cancel();   // nothing reaches a server: the refusals come first
    std::string bytes(2 * kBlock, 'x');
    writer.Write(4 * kBlock, spanOf(bytes, 0, 2 * kBlock), StorageComparison::None, noBadBlocks);
    storage::Block block;
    block.mutable_data()->set_data(std::string(kBlock, 'y'));
    struct Case {
        char const* what;
        long offset;
        bool decoded;
    } const cases[] = {
        {"below the resume offset", kBlock, false},
        {"a block written before", 5 * kBlock, false},
        {"a decoded block written before", 4 * kBlock, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto error = thrown([&] {
            if (c.decoded) {
                block.set_offset(c.offset);
                writer.WriteDecodedBlock(block);
            } else {
                writer.Write(c.offset, spanOf(bytes, 0, kBlock), StorageComparison::None, noBadBlocks);
            }
        });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::BAD_PARAMETER);
        EXPECT_EQ(std::string(error.what()), "Invalid image offset.");
        EXPECT_EQ(error.details().at("offset"), std::to_string(c.offset));
    }
    // Further on is fine.
    writer.Write(6 * kBlock, spanOf(bytes, 0, kBlock), StorageComparison::None, noBadBlocks);
}

TEST_F(StreamsWithoutServer, WritersRefuseBlockSizeZero) {
    for (bool blocks : {false, true}) {
        auto error = thrown([&] {
            if (blocks) {
                BlockWriter(channel, image, kBlock, 0, 0, node, zorv::proto::storageencoding::COMPRESS_OFF, nullptr,
                            "", {});
            } else {
                ExtentWriter(channel, image, kBlock, 0, 0, node, nullptr, "", {});
            }
        });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::BAD_PARAMETER);
        EXPECT_EQ(error.details().at("block_size"), "0");
    }
}

TEST_F(StreamsWithoutServer, ExtentWriterRefusesOffsetsBelowTheNextOne) {
    auto writer = extentWriter(100 * kBlock, 8 * kBlock);
    std::string bytes(kBlock, 'x');
    auto error = thrown([&] {
        writer->Write(4 * kBlock, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None,
                      noBadBlocks);
    });
    EXPECT_EQ(codeOf(error), zorv::proto::errc::BAD_PARAMETER);
    EXPECT_EQ(std::string(error.what()), "Invalid image offset.");
    EXPECT_EQ(error.details().at("offset"), std::to_string(4 * kBlock));
    EXPECT_EQ(error.details().at("image_id"), to_string(image));
}

// One lost connection per try: the budget's retries, then CONNECTION_LOST_FAIL; each retry
// tells the diagnostic CONNECTION_LOST_RETRY.
TEST_F(StreamsWithoutServer, LostConnectionsSpendTheRetryBudget) {
    for (int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        zorv::StartupConfig::instance()->networkRetryCount = retries;
        std::string bytes(2 * kBlock, 'x');
        struct Run {
            char const* what;
            std::function<zorv::Error(StreamReaderWriterBase::Diagnostic)> run;
        } const kinds[] = {
            {"extent reader",
             [&](auto diagnostic) {
                 ExtentReader reader(channel, image, 0, kBlock, node, 0);
                 reader.setDiagnostic(diagnostic);
                 auto result = reader.readAll([](storage::ExtentData const&) -> zorv::ex::expected<void> { return {}; });
                 EXPECT_FALSE(result);
                 return result ? zorv::Error() : result.error();
             }},
            {"block reader",
             [&](auto diagnostic) {
                 BlockReader reader(channel, image, 0, kBlock, node, 0, storage::ReadBlocksRequest::DECODED);
                 reader.setDiagnostic(diagnostic);
                 auto result = reader.readAll([](storage::Block&) -> zorv::ex::expected<void> { return {}; });
                 EXPECT_FALSE(result);
                 return result ? zorv::Error() : result.error();
             }},
            {"extent writer",
             [&](auto diagnostic) {
                 auto writer = extentWriter(2 * kBlock);
                 writer->setDiagnostic(diagnostic);
                 return thrown([&] {
                     writer->Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None,
                                   noBadBlocks);
                 });
             }},
            {"block writer",
             [&](auto diagnostic) {
                 auto writer = blockWriter(2 * kBlock);
                 writer->setDiagnostic(diagnostic);
                 return thrown([&] {
                     writer->Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None,
                                   noBadBlocks);
                 });
             }},
        };
        for (auto const& kind : kinds) {
            SCOPED_TRACE(kind.what);
            int told = 0;
            auto error = kind.run([&](zorv::Error const& e) {
                EXPECT_EQ(codeOf(e), zorv::proto::errc::CONNECTION_LOST_RETRY);
                ++told;
            });
            EXPECT_EQ(codeOf(error), zorv::proto::errc::CONNECTION_LOST_FAIL);
            EXPECT_EQ(error.details().at("image_id"), to_string(image));
            EXPECT_EQ(told, retries);
        }
    }
}

// In a retry window (the mount's), a reader that finds nothing listening asks again until the
// window is spent, whatever NETWORK_RETRY_COUNT says, then fails with CONNECTION_LOST_FAIL. The
// window counts from the start of the loss: a reader given the clock of a loss that other
// readers met earlier gives up with them, not a whole window later.
TEST_F(StreamsWithoutServer, ReadersInARetryWindowWaitUntilItIsSpentFromTheLossStart) {
    constexpr auto kWindow = 2s;
    zorv::streams::setRetryWindow(kWindow);
    zorv::StartupConfig::instance()->networkRetryCount = 0;
    struct Case {
        char const* what;
        std::chrono::milliseconds metBefore;
    } const cases[] = {{"a loss of its own", 0ms}, {"a loss met 1.2 s before", 1200ms}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_shared<zorv::streams::LossClock>();
        if (c.metBefore > 0ms) {
            clock->lost();
            std::this_thread::sleep_for(c.metBefore);
        }
        ExtentReader reader(channel, image, 0, kBlock, node, 0);
        reader.shareLossClock(clock);
        int told = 0;
        reader.setDiagnostic([&](zorv::Error const&) { ++told; });
        auto const began = std::chrono::steady_clock::now();
        auto const result = reader.readAll([](storage::ExtentData const&) -> zorv::ex::expected<void> { return {}; });
        auto const took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(result);
        EXPECT_EQ(codeOf(result.error()), zorv::proto::errc::CONNECTION_LOST_FAIL);
        EXPECT_EQ(result.error().details().at("timeout_seconds"), "2");
        EXPECT_GE(told, 1) << "it never asked again";
        EXPECT_GE(took, kWindow - c.metBefore - 100ms);
        EXPECT_LT(took, kWindow - c.metBefore + 1s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// storage_reconnect_seconds takes whole seconds from 1 to 86,400, leading zeros or not. Anything
// else is one warning that names the knob, the value and the window used instead, and leaves the
// window as the program set it (0, -5 and "abc" were that silently; 9300000000 overflowed the
// clock and left no window at all; "000005" was refused for its length). A value with a comma,
// knobs written comma-separated, is refused too, but without a warning of its own: the settings'
// load names the whole string once (StartupConfig).
TEST(RetryWindowKnob, TakesWholeSecondsFrom1To86400AndSaysWhatItRefused) {
    struct Case {
        char const* knobs;
        std::optional<long> taken;
        char const* shown;  // the value in the warning; none: no warning
    } const cases[] = {
        {"storage_reconnect_seconds=1", 1, nullptr},
        {"storage_read_timeout_seconds=5;storage_reconnect_seconds=86400", 86400, nullptr},
        {"storage_reconnect_seconds=000005", 5, nullptr},
        {"storage_reconnect_seconds=0000000000000000000000000000000000000000086400", 86400, nullptr},
        // Knobs are separated by semicolons: a comma is part of the value, which is refused.
        {"storage_reconnect_seconds=20,storage_read_timeout_seconds=5", std::nullopt, nullptr},
        // 2^64 + 5, and a value of 40 digits: neither wraps to a window.
        {"storage_reconnect_seconds=18446744073709551621", std::nullopt, "18446744073709551621"},
        {"storage_reconnect_seconds=9999999999999999999999999999999999999999", std::nullopt,
         "9999999999999999999999999999999999999999"},
        {"storage_reconnect_seconds=0", std::nullopt, "0"},
        {"storage_reconnect_seconds=-5", std::nullopt, "-5"},
        {"storage_reconnect_seconds=abc", std::nullopt, "abc"},
        {"storage_reconnect_seconds=9300000000", std::nullopt, "9300000000"},
        {"storage_reconnect_seconds=86401", std::nullopt, "86401"},
        {"storage_reconnect_seconds=2.5;storage_read_timeout_seconds=5", std::nullopt, "2.5"},
        {"storage_reconnect_seconds=", std::nullopt, ""},
        {"storage_read_timeout_seconds=5", std::nullopt, nullptr},
        // Read as every knob is: spaces after ";" and beside "=" are no part of it.
        {"storage_read_timeout_seconds=60; storage_reconnect_seconds=5", 5, nullptr},
        {"storage_read_timeout_seconds=60 ;  storage_reconnect_seconds = 7 ", 7, nullptr},
        {"storage_read_timeout_seconds=60;x.storage_reconnect_seconds=8", 8, nullptr},
        {"storage_read_timeout_seconds=60,storage_reconnect_seconds=5,storage_query_minutes=3", std::nullopt,
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        zorv::test::LogCapture log;
        auto const window = zorv::streams::retryWindowKnob(c.knobs, 15s);
        EXPECT_EQ(window ? std::optional<long>(window->count()) : std::nullopt, c.taken);
        int const warned = log.count("is refused");
        if (!c.shown) {
            EXPECT_EQ(warned, 0) << log.text();
            continue;
        }
        EXPECT_EQ(warned, 1) << log.text();
        EXPECT_NE(log.text().find(std::string("CLIENT_TIMEOUTS storage_reconnect_seconds=") + c.shown +
                                  " is refused: it takes whole seconds from 1 to 86400; 15 s is used instead"),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(StreamsWithoutServer, CancelledReadersAndWritersStop) {
    ExtentReader reader(channel, image, 0, kBlock, node, 0);
    reader.cancel();
    auto read = reader.readAll([](storage::ExtentData const&) -> zorv::ex::expected<void> { return {}; });
    ASSERT_FALSE(read);
    EXPECT_EQ(codeOf(read.error()), zorv::proto::errc::JOB_CANCELED);

    // A cancelled image is partial: Finish reports JOB_CANCELED and never completion.
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block writer" : "extent writer");
        bool completed = false;
        std::unique_ptr<StreamWriter> writer;
        if (blocks) writer = blockWriter(4 * kBlock, [&] { completed = true; });
        else writer = extentWriter(4 * kBlock, 0, [&] { completed = true; });
        writer->cancel();
        std::string bytes(kBlock, 'x');
        writer->Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None, noBadBlocks);
        auto error = thrown([&] { writer->Finish(); });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::JOB_CANCELED);
        EXPECT_EQ(error.details().at("image_id"), to_string(image));
        EXPECT_FALSE(completed);
    }
}

// ---- against the test server

namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
using zorv::test::RecordedRequest;

// Block k: random bytes, text that compresses, or zeros, in turn.
std::string content(long size, int seed = 1) {
    std::string data(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (long k = 0; k * kBlock < size; ++k) {
        long const end = std::min(size, (k + 1) * kBlock);
        for (long i = k * kBlock; i < end; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            auto& c = data[static_cast<std::size_t>(i)];
            if (k % 3 == 0) c = static_cast<char>(x);
            else if (k % 3 == 1) c = "stream of text "[i % 15];
        }
    }
    return data;
}

StreamWriter::BadBlocks badRanges(std::vector<std::pair<long, long>> const& ranges) {
    StreamWriter::BadBlocks bad;
    for (auto const& [offset, length] : ranges) {
        auto* b = bad.Add();
        b->set_offset(offset);
        b->set_length(length);
        b->set_hash("h" + std::to_string(offset));
    }
    return bad;
}

// Polls for a condition that the code under test must reach; fails after a generous bound.
template <typename F>
bool eventually(F&& condition) {
    auto const until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class StreamsAgainstServer : public ::testing::Test {
protected:
    static zorv::test::TestServerOptions serverOptions() {
        zorv::test::TestServerOptions options;
        options.tls = false;
        return options;
    }

    void SetUp() override {
        auto* config = zorv::StartupConfig::instance();
        savedRetries = config->networkRetryCount;
        config->networkRetryCount = 3;
        zorv::streams::setFirstRetryDelay(1ms);
        startServer("storage_timeout_ms=20000");
    }

    // The engine's threads read the knobs too: they change only while no server runs.
    void startServer(std::string const& knobs) {
        stopServer();
        zorv::StartupConfig::instance()->storageOpts = knobs;
        server = std::make_unique<zorv::test::TestStorageServer>(serverOptions());
        channel = server->inProcessChannel();
        // As the agent's own nodes are reached: a socketless channel has no connectivity state
        // of its own to report.
        zorv::proto::setInProcessChannel(channel);
        stub = storage::Storage::NewStub(channel);
        node = server->defaultNode();
    }
    void stopServer() {
        stub.reset();
        channel.reset();
        zorv::proto::setInProcessChannel(nullptr);
        server.reset();
    }

    void TearDown() override {
        stopServer();
        auto* config = zorv::StartupConfig::instance();
        config->networkRetryCount = savedRetries;
        config->storageOpts.clear();
        zorv::streams::setFirstRetryDelay(1000ms);
    }

    storage::CreateResponse create(UUID const& image, long size, std::vector<cipher::CipherSuite> ciphers = {},
                                   std::vector<enc::Compression> compressions = {}) {
        storage::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = node;
        request.set_size(size);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        for (auto c : ciphers) request.add_supported_ciphers(c);
        for (auto c : compressions) request.add_supported_compression(c);
        storage::CreateResponse response;
        grpc::ClientContext context;
        auto status = stub->Create(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    std::string read(UUID const& image, long offset, long length) {
        storage::ReadRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = node;
        request.set_offset(offset);
        request.set_length(length);
        grpc::ClientContext context;
        auto reader = stub->Read(&context, request);
        std::string out(static_cast<std::size_t>(length), '\0');
        storage::ReadResponse message;
        while (reader->Read(&message))
            for (auto const& e : message.extents())
                out.replace(static_cast<std::size_t>(e.offset() - offset), e.data().size(), e.data());
        auto status = reader->Finish();
        EXPECT_TRUE(status.ok()) << status.error_message();
        return out;
    }

    std::unique_ptr<ExtentWriter> extentWriter(UUID const& image, long size, long resume = 0,
                                               std::function<void()> done = {}) {
        return std::make_unique<ExtentWriter>(channel, image, size, resume, kBlock, node, nullptr, "", done);
    }

    std::unique_ptr<BlockWriter> blockWriter(UUID const& image, long size, storage::CreateResponse const& answer,
                                             long resume = 0, std::function<void()> done = {}) {
        auto suite = zorv::encryption::CipherSuite::createCipherSuite(answer.cipher(), kBlock);
        return std::make_unique<BlockWriter>(channel, image, size, resume, kBlock, node, answer.compression(), suite,
                                             answer.image_key(), done);
    }

    // A writer of either kind on a fresh image, and the stream it speaks.
    struct Target {
        UUID image = UUID::random();
        storage::CreateResponse answer;
        std::unique_ptr<StreamWriter> writer;
        std::string rpc;
    };
    // `faults` runs before the writer opens its first stream, so that stream is subject to them.
    Target target(bool blocks, long size, std::function<void()> done = {},
                  std::function<void(std::string const&)> faults = {}) {
        Target t;
        t.rpc = blocks ? "Storage.WriteBlocks" : "Storage.Write";
        t.answer = blocks ? create(t.image, size, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4}) : create(t.image, size);
        if (faults) faults(t.rpc);
        if (blocks) t.writer = blockWriter(t.image, size, t.answer, 0, done);
        else t.writer = extentWriter(t.image, size, 0, done);
        return t;
    }

    std::set<std::uint64_t> streamsOf(std::string const& rpc) {
        std::set<std::uint64_t> streams;
        for (auto const& r : server->requests(rpc)) streams.insert(r.stream);
        return streams;
    }

    // Data bytes (extents) or blocks the server has taken in on write streams so far.
    long received(std::string const& rpc) {
        long total = 0;
        for (auto const& r : server->requests(rpc)) {
            if (rpc == "Storage.WriteBlocks") {
                total += r.as<storage::WriteBlocksRequest>().has_block() ? 1 : 0;
            } else {
                for (auto const& e : r.as<storage::WriteRequest>().extents())
                    if (e.has_data()) total += static_cast<long>(e.data().data().size());
            }
        }
        return total;
    }

    std::int32_t savedRetries = 6;
    std::unique_ptr<zorv::test::TestStorageServer> server;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<storage::Storage::Stub> stub;
    UUID node;
    UUID endpoint = UUID::random();
    StreamWriter::BadBlocks noBadBlocks;
};

// The messages of one extent image: gaps as sparse ranges in the message of the data after them,
// chunks no larger than max_write_packet_bytes, bad ranges clipped to each chunk, the
// differential flag, and Finish's sparse rest.
TEST_F(StreamsAgainstServer, ExtentWriterSendsGapsChunksBadRangesAndTheRest) {
    startServer("storage_timeout_ms=20000;max_write_packet_bytes=8192");
    long const size = 20 * kBlock + 100;
    auto const data = content(size);
    UUID const image = UUID::random();
    create(image, size);
    int completions = 0;
    auto writer = extentWriter(image, size, 0, [&] { ++completions; });
    writer->Write(2 * kBlock, spanOf(data, 2 * kBlock, 3 * kBlock), StorageComparison::Differential,
                  badRanges({{2 * kBlock - 10, 10}, {3 * kBlock + 100, kBlock}, {5 * kBlock, 10}, {4 * kBlock + 2048, 2 * kBlock}}));
    writer->Write(9 * kBlock, spanOf(data, 9 * kBlock, 6 * kBlock), StorageComparison::None, noBadBlocks);
    writer->Finish();
    EXPECT_EQ(completions, 1);

    struct Range {
        bool sparse;
        long offset, length;
        std::vector<std::pair<long, long>> bad;
    };
    std::vector<std::pair<int, std::vector<Range>>> const expected = {
        {0, {}},
        {2, {{true, 0, 2 * kBlock, {}}, {false, 2 * kBlock, 2 * kBlock, {{3 * kBlock + 100, kBlock - 100}}}}},
        {2, {{false, 4 * kBlock, kBlock, {{4 * kBlock, 100}, {4 * kBlock + 2048, 2048}}}}},
        {0, {{true, 5 * kBlock, 4 * kBlock, {}}, {false, 9 * kBlock, 2 * kBlock, {}}}},
        {0, {{false, 11 * kBlock, 2 * kBlock, {}}}},
        {0, {{false, 13 * kBlock, 2 * kBlock, {}}}},
        {0, {{true, 15 * kBlock, 5 * kBlock + 100, {}}}},
    };
    auto const recorded = server->requests("Storage.Write");
    ASSERT_EQ(recorded.size(), expected.size());
    auto const& hello = recorded[0].as<storage::WriteRequest>();
    EXPECT_EQ(UUID(hello.image_id()), image);
    EXPECT_EQ(UUID(hello.node_id()), node);
    for (std::size_t m = 0; m < expected.size(); ++m) {
        SCOPED_TRACE(m);
        auto const& message = recorded[m].as<storage::WriteRequest>();
        if (m > 0) {
            EXPECT_FALSE(message.has_image_id());
        }
        EXPECT_EQ(message.flags(), expected[m].first);
        ASSERT_EQ(message.extents_size(), static_cast<int>(expected[m].second.size()));
        for (int e = 0; e < message.extents_size(); ++e) {
            auto const& want = expected[m].second[static_cast<std::size_t>(e)];
            auto const& got = message.extents(e);
            ASSERT_EQ(got.has_sparse(), want.sparse);
            if (want.sparse) {
                EXPECT_EQ(got.sparse().offset(), want.offset);
                EXPECT_EQ(got.sparse().length(), want.length);
                continue;
            }
            EXPECT_EQ(got.data().offset(), want.offset);
            EXPECT_EQ(got.data().data(), data.substr(static_cast<std::size_t>(want.offset),
                                                     static_cast<std::size_t>(want.length)));
            ASSERT_EQ(got.data().bad_blocks_size(), static_cast<int>(want.bad.size()));
            for (int b = 0; b < got.data().bad_blocks_size(); ++b) {
                EXPECT_EQ(got.data().bad_blocks(b).offset(), want.bad[static_cast<std::size_t>(b)].first);
                EXPECT_EQ(got.data().bad_blocks(b).length(), want.bad[static_cast<std::size_t>(b)].second);
            }
        }
    }
    // The part without bad blocks reads back as written, gaps as zeros.
    std::string want(static_cast<std::size_t>(size - 5 * kBlock), '\0');
    want.replace(static_cast<std::size_t>(4 * kBlock), static_cast<std::size_t>(6 * kBlock),
                 data.substr(static_cast<std::size_t>(9 * kBlock), static_cast<std::size_t>(6 * kBlock)));
    EXPECT_TRUE(read(image, 5 * kBlock, size - 5 * kBlock) == want);
    EXPECT_TRUE(read(image, 0, 2 * kBlock) == std::string(static_cast<std::size_t>(2 * kBlock), '\0'));
}

// With an enciphering suite of its own (an image pre-encoded for its destination), the extent
// writer enciphers every block of each extent under the image key, one hash per block, and
// the recorded extents decipher to what was written.
TEST_F(StreamsAgainstServer, ExtentWriterEnciphersUnderTheImageKey) {
    // Packets of 24 blocks against the 40-block window: the second message is cut short by the
    // window unless the first was answered meanwhile, and later ones then start inside one
    // copied chunk and end inside the next, taking the hashes of both.
    struct Case {
        char const* what;
        char const* knobs;
        long size;
        std::vector<long> writes;
    } const cases[] = {
        {"one message per write", "storage_timeout_ms=20000", 12 * kBlock, {5 * kBlock, 7 * kBlock}},
        {"messages cut by the window", "storage_timeout_ms=20000;max_write_packet_bytes=98304", 150 * kBlock,
         {3 * kBlock, 147 * kBlock}},
    };
    auto suite = zorv::encryption::CipherSuite::createCipherSuite(cipher::AES_256_GCM_V1, kBlock);
    zorv::secure_string const key(32, 'K');
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        startServer(c.knobs);
        auto const data = content(c.size, 4);
        UUID const image = UUID::random();
        create(image, c.size);
        ExtentWriter writer(channel, image, c.size, 0, kBlock, node, suite, std::string_view(key.data(), key.size()), {});
        long at = 0;
        for (long n : c.writes) {
            writer.Write(at, spanOf(data, at, n), StorageComparison::None, noBadBlocks);
            at += n;
        }
        writer.Finish();
        long covered = 0;
        for (auto const& r : server->requests("Storage.Write")) {
            for (auto extent : r.as<storage::WriteRequest>().extents()) {
                if (!extent.has_data()) continue;
                auto& d = *extent.mutable_data();
                EXPECT_EQ(d.offset(), covered);
                auto const blocks = static_cast<int>(d.data().size() / kBlock);
                EXPECT_EQ(d.hashes_size(), blocks);
                EXPECT_FALSE(d.data() == data.substr(static_cast<std::size_t>(d.offset()), d.data().size()));
                ASSERT_TRUE(suite->decryptExtent(d, key, kBlock));
                EXPECT_TRUE(d.data() == data.substr(static_cast<std::size_t>(d.offset()), d.data().size()));
                covered += static_cast<long>(d.data().size());
            }
        }
        EXPECT_EQ(covered, c.size);
    }
}

// The writer has copied a write's bytes by the time the call returns, however many messages
// they take (the copy of the next one is made while the current one waits): the caller may
// reuse its buffer at once, and the image holds what was written.
TEST_F(StreamsAgainstServer, ExtentWriterIsDoneWithTheCallersBytesWhenWriteReturns) {
    struct Case {
        char const* what;
        std::vector<long> writes;
    } const cases[] = {
        {"one packet per write", {2 * kBlock, 2 * kBlock}},
        {"many packets in one write", {37 * kBlock}},
        {"a short last packet", {kBlock, 13 * kBlock + 100, 3 * kBlock}},
    };
    startServer("storage_timeout_ms=20000;max_write_packet_bytes=8192");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        long size = 0;
        for (long n : c.writes) size += n;
        auto const data = content(size, 6);
        UUID const image = UUID::random();
        create(image, size);
        auto writer = extentWriter(image, size);
        long at = 0;
        for (long n : c.writes) {
            std::string buffer = data.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
            writer->Write(at, {buffer.data(), buffer.size()}, StorageComparison::None, noBadBlocks);
            std::fill(buffer.begin(), buffer.end(), '\x5a');
            at += n;
        }
        writer->Finish();
        EXPECT_TRUE(read(image, 0, size) == data);
    }
}

// Every block is compressed (when that saves something) and enciphered as Create said, decodes
// to what was written (the last one zero-filled), and the image reads back byte for byte.
TEST_F(StreamsAgainstServer, BlockWriterEncodesEveryBlockAsCreateSays) {
    struct Case {
        char const* what;
        std::vector<cipher::CipherSuite> ciphers;
        std::vector<enc::Compression> compressions;
        cipher::CipherSuite cipher;
        enc::Compression compression;
    } const cases[] = {
        {"enciphered and compressed", {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4}, cipher::AES_256_GCM_V1,
         enc::COMPRESS_LZ4},
        {"offered nothing", {}, {}, cipher::NULL_CIPHER, enc::COMPRESS_OFF},
    };
    long const size = 6 * kBlock + 1000;
    auto const data = content(size);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        server->clearRequests();
        UUID const image = UUID::random();
        auto const answer = create(image, size, c.ciphers, c.compressions);
        ASSERT_EQ(answer.cipher(), c.cipher);
        ASSERT_EQ(answer.compression(), c.compression);
        int completions = 0;
        auto writer = blockWriter(image, size, answer, 0, [&] { ++completions; });
        writer->Write(0, spanOf(data, 0, 4 * kBlock), StorageComparison::None, noBadBlocks);
        writer->Write(4 * kBlock, spanOf(data, 4 * kBlock, size - 4 * kBlock), StorageComparison::None, noBadBlocks);
        writer->Finish();
        EXPECT_EQ(completions, 1);

        auto const recorded = server->requests("Storage.WriteBlocks");
        ASSERT_EQ(recorded.size(), 9u);
        auto const& hello = recorded.front().as<storage::WriteBlocksRequest>();
        ASSERT_TRUE(hello.has_hello());
        EXPECT_EQ(UUID(hello.hello().image_id()), image);
        EXPECT_EQ(UUID(hello.hello().node_id()), node);
        EXPECT_TRUE(recorded.back().as<storage::WriteBlocksRequest>().has_eol());
        auto suite = zorv::encryption::CipherSuite::createCipherSuite(answer.cipher(), kBlock);
        zorv::secure_string key(answer.image_key().begin(), answer.image_key().end());
        std::set<bool> packed;
        for (long k = 0; k < 7; ++k) {
            SCOPED_TRACE(k);
            auto const& block = recorded[static_cast<std::size_t>(k + 1)].as<storage::WriteBlocksRequest>().block();
            ASSERT_EQ(block.offset(), k * kBlock);
            ASSERT_TRUE(block.has_data());
            EXPECT_EQ(block.data().encoding().cipher(), c.cipher);
            EXPECT_EQ(block.data().encoding().compression(), c.compression);
            std::string stored = block.data().data();
            auto opened = suite->decryptBlock(key, static_cast<std::uint64_t>(k),
                                              gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(stored.data()),
                                                                   stored.size()),
                                              block.data().hash());
            ASSERT_TRUE(opened) << opened.error().what();
            if (c.cipher != cipher::NULL_CIPHER) {
                EXPECT_NE(stored, block.data().data());
            }
            std::string plain(static_cast<std::size_t>(kBlock), '\0');
            packed.insert(stored.size() < static_cast<std::size_t>(kBlock));
            if (stored.size() < static_cast<std::size_t>(kBlock))
                decompressBlock(gsl::span<char const>(stored.data(), stored.size()),
                                gsl::span<char>(plain.data(), plain.size()), c.compression, k);
            else
                plain = stored;
            std::string want = data.substr(static_cast<std::size_t>(k * kBlock), static_cast<std::size_t>(kBlock));
            want.resize(static_cast<std::size_t>(kBlock), '\0');
            EXPECT_TRUE(plain == want);
        }
        // Random blocks stay raw; text and zeros shrink when compressing.
        EXPECT_EQ(packed.count(true), c.compression == enc::COMPRESS_OFF ? 0u : 1u);
        EXPECT_TRUE(read(image, 0, size) == data);
    }
}

// Writes of many blocks are encoded on other threads while earlier blocks go out: still every
// block is sent once, in offset order, and the image reads back as written.
TEST_F(StreamsAgainstServer, BlockWriterSendsEncodedBlocksOnceInOrder) {
    long const blocks = 3 * static_cast<long>(BlockWriter::kMaxInflightBlocks) + 7;
    long const size = blocks * kBlock - 500;
    auto const data = content(size, 5);
    server->clearRequests();
    UUID const image = UUID::random();
    auto const answer = create(image, size, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4});
    auto writer = blockWriter(image, size, answer, 0, {});
    long const first = (blocks / 2) * kBlock;
    writer->Write(0, spanOf(data, 0, first), StorageComparison::None, noBadBlocks);
    writer->Write(first, spanOf(data, first, size - first), StorageComparison::None, noBadBlocks);
    writer->Finish();
    std::vector<long> offsets;
    for (auto const& r : server->requests("Storage.WriteBlocks")) {
        auto const& request = r.as<storage::WriteBlocksRequest>();
        if (request.has_block()) offsets.push_back(request.block().offset() / kBlock);
    }
    std::vector<long> expected(static_cast<std::size_t>(blocks));
    std::iota(expected.begin(), expected.end(), 0L);
    EXPECT_EQ(offsets, expected);
    EXPECT_TRUE(read(image, 0, size) == data);
}

// A block is corrupt when any bad range overlaps it: each block of a long range, every block an
// unaligned one touches; a range that only touches a block's edge leaves it alone.
TEST_F(StreamsAgainstServer, BlockWriterMarksEveryBlockABadRangeOverlaps) {
    struct Case {
        char const* what;
        std::vector<std::pair<long, long>> ranges;
        std::set<long> corrupt;
    } const cases[] = {
        {"aligned block", {{kBlock, kBlock}}, {1}},
        {"long range", {{kBlock, 3 * kBlock}}, {1, 2, 3}},
        {"unaligned over a boundary", {{kBlock + 10, kBlock}}, {1, 2}},
        {"a byte inside", {{4 * kBlock + 7, 1}}, {4}},
        {"ends at a block start", {{kBlock - 10, 10}}, {0}},
        {"empty", {{2 * kBlock, 0}}, {}},
    };
    long const size = 6 * kBlock;
    auto const data = content(size);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        server->clearRequests();
        UUID const image = UUID::random();
        auto const answer = create(image, size);
        auto writer = blockWriter(image, size, answer);
        writer->Write(0, spanOf(data, 0, size), StorageComparison::None, badRanges(c.ranges));
        writer->flush();
        std::set<long> corrupt;
        for (auto const& r : server->requests("Storage.WriteBlocks")) {
            auto const& m = r.as<storage::WriteBlocksRequest>();
            if (m.has_block() && m.block().data().corrupt()) corrupt.insert(m.block().offset() / kBlock);
        }
        EXPECT_EQ(corrupt, c.corrupt);
    }
}

// A stream cut after a few messages: the writer opens a new one, greets, sends every
// unacknowledged message again unchanged, and the image reads back byte for byte.
TEST_F(StreamsAgainstServer, WritersResendWhatWasLostWithAStream) {
    long const size = 60 * kBlock + 300;
    auto const data = content(size, 7);
    for (bool blocks : {false, true}) {
        for (int cutAfter : {1, 3, 6}) {
            SCOPED_TRACE(std::string(blocks ? "block writer" : "extent writer") + " cut after " +
                         std::to_string(cutAfter));
            server->clearRequests();
            int completions = 0;
            auto t = target(blocks, size, [&] { ++completions; },
                            [&](std::string const& rpc) { server->failStreamsAfter(rpc, cutAfter, 1); });
            for (long offset = 0; offset < size; offset += 7 * kBlock)
                t.writer->Write(offset, spanOf(data, offset, std::min(7 * kBlock, size - offset)),
                                StorageComparison::None, noBadBlocks);
            t.writer->Finish();
            EXPECT_EQ(completions, 1);
            EXPECT_GE(streamsOf(t.rpc).size(), 2u);
            EXPECT_TRUE(read(t.image, 0, size) == data);
            // What went twice went the same both times.
            std::map<long, std::string> sent;
            for (auto const& r : server->requests(t.rpc)) {
                std::vector<std::pair<long, std::string>> items;
                if (blocks) {
                    auto const& m = r.as<storage::WriteBlocksRequest>();
                    if (m.has_block()) items.emplace_back(m.block().offset(), m.block().SerializeAsString());
                } else {
                    for (auto const& e : r.as<storage::WriteRequest>().extents())
                        if (e.has_data()) items.emplace_back(e.data().offset(), e.data().SerializeAsString());
                }
                for (auto const& [offset, bytes] : items) {
                    auto [it, fresh] = sent.emplace(offset, bytes);
                    if (!fresh) {
                        EXPECT_TRUE(it->second == bytes) << "offset " << offset;
                    }
                }
            }
        }
    }
}

// A server that answers nothing: after storage_timeout_ms the writer cancels the call and
// reconnects.
TEST_F(StreamsAgainstServer, SilentServerMakesWritersReconnect) {
    // A loaded machine may stall a healthy stream past the short timeout now and then: that
    // costs a retry, never the image.
    zorv::StartupConfig::instance()->networkRetryCount = 20;
    long const size = 130 * kBlock;
    auto const data = content(size, 3);
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block writer" : "extent writer");
        server->clearRequests();
        auto t = target(blocks, size, {}, [&](std::string const& rpc) { server->silence(rpc, 1); });
        t.writer->setStorageTimeout(1000ms);
        t.writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        t.writer->Finish();
        EXPECT_GE(streamsOf(t.rpc).size(), 2u);
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
}

// A block stream that ends right before the server takes its end of line leaves the image
// unfinished: the writer finishes it on another stream instead of reporting success. An end of
// line that was taken but whose answer never came is no failure: the node holds the image
// finished, and a new stream would be refused.
TEST_F(StreamsAgainstServer, BlockWriterFinishesOnlyOnceTheNodeHasTheImageFinished) {
    long const size = 10 * kBlock;
    auto const data = content(size, 4);
    {
        SCOPED_TRACE("stream cut before the end of line");
        server->clearRequests();
        // The hello and the ten blocks are answered, then the stream fails.
        auto t = target(true, size, {}, [&](std::string const& rpc) { server->failStreamsAfter(rpc, 11, 1); });
        t.writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        t.writer->Finish();
        EXPECT_GE(streamsOf(t.rpc).size(), 2u);
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
    {
        SCOPED_TRACE("answer to the end of line held");
        auto t = target(true, size);
        t.writer->setStorageTimeout(1000ms);
        t.writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        t.writer->flush();
        server->holdAcknowledgements(true);
        EXPECT_NO_THROW(t.writer->Finish());
        server->holdAcknowledgements(false);
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
    {
        SCOPED_TRACE("finish slower than the storage timeout");
        auto t = target(true, size);
        t.writer->setStorageTimeout(1000ms);
        server->delayFinish(2500ms);
        t.writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        EXPECT_NO_THROW(t.writer->Finish());
        server->delayFinish(0ms);
        // Reported finished only once it is.
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
}

// With answers held, a writer stops at the granted window (extents) or at 100 blocks, and goes
// on once they are released.
TEST_F(StreamsAgainstServer, UnacknowledgedDataStaysWithinTheWindow) {
    long const size = 150 * kBlock;
    auto const data = content(size, 5);
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block writer" : "extent writer");
        server->clearRequests();
        server->grantWindow(blocks ? std::nullopt : std::optional<std::int64_t>(12 * kBlock));
        auto t = target(blocks, size);
        t.writer->Write(0, spanOf(data, 0, kBlock), StorageComparison::None, noBadBlocks);
        t.writer->flush();
        long const before = received(t.rpc);
        long const limit = blocks ? 100 : 12 * kBlock;
        server->holdAcknowledgements(true);
        std::thread writing([&] {
            t.writer->Write(kBlock, spanOf(data, kBlock, size - kBlock), StorageComparison::None, noBadBlocks);
        });
        EXPECT_TRUE(eventually([&] { return received(t.rpc) - before >= limit; }));
        // Given time to overrun, it does not.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(received(t.rpc) - before, limit);
        server->holdAcknowledgements(false);
        writing.join();
        t.writer->Finish();
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
    server->grantWindow(std::nullopt);
}

// A writer that gave up (CONNECTION_LOST_FAIL) while the server lives: Create again with the
// same image id answers the durable offset, and a new writer from there completes the image.
// Create hands out the same image key again.
TEST_F(StreamsAgainstServer, ImageResumesAfterTheWriterGaveUp) {
    zorv::StartupConfig::instance()->networkRetryCount = 1;
    // One block per extent message, so that the extent writer sends as many messages as blocks.
    startServer("storage_timeout_ms=20000;max_write_packet_bytes=4096");
    long const size = 40 * kBlock + 123;
    auto const data = content(size, 9);
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block writer" : "extent writer");
        int completions = 0;
        // The first stream is cut after a few messages, every later one at once.
        auto t = target(blocks, size, [&] { ++completions; },
                        [&](std::string const& rpc) { server->failStreamsAfter(rpc, 6, 1); });
        t.writer->Write(0, spanOf(data, 0, kBlock), StorageComparison::None, noBadBlocks);
        ASSERT_TRUE(eventually([&] { return !server->requests(t.rpc).empty(); }));
        server->failStreamsAfter(t.rpc, 0, -1);
        auto error = thrown([&] {
            t.writer->Write(kBlock, spanOf(data, kBlock, 29 * kBlock), StorageComparison::None, noBadBlocks);
            t.writer->Finish();
        });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::CONNECTION_LOST_FAIL);
        EXPECT_EQ(completions, 0);
        t.writer.reset();
        server->failStreamsAfter(t.rpc, 0, 0);

        auto const again = blocks ? create(t.image, size, {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4})
                                  : create(t.image, size);
        long const resume = again.last_image_offset();
        EXPECT_LE(resume, 30 * kBlock);
        EXPECT_EQ(resume % kBlock, 0);
        EXPECT_EQ(again.image_key(), t.answer.image_key());
        std::unique_ptr<StreamWriter> writer;
        if (blocks) writer = blockWriter(t.image, size, again, resume, [&] { ++completions; });
        else writer = extentWriter(t.image, size, resume, [&] { ++completions; });
        writer->Write(resume, spanOf(data, resume, size - resume), StorageComparison::None, noBadBlocks);
        writer->Finish();
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(read(t.image, 0, size) == data);
    }
}

// An error that ends the stream for good (the image was cancelled on the server) is thrown by
// the next write or Finish with its code, and by Finish with the writer's ids; completion is
// not reported.
TEST_F(StreamsAgainstServer, StreamErrorsAreThrownByFinish) {
    long const size = 10 * kBlock;
    auto const data = content(size);
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "block writer" : "extent writer");
        int completions = 0;
        std::vector<int> told;
        auto t = target(blocks, size, [&] { ++completions; });
        t.writer->setDiagnostic([&](zorv::Error const& e) { told.push_back(codeOf(e)); });
        t.writer->Write(0, spanOf(data, 0, 4 * kBlock), StorageComparison::None, noBadBlocks);
        t.writer->flush();
        storage::DeleteRequest request;
        *request.mutable_image_id() = t.image;
        *request.mutable_node_id() = node;
        storage::DeleteResponse response;
        grpc::ClientContext context;
        ASSERT_TRUE(stub->Delete(&context, request, &response).ok());
        auto error = thrown([&] {
            t.writer->Write(4 * kBlock, spanOf(data, 4 * kBlock, 6 * kBlock), StorageComparison::None, noBadBlocks);
            t.writer->Finish();
        });
        EXPECT_EQ(codeOf(error), zorv::proto::errc::IMAGE_NOT_WRITABLE);
        EXPECT_EQ(error.details().at("image_id"), to_string(t.image));
        // Stored: Finish, and any later call, throws it again.
        auto again = thrown([&] { t.writer->Finish(); });
        EXPECT_EQ(codeOf(again), zorv::proto::errc::IMAGE_NOT_WRITABLE);
        EXPECT_EQ(again.details().at("node_id"), to_string(node));
        EXPECT_EQ(told, std::vector<int>{zorv::proto::errc::IMAGE_NOT_WRITABLE});
        EXPECT_EQ(completions, 0);
    }
}

class ReadersAgainstServer : public StreamsAgainstServer {
protected:
    void SetUp() override {
        StreamsAgainstServer::SetUp();
        data = content(size, 11);
        create(image, size);
        auto writer = extentWriter(image, size);
        writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        writer->Finish();
        server->clearRequests();
    }

    // Larger than the server's 1 MiB messages, so that a read takes several.
    long const size = 3 * 1048576 + 5000;
    UUID const image = UUID::random();
    std::string data;
};

// Cut after two messages: the reader asks again for exactly the undelivered rest.
TEST_F(ReadersAgainstServer, ExtentReaderAsksOnlyForTheRest) {
    server->failStreamsAfter("Storage.Read", 2, 1);
    long const start = 100;
    ExtentReader reader(channel, image, start, size - start, node, 0);
    std::vector<int> told;
    reader.setDiagnostic([&](zorv::Error const& e) { told.push_back(codeOf(e)); });
    std::string out;
    long deliveredEnd = 0;
    auto result = reader.readAll([&](storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        EXPECT_EQ(extent.offset(), start + static_cast<long>(out.size()));
        out += extent.data();
        deliveredEnd = extent.offset() + static_cast<long>(extent.data().size());
        return {};
    });
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(out == data.substr(static_cast<std::size_t>(start)));
    EXPECT_EQ(told, std::vector<int>{zorv::proto::errc::CONNECTION_LOST_RETRY});
    auto const requests = server->requests("Storage.Read");
    ASSERT_EQ(requests.size(), 2u);
    auto const& first = requests[0].as<storage::ReadRequest>();
    auto const& second = requests[1].as<storage::ReadRequest>();
    EXPECT_EQ(first.offset(), start);
    EXPECT_EQ(first.length(), size - start);
    EXPECT_EQ(UUID(first.node_id()), node);
    EXPECT_GT(second.offset(), start);
    EXPECT_EQ(second.offset() + second.length(), size);
    EXPECT_EQ(deliveredEnd, size);
}

// Cut after three blocks: the reader asks again from the third, which the server sends once
// more; the callback gets it once.
TEST_F(ReadersAgainstServer, BlockReaderDeliversEachBlockOnceAfterACut) {
    for (auto flags : {storage::ReadBlocksRequest::DECODED, storage::ReadBlocksRequest::ENCODED}) {
        SCOPED_TRACE(flags);
        server->clearRequests();
        server->failStreamsAfter("Storage.ReadBlocks", 3, 1);
        BlockReader reader(channel, image, 0, 8 * kBlock, node, 0, flags);
        std::vector<long> offsets;
        std::map<long, std::string> blocks;
        auto result = reader.readAll([&](storage::Block& block) -> zorv::ex::expected<void> {
            offsets.push_back(block.offset());
            blocks[block.offset()] = block.data().data();
            return {};
        });
        ASSERT_TRUE(result) << result.error().what();
        auto const requests = server->requests("Storage.ReadBlocks");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].as<storage::ReadBlocksRequest>().flags(), flags);
        EXPECT_EQ(requests[1].as<storage::ReadBlocksRequest>().offset(), 2 * kBlock);
        EXPECT_EQ(requests[1].as<storage::ReadBlocksRequest>().length(), 6 * kBlock);
        std::vector<long> want;
        for (long k = 0; k < 8; ++k) want.push_back(k * kBlock);
        EXPECT_EQ(offsets, want);
        if (flags == storage::ReadBlocksRequest::DECODED) {
            for (auto const& [offset, bytes] : blocks) {
                if (bytes.empty()) continue;   // zeros may come as a marker
                EXPECT_TRUE(bytes == data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(kBlock)))
                    << offset;
            }
        }
    }
}

// Errors other than a lost connection end the read at once, unchanged: the server's, and the
// callback's own.
TEST_F(ReadersAgainstServer, OtherErrorsEndTheReadAtOnce) {
    ExtentReader unknown(channel, UUID::random(), 0, kBlock, node, 0);
    auto result = unknown.readAll([](storage::ExtentData const&) -> zorv::ex::expected<void> { return {}; });
    ASSERT_FALSE(result);
    EXPECT_NE(codeOf(result.error()), zorv::proto::errc::CONNECTION_LOST_FAIL);
    EXPECT_TRUE(result.error().details().has("image_id"));
    EXPECT_EQ(server->requests("Storage.Read").size(), 1u);

    server->clearRequests();
    BlockReader reader(channel, image, 0, 8 * kBlock, node, 0, storage::ReadBlocksRequest::DECODED);
    int calls = 0;
    auto stopped = reader.readAll([&](storage::Block&) -> zorv::ex::expected<void> {
        ++calls;
        return zorv::Error(make_error_code(zorv::proto::errc::DATA_CORRUPTION), "stop here",
                           zorv::proto::Error::SEV_ERROR);
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(codeOf(stopped.error()), zorv::proto::errc::DATA_CORRUPTION);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server->requests("Storage.ReadBlocks").size(), 1u);

    // The extent reader's callback failing on the first of several messages ends the read there.
    server->clearRequests();
    ExtentReader extents(channel, image, 0, size, node, 0);
    calls = 0;
    auto failed = extents.readAll([&](storage::ExtentData const&) -> zorv::ex::expected<void> {
        ++calls;
        return zorv::Error(make_error_code(zorv::proto::errc::DATA_CORRUPTION), "stop here",
                           zorv::proto::Error::SEV_ERROR);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(codeOf(failed.error()), zorv::proto::errc::DATA_CORRUPTION);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server->requests("Storage.Read").size(), 1u);
}

// ---- through a relay that cuts the TCP connection mid-stream

class StreamsThroughRelay : public ReadersAgainstServer {
protected:
    void SetUp() override {
        ReadersAgainstServer::SetUp();
        zorv::StartupConfig::instance()->networkRetryCount = 6;
        relay = std::make_unique<zorv::test::Relay>(server->insecurePort());
        channel = relayChannel();
    }

    // Cuts apply to connections made after them: each new channel makes its own.
    std::shared_ptr<grpc::Channel> relayChannel() {
        // Reconnects at once rather than after gRPC's default second of back-off.
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
        args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
        return grpc::CreateCustomChannel(relay->address(), grpc::InsecureChannelCredentials(), args);
    }
    void TearDown() override {
        channel.reset();
        relay.reset();
        ReadersAgainstServer::TearDown();
    }

    std::unique_ptr<zorv::test::Relay> relay;
};

TEST_F(StreamsThroughRelay, ExtentReaderAsksForTheUndeliveredRest) {
    relay->cutAfter(1500000, 2);
    long const start = 4096 + 17;
    ExtentReader reader(channel, image, start, size - start, node, 0);
    std::string out;
    std::set<long> ends = {start};
    auto result = reader.readAll([&](storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        EXPECT_EQ(extent.offset(), start + static_cast<long>(out.size()));
        out += extent.data();
        ends.insert(extent.offset() + static_cast<long>(extent.data().size()));
        return {};
    });
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(out == data.substr(static_cast<std::size_t>(start)));
    EXPECT_GE(relay->cuts(), 1);
    auto const requests = server->requests("Storage.Read");
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(relay->cuts()) + 1);
    for (auto const& r : requests) {
        auto const& request = r.as<storage::ReadRequest>();
        // Each asks from where the delivered bytes ended, to the end of the range.
        EXPECT_EQ(ends.count(request.offset()), 1u) << request.offset();
        EXPECT_EQ(request.offset() + request.length(), size);
    }
}

// The block reader asks again from the last block it delivered, which the server sends again
// and the callback never gets twice. Bytes that the relay passed just before its reset may
// never reach the reader, so a cut may come before any block did: then the read starts again
// from the top, and the cut is tried again.
TEST_F(StreamsThroughRelay, BlockReaderDeliversEachBlockOnceAfterACut) {
    long const length = 64 * kBlock;
    bool repeated = false;
    for (int attempt = 0; attempt < 5 && !repeated; ++attempt) {
        SCOPED_TRACE(attempt);
        server->clearRequests();
        relay->cutAfter(100000, 1);
        channel = relayChannel();
        BlockReader reader(channel, image, 0, length, node, 0, storage::ReadBlocksRequest::DECODED);
        std::vector<long> offsets;
        std::string out(static_cast<std::size_t>(length), '\0');
        auto result = reader.readAll([&](storage::Block& block) -> zorv::ex::expected<void> {
            offsets.push_back(block.offset());
            if (block.has_data())
                out.replace(static_cast<std::size_t>(block.offset()), block.data().data().size(),
                            block.data().data());
            return {};
        });
        ASSERT_TRUE(result) << result.error().what();
        EXPECT_TRUE(out == data.substr(0, static_cast<std::size_t>(length)));
        auto const requests = server->requests("Storage.ReadBlocks");
        ASSERT_EQ(requests.size(), 2u);
        long const again = requests[1].as<storage::ReadBlocksRequest>().offset();
        EXPECT_EQ(requests[1].as<storage::ReadBlocksRequest>().length(), length - again);
        // Every block once, in order.
        std::vector<long> want;
        for (long k = 0; k * kBlock < length; ++k) want.push_back(k * kBlock);
        EXPECT_EQ(offsets, want);
        repeated = again > 0;
    }
    EXPECT_TRUE(repeated);
}

TEST_F(StreamsThroughRelay, WritersReconnectAndResend) {
    // Large enough that every cut falls inside the image's bytes, compressed or not.
    long const imageSize = 200 * kBlock + 77;
    auto const content2 = content(imageSize, 21);
    struct Case {
        long bytes;
        int times;
    } const cases[] = {{30000, 1}, {120000, 1}, {50000, 3}};
    for (bool blocks : {false, true}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(blocks ? "block writer" : "extent writer") + " cut after " +
                         std::to_string(c.bytes) + " x" + std::to_string(c.times));
            int const cutsBefore = relay->cuts();
            relay->cutAfter(c.bytes, c.times);
            channel = relayChannel();
            int completions = 0;
            auto t = target(blocks, imageSize, [&] { ++completions; });
            for (long offset = 0; offset < imageSize; offset += 9 * kBlock)
                t.writer->Write(offset, spanOf(content2, offset, std::min(9 * kBlock, imageSize - offset)),
                                StorageComparison::None, noBadBlocks);
            t.writer->Finish();
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(relay->cuts() - cutsBefore, c.times);
            EXPECT_TRUE(read(t.image, 0, imageSize) == content2);
        }
    }
}

// An agent that goes away mid-read (the relay cuts its connections and resets new ones) and
// serves again 3 s later: over a channel of the factory's, the reader goes on within a second of
// its return in a retry window (the mount's; here 0.17 s), and within 2 s between counted retries
// with a doubling delay (stowcmd read, restores, replications; here 0.58 s), whose count it
// keeps. Between counted retries it went on only once the retry's delay ran out (2.3 s here).
TEST_F(StreamsThroughRelay, AReaderGoesOnWithinASecondOfItsAgentsReturn) {
    using Clock = std::chrono::steady_clock;
    struct Restore {
        ~Restore() { zorv::streams::setRetryWindow(0s); }
    } restore;
    struct Case {
        char const* what;
        std::chrono::seconds window;
        // The first retry's delay; the next one is 3 to 4 s, past the agent's return.
        std::chrono::milliseconds firstDelay;
        std::chrono::milliseconds within;
    } const cases[] = {
        {"in a retry window", 15s, 1ms, 1000ms},
        {"between counted retries", 0s, 1500ms, 2000ms},
    };
    zorv::test::ClosedPort closed;
    relay->throttle(1 << 20, 16384);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        zorv::streams::setRetryWindow(c.window);
        zorv::streams::setFirstRetryDelay(c.firstDelay);
        relay->retarget(server->insecurePort());
        auto const reachable = zorv::proto::plainChannel(relay->address(), zorv::streams::readerChannelArguments());
        ExtentReader reader(reachable, image, 0, size, node, 0);
        int retries = 0;
        reader.setDiagnostic([&](zorv::Error const&) { ++retries; });
        std::string out;
        zorv::ex::expected<void> result;
        std::thread reading([&] {
            result = reader.readAll([&](storage::ExtentData const& extent) -> zorv::ex::expected<void> {
                out += extent.data();
                return {};
            });
        });
        ASSERT_TRUE(eventually([&] { return relay->bytesToClients() >= (1 << 20); }));
        relay->retarget(closed.port());
        relay->cutAll();
        std::this_thread::sleep_for(3s);
        relay->retarget(server->insecurePort());
        auto const back = Clock::now();
        auto const passed = relay->bytesToClients();
        ASSERT_TRUE(eventually([&] { return relay->bytesToClients() > passed + 65536; }));
        auto const resumed = Clock::now() - back;
        reading.join();
        ASSERT_TRUE(result) << result.error().what();
        EXPECT_TRUE(out == data);
        EXPECT_LT(resumed, c.within) << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count() << " ms";
        if (c.window == 0s) {
            EXPECT_EQ(retries, 2) << "a retry was added or lost";
        }
    }
}

// Over a link slower than one message per silence limit (1 MiB messages at 256 KiB/s, or 48 KiB
// ones at 20,000 B/s, a limit of 2 s), on a channel of the factory's (whose connections' bytes
// are counted): a read goes on while data comes and reads right; a deadline of the read's own
// still ends it, whatever comes; and once the link passes nothing more, its connection kept (a
// stopped agent), the read ends with the silence error within the limit and a little, not
// retried.
TEST_F(StreamsThroughRelay, ASlowLinkIsNoSilenceButAStoppedOneIs) {
    using Clock = std::chrono::steady_clock;
    struct Restore {
        ~Restore() { zorv::streams::setReadSilenceLimit(900s); }
    } restore;
    zorv::streams::setReadSilenceLimit(2s);
    enum class Link { Slow, SlowPastTheDeadline, StopsAfterAMessage };
    // Each a read of about five seconds at the link's speed.
    struct Case {
        char const* name;
        Link link;
        std::int64_t perSecond;
        std::int64_t packet;
        long length;
    } const cases[] = {{"slow", Link::Slow, 256 << 10, 1 << 20, (1L << 20) + (256L << 10)},
                       {"20,000 B/s", Link::Slow, 20000, 48 << 10, 96L << 10},
                       {"slow, past the read's deadline", Link::SlowPastTheDeadline, 256 << 10, 1 << 20,
                        (1L << 20) + (256L << 10)},
                       {"stops after a message", Link::StopsAfterAMessage, 256 << 10, 1 << 20,
                        (1L << 20) + (256L << 10)}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        server->setReadPacketBytes(c.packet);
        relay->throttle(c.perSecond);
        relay->hold(false);
        // A connection of its own, so that nothing of an earlier case is still on its way.
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto const slow = zorv::proto::plainChannel(relay->address(), args);
        long const length = c.length;
        ExtentReader reader(slow, image, 0, length, node, 0);
        auto const began = Clock::now();
        if (c.link == Link::SlowPastTheDeadline) reader.setDeadline(std::chrono::system_clock::now() + 3s);
        std::string out;
        std::optional<Clock::time_point> stopped;
        auto result = reader.readAll([&](storage::ExtentData const& extent) -> zorv::ex::expected<void> {
            out += extent.data();
            if (c.link == Link::StopsAfterAMessage && !stopped) {
                relay->hold(true);
                stopped = Clock::now();
            }
            return {};
        });
        auto const took = Clock::now() - began;
        EXPECT_EQ(server->requests("Storage.Read").size(), 1u);
        switch (c.link) {
        case Link::Slow:
            ASSERT_TRUE(result) << result.error().what();
            EXPECT_TRUE(out == data.substr(0, static_cast<std::size_t>(length))) << out.size() << " bytes";
            EXPECT_GT(took, 4s) << "the link was not slow";
            break;
        case Link::SlowPastTheDeadline:
            ASSERT_FALSE(result);
            EXPECT_EQ(codeOf(result.error()), zorv::proto::errc::GRPC_DEADLINE_EXCEEDED) << result.error().what();
            EXPECT_LT(took, 3s + 5s);
            break;
        case Link::StopsAfterAMessage:
            ASSERT_FALSE(result);
            ASSERT_TRUE(stopped) << "the first message never came: " << result.error().what();
            EXPECT_EQ(codeOf(result.error()), zorv::proto::errc::SERVICE_REQUEST_TIMEOUT);
            EXPECT_NE(std::string(result.error().what()).find("sent nothing on the read stream for 2 s"),
                      std::string::npos)
                << result.error().what();
            EXPECT_LT(Clock::now() - *stopped, 2s + 5s);
            EXPECT_GE(Clock::now() - *stopped, 2s);
            break;
        }
    }
    relay->hold(false);
}

// An upload over a link that passes nothing more, its connection kept (a stopped agent): every
// wait of either writer, a send blocked on a full window included, ends at the storage timeout,
// and the write fails once its retries are spent, saying that the node took nothing for that
// long. An upload slower than one message per storage timeout is no silence: it goes on and reads
// back byte-equal. The windows granted are far above what the sockets hold, so that the extent
// writer's sends themselves block.
TEST_F(StreamsThroughRelay, AnUploadThatTakesNothingEndsAtTheStorageTimeoutASlowOneGoesOn) {
    using Clock = std::chrono::steady_clock;
    zorv::StartupConfig::instance()->networkRetryCount = 1;
    server->grantWindow(64L << 20);
    struct Restore {
        zorv::test::TestStorageServer& server;
        zorv::test::Relay& relay;
        ~Restore() {
            server.grantWindow(std::nullopt);
            relay.hold(false);
            relay.throttleUpload(0);
        }
    } restore{*server, *relay};
    long const chunk = 1L << 20;
    for (bool blocks : {false, true}) {
        for (bool slow : {false, true}) {
            SCOPED_TRACE(std::string(blocks ? "block writer" : "extent writer") + (slow ? ", slow link" : ", stopped link"));
            server->clearRequests();
            relay->hold(false);
            // 1 MiB messages at 512 KiB/s: two seconds each, twice the storage timeout.
            relay->throttleUpload(slow ? 512 << 10 : 0);
            // A connection of its own, whose bytes are counted.
            grpc::ChannelArguments args;
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            channel = std::dynamic_pointer_cast<grpc::Channel>(zorv::proto::plainChannel(relay->address(), args));
            ASSERT_TRUE(channel);
            // The block writer compresses two blocks in three.
            long const size = slow ? (blocks ? 8 : 3) * chunk : 24 * chunk;
            auto const data = content(size, 5);
            auto t = target(blocks, size);
            t.writer->setStorageTimeout(1000ms);
            std::atomic<bool> done{false};
            std::optional<zorv::Error> failed;
            auto const began = Clock::now();
            std::thread writing([&] {
                try {
                    for (long offset = 0; offset < size; offset += chunk)
                        t.writer->Write(offset, spanOf(data, offset, std::min(chunk, size - offset)),
                                        StorageComparison::None, noBadBlocks);
                    t.writer->Finish();
                } catch (zorv::Error const& e) {
                    failed = e;
                }
                done = true;
            });
            std::optional<Clock::time_point> stopped;
            if (!slow && eventually([&] { return done || received(t.rpc) >= (blocks ? 256 : 2 * chunk); })) {
                relay->hold(true);
                stopped = Clock::now();
            }
            // Bounded: a writer that waits for good is let go for the test to end.
            auto const until = Clock::now() + 60s;
            while (!done && Clock::now() < until) std::this_thread::sleep_for(10ms);
            bool const ended = done;
            if (!ended) relay->cutAll();
            relay->hold(false);
            writing.join();
            ASSERT_TRUE(ended) << "the write was still waiting 60 s on";
            if (slow) {
                ASSERT_FALSE(failed) << failed->what();
                EXPECT_GT(Clock::now() - began, 4s) << "the link was not slow";
                EXPECT_TRUE(read(t.image, 0, size) == data);
                continue;
            }
            ASSERT_TRUE(stopped);
            ASSERT_TRUE(failed) << "the write ended as if the node had it all";
            EXPECT_EQ(codeOf(*failed), zorv::proto::errc::SERVICE_REQUEST_TIMEOUT) << failed->what();
            EXPECT_NE(std::string(failed->what()).find("took nothing of the upload for 1000 ms"), std::string::npos)
                << failed->what();
            // Two tries of a second each, and what the cuts and reconnects cost on a loaded machine.
            EXPECT_LT(Clock::now() - *stopped, 2s + 10s);
            EXPECT_GE(Clock::now() - *stopped, 1s);
            EXPECT_EQ(t.writer->lastLoss(), StreamWriter::Loss::Silent);
        }
    }
}

// ---- against a peer whose gRPC core lives while its service sends nothing

// A Storage server on loopback whose Read sends nothing (a hung agent, a cloud node whose
// service hangs) while its connection carries HTTP/2 pings every `pingEvery`.
class PingingSilentPeer : public ::testing::Test {
protected:
    class SilentStorage : public storage::Storage::Service {
    public:
        grpc::Status Read(grpc::ServerContext* context, storage::ReadRequest const*,
                          grpc::ServerWriter<storage::ReadResponse>*) override {
            ++reads;
            // Bounded, so that a reader that never gives up fails the test instead of holding it.
            auto const until = std::chrono::steady_clock::now() + 30s;
            while (!context->IsCancelled() && !stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            return grpc::Status(grpc::StatusCode::ABORTED, "held the read for 30 s");
        }
        std::atomic<int> reads{0};
        std::atomic<bool> stopping{false};
    };

    void start(std::chrono::milliseconds pingEvery) {
        stop();
        service = std::make_unique<SilentStorage>();
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        int const every = static_cast<int>(pingEvery.count());
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, every);
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
        builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, every);
        builder.RegisterService(service.get());
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        ASSERT_GT(port, 0);
    }
    void stop() {
        if (!server) return;
        service->stopping = true;
        server->Shutdown(std::chrono::system_clock::now() + 5s);
        server.reset();
    }
    void TearDown() override {
        stop();
        zorv::streams::setReadSilenceLimit(900s);
    }

    std::unique_ptr<SilentStorage> service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

// The pings are no sign of life: the read ends at the silence limit and a little, with the
// silence error, not retried.
TEST_F(PingingSilentPeer, ReadEndsAtTheSilenceLimit) {
    using Clock = std::chrono::steady_clock;
    zorv::streams::setReadSilenceLimit(2s);
    for (auto const pingEvery : {200ms, 1000ms}) {
        SCOPED_TRACE("a ping every " + std::to_string(pingEvery.count()) + " ms");
        start(pingEvery);
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto const channel = zorv::proto::plainChannel("127.0.0.1:" + std::to_string(port), args);
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
        auto const bytes = zorv::sockdiag::receivedBytesOf(channel.get());
        ASSERT_TRUE(bytes) << "the channel's bytes are not counted";
        auto const before = bytes->total();

        ExtentReader reader(channel, UUID::random(), 0, 1 << 20, UUID::random(), 0);
        auto const began = Clock::now();
        auto result = reader.readAll([&](storage::ExtentData const&) -> zorv::ex::expected<void> {
            ADD_FAILURE() << "the silent server sent data";
            return {};
        });
        auto const took = Clock::now() - began;
        ASSERT_FALSE(result);
        EXPECT_EQ(codeOf(result.error()), zorv::proto::errc::SERVICE_REQUEST_TIMEOUT) << result.error().what();
        EXPECT_NE(std::string(result.error().what()).find("sent nothing on the read stream for 2 s"),
                  std::string::npos)
            << result.error().what();
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 2s + 5s);
        EXPECT_EQ(service->reads.load(), 1);
        // The connection did carry the pings meanwhile (17 bytes a frame).
        EXPECT_GE(bytes->total() - before, 17u * static_cast<unsigned>(2000 / pingEvery.count()) / 2)
            << "the pings did not reach the client";
        stop();
    }
}

// ---- over a loopback channel with a reader's memory quota

class ReadersOnAQuota : public StreamsAgainstServer {
protected:
    void SetUp() override {
        StreamsAgainstServer::SetUp();
        data = content(size, 5);
        create(image, size);
        auto writer = extentWriter(image, size);
        writer->Write(0, spanOf(data, 0, size), StorageComparison::None, noBadBlocks);
        writer->Finish();
        server->clearRequests();
    }

    std::shared_ptr<grpc::Channel> quotaChannel(int quotaBytes) {
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->insecurePort()),
                                         grpc::InsecureChannelCredentials(),
                                         zorv::streams::readerChannelArguments(quotaBytes));
    }

    // Several times the largest quota below, so that a slow reader lets gRPC fill it.
    long const size = 40L << 20;
    UUID const image = UUID::random();
    std::string data;
};

// gRPC cancels a stream when the channel's quota runs out; the readers ask again from where the
// delivered data ended and hand on every byte once, in order, never a short read: the block
// that a stream asked again starts with has been delivered already and does not come twice
// (a writer fed it again is refused: images are append only). The smallest quota runs out on
// every read, so those rows take the path each time (more than one request).
TEST_F(ReadersOnAQuota, ReadersResumeWhenTheQuotaRunsOut) {
    zorv::StartupConfig::instance()->networkRetryCount = 6;
    constexpr int kSmall = 1 << 20;
    struct Case {
        int quota;
        bool blocks;
        storage::ReadBlocksRequest::Flags flags;
        long start;
        bool reasked;
    } const cases[] = {
        {kSmall, true, storage::ReadBlocksRequest::DECODED, 0, true},
        {kSmall, true, storage::ReadBlocksRequest::ENCODED, 0, true},
        // A resumed replication reads from the destination's resume offset.
        {kSmall, true, storage::ReadBlocksRequest::DECODED, 96 * kBlock, true},
        {4 << 20, false, {}, 0, false},
        {4 << 20, true, storage::ReadBlocksRequest::DECODED, 0, false},
        {zorv::streams::kReaderQuotaBytes, false, {}, 0, false},
        {zorv::streams::kReaderQuotaBytes, true, storage::ReadBlocksRequest::DECODED, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.quota) + (c.blocks ? " block reader " + std::to_string(c.flags) : " extent reader") +
                     " from " + std::to_string(c.start));
        server->clearRequests();
        auto const quota = quotaChannel(c.quota);
        std::string out;
        long messages = 0;
        // A slow start lets the window fill the quota before the reader takes anything.
        auto pace = [&] {
            if (++messages <= 4) std::this_thread::sleep_for(50ms);
        };
        zorv::ex::expected<void> result;
        std::string rpc;
        if (c.blocks) {
            rpc = "Storage.ReadBlocks";
            BlockReader reader(quota, image, c.start, size - c.start, node, 0, c.flags);
            long next = c.start;
            result = reader.readAll([&](storage::Block& block) -> zorv::ex::expected<void> {
                pace();
                // Each block once, in order.
                EXPECT_EQ(block.offset(), next);
                next = block.offset() + kBlock;
                if (c.flags == storage::ReadBlocksRequest::ENCODED) {
                    out.append(block.has_data() ? "d" : "-");
                } else if (block.has_data()) {
                    out += block.data().data();
                } else {
                    out.append(static_cast<std::size_t>(kBlock), '\0');
                }
                return {};
            });
            if (c.flags == storage::ReadBlocksRequest::ENCODED) {
                EXPECT_EQ(static_cast<long>(out.size()), (size - c.start) / kBlock);
                out.clear();
            }
        } else {
            rpc = "Storage.Read";
            ExtentReader reader(quota, image, c.start, size - c.start, node, 0);
            result = reader.readAll([&](storage::ExtentData const& extent) -> zorv::ex::expected<void> {
                pace();
                EXPECT_EQ(extent.offset(), c.start + static_cast<long>(out.size()));
                out += extent.data();
                return {};
            });
        }
        ASSERT_TRUE(result) << codeOf(result.error()) << " " << result.error().what() << " after " << out.size();
        if (c.flags != storage::ReadBlocksRequest::ENCODED || !c.blocks) {
            EXPECT_EQ(static_cast<long>(out.size()), size - c.start);
            EXPECT_TRUE(out == data.substr(static_cast<std::size_t>(c.start)));
        }
        auto const asked = server->requests(rpc).size();
        if (c.reasked) {
            EXPECT_GT(asked, 1u);
        }
        for (auto const& r : server->requests(rpc)) {
            long const offset = c.blocks ? r.as<storage::ReadBlocksRequest>().offset() : r.as<storage::ReadRequest>().offset();
            long const length = c.blocks ? r.as<storage::ReadBlocksRequest>().length() : r.as<storage::ReadRequest>().length();
            EXPECT_EQ(offset + length, size);
        }
    }
}

} // namespace
