// Local and external disks on loop devices: a blank disk prepared, a prepared one adopted
// unerased, probe failures and a missing default password leaving the disk alone; disks that
// hold data, that are another disk under the node's kernel name or that left the whitelist
// never erased; a caller's auto-provisioned node refused; a wipe done once, only of the disk
// the node names by identity, and never repeated after a crash.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <google/protobuf/field_mask.pb.h>

#include "os/disk_linux.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/node/diskidentity.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/node/loopdiskfixture.h"
#include "storage/backend/backend.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;
namespace prep = zorv::storage::filesystem;

class LocalDiskTest : public LoopDiskFixture {
protected:
    void writePassword(std::string const& text) {
        fs::create_directories(dir / "root" / "common");
        std::ofstream(dir / "root" / "common" / "default-storage-password.txt") << text;
    }

    Node discovered() {
        config()->autoProvisionWhitelist = disk->device();
        auto nodes = LocalNode::discover();
        EXPECT_EQ(nodes.size(), 1u);
        return nodes.empty() ? Node{} : nodes.front();
    }

    UUID repositoryId(StorageNode& node) { return (*node.backendBySet(UUID::null))->backendID(); }

    // The file-system UUID of partition 1: any new mkfs changes it.
    std::string filesystemId() {
        auto partition = disk::partitionPath(disk->device(), 1);
        if (!partition) return {};
        auto out = runCommand(fs::path("/sbin/blkid"), "-p", "-s", "UUID", "-o", "value", *partition);
        return out ? out->first : std::string();
    }

    // Whether the disk still carries the prepared partition.
    bool prepared() {
        auto probe = prep::probeDevice(disk->device());
        return probe && probe->first;
    }

    // Every byte of a disk, through its image.
    static std::string checksum(fs::path const& image) {
        auto out = runCommand(fs::path("/usr/bin/sha256sum"), image.string());
        return out && out->second == 0 ? out->first.substr(0, 64) : std::string("unreadable");
    }
    fs::path image() const { return dir / "disk.img"; }

    static void run(std::vector<std::string> const& args) {
        std::vector<zorv::detail::CommandElement> elements{{args.front(), true}};
        for (std::size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
        auto out = zorv::detail::runCommand(elements);
        ASSERT_TRUE(out && out->second == 0) << args.front() << " " << args.at(1) << ": " << (out ? out->first : "");
    }
    // Partitions the disk with parted's script words, then makes the kernel's nodes.
    static void partition(LoopDevice const& device, std::vector<std::string> words) {
        std::vector<std::string> args{"/sbin/parted", "--script", device.device()};
        args.insert(args.end(), words.begin(), words.end());
        run(args);
        device.reloadPartitions();
    }
    static std::string part(LoopDevice const& device, int number) {
        auto path = disk::partitionPath(device.device(), number);
        return path ? *path : std::string("/nonexistent");
    }
    static void ext4(std::string const& device, std::string const& label = "data") {
        run({"/sbin/mkfs.ext4", "-q", "-F", "-L", label, device});
    }
    // Two ext4 partitions on an MBR table: a disk somebody uses.
    static void twoExt4(LoopDevice const& device) {
        partition(device, {"mklabel", "msdos", "mkpart", "primary", "ext4", "1MiB", "50%", "mkpart", "primary",
                           "ext4", "50%", "100%"});
        ext4(part(device, 1), "home");
        ext4(part(device, 2), "photos");
    }
};

TEST_F(LocalDiskTest, BlankDiskIsPreparedThenAdoptedUnerased) {
    writePassword("  disk password\n");
    auto blank = prep::probeDevice(disk->device());
    ASSERT_FALSE(blank);
    EXPECT_STREQ(blank.error().what(), "No such partition");

    auto definition = discovered();
    EXPECT_EQ(definition.target(), disk->device());
    EXPECT_EQ(UUID(definition.id()), LocalNode::generateNodeID(definition));
    EXPECT_TRUE(definition.local().auto_provisioned());
    // A loop device's identity is its backing file: the disk is known again under any name.
    EXPECT_EQ(definition.backing_media_info().serial(), "loop:" + fs::canonical(image()).string());
    auto node = add(definition);
    EXPECT_EQ(node->toMessage().local().filesystem(), "unknown");
    auto result = node->provision(Strategy::WaitForTarget);
    ASSERT_TRUE(result) << result.error().what() << " " << result.error().details().map().size() << " "
                        << (result.error().details().has("why") ? result.error().details().at("why") : "");

    auto probe = prep::probeDevice(disk->device());
    ASSERT_TRUE(probe) << probe.error().what();
    EXPECT_TRUE(probe->first);
    EXPECT_EQ(node->target(), probe->second);
    auto message = node->toMessage();
    EXPECT_EQ(message.local().filesystem(), "xfs");
    EXPECT_EQ(message.encryption().cipher_suite(), proto::storageencryption::AES_256_GCM_V1);
    EXPECT_EQ(message.encryption().creds().symmetric().password(), "disk password");
    EXPECT_TRUE(provider->isMounted(node->mountPath()));
    auto const id = repositoryId(*node);
    EXPECT_NE(super->requests().find("Mount mountType=xfs sourcePath=" + probe->second.string()), std::string::npos);

    // The next start finds the disk prepared and keeps what is on it.
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    provider->removeNode(node);
    auto again = add(discovered());
    result = again->provision(Strategy::WaitForTarget);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(repositoryId(*again), id);
}

TEST_F(LocalDiskTest, ProbeFailureOrMissingPasswordLeavesTheDiskAlone) {
    // Without the default password nothing is erased, however blank the disk.
    for (auto const* text : {static_cast<char const*>(nullptr), " \n"}) {
        if (text) writePassword(text);
        auto node = add(discovered());
        auto result = node->provision(Strategy::Once);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().details().at("path"), LocalNode::defaultPasswordPath().string());
        EXPECT_EQ(node->toMessage().state(), Node::ERRORED);
        EXPECT_FALSE(prep::probeDevice(disk->device())) << "the disk was touched";
        provider->removeNode(node);
    }

