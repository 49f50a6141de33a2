// stowcmd against the real mirrowd with one local-directory node: its usage rules, images
// written from files and read back byte for byte (also across a cut connection), the block
// hash list, and both listings.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <google/protobuf/util/time_util.h>

#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "common/closedport.h"
#include "client/cloud/cloudstandin.h"
#include "client/cloud/comboclients.h"
#include "client/storage/cloudseam.h"
#include "client/storage/relay.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "provider/backup/comboimage.h"
#include "storage.grpc.pb.h"

namespace zorv::test {
namespace {

std::string const kUsage =
    "Usage: stowcmd (list|read|write|verify) [-talq <talq url> -username <username> -password <password>|-address <address:port>]\n"
    "   -filename     Filename\n"
    "   -address      Connect direct to storage service\n"
    "   -tno          SSL Target Name Override\n"
    "   -talq         Connect to the cloud\n"
    "   -insecure     Connect insecurely\n"
    "   -username     Cloud username\n"
    "   -password     Cloud password\n"
    "   -node-id      Storage Node UUID\n"
    "   -endpoint-id  Endpoint UUID\n"
    "   -volume-id    Volume UUID\n"
    "   -image-id     Image UUID\n"
    "   -parent-id    Parent image UUID (write: the image this one is an increment of)\n"
    "   -point-id     Recovery point UUID (write: the point to make, as a failed write's advice names it)\n"
    "   -hash         Image Password Hash\n"
    "   -format       Format 'dot' or 'json'; implies list\n"
    "   -hashes-only  Generate hashes instead of generating an image\n"
    "   -h\n"
    "Exit status: 0 done; 3 read or verify found damaged data (read still writes every byte delivered\n"
    "and names each damaged range); 255 any other failure\n";

std::string const kNode = "5d0e8f3a-2b1c-4e7d-9a6f-0c3b2a1d4e5f";

// Every option of a command line that stowcmd's advice prints is one that its usage lists.
void expectListedInUsage(std::vector<std::string> const& words) {
    for (auto const& word : words) {
        if (word.empty() || word.front() != '-') continue;
        auto const name = word.substr(0, word.find('='));
        EXPECT_NE(kUsage.find("\n   " + name + " "), std::string::npos) << name << " is not in the usage";
    }
}

// The words of a command line as printed, without the program's name.
std::vector<std::string> wordsOf(std::string const& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    if (!words.empty() && words.front() == "stowcmd") words.erase(words.begin());
    return words;
}
std::string const kEndpoint = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Compared without printing megabytes of binary on a failure.
::testing::AssertionResult sameBytes(std::filesystem::path const& a, std::filesystem::path const& b) {
    auto const x = readFile(a);
    auto const y = readFile(b);
    if (x == y) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    return ::testing::AssertionFailure() << a << " (" << x.size() << " bytes) and " << b << " (" << y.size()
                                         << " bytes) differ first at " << i;
}

ToolResult stowcmd(std::filesystem::path const& dir, std::vector<std::string> const& args, ToolEnv env = {}) {
    env.emplace("SERVICE_NODE_ID", std::nullopt);
    return runTool(dir, ZORV_STOWCMD, args, env);
}

// stowcmd with its standard output a pipe that the test reads to its end, as `| sha256sum`
// does; `out` is what came through the pipe.
ToolResult stowcmdIntoPipe(std::filesystem::path const& dir, std::vector<std::string> const& args, ToolEnv env = {}) {
    env.emplace("SERVICE_NODE_ID", std::nullopt);
    static int counter = 0;
    int const n = ++counter;
    auto const fifo = dir / ("pipe" + std::to_string(n));
    auto const in = dir / ("pipe" + std::to_string(n) + ".in");
    auto const err = dir / ("pipe" + std::to_string(n) + ".err");
    std::ofstream{in};
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    ToolResult result;
    // Opened before the child's open of its end returns, and read until the child closes it.
    std::thread reader([&] {
        int const fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            result.out.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    });
    {
        ChildProcess child(ZORV_STOWCMD, args, env, {in, fifo, err});
        result.status = child.wait(std::chrono::seconds(120));
    }
    reader.join();
    result.err = readFile(err);
    return result;
}

TEST(StowcmdUsage, BadCommandLinesPrintTheUsageAndExit255) {
    TempDir dir;
    std::vector<std::vector<std::string>> const cases{
        {},
        {"-h"},
        {"list", "-h"},
        {"list", "--help"},
        {"bogus"},
        {"-format=dot"},
        {"list", "-talq=u"},
        {"list", "-talq=u", "-username=x"},
        {"list", "-address="},
    };
    for (auto const& args : cases) {
        std::string joined;
        for (auto const& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = stowcmd(dir.path(), args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
    }
    // A word that is no command is named.
    auto const bogus = stowcmd(dir.path(), {"bogus", "-address=127.0.0.1:1"});
    EXPECT_EQ(bogus.status, 255);
    EXPECT_EQ(bogus.out, kUsage);
    EXPECT_EQ(bogus.err, "stowcmd: unknown command \"bogus\"\n");
    EXPECT_EQ(stowcmd(dir.path(), {"-h"}).err, "");
    // Every option that a failed write's advice can name (the ids that pick out its image and its
    // point, and the options that reach the node again) is listed.
    expectListedInUsage({"-filename", "-address", "-tno", "-insecure", "-talq", "-username", "-password", "-hash",
                         "-node-id", "-endpoint-id", "-volume-id", "-image-id", "-parent-id", "-point-id"});

    // An option the tool would pass over leaves a default in force; each is named instead,
    // before anything is dialled or written.
    struct Named {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Named> const named{
        {{"list", "-adress=127.0.0.1:1", "-insecure"}, "stowcmd: unknown option -adress\n"},
        {{"list", "--adress", "127.0.0.1:1"}, "stowcmd: unknown option --adress\n"},
        {{"-bogus"}, "stowcmd: unknown option -bogus\n"},
        {{"list", "-address"}, "stowcmd: -address needs a value: -address=VALUE\n"},
        {{"list", "-address", "-insecure"}, "stowcmd: -address needs a value: -address=VALUE\n"},
        {{"list", "-address=", "-insecure"}, "stowcmd: -address needs a value: -address=VALUE\n"},
        {{"list", "-address", "", "-insecure"}, "stowcmd: -address needs a value: -address=VALUE\n"},
        {{"list", "-insecure=no", "-address=127.0.0.1:1"}, "stowcmd: -insecure takes no value (not \"-insecure=no\")\n"},
        {{"list", "stray", "-address=127.0.0.1:1"},
         "stowcmd: unexpected argument \"stray\": give one command, and each option as -NAME=VALUE\n"},
        {{"read", "-filename=x", "-address=127.0.0.1:1", "-insecure"},
         "stowcmd: read needs -image-id=UUID, the image to read\n"},
        {{"verify", "-address=127.0.0.1:1", "-insecure"}, "stowcmd: verify needs -image-id=UUID, the image to verify\n"},
    };
    for (auto const& c : named) {
        std::string joined;
        for (auto const& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = stowcmd(dir.path(), c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// A mistyped id must not silently become another id.
TEST(StowcmdUsage, AnIdThatIsNotAUuidIsAUsageErrorNamingTheOption) {
    TempDir dir;
    for (std::string option : {"node-id", "endpoint-id", "image-id", "volume-id", "parent-id", "point-id"}) {
        SCOPED_TRACE(option);
        auto r = stowcmd(dir.path(), {"read", "-" + option + "=5d0e8f3a-2b1c-4e7d-9a6f-0c3b2a1d4e5", "-filename=x"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_NE(r.err.find("-" + option), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    }
    // The null id names no point: a write given it made its point under another, random id.
    auto const input = dir.write("input", std::string(1000, 'x'));
    ClosedPort closed;
    auto r = stowcmd(dir.path(), {"write", "-point-id=00000000-0000-0000-0000-000000000000",
                                  "-filename=" + input.string(), "-address=127.0.0.1:" + std::to_string(closed.port()),
                                  "-insecure"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err.rfind("stowcmd: -point-id is the null UUID", 0), 0u) << r.err;
}

// What a user reads first is one plain line naming the cause; the error's details follow as
// JSON.
TEST(StowcmdFailures, LeadWithOnePlainLine) {
    TempDir dir;
    ClosedPort closed;
    std::string const nowhere = "127.0.0.1:" + std::to_string(closed.port());
    auto const absent = (dir / "absent.img").string();
    struct Case {
        char const* what;
        std::vector<std::string> args;
        std::vector<std::string> inFirstLine;
        ToolEnv env;
    };
    // A root without this machine's certificates: a channel with TLS finds none there.
    auto const bare = (dir / "root").string();
    ToolEnv const noCertificates{{"__ZORV_MUTABLE_ROOT", bare}, {"GRPC_SECURE_CHANNELS", std::nullopt}};
    std::vector<Case> const cases{
        {"no agent", {"list", "-address=" + nowhere, "-insecure"},
         {"stowcmd: cannot reach the agent at " + nowhere + " (Connection refused)\n"}, {}},
        {"no input file",
         {"write", "-address=" + nowhere, "-insecure", "-endpoint-id=" + kEndpoint, "-filename=" + absent},
         {"stowcmd: ", absent, "No such file or directory"}, {}},
        {"no certificates without -insecure", {"list", "-address=" + nowhere},
         {"stowcmd: no agent certificates for a channel with TLS (" + bare + "/", "No such file or directory",
          "give -insecure to reach an agent without TLS"},
         noCertificates},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = stowcmd(dir.path(), c.args, c.env);
        EXPECT_EQ(r.status, 255);
        auto const end = r.err.find('\n');
        ASSERT_NE(end, std::string::npos) << r.err;
        auto const first = r.err.substr(0, end + 1);
        EXPECT_EQ(first.rfind(c.inFirstLine.front(), 0), 0u) << r.err;
        for (auto const& text : c.inFirstLine) EXPECT_NE(first.find(text), std::string::npos) << text << "\n" << r.err;
        EXPECT_TRUE(nlohmann::json::parse(r.err.substr(end + 1)).contains("error_code")) << r.err;
    }
}

class StowcmdTest : public ::testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        saveLocalDirectoryNode(kNode);
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                 env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message() << "\n" << agent->log();
        ASSERT_EQ(listed.nodes_size(), 1);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    ToolResult run(std::vector<std::string> args, std::string const& at = {}) {
        args.push_back("-address=" + (at.empty() ? address() : at));
        args.push_back("-insecure");
        args.push_back("-node-id=" + kNode);
        return stowcmd(dir.path(), args);
    }

    // Random bytes with a run of zeros in the middle.
    std::filesystem::path makeFile(std::string const& name, std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::mt19937 random(seed);
        for (auto& c : bytes) c = static_cast<char>(random());
        if (size > 300000) std::fill(bytes.begin() + 131072, bytes.begin() + 262144, '\0');
        return dir.write(name, bytes);
    }

    static std::string idAfter(std::string const& out, std::string const& label) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex(label + ": ([0-9a-f-]{36})"))) return m[1];
        return {};
    }

    std::string write(std::filesystem::path const& file, std::vector<std::string> extra = {},
                      std::string const& at = {}) {
        extra.insert(extra.begin(), {"write", "-endpoint-id=" + kEndpoint, "-filename=" + file.string()});
        auto r = run(extra, at);
        EXPECT_EQ(r.status, 0) << r.out << r.err << agent->log();
        bool const quiet = std::find(extra.begin(), extra.end(), "-q") != extra.end();
        EXPECT_EQ(idAfter(r.out, "recovery_point_id").empty(), quiet) << r.out;
        return idAfter(r.out, "image_id");
    }

    std::unique_ptr<MirrowdProcess> agent;
};

// Sizes that end mid-chunk and mid-block: the tail must arrive and the point must hold it.
TEST_F(StowcmdTest, WrittenFilesReadBackIdentical) {
    for (std::size_t size : {std::size_t(3 * 65536 + 1000), std::size_t(1000), std::size_t(500000)}) {
        SCOPED_TRACE(size);
        auto const file = makeFile("in" + std::to_string(size), size, static_cast<unsigned>(size));
        auto const image = write(file);
        ASSERT_NE(image, "");
        auto const copy = dir / ("copy" + std::to_string(size));
        auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameBytes(copy, file));
    }
}

TEST_F(StowcmdTest, AConnectionCutDuringTheWriteStillGivesIdenticalBytes) {
    Relay relay(port);
    // Past the image's creation, in the middle of the data.
    relay.cutAfter(400000);
    auto const file = makeFile("cut", 40 * 65536 + 777, 7);
    auto const image = write(file, {}, relay.address());
    ASSERT_NE(image, "");
    EXPECT_GE(relay.cuts(), 1);
    auto const copy = dir / "cut.copy";
    auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(copy, file));
}

// The point's answer lost: the relay passes nothing more of the agent's once the point's request
// went through, and cuts the connection a second later. The write asks again for the same point,
// finds it made and is done: one point, exit 0, the printed id the one listed.
TEST_F(StowcmdTest, APointWhoseAnswerIsLostIsMadeOnceAndReportedAsMade) {
    Relay relay(port);
    // The point's attributes travel in its request alone.
    relay.loseAnswerTo("machine_name");
    std::string const endpoint = "0c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f5";
    auto const file = makeFile("lost", 4 << 20, 31);
    auto r = run({"write", "-endpoint-id=" + endpoint, "-filename=" + file.string()}, relay.address());
    ASSERT_EQ(r.status, 0) << r.out << r.err << agent->log();
    EXPECT_EQ(relay.answersLost(), 1);
    auto const image = idAfter(r.out, "image_id");
    auto const point = idAfter(r.out, "recovery_point_id");
    ASSERT_NE(point, "") << r.out;
    auto listed = run({"list", "-endpoint-id=" + endpoint});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto const points = nlohmann::json::parse(listed.out)[0]["points"];
    ASSERT_EQ(points.size(), 1u) << listed.out;
    EXPECT_EQ(points[0]["id"]["value"], point);
    ASSERT_EQ(points[0]["images"].size(), 1u);
    EXPECT_EQ(points[0]["images"][0]["id"]["value"], image);
    auto const copy = dir / "lost.copy";
    auto read = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_TRUE(sameBytes(copy, file));
}

// Every answer to the point lost (NETWORK_RETRY_COUNT=2: three tries): the node made the point at
// the first, but the write cannot know. Its line names the point it asked for, how to list it and
// how to run the write again for that same point; run as printed, the list shows the point, and
// the write run again finds it made: one point, whose image reads back byte-equal. The line said
// the node held the image "in no point" and that the write could be run again, which made a
// second point of the same data.
TEST_F(StowcmdTest, APointWhoseEveryAnswerIsLostIsNamedAndItsAdviceMakesNoSecondPoint) {
    Relay relay(port);
    relay.loseEveryAnswerTo("machine_name");
    std::string const endpoint = "1d2e3f4a-5b6c-4d7e-8f9a-b0c1d2e3f4a5";
    auto const file = makeFile("every", 3 << 20, 37);
    auto r = stowcmd(dir.path(),
                     {"write", "-endpoint-id=" + endpoint, "-filename=" + file.string(), "-address=" + relay.address(),
                      "-insecure", "-node-id=" + kNode},
                     {{"NETWORK_RETRY_COUNT", "2"}});
    ASSERT_EQ(r.status, 255) << r.out << r.err << agent->log();
    EXPECT_GE(relay.answersLost(), 3);
    auto const first = r.err.substr(0, r.err.find('\n'));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first, m,
        std::regex("stowcmd: the answer to the write's point ([0-9a-f-]{36}) did not come within the write's 2 "
                   "retries \\(lost on the way, or the agent at " + relay.address() + " went away\\); the node holds "
                   "image ([0-9a-f-]{36}) finished \\(" + std::to_string(3 << 20) + " bytes\\) and may hold it in "
                   "point \\1, which `(stowcmd list [^`]*)` lists if so; only where that point is not listed, run the "
                   "write again as `(stowcmd write [^`]*)`, which asks for the same point: CONNECTION_LOST_FAIL")))
        << r.err;
    EXPECT_EQ(first.find("went away before"), std::string::npos) << first;
    std::string const point = m[1].str();
    std::string const image = m[2].str();
    auto const list = wordsOf(m[3].str());
    auto const again = wordsOf(m[4].str());
    expectListedInUsage(list);
    expectListedInUsage(again);

    // The advice run as printed, over the same relay, which now loses nothing.
    relay.keepAnswers();
    auto listed = stowcmd(dir.path(), list);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    auto points = nlohmann::json::parse(listed.out)[0]["points"];
    ASSERT_EQ(points.size(), 1u) << listed.out;
    EXPECT_EQ(points[0]["id"]["value"], point);
    auto rerun = stowcmd(dir.path(), again);
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << agent->log();
    EXPECT_EQ(idAfter(rerun.out, "image_id"), image);
    EXPECT_EQ(idAfter(rerun.out, "recovery_point_id"), point);

    listed = run({"list", "-endpoint-id=" + endpoint});
    ASSERT_EQ(listed.status, 0) << listed.err;
    points = nlohmann::json::parse(listed.out)[0]["points"];
    ASSERT_EQ(points.size(), 1u) << "a second point of the same upload\n" << listed.out;
    EXPECT_EQ(points[0]["id"]["value"], point);
    ASSERT_EQ(points[0]["images"].size(), 1u);
    EXPECT_EQ(points[0]["images"][0]["id"]["value"], image);
    auto const copy = dir / "every.copy";
    auto read = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_TRUE(sameBytes(copy, file));
}

// A write given the id of an image the node holds finished takes that image as its own only when
// it is the image the write would make: of the file's size, in no point but the write's (none of
// another endpoint), of the volume and parent given, with the file's bytes. Else it is refused,
// naming the difference, and nothing is made: the node's points are as they were, and the image
// reads back as first written. Each of these writes exited 0 with a point of bytes never sent (a
// second point of the image, in its endpoint or another, or its first point).
TEST_F(StowcmdTest, AnImageOfAnotherUploadIsRefusedNamingTheDifference) {
    std::string const volume = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    std::string const otherVolume = "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a";
    std::string const otherEndpoint = "6f5e4d3c-2b1a-4f0e-9d8c-7b6a5f4e3d2c";
    std::string const otherParent = "7a6b5c4d-3e2f-4a1b-8c0d-9e8f7a6b5c4d";
    // A point id that no point has.
    std::string const fresh = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    auto const original = makeFile("original", 2 << 20, 51);
    auto made = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + original.string(), "-volume-id=" + volume});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto const image = idAfter(made.out, "image_id");
    auto const point = idAfter(made.out, "recovery_point_id");
    ASSERT_NE(point, "") << made.out;
    // Of the same size, one block of other bytes.
    auto bytes = readFile(original);
    long const changed = (1 << 20) + 3 * 4096;
    bytes[static_cast<std::size_t>(changed) + 100] ^= 0x5a;
    auto const oneBlock = dir.write("oneblock", bytes);
    auto const smaller = makeFile("smaller", 1 << 20, 52);

    struct Case {
        char const* what;
        std::filesystem::path file;
        std::string endpoint;
        std::string volume;
        std::string parent;
        std::string point;
        std::string says;
    };
    std::vector<Case> const cases{
        {"another size", smaller, kEndpoint, volume, "", fresh,
         "its size is " + std::to_string(2 << 20) + " bytes, the file's " + std::to_string(1 << 20)},
        {"another endpoint", original, otherEndpoint, volume, "", fresh,
         "its endpoint is " + kEndpoint + " (point " + point + "), the write's " + otherEndpoint},
        {"another size and endpoint", smaller, otherEndpoint, volume, "", fresh,
         "its size is " + std::to_string(2 << 20) + " bytes, the file's " + std::to_string(1 << 20) +
             "; its endpoint is " + kEndpoint + " (point " + point + "), the write's " + otherEndpoint},
        {"another volume", original, kEndpoint, otherVolume, "", fresh,
         "its volume is " + volume + ", the write's " + otherVolume},
        {"another parent", original, kEndpoint, volume, otherParent, fresh,
         "its parent is none, the write's " + otherParent},
        {"in another point", original, kEndpoint, volume, "", fresh,
         "it is in point " + point + " already, not the write's point " + fresh},
        {"other bytes", oneBlock, kEndpoint, volume, "", point,
         "its bytes differ from the file's in the block at offset " + std::to_string(changed)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"write",          "-filename=" + c.file.string(), "-endpoint-id=" + c.endpoint,
                                      "-image-id=" + image, "-volume-id=" + c.volume,     "-point-id=" + c.point};
        if (!c.parent.empty()) args.push_back("-parent-id=" + c.parent);
        auto r = run(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_EQ(idAfter(r.out, "recovery_point_id"), "") << r.out;
        auto const first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first, "stowcmd: image " + image + " exists on the node and is not this write's: " + c.says +
                             "; nothing was written and no point made: EXISTS")
            << r.err;
    }

    // Run as it was first, the write finds its own point and image: done, as one call would be.
    auto again = run({"write", "-filename=" + original.string(), "-endpoint-id=" + kEndpoint, "-image-id=" + image,
                      "-volume-id=" + volume, "-point-id=" + point});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(idAfter(again.out, "image_id"), image);
    EXPECT_EQ(idAfter(again.out, "recovery_point_id"), point);

    for (auto const& endpoint : {kEndpoint, otherEndpoint}) {
        auto listed = run({"list", "-endpoint-id=" + endpoint});
        ASSERT_EQ(listed.status, 0) << listed.err;
        auto const points = nlohmann::json::parse(listed.out)[0]["points"];
        if (endpoint != kEndpoint) {
            EXPECT_TRUE(points.is_null()) << listed.out;
            continue;
        }
        ASSERT_EQ(points.size(), 1u) << listed.out;
        EXPECT_EQ(points[0]["id"]["value"], point);
        ASSERT_EQ(points[0]["images"].size(), 1u);
        EXPECT_EQ(points[0]["images"][0]["id"]["value"], image);
    }
    auto const copy = dir / "original.copy";
    auto read = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_TRUE(sameBytes(copy, original));
}

// A point id that another image's point has is refused before anything is sent, naming that
// point: the node holds no image of the write. The refusal came after the whole upload, named
// neither the point nor the image it left finished in no point.
TEST_F(StowcmdTest, APointIdThatIsTakenIsRefusedBeforeTheUpload) {
    auto made = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + makeFile("taken", 300001, 61).string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto const image = idAfter(made.out, "image_id");
    auto const point = idAfter(made.out, "recovery_point_id");
    std::string const other = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
    auto r = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + makeFile("second", 3 << 20, 62).string(),
                  "-image-id=" + other, "-point-id=" + point});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out.find("image_id"), std::string::npos) << r.out;
    auto const first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(first, "stowcmd: recovery point " + point + " exists already, of endpoint " + kEndpoint + " with image " +
                         image + ", not this write's point of image " + other + " in endpoint " + kEndpoint +
                         "; nothing was written: give another -point-id, or none for one of the write's own "
                         "choosing: EXISTS")
        << r.err;
    auto query = run({"read", "-image-id=" + other, "-filename=" + (dir / "other.copy").string()});
    EXPECT_EQ(query.status, 255);
    EXPECT_NE(query.err.find("IMAGE_NOT_FOUND"), std::string::npos) << query.err;
    auto listed = run({"list", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto const points = nlohmann::json::parse(listed.out)[0]["points"];
    ASSERT_EQ(points.size(), 1u) << listed.out;
    EXPECT_EQ(points[0]["id"]["value"], point);
}

// The agent killed by its own test hook once the image is finished, before the write learns it
// (its answer to the finish) or as the write's point reaches it, and not started again within
// the write's one retry: the line says what the node holds, and every command it prints, run as
// printed once the agent serves again, works; the write among them makes the one point, whose
// image reads back byte-equal. Killed at the finish, the line said "unfinished", with advice
// that the node refused (EXISTS "Image already exists").
TEST_F(StowcmdTest, AWriteWhoseAgentDiesBeforeItsPointGivesAdviceThatMakesIt) {
    std::size_t const size = 3 << 20;
    struct Case {
        char const* killAt;
        std::string endpoint;
        // Names the image (its one group) as the line says what the node holds.
        std::string holds;
    } const cases[] = {
        {"finish", "2e3f4a5b-6c7d-4e8f-9a0b-c1d2e3f4a5b6",
         "the node had all " + std::to_string(size) + " bytes of image ([0-9a-f-]{36}) and the answer to its "
         "finish did not come, so the image may be finished; run the write again as `"},
        {"create", "3f4a5b6c-7d8e-4f9a-8b1c-d2e3f4a5b6c7",
         "the node holds image ([0-9a-f-]{36}) finished \\(" + std::to_string(size) + " bytes\\)"},
    };
    proto::storagenode::ListResponse nodes;
    auto restart = [&](MirrowdProcess::Env const& extra) {
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"}, env(extra));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        ASSERT_TRUE(listUntilProvisioned(nodes).ok()) << agent->log();
    };
    std::regex const command("`(stowcmd [^`]*)`");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.killAt);
        agent->signal(SIGTERM);
        ASSERT_EQ(agent->wait(std::chrono::seconds(90)), 0) << agent->log();
        restart({{"DIRECTOR_ADDRESS", ""}, {"__ZORV_TEST_POINT_KILL_AT", c.killAt}});
        auto const file = makeFile(std::string("killed-") + c.killAt, size, 41);
        auto r = stowcmd(dir.path(),
                         {"write", "-endpoint-id=" + c.endpoint, "-filename=" + file.string(), "-address=" + address(),
                          "-insecure", "-node-id=" + kNode},
                         {{"NETWORK_RETRY_COUNT", "1"}});
        ASSERT_EQ(r.status, 255) << r.out << r.err << agent->log();
        EXPECT_EQ(agent->wait(std::chrono::seconds(30)), 1000 + SIGKILL) << agent->log();
        auto const first = r.err.substr(0, r.err.find('\n'));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(first, m, std::regex(c.holds))) << r.err;
        std::string const image = m[1].str();
        EXPECT_EQ(first.find("unfinished"), std::string::npos) << first;

