/*
 * Checks retention at two levels: the filter that marks points as a pure function of points,
 * policy and time, and the jobs that act on those marks. The filter cases run in one table without
 * any server. The job tests share a fixture that starts a storage server and a refresh service in
 * the test process, creates dated points through a StorageCombo, starts jobs through a
 * RetentionProvider and waits for them to end. Results are then read from three sides: the points
 * still listed, the requests the server recorded, and the job's message, diagnostics and log.
 */
#include "provider/maintenance/retention.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "provider/backup/comboimage.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/recoverypointlock.h"
#include "os/errors/error.h"
#include "provider/jobs/jobend.h"
#include "provider/maintenance/recordingrefresh.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;
using Point = proto::repository::RecoveryPoint;

namespace {

pt::ptime at(std::string const& text) { return pt::time_from_string(text); }

// A ptime carries no time zone, so the text given to at() counts as UTC here. The same conversion
// dates the points and the request's now, which keeps the two comparable.
std::int64_t secondsOf(pt::ptime const& t) {
    return (t - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds();
}

// One point of the table. The nanos are used only when time is not empty.
struct P {
    std::string time;  // empty: no create_time
    int nanos = 0;
};

// The interval is an age in seconds (3 * 86400 is three days), while the other three are counts of
// periods. All four are plain ints, so a swapped argument compiles unnoticed.
proto::retention::RetentionPolicy policy(int interval, int daily, int weekly, int monthly) {
    proto::retention::RetentionPolicy p;
    p.set_full_retention_interval(interval);
    p.set_retained_daily_count(daily);
    p.set_retained_weekly_count(weekly);
    p.set_retained_monthly_count(monthly);
    return p;
}

} // namespace

// Each case builds its points in the listed order, runs the filter and turns the result back into
// indices, so the expected sets can be read against the table. The oldest and the newest point
// stay in every case, which is why the rows carry extra points at both ends.
TEST(RetentionFilterTest, PolicyMarksExactlyThePointsItGivesUp) {
    struct Case {
        char const* name;
        std::vector<P> points;
        proto::retention::RetentionPolicy policy;
        std::string now;
        std::set<int> deleted;  // indices into points
        std::set<int> absent;   // left out of the result (same second, listed earlier)
    };
    auto const zero = policy(0, 0, 0, 0);
    // Take "daily 2" as of 20 March: index 6 stays as the newest and 0 as the oldest. 19 March is
    // the first day counted and keeps its latest point, 4; 18 March is empty and uses up no count;
    // 17 March is the second and keeps 2. That leaves 1, 3 and 5 to give up. In the weekly case 1
    // March 2026 is a Sunday, so 7 March ends one week and 8 March opens the next.
    std::vector<Case> const cases = {
        {"no points", {}, zero, "2026-03-10 12:00:00", {}, {}},
        {"one point", {{"2026-03-01 00:00:00"}}, zero, "2026-03-10 12:00:00", {}, {}},
        {"two points", {{"2026-03-01 00:00:00"}, {"2026-03-02 00:00:00"}}, zero, "2026-03-10 12:00:00", {}, {}},
        {"all zero: only the ends and points from now on stay",
         {{"2026-03-01 00:00:00"}, {"2026-03-02 00:00:00"}, {"2026-03-03 00:00:00"}, {"2026-03-04 00:00:00"},
          {"2026-03-10 12:00:00"}, {"2026-03-11 00:00:00"}},
         zero, "2026-03-10 12:00:00", {1, 2, 3}, {}},
        {"age window keeps a point at the cutoff",
         {{"2026-03-01 00:00:00"}, {"2026-03-07 11:59:59"}, {"2026-03-07 12:00:00"}, {"2026-03-08 00:00:00"}},
         policy(3 * 86400, 0, 0, 0), "2026-03-10 12:00:00", {1}, {}},
        {"daily 2 skips empty days and never counts today",
         {{"2026-03-01 00:00:00"}, {"2026-03-10 05:00:00"}, {"2026-03-17 10:00:00"}, {"2026-03-19 08:00:00"},
          {"2026-03-19 09:00:00"}, {"2026-03-20 01:00:00"}, {"2026-03-20 02:00:00"}},
         policy(0, 2, 0, 0), "2026-03-20 10:00:00", {1, 3, 5}, {}},
        {"three points yesterday, daily 1",
         {{"2026-03-19 01:00:00"}, {"2026-03-19 02:00:00"}, {"2026-03-19 03:00:00"}},
         policy(0, 1, 0, 0), "2026-03-20 10:00:00", {1}, {}},
        {"Saturday 23:59:59 and Sunday 00:00:00 are different weeks",
         {{"2026-02-20 00:00:00"}, {"2026-03-02 10:00:00"}, {"2026-03-07 23:59:59"}, {"2026-03-08 00:00:00"},
          {"2026-03-16 09:00:00"}},
         policy(0, 0, 2, 0), "2026-03-16 12:00:00", {1}, {}},
        {"last second of a month and the first of the next are different months",
         {{"2025-12-10 00:00:00"}, {"2026-01-10 00:00:00"}, {"2026-01-31 23:59:59"}, {"2026-02-01 00:00:00"},
          {"2026-03-04 00:00:00"}},
         policy(0, 0, 0, 2), "2026-03-05 12:00:00", {1}, {}},
        {"now on 31 March visits February, January, December",
         {{"2025-11-10 00:00:00"}, {"2025-12-05 00:00:00"}, {"2025-12-20 00:00:00"}, {"2026-01-15 00:00:00"},
          {"2026-01-31 10:00:00"}, {"2026-02-01 00:00:00"}, {"2026-02-28 00:00:00"}, {"2026-03-30 00:00:00"}},
         policy(0, 0, 0, 3), "2026-03-31 12:00:00", {1, 3, 5}, {}},
        {"points after now are retained and count for no period",
         {{"2026-03-01 00:00:00"}, {"2026-03-04 00:00:00"}, {"2026-03-05 00:00:00"}, {"2026-03-12 00:00:00"},
          {"2026-03-13 00:00:00"}},
         policy(0, 1, 0, 0), "2026-03-10 00:00:00", {1}, {}},
        {"same second: only the one listed later takes part",
         {{"2026-03-01 00:00:00"}, {"2026-03-05 00:00:00", 100}, {"2026-03-05 00:00:00", 900},
          {"2026-03-09 00:00:00"}},
         zero, "2026-03-10 00:00:00", {2}, {1}},
        {"a point without create_time is the oldest and stays",
         {{""}, {"2026-03-01 00:00:00"}, {"2026-03-05 00:00:00"}}, zero, "2026-03-10 00:00:00", {1}, {}},
        {"a negative count keeps every day's latest back to the oldest",
         {{"2026-03-01 01:00:00"}, {"2026-03-01 02:00:00"}, {"2026-03-05 01:00:00"}, {"2026-03-05 02:00:00"},
          {"2026-03-20 03:00:00"}},
         policy(0, -1, 0, 0), "2026-03-20 10:00:00", {2}, {}},
    };
    for (auto const& c : cases) {
        // Adds the case name to failure messages, as all cases share the same assertions.
        SCOPED_TRACE(c.name);
        std::vector<Point> points;
        for (auto const& p : c.points) {
            Point point;
            *point.mutable_id() = UUID::random();
            // An empty time leaves create_time unset rather than set to zero, which is the input
            // the case without create_time is about.
            if (!p.time.empty()) {
                point.mutable_create_time()->set_seconds(secondsOf(at(p.time)));
                point.mutable_create_time()->set_nanos(p.nanos);
            }
            points.push_back(point);
        }
        auto const result = retention::filterPointsViaRetentionPolicy(points, c.policy, at(c.now));
        // Points that fall in the same second share one entry, so the result is shorter than the
        // input by exactly the absent ones.
        EXPECT_EQ(result.size(), points.size() - c.absent.size());
        std::set<int> deleted, present;
        // The entries are ordered by the filter and not by the table, so each is traced back to
        // its index through the random id its point was given.
        for (auto const& [time, state] : result) {
            int index = -1;
            for (std::size_t i = 0; i < points.size(); ++i)
                if (UUID(points[i].id()) == UUID(state.point.id())) index = static_cast<int>(i);
            // An entry that matches no input point would otherwise put -1 into the sets and blur
            // the comparison below.
            ASSERT_GE(index, 0);
            present.insert(index);
            // A mark of 1 means the point is given up; any other value counts as kept.
            if (state.mark == 1) deleted.insert(index);
        }
        EXPECT_EQ(deleted, c.deleted);
        // The size check alone would also pass if the wrong one of two points in the same second
        // had been dropped.
        for (int i : c.absent) EXPECT_EQ(present.count(i), 0u);
    }
}

namespace {

using test::RecordingRefresh;
using test::waitEnded;

google::protobuf::Timestamp seconds(std::int64_t s) {
    google::protobuf::Timestamp t;
    t.set_seconds(s);
    return t;
}

// Gives each test a fresh storage server and refresh service, while the certificate authority and
// the startup configuration are shared by the whole process. What SetUp changes in the shared part
// has to suit the next test too, so TearDown puts the wait back and empties the channel cache.
class RetentionJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        // With a short wait for a channel, calls to a server that is gone fail soon instead of
        // holding up the test. TearDown sets 30 seconds again.
        proto::detail::setChannelReadyWait(200ms);
        test::TestServerOptions options;
        options.requireClientCertificate = false;
        // One CA for every server of the process: the trusted bundle only grows.
        static test::TestCA ca;
        // Issued once by the same static authority, so every server of the process presents a
        // certificate that the trusted bundle already covers.
        static test::KeyPair const keys = ca.issue("localhost", {"localhost", "127.0.0.1"});
        // The comma expression makes this a static initializer, so the certificate is added to the
        // bundle once per process and not once per test.
        static bool const trusted = (config->addAdditionalCert(ca.certPem()), true);
        (void)trusted;
        options.caPem = ca.certPem();
        options.certPem = keys.certPem;
        options.keyPem = keys.keyPem;
        server = std::make_unique<test::TestStorageServer>(options);

