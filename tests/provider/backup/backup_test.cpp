/*
 * Checks how a backup dispatcher routes start requests to a child provider, refuses duplicates and
 * drops children that are switched off. The fixture's factory builds a real local child whose jobs
 * block on a shared latch, so an accepted backup stays unfinished until the test opens that latch.
 * A test calls make(), then configure(), then start(), and reads from the recorded job what the
 * dispatcher passed down. The latch has to open before its dispatcher is destroyed or waited for,
 * since a held job does not return before that.
 */
#include "provider/backup/backup.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "client/storage/testserver.h"
#include "provider/jobs/jobfixture.h"
#include "os/errors/error.h"

// The request kinds are deprecated in the schema, yet still what callers send.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace zorv;
using namespace std::chrono_literals;
using Request = proto::backup::StartRequest;

namespace {

// The tests' own backup job: it waits until the test lets it end.
class HeldBackupJob : public Job {
public:
    // The source parameter hides the member of the same name, so the move empties the
    // constructor's own copy. The latch is shared, which keeps it alive for this job after the
    // fixture has replaced its own.
    HeldBackupJob(Request const& request, proto::job::UpdateConfig const& config, UUID const& id,
                  LocalBackupProvider::BackupSource source, std::shared_ptr<test::Latch> release)
        : Job(config, id), request(request), source(std::move(source)), m_release(std::move(release)) {}
    // Takes the endpoint from the source handed to the job, because a request without a source
    // carries no machine id.
    void addDetailLocked(proto::job::Job& message) const override {
        *message.mutable_backup()->mutable_endpoint_id() = source.machineId;
    }
    // Blocks the thread that runs the job. Nothing here looks at a cancel, so only the latch ends
    // the wait.
    ex::expected<void> run() override {
        m_release->wait();
        return {};
    }
    Request request;
    LocalBackupProvider::BackupSource source;

private:
    std::shared_ptr<test::Latch> m_release;
};

class BackupDispatchTest : public ::testing::Test {
protected:
    // The short channel wait keeps an unreachable peer from stalling a test. It outlives the
    // fixture object, so TearDown sets the wait to 30s again.
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        proto::detail::setChannelReadyWait(200ms);
    }
    void TearDown() override {
        // Opened before the reset, because a job still held in run() could keep the provider's
        // destruction waiting.
        release->open();
        provider.reset();
        proto::detail::setChannelReadyWait(30s);
    }

    // A new dispatcher (the previous one's jobs are let go first) and a new latch for its jobs.
    BackupProvider& make() {
        release->open();
        provider.reset();
        // The old latch is open by now. Jobs given that one would end at once, and the duplicate
        // checks would find nothing running.
        release = std::make_shared<test::Latch>();
        provider = std::make_unique<BackupProvider>(factories());
        return *provider;
    }

    // Sets the local factory alone, so no other kind has a child to go to. The lambdas capture the
    // fixture, which must therefore outlive the provider; TearDown sees to that by resetting it.
    BackupProvider::ChildFactories factories() {
        BackupProvider::ChildFactories f;
        f.local = [this](int concurrency) {
            auto make = [this](Request const& r, proto::job::UpdateConfig const& c, UUID const& id,
                               LocalBackupProvider::BackupSource const& s) -> std::shared_ptr<Job> {
                // The latch is read through the fixture when the job is made, not when the factory
                // was, so a job gets the latch current at its start.
                auto job = std::make_shared<HeldBackupJob>(r, c, id, s, release);
                // Starts may come from several threads at once, as in the concurrent test.
                std::lock_guard lock(madeMutex);
                made.push_back(job);
                return job;
            };
            // Counts children made, not jobs. Tests use it to show that a child is created on
            // demand and that racing starts share one.
            ++localChildren;
            return std::make_shared<LocalBackupProvider>(concurrency, make);
        };
        return f;
    }
    // Writes the flags under the provider's own lock and does no more: a child is made or removed
    // by the next start(), not here. The parameter hides the fixture's member of the same name.
    void configure(BackupProvider& provider, bool local, bool vmware, bool hyperv) {
        std::lock_guard lock(provider.mutex);
        provider.config.set_local_enabled(local);
        provider.config.set_vmware_enabled(vmware);
        provider.config.set_hyperv_enabled(hyperv);
    }
    static Request localRequest(UUID const& machine) {
        Request r;
        // Called for its side effect: touching the empty message is what selects the local kind.
        r.mutable_local();
        *r.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
        return r;
    }
    std::shared_ptr<HeldBackupJob> lastMade() {
        std::lock_guard lock(madeMutex);
        return made.empty() ? nullptr : made.back();
    }

    test::TempRoot root;
    std::shared_ptr<test::Latch> release = std::make_shared<test::Latch>();
    std::unique_ptr<BackupProvider> provider;
    std::mutex madeMutex;
    // Jobs in the order they were made. make() does not clear the list, and its references keep
    // finished jobs readable after their provider is gone.
    std::vector<std::shared_ptr<HeldBackupJob>> made;
    std::atomic<int> localChildren{0};
};

