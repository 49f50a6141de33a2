// The stores that run behind an image's writer: in order and within their bound, stopped at the
// first failure and told to every later caller, dropped on cancel or when the image goes, and
// carried on by the callers themselves when no pool worker is free.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "storage/backend/busypool.h"
#include "storage/backend/writebehind.h"
#include "storage/engine/image.h"

namespace zorv::storage::test {
namespace {

std::shared_ptr<Image> writableImage() {
    return std::make_shared<Image>(
        ImageInfo::makeWritable(UUID::random(), 0, UUID::null, UUID::null, std::int64_t{1} << 30, 65536));
}

std::string messageOf(std::exception_ptr const& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return error.what();
    }
}

// A gate a step waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitReached() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(WriteBehind, StepsAreStoredInOrderAndTheWriterStaysWithinTheBound) {
    // With the pool free and with every worker held: then the writer and drain store themselves.
    for (bool const busy : {false, true}) {
        auto image = writableImage();
        auto& behind = *image->writeState().behind;
        std::unique_ptr<BusyPool> pool;
        if (busy) pool = std::make_unique<BusyPool>();
        constexpr std::size_t kSteps = 60;
        constexpr std::size_t kBlocks = 16;
        std::vector<std::size_t> order;
        std::atomic<std::size_t> pushed{0};
        std::atomic<std::size_t> overBound{0};
        for (std::size_t i = 0; i < kSteps; ++i) {
            behind.push(image, kBlocks, [&, i](std::shared_ptr<Image> const& target) {
                EXPECT_EQ(target, image);
                // The one stored now and at most 64 blocks waiting behind it have been handed on.
                if (pushed > i + 1 + WriteBehind::kBlocksAhead / kBlocks) ++overBound;
                order.push_back(i);
            });
            ++pushed;
        }
        behind.drain();
        ASSERT_EQ(order.size(), kSteps) << "busy " << busy;
        for (std::size_t i = 0; i < kSteps; ++i) EXPECT_EQ(order[i], i);
        EXPECT_EQ(overBound, 0u) << "busy " << busy;
    }
}

TEST(WriteBehind, AFailedStepStopsTheStoresAfterItUntilTheFailureIsCleared) {
    auto image = writableImage();
    auto& behind = *image->writeState().behind;
    std::vector<int> stored;
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 8; ++i) {
        try {
            behind.push(image, 1, [&, i, token](std::shared_ptr<Image> const&) {
                if (i == 3) throw Error(std::make_error_code(std::errc::no_space_on_device), "step 3 failed");
                stored.push_back(i);
            });
        } catch (std::exception const& error) {
            // A push may already meet the failure; it is the step's own error.
            EXPECT_EQ(std::string(error.what()), "step 3 failed");
        }
    }
    EXPECT_THROW(behind.drain(), Error);
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 2})) << "nothing after the failed step is stored";
    EXPECT_EQ(token.use_count(), 1) << "the dropped steps are gone";
    EXPECT_EQ(messageOf(behind.failure()), "step 3 failed");
    for (int round = 0; round < 2; ++round) {
        try {
            behind.push(image, 1, [&](std::shared_ptr<Image> const&) { stored.push_back(100); });
            ADD_FAILURE() << "a push after the failure is refused";
        } catch (std::exception const& error) {
            EXPECT_EQ(std::string(error.what()), "step 3 failed") << "sticky, round " << round;
        }
    }
    EXPECT_EQ(messageOf(behind.settle()), "step 3 failed");

    behind.clearFailure();
    behind.push(image, 1, [&](std::shared_ptr<Image> const&) { stored.push_back(8); });
    behind.drain();
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 2, 8}));
}

TEST(WriteBehind, CancelDropsWhatIsQueuedAndWaitsForTheStepUnderWay) {
    auto image = writableImage();
    auto& behind = *image->writeState().behind;
    Gate gate;
    std::atomic<bool> firstEnded{false};
    std::atomic<int> laterRan{0};
    auto token = std::make_shared<int>(0);
    behind.push(image, 1, [&](std::shared_ptr<Image> const&) {
        gate.pass();
        firstEnded = true;
    });
    for (int i = 0; i < 3; ++i) behind.push(image, 1, [&, token](std::shared_ptr<Image> const&) { ++laterRan; });
    gate.waitReached();

    std::atomic<bool> endedBeforeCancelReturned{false};
    std::thread canceller([&] {
        behind.cancel();
        endedBeforeCancelReturned = firstEnded.load();
    });
    // The queued steps are dropped first; only then does the step under way go on.
    while (token.use_count() > 1) std::this_thread::yield();
    gate.release();
    canceller.join();
    EXPECT_TRUE(endedBeforeCancelReturned);
    behind.drain();
    EXPECT_EQ(laterRan, 0);
    try {
        behind.push(image, 1, [&](std::shared_ptr<Image> const&) { ++laterRan; });
        ADD_FAILURE() << "a push after cancel is refused";
    } catch (Error const& error) {
        EXPECT_EQ(error.code(), make_error_code(proto::errc::IMAGE_NOT_WRITABLE));
    }
    EXPECT_EQ(laterRan, 0);
}

TEST(WriteBehind, StepsQueuedWhenTheImageGoesNeverRun) {
    auto image = writableImage();
    auto behind = image->writeState().behind;
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    {
        BusyPool pool;
        for (int i = 0; i < 3; ++i) behind->push(image, 1, [&ran, token](std::shared_ptr<Image> const&) { ++ran; });
        image.reset();
        EXPECT_EQ(token.use_count(), 1) << "the steps went with the image";
    }
    behind->drain();
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace zorv::storage::test
