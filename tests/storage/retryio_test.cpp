// Retried deletions and renames on a file system that fails on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "helpers.h"
#include "storage/retryio.h"

namespace zorv::storage {
namespace {

using namespace std::chrono_literals;

// What a completion received, and where.
struct Outcome {
    // Runs on whichever thread completes the operation. Notifying while the mutex is held matters:
    // a waiter cannot return, and its test destroy this object, before notify_all() is done with
    // cv.
    void set(Error& e) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        error = e;
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    // The predicate makes this return at once when the completion came first, and it ignores
    // spurious wakeups. False means the time ran out without a call.
    bool wait(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return calls > 0; });
    }
    // Captures this without ownership, so the Outcome must outlive the operation it is passed to.
    RetryIO::Callback callback() {
        return [this](Error& e) { set(e); };
    }

    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::optional<Error> error;
    std::thread::id thread;
};

class RetryIOTest : public ::testing::Test {
protected:
    // The work guard keeps run() from returning while no operation is pending. The thread uses
    // context as soon as it starts, so runner is declared after context and work and is
    // constructed last.
    RetryIOTest() : work(boost::asio::make_work_guard(context)), runner([this] { context.run(); }) {}
    // stop() makes run() return even with retry timers still pending, and the join must finish
    // before context is destroyed.
    ~RetryIOTest() override {
        work.reset();
        context.stop();
        runner.join();
    }

    RetryIO retry(std::uint32_t tries, std::uint32_t intervalMs = 20) {
        return RetryIO(faulty.fs, context, tries, intervalMs);
    }

    test::TempDir dir;
    test::Faulty faulty;
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread runner;
};

TEST_F(RetryIOTest, RemoveSucceedsAfterTransientFailures) {
    test::writeAll(dir / "f", "x");
    // Two failures followed by a success make three calls, within the limit of five.
    faulty.impl->failRemoves = 2;
    Outcome outcome;
    auto io = retry(5);
    io.remove(dir / "f", outcome.callback());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(*outcome.error);
    EXPECT_EQ(faulty.impl->removeCalls, 3);
    // The retries run on the context's thread, so the completion arrives there and not on the
    // caller's.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    // Leaves time for a wrongly repeated completion to show up before the calls are counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(RetryIOTest, PersistentFailureGivesUpAfterMaxTries) {
    // maxTries counts attempts, including the first. Zero still makes one attempt, so the
    // completion always has a result to report.
    struct Row {
        std::uint32_t maxTries;
        int attempts;
    } rows[] = {{5, 5}, {1, 1}, {0, 1}};
    for (auto const& row : rows) {
        faulty.impl->failRemoves = 1000;
        // The rows share one faulty file system, so its counter starts from zero for each.
        faulty.impl->removeCalls = 0;
        Outcome outcome;
        auto io = retry(row.maxTries, 5);
        io.remove(dir / "f", outcome.callback());
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(faulty.impl->removeCalls, row.attempts) << row.maxTries;
        ASSERT_TRUE(*outcome.error);
        EXPECT_EQ(outcome.error->systemCode(), std::error_code(EIO, std::system_category()));
        EXPECT_EQ(outcome.error->severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(outcome.error->details().at("path"), (dir / "f").string());
    }
}

TEST_F(RetryIOTest, MissingFileIsDoneAtOnce) {
    Outcome outcome;
    auto io = retry(5);
    io.remove(dir / "missing", outcome.callback());
    // Finished by the first attempt, on the caller's thread.
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(faulty.impl->removeCalls, 1);
}

TEST_F(RetryIOTest, RenameCountsNotFoundAsDoneOnlyWhenItHappened) {
    // The store renamed the file and then lost the reply.
    test::writeAll(dir / "a", "x");
    faulty.impl->renameThenLost = 1;
    Outcome done;
    auto io = retry(5, 5);
    io.rename(dir / "a", dir / "b", done.callback());
    ASSERT_EQ(done.calls, 1);
    // The file already stands at the target, so the lost reply needs no second attempt.
    EXPECT_EQ(faulty.impl->renameCalls, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "b"));

    // A missing target directory is a failure like any other.
    test::writeAll(dir / "c", "x");
    // The source still exists this time, so the not-found error cannot mean a finished rename, and
    // all five attempts are used.
    faulty.impl->renameCalls = 0;
    Outcome failed;
    io.rename(dir / "c", dir / "no-dir" / "c", failed.callback());
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(faulty.impl->renameCalls, 5);
    ASSERT_TRUE(*failed.error);
    EXPECT_EQ(failed.error->details().at("source"), (dir / "c").string());
    EXPECT_EQ(failed.error->details().at("target"), (dir / "no-dir" / "c").string());
}

TEST_F(RetryIOTest, QueuedRemoveAllRunsOnTheContext) {
    std::filesystem::create_directories(dir / "tree" / "sub");
    test::writeAll(dir / "tree" / "sub" / "f", "x");
    Outcome outcome;
    auto io = retry(5);
    io.queuedRemoveAll(dir / "tree", outcome.callback());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(*outcome.error);
    // The first attempt already runs on the context, unlike remove(), which makes its first one on
    // the caller's thread.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}

// No thread runs this context, so a retry can never fire. The first attempt fails on the caller's
// thread and leaves a timer of 60000 ms waiting. Destroying the context drops that handler, which
// must still report to the callback exactly once. The outcome is declared outside the block
// because it is used during that destruction.
TEST(RetryIODropTest, DestroyedContextCancelsWaitingOperations) {
    test::TempDir dir;
    test::Faulty faulty;
    faulty.impl->failRemoves = 1000;
    Outcome outcome;
    {
        boost::asio::io_context context;
        RetryIO io(faulty.fs, context, 5, 60000);
        io.remove(dir / "f", outcome.callback());
        EXPECT_EQ(outcome.calls, 0);
    }
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error->code(), std::make_error_code(std::errc::operation_canceled));
}

}  // namespace
}  // namespace zorv::storage
