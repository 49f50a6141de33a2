/*
 * Runs VMwareRestoreJob against a recording vSphere service, a VDDK service process and a test
 * storage server. A test writes images and a recovery point, sets the replies that describe the
 * new machine, runs the job, then checks its state, phases, diagnostics, recorded calls, locks and
 * the bytes in the disk files. Pauses and the migration monitor's clock and waits go through hooks
 * set on the class, so jobs in the process share them and a hook must be cleared before what it
 * captures goes away. Recorded calls pile up until cleared, so a test with several cases clears
 * them between runs.
 */
#include "provider/restore/vmwarerestorejob.h"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gsl/span>
#include <gtest/gtest.h>

#include "client/storage/combofixture.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/lockids.h"
#include "common/logcapture.h"
#include "provider/jobs/jobend.h"
#include "provider/jobs/phaselist.h"
#include "provider/restore/restore.h"
#include "storage.pb.h"
#include "vddk/vddkfixture.h"
#include "provider/vmware/vspherefixture.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace vm = zorv::proto::vmware;
using JobProto = proto::job::Job;

namespace {

// The VDDK stand-in's fixture, driven by the restore fixture's own set-up.
struct VddkStandIn : test::VddkFixture {
    // gtest leaves TestBody pure virtual, so without this empty body the fixture could not be a
    // plain member of another fixture.
    void TestBody() override {}
    using VddkFixture::SetUp;
    using VddkFixture::TearDown;
        using VddkFixture::dir;
    using VddkFixture::startStandIn;
    using VddkFixture::readAll;
};

// Bytes to write at one offset of an image. They must lie inside the image, because writeImage
// also copies them into a string of the image's size.
struct Range {
    long offset;
    std::string data;
};

// Repeatable test data: the same length and seed give the same bytes, so a test can build the
// expected content again. The remainder plus one lies between 1 and 251, never 0, so no pattern
// byte can be mistaken for a part of the zero-filled disk that was never written.
std::string pattern(std::size_t length, int seed) {
    std::string data(length, '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x % 251 + 1);
    }
    return data;
}

// The kinds of restore a request can ask for. All but Full set the virtual boot flag; Migrate and
// VirtualBootHv also name a migration, yet of those two the tests expect a copy phase from Migrate
// alone.
enum class Mode { Full, VirtualBoot, VirtualBootHv, Migrate };

// Holds the three services and the helpers that build a request and read back what a job did. The
// usual order is writeImage, makePoint, serveMachine, run, then the checks.
class VMwareRestoreTest : public test::VSphereFixture {
protected:
    void SetUp() override {
        VSphereFixture::SetUp();
        vddk.SetUp();
        pid = vddk.startStandIn();
        ASSERT_GT(pid, 0);
        ::setenv("__VDDK_SERVICE_PID", std::to_string(pid).c_str(), 1);
        // A pause that returns at once lets the job poll vSphere tasks without the tests sleeping
        // in between.
        VMwareRestoreJob::setPause([](std::chrono::seconds) {});
        node = test::serverNode(storage.insecureAddress(), true, {}, storage.defaultNode());
        combo = std::make_shared<StorageCombo>(node);
        service.task.set_moid("task-remove");
    }
    // The hooks are static and would carry over into the next test, so they go first. The storage
    // client is dropped while its server, a member of this fixture, still lives.
    void TearDown() override {
        VMwareRestoreJob::setMonitorSeam({});
        VMwareRestoreJob::setPause({});
        ::unsetenv("__VDDK_SERVICE_PID");
        combo.reset();
        vddk.TearDown();
        VSphereFixture::TearDown();
    }

    // The last part of the VDDK directory's path, used as the folder name on the datastore. The
    // listed disk path and the real file must both use it, or the job would open a path with no
    // file behind it.
    std::string unique() const { return vddk.dir.path().filename().string(); }

    // Writes an image to storage and returns its id. The whole expected content is kept in
    // contents, with zeros wherever no range was written, so a restored disk can be compared as
    // one string. The bad blocks are passed along with each range.
    UUID writeImage(long size, std::vector<Range> const& ranges,
                    std::map<std::string, std::string> const& attributes = {},
                    StreamWriter::BadBlocks const& badBlocks = {}) {
        proto::storage::CreateRequest r;
        *r.mutable_endpoint_id() = endpoint;
        *r.mutable_volume_id() = UUID::random();
        r.set_size(size);
        // Blocks smaller than the disk's grid, so that extents start and end inside its blocks.
        r.set_block_size(4096);
        for (auto const& [k, v] : attributes) (*r.mutable_attributes()->mutable_attributes())[k] = v;
        long resume = 0;
        auto started = combo->StartImage(r, "host", resume, std::nullopt, std::nullopt,
                                         StorageComparison::None);
        EXPECT_TRUE(started) << (started ? "" : started.error().what());
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (auto const& range : ranges) {
            started->first->Write(range.offset, gsl::span<char const>(range.data.data(), range.data.size()),
                                  StorageComparison::None, badBlocks);
            // The replaced part is as long as the data, so the string keeps the image's size.
            bytes.replace(static_cast<std::size_t>(range.offset), range.data.size(), range.data);
        }
        started->first->Finish();
        UUID const id = started->first->imageId();
        contents[id] = bytes;
        return id;
    }

