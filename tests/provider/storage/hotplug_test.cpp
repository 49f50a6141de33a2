// Disk hot-plug with injected watcher events on a running I/O context: filtering, the
// hold-back of whole-disk events and its cancellation, a blank disk awaiting the user, a loop
// disk holding a repository adopted, and removal. Events are read at a Dispatch server of
// the test's own.

#include <sys/sysmacros.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/config/channel.h"
#include "common/config/testpeers.h"
#include "os/disk_linux.h"
#include "provider/storage/eventqueue/dispatchenvironment.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/node/diskidentity.h"
#include "provider/storage/node/seedkey.h"
#include "provider/storage/providerfixture.h"
#include "storage/driver/rootedbucket.h"

using namespace zorv;
using namespace zorv::test;
using Node = proto::storagenode::Node;
using DiskEvent = zorv::disk::hotplug::DiskEvent;

namespace {

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// environment. Its server is shared by the tests of the process, which is why the fixture
// remembers where its own events begin.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

struct Seen {
    proto::Event::EventType type;
    Node node;
};

// For a whole disk, disk and full are the same path. For a partition, disk names the disk it lies
// on and full the partition itself, such as "/dev/hp-c" and "/dev/hp-c1". That shared devPath and
// the serial tie the two events together.
DiskEvent diskEvent(DiskEvent::EventType type, std::string devType, std::string disk, std::string full,
                    std::string serial, std::string fsType = "", bool usb = true) {
    DiskEvent e;
    e.type = type;
    e.devType = std::move(devType);
    e.devPath = std::move(disk);
    e.fullPath = std::move(full);
    e.bus = usb ? "usb" : "ata";
    e.isUsb = usb;
    e.fsType = std::move(fsType);
    e.serial = std::move(serial);
    e.model = "Flash Disk";
    return e;
}

class HotplugTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        // The base fixture's provider goes first; the one built below runs on this fixture's I/O
        // context, with its own mount base and hold-back.
        provider.reset();
        super = std::make_unique<SuperStandin>(dir / "super");
        StorageProvider::Settings settings;
        settings.mountBase = dir / "mnt";
        settings.startupTask = false;
        // Called from SetUp and not from a constructor, so a derived fixture's override takes
        // effect.
        settings.diskEventHoldBack = holdBack();
        provider = std::make_shared<StorageProvider>(&io, settings);
        ioThread = std::thread([this] { io.run(); });
        // The server still holds the events of earlier tests. Only those from this index on count
        // as this test's.
        m_before = DispatchEnvironment::server()->events().size();
    }
    void TearDown() override {
        // The order matters. settle needs the context's thread alive. The thread is then joined
        // before the provider goes, so no handler can run on a destroyed provider. Mounts are
        // undone before the loop disk beneath them is released.
        settle();
        work.reset();
        // Dropping the work guard alone would let run() go on until its pending work is done.
        // stop() makes it return at once, even with an hour's hold-back outstanding.
        io.stop();
        if (ioThread.joinable()) ioThread.join();
        provider.reset();
        unmountBelow(dir.path());
        disk.reset();
        super.reset();
        ProviderFixture::TearDown();
    }

    virtual std::chrono::milliseconds holdBack() const { return std::chrono::milliseconds(50); }

    // The watcher delivers on the I/O context's thread: so do the tests.
    void deliver(DiskEvent const& e) {
        // The event is captured by value: callers pass temporaries that are gone when the handler
        // runs.
        boost::asio::post(io, [this, e] { provider->diskWatcherCallback(e); });
    }
    // In one turn of the context, as udev's events of one plug-in come in one burst: no
    // hold-back can end between them.
    void deliverTogether(std::vector<DiskEvent> const& events) {
        boost::asio::post(io, [this, events] {
            for (auto const& e : events) provider->diskWatcherCallback(e);
        });
    }

    // Goes through the server's whole list again on each call, so counts are cumulative within a
    // test: a third event for a node is found by waiting for 3, not for 1 more.
    std::vector<Seen> eventsOf(UUID const& id) {
        std::vector<Seen> seen;
        auto all = DispatchEnvironment::server()->events();
        for (std::size_t i = m_before; i < all.size(); ++i) {
            Node node;
            all[i].detail().UnpackTo(&node);
            if (UUID(node.id()) == id) seen.push_back({all[i].event_type(), node});
        }
        return seen;
    }
    // Returns on reaching n events or when the polling gives up, with whatever was seen last.
    // Callers must therefore check the size before indexing. More than n may come back, so an
    // exact size check also catches surplus events that have already arrived.
    std::vector<Seen> waitForEvents(UUID const& id, std::size_t n) {
        std::vector<Seen> seen;
        eventually([&] {
            seen = eventsOf(id);
            return seen.size() >= n;
        });
        return seen;
    }
    // Everything handled and queued so far has been posted.
    void settle() {
        // Works in three stages. The context has one thread and runs handlers in the order posted,
        // so this one runs after the deliveries made before it. Then provisioning is waited for,
        // and last a marker is sent through the event queue behind the events already there.
        // Calling this on the context's own thread would block for ever. Hold-backs still running
        // are not waited for.
        std::promise<void> drained;
        boost::asio::post(io, [&] { drained.set_value(); });
        drained.get_future().wait();
        provider->waitForProvision();
        auto marker = event::make(std::chrono::seconds(300), proto::Event::INFO, 0, "marker");
        event::enqueue(marker);
        eventually([&] {
            for (auto const& e : DispatchEnvironment::server()->events())
                if (to_string(e.id()) == to_string(marker.id())) return true;
            return false;
        });
    }

    boost::asio::io_context io;
    // Without the guard run() would return as soon as the context had nothing to do, and later
    // deliveries would never be handled. It is initialised from io, so it must stay declared after
    // it. The optional lets TearDown drop it early.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread ioThread;
    // A loop disk holding a repository made by a node of another machine's list (wiped,
    // provisioned, let go); its partition.
    std::string makeRepository(proto::storageencryption::CipherSuite suite) {
        // mkfs.xfs of Debian 12 wants a partition above 300 MiB.
        disk = std::make_unique<LoopDevice>(dir / "disk.img", 320LL << 20);
        zorv::storage::filesystem::detail::partitionPause() = std::chrono::milliseconds(5000);
        Node maker;
        maker.set_name("maker");
        maker.set_target(disk->device());
        maker.mutable_external()->set_device_bus("usb");
        maker.set_user_action(Node::PROVISION_WIPE);
        // A wipe names the disk by its identity.
        maker.mutable_backing_media_info()->set_serial(storage::filesystem::diskIdentity(disk->device()).value());
        maker.mutable_encryption()->set_cipher_suite(suite);
        // Only the other suites get a password. A disk event has no field for one, which is what
        // separates the adopted repository from the one that has to wait for the user.
        if (suite != proto::storageencryption::AES_256_GMAC_V1)
            maker.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("usb pw");
        auto node = add(maker);
        auto made = node->provision(StorageNode::RemoteMountStrategy::Once);
        EXPECT_TRUE(made) << made.error().what();
        // ASSERT macros cannot be used in a function that returns a value, so failure is reported
        // as an empty string, which callers must check before going on.
        if (!made) return {};
        // Read after provisioning, when the target no longer names the whole disk given above but
        // the partition made on it.
        auto partition = node->target().string();
        // The back ends are let go first, since files they hold open would keep the mount busy.
        // Removing the node last leaves the provider without knowledge of the disk, so the later
        // event meets it as a stranger.
        node->resetBackends();
        EXPECT_TRUE(node->unmount());
        provider->removeNode(node);
        return partition;
    }

    std::unique_ptr<SuperStandin> super;
    // Held by the fixture and not by the test body, so that the device outlives the mounts
    // TearDown undoes, also when an ASSERT ends the test early.
    std::unique_ptr<LoopDevice> disk;
    std::size_t m_before = 0;
};

