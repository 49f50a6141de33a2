/*
 * Drives event::Queue end to end: events enqueued here are posted by the queue's consumer thread
 * to a real gRPC server inside the test process. Results are read from two sides, the events and
 * attempt counts the server recorded and the log lines captured on the way. A typical test sets
 * the next sequence id, starts the consumer, enqueues, shuts the queue down so that everything has
 * been handled, and only then compares. Where a test must act in the middle of a post or a retry,
 * it first polls the server or the log until that state is reached. One test uses the process-wide
 * queue through the free functions instead of the fixture's own.
 */
#include "provider/storage/eventqueue/eventqueue.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "provider/storage/eventqueue/dispatchserver.h"
#include "provider/storage/eventqueue/logcapture.h"

using namespace zorv;
using namespace std::chrono_literals;
using google::protobuf::util::TimeUtil;

namespace {

// The condition is tested before the time limit, so it is evaluated at least once, and false comes
// back only after a failed test past the limit. The steady clock keeps the limit independent of
// changes to the system time.
bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = 60s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Threads of this process named "EventQueue".
int consumerThreads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            // Skips the "." and ".." entries; the others are thread ids.
            if (e->d_name[0] == '.') continue;
            // A thread can end between the directory read and this open. The read then leaves name
            // empty and the thread is not counted.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "EventQueue") ++n;
        }
        closedir(dir);
    }
    return n;
}

// Gives each test its own server, log capture and queue. The server starts in its constructor, so
// its port is already known when SetUp publishes it.
class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = StartupConfig::instance();
        // Has to match the server, which listens with insecure credentials on the loopback
        // address.
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        config->serviceNodeId = UUID::random();
        // Cleared on both sides of a test, because the next test's server is a different one and a
        // channel kept from this one would not lead to it.
        proto::clearChannelCache();
        port = std::make_unique<test::ScopedEnv>("__ZORV_EVENTQUEUE_PORT",
                                                 std::to_string(server.port()).c_str());
        // Shrinks the retry waits so that tests with refused posts stay short: a first wait of
        // 4800 ms becomes 24 ms.
        queue.setDelayScaleForTesting(0.005);
    }
    void TearDown() override {
        // Also runs after a test that has already drained the queue or stopped at a failed
        // assertion, so a second shutdown has to be harmless.
        queue.shutdown();
        proto::clearChannelCache();
    }

    // An event of the given time-to-live whose time lies age seconds in the past.
    proto::Event aged(std::int64_t ttl, std::int64_t age, std::string const& comment = "") {
        // make() stamps the present time and only the seconds are moved afterwards. With ttl 300
        // and age 301 the event is one second past its life; a negative age puts its time in the
        // future.
        auto e = event::make(std::chrono::seconds(ttl), proto::Event::CHANGED, 0, comment);
        e.mutable_time()->set_seconds(e.time().seconds() - age);
        // Once fixedNow is set, ages count from it instead of the real clock, so they agree with a
        // queue whose clock returns the same value.
        if (fixedNow) e.mutable_time()->set_seconds(fixedNow - age);
        return e;
    }
    // Shuts down without a deadline and checks that the consumer has logged its exit. The count
    // must be exactly one, so this fits only a test in which a single consumer has ended so far. A
    // failed assertion here leaves this helper, not the calling test.
    void drain() {
        queue.shutdown();
        ASSERT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 1u);
    }

    test::TempRoot root;
    test::LogLines logs;
    test::DispatchServer server;
    std::unique_ptr<test::ScopedEnv> port;
    // Zero means that aged() works from the real time.
    std::int64_t fixedNow = 0;
    // Declared last and therefore destroyed first, while the server, the port variable and the log
    // capture still exist.
    event::Queue queue;
};

