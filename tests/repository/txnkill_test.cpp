// A job killed at random moments: after each kill a fresh process cleans up, and in the end
// every committed point reads back byte-identical while no image of an uncommitted transaction
// survives the clean-up and the repository's start-up checks. ZORV_TXN_KILL_SECONDS runs it
// longer than the default 25 seconds of kills.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/storage/combofixture.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/config/config.h"
#include "storage/backend/backend.h"
#include "storage/backend/scanner.h"
#include "tempdir.h"
#include "txnpattern.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = zorv::proto::storage;

namespace {

// Runs the writer program with the journals under root; returns its pid.
int spawn(std::vector<std::string> args, fs::path const& root) {
    args.insert(args.begin(), ZORV_TEST_TXN_WRITER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string const rootVariable = "__ZORV_MUTABLE_ROOT=" + root.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("__ZORV_MUTABLE_ROOT=", 0) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(rootVariable.c_str()));
    envp.push_back(nullptr);
    int const pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int waitExit(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<std::pair<std::string, UUID>> logLines(fs::path const& path) {
    std::vector<std::pair<std::string, UUID>> lines;
    std::ifstream in(path);
    for (std::string word, id; in >> word >> id;) lines.emplace_back(word, UUID(id));
    return lines;
}

std::set<UUID> journaled(fs::path const& dir) {
    std::set<UUID> ids;
    if (!fs::exists(dir)) return ids;
    for (auto const& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        st::RecoveryPointTransaction journal;
        EXPECT_TRUE(journal.ParseFromIstream(&in)) << entry.path();
        for (auto const& id : journal.image_ids()) ids.emplace(id);
    }
    return ids;
}

std::set<UUID> imagesOfPoints(StorageCombo& combo, UUID const& endpoint) {
    std::set<UUID> ids;
    auto points = combo.getRecoveryPoints(endpoint, {}, RepositoryClient::PointListSort::None);
    EXPECT_TRUE(points) << (points ? "" : points.error().what());
    if (points)
        for (auto const& p : *points)
            for (auto const& image : p.images()) ids.emplace(image.id());
    return ids;
}

st::StorageNode nodeAt(std::string const& address, UUID const& node) {
    return test::serverNode(address, true, {}, node);
}

// Every image's bytes as its "pattern" attribute says they must be.
void expectPatterns(StorageCombo& combo, std::set<UUID> const& ids) {
    for (auto const& id : ids) {
        auto queried = combo.QueryImage(id);
        ASSERT_TRUE(queried) << queried.error().what();
        EXPECT_TRUE(queried->image().immutable());
        auto const& attributes = queried->image().attributes().attributes();
        ASSERT_EQ(attributes.count("pattern"), 1u);
        std::uint64_t const patternSeed = std::stoull(attributes.at("pattern"));
        std::string data(static_cast<std::size_t>(test::kImageSize), '\0');
        auto reader = combo.reader(id, 0, test::kImageSize, 0);
        auto read = reader->readAll([&](st::ExtentData const& e) -> ex::expected<void> {
            data.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
            return {};
        });
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_TRUE(data == test::pattern(patternSeed)) << "image " << id << " differs";
    }
}

// A fresh agent root and a storage node in a process of its own, for writers to die against.
struct KillBench {
    test::TempDir dir;
    fs::path agent = dir.path() / "agent";
    std::unique_ptr<test::StorageServerProcess> server;
    UUID endpoint = UUID::random();

    KillBench() {
        fs::create_directories(agent);
        ::setenv("__ZORV_MUTABLE_ROOT", agent.c_str(), 1);
        StartupConfig::instance()->serviceNodeId = UUID::random();
        test::StorageServerProcess::Options options;
        options.tls = false;
        options.root = dir.path() / "repository";
        server = std::make_unique<test::StorageServerProcess>(options);
    }
};

// A job that killed itself at `step` (see the writer's --die-at), the agent's clean-up run after
// it, and the node killed in turn: what the node keeps on disk for its next start.
struct DeadJob : KillBench {
    std::set<UUID> images;

    explicit DeadJob(char const* step) {
        auto const log = dir.path() / "writer.log";
        int const pid = spawn({"--address", server->address(), "--node", to_string(server->node()), "--endpoint",
                               to_string(endpoint), "--seed", "1", "--log", log.string(), "--die-at", step},
                              agent);
        EXPECT_EQ(waitExit(pid), -SIGKILL);
        for (auto const& [word, id] : logLines(log))
            if (word == "image") images.insert(id);
        EXPECT_EQ(images.size(), static_cast<std::size_t>(test::kImagesPerPoint));
        EXPECT_EQ(journaled(agent / "rpt"), images);
        EXPECT_EQ(waitExit(spawn({"--cleanup"}, agent)), 0);
        EXPECT_TRUE(journaled(agent / "rpt").empty());
        server->kill();
    }

    // The node started again on what the dead one left.
    test::TestServerOptions node() const {
        test::TestServerOptions local;
        local.tls = false;
        local.node.root = server->root();
        local.node.id = server->node();
        return local;
    }
};

} // namespace

// The moments of a job's death that matter, each made exact: the writer kills itself there.
// Then the agent's next start cleans up, the node dies with what it still holds in memory,
// and its next start runs its checks.
TEST(TransactionKill, DeathAtEachStepLeavesOnlyWhatWasCreated) {
    struct Case {
        char const* step;
        bool pointSurvives;
    };
    for (auto const& c : {Case{"finished", false}, Case{"point", true}}) {
        SCOPED_TRACE(c.step);
        DeadJob job(c.step);
        if (::testing::Test::HasFailure()) return;
        auto const& images = job.images;
        test::TestStorageServer reopened(job.node());
        // The clean-up found them finished and left them to the node, which died first.
        for (auto const& id : images) {
            auto exists = reopened.backend()->imageExists(id);
            EXPECT_TRUE(exists && *exists) << id;
        }
        reopened.backend()->scanner()->scan();
        StorageCombo combo(nodeAt(reopened.insecureAddress(), job.server->node()));
        auto const inPoints = imagesOfPoints(combo, job.endpoint);
        if (c.pointSurvives) {
            EXPECT_EQ(inPoints, images);
            expectPatterns(combo, inPoints);
            continue;
        }
        EXPECT_TRUE(inPoints.empty());
        for (auto const& id : images) {
            auto exists = reopened.backend()->imageExists(id);
            ASSERT_TRUE(exists);
            EXPECT_FALSE(*exists) << "image " << id << " of an uncommitted transaction survived";
        }
    }
}

// A job killed while the node creates its point, and the node killed in turn after the point
// listed its images but before its set's chain named it: nothing lists the point, and the
// clean-up found the images finished. The node's next start drops such a point, whose
// creation never completed, and the images nothing else keeps.
TEST(TransactionKill, PointCutBeforeItsChainIsNotLeftBehind) {
    DeadJob job("finished");
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto const& images = job.images;
    auto const local = job.node();
    UUID const pointId = UUID::random();
    {
        // What the node got done of the dead job's request before it died itself.
        test::TestStorageServer node(local);
        google::protobuf::Timestamp when;
        when.set_seconds(1766000000);
        auto created = node.backend()->createRecoveryPoint(
            static_cast<proto::UUID>(pointId), images, static_cast<proto::UUID>(job.endpoint), when, {});
        ASSERT_TRUE(created) << created.error().what();
    }
    test::TestStorageServer reopened(local);
    reopened.backend()->scanner()->scan();
    StorageCombo combo(nodeAt(reopened.insecureAddress(), job.server->node()));
    auto const inPoints = imagesOfPoints(combo, job.endpoint);
    EXPECT_TRUE(inPoints.empty());
    EXPECT_FALSE(reopened.backend()->recoveryPoint(pointId)) << "the point stayed";
    for (auto const& id : images) {
        if (inPoints.count(id)) continue;
        auto exists = reopened.backend()->imageExists(id);
        ASSERT_TRUE(exists);
        EXPECT_FALSE(*exists) << "image " << id << " kept by a point that nothing lists";
    }
}

TEST(TransactionKill, CommittedPointsReadBackAndNothingUncommittedSurvives) {
    long seconds = 25;
    if (char const* v = std::getenv("ZORV_TXN_KILL_SECONDS")) seconds = std::stol(v);
    KillBench bench;
    auto const& dir = bench.dir;
    auto const& agent = bench.agent;
    auto& server = *bench.server;
    UUID const endpoint = bench.endpoint;
    auto const seed = std::random_device{}();
    std::mt19937 random(seed);
    RecordProperty("seed", std::to_string(seed));

    std::set<UUID> logged;
    int commits = 0, kills = 0;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (long writer = 1; kills < 3 || std::chrono::steady_clock::now() < until; ++writer) {
        SCOPED_TRACE("writer " + std::to_string(writer) + ", seed " + std::to_string(seed));
        auto const log = dir.path() / ("writer-" + std::to_string(writer) + ".log");
        int const pid = spawn({"--address", server.address(), "--node", to_string(server.node()),
                               "--endpoint", to_string(endpoint), "--seed", std::to_string(writer),
                               "--log", log.string()},
                              agent);
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>(50, 2500)(random)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(waitExit(pid), -SIGKILL) << "the writer ended before it was killed";
        ++kills;

        // No journal is lost while its images exist.
        auto const journals = journaled(agent / "rpt");
        StorageCombo combo(nodeAt(server.address(), server.node()));
        auto const inPoints = imagesOfPoints(combo, endpoint);
        for (auto const& [word, id] : logLines(log)) {
            if (word == "commit") ++commits;
            if (word != "image") continue;
            logged.insert(id);
            if (!inPoints.count(id) && combo.QueryImage(id)) {
                EXPECT_TRUE(journals.count(id)) << "image " << id << " without journal";
            }
        }

        // The next start of the agent, in a process of its own.
        ASSERT_EQ(waitExit(spawn({"--cleanup"}, agent)), 0);
        EXPECT_TRUE(journaled(agent / "rpt").empty());
        // Now and then the storage side dies too, between jobs.
        if (writer % 4 == 0) server.restart();
    }
    EXPECT_GT(commits, 0) << "no writer got as far as a commit; the kills came too early";

    // The repository as the storage side finds it at its next start.
    server.kill();
    test::TestServerOptions local;
    local.tls = false;
    local.node.root = server.root();
    local.node.id = server.node();
    test::TestStorageServer reopened(local);
    reopened.backend()->scanner()->scan();

    StorageCombo combo(nodeAt(reopened.insecureAddress(), server.node()));
    auto const inPoints = imagesOfPoints(combo, endpoint);
    EXPECT_FALSE(inPoints.empty());
    std::cout << "kills " << kills << ", commits " << commits << ", images " << logged.size()
              << ", in points " << inPoints.size() << std::endl;
    expectPatterns(combo, inPoints);
    for (auto const& id : logged) {
        if (inPoints.count(id)) continue;
        auto exists = reopened.backend()->imageExists(id);
        ASSERT_TRUE(exists);
        EXPECT_FALSE(*exists) << "image " << id << " of an uncommitted transaction survived";
    }
}