TEST_F(HotplugTest, EventsThatAreNotAdoptedLeaveNothingBehind) {
    provider->stopDeviceEvents("/dev/hp-ignored");
    struct Case {
        char const* what;
        DiskEvent event;
    } const cases[] = {
        {"non-USB disk", diskEvent(DiskEvent::Added, "disk", "/dev/hp-a", "/dev/hp-a", "A", "", false)},
        {"non-USB removal", diskEvent(DiskEvent::Removed, "disk", "/dev/hp-a", "/dev/hp-a", "A", "", false)},
        {"neither disk nor partition", diskEvent(DiskEvent::Added, "other", "/dev/hp-b", "/dev/hp-b", "B")},
        {"ignored disk", diskEvent(DiskEvent::Added, "disk", "/dev/hp-ignored", "/dev/hp-ignored", "C")},
        {"ignored removal", diskEvent(DiskEvent::Removed, "disk", "/dev/hp-ignored", "/dev/hp-ignored", "C")},
    };
    for (auto const& c : cases) deliver(c.event);
    // A disk delivered after them all: once its hold-back ends, theirs would have too.
    auto const last = diskEvent(DiskEvent::Added, "disk", "/dev/hp-z", "/dev/hp-z", "Z");
    deliver(last);
    // The id is computed from the event alone, so a test can look for events about a disk that has
    // no registered node.
    auto const lastId = provider->externalNodeIDFromDiskEvent(last);
    ASSERT_EQ(waitForEvents(lastId, 1).size(), 1u);
    settle();
    for (auto const& c : cases)
        EXPECT_TRUE(eventsOf(provider->externalNodeIDFromDiskEvent(c.event)).empty()) << c.what;
    EXPECT_TRUE(provider->nodes().empty());
}