        grpc::ServerBuilder builder;
        int port = 0;
        // Port 0 lets the system choose a free port. gRPC writes the chosen number into port
        // during BuildAndStart, so it may be read only after that call.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        // The builder keeps a plain pointer to the service, so refresh must outlive refreshServer.
        // The member order sees to that: members are destroyed in reverse, the server first.
        builder.RegisterService(&refresh);
        refreshServer = builder.BuildAndStart();
        refreshPort = std::make_unique<test::ScopedEnv>("__ZORV_REFRESH_PORT", std::to_string(port).c_str());
        // Channels cached by an earlier test would lead to servers that have since stopped.
        proto::clearChannelCache();
    }
    void TearDown() override {
        StartupConfig::instance()->clientTimeouts.clear();
        server->shutdown();
        // A deadline of now cancels calls still in progress; without a deadline Shutdown would
        // wait for them to finish.
        refreshServer->Shutdown(std::chrono::system_clock::now());
        proto::clearChannelCache();
        proto::detail::setChannelReadyWait(30s);
    }

    // Carries the id of the server's default node, which the tests expect again in job messages,
    // error details and the refresh stream.
    proto::storage::StorageNode node() const {
        return test::serverNode(server->insecureAddress(), true, {}, server->defaultNode());
    }
    UUID image(StorageCombo& c, UUID const& endpoint) {
        auto made = test::writeComboImage(c, *server, endpoint);
        EXPECT_TRUE(made) << made.error().what();
        return made.value();
    }
    // One point a day at noon, days 1..n of March 2026.
    std::vector<UUID> dailyPoints(StorageCombo& c, UUID const& endpoint, int n) {
        std::vector<UUID> ids;
        // ids[d] is the point of March d + 1, so with six points ids[0] is 1 March and ids[5] is 6
        // March.
        auto const first = secondsOf(at("2026-03-01 12:00:00"));
        for (int d = 0; d < n; ++d) {
            auto point = c.CreateRecoveryPoint(endpoint, {image(c, endpoint)}, {}, seconds(first + 86400 * d));
            EXPECT_TRUE(point) << point.error().what();
            ids.emplace_back(point->id());
        }
        return ids;
    }
    // Sorted by creation time, oldest first, which is the order dailyPoints returns, so the two
    // lists can be compared directly. A failed listing is recorded as a test failure and yields an
    // empty list.
    std::vector<UUID> remaining(StorageCombo& c, UUID const& endpoint) {
        auto ids = c.getRecoveryPointIDs(endpoint, RepositoryClient::PointListSort::CreateAscending);
        EXPECT_TRUE(ids);
        return ids ? *ids : std::vector<UUID>{};
    }
    // Daily 2 as of 10 March 08:00 is the default of these tests. Points made by dailyPoints all
    // lie on earlier days, so none is spared for being from today or later.
    proto::retention::StartRequest request(UUID const& endpoint, proto::storage::StorageNode const& n) const {
        proto::retention::StartRequest r;
        *r.mutable_endpoint_id() = endpoint;
        *r.mutable_storage_node() = n;
        *r.mutable_policy() = policy(0, 2, 0, 0);
        *r.mutable_now() = seconds(secondsOf(at("2026-03-10 08:00:00")));
        return r;
    }
    static proto::job::Phases::DeleteRecoveryPoints deletePhase(Job& job) {
        auto const message = job.toMessage();
        for (auto const& phase : message.retention().phases())
            if (phase.has_delete_recovery_points()) return phase.delete_recovery_points();
        // FAIL cannot be used in a function that returns a value. ADD_FAILURE marks the test as
        // failed and lets it go on with an empty phase.
        ADD_FAILURE() << "no delete phase";
        return {};
    }

