// Local and external disks on loop devices: a blank disk prepared, a prepared one adopted
// unerased, probe failures and a missing default password leaving the disk alone, a wipe
// done once, and a wipe refused for a disk that is not the node's.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "os/disk_linux.h"
#include "provider/node/devicepreparation.h"
#include "provider/node/localnode.h"
#include "provider/node/loopdiskfixture.h"
#include "storage/backend/backend.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;
namespace prep = zorv::storage::filesystem;

// The tests tell whether a disk was erased by comparing identities from before and after: the
// repository id when the disk can be mounted, the file-system UUID when it is not.
class LocalDiskTest : public LoopDiskFixture {
protected:
    // Written exactly as given, with no newline added, so a test decides on the surrounding white
    // space itself.
    void writePassword(std::string const& text) {
        fs::create_directories(dir / "root" / "common");
        std::ofstream(dir / "root" / "common" / "default-storage-password.txt") << text;
    }

    Node discovered() {
        // Only the loop device is on the whitelist, so discovery offers exactly one node and
        // leaves the disks of the host out.
        config()->autoProvisionWhitelist = disk->device();
        auto nodes = LocalNode::discover();
        EXPECT_EQ(nodes.size(), 1u);
        return nodes.empty() ? Node{} : nodes.front();
    }

    // Tells whether the same repository is still there: the id read again after a remount or a new
    // start must equal the first one.
    UUID repositoryId(StorageNode& node) { return (*node.backendBySet(UUID::null))->backendID(); }

    // The file-system UUID of partition 1: any new mkfs changes it.
    std::string filesystemId() {
        auto partition = disk::partitionPath(disk->device(), 1);
        if (!partition) return {};
        // With -p blkid probes the device itself and bypasses its cache, which could still hold
        // the UUID from before a new mkfs. A failed run gives an empty string, so a caller must
        // check that the first value is not empty before comparing.
        auto out = runCommand(fs::path("/sbin/blkid"), "-p", "-s", "UUID", "-o", "value", *partition);
        return out ? out->first : std::string();
    }

    // Whether the disk still carries the prepared partition.
    bool prepared() {
        // A failed probe counts as not prepared, so this cannot tell a blank disk from one that
        // could not be read.
        auto probe = prep::probeDevice(disk->device());
        return probe && probe->first;
    }
};

TEST_F(LocalDiskTest, BlankDiskIsPreparedThenAdoptedUnerased) {
    // The spaces and the newline at the ends must be gone from the password the node uses, while
    // the space inside stays.
    writePassword("  disk password\n");
    auto blank = prep::probeDevice(disk->device());
    // A blank disk shows up as a probe error, not as a result without a partition.
    ASSERT_FALSE(blank);
    EXPECT_STREQ(blank.error().what(), "No such partition");

    auto definition = discovered();
    EXPECT_EQ(definition.target(), disk->device());
    EXPECT_EQ(UUID(definition.id()), LocalNode::generateNodeID(definition));
    EXPECT_TRUE(definition.local().auto_provisioned());
    auto node = add(definition);
    // Before provisioning nobody has looked at the disk, so the file system is not known yet.
    EXPECT_EQ(node->toMessage().local().filesystem(), "unknown");
    auto result = node->provision(Strategy::WaitForTarget);
    ASSERT_TRUE(result) << result.error().what() << " " << result.error().details().map().size() << " "
                        << (result.error().details().has("why") ? result.error().details().at("why") : "");

    auto probe = prep::probeDevice(disk->device());
    ASSERT_TRUE(probe) << probe.error().what();
    EXPECT_TRUE(probe->first);
    // Provisioning moves the target from the whole disk to its partition.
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
        // The probe still fails as it does for a blank disk, so no partition was created.
        EXPECT_FALSE(prep::probeDevice(disk->device())) << "the disk was touched";
        provider->removeNode(node);
    }

    writePassword("pw");
    auto node = add(discovered());
    ASSERT_TRUE(node->provision(Strategy::Once));
    auto const id = repositoryId(*node);
    // Read after provisioning, when the target names the partition and no longer the disk.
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
    // The result was kept until the node is back, so a failing assertion cannot end the test with
    // the device node still gone.
    ASSERT_TRUE(fs::exists(partition));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::BLOCK_DEVICE));
    EXPECT_EQ(unreadable->lastError()->code(), proto::make_error_code(proto::errc::BLOCK_DEVICE));
    provider->removeNode(unreadable);

    auto adopted = add(discovered());
    result = adopted->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    // The same id shows that the failed probe in between did not lead to a new preparation.
    EXPECT_EQ(repositoryId(*adopted), id);
}

// Describes a disk added by hand, which brings its own password, so these tests need no default
// password file. An empty serial leaves the media info out, and there is nothing to compare the
// disk with.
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
    auto node = add(external(disk->device(), Node::PROVISION_WIPE));
    auto result = node->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_TRUE(prepared());
    auto message = node->toMessage();
    // The wipe request is cleared once it has been carried out. The message copied here therefore
    // no longer asks for one, which is what keeps the data when a node is rebuilt from it.
    EXPECT_EQ(message.user_action(), Node::NO_USER_ACTION);
    EXPECT_EQ(message.external().filesystem(), "xfs");
    EXPECT_EQ((*node->backendBySet(UUID::null))->syncDataPeriodValue(), std::chrono::seconds(10));
    auto const id = repositoryId(*node);

    // Unmounted and mounted again, by the same node or one built from its message: no wipe.
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    // The same node mounts the disk again; had it kept its wipe request, the repository would come
    // back with another id.
    ASSERT_TRUE(node->provision(Strategy::Once));
    EXPECT_EQ(repositoryId(*node), id);
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    provider->removeNode(node);
    auto rebuilt = add(message);
    ASSERT_TRUE(rebuilt->provision(Strategy::Once));
    EXPECT_EQ(repositoryId(*rebuilt), id);
}

TEST_F(LocalDiskTest, WipeOfADiskWithAnotherSerialIsRefused) {
    // Prepares the disk directly, without a node, so there is a file system whose survival can be
    // checked.
    auto made = prep::prepareDevice(disk->device());
    ASSERT_TRUE(made) << made.error().what() << ": " << made.error().details().map().begin()->second;
    auto const before = filesystemId();
    ASSERT_FALSE(before.empty());
    auto node = add(external(disk->device(), Node::PROVISION_WIPE, "WD-123 456"));
    auto result = node->provision(Strategy::Once);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(result.error().details().at("device"), disk->device());
    EXPECT_EQ(result.error().details().at("expected"), "WD-123 456");
    // Only the presence of the disk's own serial is checked, as its value depends on the loop
    // device.
    EXPECT_TRUE(result.error().details().has("actual"));
    // A refused wipe stays requested; only one that was carried out is cleared.
    EXPECT_EQ(node->toMessage().user_action(), Node::PROVISION_WIPE);
    EXPECT_EQ(filesystemId(), before) << "the disk was touched";
    // The refusal comes before any attempt to mount the disk.
    EXPECT_EQ(super->requests().find("Mount"), std::string::npos);
}

}  // namespace
}  // namespace zorv::test
