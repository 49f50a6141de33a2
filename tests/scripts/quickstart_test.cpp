// The README's quick start, run as written: its shell block, taken from README.md itself, against
// an agent that scripts/run starts as `make run` does, over a scratch mutable root and port.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/impostor.h"
#include "backend/mirrowdprocess.h"
#include "backend/toolprocess.h"
#include "scripts/terminal.h"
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

// scripts/run as `make run` runs it: the serving line comes once its own agent holds the port
// and the node is provisioned, and names the node's id; the agent listens on the loopback
// interface only; the port goes into common.env for a new shell's tools; a second run over the
// same root is refused before it touches anything, and one on a port another agent holds says
// so with a non-zero exit.
class ScriptsRunTest : public ::testing::Test {
protected:
    std::unique_ptr<MirrowdProcess> run(fs::path const& var, int port, std::string const& name,
                                        std::optional<std::string> const& listenHost = std::nullopt) {
        fs::create_directories(dir / name);
        return std::make_unique<MirrowdProcess>(
            "/bin/bash", dir / name, std::vector<std::string>{fs::path(ZORV_SOURCE_DIR) / "scripts" / "run"},
            MirrowdProcess::Env{{"VAR", var.string()},
                                {"BUILD", ZORV_BINARY_DIR},
                                {"__ZORV_NATIVE_PORT", std::to_string(port)},
                                {"__ZORV_MUTABLE_ROOT", std::nullopt},
                                {"__ZORV_LISTEN_HOST", listenHost}});
    }
    // The first node id of the root's node list.
    static std::string nodeId(fs::path const& var) {
        std::smatch m;
        auto const nodes = slurp(var / "backend" / "nodes.json");
        return std::regex_search(nodes, m, std::regex("\"value\": \"([0-9a-f-]{36})\"")) ? m[1].str() : std::string();
    }
    static std::string newId() {
        auto id = slurp("/proc/sys/kernel/random/uuid");
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
    static std::string program(std::string const& name) { return std::string(ZORV_BINARY_DIR) + "/agent/backend/" + name; }
    // A file of bytes that do not compress, with a line a reader could look for at its start.
    static void writeData(fs::path const& path, std::size_t size) {
        std::string bytes(size, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + i, &x, 8);
        }
        std::string const line = "hello from the quick start\n";
        bytes.replace(0, line.size(), line);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The regular files below a directory, recursively.
    static std::size_t fileCount(fs::path const& root) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) ++n;
        return n;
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

