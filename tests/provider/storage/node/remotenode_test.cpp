// Remote nodes end to end through the super stand-in's export table: mounts, claims and
// reclaims, seed drives, CIFS options, failures part-way (a refused export, a killed service, a
// full share) and concurrent lookups racing a lost claim, a remount and an unmount.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "provider/storage/node/seedkey.h"
#include "provider/storage/node/singlebackendnode.h"
#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"
#include "storage/driver/rootedbucket.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing claim shows up as a mismatch and not as an exception.
std::string readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search is case-sensitive and looks inside words: "Mount" is also found in "UnMount", while
// "Mount mountType=nfs" is not.
int count(std::string const& text, std::string const& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A point that is mounted twice, one mount on top of the other, is listed twice and counts as 2. A
// plain yes-or-no test of the path would not show that.
int mountsAt(fs::path const& point) {
    int n = 0;
    for (auto const& m : zorv::provider::mountPaths()) n += m == point;
    return n;
}

class RemoteNodeTest : public ProviderFixture {
protected:
    // The skip returns before anything is built, yet gtest still runs TearDown, so the resets
    // there have to cope with null pointers.
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root: the super stand-in mounts";
        ProviderFixture::SetUp();
        super = std::make_unique<SuperStandin>(dir / "super");
        // The share is the local directory behind the export. Tests write to it directly, past the
        // node's mount, to play another machine using the same export.
        share = super->makeExport("127.0.0.1", "/exports/repo");
    }
    void TearDown() override {
        provider.reset();
        super.reset();
        ProviderFixture::TearDown();
    }

    // A failed provision is recorded but the node is returned all the same, so a test that builds
    // on it asserts provisioned() for itself.
    std::shared_ptr<StorageNode> provisioned(Node const& message) {
        auto node = add(message);
        auto result = node->provision(Strategy::Once);
        EXPECT_TRUE(result) << result.error().what() << " " << result.error().details().map().size();
        return node;
    }

    // What is left in the provider's mount directory.
    std::vector<fs::path> mountDirectories() const {
        // The iterator throws when the directory is missing, so an empty result means that the
        // mount directory exists and has nothing in it.
        std::vector<fs::path> found;
        for (auto const& e : fs::directory_iterator(provider->remoteStoragePath())) found.push_back(e.path());
        return found;
    }

    std::unique_ptr<SuperStandin> super;
    fs::path share;
};

TEST_F(RemoteNodeTest, MountClaimAndReclaimAfterAnotherMachineTookTheShare) {
    auto node = provisioned(nfs("127.0.0.1", "/exports/repo"));
    ASSERT_TRUE(node->provisioned());
    // Kept as a value of its own, because the end of the test looks at the old path after the node
    // has been unmounted.
    auto const point = node->mountPath();
    EXPECT_EQ(point.parent_path(), provider->remoteStoragePath());
    // The directory is named after the last part of the export's path, with an underscore and six
    // random letters or digits: /exports/repo gives a name like repo_AbC123.
    EXPECT_TRUE(std::regex_match(point.filename().string(), std::regex("repo_[A-Za-z0-9]{6}"))) << point;
    EXPECT_TRUE(provider->isMounted(point));
    EXPECT_NE(super->requests().find("Mount mountType=nfs sourcePath=127.0.0.1://exports/repo targetPath=" +
                                     point.string() + " options=vers=4.1,addr=127.0.0.1,"),
              std::string::npos);

    // The claim is on the share itself, where another machine sees it.
    auto const claim = node->claimId();
    EXPECT_TRUE(std::regex_match(claim, std::regex("[0-9A-F]{32}"))) << claim;
    EXPECT_EQ(readFile(share / ".qyre.claim"), claim);
    // A random set id finds the backend too, as a node of this kind answers each lookup with its
    // one backend.
    auto const backend = *provider->backendBySet(node->id(), UUID::random());
    auto const repositoryId = backend->backendID();

    // Another machine takes the share: the next lookup remounts and claims it back.
    std::ofstream(share / ".qyre.claim") << "0123456789ABCDEF0123456789ABCDEF";
    auto again = provider->backendByImage(node->id(), UUID::random());
    ASSERT_TRUE(again) << again.error().what();
    // The old backend is still held by the variable above, so a new object cannot sit at its
    // address and the comparison of pointers is sound. The repository id is stored on the share
    // and therefore stays the same.
    EXPECT_NE(*again, backend);
    EXPECT_EQ((*again)->backendID(), repositoryId);
    EXPECT_NE(node->claimId(), claim);
    EXPECT_EQ(readFile(share / ".qyre.claim"), node->claimId());
    EXPECT_EQ(mountsAt(node->mountPath()), 1);
    // One mount from the provision and one from the reclaim. Together with the single entry at the
    // mount point this shows that the old mount was undone before the new one was made.
    EXPECT_EQ(count(super->requests(), "Mount mountType=nfs"), 2);

    // A claim that is gone is a failed lookup, not a reclaim.
    fs::remove(share / ".qyre.claim");
    // The count of mounts staying at 2 shows that no remount was tried. The error carries the id
    // under a key that fits the kind of lookup, and the node still counts as provisioned.
    auto lost = provider->backendByRecoveryPoint(node->id(), UUID::random());
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().details().has("recovery_point_id"));
    EXPECT_EQ(count(super->requests(), "Mount mountType=nfs"), 2);
    EXPECT_TRUE(node->provisioned());

    // Unmounting leaves the share's data and no directory behind; a new mount finds the same
    // repository.
    node->resetBackends();
    ASSERT_TRUE(node->unmount());
    EXPECT_FALSE(fs::exists(point));
    EXPECT_TRUE(mountDirectories().empty());
    ASSERT_TRUE(node->provision(Strategy::Once));
    EXPECT_EQ((*provider->backendBySet(node->id(), UUID::null))->backendID(), repositoryId);
}