// The lower bound for the time is taken before the call, so the comparison holds however slow the
// machine is.
TEST_F(EventQueueTest, MakeFillsIdentityTimeAndPriority) {
    auto const before = std::chrono::system_clock::now();
    auto e = event::make(300s, proto::Event::CREATED, 0, "");
    EXPECT_EQ(to_string(e.service_node_id()), to_string(StartupConfig::instance()->serviceNodeId));
    EXPECT_NE(to_string(e.id()), to_string(event::make(300s, proto::Event::CREATED, 0, "").id()));
    EXPECT_EQ(e.ttl_seconds(), 300);
    EXPECT_EQ(e.event_type(), proto::Event::CREATED);
    EXPECT_TRUE(e.has_priority()) << "a zero priority is still present";
    // make() leaves the sequence id at zero; the number is given when the queue posts the event.
    EXPECT_EQ(e.sequence_id(), 0u);
    EXPECT_GE(TimeUtil::TimestampToNanoseconds(e.time()),
              std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
}

TEST_F(EventQueueTest, NotStartedDiscardsSilently) {
    // With a sequence id set, the missing consumer is the only reason left for nothing being sent.
    // Unlike a closed queue, one that was never started logs no refusal.
    queue.setNextSequenceID(1);
    auto const before = logs.all().size();
    queue.enqueue(event::make(event::NoTTL, proto::Event::INFO, 0, "x"));
    queue.shutdown();
    EXPECT_EQ(logs.all().size(), before);
    EXPECT_EQ(server.attempts(), 0);
}

// Each case travels as its "ttl/age" comment, so the final comparison shows both which events got
// through and that their order was kept. An age equal to the ttl is still alive: 300/300 is
// posted, 300/301 is not.
TEST_F(EventQueueTest, ExpiryIsCheckedBeforeAnyPost) {
    struct Case {
        std::int64_t ttl, age;
        bool posted, skew;
    } const cases[] = {
        {300, 301, false, false}, {300, 300, true, false}, {60, -1, false, true},
        {-5, 0, false, false},   {event::NoTTL.count(), 100000, true, false},
        // One-shot events are never checked, not even for a clock behind them.
        {event::NoTTL.count(), -5, true, false},
    };
    queue.setNextSequenceID(7);
    // The events' ages hold however long the machine takes.
    fixedNow = aged(1, 0).time().seconds();
    // fixedNow is written before the consumer starts and not changed after that, so the clock can
    // read it from the other thread without a lock.
    queue.setClockForTesting([this] { return fixedNow; });
    queue.startQueueConsumerThread();
    for (auto const& c : cases) queue.enqueue(aged(c.ttl, c.age, std::to_string(c.ttl) + "/" + std::to_string(c.age)));
    drain();
    std::vector<std::string> posted;
    for (auto const& e : server.events()) posted.push_back(e.comment());
    std::vector<std::string> expected;
    for (auto const& c : cases)
        if (c.posted) expected.push_back(std::to_string(c.ttl) + "/" + std::to_string(c.age));
    EXPECT_EQ(posted, expected);
    // The three drops are 300/301, 60/-1 and -5/0. The one from the future counts here as well as
    // in the skew warning below.
    EXPECT_EQ(logs.starting("Dropping expired event.").size(), 3u);
    spdlog::level::level_enum level{};
    EXPECT_EQ(logs.starting("Clock skew detected. Considering event expired.", &level).size(), 1u);
    EXPECT_EQ(level, spdlog::level::warn);
    EXPECT_EQ(server.attempts(), 3) << "expired events never reach the server";
}

TEST_F(EventQueueTest, SequenceIdsAdvanceOnlyOnSuccess) {
    queue.setNextSequenceID(41);
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "a"));
    // "a" must be accepted before the failures are armed, otherwise it would use them up in place
    // of "b".
    ASSERT_TRUE(server.waitForEvents(1));
    server.failNext(2, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    queue.enqueue(aged(300, 0, "b"));
    queue.enqueue(aged(300, 0, "c"));
    ASSERT_TRUE(server.waitForEvents(3));
    drain();
    auto events = server.events();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // "a" gets 41. "b" is refused twice and still goes out as 42, and "c" follows as 43, which
        // leaves 44 as the next number.
        EXPECT_EQ(events[i].sequence_id(), 41 + i);
        EXPECT_EQ(events[i].comment(), std::string(1, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(queue.nextSequenceID(), 44u);
    // One post for "a", three for "b" and one for "c".
    EXPECT_EQ(server.attempts(), 5);
}

TEST_F(EventQueueTest, OneShotEventsArePostedOnceAndNeedASequenceId) {
    queue.startQueueConsumerThread();
    queue.enqueue(aged(0, 0, "before"));
    // Waiting for the failure before setting an id matters: if the id came first, "before" could
    // still be sent with it.
    ASSERT_TRUE(eventually([&] { return logs.starting("Failed to post one-shot event to Director").size() == 1; }));
    EXPECT_NE(logs.starting("Failed to post one-shot")[0].find("Starting event sequence ID not yet initialized."), std::string::npos);
    EXPECT_EQ(server.attempts(), 0);

    queue.setNextSequenceID(5);
    server.failNext(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    queue.enqueue(aged(0, 0, "refused"));
    queue.enqueue(aged(0, 0, "taken"));
    drain();
    // The count includes the earlier failure of "before". "refused" adds the second one, and there
    // is no third because a one-shot event is not retried.
    EXPECT_EQ(logs.starting("Failed to post one-shot event to Director").size(), 2u);
    auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].comment(), "taken");
    // The refused post did not use up number 5, so the next event carries it.
    EXPECT_EQ(events[0].sequence_id(), 5u);
    EXPECT_EQ(server.attempts(), 2);
}

TEST_F(EventQueueTest, RetriedEventWaitsForTheSequenceId) {
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "early"));
    // An event with a time to live is kept and tried again where a one-shot event would be given
    // up. Three retries with no attempt at the server show that the missing id stops it before any
    // call.
    ASSERT_TRUE(eventually([&] { return logs.starting("Retry").size() >= 3; }));
    EXPECT_EQ(server.attempts(), 0);
    // Set while the consumer is running; the waiting event picks it up on a later retry.
    queue.setNextSequenceID(12);
    ASSERT_TRUE(server.waitForEvents(1));
    EXPECT_EQ(server.events()[0].sequence_id(), 12u);
}

