// The replication check, the job queue's order and conflicts, the point lock, the check threads
// and the provider's monitor entries, over two storage sites on loopback.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/jobs/jobfixture.h"
#include "provider/replication/replication.h"
#include "provider/replication/replicationjob.h"
#include "provider/replication/replicationjobqueue.h"
#include "provider/replication/replicationsites.h"
#include "service/monitor.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace pr = zorv::proto::replication;

namespace {

class ReplicationCheckTest : public test::ReplicationSites {
protected:
    void SetUp() override {
        ReplicationSites::SetUp();
        makeSites({}, {});
    }
    // A point of one small finished image on the site, created at the given second.
    proto::repository::RecoveryPoint point(test::Site& site, std::int64_t seconds) {
        UUID const image = site.writeImage(endpoint, std::string(8192, static_cast<char>('a' + seconds % 26)), UUID::null);
        return site.makePoint(endpoint, {image}, seconds);
    }
    std::vector<UUID> pointIds(std::vector<std::shared_ptr<ReplicationJob>> const& jobs) {
        std::vector<UUID> out;
        for (auto const& j : jobs) out.push_back(j->recoveryPointID());
        return out;
    }
    static std::vector<std::string> threadNames() {
        std::vector<std::string> names;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (auto* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                names.push_back(name);
            }
            ::closedir(d);
        }
        return names;
    }
    // A destination no listing ever reaches: nothing listens on its port.
    proto::storage::StorageNode unreachable() const {
        proto::storage::StorageNode d = destination->description();
        d.mutable_server()->set_address("127.0.0.1:1");
        return d;
    }
};

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 6000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

} // namespace

// The check as one table: which points each type selects, given what the destination holds.
TEST_F(ReplicationCheckTest, CheckSelectsPointsByType) {
    auto const p1 = point(*source, 1770000000);
    auto const p2 = point(*source, 1770003600);
    auto const p3 = point(*source, 1770007200);
    ReplicationProvider provider;

    struct Case {
        char const* name;
        pr::StartRequest::ReplicationType type;
        std::vector<UUID> expected;
    };
    std::vector<Case> const before = {
        {"latest", pr::StartRequest::LATEST, {UUID(p3.id())}},
        {"sync, oldest first", pr::StartRequest::SYNC, {UUID(p1.id()), UUID(p2.id()), UUID(p3.id())}},
        // No retained counts: the first and the last point are kept.
        {"retention policy", pr::StartRequest::RETENTION_POLICY, {UUID(p1.id()), UUID(p3.id())}},
    };
    for (auto const& c : before) {
        auto made = provider.makeJobs(request(c.type));
        ASSERT_TRUE(made.has_value()) << c.name;
        EXPECT_EQ(pointIds(*made), c.expected) << c.name;
    }

    // The destination holds p2: SYNC skips it and everything older; LATEST still wants p3.
    {
        auto made = provider.makeJobs(request(pr::StartRequest::SYNC));
        ASSERT_TRUE(made.has_value());
        ASSERT_EQ(made->size(), 3u);
        (*made)[1]->setUpdateCallback({});
        (*made)[1]->executeInCurrentThread();
        ASSERT_EQ((*made)[1]->state(), Job::SUCCEEDED);
    }
    std::vector<Case> const after = {
        {"sync after p2", pr::StartRequest::SYNC, {UUID(p3.id())}},
        {"latest after p2", pr::StartRequest::LATEST, {UUID(p3.id())}},
    };
    for (auto const& c : after) {
        auto made = provider.makeJobs(request(c.type));
        ASSERT_TRUE(made.has_value()) << c.name;
        EXPECT_EQ(pointIds(*made), c.expected) << c.name;
    }

    try {
        (void)provider.makeJobs(request(pr::StartRequest::TYPE_UNSPECIFIED));
        ADD_FAILURE() << "an unspecified type makes no jobs";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    }
}

// A Start answers at once with no jobs; the check then queues them, or posts an Alert when it
// fails (an unspecified type: BAD_PARAMETER).
TEST_F(ReplicationCheckTest, StartQueuesJobsOrPostsAnAlert) {
    point(*source, 1770000000);
    point(*source, 1770003600);
    test::EventRecorder events;
    ReplicationProvider provider;

    auto started = provider.start(request(pr::StartRequest::TYPE_UNSPECIFIED));
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->empty());
    ASSERT_TRUE(eventually([&] {
        for (auto const& e : events.events())
            if (e.detail().Is<proto::Alert>()) return true;
        return false;
    }));
    for (auto const& e : events.events()) {
        proto::Alert alert;
        if (!e.detail().UnpackTo(&alert) || !e.detail().Is<proto::Alert>()) continue;
        EXPECT_EQ(alert.alert_type(), proto::Alert::REPLICATION);
        EXPECT_EQ(alert.error().code(), proto::errc::BAD_PARAMETER);
        EXPECT_EQ(alert.error().details().at("target"), to_string(destination->node));
        EXPECT_EQ(e.event_type(), proto::Event::CREATED);
    }

    ASSERT_TRUE(eventually([&] { return provider.activeCheckCount() == 0; }));
    started = provider.start(request(pr::StartRequest::SYNC));
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->empty());
    // A listing that meets a point being created may fail; the poll asks again.
    ASSERT_TRUE(eventually([&] {
        try {
            return destination->points(endpoint).size() == 2;
        } catch (std::exception const&) {
            return false;
        }
    }));
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