// Whoever can write the export places a link as the claim file: the share is mounted with
// links, set-user-id programs and devices switched off, the claim is refused naming the file,
// nothing stays mounted, and the file the link names keeps its bytes.
TEST_F(RemoteNodeTest, ALinkAsClaimFileIsRefusedAndWhatItNamesIsUntouched) {
    // The victim lies outside the export, so its bytes could change here only by a write that
    // followed the link.
    auto const victim = dir / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, share / ".qyre.claim");
    auto node = add(nfs("127.0.0.1", "/exports/repo"));
    auto result = node->provision(Strategy::Once);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().what(), "The storage claim file is a link; nothing is written through it");
    EXPECT_EQ(fs::path(result.error().details().at("path")).filename(), ".qyre.claim");
    EXPECT_FALSE(node->provisioned());
    EXPECT_EQ(readFile(victim), "keep me");
    // The refusal leaves the link in place as well: it is neither deleted nor replaced by a
    // regular claim file.
    EXPECT_TRUE(fs::is_symlink(share / ".qyre.claim"));
    EXPECT_TRUE(mountDirectories().empty());
    EXPECT_NE(super->requests().find("nosymfollow,nosuid,nodev,"), std::string::npos) << super->requests();
}

// The second node is never provisioned. Having the same mount path is enough for it to count as a
// user of the mount: the first unmount reports success but leaves the mount alone, and the one
// after the second node's removal takes away mount and directory.
TEST_F(RemoteNodeTest, TwoNodesOnOneMountPointUnmountOnlyWithTheLast) {
    auto first = provisioned(nfs("127.0.0.1", "/exports/repo"));
    auto second = add(nfs("127.0.0.1", "/exports/repo"));
    second->setMountPath(first->mountPath());
    auto const point = first->mountPath();
    ASSERT_TRUE(first->unmount());
    EXPECT_TRUE(provider->isMounted(point));
    provider->removeNode(second);
    first->resetBackends();
    ASSERT_TRUE(first->unmount());
    EXPECT_FALSE(fs::exists(point));
}