    // The default configuration goes in only when no attributes are given, so a caller that passes
    // its own must add vmware_vmx itself if the job is to find one. On failure the test is marked
    // failed and a default UUID is returned.
    UUID makePoint(std::vector<UUID> const& images, std::map<std::string, std::string> attributes = {}) {
        if (attributes.empty()) attributes["vmware_vmx"] = "config.version = \"8\"\n";
        auto point = combo->CreateRecoveryPoint(endpoint, images, attributes, {});
        EXPECT_TRUE(point) << (point ? "" : point.error().what());
        return point ? UUID(point->id()) : UUID();
    }

    // The vSphere answers for a machine with one disk per image: the creation maps each image
    // to its file, the listing names the files on the datastore, where empty files wait.
    void serveMachine(std::vector<UUID> const& images) {
        // Replies from an earlier case are dropped first, otherwise the machine would be listed
        // twice and carry the disks of both calls.
        service.createVMReply.Clear();
        service.listReply.Clear();
        *service.createVMReply.mutable_vm_data()->mutable_instance_id() = instance;
        auto* listed = service.listReply.add_vm_datas();
        *listed->mutable_instance_id() = instance;
        listed->set_moid("vm-77");
        int n = 0;
        for (auto const& image : images) {
            // Files are numbered in the order of the images, which is what diskFile counts by: the
            // second image lands in restored-1.vmdk.
            std::string const file = "restored-" + std::to_string(n++) + ".vmdk";
            auto* mapping = service.createVMReply.add_device_to_image();
            *mapping->mutable_image_id() = image;
            mapping->set_vmdk_path(file);
            auto* disk = listed->add_disks();
            // The creation reply gives a bare file name and the listing a full datastore path. The
            // job has to match the two, so changing either one makes the disk unfindable.
            disk->set_path("[store] " + unique() + "/" + file);
            // Each file is written anew as zeros of the image's size, 1048576 of them for a 1 MiB
            // image. This wipes what an earlier case restored, so a later full restore cannot pass
            // on old data. An image not made by writeImage gets an empty file.
            vddk.dir.write("ds/store/" + unique() + "/" + file,
                           std::string(contents.count(image) ? contents[image].size() : 0, '\0'));
        }
    }
    // Content of the n-th disk in serveMachine's order, read from the file itself and not through
    // the job.
    std::string diskFile(int n) const {
        return VddkStandIn::readAll(vddk.dir.path() / "ds" / "store" / unique() /
                                          ("restored-" + std::to_string(n) + ".vmdk"));
    }

    // Builds the same target for each mode, so that differences in the outcome come from the mode
    // and the power-on flag.
    proto::restore::StartRequest request(UUID const& point, Mode mode, bool powerOn = false) const {
        proto::restore::StartRequest r;
        *r.mutable_recovery_point_id() = point;
        *r.mutable_storage_node() = node;
        r.set_power_on(powerOn);
        auto* target = r.mutable_new_vm();
        target->set_name("restored");
        target->set_compute_moid("domain-c7");
        target->set_datastore_moid("datastore-11");
        auto* p = target->mutable_profile();
        p->set_server("vc.example");
        p->set_user("backup");
        p->set_password("s3cr3t-\"pw");
        p->set_thumbprint("AA:BB");
        target->mutable_vsphere()->set_address("127.0.0.1");
        target->set_is_virtual_boot(mode != Mode::Full);
        // A migration names the node that reports the copying; its address shows up again in the
        // disk properties.
        if (mode == Mode::Migrate)
            target->mutable_vmware_migrate()->mutable_restore_service_node()->set_address("10.0.0.9");
        if (mode == Mode::VirtualBootHv) target->mutable_hv_migrate();
        return r;
    }

    // The job runs in the calling thread and has ended when this returns, so its state can be read
    // without waiting. Migration cases build their job by hand instead, since their reports need a
    // pointer to it while it runs.
    std::shared_ptr<VMwareRestoreJob> run(proto::restore::StartRequest const& r) {
        auto job = std::make_shared<VMwareRestoreJob>(r, proto::job::UpdateConfig{});
        job->executeInCurrentThread();
        return job;
    }

    // Lock ids the node still holds on the point.
    std::multiset<std::string> heldLocks(UUID const& point) const {
        // Worked out from the recorded requests: all locks on the point are put in, then one is
        // taken out for each unlock with the same id. A multiset is needed because the same id may
        // be locked more than once. Locks taken before the last clearRequests are not seen here,
        // even if the node still holds them.
        std::multiset<std::string> held;
        for (auto const& r : storage.requests("Repository.Lock")) {
            auto const& m = r.as<proto::repository::LockRequest>();
            if (UUID(m.recovery_point_id()) == point) held.insert(to_string(UUID(m.lock_id())));
        }
        for (auto const& r : storage.requests("Repository.Unlock")) {
            auto const& m = r.as<proto::repository::UnlockRequest>();
            if (UUID(m.recovery_point_id()) != point) continue;
            // Erasing by iterator removes one entry; erasing by value would drop all locks with
            // that id for a single unlock. An unlock without a recorded lock changes nothing.
            if (auto it = held.find(to_string(UUID(m.lock_id()))); it != held.end()) held.erase(it);
        }
        return held;
    }
    static std::multiset<std::string> virtualBootLock() {
        return {to_string(RecoveryPointLockIDs::virtualBoot)};
    }