        restart({{"DIRECTOR_ADDRESS", ""}});
        int writes = 0;
        for (std::sregex_iterator it(first.begin(), first.end(), command), end; it != end; ++it) {
            auto const words = wordsOf((*it)[1].str());
            expectListedInUsage(words);
            auto printed = stowcmd(dir.path(), words);
            EXPECT_EQ(printed.status, 0) << (*it)[1].str() << "\n" << printed.out << printed.err << agent->log();
            if (words.front() != "write") continue;
            ++writes;
            EXPECT_EQ(idAfter(printed.out, "image_id"), image) << printed.out;
            EXPECT_NE(idAfter(printed.out, "recovery_point_id"), "") << printed.out;
        }
        EXPECT_EQ(writes, 1) << first;

        auto listed = run({"list", "-endpoint-id=" + c.endpoint});
        ASSERT_EQ(listed.status, 0) << listed.err;
        auto const points = nlohmann::json::parse(listed.out)[0]["points"];
        ASSERT_EQ(points.size(), 1u) << listed.out;
        ASSERT_EQ(points[0]["images"].size(), 1u);
        EXPECT_EQ(points[0]["images"][0]["id"]["value"], image);
        auto const copy = dir / "killed.copy";
        auto read = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
        ASSERT_EQ(read.status, 0) << read.out << read.err;
        EXPECT_TRUE(sameBytes(copy, file));
    }
}