TEST_F(RemoteNodeTest, FailuresPartWayLeaveNoMountNoDirectoryAndTheTargetIntact) {
    // An export the server does not have.
    auto refused = add(nfs("127.0.0.1", "/exports/none"));
    auto result = refused->provision(Strategy::Once);
    ASSERT_FALSE(result);
    // A refused mount is kept on the node as state and last error, and the directory made for the
    // mount point is removed again.
    EXPECT_EQ(refused->toMessage().state(), Node::ERRORED);
    EXPECT_TRUE(refused->lastError());
    EXPECT_TRUE(mountDirectories().empty());

    // A full share: mounted, the claim cannot be written, so unmounted again.
    std::string const chunk(1 << 20, 'x');
    {
        // The loop ends when the share runs out of space, so it relies on the export being of
        // limited size. The flush after each chunk brings the write error out at once instead of
        // leaving it in the stream's buffer, and the enclosing block closes the file before its
        // size is read.
        std::ofstream filler(share / "filler", std::ios::binary);
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
        }
    }
    // Taken before the failed provision and compared after it, to show that undoing the mount did
    // not touch the data already on the share.
    auto const filled = fs::file_size(share / "filler");
    auto full = add(nfs("127.0.0.1", "/exports/repo"));
    result = full->provision(Strategy::Once);
    ASSERT_FALSE(result);
    EXPECT_FALSE(full->provisioned());
    EXPECT_TRUE(full->lastError());
    EXPECT_TRUE(mountDirectories().empty());
    EXPECT_EQ(fs::file_size(share / "filler"), filled);
    // One unmount for two failed nodes: the refused export was never mounted, so there was nothing
    // to undo for it.
    EXPECT_EQ(count(super->requests(), "UnMount"), 1);
    fs::remove(share / "filler");

    // The service dies in the middle of a mount; the next provision works.
    auto node = add(nfs("127.0.0.1", "/exports/repo"));
    super->hangMounts(true);
    // provision() blocks while the service hangs, so it needs a thread of its own. That thread
    // writes the shared result, which must not be read here before the join.
    std::thread provisioning([&] { result = node->provision(Strategy::Once); });
    ASSERT_TRUE(eventually([&] { return count(super->requests(), "Mount") >= 3; }));
    super->kill();
    provisioning.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(node->toMessage().state(), Node::ERRORED);
    EXPECT_TRUE(mountDirectories().empty());
    // The hang is switched off before the service starts again, or the next mount would be held up
    // too. The provision that follows uses the same node, which shows that an errored node can
    // recover, and its success clears the last error.
    super->hangMounts(false);
    super->start();
    result = node->provision(Strategy::Once);
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    EXPECT_FALSE(node->lastError());
}

TEST_F(RemoteNodeTest, SeedDriveRepositoryLivesUnderTheNodeIdWithThePublicKey) {
    std::string const pem = zorv::storage::test::rsaPublicKeyPem();
    // The source is a hook for the whole process and has to be set before the provision that asks
    // for the key. The lambda holds its own copy of the text.
    zorv::provider::setSeedPublicKeySource([pem] { return pem; });

    // This file on the share is what sets the test apart from an ordinary NFS node: with it there,
    // the node treats the share as a seed drive.
    std::ofstream(share / "zorv-cloud-manifest") << "{}";
    auto node = provisioned(nfs("127.0.0.1", "/exports/repo"));
    // Cleared before the first ASSERT, which could return early and leave this key to the tests
    // that follow.
    zorv::provider::setSeedPublicKeySource({});
    ASSERT_TRUE(node->provisioned());
    EXPECT_TRUE(node->isSeedDrive());
    // The repository sits one level below the mount point, in a directory named by the node's id,
    // unlike the claim, which is read from the root further down.
    EXPECT_EQ(node->storagePath(), node->mountPath() / to_string(node->id()));
    EXPECT_TRUE(fs::is_directory(share / to_string(node->id())));
    EXPECT_FALSE(fs::is_empty(share / to_string(node->id())));
    // The claim stays at the drive's root.
    EXPECT_EQ(readFile(share / ".qyre.claim"), node->claimId());
    EXPECT_EQ(node->cipherSuite(), proto::storageencryption::AES_256_GCM_V1);
    EXPECT_EQ(node->compression(), proto::storageencoding::COMPRESS_ZSTD);
    auto message = node->toMessage();
    EXPECT_TRUE(message.has_seed_info());
    // The drive gets the public key alone: no symmetric credentials in the message and no password
    // on the node.
    EXPECT_FALSE(message.encryption().creds().has_symmetric());
    EXPECT_EQ(message.encryption().creds().asymmetric().public_key(), pem);
    EXPECT_FALSE(node->credentials().password);
}