    // Diagnostics with the given code in the order they were reported, whatever their severity, so
    // callers check the severity themselves.
    static std::vector<proto::Error> withCode(Job const& job, proto::errc code) {
        std::vector<proto::Error> out;
        for (auto const& d : job.diagnosticsCopy())
            if (Error(d).code() == proto::make_error_code(code)) out.push_back(d);
        return out;
    }
    using Phase = proto::job::Restore::Phase;
    // The kinds of the job's phases in order. Startup phases are left out, so the expected lists
    // name just the work after them.
    static std::vector<Phase::PhaseCase> phaseCases(Job const& job) {
        std::vector<Phase::PhaseCase> out;
        auto message = job.toMessage();
        for (auto const& p : message.restore().phases())
            if (p.phase_case() != Phase::kStartup) out.push_back(p.phase_case());
        return out;
    }
    // Instance ids from the recorded removal calls. Comparing the whole list checks both that the
    // right machine was removed and that it happened once.
    std::vector<std::string> removed() const {
        std::vector<std::string> out;
        for (auto const& c : callsOf("RemoveVMTask"))
            out.push_back(to_string(UUID(c.as<vm::RemoveVMRequest>().vm_instance_id())));
        return out;
    }

    VddkStandIn vddk;
    pid_t pid = -1;
    test::TestStorageServer storage;
    proto::storage::StorageNode node;
    std::shared_ptr<StorageCombo> combo;
    UUID const endpoint = UUID::random();
    UUID const instance = UUID::random();
    // Expected bytes of each image by its id, filled by writeImage; serveMachine takes the disk
    // sizes from it.
    std::map<UUID, std::string> contents;
};

// The error a failed job ended with: its last error diagnostic.
proto::Error failure(Job const& job) {
    // Later errors overwrite earlier ones and warnings are passed over. A job without any error
    // gives a default message.
    proto::Error last;
    for (auto const& d : job.diagnosticsCopy())
        if (d.severity() == proto::Error::SEV_ERROR) last = d;
    return last;
}

}  // namespace


// Each mode: the machine asked for, the phases, what the node still holds locked and whether
// the machine is powered on; the data of a full restore lands on the disks, in pieces that
// start and end inside 64 KiB blocks and run longer than one transfer.
TEST_F(VMwareRestoreTest, ModesCreateFillLockAndPowerAsTheyShould) {
    using P = Phase;
    // One mode with what it should lead to. The lock flag tells whether the virtual-boot lock is
    // expected to outlive the job.
    struct Case {
        char const* name;
        Mode mode;
        bool powerOn;
        std::vector<P::PhaseCase> phases;
        bool virtualBootLockLeft;
    };
    Case const cases[] = {
        {"full restore", Mode::Full, true, {P::kCreateVm, P::kCopy, P::kCleanup}, false},
        {"full restore, left off", Mode::Full, false, {P::kCreateVm, P::kCopy, P::kCleanup}, false},
        {"virtual boot", Mode::VirtualBoot, true, {P::kCreateVm, P::kCleanup}, true},
        {"virtual boot, other migration", Mode::VirtualBootHv, false, {P::kCreateVm, P::kCleanup}, true},
        {"migration", Mode::Migrate, false, {P::kCreateVm, P::kCopy, P::kCleanup}, false},
    };
    // 1572864 is 24 blocks of 64 KiB, so the extra 12288 bytes end the piece inside the 25th
    // block, and the whole is longer than a 1 MiB transfer.
    std::string const big = pattern(1572864 + 3 * 4096, 1);
    std::string const small = pattern(8192, 2);
    // The small piece starts 4096 bytes into the block at 2 MiB and ends 12288 bytes into it, so
    // it touches neither edge. Between the two pieces lies a gap that must stay zero on the disk.
    UUID const first = writeImage(3 << 20, {{0, big}, {(2 << 20) + 4096, small}});
    UUID const second = writeImage(1 << 20, {{65536, pattern(65536, 3)}});
    UUID const point = makePoint({first, second});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are counted per case below, so both recorders start empty.
        service.recorder.clear();
        storage.clearRequests();
        serveMachine({first, second});
        if (c.mode == Mode::Migrate) {
            // The outside copier finishes both disks at once.
            VMwareRestoreJob::MonitorSeam seam;
            // The hook is built before the job exists and gets at it through this pointer, which
            // is filled in below. The job is alive whenever the monitor waits, so lock() gives a
            // valid pointer there.
            std::weak_ptr<VMwareRestoreJob> target;
            seam.wait = [&](std::condition_variable_any&, std::unique_lock<std::mutex>& lock,
                            std::chrono::seconds) {
                // A real condition variable releases the lock while it waits. The hook must do the
                // same around the reports and hold the lock again before it returns to the
                // monitor.
                lock.unlock();
                for (auto const& [image, size] : std::vector<std::pair<UUID, long>>{{first, 3 << 20}, {second, 1 << 20}}) {
                    proto::restore::Update u;
                    *u.mutable_image_id() = image;
                    u.set_state(JobProto::SUCCEEDED);
                    u.set_bytes_restored(size);
                    target.lock()->update(u);
                }
                lock.lock();
            };
            auto job = std::make_shared<VMwareRestoreJob>(request(point, c.mode, c.powerOn), proto::job::UpdateConfig{});
            target = job;
            VMwareRestoreJob::setMonitorSeam(seam);
            job->executeInCurrentThread();
            // The hook captures locals of this block by reference, so it is cleared before the
            // assertions, which may leave the test early.
            VMwareRestoreJob::setMonitorSeam({});
            ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
            EXPECT_EQ(callsOf("PowerOnVM").size(), 1u);   // powering on starts the copy
            EXPECT_EQ(phaseCases(*job), c.phases);
            auto const message = job->toMessage();
            for (auto const& p : message.restore().phases())
                if (p.has_copy()) {
                    // Both images count in full: 3 MiB and 1 MiB make 4 MiB.
                    EXPECT_EQ(p.copy().bytes_processed(), 4 << 20);
                }
        } else {
            auto job = run(request(point, c.mode, c.powerOn));
            ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
            // Outside a migration the machine is powered on just when the request asks for it.
            EXPECT_EQ(callsOf("PowerOnVM").size(), c.powerOn ? 1u : 0u);
            EXPECT_EQ(phaseCases(*job), c.phases);
            auto message = job->toMessage();
            EXPECT_EQ(message.restore().vm_name(), "restored");
            EXPECT_EQ(message.restore().vm().moid(), "vm-77");
            EXPECT_EQ(UUID(message.restore().vm().instance_id()), instance);
        }
        auto created = callsOf("CreateVM");
        ASSERT_EQ(created.size(), 1u);
        auto const& asked = created[0].as<vm::CreateVMRequest>();
        EXPECT_EQ(asked.is_virtual_boot(), c.mode != Mode::Full);
        EXPECT_EQ(asked.vmx(), "config.version = \"8\"\n");
        EXPECT_EQ(asked.vm_name(), "restored");
        EXPECT_EQ(asked.datastore_moid(), "datastore-11");
        EXPECT_EQ(asked.compute_resource_moid(), "domain-c7");
        // One entry per image, even in the modes where the job copies nothing itself.
        ASSERT_EQ(asked.disk_properties().storage_profiles_size(), 2);
        EXPECT_TRUE(removed().empty());
        EXPECT_EQ(heldLocks(point), c.virtualBootLockLeft ? virtualBootLock() : std::multiset<std::string>{});
        // Only a full restore has the job write the disks; in the migration the reports merely
        // claim the bytes, and the files stay zero.
        if (c.mode == Mode::Full) {
            EXPECT_TRUE(diskFile(0) == contents[first]);
            EXPECT_TRUE(diskFile(1) == contents[second]);
        }
        // Leave the next case a point without the virtual-boot lock.
        if (c.virtualBootLockLeft) {
            ASSERT_TRUE(combo->UnlockRecoveryPoint(point, RecoveryPointLockIDs::virtualBoot));
        }
    }
}