TEST_F(EventQueueTest, ResourceExhaustedDropsThatEventOnly) {
    queue.setNextSequenceID(3);
    // Unlike UNAVAILABLE in the other tests, this status ends the event at once although its 300
    // seconds have hardly begun.
    server.failNext(1, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"));
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "dropped"));
    queue.enqueue(aged(300, 0, "next"));
    ASSERT_TRUE(server.waitForEvents(1));
    drain();
    EXPECT_EQ(logs.starting("Resource exhausted attempting to send event. Dropping.").size(), 1u);
    auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].comment(), "next");
    // The dropped event did not consume its number, so "next" takes 3.
    EXPECT_EQ(events[0].sequence_id(), 3u);
    EXPECT_EQ(server.attempts(), 2);
}

TEST_F(EventQueueTest, BackoffCapsFollowTheTimeToLive) {
    auto first = event::detail::retryBackoff(300).next();
    ASSERT_TRUE(first);
    // 1.2 x (2000 + jitter below 2000), rounded to the millisecond: 4800 itself can come out.
    EXPECT_GE(first->count(), 2400);
    EXPECT_LE(first->count(), 4800);
    // The expected caps agree with a quarter of the time to live, but at least 5 seconds: 300 s
    // gives 75000 ms, 20 s gives exactly 5000, and 19 s would give 4750 and is raised to 5000.
    for (auto [ttl, cap] : {std::pair{10, 5000}, {19, 5000}, {20, 5000}, {300, 75000}}) {
        auto backoff = event::detail::retryBackoff(ttl);
        std::int64_t last = 0;
        // Sixty steps are enough to reach the cap. The exact comparison after the loop also
        // requires that jitter no longer moves the value there.
        for (int i = 0; i < 60; ++i) last = backoff.next()->count();
        EXPECT_EQ(last, cap) << "ttl " << ttl;
    }
}

TEST_F(EventQueueTest, ShutdownDrainsThenRefuses) {
    queue.setNextSequenceID(1);
    queue.startQueueConsumerThread();
    // Starting a running queue again must change nothing.
    queue.startQueueConsumerThread();
    // The thread names itself once it runs; a second one would show up beside it.
    ASSERT_TRUE(eventually([] { return consumerThreads() >= 1; }));
    EXPECT_EQ(consumerThreads(), 1);
    for (auto c : {"1", "2", "3"}) queue.enqueue(aged(300, 0, c));
    drain();
    EXPECT_EQ(server.events().size(), 3u);
    // Polled, because the kernel may still list a thread for a moment after it has been joined.
    EXPECT_TRUE(eventually([] { return consumerThreads() == 0; }));
    queue.enqueue(aged(300, 0, "late"));
    auto refused = logs.starting("Attempt to post event after queue closed. Dropping.");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("late"), std::string::npos);
}