TEST_F(HotplugTest, BlankDiskAwaitsTheUserAfterTheHoldBack) {
    auto const e = diskEvent(DiskEvent::Added, "disk", "/dev/hp-blank", "/dev/hp-blank", "Blank 1");
    deliver(e);
    auto seen = waitForEvents(provider->externalNodeIDFromDiskEvent(e), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, proto::Event::INFO);
    EXPECT_EQ(seen[0].node.state(), Node::AWAITING_USER_ACTION);
    EXPECT_EQ(seen[0].node.target(), "/dev/hp-blank");
    // The serial is reported in the form makePrettyName gives it, not as the event carried it; the
    // comparison has to convert it too.
    EXPECT_EQ(seen[0].node.backing_media_info().serial(), StorageNode::makePrettyName("Blank 1"));
    EXPECT_EQ(seen[0].node.external().device_bus(), "usb");
    EXPECT_TRUE(provider->nodes().empty()) << "not registered";
}

TEST_F(HotplugTest, PartitionCancelsItsDisksPendingAdd) {
    auto const whole = diskEvent(DiskEvent::Added, "disk", "/dev/hp-c", "/dev/hp-c", "Same");
    auto const part = diskEvent(DiskEvent::Added, "partition", "/dev/hp-c", "/dev/hp-c1", "Same", "xfs");
    deliverTogether({whole, part});
    // This disk is delivered after the pair and has the same hold-back. Once its event is out, the
    // first disk's add would have fired as well had it not been cancelled.
    auto const other = diskEvent(DiskEvent::Added, "disk", "/dev/hp-d", "/dev/hp-d", "Other");
    deliver(other);
    ASSERT_EQ(waitForEvents(provider->externalNodeIDFromDiskEvent(other), 1).size(), 1u);
    settle();
    // Only the partition's own outcome: it does not mount, so it awaits the user.
    auto seen = eventsOf(provider->externalNodeIDFromDiskEvent(whole));
    // The id was computed from the whole disk's event, yet it finds the partition's: with the same
    // serial both give one id. A second entry here would be the disk's own add, fired in spite of
    // the cancellation.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].node.target(), "/dev/hp-c1");
    EXPECT_EQ(seen[0].node.state(), Node::AWAITING_USER_ACTION);
}