    test::TempRoot root;
    std::unique_ptr<test::TestStorageServer> server;
    RecordingRefresh refresh;
    std::unique_ptr<grpc::Server> refreshServer;
    std::unique_ptr<test::ScopedEnv> refreshPort;
};

} // namespace

TEST_F(RetentionJobTest, DeletesExactlyTheMarkedPointsAndALockedOneSurvives) {
    auto combo = std::make_shared<StorageCombo>(node());
    UUID const endpoint = UUID::random();
    auto const ids = dailyPoints(*combo, endpoint, 6);
    // Daily 2 as of 10 March keeps 1 (oldest), 5 and 6; 2, 3 and 4 are marked. 3 is locked.
    test::LogCapture log;
    RetentionProvider provider(3);
    std::shared_ptr<Job> job;
    {
        // Held until the job has ended, because the job must find the lock when it comes to the
        // third point.
        RecoveryPointLock lock(combo, ids[2]);
        auto started = provider.start(request(endpoint, node()));
        ASSERT_TRUE(started.has_value()) << started.error().what();
        job = started.value();
        waitEnded(*job);
    }
    EXPECT_EQ(job->state(), Job::SUCCEEDED);
    // ids[2] was marked and is still there: the lock overrides the mark for this one point without
    // stopping the deletion of ids[3] after it.
    EXPECT_EQ(remaining(*combo, endpoint), (std::vector<UUID>{ids[0], ids[2], ids[4], ids[5]}));
    // Oldest first.
    std::vector<UUID> order;
    // The server records a request whether or not it grants it, so the refused delete of the
    // locked point shows up here as well: three requests for two deletions.
    for (auto const& d : server->requests("Repository.Delete"))
        order.emplace_back(d.as<proto::repository::DeleteRequest>().recovery_point_id());
    EXPECT_EQ(order, (std::vector<UUID>{ids[1], ids[2], ids[3]}));
    auto const phase = deletePhase(*job);
    // The total counts the marked points, not those that could be deleted, so a locked point makes
    // the two numbers differ.
    EXPECT_EQ(phase.total_points(), 3);
    EXPECT_EQ(phase.points_deleted(), 2);
    int locked = 0;
    for (auto const& d : job->diagnosticsCopy())
        if (d.code() == proto::errc::RECOVERY_POINT_HAS_LOCKS) {
            ++locked;
            // A locked point is reported as a warning, which is why the job can still end as
            // SUCCEEDED.
            EXPECT_EQ(d.severity(), proto::Error::SEV_WARNING);
        }
    EXPECT_EQ(locked, 1);
    // Oldest first, each id followed by a comma.
    EXPECT_EQ(log.count("pointIds:" + to_string(ids[1]) + "," + to_string(ids[2]) + "," + to_string(ids[3]) + ","), 1)
        << log.text();
    auto const message = job->toMessage();
    EXPECT_EQ(UUID(message.retention().endpoint_id()), endpoint);
    EXPECT_EQ(UUID(message.retention().node_id()), server->defaultNode());
}

