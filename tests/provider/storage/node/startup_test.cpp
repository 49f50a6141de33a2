// The provider's start-up pass over a whitelisted loop disk (root): found and provisioned on
// its own, then at the next starts skipped as discovered because a saved node covers it, by
// id or by target, or followed by its saved node to another kernel name, the disk that took
// the old name left alone. Events are read at a Dispatch server of the test's own.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/config/channel.h"
#include "os/disk_linux.h"
#include "common/config/testpeers.h"
#include "provider/storage/eventqueue/dispatchenvironment.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/node/loopdiskfixture.h"
#include "storage/backend/backend.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

struct Seen {
    proto::Event::EventType type;
    Node::State state;
    bool operator==(Seen const&) const = default;
};

class StartUpDiskTest : public LoopDiskFixture {
protected:
    void SetUp() override {
        LoopDiskFixture::SetUp();
        if (setUpStopped()) return;
        fs::create_directories(dir / "root" / "common");
        std::ofstream(dir / "root" / "common" / "default-storage-password.txt") << "disk password\n";
        config()->autoProvisionWhitelist = disk->device();
        Node asFound;
        asFound.set_target(disk->device());
        discoveredId = LocalNode::generateNodeID(asFound);
    }
    // A start of the agent's provider: its start-up pass run to the end, and every event it
    // queued posted (a marker queued after them has arrived).
    void start() {
        m_before = DispatchEnvironment::server()->events().size();
        provider = makeProvider(true);
        provider->waitForProvision();
        auto marker = event::make(std::chrono::seconds(300), proto::Event::INFO, 0, "marker");
        event::enqueue(marker);
        ASSERT_TRUE(eventually([&] {
            for (auto const& e : DispatchEnvironment::server()->events())
                if (to_string(e.id()) == to_string(marker.id())) return true;
            return false;
        }));
    }
    // The agent stopped: the provider gone and its mounts with it, so the disk qualifies again.
    void stop() {
        provider.reset();
        unmountBelow(dir / "mnt");
    }
    // The events of the last start about one node.
    std::vector<Seen> eventsOf(UUID const& id) {
        std::vector<Seen> seen;
        auto const all = DispatchEnvironment::server()->events();
        for (std::size_t i = m_before; i < all.size(); ++i) {
            Node node;
            if (!all[i].detail().UnpackTo(&node) || UUID(node.id()) != id) continue;
            seen.push_back({all[i].event_type(), node.state()});
        }
        return seen;
    }
    UUID repositoryId(StorageNode& node) { return (*node.backendBySet(UUID::null))->backendID(); }

    UUID discoveredId;
    std::size_t m_before = 0;
};

TEST_F(StartUpDiskTest, WhitelistedDiskIsProvisionedThenCoveredByItsSavedNode) {
    provider.reset();
    // First start: nothing saved; the blank disk is found, prepared and announced once.
    start();
    ASSERT_EQ(provider->nodes().size(), 1u);
    auto node = *provider->storageNode(discoveredId);
    ASSERT_TRUE(node->provisioned());
    EXPECT_EQ(node->toMessage().local().filesystem(), "xfs");
    EXPECT_NE(node->target(), fs::path(disk->device())) << "the prepared partition is the target";
    EXPECT_EQ(eventsOf(discoveredId), (std::vector<Seen>{{proto::Event::CREATED, Node::PROVISIONED}}));
    auto const repository = repositoryId(*node);
    node.reset();
    stop();

    // Second start: the disk still qualifies, but the saved node has its id (its target is
    // the partition now): only the saved node is provisioned, the repository kept.
    auto const found = LocalNode::discover();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(UUID(found[0].id()), discoveredId);
    start();
    ASSERT_EQ(provider->nodes().size(), 1u);
    node = *provider->storageNode(discoveredId);
    EXPECT_TRUE(node->provisioned());
    EXPECT_EQ(repositoryId(*node), repository);
    EXPECT_EQ(eventsOf(discoveredId), (std::vector<Seen>{{proto::Event::CREATED, Node::PROVISIONING},
                                                         {proto::Event::CHANGED, Node::PROVISIONED}}));
    node.reset();
    stop();

    // Third start: a saved node of another id whose target is the disk itself: the
    // discovered one is skipped for its target.
    {
        auto saved = makeProvider();
        ASSERT_TRUE(saved->loadNodeList());
        saved->removeNode(*saved->storageNode(discoveredId));
        Node other;
        other.set_name("saved disk");
        other.set_target(disk->device());
        other.mutable_local()->set_auto_provisioned(true);
        *other.mutable_id() = UUID::random();
        auto n = saved->createNodePtr(other);
        n->setId(UUID(other.id()));
        saved->addNode(n);
        ASSERT_TRUE(saved->saveNodeList());
    }
    ASSERT_EQ(LocalNode::discover().size(), 1u);
    start();
    ASSERT_EQ(provider->nodes().size(), 1u);
    std::shared_ptr<StorageNode> only;
    for (auto const& n : provider->nodes()) only = n;
    EXPECT_NE(only->id(), discoveredId);
    EXPECT_EQ(only->name(), "saved disk");
    EXPECT_TRUE(only->provisioned());
    EXPECT_EQ(repositoryId(*only), repository);
    EXPECT_EQ(eventsOf(only->id()), (std::vector<Seen>{{proto::Event::CREATED, Node::PROVISIONING},
                                                       {proto::Event::CHANGED, Node::PROVISIONED}}));
    EXPECT_TRUE(eventsOf(discoveredId).empty());
}

TEST_F(StartUpDiskTest, SavedNodeFollowsItsDiskToAnotherName) {
    provider.reset();
    start();
    auto node = *provider->storageNode(discoveredId);
    ASSERT_TRUE(node->provisioned());
    auto const repository = repositoryId(*node);
    node.reset();
    stop();

    // Another disk now has the name the node was saved with; the node's disk has another.
    LoopDevice other(dir / "other.img", 64LL << 20);
    auto made = runCommand(fs::path("/sbin/mkfs.ext4"), "-q", "-F", other.device());
    ASSERT_TRUE(made && made->second == 0);
    auto checksum = [&] {
        auto out = runCommand(fs::path("/usr/bin/sha256sum"), (dir / "other.img").string());
        return out ? out->first : std::string();
    };
    auto const before = checksum();
    {
        auto saved = makeProvider();
        ASSERT_TRUE(saved->loadNodeList());
        auto n = *saved->storageNode(discoveredId);
        n->setTarget(other.device());
        ASSERT_TRUE(saved->saveNodeList());
    }
    start();
    ASSERT_EQ(provider->nodes().size(), 1u);
    node = *provider->storageNode(discoveredId);
    ASSERT_TRUE(node->provisioned()) << (node->lastError() ? node->lastError()->what() : "");
    EXPECT_EQ(zorv::disk::devicePath(node->target().string()), disk->device());
    EXPECT_EQ(repositoryId(*node), repository);
    EXPECT_EQ(checksum(), before) << "the disk under the old name was touched";
}

}  // namespace
}  // namespace zorv::test
