// Stream readers and writers of the Storage service, on their own: bad input refused before
// anything is sent, cancellation, and lost connections counted against the retry budget.
// Against a channel that never connects, every call ends UNAVAILABLE at once.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "client/config/config.h"
#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "os/errors/categories.h"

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

template <typename F>
zorv::Error thrown(F&& f) {
    try {
        f();
    } catch (zorv::Error const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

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

} // namespace