TEST_F(StowcmdTest, HashListHasOneLinePerBlock) {
    auto const file = makeFile("hashes", 500000, 3);
    auto const image = write(file);
    ASSERT_NE(image, "");
    auto const list = dir / "hashes.txt";
    auto r = run({"read", "-hashes-only", "-image-id=" + image, "-filename=" + list.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Every block the file wrote is data (zeros too), the last one short.
    auto const bytes = readFile(file);
    std::string expected;
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto const length = std::min<std::size_t>(4096, bytes.size() - offset);
        expected += fmt::format("{:010}:{:016x}\n", offset, XXH64(bytes.data() + offset, length, 0));
        offset += length;
    }
    EXPECT_EQ(readFile(list), expected);
}

TEST_F(StowcmdTest, ListingsShowThePointsAndTheChain) {
    auto const first = write(makeFile("a", 70000, 1), {"-q"});
    ASSERT_EQ(first, "");  // -q prints no ids
    auto r = run({"list", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(r.status, 0) << r.err;
    auto listing = nlohmann::json::parse(r.out);
    ASSERT_EQ(listing.size(), 1u) << r.out;
    EXPECT_EQ(listing[0]["node"]["id"]["value"], kNode);
    ASSERT_EQ(listing[0]["points"].size(), 1u) << r.out;
    auto const& point = listing[0]["points"][0];
    ASSERT_EQ(point["images"].size(), 1u);
    EXPECT_EQ(point["images"][0]["size"], "70000");
    // Attribute values are bytes: "stowcmd" in base64.
    EXPECT_EQ(point["attributes"]["attributes"]["machine_name"], "c3Rvd2NtZA==") << point.dump();
    // Members in alphabetical order: "node" before "points".
    EXPECT_LT(r.out.find("\"node\""), r.out.find("\"points\""));

    std::string const image = point["images"][0]["id"]["value"];
    auto dot = run({"list", "-format=dot", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(dot.status, 0) << dot.err;
    EXPECT_EQ(dot.out.rfind("graph {\nnode [shape=box]\n", 0), 0u) << dot.out;
    std::string const shortId = image.substr(0, 8);
    std::string const rp = std::string(point["id"]["value"]).substr(0, 8);
    EXPECT_NE(dot.out.find("rp_" + rp + " -- img_" + shortId + ";\n"), std::string::npos) << dot.out;
    EXPECT_NE(dot.out.find("img_" + shortId + " -- img_00000000;\n"), std::string::npos) << dot.out;
    EXPECT_NE(dot.out.find("img_" + shortId + " [style=filled, shape=box, fillcolor=greenyellow, label=\"" + image +
                           "&#92;nsize: 70000&#92;nlast_image_offset: 70000&#92;n\"]\n"),
              std::string::npos)
        << dot.out;
    EXPECT_EQ(dot.out.substr(dot.out.size() - 2), "}\n");

    // An endpoint without points.
    auto empty = run({"list", "-format=xml", "-endpoint-id=" + std::string("0f0e0d0c-0b0a-4908-8706-050403020100")});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(nlohmann::json::parse(empty.out)[0]["points"].is_null()) << empty.out;
}

// Files that cannot be used fail before anything is created on the node.
TEST_F(StowcmdTest, UnusableFilesFailBeforeAnyTransfer) {
    auto missing = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + (dir / "absent").string()});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out.find("image_id"), std::string::npos);
    // A directory opens for neither size nor reading as a file.
    auto directory = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + dir.path().string()});
    EXPECT_EQ(directory.status, 255);
    auto none = run({"list", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(nlohmann::json::parse(none.out)[0]["points"].is_null()) << none.out;

    auto const image = write(makeFile("b", 9000, 2));
    auto unwritable = run({"read", "-image-id=" + image, "-filename=" + (dir / "no" / "such" / "dir").string()});
    EXPECT_EQ(unwritable.status, 255);
    EXPECT_NE(unwritable.err.find("Cannot create the output file"), std::string::npos) << unwritable.err;
    // A disk that fills while the image is written: the read ends with the write's error.
    auto full = run({"read", "-image-id=" + image, "-filename=/dev/full"});
    EXPECT_EQ(full.status, 255);
    EXPECT_NE(full.err.find("Cannot write the output file"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
}

// A locale the environment names but the machine lacks: the read still writes the whole
// image, and the file already there is not lost to a failure after its truncation.
TEST_F(StowcmdTest, AMissingLocaleDoesNotFailTheRead) {
    auto const file = makeFile("loc", 3 * 65536 + 5, 9);
    auto const image = write(file);
    ASSERT_NE(image, "");
    auto const copy = dir.write("loc.copy", std::string(100, 'k'));
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        std::vector<std::string> args{"read", "-image-id=" + image, "-filename=" + copy.string(),
                                      "-address=" + address(), "-insecure", "-node-id=" + kNode};
        if (verbose) args.push_back("-v");
        auto r = stowcmd(dir.path(), args, {{"LC_ALL", "xx_XX.NOSUCH"}, {"LANG", "xx_XX.NOSUCH"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameBytes(copy, file));
        EXPECT_EQ(verbose, r.err.find("Offset: ") != std::string::npos) << r.err;
    }
}

// An image of 16 KiB whose only data is `block` (4 KiB) at 8 KiB, written over the Storage
// service as the node's own clients write a sparse image: the gaps as sparse extents.
::testing::AssertionResult writeSparseImage(std::shared_ptr<grpc::Channel> const& channel, UUID const& image,
                                            std::string const& block) {
    auto stub = proto::storage::Storage::NewStub(channel);
    {
        grpc::ClientContext context;
        proto::storage::CreateRequest request;
        request.mutable_node_id()->set_value(kNode);
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = UUID(kEndpoint);
        request.set_size(16384);
        request.set_block_size(4096);
        proto::storage::CreateResponse created;
        auto status = stub->Create(&context, request, &created);
        if (!status.ok()) return ::testing::AssertionFailure() << "Create: " << status.error_message();
    }
    grpc::ClientContext context;
    auto stream = stub->Write(&context);
    proto::storage::WriteRequest request;
    request.mutable_node_id()->set_value(kNode);
    *request.mutable_image_id() = image;
    // The stream takes the range in order: the gaps are given as sparse extents.
    auto* before = request.add_extents()->mutable_sparse();
    before->set_offset(0);
    before->set_length(8192);
    auto* extent = request.add_extents()->mutable_data();
    extent->set_offset(8192);
    extent->set_data(block);
    auto* after = request.add_extents()->mutable_sparse();
    after->set_offset(12288);
    after->set_length(4096);
    if (!stream->Write(request)) return ::testing::AssertionFailure() << "the write stream broke";
    stream->WritesDone();
    proto::storage::WriteResponse answer;
    while (stream->Read(&answer)) {
    }
    auto status = stream->Finish();
    if (!status.ok()) return ::testing::AssertionFailure() << "Write: " << status.error_message();
    return ::testing::AssertionSuccess();
}

// An image whose only data is one block in its middle: the copy has the image's size, zeros
// around the block, and the hash list skips the gaps by block count.
TEST_F(StowcmdTest, GapsReadAsZerosAndSkipLines) {
    UUID const image = UUID::random();
    std::string const block(4096, 'b');
    ASSERT_TRUE(writeSparseImage(channel(), image, block)) << agent->log();
    auto const copy = dir / "gaps.copy";
    auto r = run({"read", "-image-id=" + to_string(image), "-filename=" + copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(copy), std::string(8192, '\0') + block + std::string(4096, '\0'));
    auto const list = dir / "gaps.txt";
    auto h = run({"read", "-hashes-only", "-image-id=" + to_string(image), "-filename=" + list.string()});
    ASSERT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_EQ(readFile(list), fmt::format("0000000000: SKIP 2\n0000008192:{:016x}\n0000012288: SKIP 1\n",
                                          XXH64(block.data(), block.size(), 0)));
}

// An output that cannot seek (-filename=/dev/stdout into a pipe, as `| sha256sum` reads it)
// gets the image whole and in order, its gaps as zeros, exactly what a regular file gets; so
// does the hash list. Also across a connection cut mid-read, asked again from where it got to:
// no byte twice.
TEST_F(StowcmdTest, AReadIntoAPipeGetsTheImageWholeAsAFileDoes) {
    UUID const sparse = UUID::random();
    std::string const block(4096, 'p');
    ASSERT_TRUE(writeSparseImage(channel(), sparse, block)) << agent->log();
    auto const file = makeFile("piped", 3 * 1024 * 1024 + 777, 21);
    auto const whole = write(file);
    ASSERT_NE(whole, "");
    Relay relay(port);
    struct Case {
        char const* what;
        std::string image;
        std::string bytes;
        bool cut;
    };
    std::vector<Case> const cases{
        {"sparse", to_string(sparse), std::string(8192, '\0') + block + std::string(4096, '\0'), false},
        {"3 MiB", whole, readFile(file), false},
        {"3 MiB, cut once", whole, readFile(file), true},
    };
    for (auto const& c : cases) {
        for (bool hashes : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (hashes ? ", hashes" : ""));
            std::vector<std::string> args{"read", "-image-id=" + c.image, "-insecure", "-node-id=" + kNode};
            if (hashes) args.push_back("-hashes-only");
            auto const copy = dir / (c.image + (hashes ? ".hashes" : ".copy"));
            auto inFile = args;
            inFile.push_back("-filename=" + copy.string());
            inFile.push_back("-address=" + address());
            auto const r = stowcmd(dir.path(), inFile);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            if (!hashes) {
                EXPECT_TRUE(readFile(copy) == c.bytes) << "the file is not the image";
            }

            // In the read's data, whether the tool's query went over a connection of its own or
            // the same one.
            if (c.cut) relay.cutAfter(1500000, 2);
            auto piped = args;
            piped.push_back("-filename=/dev/stdout");
            piped.push_back("-address=" + relay.address());
            int const cutsBefore = relay.cuts();
            auto const p = stowcmdIntoPipe(dir.path(), piped);
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(p.out == readFile(copy)) << "the pipe got " << p.out.size() << " bytes, the file "
                                                 << readFile(copy).size() << "\n" << p.err;
            relay.clearCuts();
            if (c.cut) {
                EXPECT_GE(relay.cuts() - cutsBefore, 1);
            } else {
                EXPECT_EQ(relay.cuts(), cutsBefore);
            }
        }
    }
}

TEST_F(StowcmdTest, VerifyPrintsGoodExtents) {
    auto const image = write(makeFile("v", 200000, 4));
    // An option's value may also follow it as the next word.
    auto r = run({"verify", "-image-id", image});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        EXPECT_TRUE(j.contains("goodExtent")) << line;
    }
}

// One byte flipped in the node's stored copy of a block: the copy and the hash list still hold
// every byte as delivered, the damaged block is named on standard error, and read, read of
// hashes and verify each exit with 3.
TEST_F(StowcmdTest, ADamagedBlockIsNamedAndExitsWith3) {
    std::size_t const size = 5 * 65536 + 1000;
    auto const file = makeFile("damaged", size, 11);
    auto const image = write(file);
    ASSERT_NE(image, "");
    auto delivered = readFile(file);
    // Outside the run of zeros: its bytes are found once in the node's files.
    std::size_t const at = 4 * 65536 + 500;
    ASSERT_EQ(damageStored(delivered, at), 1);
    delivered[at] = static_cast<char>(delivered[at] ^ 0x5a);
    std::string const named = "stowcmd: damaged data in image " + image + " at offset 262144, length 65536\n";

    std::string hashes;
    for (std::size_t offset = 0; offset < size; offset += 4096) {
        auto const length = std::min<std::size_t>(4096, size - offset);
        hashes += fmt::format("{:010}:{:016x}\n", offset, XXH64(delivered.data() + offset, length, 0));
    }
    struct Case {
        char const* what;
        std::vector<std::string> options;
        std::string written;
    };
    for (auto const& c : std::vector<Case>{{"copy", {}, delivered}, {"hash list", {"-hashes-only"}, hashes}}) {
        SCOPED_TRACE(c.what);
        auto const out = dir / (c.options.empty() ? "damaged.copy" : "damaged.hashes");
        std::vector<std::string> args{"read", "-image-id=" + image, "-filename=" + out.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 3) << r.out << r.err << agent->log();
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1 damaged range, 65536 bytes"), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(out) == c.written) << "not every byte as delivered";
    }

    auto v = run({"verify", "-image-id=" + image});
    EXPECT_EQ(v.status, 3) << v.out << v.err;
    EXPECT_NE(v.err.find("stowcmd: the node found damaged data in image " + image), std::string::npos) << v.err;
    // Every record is still listed; a bad one covers the flipped byte.
    bool covered = false;
    std::istringstream lines(v.out);
    for (std::string line; std::getline(lines, line);) {
        auto const j = nlohmann::json::parse(line);
        if (!j.contains("badExtent")) continue;
        auto const offset = std::stoll(j["badExtent"]["offset"].get<std::string>());
        auto const length = std::stoll(j["badExtent"]["length"].get<std::string>());
        covered = covered || (offset <= static_cast<long long>(at) && static_cast<long long>(at) < offset + length);
    }
    EXPECT_TRUE(covered) << v.out;
}

// A read that fails part-way keeps what it read under the name given, and its last line says
// how much that is and where; into a pipe, how much the pipe took, which is the image's first
// bytes. Given up on a lost agent, its first line names the agent and what happened.
TEST_F(StowcmdTest, AFailedReadNamesThePartialFileItLeaves) {
    std::size_t const size = 6 * 1024 * 1024;
    auto const file = makeFile("partial", size, 12);
    auto const image = write(file);
    ASSERT_NE(image, "");
    auto const bytes = readFile(file);
    struct Case {
        char const* retries;
        bool pipe;
        std::string lost;
    };
    std::vector<Case> const cases{
        {"0", false, "went away during the read (its connection was lost) and the read has no retries "
                     "(NETWORK_RETRY_COUNT=0)\n"},
        {"1", true, "went away during the read (its connection was lost) and did not serve again within the "
                    "read's 1 retry\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pipe ? "pipe" : "file");
        // The read's connection is cut after a third of the data, and the connections of its
        // retries before they bring a message (a retry that brings data counts afresh). At a
        // pace the tool keeps up with, so that the messages before the cut were taken. The tool
        // reaches the agent's other services over a connection of their own, or the same one:
        // either way the first cut falls in the read's data.
        Relay relay(port);
        relay.throttle(8 << 20, 65536);
        relay.cutAfter(2000000, 2);
        relay.cutAfter(1, 10);
        auto const copy = dir / (std::string("partial.copy") + c.retries);
        std::string const output = c.pipe ? std::string("/dev/stdout") : copy.string();
        std::vector<std::string> const args{"read", "-image-id=" + image, "-filename=" + output,
                                            "-address=" + relay.address(), "-insecure", "-node-id=" + kNode};
        ToolEnv const env{{"NETWORK_RETRY_COUNT", c.retries}};
        auto r = c.pipe ? stowcmdIntoPipe(dir.path(), args, env) : stowcmd(dir.path(), args, env);
        ASSERT_EQ(r.status, 255) << r.out << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "stowcmd: the agent at " + relay.address() + " " + c.lost)
            << r.err;
        auto const start = r.err.rfind('\n', r.err.size() - 2);
        std::string const last = r.err.substr(start == std::string::npos ? 0 : start + 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m,
                                     std::regex("stowcmd: the read did not finish; (.*) (?:is left with|took) ([0-9]+) "
                                                "bytes, the image's first ([0-9]+) of ([0-9]+) bytes\n")))
            << r.err;
        EXPECT_EQ(m[1].str(), output);
        auto const left = c.pipe ? r.out : readFile(copy);
        EXPECT_EQ(std::stoul(m[2].str()), left.size());
        auto const first = std::stoul(m[3].str());
        EXPECT_GT(first, 0u);
        EXPECT_LT(first, size);
        if (c.pipe) {
            EXPECT_EQ(first, left.size());
        }
        EXPECT_EQ(std::stoul(m[4].str()), size);
        EXPECT_TRUE(left.substr(0, first) == bytes.substr(0, first)) << "the part left is not the image's";
    }
}

// A node that reports itself as a Google Cloud Storage node, reached by -address: the tool
// opens it through the cloud's client, which it must have built in whichever way the node is
// reached.
TEST(StowcmdCloudNode, AGoogleCloudStorageNodeByAddressListsAndReads) {
    TempDir dir;
    cloud::installComboClients();
    struct Restore {
        ~Restore() { cloud::seam::install({}); }
    } restore;
    CloudStandin service;
    TestStorageServer storage;
    TestNodeOptions options;
    options.describe = [&](proto::storagenode::Node& described) {
        described.mutable_gcs()->set_api_url(service.url());
        described.mutable_gcs()->set_api_token(service.account().token);
    };
    UUID const node = storage.addNode(options);
    UUID const endpoint(kEndpoint);
    UUID image;
    {
        proto::storage::StorageNode description;
        *description.mutable_node_id() = node;
        description.mutable_server()->set_address(storage.insecureAddress());
        description.mutable_server()->set_insecure(true);
        StorageCombo combo(description);
        auto written = writeComboImage(combo, storage, endpoint, 'g');
        ASSERT_TRUE(written) << written.error();
        image = *written;
        auto point = combo.CreateRecoveryPoint(endpoint, {image}, {}, google::protobuf::util::TimeUtil::GetCurrentTime());
        ASSERT_TRUE(point) << point.error();
    }
    std::vector<std::string> const reach{"-address=" + storage.insecureAddress(), "-insecure",
                                         "-node-id=" + to_string(node)};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), reach.begin(), reach.end());
        return stowcmd(dir.path(), args);
    };
    auto listed = with({"list", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(to_string(image)), std::string::npos) << listed.out;
    auto const copy = dir / "gcs.copy";
    auto read = with({"read", "-image-id=" + to_string(image), "-filename=" + copy.string()});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(readFile(copy), std::string(65536, 'g'));
}

// stowcmd read across its agent's stop and restart, the agent back 5 s after it ended: the read,
// slowed by a relay so that the stop lands mid-read, goes on within 2 s of the agent serving again
// (here 0.15 s; it waited for its next doubling retry, 5.7 s after) and ends byte-equal, exit 0.
TEST_F(StowcmdTest, AReadGoesOnSoonAfterItsAgentServesAgain) {
    std::size_t const size = 24 << 20;
    auto const file = makeFile("across", size, 29);
    auto const image = write(file);
    ASSERT_NE(image, "");
    Relay relay(port);
    relay.throttle(4 << 20, 65536);
    auto const copy = dir / "across.copy";
    ToolResult read;
    std::thread reader([&] {
        read = stowcmd(dir.path(), {"read", "-image-id=" + image, "-filename=" + copy.string(),
                                    "-address=" + relay.address(), "-insecure", "-node-id=" + kNode});
    });
    for (int i = 0; i < 1000 && relay.bytesToClients() < (4 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(relay.bytesToClients(), 4 << 20) << "the read did not get under way";
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::rename(dir / "mirrowd.err", dir / "mirrowd.err.1", ec);
    agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                             env({{"DIRECTOR_ADDRESS", ""}}));
    EXPECT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
    auto const served = std::chrono::steady_clock::now();
    // The image's bytes pass the relay again (more than a call's own few).
    auto const before = relay.bytesToClients();
    std::optional<std::chrono::steady_clock::time_point> resumed;
    while (!resumed && std::chrono::steady_clock::now() - served < std::chrono::seconds(60)) {
        if (relay.bytesToClients() > before + (256 << 10)) resumed = std::chrono::steady_clock::now();
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    ASSERT_TRUE(resumed) << "the read did not go on\n" << read.out << read.err;
    EXPECT_LT(*resumed - served, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(*resumed - served).count() << " ms\n"
        << read.out << read.err;
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_TRUE(sameBytes(copy, file));
}

// stowcmd read whose agent goes away mid-read and stays away, under NETWORK_RETRY_COUNT=2: the
// read spends both retries, two "retrying" lines, then ends with the line that says so. It gave
// up after one retry in about half the runs.
TEST_F(StowcmdTest, AReadWhoseAgentStaysAwaySpendsItsWholeRetryCount) {
    std::size_t const size = 24 << 20;
    auto const file = makeFile("away", size, 31);
    auto const image = write(file);
    ASSERT_NE(image, "");
    for (int const signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
        if (!agent) {
            agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                     env({{"DIRECTOR_ADDRESS", ""}}));
            ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
            proto::storagenode::ListResponse listed;
            ASSERT_TRUE(listUntilProvisioned(listed).ok()) << agent->log();
        }
        Relay relay(port);
        relay.throttle(4 << 20, 65536);
        auto const copy = dir / "away.copy";
        ToolResult read;
        std::thread reader([&] {
            read = stowcmd(dir.path(),
                           {"read", "-image-id=" + image, "-filename=" + copy.string(), "-address=" + relay.address(),
                            "-insecure", "-node-id=" + kNode},
                           {{"NETWORK_RETRY_COUNT", "2"}, {"QYRE_AGENT_LOG_STDERR", "1"}});
        });
        for (int i = 0; i < 3000 && relay.bytesToClients() < (2 << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(relay.bytesToClients(), 2 << 20) << "the read did not get under way";
        agent->signal(signal);
        agent->wait(std::chrono::seconds(90));
        agent.reset();
        reader.join();
        EXPECT_EQ(read.status, 255) << read.err;
        std::string const lost = "stowcmd: the agent at " + relay.address() +
                                 " went away during the read (its connection was lost) and did not serve again within "
                                 "the read's 2 retries\n";
        EXPECT_NE(("\n" + read.err).find("\n" + lost), std::string::npos) << read.err;
        int retrying = 0;
        for (auto at = read.err.find("Connection lost, retrying."); at != std::string::npos;
             at = read.err.find("Connection lost, retrying.", at + 1))
            ++retrying;
        EXPECT_EQ(retrying, 2) << read.err;
    }
}

// ---- a write whose agent stops, or holds the connection and takes nothing

// A write through a relay at 4 MiB/s, as a process of its own, so that the test can act on its
// agent mid-upload; each case first makes a point of its own that must stay as it was.
class StowcmdWriteAcrossItsAgent : public StowcmdTest {
protected:
    struct Upload {
        std::filesystem::path file;
        std::unique_ptr<ChildProcess> process;
        std::filesystem::path out;
        std::filesystem::path err;
    };

    Upload start(std::string const& name, std::size_t size, ToolEnv env, std::vector<std::string> const& extra = {}) {
        Upload upload;
        upload.file = makeFile(name, size, static_cast<unsigned>(size));
        upload.out = dir / (name + ".out");
        upload.err = dir / (name + ".err");
        env.emplace("SERVICE_NODE_ID", std::nullopt);
        std::vector<std::string> args{"write", "-endpoint-id=" + kEndpoint, "-filename=" + upload.file.string(),
                                      "-address=" + relay->address(), "-insecure", "-node-id=" + kNode};
        args.insert(args.end(), extra.begin(), extra.end());
        upload.process = std::make_unique<ChildProcess>(ZORV_STOWCMD, args, env,
                                                        ChildProcess::Files{std::nullopt, upload.out, upload.err});
        return upload;
    }

    // Until the relay has carried `bytes` of the upload; false after a minute.
    bool carried(std::int64_t bytes) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (relay->bytes() < bytes) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The point made before: its image reads back as written.
    void expectEarlierPointKept() {
        auto const copy = dir / "before.copy";
        auto r = run({"read", "-image-id=" + before, "-filename=" + copy.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameBytes(copy, beforeFile));
        auto listed = run({"list", "-endpoint-id=" + kEndpoint});
        ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
        EXPECT_NE(listed.out.find(beforePoint), std::string::npos) << listed.out;
    }

    void SetUp() override {
        StowcmdTest::SetUp();
        beforeFile = makeFile("before", 300001, 5);
        auto r = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + beforeFile.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        before = idAfter(r.out, "image_id");
        beforePoint = idAfter(r.out, "recovery_point_id");
        relay = std::make_unique<Relay>(port);
        relay->throttleUpload(4 << 20);
    }
    void TearDown() override {
        if (agent) agent->signal(SIGCONT);
        relay.reset();
    }

    std::filesystem::path beforeFile;
    std::string before;
    std::string beforePoint;
    std::unique_ptr<Relay> relay;
};

// The agent SIGSTOPped mid-upload, with a storage timeout of 3 s and one retry: the write ends
// within its two tries and their delay, with one plain line that says the agent took nothing of
// the upload for that long, how far the node had the image, and that the write can be run again.
// Run again with the options that line names (and none of the first run's ids), the write goes
// on and makes its point, byte-equal.
TEST_F(StowcmdWriteAcrossItsAgent, AnAgentThatTakesNothingEndsTheWriteAtTheStorageTimeout) {
    std::size_t const size = 48 << 20;
    auto upload = start("held", size, {{"STORAGE_OPTS", "storage_timeout_ms=3000"}, {"NETWORK_RETRY_COUNT", "1"}});
    ASSERT_TRUE(carried(8 << 20));
    agent->signal(SIGSTOP);
    auto const stopped = std::chrono::steady_clock::now();
    int const status = upload.process->wait(std::chrono::seconds(120));
    auto const took = std::chrono::steady_clock::now() - stopped;
    agent->signal(SIGCONT);
    auto const err = readFile(upload.err);
    ASSERT_EQ(status, 255) << readFile(upload.out) << err;
    // Two tries of 3 s, a retry delay of 1 to 2 s, and a loaded machine's margin.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_GE(took, std::chrono::seconds(6));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex("^stowcmd: the agent at " + relay->address() +
                   " took nothing of the upload for 3000 ms \\(STORAGE_OPTS storage_timeout_ms\\) on each of the "
                   "write's 2 tries; the node had ([0-9]+) of " + std::to_string(size) +
                   " bytes of image ([0-9a-f-]{36}), unfinished; the write can be run again \\(with (-endpoint-id=" +
                   kEndpoint + " -image-id=[0-9a-f-]{36} -volume-id=[0-9a-f-]{36}) beside its other options it goes on "
                   "from there while the agent keeps the image\\)")))
        << err;
    EXPECT_LT(std::stol(m[1].str()), static_cast<long>(size));
    EXPECT_EQ(std::count(err.begin(), err.begin() + static_cast<long>(err.find('\n')), ';'), 2) << err;
    expectEarlierPointKept();

    std::string const image = m[2].str();
    std::vector<std::string> resume{"write", "-filename=" + upload.file.string()};
    std::istringstream printed(m[3].str());
    for (std::string option; printed >> option;) resume.push_back(option);
    expectListedInUsage(resume);
    auto again = run(resume);
    ASSERT_EQ(again.status, 0) << again.out << again.err << agent->log();
    EXPECT_EQ(idAfter(again.out, "image_id"), image);
    EXPECT_NE(idAfter(again.out, "recovery_point_id"), "") << again.out;
    auto const copy = dir / "held.copy";
    auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(copy, upload.file));
}

// The agent TERMed during the upload, mid-way or as its last bytes reach the agent (the finish
// and the point then meet the stop), and started again: the write asks again once the agent
// serves, writes what the node no longer holds, makes its point, and the image reads back
// byte-equal.
TEST_F(StowcmdWriteAcrossItsAgent, AnUploadRidesOutItsAgentsRestartAndMakesItsPoint) {
    std::size_t const size = 24 << 20;
    struct Case {
        char const* name;
        std::int64_t at;
    } const cases[] = {{"mid-upload", 6 << 20}, {"at the upload's end", static_cast<std::int64_t>(size) - (1 << 20)}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const base = relay->bytes();
        auto upload = start(std::string("restart") + std::to_string(c.at), size, {});
        ASSERT_TRUE(carried(base + c.at));
        agent->signal(SIGTERM);
        ASSERT_EQ(agent->wait(std::chrono::seconds(90)), 0) << agent->log();
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                 env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        int const status = upload.process->wait(std::chrono::seconds(180));
        auto const out = readFile(upload.out);
        auto const err = readFile(upload.err);
        ASSERT_EQ(status, 0) << out << err << agent->log();
        auto const image = idAfter(out, "image_id");
        ASSERT_NE(image, "") << out;
        EXPECT_NE(idAfter(out, "recovery_point_id"), "") << out;
        auto const copy = dir / "restart.copy";
        auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameBytes(copy, upload.file));
        expectEarlierPointKept();
    }
}

// The agent TERMed mid-upload and not started again within the write's retries (one, here):
// the write says in one plain line that the agent stopped during the upload, how far the node
// had the image, and that the write can be run again.
TEST_F(StowcmdWriteAcrossItsAgent, AnAgentThatDoesNotComeBackIsSaidSoInOneLine) {
    std::size_t const size = 24 << 20;
    auto upload = start("gone", size, {{"NETWORK_RETRY_COUNT", "1"}});
    ASSERT_TRUE(carried(6 << 20));
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(std::chrono::seconds(90)), 0) << agent->log();
    int const status = upload.process->wait(std::chrono::seconds(60));
    auto const err = readFile(upload.err);
    ASSERT_EQ(status, 255) << readFile(upload.out) << err;
    auto const first = err.substr(0, err.find('\n'));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m,
                                 std::regex("stowcmd: the agent at " + relay->address() +
                                            " stopped during the upload and did not serve again within the write's "
                                            "1 retry; the node had ([0-9]+) of " + std::to_string(size) +
                                            " bytes of image [0-9a-f-]{36}, unfinished \\(a restarted agent does not "
                                            "keep it\\); the write can be run again: CONNECTION_LOST_FAIL")))
        << err;
    EXPECT_LT(std::stol(m[1].str()), static_cast<long>(size));
    // A write that never reached the agent is no upload it stopped under: it fails at once.
    auto const began = std::chrono::steady_clock::now();
    auto again = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + upload.file.string()});
    EXPECT_EQ(again.status, 255);
    EXPECT_EQ(again.err.rfind("stowcmd: cannot reach the agent at " + address() + " (Connection refused)\n", 0), 0u)
        << again.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                             env({{"DIRECTOR_ADDRESS", ""}}));
    ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok());
    expectEarlierPointKept();
}