    writePassword("pw");
    auto node = add(discovered());
    ASSERT_TRUE(node->provision(Strategy::Once));
    auto const id = repositoryId(*node);
    auto const partition = node->target();
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    provider->removeNode(node);

    // A partition that libblkid cannot open is a failed probe, not a blank disk.
    fs::remove(partition);
    auto unreadable = add(discovered());
    auto result = unreadable->provision(Strategy::Once);
    // The kernel makes the node again (a node made by hand would outlive the device and
    // could later name another test's partition).
    disk->reloadPartitions();
    ASSERT_TRUE(fs::exists(partition));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::BLOCK_DEVICE));
    EXPECT_EQ(unreadable->lastError()->code(), proto::make_error_code(proto::errc::BLOCK_DEVICE));
    provider->removeNode(unreadable);

    auto adopted = add(discovered());
    result = adopted->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(repositoryId(*adopted), id);
}

// A whitelisted disk is erased only when it is blank or holds nothing but a data partition of
// ours; anything else is refused with what was found, every byte left as it was.
TEST_F(LocalDiskTest, WhitelistedDiskIsErasedOnlyWhenBlankOrOurs) {
    struct Case {
        char const* what;
        std::function<void(LoopDevice const&)> fill;
        bool erased;
        char const* found;  // in the refusal
    };
    std::vector<Case> const cases{
        {"ext4 on the whole disk", [](LoopDevice const& d) { ext4(d.device()); }, false, "ext4 \"data\""},
        {"two ext4 partitions", [](LoopDevice const& d) { twoExt4(d); }, false, "partition 2: ext4 \"photos\""},
        {"ext4 in a partition named as ours",
         [](LoopDevice const& d) {
             partition(d, {"mklabel", "gpt", "mkpart", "primary", "1MiB", "100%", "name", "1", prep::Names::Label});
             ext4(part(d, 1));
         },
         false, "partition 1 \"ZUVIDOVIDOR\": ext4"},
        {"a partition of ours beside another",
         [](LoopDevice const& d) {
             partition(d, {"mklabel", "gpt", "mkpart", "primary", "1MiB", "80%", "name", "1", prep::Names::Label,
                           "mkpart", "primary", "80%", "100%"});
         },
         false, "partition 2 \"primary\": empty"},
        {"an empty partition table", [](LoopDevice const& d) { partition(d, {"mklabel", "gpt"}); }, false,
         "gpt partition table"},
        {"blank", [](LoopDevice const&) {}, true, ""},
        {"an empty partition of ours (a preparation cut short)",
         [](LoopDevice const& d) {
             partition(d, {"mklabel", "gpt", "mkpart", "primary", "1MiB", "100%", "name", "1", prep::Names::Label});
         },
         true, ""},
    };
    writePassword("pw");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        disk.reset();
        disk = std::make_unique<LoopDevice>(image(), 320LL << 20);
        c.fill(*disk);
        if (HasFatalFailure()) return;
        auto const before = checksum(image());
        auto const requests = super->requests();
        auto node = add(discovered());
        auto result = node->provision(Strategy::Once);
        if (c.erased) {
            ASSERT_TRUE(result) << result.error().what();
            EXPECT_TRUE(prepared());
            node->resetBackends();
            ASSERT_TRUE(node->unmount());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::STORAGE_IO_ERROR));
            EXPECT_STREQ(result.error().what(), "Refusing to erase a disk that holds data");
            EXPECT_NE(result.error().details().at("found").find(c.found), std::string::npos)
                << result.error().details().at("found");
            EXPECT_EQ(node->lastError()->code(), result.error().code());
            EXPECT_EQ(checksum(image()), before) << "the disk was touched";
            EXPECT_EQ(super->requests(), requests) << "something was mounted";
        }
        provider->removeNode(node);
    }
}