// A success gives a default Error, so a test that expects a refusal fails on its checks instead of
// calling error() on a value.
Error errorOf(ex::expected<std::shared_ptr<Job>> const& result) {
    return result.has_value() ? Error() : result.error();
}

} // namespace

TEST_F(BackupDispatchTest, StartIsRoutedByRequestKindAndSettings) {
    struct Case {
        char const* name;
        bool local, vmware, hyperv;
        char kind;  // 'l'ocal, 'v'sphere, 'h'yperv, 'n'one
        bool queued;
    };
    // The vsphere row has both local and vmware on and still expects a refusal: the fixture sets
    // no vmware factory, and the enabled local child must not take a request of another kind.
    for (auto const& c : std::vector<Case>{
             {"all off", false, false, false, 'l', false},
             {"local on, local request", true, false, false, 'l', true},
             {"local on, vsphere request", true, true, false, 'v', false},
             {"local on, hyperv request", true, false, true, 'h', false},
             {"local on, no kind", true, false, false, 'n', false},
             {"only vmware on, local request", false, true, false, 'l', false},
         }) {
        SCOPED_TRACE(c.name);
        // One capture for each row, so the counts of 1 below are not carried over from an earlier
        // row.
        test::LogCapture log;
        auto& provider = make();
        configure(provider, c.local, c.vmware, c.hyperv);
        Request r = localRequest(UUID::random());
        // The kinds share a oneof, so choosing another one drops the local kind set by
        // localRequest(). Clearing it leaves a request that has a source but no kind.
        if (c.kind == 'v') r.mutable_vsphere();
        if (c.kind == 'h') r.mutable_hyperv();
        if (c.kind == 'n') r.clear_request();
        auto result = provider.start(r);
        if (c.queued) {
            ASSERT_TRUE(result.has_value());
            ASSERT_TRUE(result.value());
            EXPECT_EQ(provider.jobs().size(), 1u);
            EXPECT_EQ(log.count("Local backup provider start requested"), 1);
            EXPECT_EQ(log.count("LocalBackupJob queued"), 1);
        } else {
            auto error = errorOf(result);
            EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
            EXPECT_STREQ(error.what(), "No backup provider could take the request");
            EXPECT_TRUE(provider.jobs().empty());
        }
        // The warning follows the setting, not the request or its outcome, so it is expected once
        // in the refused hyperv row and in no other.
        EXPECT_EQ(log.count("HyperV backup supported only on Windows, yet it is enabled."), c.hyperv ? 1 : 0);
        release->open();
    }
}

TEST_F(BackupDispatchTest, ShutdownRefusesLaterStartsAndTouchesNoChild) {
    auto& provider = make();
    configure(provider, true, false, false);
    provider.shutdown(BackupProvider::Deadline::max());
    auto error = errorOf(provider.start(localRequest(UUID::random())));
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
    EXPECT_STREQ(error.what(), "");
    // Zero shows that the refusal comes before routing, since routing an enabled local request
    // would have created the child.
    EXPECT_EQ(localChildren.load(), 0);
}

TEST_F(BackupDispatchTest, DeprecatedFieldsAreUpgradedIntoTheDestination) {
    auto& provider = make();
    configure(provider, true, false, false);
    test::LogCapture log;
    Request r = localRequest(UUID::random());
    UUID const node = UUID::random();
    r.mutable_storage_server_deprecated()->set_address("10.1.2.3:40051");
    *r.mutable_node_id_deprecated() = node;
    // A cloud target already there gives way to the server.
    r.mutable_destination()->mutable_zorv_cloud()->set_username("ann");
    ASSERT_TRUE(provider.start(r).has_value());
    // The upgrade is checked on the job's copy of the request, which is what the dispatcher passed
    // on.
    auto job = lastMade();
    ASSERT_TRUE(job);
    auto const& destination = job->request.destination();
    EXPECT_TRUE(destination.has_server());
    EXPECT_FALSE(destination.has_zorv_cloud());
    EXPECT_EQ(destination.server().address(), "10.1.2.3:40051");
    EXPECT_EQ(UUID(destination.node_id()), node);
    auto const text = log.text();
    auto server = text.find("Upgrading deprecated 'server' to 'destination' form.");
    auto nodeId = text.find("Upgrading deprecated 'node_id' to 'destination' form.");
    ASSERT_NE(server, std::string::npos);
    ASSERT_NE(nodeId, std::string::npos);
    EXPECT_LT(server, nodeId);
}

TEST_F(BackupDispatchTest, RequestWithoutSourceUsesTheAgentsOwnNodeId) {
    auto& provider = make();
    configure(provider, true, false, false);
    test::LogCapture log;
    Request r;
    r.mutable_local();
    ASSERT_TRUE(provider.start(r).has_value());
    EXPECT_EQ(log.count("Using deprecated Local backup StartRequest"), 1);
    ASSERT_TRUE(lastMade());
    EXPECT_EQ(lastMade()->source.machineId, StartupConfig::instance()->serviceNodeId);
    // And the running check uses that id as the endpoint.
    auto error = errorOf(provider.start(r));
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING));
    EXPECT_EQ(error.details().at("endpoint_id"), to_string(StartupConfig::instance()->serviceNodeId));
}