// A point id free as the write began and taken by the time its image is finished (another write
// made that point meanwhile): the line names the point, says that the image is left finished in
// no point, and its advice, run as printed, makes the image's point; the other point stays as it
// was. The write ended with the node's bare EXISTS, which named neither.
TEST_F(StowcmdWriteAcrossItsAgent, APointIdTakenDuringTheUploadIsNamedWithAdviceThatMakesThePoint) {
    std::string const point = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
    std::size_t const size = 8 << 20;
    auto upload = start("clash", size, {}, {"-point-id=" + point});
    ASSERT_TRUE(carried(1 << 20));
    auto other = run({"write", "-endpoint-id=" + kEndpoint, "-filename=" + makeFile("meanwhile", 300001, 71).string(),
                      "-point-id=" + point});
    ASSERT_EQ(other.status, 0) << other.out << other.err;
    auto const otherImage = idAfter(other.out, "image_id");
    int const status = upload.process->wait(std::chrono::seconds(120));
    auto const err = readFile(upload.err);
    ASSERT_EQ(status, 255) << readFile(upload.out) << err;
    auto const first = err.substr(0, err.find('\n'));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m,
                                 std::regex("stowcmd: recovery point " + point + " exists already and is not this "
                                            "write's \\(it names other images, or another endpoint\\); the node holds "
                                            "image ([0-9a-f-]{36}) finished \\(" + std::to_string(size) +
                                            " bytes\\) in no point; run the write again as `(stowcmd write [^`]*)`, "
                                            "which makes its point: EXISTS")))
        << err;
    std::string const image = m[1].str();
    auto const advice = wordsOf(m[2].str());
    expectListedInUsage(advice);
    auto again = stowcmd(dir.path(), advice);
    ASSERT_EQ(again.status, 0) << again.out << again.err << agent->log();
    EXPECT_EQ(idAfter(again.out, "image_id"), image);
    auto const made = idAfter(again.out, "recovery_point_id");
    EXPECT_NE(made, "") << again.out;
    EXPECT_NE(made, point);

    auto listed = run({"list", "-endpoint-id=" + kEndpoint});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> imageOf;
    auto const listing = nlohmann::json::parse(listed.out);
    for (auto const& p : listing[0]["points"]) {
        ASSERT_EQ(p["images"].size(), 1u) << listed.out;
        imageOf[p["id"]["value"]] = p["images"][0]["id"]["value"];
    }
    EXPECT_EQ(imageOf.size(), 3u) << listed.out;
    EXPECT_EQ(imageOf[point], otherImage);
    EXPECT_EQ(imageOf[made], image);
    auto const copy = dir / "clash.copy";
    auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(copy, upload.file));
    expectEarlierPointKept();
}