// The preparation itself refuses a partition (never widened to its disk) and a disk in use.
TEST_F(LocalDiskTest, PreparationRefusesPartitionsAndDisksInUse) {
    twoExt4(*disk);
    ASSERT_FALSE(HasFatalFailure());
    auto const before = checksum(image());
    auto const first = part(*disk, 1);
    struct Case {
        char const* what;
        std::string path;
        bool holdOpen;
        char const* message;
    };
    for (auto const& c : {Case{"a partition", first, false, "A partition is never erased as its disk"},
                          Case{"a disk opened exclusively", disk->device(), true, "Disk is in use"}}) {
        SCOPED_TRACE(c.what);
        int fd = c.holdOpen ? ::open(disk->device().c_str(), O_RDONLY | O_EXCL) : -1;
        if (c.holdOpen) {
            ASSERT_GE(fd, 0);
        }
        auto result = prep::prepareDevice(c.path);
        if (fd >= 0) ::close(fd);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::STORAGE_IO_ERROR));
        EXPECT_STREQ(result.error().what(), c.message);
        EXPECT_EQ(checksum(image()), before) << "the disk was touched";
    }
}

// Only discovery makes an auto-provisioned node: a caller's Create with the flag is refused
// before anything is saved or touched, and an Update cannot set it.
TEST_F(LocalDiskTest, CallerCannotMakeAnAutoProvisionedNode) {
    twoExt4(*disk);
    ASSERT_FALSE(HasFatalFailure());
    auto const before = checksum(image());
    Node asked;
    asked.set_name("any disk");
    asked.set_target(disk->device());
    asked.mutable_local()->set_auto_provisioned(true);
    auto created = provider->createNode(asked);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_TRUE(provider->nodes().empty());
    EXPECT_FALSE(fs::exists(provider->nodeListPath()));

    // A node of this machine's directory keeps its flag through an Update that sets it.
    fs::create_directories(dir / "store");
    Node plain;
    plain.set_name("dir");
    plain.set_target((dir / "store").string());
    plain.mutable_local();
    auto id = provider->createNode(plain);
    ASSERT_TRUE(id) << id.error().what();
    Node change = plain;
    *change.mutable_id() = *id;
    change.mutable_local()->set_auto_provisioned(true);
    change.set_target(disk->device());
    google::protobuf::FieldMask mask;
    for (auto const* path : {"id", "local", "target"}) mask.add_paths(path);
    auto updated = provider->updateNode(change, mask, {});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(updated.error().details().at("field"), "local.auto_provisioned");
    auto node = *provider->storageNode(*id);
    EXPECT_EQ(node->target(), dir / "store");
    EXPECT_FALSE(node->toMessage().local().auto_provisioned());
    EXPECT_FALSE(node->requiresMount());
    provider->waitForProvision();
    EXPECT_EQ(checksum(image()), before) << "the disk was touched";
}