// Whole-disk events that would only fire long after the test.
class HotplugHeldTest : public HotplugTest {
protected:
    // An hour keeps whole-disk events pending for as long as a test runs, so pendingDiskEventCount
    // can be checked without racing a timer.
    std::chrono::milliseconds holdBack() const override { return std::chrono::hours(1); }
};

TEST_F(HotplugHeldTest, RemovalReportsTheNodeFailedAndCancelsTheDisksRemove) {
    auto const part = diskEvent(DiskEvent::Removed, "partition", "/dev/hp-r", "/dev/hp-r1", "Gone", "xfs");
    auto const whole = diskEvent(DiskEvent::Removed, "disk", "/dev/hp-r", "/dev/hp-r", "Gone");
    Node message;
    message.set_name("usb");
    message.set_target("/dev/hp-r1");
    message.mutable_external()->set_device_bus("usb");
    // The registered node has to match the event in partition path and in serial, the latter in
    // its pretty form, for the removal to be taken as its own.
    message.mutable_backing_media_info()->set_serial(StorageNode::makePrettyName("Gone"));
    auto node = add(message);
    // The disk's removal goes first, so that it is already pending when the partition's removal
    // arrives and there is something to cancel.
    deliver(whole);
    deliver(part);
    auto seen = waitForEvents(node->id(), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, proto::Event::CHANGED);
    EXPECT_EQ(seen[0].node.state(), Node::ERRORED);
    EXPECT_EQ(provider->storageNode(node->id()).value(), node) << "stays registered";
    // The detach cancels the whole disk's remove, pended before it.
    EXPECT_TRUE(eventually([&] { return provider->pendingDiskEventCount() == 0; }));
}

TEST_F(HotplugHeldTest, PendingAddIsCancelledByItsPartitionOnly) {
    deliver(diskEvent(DiskEvent::Added, "disk", "/dev/hp-e", "/dev/hp-e", "E"));
    deliver(diskEvent(DiskEvent::Added, "disk", "/dev/hp-f", "/dev/hp-f", "F"));
    settle();
    // settle guarantees that both deliveries were handled, while neither hold-back can have ended,
    // so the count is exact.
    EXPECT_EQ(provider->pendingDiskEventCount(), 2u);
    deliver(diskEvent(DiskEvent::Added, "partition", "/dev/hp-e", "/dev/hp-e1", "E", "xfs"));
    settle();
    // The partition shares path and serial with the first disk only. Of the two pending adds, the
    // one for /dev/hp-e goes and the one for /dev/hp-f stays.
    EXPECT_EQ(provider->pendingDiskEventCount(), 1u);
}

TEST_F(HotplugTest, DiskRemovedWithoutANodeIsReportedDeleted) {
    auto const lone = diskEvent(DiskEvent::Removed, "disk", "/dev/hp-s", "/dev/hp-s", "Lone");
    deliver(lone);
    // No partition event follows to cancel it, so the removal fires after the 50 ms hold-back and
    // is reported under the id derived from the event.
    auto deleted = waitForEvents(provider->externalNodeIDFromDiskEvent(lone), 1);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].type, proto::Event::DELETED);
    EXPECT_EQ(deleted[0].node.target(), "/dev/hp-s");
}

