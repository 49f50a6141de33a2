// The README's quick start, run as written: its shell block, taken from README.md itself, against
// an agent that scripts/run starts as `make run` does, over a scratch mutable root and port.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
    ASSERT_TRUE(agent->waitForLog("mirrowd is serving on 127.0.0.1:" + std::to_string(port), std::chrono::seconds(60)))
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

// Whether something listens on the TCP port on 127.0.0.1, or on every address (IPv4 or IPv6;
// gRPC binds IPv4 addresses on IPv6 sockets, as ::ffff:127.0.0.1).
struct Listening {
    bool loopback = false;
    bool any = false;
};
Listening listening(int port) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), ":%04X", port);
    Listening result;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Read as a stream: the file reports a size of 0.
        std::ifstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A" || local.size() < 5 || local.compare(local.size() - 5, 5, hex) != 0) continue;
            auto const host = local.substr(0, local.size() - 5);
            if (host == "0100007F" || host == "0000000000000000FFFF00000100007F") result.loopback = true;
            if (host == "00000000" || host == "00000000000000000000000000000000") result.any = true;
        }
    }
    return result;
}

// scripts/run as `make run` runs it: the serving line comes once the node is provisioned and
// names its id, the agent listens on the loopback interface only, a second run over the same
// root is refused before it touches anything, and an agent that ends on its own (its port
// taken) is reported with a non-zero exit.
class ScriptsRunTest : public ::testing::Test {
protected:
    std::unique_ptr<MirrowdProcess> run(fs::path const& var, int port, std::string const& name) {
        fs::create_directories(dir / name);
        return std::make_unique<MirrowdProcess>(
            "/bin/bash", dir / name, std::vector<std::string>{fs::path(ZORV_SOURCE_DIR) / "scripts" / "run"},
            MirrowdProcess::Env{{"VAR", var.string()},
                                {"BUILD", ZORV_BINARY_DIR},
                                {"__ZORV_NATIVE_PORT", std::to_string(port)},
                                {"__ZORV_MUTABLE_ROOT", std::nullopt},
                                {"__ZORV_LISTEN_HOST", std::nullopt}});
    }
    TempDir dir;
};

TEST_F(ScriptsRunTest, ServesOnLoopbackOnceProvisionedAndReportsAnAgentThatEnds) {
    int const port = freePort();
    auto const var = dir / "var";
    auto first = run(var, port, "first");
    ASSERT_TRUE(first->waitForLog("Ctrl-C stops it.", std::chrono::seconds(90))) << first->log();
    std::smatch m;
    auto const nodes = slurp(var / "backend" / "nodes.json");
    ASSERT_TRUE(std::regex_search(nodes, m, std::regex("\"value\": \"([0-9a-f-]{36})\""))) << nodes;
    EXPECT_NE(first->log().find("mirrowd is serving on 127.0.0.1:" + std::to_string(port) +
                                " (insecure); storage node \"local\" " + std::string(m[1])),
              std::string::npos)
        << first->log();
    // Whether or not the wait asked before the node was provisioned, a first start logs no error.
    EXPECT_EQ(first->log().find("[error]"), std::string::npos) << first->log();
    auto const heard = listening(port);
    EXPECT_TRUE(heard.loopback);
    EXPECT_FALSE(heard.any);

    // Over the same root: refused before a stand-in or the agent starts.
    auto second = run(var, freePort(), "second");
    EXPECT_EQ(second->wait(std::chrono::seconds(60)), 1) << second->log();
    EXPECT_NE(second->log().find("make run: another agent runs on " + var.string()), std::string::npos)
        << second->log();
    EXPECT_EQ(nodes, slurp(var / "backend" / "nodes.json"));

    // On the port the first one holds: mirrowd ends at start, and make run says so.
    auto third = run(dir / "var3", port, "third");
    EXPECT_EQ(third->wait(std::chrono::seconds(60)), 1) << third->log();
    auto const said = third->log();
    EXPECT_NE(said.find("mirrowd: GRPC_FAILED_TO_LISTEN"), std::string::npos) << said;
    EXPECT_NE(said.find("make run: mirrowd ended on its own"), std::string::npos) << said;
    EXPECT_EQ(said.find("mirrowd is serving"), std::string::npos) << said;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(std::chrono::seconds(60)), 0) << first->log();
}

}  // namespace
}  // namespace zorv::test