// The per-extent writer against a used disk: a piece inside a block keeps the bytes around it,
// a long unaligned piece goes out in aligned transfers of at most 1 MiB.
TEST_F(VMwareRestoreTest, UnalignedPiecesAreOverlaidOnWhatTheDiskHolds) {
    UUID const image = writeImage(4 << 20, {});
    UUID const point = makePoint({image});
    serveMachine({image});
    // The disk holds a byte other than zero everywhere, so a block filled up with zeros instead of
    // its old content would show. It is written after serveMachine, which would otherwise
    // overwrite it with zeros.
    std::string disk(4 << 20, 'x');
    vddk.dir.write("ds/store/" + unique() + "/restored-0.vmdk", disk);

    // The job is not executed here. Its storage, point, machine and copy phase are set up by hand,
    // in that order, so that writeExtent can be called on its own.
    auto job = std::make_shared<VMwareRestoreJob>(request(point, Mode::Full), proto::job::UpdateConfig{});
    job->setStorage(combo);
    auto started = combo->StartRestore(point);
    ASSERT_TRUE(started);
    job->setRecoveryPoint(*started);
    auto created = job->setupVM();
    std::string const path = "[store] " + unique() + "/restored-0.vmdk";
    vddk::Connection::Params params;
    // Must name the moid that serveMachine lists; server, user and password repeat those of the
    // request.
    params.vmxSpec = "moref=vm-77";
    params.server = "vc.example";
    params.user = "backup";
    params.password = "s3cr3t-\"pw";
    vddk::Client client(params);
    client.prepareAndConnect("");
    client.open(path, vddk::VMDK::OPEN_RESTORE);
    job->phases().newCopyPhase(4 << 20);

    struct Piece {
        std::int64_t offset;
        std::size_t length;
    };
    // The first piece starts 4464 bytes into the second 64 KiB block and stays inside it. The next
    // runs from 196613 to 2293842, that is from 5 bytes into one block to 82 bytes into another,
    // and needs more than two 1 MiB transfers. The last one covers the final ten bytes and ends
    // exactly at the end of the disk.
    Piece const pieces[] = {{70000, 100}, {65536 * 3 + 5, (1 << 20) * 2 + 77}, {(4 << 20) - 10, 10}};
    int seed = 10;
    for (auto const& piece : pieces) {
        proto::storage::ExtentData extent;
        extent.set_offset(piece.offset);
        extent.set_data(pattern(piece.length, seed++));
        ASSERT_TRUE(job->writeExtent(client, path, image, extent));
        // The same bytes are laid over the expected copy, so the comparison at the end covers the
        // untouched surroundings as well as the pieces.
        disk.replace(static_cast<std::size_t>(piece.offset), piece.length, extent.data());
    }
    EXPECT_TRUE(diskFile(0) == disk);
    created->keep = true;
}