TEST_F(HotplugTest, LoopDiskHoldingARepositoryIsAdopted) {
    if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto const partition = makeRepository(proto::storageencryption::AES_256_GMAC_V1);
    ASSERT_FALSE(partition.empty());
    auto const e = diskEvent(DiskEvent::Added, "partition", disk->device(), partition, "LOOP-1", "xfs");
    // Both events go in one turn, so the partition cancels the disk's add before it can fire.
    // Otherwise the disk could add an event of its own under the same id and upset the counts
    // below.
    deliverTogether({diskEvent(DiskEvent::Added, "disk", disk->device(), disk->device(), "LOOP-1"), e});
    auto const id = provider->externalNodeIDFromDiskEvent(e);
    auto seen = waitForEvents(id, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, proto::Event::CREATED);
    EXPECT_EQ(seen[1].type, proto::Event::CHANGED);
    auto node = provider->storageNode(id);
    ASSERT_TRUE(node);
    EXPECT_TRUE((*node)->provisioned());
    EXPECT_TRUE((*node)->backendBySet(UUID::null));

    // Plugged in again while provisioned: left as it is.
    deliver(e);
    // That nothing happens cannot be polled for. The count is only meaningful once the repeated
    // event has been handled and anything it queued has been posted.
    settle();
    EXPECT_EQ(eventsOf(id).size(), 2u);

    // Unplugged: reported failed, still registered, and taken up again on its return.
    deliver(diskEvent(DiskEvent::Removed, "partition", disk->device(), partition, "LOOP-1", "xfs"));
    auto removed = waitForEvents(id, 3);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[2].node.state(), Node::ERRORED);
    // The report may reach the server while the removal is still being worked on, so the node is
    // asked only after the handler has finished.
    settle();
    EXPECT_FALSE((*node)->provisioned());
    deliver(e);
    // Two events from the adoption and one from the removal make three; the return adds two more,
    // the last of them at index 4.
    auto back = waitForEvents(id, 5);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[4].type, proto::Event::CHANGED);
    // This is still the pointer obtained at the first adoption, so the return revived the same
    // node and did not put another in its place.
    EXPECT_TRUE((*node)->provisioned());
}

TEST_F(HotplugTest, EncryptedRepositoryAwaitsTheUserWithItsSuite) {
    if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto const partition = makeRepository(proto::storageencryption::AES_256_GCM_V1);
    ASSERT_FALSE(partition.empty());
    auto const e = diskEvent(DiskEvent::Added, "partition", disk->device(), partition, "LOOP-2", "xfs");
    deliver(e);
    auto const id = provider->externalNodeIDFromDiskEvent(e);
    auto seen = waitForEvents(id, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].node.state(), Node::AWAITING_USER_ACTION);
    // The event says nothing about encryption, so the suite must have been read from the
    // repository on the disk.
    EXPECT_EQ(seen[0].node.encryption().cipher_suite(), proto::storageencryption::AES_256_GCM_V1);
    settle();
    EXPECT_FALSE(provider->storageNode(id)) << "not registered";
    EXPECT_TRUE(provider->nodes().empty());
    // Let go again: nothing of it stays mounted.
    for (auto const& m : zorv::provider::mountPaths()) EXPECT_EQ(m.string().find((dir / "mnt").string()), std::string::npos) << m;
}

TEST_F(HotplugTest, OtherFileSystemIsAnUnknownDriveLetGo) {
    if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    disk = std::make_unique<LoopDevice>(dir / "ext4.img", 32LL << 20);
    // The file system is put straight on the device without a partition table, so the event below
    // gives the same path as disk and as partition. -F makes mkfs.ext4 accept a device that is not
    // a partition.
    auto made = runCommand(fs::path("/usr/sbin/mkfs.ext4"), "-q", "-F", disk->device());
    ASSERT_TRUE(made && made->second == 0);
    auto const e = diskEvent(DiskEvent::Added, "partition", disk->device(), disk->device(), "LOOP-3", "ext4");
    deliver(e);
    auto seen = waitForEvents(provider->externalNodeIDFromDiskEvent(e), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].node.state(), Node::AWAITING_USER_ACTION);
    EXPECT_EQ(seen[0].node.target(), disk->device());
    settle();
    EXPECT_TRUE(provider->nodes().empty());
    // The mount request shows that the drive was tried with its own file system type before being
    // handed to the user, not turned away on the type alone.
    EXPECT_NE(super->requests().find("Mount mountType=ext4 sourcePath=" + disk->device()), std::string::npos);
    for (auto const& m : zorv::provider::mountPaths()) EXPECT_EQ(m.string().find((dir / "mnt").string()), std::string::npos) << m;
}