TEST_F(RemoteNodeTest, CifsSharesThroughTheExportTableWithThePasswordMaskedInTheLog) {
    super->makeExport("127.0.0.1", "/backup/repo");
    Node message = nfs("127.0.0.1", "backup/repo");
    message.mutable_smb()->set_username("svc");
    // The comma matters, since mount options are separated by commas. A mask that stopped at it
    // would log "password=********,et,ip=", which the exact text searched for below does not
    // match.
    message.mutable_smb()->set_password("s3cr,et");
    auto node = provisioned(message);
    ASSERT_TRUE(node->provisioned());
    auto const log = super->requests();
    EXPECT_NE(log.find("sourcePath=//127.0.0.1/backup/repo"), std::string::npos);
    EXPECT_NE(log.find("user=svc,password=********,ip=127.0.0.1,"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr"), std::string::npos);
    EXPECT_EQ(node->toRedactedMessage().smb().password(), "********");
}

// Eight lookups find the same foreign claim at about the same time. Each one has to succeed, yet
// the log may show just two mounts, the provision's and one reclaim's: a lookup that arrives
// during the reclaim must use its outcome and not start another.
TEST_F(RemoteNodeTest, ConcurrentLookupsAfterALostClaimReclaimOnce) {
    auto node = provisioned(nfs("127.0.0.1", "/exports/repo"));
    std::ofstream(share / ".qyre.claim") << "0123456789ABCDEF0123456789ABCDEF";
    std::vector<std::thread> lookups;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        lookups.emplace_back([&] { found += static_cast<bool>(provider->backendBySet(node->id(), UUID::null)); });
    // The threads use local variables by reference, so they are joined before the counter is read
    // and before those variables go out of scope.
    for (auto& t : lookups) t.join();
    EXPECT_EQ(found.load(), 8);
    EXPECT_EQ(count(super->requests(), "Mount mountType=nfs"), 2);
    EXPECT_EQ(readFile(share / ".qyre.claim"), node->claimId());
}

TEST_F(RemoteNodeTest, RemountLookupsAndUnmountRaceWithoutTearingTheNode) {
    auto node = provisioned(nfs("127.0.0.1", "/exports/repo"));
    auto const point = node->mountPath();
    for (int round = 0; round < 4; ++round) {
        // A foreign claim at the start of each round makes the lookups try to reclaim, and so to
        // remount, while the two other threads unmount and provision.
        std::ofstream(share / ".qyre.claim") << "FEDCBA9876543210FEDCBA9876543210";
        {
            // Declared before the threads, and so destroyed after them: the jthreads join in their
            // destructors and the lookup loops read this flag until then. It has to be set before
            // the block ends, or those joins would wait for ever.
            std::atomic<bool> stop{false};
            std::vector<std::jthread> threads;
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([&] {
                    while (!stop) (void)provider->backendBySet(node->id(), UUID::null);
                });
            // The results are thrown away on purpose: either thread may lose the race and get an
            // error. What counts is the state checked after both are done.
            std::jthread remount([&] {
                node->resetBackends();
                (void)node->unmount();
                (void)node->provision(Strategy::Once);
            });
            std::jthread unmount([&] {
                node->resetBackends();
                (void)node->unmount();
            });
            remount.join();
            unmount.join();
            stop = true;
        }
        // Whatever order they ran in, the share is never mounted twice, and the node can be
        // brought back.
        EXPECT_LE(mountsAt(point), 1);
        node->resetBackends();
        // With the racing threads gone, an unmount has to succeed whether or not the race left the
        // share mounted.
        auto unmounted = node->unmount();
        ASSERT_TRUE(unmounted) << unmounted.error().what();
        EXPECT_EQ(mountsAt(point), 0);
        ASSERT_TRUE(node->provision(Strategy::Once));
        EXPECT_EQ(mountsAt(point), 1);
    }
    ASSERT_TRUE(provider->backendBySet(node->id(), UUID::null));
    EXPECT_EQ(readFile(share / ".qyre.claim"), node->claimId());
    EXPECT_EQ(mountsAt(point), 1);
}

}  // namespace
}  // namespace zorv::test