// A second Start while the first check of the endpoint and destination is pending is refused;
// the checks run on the destination's own thread; shutdown stops a check that waits for the
// destination's listing, and wait returns true.
TEST_F(ReplicationCheckTest, OneCheckPerEndpointAndDestinationOnItsThread) {
    point(*source, 1770000000);
    ReplicationProvider provider;
    auto r = request(pr::StartRequest::SYNC);
    *r.mutable_destination() = unreachable();

    auto const began = std::chrono::steady_clock::now();
    ASSERT_TRUE(provider.start(r).has_value());
    auto second = provider.start(r);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), proto::make_error_code(proto::errc::REPLICATION_CHECK_RUNNING));
    EXPECT_EQ(second.error().details().find("endpoint_id")->second, to_string(endpoint));
    EXPECT_EQ(second.error().details().find("node_id")->second, to_string(destination->node));

    // Another endpoint to the same destination is accepted; its check waits behind the first.
    auto other = r;
    *other.mutable_endpoint_id() = UUID::random();
    ASSERT_TRUE(provider.start(other).has_value());

    std::string const name = "RS" + to_string(destination->node).substr(0, 8);
    ASSERT_TRUE(eventually([&] {
        auto names = threadNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }));
    ASSERT_TRUE(eventually([&] { return provider.activeCheckCount() == 1; }));

    {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        auto const& entry = document.json["replication_provider"][to_string(destination->node)];
        EXPECT_GE(entry["start_count"].get<int>(), 2);
        EXPECT_EQ(entry["active_endpoints"].size(), 2u);
        EXPECT_TRUE(entry.contains("request"));
    }

    // The running check stops retrying and ends. A check still waiting behind it never runs,
    // so its endpoint stays registered and the wait gives up at its deadline; under load the
    // first check may have ended already (the listing's retries gave up) and the second run.
    provider.shutdown(std::chrono::system_clock::now() + 3s);
    EXPECT_EQ(provider.activeCheckCount(), 0);
    std::size_t registered = 0;
    {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        registered = document.json["replication_provider"][to_string(destination->node)]["active_endpoints"].size();
    }
    EXPECT_LE(registered, 1u);
    EXPECT_EQ(provider.wait(std::chrono::system_clock::now() + 100ms), registered == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    auto late = provider.start(request(pr::StartRequest::SYNC));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code(), proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
}