// A director that takes a post and never answers: the drain gives up at the deadline and drops
// what is still queued with one warning giving their number; the held post ends on its own.
TEST_F(EventQueueTest, DeadlineDropsTheRestWithOneWarning) {
    queue.setNextSequenceID(9);
    server.setSilent(true);
    queue.startQueueConsumerThread();
    for (auto c : {"held", "a", "b", "c"}) queue.enqueue(aged(300, 0, c));
    // Once the server holds the first post, that event has left the queue, so exactly three are
    // still waiting.
    ASSERT_TRUE(eventually([&] { return server.arrived() == 1; }));
    EXPECT_EQ(queue.queued(), 3u);

    // The return value is the number of events dropped. The held one is not among them, since its
    // post is still under way.
    EXPECT_EQ(queue.shutdown(std::chrono::system_clock::now() + 200ms), 3u);
    EXPECT_EQ(queue.queued(), 0u);
    spdlog::level::level_enum level{};
    auto const warned = logs.starting("Event queue not drained by the shutdown deadline.", &level);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("dropped:3"), std::string::npos) << warned[0];
    EXPECT_EQ(level, spdlog::level::warn);
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 0u);

    // The held post is answered: it was the last; the consumer ends and a plain shutdown joins it.
    server.setSilent(false);
    // Has no deadline and waits for the consumer, so the server must be answering again before
    // this call.
    queue.shutdown();
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 1u);
    auto const events = server.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].comment(), "held");
    EXPECT_EQ(server.arrived(), 1);
    EXPECT_TRUE(eventually([] { return consumerThreads() == 0; }));

    // A queue drained in time says nothing and drops nothing.
    event::Queue other;
    // This queue reads the same port variable and therefore posts to the same server, with a
    // numbering of its own.
    other.setNextSequenceID(20);
    other.startQueueConsumerThread();
    for (auto c : {"1", "2"}) other.enqueue(aged(300, 0, c));
    EXPECT_EQ(other.shutdown(std::chrono::system_clock::now() + 60s), 0u);
    // The held event plus the two from the second queue.
    EXPECT_EQ(server.events().size(), 3u);
    EXPECT_EQ(logs.starting("Event queue not drained").size(), 1u);
}

TEST_F(EventQueueTest, ClosedQueueLogsNoDetail) {
    queue.startQueueConsumerThread();
    queue.shutdown();
    auto e = aged(300, 0, "with detail");
    proto::Event secret;
    secret.set_comment("hunter2-secret");
    // The packed message keeps its text as plain bytes, so a log line that printed the detail
    // would contain the searched word.
    e.mutable_detail()->PackFrom(secret);
    queue.enqueue(e);
    for (auto const& line : logs.all()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // Makes sure the refusal was logged at all; without it the search above could pass on an empty
    // log.
    EXPECT_EQ(logs.starting("Attempt to post event after queue closed").size(), 1u);
}

// The consumer is held on an event that cannot be sent (no sequence id yet) while the queue
// fills; closing then ends its back-off wait at once and the rest drains.
TEST_F(EventQueueTest, FullQueueDropsTheOldest) {
    // Full-length waits keep the consumer in its first back-off, at least 2400 ms, while the queue
    // is being filled.
    queue.setDelayScaleForTesting(1.0);
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "held"));
    ASSERT_TRUE(eventually([&] { return logs.starting("Retry").size() >= 1; }));
    std::vector<std::string> ids;
    // Runs one time more than the limit, so exactly one event has to give way, and it is the first
    // one queued. The held event is with the consumer and does not count.
    for (std::size_t i = 0; i <= event::kMaxQueuedEvents; ++i) {
        auto e = aged(300, 0);
        ids.push_back(to_string(e.id()));
        queue.enqueue(e);
    }
    auto full = logs.starting("Event queue full. Dropping oldest event.");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_NE(full[0].find(ids[0]), std::string::npos);

    // A few big events reach the byte cap long before the count.
    std::string const big(8u << 20, 'x');
    // Nine texts of 8 MiB make 72 MiB. Eight would fill 64 MiB with their text alone and the other
    // fields add to that, so seven remain and the small events are pushed out first.
    for (int i = 0; i < 9; ++i) queue.enqueue(aged(300, 0, big));
    EXPECT_GE(logs.starting("Event queue full. Dropping oldest event.").size(), 2u);

    queue.shutdown();
    // The held event and the seven big ones that fit in 64 MiB, each tried once more.
    EXPECT_EQ(logs.starting("Queue closed while attempting to post. Dropping.").size(), 8u);
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 1u);
    // No sequence id was ever set, so even the last try at closing ends before a call is made.
    EXPECT_EQ(server.attempts(), 0);
}

