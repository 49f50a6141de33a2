// Retention through this system's own Repository and StorageNode services over real
// repositories on local-directory nodes.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/storage/storagecombo.h"
#include "common/config/channel.h"
#include "common/recoverypointlock.h"
#include "provider/maintenance/retention.h"
#include "service/repositoryfixture.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

class RetentionServicesTest : public test::RepositoryFixture {
protected:
    proto::storage::StorageNode node() const {
        proto::storage::StorageNode d;
        *d.mutable_node_id() = nodeId;
        d.mutable_server()->set_address("127.0.0.1:" + std::to_string(server->port()));
        d.mutable_server()->set_insecure(true);
        return d;
    }
    // One point a day at noon from 1 March 2026 on.
    std::vector<UUID> dailyPoints(UUID const& set, int n) {
        std::vector<UUID> ids;
        for (int d = 0; d < n; ++d) {
            google::protobuf::Timestamp time;
            // 1772366400 is 2026-03-01 12:00:00 UTC and 86400 is one day, so ids[d] is the point
            // of March d + 1: ids[3] belongs to 4 March.
            time.set_seconds(1772366400 + 86400 * d);
            // The creation time is passed in explicitly, so points made within moments of each
            // other still lie a day apart for the policy.
            ids.emplace_back(test::must(repository->Create(set, {finishedImage()}, nodeId, {}, time)).id());
        }
        return ids;
    }
    // Looks at the state every 5 ms up to 12000 times, so it gives up after roughly a minute. FAIL
    // leaves only this helper; the test goes on, and its own check of the state reports a job that
    // is still running.
    static void waitEnded(Job& job) {
        for (int i = 0; i < 12000; ++i) {
            auto s = job.state();
            if (s == Job::SUCCEEDED || s == Job::FAILED || s == Job::CANCELED) return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "job did not end";
    }
};

} // namespace

TEST_F(RetentionServicesTest, LeavesExactlyTheKeptPointsAndTheLockedOne) {
    UUID const set = UUID::random();
    auto const ids = dailyPoints(set, 7);
    auto combo = std::make_shared<StorageCombo>(node());

    proto::retention::StartRequest r;
    *r.mutable_endpoint_id() = set;
    *r.mutable_storage_node() = node();
    // Daily 2 as of 12 March: points 1, 6 and 7 are kept, 2 to 5 given up; 4 is locked.
    r.mutable_policy()->set_retained_daily_count(2);
    r.mutable_now()->set_seconds(1772366400 + 86400 * 11);

    RetentionProvider provider(3);
    std::shared_ptr<Job> job;
    {
        // The lock has to outlive waitEnded, since the job may reach the fourth point at any
        // moment until it ends. It is released at the closing brace.
        RecoveryPointLock lock(combo, ids[3]);
        auto started = provider.start(r);
        ASSERT_TRUE(started.has_value()) << started.error().what();
        job = started.value();
        waitEnded(*job);
    }
    EXPECT_EQ(job->state(), Job::SUCCEEDED);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Indices count from 0: the policy keeps 0, 5 and 6, and only the lock saves 3.
        bool const kept = i == 0 || i == 3 || i == 5 || i == 6;
        EXPECT_EQ(pointExists(ids[i]), kept) << i;
    }
    // Starting from -1 tells a message with no delete phase from a phase that deleted nothing.
    int deleted = -1, locked = 0;
    auto const message = job->toMessage();
    for (auto const& phase : message.retention().phases())
        if (phase.has_delete_recovery_points()) deleted = static_cast<int>(phase.delete_recovery_points().points_deleted());
    for (auto const& d : message.diagnostics()) locked += d.code() == proto::errc::RECOVERY_POINT_HAS_LOCKS;
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(locked, 1);
}