// A write killed mid-upload leaves its image unfinished on the node; a write of another file
// under the same ids neither resumes it (another size: the node refuses) nor sends on above
// bytes that are not its file's (the write compares what the node holds first). Nothing more is
// sent and no point made; the original write run again goes on and makes its point, byte-equal.
TEST_F(StowcmdWriteAcrossItsAgent, AnUnfinishedImageGoesOnOnlyForTheFileWhoseBytesItHolds) {
    std::size_t const size = 16 << 20;
    struct Case {
        char const* name;
        std::size_t size;
        // A byte of the original changed in the other file; none when 0.
        std::size_t changed;
        char const* line;
    } const cases[] = {
        {"another size", size - 12288, 0,
         "^stowcmd: Image {image} is unfinished with {size} bytes; this Create asks for {other}: BAD_PARAMETER "},
        {"other bytes below the offset", size, 3 * 4096 + 7,
         "^stowcmd: image {image} is unfinished on the node with ([0-9]+) bytes that are not the file's: they "
         "differ in the block at offset 12288; nothing more was sent and no point made: BAD_PARAMETER$"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const name = "unfinished" + std::to_string(++n);
        std::string const image = to_string(UUID::random());
        std::vector<std::string> const ids{"-image-id=" + image, "-volume-id=" + to_string(UUID::random())};
        auto const base = relay->bytes();
        auto upload = start(name, size, {}, ids);
        ASSERT_TRUE(carried(base + (8 << 20)));
        upload.process->signal(SIGKILL);
        ASSERT_EQ(upload.process->wait(), 1000 + SIGKILL);

        auto bytes = readFile(upload.file);
        bytes.resize(c.size);
        if (c.changed) bytes[c.changed] = static_cast<char>(bytes[c.changed] ^ 1);
        auto const other = dir.write(name + ".other", bytes);
        std::vector<std::string> args{"write", "-endpoint-id=" + kEndpoint, "-filename=" + other.string()};
        args.insert(args.end(), ids.begin(), ids.end());
        auto refused = run(args);
        EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
        std::string line = c.line;
        for (auto const& [key, value] : std::map<std::string, std::string>{
                 {"{image}", image}, {"{size}", std::to_string(size)}, {"{other}", std::to_string(c.size)}}) {
            if (auto const at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
        }
        auto const first = refused.err.substr(0, refused.err.find('\n'));
        std::smatch m;
        EXPECT_TRUE(std::regex_search(first, m, std::regex(line))) << refused.err;
        if (m.size() > 1) {
            EXPECT_GT(std::stol(m[1].str()), 12288);
            EXPECT_LT(std::stol(m[1].str()), static_cast<long>(size));
        }
        EXPECT_EQ(idAfter(refused.out, "recovery_point_id"), "") << refused.out;
        auto listed = run({"list", "-endpoint-id=" + kEndpoint});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find(image), std::string::npos) << listed.out;

        args[2] = "-filename=" + upload.file.string();
        auto again = run(args);
        ASSERT_EQ(again.status, 0) << again.out << again.err << agent->log();
        EXPECT_EQ(idAfter(again.out, "image_id"), image);
        EXPECT_NE(idAfter(again.out, "recovery_point_id"), "") << again.out;
        auto const copy = dir / (name + ".copy");
        auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameBytes(copy, upload.file));
    }
    expectEarlierPointKept();
}