// A seed drive is an NTFS partition (mkntfs) holding the cloud's manifest, mounted through
// ntfs-3g as Debian does.
TEST_F(HotplugTest, NtfsSeedDriveIsAdoptedUnderARandomId) {
    if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse: NTFS is mounted through FUSE (ntfs-3g)";
    if (!fs::exists("/usr/sbin/mkntfs") || !fs::exists("/usr/bin/ntfs-3g"))
        GTEST_SKIP() << "mkntfs or ntfs-3g missing (Debian package ntfs-3g)";
    disk = std::make_unique<LoopDevice>(dir / "ntfs.img", 32LL << 20);
    auto made = runCommand(fs::path("/usr/sbin/mkntfs"), "-Q", "-F", "-q", disk->device());
    ASSERT_TRUE(made && made->second == 0) << (made ? made->first : made.error().what());
    auto const staging = dir / "staging";
    fs::create_directories(staging);
    auto mounted = runCommand(fs::path("/usr/bin/ntfs-3g"), disk->device(), staging);
    ASSERT_TRUE(mounted && mounted->second == 0) << (mounted ? mounted->first : mounted.error().what());
    // The temporary stream is closed at the end of the statement. A file still open would make the
    // unmount below fail as busy.
    std::ofstream(staging / "zorv-cloud-manifest") << "{}";
    // The drive has to be free again before its event is delivered, since the provider mounts it
    // itself.
    ASSERT_EQ(::umount2(staging.c_str(), 0), 0) << std::strerror(errno);

    std::string const pem = zorv::storage::test::rsaPublicKeyPem();
    // The source is process-wide. The lambda owns a copy of the key, and the source is emptied
    // again once adoption has settled.
    zorv::provider::setSeedPublicKeySource([pem] { return pem; });

    auto const e = diskEvent(DiskEvent::Added, "partition", disk->device(), disk->device(), "SEED-1", "ntfs");
    auto const eventId = provider->externalNodeIDFromDiskEvent(e);
    deliver(e);
    std::shared_ptr<StorageNode> node;
    ASSERT_TRUE(eventually([&] {
        auto all = provider->nodes();
        // The node's id cannot be computed from the event, so the node is found as the sole entry
        // of the registry and not by waiting for events.
        if (all.size() == 1) node = *all.begin();
        return node != nullptr && node->provisioned();
    }));
    settle();
    zorv::provider::setSeedPublicKeySource({});
    EXPECT_TRUE(node->isSeedDrive());
    EXPECT_NE(node->id(), eventId) << "the id is drawn at random, not the disk's";
    EXPECT_NE(node->id(), UUID::null);
    EXPECT_NE(super->requests().find("Mount mountType=ntfs sourcePath=" + disk->device()), std::string::npos);
    auto seen = eventsOf(node->id());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, proto::Event::CREATED);
    EXPECT_TRUE(seen.back().node.has_seed_info());
    EXPECT_EQ(seen.back().node.encryption().creds().asymmetric().public_key(), pem);
    EXPECT_TRUE(eventsOf(eventId).empty()) << "nothing reported under the disk's own id";
    EXPECT_EQ(node->storagePath(), node->mountPath() / to_string(node->id()));
    EXPECT_FALSE(fs::is_empty(node->storagePath())) << "the repository lives on the drive";

    // Unplugged: a seed drive leaves the registry, reported failed.
    deliver(diskEvent(DiskEvent::Removed, "partition", disk->device(), disk->device(), "SEED-1", "ntfs"));
    // How many events the adoption gave is not fixed here, so the removal is awaited as one more
    // than were seen.
    auto removed = waitForEvents(node->id(), seen.size() + 1);
    EXPECT_EQ(removed.back().node.state(), Node::ERRORED);
    settle();
    // Unlike a repository disk, whose failed node stays registered for its return, the seed
    // drive's node is gone.
    EXPECT_TRUE(provider->nodes().empty());
    for (auto const& m : zorv::provider::mountPaths()) EXPECT_EQ(m.string().find((dir / "mnt").string()), std::string::npos) << m;
}

}  // namespace