TEST_F(EventQueueTest, ServerRestartDeliversQueuedEventsInOrder) {
    queue.setNextSequenceID(100);
    // The server keeps its port number while it is down, so the port variable set in SetUp still
    // holds after the restart.
    server.stop();
    queue.startQueueConsumerThread();
    queue.enqueue(aged(0, 0, "one-shot"));
    for (auto c : {"a", "b", "c"}) queue.enqueue(aged(300, 0, c));
    ASSERT_TRUE(eventually([&] { return logs.starting("Failed to post one-shot event to Director").size() == 1; }));
    // At least two retries prove that "a" was really failing against the stopped server before it
    // comes back.
    ASSERT_TRUE(eventually([&] { return logs.starting("Retry").size() >= 2; }));
    server.start();
    // gRPC spaces out its own attempts to reconnect, so delivery can lag behind the restart; the
    // limit is longer than the default for that reason.
    ASSERT_TRUE(server.waitForEvents(3, 120s));
    drain();
    auto events = server.events();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].comment(), std::string(1, static_cast<char>('a' + i)));
        // The lost one-shot event took no number, so "a" starts at 100.
        EXPECT_EQ(events[i].sequence_id(), 100 + i);
    }
    EXPECT_EQ(logs.starting("Failed to post one-shot event to Director").size(), 1u);
}

// A retried event whose time to live runs out while the service refuses it is dropped after
// the attempt that finds it expired; the next event is still delivered.
TEST_F(EventQueueTest, RetriedEventExpiresWhileRefused) {
    // Atomic because this thread moves the clock forward while the consumer reads it.
    std::atomic<std::int64_t> now{aged(1, 0).time().seconds()};
    queue.setClockForTesting([&now] { return now.load(); });
    queue.setNextSequenceID(20);
    // More refusals than the test can use up, so the service keeps refusing until the count is
    // reset below.
    server.failNext(1000000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    queue.startQueueConsumerThread();
    auto e = event::make(10s, proto::Event::CHANGED, 0, "stale");
    e.mutable_time()->set_seconds(now.load());
    queue.enqueue(e);
    ASSERT_TRUE(eventually([&] { return server.attempts() >= 2; }));
    // The event lives 10 seconds and is now 11 seconds old.
    now += 11;
    ASSERT_TRUE(eventually([&] { return logs.starting("Dropping expired event.").size() == 1; }));
    auto const dropped = logs.starting("Dropping expired event.")[0];
    EXPECT_NE(dropped.find(to_string(e.id())), std::string::npos);
    // Must come before the next event is queued, or that one would be refused too.
    server.failNext(0, grpc::Status::OK);
    auto next = event::make(300s, proto::Event::CHANGED, 0, "next");
    // Stamped from the test's clock, which runs ahead of the real one by now, so that its age is
    // zero.
    next.mutable_time()->set_seconds(now.load());
    queue.enqueue(next);
    ASSERT_TRUE(server.waitForEvents(1));
    drain();
    auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].comment(), "next");
    EXPECT_EQ(events[0].sequence_id(), 20u) << "refused attempts never advance the counter";
}

// The process-wide queue: started twice, one consumer; drained by its shutdown, refusing until
// the next agent starts it again.
TEST_F(EventQueueTest, ProcessWideQueueStartsOneConsumer) {
    event::setNextSequenceID(41);
    event::initConsumer();
    event::initConsumer();
    ASSERT_TRUE(eventually([] { return consumerThreads() >= 1; }));
    // The thread count covers the whole process. The fixture's own queue is not started in this
    // test, so the one thread belongs to the process-wide queue.
    EXPECT_EQ(consumerThreads(), 1);
    for (auto c : {"x", "y", "z"}) event::enqueue(aged(300, 0, c));
    event::shutdownConsumer();
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 1u);
    auto events = server.events();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].comment(), std::string(1, static_cast<char>('x' + i)));
        EXPECT_EQ(events[i].sequence_id(), 41 + i);
    }
    EXPECT_TRUE(eventually([] { return consumerThreads() == 0; }));
    event::enqueue(aged(300, 0, "late"));
    EXPECT_EQ(logs.starting("Attempt to post event after queue closed. Dropping.").size(), 1u);

    event::initConsumer();
    ASSERT_TRUE(eventually([] { return consumerThreads() >= 1; }));
    event::enqueue(aged(300, 0, "again"));
    event::shutdownConsumer();
    events = server.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].comment(), "again");
    // The numbering goes on across the restart: x, y and z took 41 to 43, and the refused "late"
    // took none.
    EXPECT_EQ(events[3].sequence_id(), 44u);
    // Still one, so the reopened queue accepted "again".
    EXPECT_EQ(logs.starting("Attempt to post event after queue closed. Dropping.").size(), 1u);
    EXPECT_TRUE(eventually([] { return consumerThreads() == 0; }));
}