namespace zorv::test {
namespace {

// Three mounts stand in for leftovers: one idle and one busy below this machine's directory, and
// one below a random id as another machine would have it.
TEST_F(RemoteNodeTest, StartUpRemovesThisMachinesOldMountsOnly) {
    auto mine = provider->remoteStoragePath() / "repo_OLD123";
    auto busy = provider->remoteStoragePath() / "repo_BUSY12";
    auto foreign = dir / "mnt" / to_string(UUID::random()) / "repo_x";
    for (auto const& p : {mine, busy, foreign}) {
        fs::create_directories(p);
        ASSERT_EQ(::mount("zorv-test", p.c_str(), "tmpfs", 0, "size=1m"), 0) << p;
    }
    // A share that cannot be unmounted keeps its directory and what is in it.
    std::ofstream keep(busy / "open-file");
    keep << "kept";
    keep.flush();

    // The old provider is let go before the new one is built. Assigning straight away would have
    // both alive for a moment, and the new one's start-up would run beside the old one.
    provider.reset();
    provider = makeProvider(true);
    // The checks below look at what start-up left behind, so they must not run before it has
    // finished.
    provider->waitForProvision();
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(provider->isMounted(busy));
    EXPECT_TRUE(fs::exists(busy / "open-file"));
    EXPECT_TRUE(provider->isMounted(foreign));
    // The idle mount is removed through the super service and the foreign one is not even asked
    // about, which a look at the mount table alone could not tell.
    EXPECT_NE(super->requests().find("UnMount targetPath=" + mine.string()), std::string::npos);
    EXPECT_EQ(super->requests().find("UnMount targetPath=" + foreign.string()), std::string::npos);
}

}  // namespace
}  // namespace zorv::test

namespace zorv::test {
namespace {

TEST_F(RemoteNodeTest, AMountThatDidNotChangeTheDeviceOrCannotBeCheckedFails) {
    auto node = add(nfs("127.0.0.1", "/exports/repo"));
    // The parameters go straight to mountWithParams, past provision(), so the mount point is
    // whatever the test sets and no directory is made for it.
    StorageNode::MountParams const params{"nfs", "127.0.0.1://exports/repo", ""};
    auto const unmounted = proto::make_error_code(proto::errc::DEVICE_UNMOUNTED);

    // No mount point to look at: nothing is asked of the super service.
    node->setMountPath(dir / "missing");
    auto result = node->mountWithParams(params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), unmounted);
    EXPECT_EQ(result.error().details().at("path"), (dir / "missing").string());
    // No request of either kind was sent, as "UnMount" would match this search too.
    EXPECT_EQ(super->requests().find("Mount"), std::string::npos);

    // A mount point on the share's own file system keeps its device: the mount is undone.
    auto const inside = super->makeExport("127.0.0.1", "/point");
    // Mounting normally gives the mount point another device number. This directory already lies
    // on the file system that is about to be mounted on it, so the number before and after is the
    // same and the mount counts as not having happened.
    node->setMountPath(inside);
    result = node->mountWithParams(params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), unmounted);
    EXPECT_FALSE(provider->isMounted(inside));
}

}  // namespace
}  // namespace zorv::test

namespace zorv::test {
namespace {

TEST_F(RemoteNodeTest, OldMountPointsAreThoseBelowThisMachinesDirectory) {
    auto mine = provider->remoteStoragePath() / "share_AbC123";
    auto other = dir / "mnt" / to_string(UUID::random()) / "share_x";
    // Another top directory, but with this machine's id as the parent. It has to be found, so the
    // match goes by the id in the path and not by the provider's current mount directory.
    auto elsewhere = dir / "top" / to_string(config()->serviceNodeId) / "share_y";
    for (auto const& p : {mine, other, elsewhere}) {
        fs::create_directories(p);
        ASSERT_EQ(::mount("zorv-test", p.c_str(), "tmpfs", 0, "size=1m"), 0) << p;
    }
    auto old = provider->oldMountPoints();
    std::set<fs::path> found(old.begin(), old.end());
    EXPECT_TRUE(found.count(mine));
    EXPECT_TRUE(found.count(elsewhere));
    EXPECT_FALSE(found.count(other));
    EXPECT_TRUE(provider->isMounted(mine));
    // A path that does not exist and a plain directory both give a simple no, without an error.
    EXPECT_FALSE(provider->isMounted(dir / "no-such"));
    EXPECT_FALSE(provider->isMounted(dir.path()));
}

}  // namespace
}  // namespace zorv::test
