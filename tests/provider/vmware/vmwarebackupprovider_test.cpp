/*
 * Exercises the VMware backup provider against a fake vSphere service and a test storage server:
 * which requests it takes, which queue a job lands in, and how jobs end on cancel, shutdown or
 * destruction. Start returns before a dispatcher thread has chosen the queue, so tests freeze a
 * job at one of two points. The static dispatch hook holds it before it is queued, and the
 * fixture's gate holds it once it runs and waits for a vSphere task. Whatever is held must be
 * released before the provider can stop, which sets the order of steps in TearDown and in tests
 * that run shutdown on another thread.
 */
#include "provider/vmware/backup/provider.h"

#include <google/protobuf/timestamp.pb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client/storage/combofixture.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/logcapture.h"
#include "provider/jobs/jobend.h"
#include "provider/jobs/jobfixture.h"
#include "provider/vmware/backup/job.h"
#include "service/monitor.h"
#include "provider/vmware/vspherefixture.h"

// The older request form is deprecated in the schema, yet still what some callers send.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace zorv;
using namespace std::chrono_literals;
namespace vm = zorv::proto::vmware;
using Request = proto::backup::StartRequest;
using Task = vm::QueryTaskResponse;

namespace {

// Gives a default Error for a success, so a test can compare the code directly without calling
// error() on a result that holds a value.
Error errorOf(ex::expected<std::shared_ptr<Job>> const& result) {
    return result.has_value() ? Error() : result.error();
}

// Holds one destination node and at most one provider, which a test builds with make() after
// setting up what vSphere and the storage node should answer.
class VMwareBackupProviderTest : public test::VSphereFixture {
protected:
    void SetUp() override {
        VSphereFixture::SetUp();
        destination = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        // Every task a job waits for stays running while the gate is shut: a job that gets that
        // far stays RUNNING in its queue.
        VMwareBackupJob::setPause([this](std::chrono::seconds) { gate.wait(); });
        // No success is scripted, so a job that reaches its task polls ends by being cancelled,
        // not by finishing its backup.
        std::deque<test::FakeVSphere::QueryStep> running(2000, test::taskState(Task::TASK_RUNNING));
        service.script(running);
        service.changeTrackingReply.set_change_tracking_enabled(false);
    }
    void TearDown() override {
        // Held jobs end at their next task poll.
        if (provider)
            for (auto const& job : provider->jobs()) job->cancel();
        // Opened only after the cancels: a job woken earlier would go on polling through the
        // scripted TASK_RUNNING answers.
        gate.open();
        // The hook is static and the tests' lambdas capture locals of their bodies by reference,
        // so it must not carry over into the next test.
        VMwareBackupProvider::setDispatchHook({});
        if (provider) provider->shutdown(JobProvider<proto::backup::Config>::Deadline::max());
        provider.reset();
        VSphereFixture::TearDown();
    }