// A queue whose shutdown deadline left a post hanging opens again only once that post has
// ended: the old consumer never takes an event of the reopened queue.
TEST_F(EventQueueTest, ReopeningWaitsForAConsumerPastItsDeadline) {
    queue.setNextSequenceID(9);
    server.setSilent(true);
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "held"));
    ASSERT_TRUE(eventually([&] { return server.arrived() == 1; }));
    // Nothing was waiting behind the held post, so there is nothing to drop although the deadline
    // passes.
    EXPECT_EQ(queue.shutdown(std::chrono::system_clock::now() + 100ms), 0u);
    // The release has to come from another thread, because the start below blocks this one until
    // the old consumer has ended.
    std::thread answer([&] {
        std::this_thread::sleep_for(200ms);
        server.setSilent(false);
    });
    queue.startQueueConsumerThread();
    answer.join();
    EXPECT_TRUE(eventually([] { return consumerThreads() == 1; }));
    queue.enqueue(aged(300, 0, "after"));
    queue.shutdown();
    // One exit for each consumer.
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 2u);
    auto const events = server.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].comment(), "held");
    EXPECT_EQ(events[1].comment(), "after");
    // The held event took 9 before the queue was reopened, and the counter carried on from there.
    EXPECT_EQ(events[1].sequence_id(), 10u);
}

// Several threads reopening a closed queue at once, while its old consumer is still inside a
// post: every one of them waits for that consumer, and one new consumer starts after it.
TEST_F(EventQueueTest, ConcurrentReopeningStartsOneConsumerAfterTheOldOne) {
    queue.setNextSequenceID(9);
    server.setSilent(true);
    queue.startQueueConsumerThread();
    queue.enqueue(aged(300, 0, "held"));
    ASSERT_TRUE(eventually([&] { return server.arrived() == 1; }));
    EXPECT_EQ(queue.shutdown(std::chrono::system_clock::now() + 50ms), 0u);

    constexpr int kStarters = 6;
    // Lets the starters go only when all six have arrived, so that their calls really compete.
    std::latch together(kStarters);
    std::atomic<int> returned{0};
    std::vector<std::future<void>> starters;
    for (int i = 0; i < kStarters; ++i) {
        // The async policy gives each starter a thread of its own; a deferred one would not run
        // until get() and the latch would never open.
        starters.push_back(std::async(std::launch::async, [&] {
            together.arrive_and_wait();
            queue.startQueueConsumerThread();
            ++returned;
        }));
    }
    // None returns while the old consumer is held; one that did not wait returns at once.
    (void)eventually([&] { return returned > 0; }, 1s);
    EXPECT_EQ(returned, 0) << "a starter did not wait for the old consumer";
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 0u);
    server.setSilent(false);
    bool const allReturned = eventually([&] { return returned == kStarters; });
    if (!allReturned) queue.shutdown();  // lets a starter held by a consumer that never ends go
    // Collected before the assertion, so no starter is still using the locals when the test
    // returns early.
    for (auto& s : starters) s.get();
    ASSERT_TRUE(allReturned);
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 1u) << "the old consumer ended first";
    EXPECT_TRUE(eventually([] { return consumerThreads() == 1; }));
    EXPECT_EQ(consumerThreads(), 1);

    for (auto c : {"a", "b", "c"}) queue.enqueue(aged(300, 0, c));
    queue.shutdown();
    // The old consumer and one new one. If two starters had each created a consumer, there would
    // be a third exit line.
    EXPECT_EQ(logs.starting("Event Queue shutdown. Exiting consumer.").size(), 2u);
    auto const events = server.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].comment(), "held");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(events[i].comment(), std::string(1, static_cast<char>('a' + i - 1)));
        // The held event has 9, so "a" at index 1 has 10 and "c" at index 3 has 12.
        EXPECT_EQ(events[i].sequence_id(), 9 + i);
    }
}

} // namespace