    // On the port the first one holds, from a copy of its root (the same node, which the first
    // agent answers for; a storage directory of its own): mirrowd ends at start, and make run
    // says that the port is taken, never that the first agent's node is its own.
    auto const copy = dir / "var3";
    fs::create_directories(copy / "backend");
    fs::create_directories(copy / "common");
    auto copied = nodes;
    auto const storage = copied.find((var / "storage").string());
    ASSERT_NE(storage, std::string::npos) << nodes;
    copied.replace(storage, (var / "storage").string().size(), (copy / "storage").string());
    std::ofstream(copy / "backend" / "nodes.json") << copied;
    fs::copy_file(var / "common" / "common.env", copy / "common" / "common.env");
    auto third = run(copy, port, "third");
    EXPECT_EQ(third->wait(std::chrono::seconds(60)), 1) << third->log();
    auto const said = third->log();
    EXPECT_NE(said.find("mirrowd: GRPC_FAILED_TO_LISTEN"), std::string::npos) << said;
    EXPECT_NE(said.find("make run: mirrowd ended on its own: port " + std::to_string(port) + " is taken"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("mirrowd is serving"), std::string::npos) << said;

    // Killed, mirrowd says nothing: make run names the signal, and stops the stand-in.
    auto const agent = std::atoi(slurp(var / "agent.lock").c_str());
    auto const super = std::atoi(slurp(var / "super" / "ready").c_str());
    ASSERT_GT(agent, 0);
    ASSERT_GT(super, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    EXPECT_EQ(first->wait(std::chrono::seconds(60)), 1) << first->log();
    EXPECT_NE(first->log().find("make run: mirrowd was ended by SIGKILL; nothing is served\n"), std::string::npos)
        << first->log();
    EXPECT_EQ(first->log().find("its error is above"), std::string::npos) << first->log();
    EXPECT_NE(::kill(super, 0), 0) << "the super stand-in still runs";
}

// An upload runs through make run's agent while a second agent starts on a copy of its root,
// whose node list names the same storage directory (the upload is held still meanwhile, so that
// the second start falls into it). The second agent serves no node over that repository and
// says why in its log and its node list, pqfsutil's repairing check refuses it while its header
// is still shown, the upload finishes and reads back byte for byte, and a make run over the copy
// is refused naming the holder.
TEST_F(ScriptsRunTest, ASecondAgentOverTheSameRepositoryLeavesItAlone) {
    int const port = freePort();
    auto const var = dir / "var";
    auto const copy = dir / "copy";
    auto const storage = var / "storage";
    auto first = run(var, port, "first");
    ASSERT_TRUE(first->waitForLog("Ctrl-C stops it.", std::chrono::seconds(90))) << first->log();
    auto const node = nodeId(var);
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(runTool(dir.path(), "/bin/cp", {"-a", var.string(), copy.string()}).status, 0);
    EXPECT_NE(slurp(copy / "backend" / "nodes.json").find("\"" + storage.string() + "\""), std::string::npos);

    auto const image = dir / "upload.img";
    writeData(image, 384u << 20);
    std::string const address = "127.0.0.1:" + std::to_string(port);
    auto const before = fileCount(storage);
    fs::create_directories(dir / "upload");
    ChildProcess upload(program("stowcmd"),
                        {"-address=" + address, "-insecure", "write", "-node-id=" + node,
                         "-endpoint-id=" + newId(), "-filename=" + image.string()},
                        {}, {std::nullopt, dir / "upload" / "out", dir / "upload" / "err"});
    for (int i = 0; i < 6000 && fileCount(storage) <= before && !upload.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    upload.signal(SIGSTOP);
    ASSERT_FALSE(upload.exited()) << slurp(dir / "upload" / "err");
    ASSERT_GT(fileCount(storage), before);

    // Who holds the repository: the first make run's mirrowd.
    std::string holder;
    {
        std::ifstream locks("/proc/locks");
        struct stat info {};
        ASSERT_EQ(::stat(storage.c_str(), &info), 0);
        char id[64];
        std::snprintf(id, sizeof(id), "%02x:%02x:%lu", ::major(info.st_dev), ::minor(info.st_dev),
                      static_cast<unsigned long>(info.st_ino));
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string slot, kind, mode, access, pid, device;
            fields >> slot >> kind >> mode >> access >> pid >> device;
            if (kind == "FLOCK" && device == id) holder = pid;
        }
    }
    EXPECT_FALSE(holder.empty());
    EXPECT_EQ(slurp("/proc/" + holder + "/comm"), "mirrowd\n");
    std::string const held = "holds the repository " + storage.string() + " (pid " + holder + ")";

    // The copy's own agent, as make run would start it.
    fs::remove(copy / "super.sock");
    fs::remove(copy / "super" / "ready");
    fs::create_directories(dir / "copysuper");
    MirrowdProcess super(std::string(ZORV_BINARY_DIR) + "/standins/super/super-standin", dir / "copysuper",
                         {"--socket", (copy / "super.sock").string(), "--state", (copy / "super").string(),
                          "--no-exports"},
                         {});
    for (int i = 0; i < 3000 && !fs::exists(copy / "super" / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int const copyPort = freePort();
    fs::create_directories(dir / "copyagent");
    MirrowdProcess agent(program("mirrowd"), dir / "copyagent", {"--storage"},
                         {{"__ZORV_MUTABLE_ROOT", copy.string()},
                          {"__ZORV_SUPER_SOCKET", (copy / "super.sock").string()},
                          {"__ZORV_LISTEN_HOST", "127.0.0.1"},
                          {"__ZORV_NATIVE_PORT", std::to_string(copyPort)},
                          {"GRPC_SECURE_CHANNELS", "false"},
                          {"DIRECTOR_ADDRESS", ""},
                          {"REAL_IP_ECHO_URL", ""},
                          {"QYRE_AGENT_LOG_STDERR", "1"}});
    // Either way the node went, its log says so.
    for (int i = 0; i < 9000 && !agent.exited(); ++i) {
        auto const log = agent.log();
        if (log.find("Another process holds the repository") != std::string::npos ||
            log.find("Backend discovered") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(agent.log().find("Another process " + held), std::string::npos) << agent.log();
    EXPECT_EQ(agent.log().find("Backend discovered"), std::string::npos) << agent.log();
    std::string const copyAddress = "127.0.0.1:" + std::to_string(copyPort);
    ToolEnv const copyEnv{{"__ZORV_MUTABLE_ROOT", copy.string()}, {"__ZORV_NATIVE_PORT", std::nullopt}};
    ToolResult listed;
    for (int i = 0; i < 300; ++i) {
        listed = runTool(dir.path(), std::string(ZORV_BINARY_DIR) + "/agent/backend/mirrowctl/mirrowctl",
                         {"--address", copyAddress, "-i", "list", "storage"}, copyEnv);
        if (listed.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("node local (" + node + ") is not served: Another process " + held), std::string::npos)
        << listed.out;
    auto const sets = runTool(dir.path(), std::string(ZORV_BINARY_DIR) + "/agent/backend/mirrowctl/mirrowctl",
                              {"--address", copyAddress, "-i", "list", "sets", node}, copyEnv);
    EXPECT_NE(sets.status, 0) << sets.out;
    EXPECT_NE(sets.err.find("STORAGE_NOT_PROVISIONED"), std::string::npos) << sets.err;

    // pqfsutil: a check that repairs is refused; the header is still shown.
    auto const fsck = runTool(dir.path(), program("pqfsutil"), {"fsck", storage.string()});
    EXPECT_NE(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_NE(fsck.err.find("Another process " + held), std::string::npos) << fsck.err;
    auto const info = runTool(dir.path(), program("pqfsutil"), {"info", storage.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("header property"), std::string::npos) << info.err;

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(std::chrono::seconds(60)), 0) << agent.log();
    super.signal(SIGTERM);
    super.wait(std::chrono::seconds(60));

    upload.signal(SIGCONT);
    ASSERT_EQ(upload.wait(std::chrono::seconds(240)), 0) << slurp(dir / "upload" / "err");
    std::smatch m;
    auto const written = slurp(dir / "upload" / "out");
    ASSERT_TRUE(std::regex_search(written, m, std::regex("image_id: ([0-9a-f-]{36})"))) << written;
    auto const back = dir / "back.img";
    auto const read = runTool(dir.path(), program("stowcmd"),
                              {"-address=" + address, "-insecure", "read", "-node-id=" + node, "-image-id=" + m[1].str(),
                               "-filename=" + back.string()},
                              {}, {}, std::chrono::seconds(240));
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(slurp(back) == slurp(image)) << "the image read back differs";

    // make run over the copy (its own agent gone): refused before it starts anything.
    auto second = run(copy, freePort(), "second");
    EXPECT_EQ(second->wait(std::chrono::seconds(60)), 1) << second->log();
    EXPECT_NE(second->log().find("make run: another agent " + held), std::string::npos) << second->log();
    EXPECT_EQ(second->log().find("mirrowd is serving"), std::string::npos) << second->log();

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(std::chrono::seconds(60)), 0) << first->log();
}

// After make run over a root that an earlier run left open (0755, as a umask of 022 makes it)
// and one upload, no other account can open any file below the root, and the directories it
// makes are 0700.
TEST_F(ScriptsRunTest, NoOtherAccountOpensAFileOfTheRoot) {
    int const port = freePort();
    auto const var = dir / "var";
    auto const open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(dir.path(), open);
    fs::create_directories(var / "storage");
    fs::permissions(var, open);
    fs::permissions(var / "storage", open);
    auto agent = run(var, port, "agent");
    ASSERT_TRUE(agent->waitForLog("Ctrl-C stops it.", std::chrono::seconds(90))) << agent->log();
    for (auto const* made : {"", "backend", "common", "storage", "super"})
        EXPECT_EQ(fs::status(var / made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    EXPECT_EQ(agent->log().find("Other accounts can enter"), std::string::npos) << agent->log();

    auto const image = dir / "upload.img";
    writeData(image, 4u << 20);
    auto const wrote = runTool(dir.path(), program("stowcmd"),
                               {"-address=127.0.0.1:" + std::to_string(port), "-insecure", "write",
                                "-node-id=" + nodeId(var), "-endpoint-id=" + newId(),
                                "-filename=" + image.string()},
                               {}, {}, std::chrono::seconds(120));
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    std::vector<std::string> paths;
    for (auto const& entry : fs::recursive_directory_iterator(var))
        if (!entry.is_symlink()) paths.push_back(entry.path().string());
    ASSERT_GT(paths.size(), 10u);
    // Opens each as uid 65534; the child's exit status is how many it opened (at most 255).
    pid_t const child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        int opened = 0;
        for (auto const& path : paths) {
            int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            }
        }
        ::_exit(opened > 254 ? 254 : opened);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "files opened by uid 65534, of " << paths.size();

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(std::chrono::seconds(60)), 0) << agent->log();
}

// Starts over one root, each on a port of its own: a new shell that has only the root set (no
// port) reaches the agent of the last start through common.env, whatever an earlier start or
// the user left there; the user's other lines stay.
TEST_F(ScriptsRunTest, ANewShellReachesTheMovedPortThroughCommonEnv) {
    struct Start {
        char const* what;
        std::string added;                      // lines put into common.env before the start
        std::optional<std::string> listenHost;  // one that localhost does not reach needs --address
        bool wildcard = false;                  // every address: the tools call localhost
    };
    Start const starts[] = {
        {"a fresh root", "", std::nullopt},
        {"an earlier start's port, the user's lines", "# mine\nNETWORK_RETRY_COUNT=2\n GRPC_SECURE_CHANNELS=true\n",
         std::nullopt},
        {"a listen host beside localhost", "", "127.0.0.2"},
        {"every address", "", "0.0.0.0", true},
        {"every address, IPv6", "", "::", true},
    };
    auto const var = dir / "var";
    auto const settings = var / "common" / "common.env";
    int n = 0;
    for (auto const& start : starts) {
        SCOPED_TRACE(start.what);
        if (!start.added.empty()) std::ofstream(settings, std::ios::app) << start.added;
        int const port = freePort();
        auto agent = run(var, port, "start" + std::to_string(++n), start.listenHost);
        ASSERT_TRUE(agent->waitForLog("Ctrl-C stops it.", std::chrono::seconds(90))) << agent->log();
        std::string const address = start.listenHost.value_or("127.0.0.1") + ":" + std::to_string(port);
        bool const other = start.listenHost && !start.wildcard;
        std::string const tools = other ? " (tools: --address " + address + ")" : "";
        // A wildcard is no address to call: the line names one that is.
        std::string shown = address + " (insecure)" + tools;
        if (start.wildcard) {
            std::string const host = *start.listenHost == "::" ? "[::]" : *start.listenHost;
            shown = "localhost:" + std::to_string(port) + " (insecure; it listens on every address, " + host + ":" +
                    std::to_string(port) + ")";
        }
        EXPECT_NE(agent->log().find("mirrowd is serving on " + shown + "; storage node"), std::string::npos)
            << agent->log();

        // One line for each key the run sets, in place of any earlier one; the rest kept.
        auto const text = slurp(settings);
        std::regex const portLine("(^|\n) *__ZORV_NATIVE_PORT=([^\n]*)");
        std::vector<std::string> ports;
        for (std::sregex_iterator it(text.begin(), text.end(), portLine), end; it != end; ++it)
            ports.push_back((*it)[2]);
        EXPECT_EQ(ports, std::vector<std::string>{std::to_string(port)}) << text;
        auto const secure = text.find("GRPC_SECURE_CHANNELS=");
        EXPECT_NE(secure, std::string::npos) << text;
        EXPECT_EQ(text.compare(secure, 27, "GRPC_SECURE_CHANNELS=false\n"), 0) << text;
        EXPECT_EQ(text.find("GRPC_SECURE_CHANNELS=", secure + 1), std::string::npos) << text;
        if (n > 1) {
            EXPECT_NE(text.find("# mine\nNETWORK_RETRY_COUNT=2\n"), std::string::npos) << text;
        }
        EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        // A new shell as the README sets it up: the root, nothing else of the agent's.
        std::vector<std::string> args{"-i", "list", "storage"};
        if (other) args.insert(args.begin(), {"--address", address});
        auto const listed = runTool(dir.path(), std::string(ZORV_BINARY_DIR) + "/agent/backend/mirrowctl/mirrowctl", args,
                                    {{"__ZORV_MUTABLE_ROOT", var.string()},
                                     {"__ZORV_NATIVE_PORT", std::nullopt},
                                     {"GRPC_SECURE_CHANNELS", std::nullopt},
                                     {"__ZORV_LISTEN_HOST", std::nullopt}},
                                    {}, std::chrono::seconds(60));
        EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
        std::regex const node("\n *local +" + (var / "storage").string() + " .* " + nodeId(var) + " ");
        EXPECT_TRUE(std::regex_search(listed.out, node)) << listed.out << listed.err;

        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(std::chrono::seconds(60)), 0) << agent->log();
    }
}

// A terminal's foreground job `PROGRAM ARGS 2>&1 | tee LOG`: both in a process group of their
// own, as an interactive shell runs a job, so that Ctrl-C (SIGINT to the group) reaches all of
// it; tee's own output goes nowhere.
class TeeJob {
public:
    TeeJob(std::string const& program, std::vector<std::string> const& args, ChildEnv const& changes,
           fs::path const& log) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string const entry = *e;
            auto const eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (auto const& [key, value] : changes) {
            if (value)
                vars[key] = *value;
            else
                vars.erase(key);
        }
        std::vector<std::string> env;
        for (auto const& [key, value] : vars) env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string const logPath = log.string();
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            started();
            int const null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(pipe[1], 1);
            ::dup2(pipe[1], 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        m_group = m_pid;
        m_tee = ::fork();
        if (m_tee == 0) {
            ::setpgid(0, m_pid);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            started();
            int const null = ::open("/dev/null", O_WRONLY);
            ::dup2(pipe[0], 0);
            ::dup2(null, 1);
            ::execl("/usr/bin/tee", "tee", logPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(m_tee, m_pid);
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ~TeeJob() {
        if (m_pid > 0) ::kill(-m_pid, SIGKILL);
        for (pid_t* pid : {&m_pid, &m_tee})
            if (*pid > 0) ::waitpid(*pid, nullptr, 0);
    }
    TeeJob(TeeJob const&) = delete;
    TeeJob& operator=(TeeJob const&) = delete;

    pid_t group() const { return m_group; }
    // The log's reader goes away.
    void killTee() {
        if (m_tee <= 0) return;
        ::kill(m_tee, SIGKILL);
        ::waitpid(m_tee, nullptr, 0);
        m_tee = -1;
    }
    void interrupt() const { ::kill(-m_group, SIGINT); }
    // The program's exit status (or 1000 + the signal), or -1 when it did not end in time.
    int wait(std::chrono::seconds time) {
        auto const until = std::chrono::steady_clock::now() + time;
        while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    // As a shell with job control starts a job: no signal blocked or ignored.
    static void started() {
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }

    pid_t m_pid = -1;
    pid_t m_group = -1;
    pid_t m_tee = -1;
};

// `make run 2>&1 | tee LOG`, and what make runs (`bash scripts/run`) the same way, whose tee
// is then killed (as the Ctrl-C that ends make ends it, or a reader that goes away by itself):
// the agent serves on, an upload through it succeeds, and Ctrl-C then stops it in order:
// mirrowd and the super stand-in end, the stand-in's socket and the root's lock are released,
// nothing of the job is left, and scripts/run exits 0, which it does only when mirrowd ended
// its stop with 0 (a signal that ended it then makes it exit 1). make is the tree's own
// Makefile, with its build target taken as done.
TEST_F(ScriptsRunTest, ServesOnWhenTheReaderOfItsLogGoesAndStopsInOrderOnCtrlC) {
    struct Case {
        char const* what;
        bool make;
    };
    for (auto const& c : {Case{"make run 2>&1 | tee LOG", true}, Case{"bash scripts/run 2>&1 | tee LOG", false}}) {
        SCOPED_TRACE(c.what);
        auto const run = dir / (c.make ? "make" : "script");
        auto const var = run / "var";
        auto const log = run / "LOG";
        fs::create_directories(run);
        int const port = freePort();
        ChildEnv const env{{"VAR", var.string()},
                           {"BUILD", ZORV_BINARY_DIR},
                           {"__ZORV_NATIVE_PORT", std::to_string(port)},
                           {"__ZORV_MUTABLE_ROOT", std::nullopt},
                           {"__ZORV_LISTEN_HOST", std::nullopt},
                           {"DIRECTOR_SERVICE_NODE_ID", std::nullopt},
                           {"SERVICE_NODE_ID", std::nullopt},
                           {"GRPC_LIMITS", std::nullopt},
                           {"SYSTEM_SETTINGS", std::nullopt},
                           {"CLIENT_TIMEOUTS", std::nullopt},
                           // Not the jobserver of a make that runs the tests.
                           {"MAKEFLAGS", std::nullopt},
                           {"MFLAGS", std::nullopt},
                           {"MAKELEVEL", std::nullopt}};
        std::string const script = (fs::path(ZORV_SOURCE_DIR) / "scripts" / "run").string();
        auto const job = c.make ? std::make_unique<TeeJob>(
                                      "/usr/bin/make", std::vector<std::string>{"-C", ZORV_SOURCE_DIR, "-o", "build", "run"},
                                      env, log)
                                : std::make_unique<TeeJob>("/bin/bash", std::vector<std::string>{script}, env, log);
        for (int i = 0; i < 9000 && slurp(log).find("Ctrl-C stops it.") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(slurp(log).find("Ctrl-C stops it."), std::string::npos) << slurp(log);
        auto const agent = std::atoi(slurp(var / "agent.lock").c_str());
        auto const super = std::atoi(slurp(var / "super" / "ready").c_str());
        ASSERT_GT(agent, 0);
        ASSERT_GT(super, 0);

        job->killTee();
        auto const image = run / "upload.img";
        writeData(image, 8u << 20);
        auto const wrote = runTool(run, program("stowcmd"),
                                   {"-address=127.0.0.1:" + std::to_string(port), "-insecure", "write",
                                    "-node-id=" + nodeId(var), "-endpoint-id=" + newId(),
                                    "-filename=" + image.string()},
                                   {}, {}, std::chrono::seconds(120));
        EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
        EXPECT_NE(wrote.out.find("image_id: "), std::string::npos) << wrote.out;
        EXPECT_EQ(::kill(agent, 0), 0) << "mirrowd ended with its log's reader";
        auto const listed = runTool(run, std::string(ZORV_BINARY_DIR) + "/agent/backend/mirrowctl/mirrowctl",
                                    {"-i", "list", "sets", nodeId(var)},
                                    {{"__ZORV_MUTABLE_ROOT", var.string()}, {"__ZORV_NATIVE_PORT", std::nullopt}});
        EXPECT_EQ(listed.status, 0) << listed.out << listed.err;

        job->interrupt();
        int const status = job->wait(std::chrono::seconds(90));
        // make ends as interrupted; what it ran says how the stop went.
        if (c.make) {
            EXPECT_NE(status, -1);
        } else {
            EXPECT_EQ(status, 0);
        }
        for (int i = 0; i < 500 && ::kill(-job->group(), 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(::kill(-job->group(), 0), 0) << "processes of the job still run";
        EXPECT_NE(::kill(agent, 0), 0) << "mirrowd still runs";
        EXPECT_NE(::kill(super, 0), 0) << "the super stand-in still runs";
        EXPECT_FALSE(fs::exists(var / "super.sock"));
        EXPECT_EQ(runTool(run, "/usr/bin/flock", {"-n", (var / "agent.lock").string(), "true"}).status, 0);
        // The log has what came before its reader went, and nothing of the tools' calls.
        EXPECT_NE(slurp(log).find("mirrowd is serving on 127.0.0.1:" + std::to_string(port)), std::string::npos);
    }
}

// make run, and what it runs (`bash scripts/run`), typed at an interactive shell in a terminal
// that then closes: the hang-up stops it in order, as Ctrl-C does. mirrowd and the super stand-in
// end, the stand-in's socket and the root's lock are released, and scripts/run exits 0, which it
// does only when mirrowd ended its stop with 0 (not by the hang-up, or another signal).
TEST_F(ScriptsRunTest, ATerminalThatClosesStopsItInOrder) {
    for (bool const make : {false, true}) {
        SCOPED_TRACE(make ? "make run" : "bash scripts/run");
        auto const run = dir / (make ? "make" : "script");
        auto const var = run / "var";
        fs::create_directories(run);
        int const port = freePort();
        Adopter adopter;
        Terminal terminal({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "VAR=" + var.string(),
                           std::string("BUILD=") + ZORV_BINARY_DIR, "__ZORV_NATIVE_PORT=" + std::to_string(port)});
        ASSERT_TRUE(terminal.waitFor({"tb$ "}, std::chrono::seconds(60))) << terminal.output();
        std::string const script = (fs::path(ZORV_SOURCE_DIR) / "scripts" / "run").string();
        terminal.type(make ? std::string("make -C ") + ZORV_SOURCE_DIR + " -o build run" : "bash " + script);
        ASSERT_TRUE(terminal.waitFor({"Ctrl-C stops it."}, std::chrono::seconds(90))) << terminal.output();
        pid_t pid = -1;
        for (auto const& [child, line] : childrenOf(terminal.shell()))
            if (line.find(make ? "make -C" : script) != std::string::npos) pid = child;
        ASSERT_GT(pid, 0) << terminal.output();
        auto const agent = std::atoi(slurp(var / "agent.lock").c_str());
        auto const super = std::atoi(slurp(var / "super" / "ready").c_str());
        ASSERT_GT(agent, 0);
        ASSERT_GT(super, 0);

        terminal.close();
        int const status = Adopter::waitFor(pid, std::chrono::seconds(90));
        // make ends as hung up; what it ran says how the stop went.
        if (make) {
            EXPECT_NE(status, -1) << terminal.output();
        } else {
            EXPECT_EQ(status, 0) << terminal.output();
        }
        terminal.reapShell();
        for (int i = 0; i < 500 && (::kill(agent, 0) == 0 || ::kill(super, 0) == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(::kill(agent, 0), 0) << "mirrowd still runs";
        EXPECT_NE(::kill(super, 0), 0) << "the super stand-in still runs";
        EXPECT_FALSE(fs::exists(var / "super.sock"));
        EXPECT_EQ(runTool(run, "/usr/bin/flock", {"-n", (var / "agent.lock").string(), "true"}).status, 0);
    }
}

// Another account's program on the port, at an address where the tools would call this agent:
// make run does not say it serves beside it, names its address and uid, and ends with 1; the
// program gets not one connection.
TEST_F(ScriptsRunTest, RefusesAPortThatAnotherAccountHoldsWhereTheToolsCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    struct Holder {
        std::string host;
        bool v6only;
        std::string shown;
    };
    Holder const holders[] = {{"::1", true, "[::1]"}, {"::", false, "[::]"}, {"::", true, "[::]"}};
    int n = 0;
    for (auto const& holder : holders) {
        SCOPED_TRACE(holder.shown + (holder.v6only ? " (IPv6 only)" : ""));
        int const port = freePort();
        Impostor impostor(holder.host, port, 65534, holder.v6only);
        ++n;
        auto started = run(dir / ("var" + std::to_string(n)), port, "start" + std::to_string(n));
        EXPECT_EQ(started->wait(std::chrono::seconds(90)), 1) << started->log();
        auto const said = started->log();
        EXPECT_NE(said.find("make run: port " + std::to_string(port) + " is held by another account's program at " +
                            holder.shown + ":" + std::to_string(port) + " (uid 65534)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("mirrowd is serving"), std::string::npos) << said;
        EXPECT_EQ(impostor.stop().connections, 0);
    }
}

}  // namespace
}  // namespace zorv::test