// A write under way, and a second write under the same ids of another file (a byte changed at
// 40,965): the second is refused, and the first, which it leaves alone, ends with its point,
// byte-equal. The second compared only after its Create, which had taken the image over: the
// first ended IMAGE_NOT_WRITABLE "this stream's writer was replaced", with no point.
TEST_F(StowcmdWriteAcrossItsAgent, ARefusedResumeLeavesTheRunningUploadAlone) {
    std::size_t const size = 24 << 20;
    std::string const image = to_string(UUID::random());
    std::vector<std::string> const ids{"-image-id=" + image, "-volume-id=" + to_string(UUID::random())};
    auto const base = relay->bytes();
    auto upload = start("running", size, {}, ids);
    ASSERT_TRUE(carried(base + (4 << 20)));
    auto bytes = readFile(upload.file);
    bytes[40965] = static_cast<char>(bytes[40965] ^ 1);
    auto const other = dir.write("running.other", bytes);
    std::vector<std::string> args{"write", "-endpoint-id=" + kEndpoint, "-filename=" + other.string()};
    args.insert(args.end(), ids.begin(), ids.end());
    auto refused = run(args);
    EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
    auto const first = refused.err.substr(0, refused.err.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex("stowcmd: image " + image + " is unfinished on the node with "
                                                   "[0-9]+ bytes that are not the file's: they differ in the block "
                                                   "at offset 40960; nothing more was sent and no point made: "
                                                   "BAD_PARAMETER")))
        << refused.err;
    EXPECT_EQ(idAfter(refused.out, "recovery_point_id"), "") << refused.out;

    int const status = upload.process->wait(std::chrono::seconds(120));
    auto const out = readFile(upload.out);
    ASSERT_EQ(status, 0) << out << readFile(upload.err) << agent->log();
    EXPECT_EQ(idAfter(out, "image_id"), image);
    EXPECT_NE(idAfter(out, "recovery_point_id"), "") << out;
    auto const copy = dir / "running.copy";
    auto r = run({"read", "-image-id=" + image, "-filename=" + copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sameBytes(copy, upload.file));
    expectEarlierPointKept();
}

}  // namespace
}  // namespace zorv::test