// Images with other sector sizes are skipped with a warning; a point of none but those
// creates no machine and leaves the point unlocked.
TEST_F(VMwareRestoreTest, UnsupportedSectorSizes) {
    // An image without this attribute is restored as usual; the value 4096 makes the job leave it
    // out.
    std::map<std::string, std::string> const big{{"disk_logical_sector_size_bytes", "4096"}};
    UUID const plain = writeImage(1 << 20, {{0, pattern(65536, 4)}});
    UUID const wide = writeImage(1 << 20, {{0, pattern(65536, 5)}}, big);
    UUID const mixed = makePoint({plain, wide});
    // Only the image that can be restored is served, so its file is disk 0.
    serveMachine({plain});
    auto job = run(request(mixed, Mode::Full));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
    auto skipped = withCode(*job, proto::errc::UNSUPPORT_DISK_SKIPPED);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].severity(), proto::Error::SEV_WARNING);
    auto const& asked = callsOf("CreateVM").at(0).as<vm::CreateVMRequest>();
    ASSERT_EQ(asked.disk_properties().storage_profiles_size(), 1);
    // The count alone would not show which image was kept; the id does.
    EXPECT_EQ(asked.disk_properties().storage_profiles(0).properties().at("image_id"), to_string(plain));
    EXPECT_TRUE(diskFile(0) == contents[plain]);

    // The first run did create a machine, so its calls must be gone before the check that this one
    // creates none.
    service.recorder.clear();
    UUID const wideOnly = makePoint({writeImage(1 << 20, {}, big)});
    job = run(request(wideOnly, Mode::Full));
    ASSERT_EQ(job->state(), Job::FAILED);
    auto message = job->toMessage();
    EXPECT_EQ(Error(failure(*job)).code(), proto::make_error_code(proto::errc::CANNOT_RESTORE_UNSUPPORT_DISKS));
    EXPECT_TRUE(callsOf("CreateVM").empty());
    EXPECT_TRUE(heldLocks(wideOnly).empty());
}

// A refused power-on is a warning of a successful restore; the machine stays; twice is once.
TEST_F(VMwareRestoreTest, PowerOnFailureIsAWarning) {
    UUID const image = writeImage(1 << 20, {{0, pattern(4096, 6)}});
    UUID const point = makePoint({image});
    serveMachine({image});
    // The refusal lasts until unfail, so trying again during the run would not get past it.
    service.recorder.fail("PowerOnVM", grpc::Status(grpc::StatusCode::UNAVAILABLE, "host in maintenance"));
    auto job = run(request(point, Mode::Full, true));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
    auto warnings = withCode(*job, proto::errc::FAILED_TO_POWER_ON);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    EXPECT_TRUE(removed().empty());

    service.recorder.unfail("PowerOnVM");
    service.recorder.clear();
    // The refused attempt must not count as done: the first call here reaches the service, while
    // the second returns true without another request.
    EXPECT_TRUE(job->powerOn());
    EXPECT_TRUE(job->powerOn());
    EXPECT_EQ(callsOf("PowerOnVM").size(), 1u);
}

// Bad blocks are a warning naming where; the data is written still.
TEST_F(VMwareRestoreTest, BadBlocksAreReportedAndWritten) {
    // The bad range covers exactly the 64 KiB that are written, so a single warning should carry
    // offset 0 and length 65536.
    StreamWriter::BadBlocks bad;
    auto* b = bad.Add();
    b->set_offset(0);
    b->set_length(65536);
    UUID const image = writeImage(1 << 20, {{0, pattern(65536, 7)}}, {}, bad);
    UUID const point = makePoint({image});
    serveMachine({image});
    auto job = run(request(point, Mode::Full));
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << job->toMessage().DebugString();
    auto warnings = withCode(*job, proto::errc::DATA_CORRUPTION);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(warnings[0].details().at("image_id"), to_string(image));
    EXPECT_EQ(warnings[0].details().at("job_id"), to_string(job->id()));
    EXPECT_EQ(warnings[0].details().at("offset"), "0");
    EXPECT_EQ(warnings[0].details().at("length"), "65536");
    // The warning does not replace the data: the bytes marked bad must be on the disk as they were
    // stored.
    EXPECT_TRUE(diskFile(0) == contents[image]);
}

