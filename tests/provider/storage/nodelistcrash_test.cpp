// The node list survives its writer being killed at any moment and a full file system.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "provider/storage/providerfixture.h"

using namespace zorv;
using namespace zorv::test;

namespace {

class NodeListCrashTest : public ProviderFixture {};

// Each round kills a separate process while it saves over and over, then loads what is on disk
// with a new provider.
TEST_F(NodeListCrashTest, KilledWriterLeavesOldOrNewList) {
    std::mt19937 random(std::random_device{}());
    fs::path const root = dir / "root";
    for (int round = 0; round < 12; ++round) {
        // Removed before the fork, or the wait below would be satisfied by the file from the
        // previous round.
        fs::remove(root / "ready");
        pid_t const child = ::fork();
        // If exec fails, _exit ends the child without running the exit handlers copied from the
        // test process.
        if (child == 0) {
            ::execl(ZORV_SAVE_LOOP, ZORV_SAVE_LOOP, root.c_str(), (dir / "mnt").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "ready"); })) << "the saving child did not start";
        // Waits 0 to 39999 microseconds, so that the kill lands at a different point of the saving
        // in each round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that had exited by itself would not have been interrupted, and the round would
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

        auto p = makeProvider();
        auto loaded = p->loadNodeList();
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        auto const nodes = p->nodes();
        ASSERT_EQ(nodes.size(), 50u);
        // The nodes of one save share a name, so two names would reveal a mixed list.
        std::string const name = (*nodes.begin())->name();
        for (auto const& n : nodes) EXPECT_EQ(n->name(), name) << "one save's list, not two";
        EXPECT_EQ((*nodes.begin())->credentials().password.has_value(), true);
    }
}

TEST_F(NodeListCrashTest, FullFileSystemFailsTheSaveAndKeepsTheOldList) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    fs::path const config = provider->configDir();
    ASSERT_EQ(::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
    fs::create_directories(dir / "t");
    add(localDirectory(dir / "t"));
    // This save, made while there is room, is the list that must survive.
    ASSERT_TRUE(provider->saveNodeList());
    std::ifstream in(provider->nodeListPath());
    std::string const before((std::istreambuf_iterator<char>(in)), {});
    {
        // Fill what is left.
        std::ofstream filler(config / "filler", std::ios::binary);
        std::string const block(4096, 'x');
        while (filler.write(block.data(), block.size())) {}
    }
    // Twenty names of 2000 characters add 40000 bytes, far more than any rest of a block the
    // filler left.
    for (int i = 0; i < 20; ++i) {
        auto m = localDirectory(dir / "t");
        m.set_name(std::string(2000, 'n'));
        m.set_target((dir / ("t" + std::to_string(i))).string());
        add(m);
    }
    auto saved = provider->saveNodeList();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), proto::make_error_code(proto::errc::FAILED_TO_WRITE_FILE));
    provider->persistNodeAndPostEvent(*provider->nodes().begin(), proto::Event::CHANGED);  // logs only
    std::ifstream again(provider->nodeListPath());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
    // A failed save must also clear away its temporary file.
    for (auto const& e : fs::directory_iterator(config))
        EXPECT_TRUE(e.path().filename() == "nodes.json" || e.path().filename() == "filler") << e.path();
    // The two input streams are still open on this file system, so it is detached lazily; a plain
    // unmount would report it busy.
    provider.reset();
    ::umount2(config.c_str(), MNT_DETACH);
}

} // namespace