TEST_F(RetentionJobTest, NoPointsOrNothingMarkedDeletesNothing) {
    auto combo = std::make_shared<StorageCombo>(node());
    RetentionProvider provider(3);
    test::LogCapture log;
    // No point was ever created for a random endpoint, so the job's listing comes back empty.
    auto none = provider.start(request(UUID::random(), node()));
    ASSERT_TRUE(none.has_value());
    waitEnded(*none.value());
    EXPECT_EQ(none.value()->state(), Job::SUCCEEDED);
    // Counted before the next job starts, as that one also runs on an endpoint without points.
    EXPECT_EQ(log.count("No recovery points found when doing retention."), 1);
    auto const noneMessage = none.value()->toMessage();
    // Started without a time, the job judges as of the Start.
    auto withoutNow = request(UUID::random(), node());
    withoutNow.clear_now();
    // Taken before the start, so the job's time must lie between this moment and the check below.
    // Both bounds are in whole seconds, and the lower one leaves a second of slack.
    auto const before = std::chrono::system_clock::now();
    auto dated = provider.start(withoutNow);
    ASSERT_TRUE(dated.has_value());
    // The provider hands out the base Job; the request with the time that was filled in can be
    // reached only through RetentionJob.
    auto const now = std::dynamic_pointer_cast<RetentionJob>(dated.value())->request().now().seconds();
    EXPECT_GE(now, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    EXPECT_LE(now, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    waitEnded(*dated.value());
    // A job that found no points has no delete phase at all. The job below, which finds points but
    // marks none, does have one, with a total of 0.
    for (auto const& phase : noneMessage.retention().phases())
        EXPECT_FALSE(phase.has_delete_recovery_points());

    // The two points are the oldest and the newest, and both stay under any policy, so there is
    // nothing to mark.
    UUID const endpoint = UUID::random();
    auto const ids = dailyPoints(*combo, endpoint, 2);
    auto kept = provider.start(request(endpoint, node()));
    ASSERT_TRUE(kept.has_value());
    waitEnded(*kept.value());
    EXPECT_EQ(deletePhase(*kept.value()).total_points(), 0);
    EXPECT_EQ(log.count("RetentionJob removing recovery points"), 0);
    EXPECT_EQ(remaining(*combo, endpoint), ids);
    EXPECT_TRUE(server->requests("Repository.Delete").empty());
}

TEST_F(RetentionJobTest, ANodeThatStopsAnsweringFailsTheJobNamingThePointsLeft) {
    auto combo = std::make_shared<StorageCombo>(node());
    UUID const endpoint = UUID::random();
    auto const ids = dailyPoints(*combo, endpoint, 6);
    // The node goes away once the points to delete are known: the job announces its delete
    // phase (on its own thread) and the server stops right then.
    std::atomic<bool> stopped{false};
    // The sink sees every job event. An event that holds no job message is skipped, and so are
    // events after the first with a delete phase, since later messages still contain that phase
    // and would stop the server again.
    JobEvents::setSink([&](proto::Event const& e) {
        proto::job::Job message;
        if (!e.detail().UnpackTo(&message) || stopped) return;
        for (auto const& phase : message.retention().phases())
            if (phase.has_delete_recovery_points()) {
                stopped = true;
                server->shutdown();
            }
    });
    RetentionProvider provider(3);
    auto started = provider.start(request(endpoint, node()));
    ASSERT_TRUE(started.has_value());
    auto job = started.value();
    waitEnded(*job);
    EXPECT_EQ(job->state(), Job::FAILED);
    // Reaching the delete phase shows that the listing had worked, so the failure comes from the
    // deletes alone.
    EXPECT_EQ(deletePhase(*job).points_deleted(), 0);
    // Each of the three marked points was tried and left a warning.
    int warned = 0;
    // A single failed delete names its point under recovery_point_id; the diagnostic for the whole
    // job uses the plural key and is looked up separately below.
    for (auto const& d : job->diagnosticsCopy())
        warned += d.severity() == proto::Error::SEV_WARNING && d.details().count("recovery_point_id") == 1;
    EXPECT_EQ(warned, 3);
    bool named = false;
    for (auto const& d : job->diagnosticsCopy()) {
        auto it = d.details().find("recovery_point_ids");
        if (it != d.details().end()) {
            named = true;
            // The ids are joined oldest first with no comma after the last, unlike the log line of
            // a normal run, which ends in one.
            EXPECT_EQ(it->second, to_string(ids[1]) + "," + to_string(ids[2]) + "," + to_string(ids[3]));
        }
    }
    EXPECT_TRUE(named);
    // The sink refers to this test's stopped flag and to the fixture's server, both of which end
    // with the test.
    JobEvents::setSink(nullptr);
}

TEST_F(RetentionJobTest, OneJobPerEndpointAndNodeAndAPolicyIsRequired) {
    RetentionProvider provider(1);
    // The first job's listing hangs, so it stays running.
    server->silence("Repository.List", -1);
    UUID const endpoint = UUID::random();
    std::atomic<int> queued{0}, refused{0};
    std::vector<std::thread> threads;
    std::mutex firstMutex;
    std::shared_ptr<Job> first;
    // Six threads start the same endpoint and node at once, so the check for a running job and the
    // queuing of a new one must act as a single step. Were they separate, two threads could both
    // find nothing running.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto result = provider.start(request(endpoint, node()));
            if (result.has_value()) {
                ++queued;
                // Only a successful start writes first, but the threads run at the same time and a
                // shared_ptr must not be assigned from two of them at once.
                std::lock_guard lock(firstMutex);
                first = result.value();
            } else if (result.error().code() == proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING)) {
                ++refused;
                EXPECT_STREQ(result.error().what(), "Retention already running for endpoint.");
                EXPECT_EQ(result.error().details().at("endpoint_id"), to_string(endpoint));
                EXPECT_EQ(result.error().details().at("node_id"), to_string(server->defaultNode()));
            }
        });
    for (auto& t : threads) t.join();
    // One queued and five refused add up to all six threads, so a start that failed with some
    // other error would leave the second count short.
    EXPECT_EQ(queued.load(), 1);
    EXPECT_EQ(refused.load(), 5);

    // Another node for the same endpoint is queued.
    auto other = node();
    *other.mutable_node_id() = UUID::random();
    // The endpoint is still busy on the default node, so this start succeeds only if the node is
    // part of what is compared.
    EXPECT_TRUE(provider.start(request(endpoint, other)).has_value());

    // A new endpoint makes sure the refusal is about the policy and not about a job already
    // running.
    auto noPolicy = request(UUID::random(), node());
    noPolicy.clear_policy();
    auto refusedStart = provider.start(noPolicy);
    ASSERT_FALSE(refusedStart.has_value());
    EXPECT_EQ(refusedStart.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(refusedStart.error().what(), "policy is required");
    // The first job and the one for the other node; the refused starts left no job behind.
    EXPECT_EQ(provider.jobs().size(), 2u);
    // The provider is destroyed at the end of this body, before TearDown runs, so the server with
    // the silent listing is stopped here already.
    server->shutdown();
}