// A full restore that fails removes the machine it made, and the point is unlocked; so does
// a creation that fails after the machine was made, by the instance the answer named.
TEST_F(VMwareRestoreTest, FailuresRemoveTheNewMachine) {
    UUID const image = writeImage(1 << 20, {{0, pattern(65536, 8)}});
    UUID const point = makePoint({image});
    auto const retries = StartupConfig::instance()->networkRetryCount;
    // One way to fail. A code of UNKNOWN stands for a code that is not checked.
    struct Case {
        char const* name;
        std::function<void()> arrange;
        proto::errc code;
        char const* message;   // nullptr: not checked
    };
    Case const cases[] = {
        {"reading the image fails",
         [&] {
             // With retries at 0 the broken read ends the job instead of being tried again. Both
             // settings are undone after the run.
             storage.failStreamsAfter("Storage.Read", 0, -1);
             StartupConfig::instance()->networkRetryCount = 0;
         },
         proto::errc::CONNECTION_LOST_FAIL, nullptr},
        {"an image without a disk",
         [&] { service.createVMReply.clear_device_to_image(); }, proto::errc::UNKNOWN, nullptr},
        {"the listing fails",
         [&] { service.recorder.fail("ListVMData", grpc::Status(grpc::StatusCode::UNAVAILABLE, "away")); },
         proto::errc::UNKNOWN, nullptr},
        {"the machine is not listed", [&] { service.listReply.Clear(); }, proto::errc::OBJECT_NOT_FOUND,
         "Newly created VM not found after creating it"},
        {"a disk is not listed",
         [&] { service.listReply.mutable_vm_datas(0)->mutable_disks(0)->set_path("[store] other.vmdk"); },
         proto::errc::OBJECT_NOT_FOUND, "VMDK Not found in newly created VM"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.recorder.clear();
        // A failure set on the recorder stays until lifted, so the listing case would otherwise
        // spoil those after it.
        service.recorder.unfail("ListVMData");
        storage.clearRequests();
        serveMachine({image});
        // The arrangement changes the replies that serveMachine has just built, so it has to come
        // after it.
        c.arrange();
        auto job = run(request(point, Mode::Full));
        // Undone before the first assertion, because the assertion may return from the test and
        // the retry count is shared by the whole process.
        storage.failStreamsAfter("Storage.Read", 0, 0);
        StartupConfig::instance()->networkRetryCount = retries;
        ASSERT_EQ(job->state(), Job::FAILED);
        if (c.code != proto::errc::UNKNOWN) {
            EXPECT_EQ(Error(failure(*job)).code(), proto::make_error_code(c.code));
        }
        if (c.message) {
            EXPECT_EQ(failure(*job).message(), c.message);
        }
        // The id comes from the creation reply, so the removal works even where the listing failed
        // or did not contain the machine.
        EXPECT_EQ(removed(), std::vector<std::string>{to_string(instance)});
        EXPECT_TRUE(heldLocks(point).empty());
    }
}

// What the disk properties say in each mode: a full restore names the disk alone; a virtual
// boot adds where the point lives and this agent's TLS material, which no log line shows.
TEST_F(VMwareRestoreTest, DiskPropertiesPerMode) {
    // The point is put together in memory and handed to the job directly; nothing is stored, as
    // setupVM is the only step under test.
    proto::storage::Image image;
    *image.mutable_id() = UUID::random();
    image.set_size(1 << 20);
    proto::repository::RecoveryPoint point;
    *point.mutable_id() = UUID::random();
    *point.add_images() = image;
    (*point.mutable_attributes()->mutable_attributes())["vmware_vmx"] = "vmx";
    (*point.mutable_attributes()->mutable_attributes())[to_string(UUID(image.id()))] = "[ds1] web/web_1.vmdk";
    service.createVMReply.Clear();
    *service.createVMReply.mutable_vm_data()->mutable_instance_id() = instance;
    service.listReply.add_vm_datas()->set_moid("vm-9");

    // The agent's TLS material, as a secure agent holds it.
    auto auth = mutableRoot() / proto::name(Service::Agent) / "auth";
    std::filesystem::create_directories(auth);
    // Distinct marker texts, so that the properties can be checked for them and the log and
    // diagnostics searched for them.
    std::ofstream(auth / "ca-certificate.pem") << "ROOT-CERTS";
    std::ofstream(auth / "certificate.pem") << "CHAIN-SECRET-7c1";
    std::ofstream(auth / "key.pem") << "KEY-SECRET-9f2";

    // Runs setupVM for a request and returns a copy of the first disk's properties, as the job
    // itself is gone afterwards. An Error fails the test but still yields a map, an empty one, and
    // the search for secrets is made in that case too.
    auto properties = [&](proto::restore::StartRequest r) {
        auto job = std::make_shared<VMwareRestoreJob>(r, proto::job::UpdateConfig{});
        job->setRecoveryPoint(point);
        job->vmwareClient();   // on the insecure channel, before the agent turns secure
        StartupConfig::instance()->grpcSecureChannels = true;
        test::LogCapture log;
        std::map<std::string, std::string> out;
        try {
            auto created = job->setupVM();
            created->keep = true;
            auto const& p = job->diskProperties().storage_profiles(0).properties();
            out.insert(p.begin(), p.end());
        } catch (Error const& e) {
            StartupConfig::instance()->grpcSecureChannels = false;
            ADD_FAILURE() << e.what();
        }
        // The flag is process-wide, so it is put back on the failing path and on this one.
        StartupConfig::instance()->grpcSecureChannels = false;
        auto text = log.text();
        for (char const* secret : {"KEY-SECRET-9f2", "CHAIN-SECRET-7c1", "cloud-token-55"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        for (auto const& d : job->diagnosticsCopy())
            for (char const* secret : {"KEY-SECRET-9f2", "CHAIN-SECRET-7c1", "cloud-token-55"})
                EXPECT_EQ(d.DebugString().find(secret), std::string::npos) << secret;
        return out;
    };
    std::string const imageId = to_string(UUID(image.id()));

    using Map = std::map<std::string, std::string>;
    // The whole map is compared, so any further property in a full restore fails the test. The
    // disk name is the last part of the original path: "[ds1] web/web_1.vmdk" gives "web_1.vmdk".
    auto full = properties(request(UUID(point.id()), Mode::Full));
    EXPECT_EQ(full, (Map{{"vmdk", "web_1.vmdk"}, {"size", "1048576"}, {"image_id", imageId}}));

    // This agent's own node, reached in process: the address comes from the request.
    auto boot = request(UUID(point.id()), Mode::VirtualBoot);
    boot.mutable_storage_node()->mutable_server()->set_address("10.1.2.3");
    boot.mutable_storage_node()->mutable_server()->set_target_name_override("backend@node");
    auto vb = properties(boot);
    EXPECT_EQ(vb["storage"], "10.1.2.3:" + std::to_string(proto::servicePort(Service::Storage)));
    EXPECT_EQ(vb["storage_name"], "backend@node");
    EXPECT_EQ(vb["root_certs"], "ROOT-CERTS");
    EXPECT_EQ(vb["cert_chain"], "CHAIN-SECRET-7c1");
    EXPECT_EQ(vb["private_key"], "KEY-SECRET-9f2");
    EXPECT_EQ(vb["image"], imageId);
    EXPECT_EQ(vb["migrate"], "0");
    // Absence is tested with count, since operator[] would insert the missing key and change the
    // size checked below.
    EXPECT_EQ(vb.count("api_token"), 0u);
    EXPECT_EQ(vb.count("restore"), 0u);
    EXPECT_EQ(vb.size(), 11u);

    auto migrate = request(UUID(point.id()), Mode::Migrate);
    migrate.mutable_storage_node()->mutable_zorv_cloud()->set_api_token("cloud-token-55");
    auto mg = properties(migrate);
    EXPECT_EQ(mg["migrate"], "1");
    EXPECT_EQ(mg["api_token"], "cloud-token-55");
    // The host is the one the request names for the migration; the port is that of the restore
    // service, not the storage one.
    EXPECT_EQ(mg["restore"], "10.0.0.9:" + std::to_string(proto::servicePort(Service::Restore)));
    EXPECT_EQ(mg.count("restore_name"), 1u);

    // A physical machine's point: the generated configuration names the same disk file.
    point.mutable_attributes()->mutable_attributes()->clear();
    (*point.mutable_attributes()->mutable_attributes())["os_name"] = "Debian";
    // The helper captures the point by reference, so it sees the attributes just replaced. With no
    // vmware_vmx among them the configuration has to be generated, and it must mention the disk by
    // the name given in the properties.
    auto physical = properties(request(UUID(point.id()), Mode::Full));
    auto const& vmx = callsOf("CreateVM").back().as<vm::CreateVMRequest>().vmx();
    ASSERT_FALSE(physical["vmdk"].empty());
    EXPECT_NE(vmx.find(physical["vmdk"]), std::string::npos) << vmx;
}

// The migration's ends: all done, an image failing with or without a word, silence; every
// end but success leaves the point locked for the machine that runs from it.
TEST_F(VMwareRestoreTest, MigrationOutcomes) {
    UUID const a = writeImage(1 << 20, {});
    UUID const b = writeImage(1 << 20, {});
    UUID const point = makePoint({a, b});
    // Builds one progress report for an image; each text becomes a diagnostic with the code
    // VFS_READ_FAILED.
    auto update = [](UUID const& image, JobProto::State state, std::int64_t bytes,
                     std::vector<std::string> diagnostics = {}) {
        proto::restore::Update u;
        *u.mutable_image_id() = image;
        u.set_state(state);
        u.set_bytes_restored(bytes);
        for (auto const& d : diagnostics)
            *u.add_diagnostics() = proto::Error(Error(proto::make_error_code(proto::errc::VFS_READ_FAILED), d));
        return u;
    };
    using Updates = std::vector<std::vector<proto::restore::Update>>;   // one list per pass
    // Reports per monitor wait and the end they should lead to. Code and message are checked for
    // failed jobs alone, and negative bytes mean the count is not checked.
    struct Case {
        char const* name;
        Updates passes;
        Job::State end;
        proto::errc code;
        std::string message;
        std::int64_t bytes;
    };
    // In the first case 500, 100 more and 100 make 700. The drop to 300 adds nothing but becomes
    // the new base, so the ends add 1048276 and 1048476, in all 2097452, which is 2 MiB plus 300.
    // Where diagnostics came with the reports, the job ends with the first of them, not the
    // latest.
    Case const cases[] = {
        // Counted: 600 + 100, nothing for the drop, then what each adds to its last report.
        {"both succeed, one lowering its count on the way",
         {{update(a, JobProto::RUNNING, 500), update(a, JobProto::RUNNING, 600), update(b, JobProto::RUNNING, 100)},
          {update(a, JobProto::RUNNING, 300)},
          {update(a, JobProto::SUCCEEDED, 1 << 20), update(b, JobProto::SUCCEEDED, 1 << 20)}},
         Job::SUCCEEDED, proto::errc::UNKNOWN, "", (2 << 20) + 300},
        {"an image fails with diagnostics",
         {{update(a, JobProto::RUNNING, 10, {"first word"})}, {update(a, JobProto::FAILED, 10, {"second"})}},
         Job::FAILED, proto::errc::VFS_READ_FAILED, "first word", 10},
        {"an image fails without a word",
         {{update(b, JobProto::SUCCEEDED, 1 << 20), update(a, JobProto::FAILED, 0)}},
         Job::FAILED, proto::errc::VIRTUAL_DISK_CREATION_FAILED, "Migration of image " + to_string(a) + " failed", -1},
        {"silence", {}, Job::FAILED, proto::errc::JOB_TIMEOUT,
         "You may need to power the VM back on to complete the migration.", 0},
        {"a canceled image keeps the watch up until silence",
         {{update(a, JobProto::CANCELED, 0), update(b, JobProto::SUCCEEDED, 1 << 20)}},
         Job::FAILED, proto::errc::JOB_TIMEOUT, "You may need to power the VM back on to complete the migration.", 1 << 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.recorder.clear();
        storage.clearRequests();
        serveMachine({a, b});
        // Each wait moves the clock on by its full length and delivers the next pass's reports.
        auto clock = std::make_shared<VMwareRestoreJob::Clock::time_point>(VMwareRestoreJob::Clock::now());
        // Goes on counting after the last list. From then on waits deliver nothing while the clock
        // still moves, which brings the monitor to its timeout without real waiting.
        std::size_t pass = 0;
        std::weak_ptr<VMwareRestoreJob> target;
        VMwareRestoreJob::MonitorSeam seam;
        seam.now = [clock] { return *clock; };
        seam.wait = [&](std::condition_variable_any&, std::unique_lock<std::mutex>& lock,
                        std::chrono::seconds d) {
            // Released while reports are delivered, as a real wait would do, and taken again
            // before returning.
            lock.unlock();
            *clock += d;
            if (pass < c.passes.size())
                for (auto const& u : c.passes[pass]) target.lock()->update(u);
            ++pass;
            lock.lock();
        };
        auto job = std::make_shared<VMwareRestoreJob>(request(point, Mode::Migrate), proto::job::UpdateConfig{});
        target = job;
        VMwareRestoreJob::setMonitorSeam(seam);
        job->executeInCurrentThread();
        // The hook refers to locals of this iteration and must not outlive it.
        VMwareRestoreJob::setMonitorSeam({});
        auto message = job->toMessage();
        ASSERT_EQ(job->state(), c.end) << message.DebugString();
        if (c.end == Job::FAILED) {
            EXPECT_EQ(Error(failure(*job)).code(), proto::make_error_code(c.code)) << message.DebugString();
            EXPECT_EQ(failure(*job).message(), c.message);
            EXPECT_EQ(heldLocks(point), virtualBootLock());
            // The point is shared by the cases, so the lock a failed migration leaves is released
            // here before the next one starts.
            ASSERT_TRUE(combo->UnlockRecoveryPoint(point, RecoveryPointLockIDs::virtualBoot));
        } else {
            EXPECT_TRUE(heldLocks(point).empty());
        }
        int copies = 0;
        for (auto const& p : message.restore().phases())
            if (p.has_copy()) {
                ++copies;
                if (c.bytes >= 0) {
                    EXPECT_EQ(p.copy().bytes_processed(), c.bytes);
                }
            }
        // One copy phase is expected even when no report ever arrives.
        EXPECT_EQ(copies, 1);
        EXPECT_TRUE(removed().empty());   // a migrated machine stays whatever happens
        EXPECT_EQ(callsOf("PowerOnVM").size(), 1u);
    }
}

// The dispatcher queues VMware restores and hands Restore/Update reports to the running job.
TEST_F(VMwareRestoreTest, DispatcherRunsTheJobAndForwardsUpdates) {
    UUID const image = writeImage(1 << 20, {});
    UUID const point = makePoint({image});
    serveMachine({image});
    RestoreProvider provider(1);
    {
        // The provider's configuration is guarded by its mutex; VMware restores are switched on
        // before the first start.
        std::lock_guard lock(provider.mutex);
        provider.config.set_vmware_enabled(true);
    }
    auto started = provider.start(request(point, Mode::Migrate));
    ASSERT_TRUE(started) << started.error().what();
    // The provider hands out jobs of a common type, so the cast shows that this request led to the
    // VMware job.
    ASSERT_NE(std::dynamic_pointer_cast<VMwareRestoreJob>(*started), nullptr);
    // The provider finds the job by this id. No monitor hook is set, so the real wait is used and
    // the report may come in before the job has begun to watch.
    proto::restore::UpdateRequest report;
    *report.mutable_id() = (*started)->id();
    *report.mutable_update()->mutable_image_id() = image;
    report.mutable_update()->set_state(JobProto::SUCCEEDED);
    report.mutable_update()->set_bytes_restored(1 << 20);
    provider.update(report);
    // The monitor wakes on the report, or sees it in its first pass.
    test::waitEnded(**started);
    ASSERT_EQ((*started)->state(), Job::SUCCEEDED) << (*started)->toMessage().DebugString();
    provider.shutdown(JobProvider<proto::restore::Config>::Deadline::max());
}

// A cancel that arrives while the machine of a failed restore is being removed does not stop
// the removal half-way.
TEST_F(VMwareRestoreTest, CancelDuringRemovalLetsTheRemovalFinish) {
    UUID const image = writeImage(1 << 20, {{0, pattern(65536, 9)}});
    UUID const point = makePoint({image});
    serveMachine({image});
    service.createVMReply.clear_device_to_image();   // the disk opens under no path: the copy fails
    using Task = vm::QueryTaskResponse;
    // Two answers that the removal is still running, then success: the job has to come back twice
    // before it may stop asking.
    service.script({test::taskState(Task::TASK_RUNNING), test::taskState(Task::TASK_RUNNING),
                    test::taskState(Task::TASK_SUCCESS)});
    auto job = std::make_shared<VMwareRestoreJob>(request(point, Mode::Full), proto::job::UpdateConfig{});
    // Each pause now cancels the job, so the cancel falls between two queries of the task.
    VMwareRestoreJob::setPause([&](std::chrono::seconds) { job->cancel(); });
    job->executeInCurrentThread();
    // The hook holds a reference to the local job, so the empty pause is put back before the test
    // ends.
    VMwareRestoreJob::setPause([](std::chrono::seconds) {});
    EXPECT_EQ(removed(), std::vector<std::string>{to_string(instance)});
    EXPECT_TRUE(callsOf("CancelTask").empty());
    // All three scripted answers were fetched, so the cancel did not cut the polling short.
    EXPECT_EQ(callsOf("QueryTask").size(), 3u);
    EXPECT_TRUE(heldLocks(point).empty());
}