// A saved node whose kernel name now holds another disk: neither mounted nor prepared, the
// error naming both identities, for as long as the disk is away; a disk that left the
// whitelist likewise. Back in place, the node's repository is found again.
TEST_F(LocalDiskTest, DiskUnderTheNodesNameMustBeTheNodesDisk) {
    writePassword("pw");
    auto node = add(discovered());
    ASSERT_TRUE(node->provision(Strategy::Once));
    auto const id = repositoryId(*node);
    auto saved = node->toMessage();
    auto const identity = saved.backing_media_info().serial();
    ASSERT_EQ(identity, "loop:" + fs::canonical(image()).string());
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    provider->removeNode(node);
    node.reset();
    auto const mine = checksum(image());

    LoopDevice other(dir / "other.img", 64LL << 20);
    twoExt4(other);
    ASSERT_FALSE(HasFatalFailure());
    auto const theirs = checksum(dir / "other.img");
    auto const requests = super->requests();

    struct Case {
        char const* what;
        std::string target;
        std::string whitelist;
        proto::errc code;
    };
    for (auto const& c : {Case{"another disk at the partition's name", part(other, 1), disk->device(),
                               proto::errc::DEVICE_NOT_FOUND},
                          Case{"another disk at the disk's name", other.device(),
                               disk->device() + "," + other.device(), proto::errc::DEVICE_NOT_FOUND},
                          Case{"the disk left the whitelist", saved.target(), other.device(),
                               proto::errc::BAD_PARAMETER}}) {
        SCOPED_TRACE(c.what);
        config()->autoProvisionWhitelist = c.whitelist;
        auto moved = saved;
        moved.set_target(c.target);
        auto n = add(moved);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto result = n->provision(Strategy::Once);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), proto::make_error_code(c.code)) << result.error().what();
            if (c.code == proto::errc::DEVICE_NOT_FOUND) {
                EXPECT_EQ(result.error().details().at("expected"), identity);
                EXPECT_EQ(result.error().details().at("actual"), "loop:" + fs::canonical(dir / "other.img").string());
            } else {
                EXPECT_EQ(result.error().details().at("identity"), identity);
            }
            EXPECT_EQ(n->toMessage().state(), Node::ERRORED);
            EXPECT_EQ(n->toMessage().backing_media_info().serial(), identity);
        }
        provider->removeNode(n);
    }
    EXPECT_EQ(super->requests(), requests) << "something was mounted";
    EXPECT_EQ(checksum(dir / "other.img"), theirs) << "the other disk was touched";
    EXPECT_EQ(checksum(image()), mine) << "the node's disk was touched";

    config()->autoProvisionWhitelist = disk->device();
    auto back = add(saved);
    auto result = back->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(repositoryId(*back), id);
}

Node external(std::string const& device, Node::UserAction action, std::string const& serial = "") {
    Node message;
    message.set_name("usb disk");
    message.set_target(device);
    message.mutable_external()->set_device_bus("usb");
    message.set_user_action(action);
    if (!serial.empty()) message.mutable_backing_media_info()->set_serial(serial);
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("usb pw");
    return message;
}

TEST_F(LocalDiskTest, ExternalWipeHappensOnceAndItsDataStays) {
    auto node = add(external(disk->device(), Node::PROVISION_WIPE, prep::diskIdentity(disk->device()).value()));
    auto result = node->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(prepared());
    auto message = node->toMessage();
    EXPECT_EQ(message.user_action(), Node::NO_USER_ACTION);
    EXPECT_EQ(message.external().filesystem(), "xfs");
    EXPECT_EQ((*node->backendBySet(UUID::null))->syncDataPeriodValue(), std::chrono::seconds(10));
    auto const id = repositoryId(*node);

    // Unmounted and mounted again, by the same node or one built from its message: no wipe.
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    ASSERT_TRUE(node->provision(Strategy::Once));
    EXPECT_EQ(repositoryId(*node), id);
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    provider->removeNode(node);
    auto rebuilt = add(message);
    ASSERT_TRUE(rebuilt->provision(Strategy::Once));
    EXPECT_EQ(repositoryId(*rebuilt), id);
}