TEST_F(BackupDispatchTest, SecondBackupOfTheSameMachineIsRefusedUntilTheFirstEnds) {
    auto& provider = make();
    configure(provider, true, false, false);
    UUID const machine = UUID::random();
    auto first = provider.start(localRequest(machine));
    ASSERT_TRUE(first.has_value());
    // Kept so that the refusal can be matched to the very job that blocks the machine.
    auto const firstId = first.value()->id();

    auto error = errorOf(provider.start(localRequest(machine)));
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING));
    EXPECT_STREQ(error.what(), "Backup already running for endpoint.");
    EXPECT_EQ(error.severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(error.details().at("endpoint_id"), to_string(machine));
    EXPECT_EQ(error.details().at("job_id"), to_string(firstId));

    // Another machine is not held up.
    EXPECT_TRUE(provider.start(localRequest(UUID::random())).has_value());

    release->open();
    // Opening the latch returns before the job has left the provider's list, so this polls for at
    // most 2000 * 5 ms = 10 s.
    for (int i = 0; i < 2000 && !provider.jobs().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(provider.jobs().empty());
    EXPECT_TRUE(provider.start(localRequest(machine)).has_value());
}

TEST_F(BackupDispatchTest, ConcurrentStartsOfOneMachineQueueOneJob) {
    auto& provider = make();
    configure(provider, true, false, false);
    UUID const machine = UUID::random();
    // Any other error adds to neither counter, so the expected 1 and 7 also prove that the eight
    // threads saw no third outcome.
    std::atomic<int> queued{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto result = provider.start(localRequest(machine));
            if (result.has_value()) ++queued;
            else if (result.error().code() == proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING)) ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(queued.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(provider.jobs().size(), 1u);
    EXPECT_EQ(localChildren.load(), 1);
}

TEST_F(BackupDispatchTest, ChildSwitchedOffFinishesItsJobsAndAggregatesStaySafe) {
    auto& provider = make();
    configure(provider, true, false, false);
    ASSERT_TRUE(provider.start(localRequest(UUID::random())).has_value());
    // The job must have entered its running state, so that the removal below meets a running job
    // and not one still queued.
    for (int i = 0; i < 2000 && lastMade()->state() != Job::RUNNING; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lastMade()->state(), Job::RUNNING);
    // Readers walk the children while a Start removes the local one.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            (void)provider.jobs();
            // A random id matches no job, so this walks the children without changing the outcome.
            provider.removeFromQueue(UUID::random());
        }
    });
    configure(provider, false, false, false);
    // The start below blocks until the removed child's job has ended, so the latch must be opened
    // from another thread. The 50 ms give that start time to reach its wait first; opening the
    // latch after it on this thread would hang.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release->open();
    });
    auto error = errorOf(provider.start(localRequest(UUID::random())));
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errc::UNIMPLEMENTED));
    // The Start returned only once the removed child's job had ended.
    auto const ended = lastMade()->state();
    // Which end state the job reaches is left open, as the removal may cancel it before the latch
    // opens. What counts is that it is over.
    EXPECT_TRUE(ended == Job::SUCCEEDED || ended == Job::FAILED || ended == Job::CANCELED) << ended;
    stop = true;
    reader.join();
    releaser.join();
    EXPECT_TRUE(provider.children().empty());
    // With no children left there is nothing to wait for, so even an unlimited deadline returns.
    EXPECT_TRUE(provider.wait(BackupProvider::Deadline::max()));
}

// The seed check against a destination of the server kind: the points are listed and the
// start goes on whatever the list holds.
TEST_F(BackupDispatchTest, SeedCheckOnAServerDestinationListsThePointsAndGoesOn) {
    test::TestStorageServer server;
    auto& provider = make();
    configure(provider, true, false, false);
    Request r = localRequest(UUID::random());
    r.set_check_seed(true);
    *r.mutable_destination() = test::serverNode(server.insecureAddress(), true, {}, server.defaultNode());
    ASSERT_TRUE(provider.start(r).has_value());
    // No point was written to this server, yet the start was accepted: for this kind of
    // destination an empty list does not mean a drive in transit.
    EXPECT_EQ(server.requests("Repository.List").size(), 1u);

    // Without check_seed nothing is asked.
    server.clearRequests();
    // A new machine, because the first one's job is still held and a second start for it would be
    // refused as a duplicate.
    Request plain = localRequest(UUID::random());
    *plain.mutable_destination() = r.destination();
    ASSERT_TRUE(provider.start(plain).has_value());
    EXPECT_TRUE(server.requests("Repository.List").empty());
}
