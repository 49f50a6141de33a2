// The provider's registry, lookups, cache share, disk usage, paths and their safety, old
// mounts and the ignored devices.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <climits>
#include <sys/stat.h>

#include "provider/storage/node/singlebackendnode.h"
#include "provider/storage/providerfixture.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;

class StorageProviderTest : public ProviderFixture {};

TEST_F(StorageProviderTest, RegistryKeepsTheFirstNodeOfAnId) {
    auto first = add(localDirectory(dir.path()));
    auto twin = provider->createNodePtr(localDirectory(dir.path()));
    twin->setId(first->id());
    provider->addNode(twin);
    EXPECT_EQ(provider->nodes().size(), 1u);
    EXPECT_EQ(*provider->storageNode(first->id()), first);

    auto missing = provider->storageNode(UUID::random());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND));
    EXPECT_EQ(missing.error().severity(), proto::Error::SEV_WARNING);
    EXPECT_TRUE(missing.error().details().has("node_id"));

    auto const nodeId = UUID::random(), setId = UUID::random();
    auto lookup = provider->backendBySet(nodeId, setId);
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().code(), proto::make_error_code(proto::errc::STORAGE_NOT_FOUND));
    EXPECT_EQ(lookup.error().details().at("node_id"), to_string(nodeId));
    EXPECT_EQ(lookup.error().details().at("chain_id"), to_string(setId));

    // Removing by an object that only shares the id removes the registered one.
    provider->removeNode(twin);
    EXPECT_TRUE(provider->nodes().empty());
}

TEST_F(StorageProviderTest, CacheShareSplitsTheBudgetAndStaysPositive) {
    EXPECT_EQ(StorageProvider::fileHandleBudget(1024), 819u);
    EXPECT_EQ(StorageProvider::fileHandleBudget(std::nullopt), 2048u);
    struct Case {
        std::uint64_t budget;
        std::int64_t nodes;
        unsigned long share;
    };
    for (auto [budget, nodes, share] : std::initializer_list<Case>{
             {819, 0, 819},
             {819, 3, 273},
             {819, -2, 819},
             {2, 5, 1},
             {0, 1, 1},
             {StorageProvider::fileHandleBudget(std::uint64_t(RLIM_INFINITY)), 1, static_cast<unsigned long>(INT_MAX)}})
        EXPECT_EQ(StorageProvider::cacheShare(budget, nodes), share) << budget << "/" << nodes;

    auto share = provider->cachePerNode();
    auto const budget = provider->maxFileHandleLimit();
    EXPECT_EQ(share(), StorageProvider::cacheShare(budget, 0));
    for (int i = 0; i < 3; ++i) add(localDirectory(dir.path()));
    EXPECT_EQ(share(), StorageProvider::cacheShare(budget, 3));
}

// A node whose file system reports what the test says.
class UsageNode : public SingleBackendNode {
public:
    UsageNode(StorageProvider& p, Node const& m) : SingleBackendNode(p, NodeType::LocalDirectory, m) {}
    void update(Node const&) override {}
    MountParams prepareMount() override { return {}; }
    bool requiresMount() const override { return false; }
    ex::expected<storage::DiskUsage> diskUsage() const override {
        ++queries;
        return answer;
    }
    mutable std::atomic<int> queries{0};
    storage::DiskUsage answer;
};

TEST_F(StorageProviderTest, DiskUsageIsCachedAndKeepsTheSeedReserve) {
    auto node = std::make_shared<UsageNode>(*provider, localDirectory(dir.path()));
    node->answer = {500, 1000};
    auto first = node->toMessage();
    auto second = node->toMessage();
    EXPECT_EQ(node->queries.load(), 1);
    EXPECT_EQ(second.size(), 1000);
    EXPECT_EQ(second.free(), 500);
    EXPECT_EQ(node->usageCache().firstAvailable.load(), 500);

    // A seed drive keeps 2 % of the capacity, at most 1 GiB, free: with less it is full.
    struct Case {
        bool seed;
        std::int64_t available;
        std::int64_t total;
        bool full;
    };
    for (auto [seed, available, total, full] : std::initializer_list<Case>{{true, 1500000000, 100000000000, false},
                                                                           {true, 900000000, 100000000000, true},
                                                                           {true, 300, 10000, false},
                                                                           {true, 100, 10000, true},
                                                                           {false, 0, 10000, true},
                                                                           {false, 1, 10000, false}}) {
        auto fresh = std::make_shared<UsageNode>(*provider, localDirectory(dir.path()));
        fresh->setSeedDrive(seed);
        fresh->answer = {available, total};
        auto usage = provider->diskUsage(fresh);
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->available, available);
        EXPECT_EQ(fresh->isFull(), full) << available << " of " << total;
    }

    // An all-zero answer is no answer: the cache stays.
    node->usageCache().time = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    node->answer = {0, 0};
    auto kept = provider->diskUsage(node);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->available, 500);
}

TEST_F(StorageProviderTest, MountBaseAndConfigDirectoryMustBePrivate) {
    EXPECT_EQ(provider->remoteStoragePath(), dir / "mnt" / to_string(config()->serviceNodeId));
    EXPECT_TRUE(fs::is_directory(provider->remoteStoragePath()));
    EXPECT_EQ(provider->nodeListPath(), dir / "root" / "backend" / "nodes.json");
    EXPECT_EQ(fs::status(dir / "root" / "backend").permissions() & fs::perms::all, fs::perms::owner_all);

    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    for (auto const& [base, why] : std::vector<std::pair<fs::path, std::string>>{
             {dir / "link", "a symbolic link"}, {dir / "open", "accessible to others"}}) {
        StorageProvider::Settings settings;
        settings.mountBase = base;
        settings.startupTask = false;
        try {
            StorageProvider unsafe(nullptr, settings);
            ADD_FAILURE() << "accepted " << base;
        } catch (Error const& e) {
            EXPECT_EQ(e.details().at("path"), base.string());
            EXPECT_EQ(e.details().at("why"), why);
        }
    }
}

TEST_F(StorageProviderTest, IgnoredDevicesAreKeptWhileTheirScopeLives) {
    {
        StorageProvider::DiskDeviceIgnoreScope scope(*provider, (dir / "dev").string());
        EXPECT_TRUE(provider->shouldIgnoreDeviceEvent((dir / "dev").string()));
        EXPECT_FALSE(provider->shouldIgnoreDeviceEvent((dir / "other").string()));
    }
    EXPECT_FALSE(provider->shouldIgnoreDeviceEvent((dir / "dev").string()));
    StorageProvider::DiskDeviceIgnoreScope empty(*provider, "");
    EXPECT_FALSE(provider->shouldIgnoreDeviceEvent(""));
}

TEST_F(StorageProviderTest, PostedWorkIsAwaited) {
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i)
        provider->postWork([&] {
            ++done;
            if (i % 2) throw std::runtime_error("dropped");
        });
    provider->waitForProvision();
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace zorv::test