    // Replaces any earlier provider; the returned reference is valid until the fixture's pointer
    // is reset. The argument is how many jobs the full queue runs at once, so with 1 a second full
    // backup waits.
    VMwareBackupProvider& make(int full = 1) {
        provider = std::make_unique<VMwareBackupProvider>(full);
        return *provider;
    }
    // Lists one machine for the instance id.
    void listMachine(UUID const& instance, std::string const& moid = "vm-42") {
        // Entries add up across calls and must be there before start. Several tests list one
        // random instance id and request another, and still expect a job; with an empty list start
        // answers MACHINE_NOT_FOUND.
        auto* data = service.listReply.add_vm_datas();
        data->set_name("web");
        data->set_moid(moid);
        *data->mutable_instance_id() = instance;
    }
    Request request(UUID const& machine, UUID const& instance) const {
        Request r;
        *r.mutable_destination() = destination;
        // Touching the mutable accessor marks the request as vSphere without filling anything in;
        // the machine and the login profile travel in the source instead, which is the newer
        // request form.
        r.mutable_vsphere();
        auto* m = r.mutable_source()->mutable_machine();
        *m->mutable_machine_id() = machine;
        m->set_external_id(to_string(instance));
        *r.mutable_source()->mutable_vmware() = profile;
        return r;
    }
    // Gives the machine a chain on the storage node, which is what sends its next backup to the
    // incremental queue. The image is finished without a block written; its size is 1 << 20 =
    // 1048576 bytes, or 16 blocks of 65536.
    void addPoint(UUID const& machine) {
        StorageCombo combo(destination);
        proto::storage::CreateRequest r;
        *r.mutable_endpoint_id() = machine;
        *r.mutable_volume_id() = UUID::random();
        r.set_size(1 << 20);
        r.set_block_size(65536);
        (*r.mutable_attributes()->mutable_attributes())["disk_size_bytes"] = std::to_string(1 << 20);
        long resume = 0;
        auto started = combo.StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
        ASSERT_TRUE(started.has_value());
        UUID const image = started->first->imageId();
        started->first->Finish();
        ASSERT_TRUE(combo.CreateRecoveryPoint(machine, {image}, {}, google::protobuf::Timestamp{}).has_value());
    }
    // Waits until the job is RUNNING (held at its first task wait).
    static void waitRunning(Job& job) {
        // Waits about 60 s at most (12000 pauses of 5 ms). A failed ASSERT here returns from this
        // helper only, so the calling test is marked failed but runs on.
        for (int i = 0; i < 12000 && job.state() != Job::RUNNING; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(job.state(), Job::RUNNING);
    }
    static void waitQueued(VMwareBackupProvider& p, std::size_t jobs) {
        // jobs() also lists a job its dispatcher task has not queued yet, so reaching the count
        // shows that the provider knows the jobs, not which queue they are in. The loop leaves at
        // the count or above; the check wants it exact.
        for (int i = 0; i < 12000 && p.jobs().size() < jobs; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(p.jobs().size(), jobs);
    }
    nlohmann::json stats() {
        auto& document = MonitorService::data();
        // The section is copied while the lock is held, so callers look at a snapshot and the
        // provider's threads can go on updating the document.
        std::lock_guard lock(document.mutex);
        return document.json["vmware_backup_provider"];
    }

    test::TestStorageServer storage;
    proto::storage::StorageNode destination;
    test::Latch gate;
    // Declared last, so it would be destroyed before the gate and the storage server that its jobs
    // use.
    std::unique_ptr<VMwareBackupProvider> provider;
};

TEST_F(VMwareBackupProviderTest, TakesOnlyVSphereRequests) {
    auto& p = make();
    Request r;
    r.mutable_vsphere();
    EXPECT_TRUE(p.canHandle(r));
    // One request is switched from kind to kind: the kind set last decides, even though vSphere
    // was chosen first.
    r.mutable_local();
    EXPECT_FALSE(p.canHandle(r));
    r.mutable_hyperv();
    EXPECT_FALSE(p.canHandle(r));
}

TEST_F(VMwareBackupProviderTest, NewMachineGoesToTheFullQueueOneWithAChainToTheIncrementalQueue) {
    UUID const fresh = UUID::random(), chained = UUID::random();
    UUID const instanceA = UUID::random(), instanceB = UUID::random();
    listMachine(instanceA);
    addPoint(chained);
    auto& p = make();
    auto first = p.start(request(fresh, instanceA));
    ASSERT_TRUE(first.has_value()) << first.error().what();
    // The queue is chosen after start returns, so the sizes mean something only once the job is
    // seen running.
    waitRunning(*first.value());
    EXPECT_EQ(p.fullQueueSize(), 1u);
    EXPECT_EQ(p.incrementalQueueSize(), 0u);

    auto second = p.start(request(chained, instanceB));
    ASSERT_TRUE(second.has_value()) << second.error().what();
    waitRunning(*second.value());
    // Still 1 because the first job is held at the gate; the chained machine's job therefore runs
    // beside it from the other queue.
    EXPECT_EQ(p.fullQueueSize(), 1u);
    EXPECT_EQ(p.incrementalQueueSize(), 1u);
    EXPECT_EQ(p.jobs().size(), 2u);
}

TEST_F(VMwareBackupProviderTest, SecondBackupOfAMachineIsRefusedWhileOneIsQueuedOrRunning) {
    listMachine(UUID::random());
    auto& p = make(1);
    UUID const a = UUID::random(), b = UUID::random();
    auto running = p.start(request(a, UUID::random()));
    ASSERT_TRUE(running.has_value());
    waitRunning(*running.value());
    // The full queue runs one job: b's waits behind a's.
    auto waiting = p.start(request(b, UUID::random()));
    ASSERT_TRUE(waiting.has_value());
    waitQueued(p, 2);
    EXPECT_EQ(waiting.value()->state(), Job::CREATED);

    // The refusal is the same for a running holder (a) and one still waiting (b), and its details
    // name the job that holds the machine.
    for (auto const& [machine, holder] : {std::pair{a, running.value()->id()}, std::pair{b, waiting.value()->id()}}) {
        auto refused = p.start(request(machine, UUID::random()));
        Error const e = errorOf(refused);
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING));
        EXPECT_EQ(e.severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(e.details().at("job_id"), to_string(holder));
        EXPECT_EQ(e.details().at("endpoint_id"), to_string(machine));
    }

    // Starts racing for one machine: its reservation lets one through.
    UUID const c = UUID::random();
    std::atomic<int> accepted{0}, alreadyRunning{0};
    std::vector<std::thread> racers;
    // The winner cannot finish and free the machine between two racers: c has no chain, and a's
    // job keeps the full queue's single slot.
    for (int i = 0; i < 4; ++i)
        racers.emplace_back([&] {
            auto r = p.start(request(c, UUID::random()));
            if (r.has_value()) ++accepted;
            else if (r.error().code() == proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING)) ++alreadyRunning;
        });
    for (auto& t : racers) t.join();
    // 1 + 3 accounts for all four racers; a start refused for another reason would be counted in
    // neither number.
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(alreadyRunning.load(), 3);
}

TEST_F(VMwareBackupProviderTest, SourceIsCheckedBeforeAndAfterTheVSphereLookup) {
    auto& p = make();
    UUID const instance = UUID::random();

    // Unparsable instance ids never reach vSphere.
    for (char const* bad : {"", "not-a-uuid"}) {
        Request r = request(UUID::random(), instance);
        r.mutable_source()->mutable_machine()->set_external_id(bad);
        // A malformed id is thrown out of start, while the refusals further down come back as the
        // error of the result.
        EXPECT_THROW(p.start(r), Error) << bad;
    }
    EXPECT_TRUE(callsOf("ListVMData").empty());

    // vSphere knows no such machine; then one without a machine id.
    EXPECT_EQ(errorOf(p.start(request(UUID::random(), instance))).code(),
              proto::make_error_code(proto::errc::MACHINE_NOT_FOUND));
    // From here the lookup finds a machine, so the missing machine id is what the next start is
    // refused for.
    listMachine(instance, "vm-7");
    Request noMachine = request(UUID::random(), instance);
    noMachine.mutable_source()->mutable_machine()->clear_machine_id();
    Error const invalid = errorOf(p.start(noMachine));
    EXPECT_EQ(invalid.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(invalid.what(), "VMware backup source is invalid");
    // None of the refused starts left a job behind.
    EXPECT_TRUE(p.jobs().empty());

    // The older form keeps the request's moid whatever vSphere reports.
    Request old;
    *old.mutable_destination() = destination;
    auto* v = old.mutable_vsphere();
    *v->mutable_profile() = profile;
    *v->mutable_vm()->mutable_endpoint_id() = UUID::random();
    *v->mutable_vm()->mutable_instance_id() = instance;
    v->mutable_vm()->set_moid("vm-old");
    test::LogCapture log;
    auto job = p.start(old);
    ASSERT_TRUE(job.has_value()) << job.error().what();
    EXPECT_EQ(log.count("Using deprecated VMware backup StartRequest"), 1);
    // The list says vm-7 and the request vm-old: the moid is taken from the request, the name from
    // vSphere's answer.
    EXPECT_EQ(std::dynamic_pointer_cast<VMwareBackupJob>(job.value())->source.moid, "vm-old");
    EXPECT_EQ(std::dynamic_pointer_cast<VMwareBackupJob>(job.value())->source.name, "web");
}

TEST_F(VMwareBackupProviderTest, CountersAndTheLastRequestWithoutSecretsAreInTheMonitorDocument) {
    listMachine(UUID::random());
    auto& p = make();
    // The monitor document is shared by the whole process, so earlier tests may have raised the
    // counter; only the difference is checked.
    std::int64_t const before = stats()["start_count"].get<std::int64_t>();
    test::Latch hold;
    std::atomic<bool> held{false};
    VMwareBackupProvider::setDispatchHook([&] {
        held = true;
        hold.wait();
    });
    Request r = request(UUID::random(), UUID::random());
    // A cloud account rides along: its password and API token are secrets too.
    *r.mutable_seed_destination() = test::cloudNode();
    auto job = p.start(r);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(stats()["start_count"].get<std::int64_t>(), before + 1);
    // The hook still holds the dispatcher task, so a job that is in neither queue already counts
    // here.
    EXPECT_EQ(stats()["queue_size"].get<std::int64_t>(), 1);
    hold.open();
    nlohmann::json now;
    for (int i = 0; i < 12000; ++i) {
        now = stats();
        // A queue count of 0 alone does not end the wait: the section must also hold an entry
        // besides the two counters, which is the recorded request.
        if (now["queue_size"].get<std::int64_t>() == 0 && now.size() > 2) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(now["queue_size"].get<std::int64_t>(), 0);
    std::string const dump = now.dump();
    EXPECT_NE(dump.find("\"request\""), std::string::npos);
    for (char const* secret : {"vsphere-secret", "s3cret-pass", "tok-123456"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    // The host name has to be present, which shows that the request's contents were written and
    // the secrets are not missing merely because the record is empty.
    EXPECT_NE(dump.find("vcenter.example"), std::string::npos);
}

TEST_F(VMwareBackupProviderTest, JobDroppedAtDispatchByShutdownEndsCanceled) {
    listMachine(UUID::random());
    auto& p = make();
    // Created before the start, so that it is listening when the job's events are posted.
    test::EventRecorder events;
    test::Latch hold;
    VMwareBackupProvider::setDispatchHook([&] { hold.wait(); });
    auto job = p.start(request(UUID::random(), UUID::random()));
    ASSERT_TRUE(job.has_value());
    // Shutdown waits for the held dispatcher task, so calling it on this thread would block before
    // the hold could be opened.
    std::thread stopper([&] { p.shutdown(JobProvider<proto::backup::Config>::Deadline::max()); });
    // The hold opens only once the provider reports itself shut down; released earlier, the task
    // could queue the job in the normal way.
    for (int i = 0; i < 12000 && !p.isShutDown(); ++i) std::this_thread::sleep_for(1ms);
    hold.open();
    stopper.join();
    EXPECT_EQ(job.value()->state(), Job::CANCELED);
    EXPECT_TRUE(p.jobs().empty());
    UUID const id = job.value()->id();
    auto posted = events.jobs(&id);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().state(), proto::job::Job::CANCELED);
    EXPECT_EQ(errorOf(p.start(request(UUID::random(), UUID::random()))).code(),
              proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
}

// Until its dispatcher task has asked the storage node, a started job is in no queue: Query
// and Cancel still find it, and a cancelled one is never queued.
TEST_F(VMwareBackupProviderTest, JobAwaitingDispatchIsFoundAndCancelledEndsCanceled) {
    listMachine(UUID::random());
    auto& p = make();
    test::EventRecorder events;
    test::Latch hold;
    std::atomic<int> dispatched{0};
    VMwareBackupProvider::setDispatchHook([&] {
        hold.wait();
        ++dispatched;
    });
    UUID const machine = UUID::random();
    auto started = p.start(request(machine, UUID::random()));
    ASSERT_TRUE(started.has_value());
    UUID const id = started.value()->id();
    auto found = p.query(id);
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found.value()->state(), Job::CREATED);
    ASSERT_EQ(p.jobs().size(), 1u);

    auto canceled = p.cancel(id);
    ASSERT_TRUE(canceled.has_value()) << canceled.error().what();
    // The hold is still shut, so the cancel takes effect without waiting for the dispatcher task.
    EXPECT_EQ(started.value()->state(), Job::CANCELED);
    auto posted = events.jobs(&id);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().state(), proto::job::Job::CANCELED);
    bool noted = false;
    for (auto const& d : posted.back().diagnostics())
        noted = noted || Error(d).code() == proto::make_error_code(proto::errc::JOB_CANCELED);
    EXPECT_TRUE(noted);

    hold.open();
    // Both are awaited: the task has passed the hook, and the provider has let go of the job. Only
    // then do the empty queues show that the cancelled job was never queued.
    for (int i = 0; i < 12000 && (dispatched.load() == 0 || !p.jobs().empty()); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(p.jobs().empty());
    EXPECT_EQ(p.fullQueueSize() + p.incrementalQueueSize(), 0u);
    EXPECT_EQ(started.value()->state(), Job::CANCELED);
    // Its reservation ended with the task: the machine may be backed up again.
    for (int i = 0; i < 12000; ++i) {
        // The reservation may end a little after the job leaves the list, so JOB_ALREADY_RUNNING
        // is retried and any other error fails the test. The accepted job is cancelled at once so
        // that it does not linger.
        auto again = p.start(request(machine, UUID::random()));
        if (again.has_value()) {
            again.value()->cancel();
            break;
        }
        ASSERT_EQ(again.error().code(), proto::make_error_code(proto::errc::JOB_ALREADY_RUNNING));
        std::this_thread::sleep_for(1ms);
    }
}

// A provider destroyed while its dispatcher is busy drops the tasks not yet run: their jobs,
// which Start returned, end CANCELED as the dispatched ones do.
TEST_F(VMwareBackupProviderTest, JobsWhoseDispatchNeverRanEndCanceledWhenTheProviderGoes) {
    listMachine(UUID::random());
    auto& p = make();
    test::Latch hold;
    std::atomic<int> held{0};
    VMwareBackupProvider::setDispatchHook([&] {
        ++held;
        hold.wait();
    });
    // These shared pointers keep the jobs alive past the provider, so their final states can be
    // read after it is gone.
    std::vector<std::shared_ptr<Job>> started;
    for (int i = 0; i < 3; ++i) {
        auto job = p.start(request(UUID::random(), UUID::random()));
        ASSERT_TRUE(job.has_value());
        started.push_back(job.value());
    }
    // Both dispatcher threads hold a task; the third waits behind them.
    for (int i = 0; i < 12000 && held.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held.load(), 2);
    // Destruction waits for the two held tasks, hence its own thread. The fixture's pointer is
    // empty afterwards, which is why TearDown tests it.
    std::thread destroyer([&] { provider.reset(); });
    // Gives the destructor time to begin while both dispatcher threads are held, so the third task
    // is still unrun when the remaining ones are dropped.
    std::this_thread::sleep_for(100ms);
    hold.open();
    destroyer.join();
    for (auto const& job : started) EXPECT_EQ(job->state(), Job::CANCELED);
}

TEST_F(VMwareBackupProviderTest, BackupDispatcherHandsVSphereRequestsToTheVMwareChild) {
    listMachine(UUID::random());
    BackupProvider::ChildFactories factories;
    vmwarebackup::addVMwareChild(factories);
    BackupProvider dispatcher(factories);
    {
        // The provider's mutex guards its config, so the flag is set under it; VMware backups are
        // switched on before the request is sent.
        std::lock_guard lock(dispatcher.mutex);
        dispatcher.config.set_vmware_enabled(true);
    }
    auto job = dispatcher.start(request(UUID::random(), UUID::random()));
    ASSERT_TRUE(job.has_value()) << job.error().what();
    EXPECT_TRUE(std::dynamic_pointer_cast<VMwareBackupJob>(job.value()));
    // This dispatcher is a local that TearDown does not know, so the test repeats the same order
    // itself: cancel the jobs, open the gate, then shut down.
    for (auto const& j : dispatcher.jobs()) j->cancel();
    job.value()->cancel();
    gate.open();
    dispatcher.shutdown(JobProvider<proto::backup::Config>::Deadline::max());
}

}  // namespace