TEST_F(RetentionJobTest, CloudAccountOnlySendsTheMachinesPointsToTheRefreshService) {
    test::CloudSeam seam;
    // Points the cloud account at the test server, so the job reads the same points that the combo
    // writes through the plain node.
    seam.halvern->storageAddress = server->tlsAddress();
    auto cloud = test::cloudNode();
    *cloud.mutable_node_id() = server->defaultNode();
    auto combo = std::make_shared<StorageCombo>(node());
    UUID const endpoint = UUID::random();
    auto const ids = dailyPoints(*combo, endpoint, 4);

    RetentionProvider provider(3);
    auto r = request(endpoint, cloud);
    r.clear_policy();  // a cloud account needs none
    auto started = provider.start(r);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    waitEnded(*started.value());
    EXPECT_EQ(started.value()->state(), Job::SUCCEEDED);
    // The job ends well without asking for a single delete: on a cloud account it only reports the
    // points.
    EXPECT_TRUE(server->requests("Repository.Delete").empty());
    {
        // The service fills streams on gRPC threads, so they are read under its mutex.
        std::lock_guard lock(refresh.mutex);
        ASSERT_EQ(refresh.streams.size(), 1u);
        auto const& stream = refresh.streams[0];
        // One hello followed by the four points.
        ASSERT_EQ(stream.size(), 5u);
        EXPECT_EQ(UUID(stream[0].hello().storage_node_id()), server->defaultNode());
        EXPECT_EQ(stream[0].hello().action(), proto::refresh::SetStorageNodeRecoveryPoint::Hello::REFRESH_MACHINE_RPS);
        // Compared as a set, because the order in which points are sent is not part of what is
        // checked.
        std::set<UUID> sent;
        for (std::size_t i = 1; i < stream.size(); ++i) sent.insert(UUID(stream[i].recovery_point().id()));
        EXPECT_EQ(sent, std::set<UUID>(ids.begin(), ids.end()));
    }

    // A refresh service that refuses is only a warning.
    refresh.answer = grpc::Status(grpc::StatusCode::UNAVAILABLE, "director away");
    test::LogCapture log;
    // The same request is accepted again because the earlier job for this endpoint and node has
    // ended.
    auto again = provider.start(r);
    ASSERT_TRUE(again.has_value());
    waitEnded(*again.value());
    EXPECT_EQ(again.value()->state(), Job::SUCCEEDED);
    EXPECT_EQ(log.count("Failed to send refresh of recovery point(s) for machine"), 1);

    // An agent without a director has no refresh service: nothing is sent, nothing warned.
    auto* config = StartupConfig::instance();
    config->directorAddress.clear();
    // A second capture, so that the warning of the job before does not count here.
    test::LogCapture quiet;
    auto alone = provider.start(r);
    ASSERT_TRUE(alone.has_value());
    waitEnded(*alone.value());
    EXPECT_EQ(alone.value()->state(), Job::SUCCEEDED);
    EXPECT_EQ(quiet.count("Failed to send refresh of recovery point(s) for machine"), 0);
    EXPECT_EQ(quiet.count("Failed to refresh cache"), 0);
    EXPECT_EQ(quiet.count("No director address: recovery points of the machine not posted"), 1);
    // The configuration is shared by the process, so the address is put back.
    config->directorAddress = "127.0.0.1";
}