// Shutdown while a check retries the destination's listing: the retries stop, the check ends
// and wait returns true well before the deadline.
TEST_F(ReplicationCheckTest, ShutdownStopsACheckWaitingForTheDestination) {
    point(*source, 1770000000);
    ReplicationProvider provider;
    auto r = request(pr::StartRequest::SYNC);
    *r.mutable_destination() = unreachable();
    ASSERT_TRUE(provider.start(r).has_value());
    ASSERT_TRUE(eventually([&] { return provider.activeCheckCount() == 1; }));
    auto const began = std::chrono::steady_clock::now();
    provider.shutdown(std::chrono::system_clock::now() + 60s);
    EXPECT_TRUE(provider.wait(std::chrono::system_clock::now() + 1s));
    EXPECT_EQ(provider.activeCheckCount(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

// The request kept in the monitor document carries no secret of a cloud destination.
TEST_F(ReplicationCheckTest, MonitorRequestHasNoSecrets) {
    point(*source, 1770000000);
    ReplicationProvider provider;
    auto r = request(pr::StartRequest::SYNC);
    auto* cloud = r.mutable_destination()->mutable_zorv_cloud();
    cloud->set_api_url("https://127.0.0.1:1");
    cloud->set_api_token("token-secret-4711");
    cloud->set_password("password-secret-4712");
    cloud->set_username("someone");
    test::EventRecorder events;
    ASSERT_TRUE(provider.start(r).has_value());
    ASSERT_TRUE(eventually([&] { return provider.activeCheckCount() == 0 && !events.events().empty(); }));
    auto& document = MonitorService::data();
    std::lock_guard lock(document.mutex);
    auto const text = document.json["replication_provider"][to_string(destination->node)]["request"].dump();
    EXPECT_NE(text.find("someone"), std::string::npos) << text;
    EXPECT_EQ(text.find("token-secret-4711"), std::string::npos) << text;
    EXPECT_EQ(text.find("password-secret-4712"), std::string::npos) << text;
}

// The source point is locked from the job's construction: it cannot be deleted while the job
// waits, and is unlocked when the job is dropped.
TEST_F(ReplicationCheckTest, SourcePointLockedWhileTheJobLives) {
    auto const p = point(*source, 1770000000);
    ReplicationProvider provider;
    auto made = provider.makeJobs(request(pr::StartRequest::SYNC));
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->size(), 1u);
    auto c = source->combo();
    auto refused = c->DeleteRecoveryPoint(UUID(p.id()));
    EXPECT_FALSE(refused.has_value()) << "a locked point stays";
    ASSERT_TRUE(c->QueryRecoveryPoint(UUID(p.id())).has_value());
    EXPECT_EQ(c->QueryRecoveryPoint(UUID(p.id()))->locks_size(), 1);
    made->clear();
    EXPECT_EQ(c->QueryRecoveryPoint(UUID(p.id()))->locks_size(), 0);
}

// Equal creation times order by job id, byte by byte unsigned: 0x7f before 0x80.
TEST(ReplicationOrder, OldestPointFirstThenJobIdUnsigned) {
    auto at = [](std::int64_t s, std::int32_t n) {
        google::protobuf::Timestamp t;
        t.set_seconds(s);
        t.set_nanos(n);
        return t;
    };
    UUID const low("7f000000-0000-4000-8000-000000000000");
    UUID const high("80000000-0000-4000-8000-000000000000");
    struct Case {
        google::protobuf::Timestamp a;
        UUID aId;
        google::protobuf::Timestamp b;
        UUID bId;
        bool before;
    };
    std::vector<Case> const cases = {
        {at(10, 0), high, at(11, 0), low, true},
        {at(11, 0), low, at(10, 0), high, false},
        {at(10, 1), low, at(10, 2), high, true},
        {at(10, 0), low, at(10, 0), high, true},
        {at(10, 0), high, at(10, 0), low, false},
        {at(10, 0), low, at(10, 0), low, false},
        {google::protobuf::Timestamp(), high, at(0, 1), low, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(replicationJobBefore(cases[i].a, cases[i].aId, cases[i].b, cases[i].bId), cases[i].before) << i;
}

namespace {

// The queue's pick on jobs placed by hand, without its workers.
class ProbeQueue : public ReplicationJobQueue {
public:
    ProbeQueue() : ReplicationJobQueue(1) {}
    std::shared_ptr<ReplicationJob> pick() {
        auto it = nextJobLocked();
        if (it == pending.end()) return nullptr;
        return std::static_pointer_cast<ReplicationJob>(*it);
    }
    using ReplicationJobQueue::pending;
    using ReplicationJobQueue::running;
};

} // namespace

// The oldest point first; a running job of the same endpoint and destination holds a waiting
// one back whatever its source; other endpoints or destinations do not.
TEST_F(ReplicationCheckTest, QueuePicksOldestWithoutConflict) {
    auto const real = point(*source, 1770000000);
    UUID const e1 = UUID::random(), e2 = UUID::random(), d1 = UUID::random(), d2 = UUID::random();
    auto const elsewhere = point(*destination, 1770000000);
    auto job = [&](UUID const& e, UUID const& d, std::int64_t seconds, bool fromDestinationSite = false) {
        auto r = request(pr::StartRequest::SYNC);
        *r.mutable_endpoint_id() = e;
        *r.mutable_destination()->mutable_node_id() = d;
        auto p = fromDestinationSite ? elsewhere : real;
        if (fromDestinationSite) *r.mutable_source() = destination->description();
        p.mutable_create_time()->set_seconds(seconds);
        return std::make_shared<ReplicationJob>(r, p, proto::job::UpdateConfig());
    };

    ProbeQueue queue;
    EXPECT_EQ(queue.pick(), nullptr) << "empty";

    auto newer = job(e1, d1, 200);
    auto older = job(e1, d1, 100);
    queue.pending = {newer, older};
    EXPECT_EQ(queue.pick(), older);

    // older runs: newer (same endpoint and destination) waits; a later job of e2 goes first.
    queue.pending = {newer};
    queue.running[older->id()] = older;
    EXPECT_EQ(queue.pick(), nullptr) << "conflict only";
    auto otherEndpoint = job(e2, d1, 300);
    auto otherDestination = job(e1, d2, 400);
    queue.pending = {newer, otherEndpoint, otherDestination};
    EXPECT_EQ(queue.pick(), otherEndpoint);
    queue.pending = {newer, otherDestination};
    EXPECT_EQ(queue.pick(), otherDestination);

    // The source node plays no part.
    auto fromElsewhere = job(e1, d1, 50, true);
    EXPECT_NE(fromElsewhere->sourceID(), older->sourceID());
    queue.pending = {fromElsewhere};
    EXPECT_EQ(queue.pick(), nullptr);

    queue.running.clear();
    queue.pending = {newer, fromElsewhere};
    EXPECT_EQ(queue.pick(), fromElsewhere);
    queue.pending.clear();
}
