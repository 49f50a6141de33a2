// The README's quick start, run as written: its shell block, taken from README.md itself, against
// an agent that scripts/run starts as `make run` does, over a scratch mutable root and port.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/mirrowdprocess.h"
#include "backend/toolprocess.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

// The first ```sh block of the quick-start section.
std::string walkThrough() {
    auto const readme = slurp(fs::path(ZORV_SOURCE_DIR) / "README.md");
    auto const section = readme.find("\n## Quick start");
    if (section == std::string::npos) return {};
    auto const next = readme.find("\n## ", section + 1);
    auto const open = readme.find("\n```sh\n", section);
    if (open == std::string::npos || open > next) return {};
    auto const begin = open + 7;
    auto const close = readme.find("\n```\n", begin);
    if (close == std::string::npos || close > next) return {};
    return readme.substr(begin, close + 1 - begin);
}

bool mounted(fs::path const& point) {
    std::ifstream in("/proc/self/mounts");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    return false;
}

class QuickStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/dev/loop-control", W_OK) != 0)
            GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
    }

    // Whatever a failed walk-through left behind: mounts first, then the loop devices over its
    // images, then the agent.
    void TearDown() override {
        auto const work = dir / "work";
        if (mounted(work / "browse")) runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (work / "browse").string()});
        if (mounted(work / "disk")) runTool(dir.path(), "/usr/bin/umount", {"-l", (work / "disk").string()});
        for (auto const* image : {"disk.img", "copy.img"}) {
            auto const found = runTool(dir.path(), "/usr/sbin/losetup", {"-j", (work / image).string()});
            std::istringstream lines(found.out);
            for (std::string line; std::getline(lines, line);) {
                auto const colon = line.find(':');
                if (colon != std::string::npos)
                    runTool(dir.path(), "/usr/sbin/losetup", {"-d", line.substr(0, colon)});
            }
        }
        if (agent) {
            // scripts/run stops mirrowd and the stand-in on TERM.
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->wait(std::chrono::seconds(60)), 0) << agent->log();
        }
    }

    TempDir dir;
    std::unique_ptr<MirrowdProcess> agent;
};

TEST_F(QuickStartTest, BacksUpALoopDiskAndRestoresIt) {
    auto const script = walkThrough();
    ASSERT_NE(script.find("stowcmd"), std::string::npos) << "no shell block in the README's quick start";
    std::ofstream(dir / "walkthrough.sh") << script;

    int const port = freePort();
    auto const var = dir / "var";
    auto const work = dir / "work";
    agent = std::make_unique<MirrowdProcess>(
        "/bin/bash", dir.path(), std::vector<std::string>{fs::path(ZORV_SOURCE_DIR) / "scripts" / "run"},
        MirrowdProcess::Env{{"VAR", var.string()},
                            {"BUILD", ZORV_BINARY_DIR},
                            {"__ZORV_NATIVE_PORT", std::to_string(port)},
                            {"__ZORV_MUTABLE_ROOT", std::nullopt}});
    ASSERT_TRUE(agent->waitForLog("mirrowd is serving on 0.0.0.0:" + std::to_string(port), std::chrono::seconds(60)))
        << agent->log();

    // From the tree's top, as the README says, with the shell stopping at the first failure.
    auto const ran = runTool(dir.path(), "/usr/bin/env",
                             {"-C", ZORV_SOURCE_DIR, "/bin/bash", "-eux", "-o", "pipefail", (dir / "walkthrough.sh").string()},
                             {{"PORT", std::to_string(port)}, {"VAR", var.string()}, {"BUILD", ZORV_BINARY_DIR},
                              {"W", work.string()}, {"__ZORV_MUTABLE_ROOT", std::nullopt}, {"__ZORV_NATIVE_PORT", std::nullopt}},
                             {}, std::chrono::seconds(240));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err << agent->log();

    // list storage names the node of the agent's node list.
    std::smatch m;
    auto const nodes = slurp(var / "backend" / "nodes.json");
    ASSERT_TRUE(std::regex_search(nodes, m, std::regex("\"value\": \"([0-9a-f-]{36})\"")));
    std::string const node = m[1];
    EXPECT_TRUE(std::regex_search(ran.out, std::regex("\n *local +" + (var / "storage").string() + " .* " + node + " ")))
        << ran.out;

    // The monitor saw the image's write stream while stowcmd wrote it.
    auto const written = slurp(work / "write.txt");
    ASSERT_TRUE(std::regex_search(written, m, std::regex("image_id: ([0-9a-f-]{36})"))) << written;
    std::string const image = m[1];
    auto const monitor = slurp(work / "monitor.json");
    EXPECT_TRUE(std::regex_search(monitor, std::regex("\"write_streams\": \\{\\s*\"[0-9a-f-]{36}\": \\{[^}]*\"request\": "
                                                      "\\{\\s*\"imageId\": \\{\\s*\"value\": \"" + image + "\"")))
        << monitor;

    // The point and the image were found by id, and both copies held every file.
    EXPECT_GE(std::count(ran.out.begin(), ran.out.end(), '\n'), 10);
    std::size_t checked = 0;
    for (auto at = ran.out.find(": OK\n"); at != std::string::npos; at = ran.out.find(": OK\n", at + 1)) ++checked;
    EXPECT_EQ(checked, 6u) << ran.out;
    for (auto const* file : {"hello.txt\n", "random.bin\n", "docs\n"}) EXPECT_NE(ran.out.find(file), std::string::npos) << file;
    EXPECT_NE(ran.out.find("\"id\": {\n    \"value\": \"" + image + "\""), std::string::npos) << ran.out;

    // Nothing stays mounted or attached.
    EXPECT_FALSE(mounted(work / "browse"));
    EXPECT_FALSE(mounted(work / "disk"));
    EXPECT_EQ(runTool(dir.path(), "/usr/sbin/losetup", {"-j", (work / "disk.img").string()}).out, "");
    EXPECT_EQ(runTool(dir.path(), "/usr/sbin/losetup", {"-j", (work / "copy.img").string()}).out, "");
}

}  // namespace
}  // namespace zorv::test