// A wipe names its disk by identity: without one recorded, or with another disk's, the disk
// at the path is left as it is and the request stays.
TEST_F(LocalDiskTest, WipeNeedsTheDisksIdentity) {
    twoExt4(*disk);
    ASSERT_FALSE(HasFatalFailure());
    auto const before = checksum(image());
    struct Case {
        char const* what;
        std::string serial;
        std::string target;
        char const* message;
    };
    for (auto const& c :
         {Case{"no identity", "", disk->device(), "Refusing to wipe a disk without the node's recorded disk identity"},
          Case{"another disk's serial", "WD-123 456", disk->device(),
               "Refusing to wipe a disk whose identity differs from the node's"},
          Case{"another disk's serial, a partition named", "WD-123 456", part(*disk, 2),
               "Refusing to wipe a disk whose identity differs from the node's"}}) {
        SCOPED_TRACE(c.what);
        auto node = add(external(c.target, Node::PROVISION_WIPE, c.serial));
        auto result = node->provision(Strategy::Once);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(result.error().what(), c.message);
        EXPECT_EQ(result.error().details().at("device"), disk->device());
        EXPECT_EQ(result.error().details().at("expected"), c.serial);
        EXPECT_EQ(result.error().details().at("actual"), prep::diskIdentity(disk->device()).value());
        EXPECT_EQ(node->toMessage().user_action(), Node::PROVISION_WIPE);
        EXPECT_EQ(checksum(image()), before) << "the disk was touched";
        provider->removeNode(node);
    }
    EXPECT_EQ(super->requests().find("Mount"), std::string::npos);
}

// The saved node list loses the wipe request before the disk is written: an agent that dies
// before or during the wipe does not wipe again when it starts. What the list holds at the
// first write is what it holds until the wipe ends (nothing saves in between); a wipe that had
// ended is taken up at the next start, one that never wrote leaves the disk as it was.
TEST_F(LocalDiskTest, WipeIsNeverRepeatedAfterACrash) {
    struct Case {
        char const* what;
        bool diesBeforeWriting;
    };
    for (auto const& c : {Case{"died before the disk was written", true}, Case{"died during the wipe", false}}) {
        SCOPED_TRACE(c.what);
        disk.reset();
        disk = std::make_unique<LoopDevice>(image(), 320LL << 20);
        ext4(disk->device());
        ASSERT_FALSE(HasFatalFailure());
        auto const identity = prep::diskIdentity(disk->device()).value();
        fs::path const atCrash = dir / "nodes-at-crash.json";
        int erasing = 0;
        prep::detail::beforeErase() = [&](std::string const& erased) {
            ++erasing;
            EXPECT_EQ(erased, disk->device());
            fs::copy_file(provider->nodeListPath(), atCrash, fs::copy_options::overwrite_existing);
            if (c.diesBeforeWriting)
                throw Error(proto::make_error_code(proto::errc::STORAGE_IO_ERROR), "the agent died here");
        };
        struct Reset {
            ~Reset() { prep::detail::beforeErase() = nullptr; }
        } reset;

        auto id = provider->createNode(external(disk->device(), Node::PROVISION_WIPE, identity));
        ASSERT_TRUE(id) << id.error().what();
        provider->waitForProvision();
        ASSERT_EQ(erasing, 1);
        EXPECT_EQ(prepared(), !c.diesBeforeWriting);
        auto const list = provider->nodeListPath();
        provider.reset();
        unmountBelow(dir / "mnt");
        auto const before = checksum(image());
        auto const madeFilesystem = filesystemId();

        // The next start reads the list as it was when the agent died.
        fs::copy_file(atCrash, list, fs::copy_options::overwrite_existing);
        provider = makeProvider();
        ASSERT_TRUE(provider->loadNodeList());
        auto node = provider->storageNode(*id);
        ASSERT_TRUE(node);
        EXPECT_EQ((*node)->toMessage().user_action(), Node::NO_USER_ACTION);
        auto provisioned = (*node)->provision(Strategy::Once);
        EXPECT_EQ(erasing, 1) << "the wipe ran again";
        EXPECT_EQ(filesystemId(), madeFilesystem);
        if (c.diesBeforeWriting) {
            EXPECT_FALSE(provisioned);
            EXPECT_EQ(checksum(image()), before);
        } else {
            // The wipe had ended: its partition is the node's, and the list learns it.
            ASSERT_TRUE(provisioned) << provisioned.error().what();
            auto const message = (*node)->toMessage();
            EXPECT_EQ(message.external().filesystem(), "xfs");
            EXPECT_NE(message.target(), disk->device());
            EXPECT_TRUE(repositoryId(**node) != UUID::null);
        }
        (*node)->resetBackends();
        (void)(*node)->unmount();
        provider->removeNode(*node);
        ASSERT_TRUE(provider->saveNodeList());
    }
}

}  // namespace
}  // namespace zorv::test
