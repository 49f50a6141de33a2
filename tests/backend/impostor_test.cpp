// Another local account listening beside a plain agent: uid 65534 holds the agent's port on an
// address that localhost also gives ([::1], or the IPv6 wildcard). Root's tools and root's own
// plain channels (those the agents use for their peers) reach the real agent on 127.0.0.1 and
// never send that listener a byte; where only such a listener is there, they refuse and name
// its address and uid. Beneath them, the choice of the address to dial, case by case.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "backend/impostor.h"
#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "client/storage/comboimages.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "os/errors/error.h"
#include "os/sockdiag.h"
#include "os/startuperror.h"
#include "replication.grpc.pb.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

std::string const kNode = "5d0c2b1a-3e4f-4a6b-9c8d-7e6f5a4b3c2d";
std::string const kEndpoint = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

bool mounted(fs::path const& point) {
    std::ifstream in("/proc/self/mounts");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    return false;
}

bool fuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && fs::exists("/usr/bin/fusermount"); }

// A listening socket of the test's own account (root).
class OwnListener {
public:
    OwnListener(std::string const& host, int port, bool v6only = true) {
        bool const v6 = host.find(':') != std::string::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As servers do: a free port may still have an earlier connection's end in TIME_WAIT.
        int const reuse = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            int const only = v6only ? 1 : 0;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            length = sizeof a;
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    OwnListener(OwnListener const&) = delete;
    OwnListener& operator=(OwnListener const&) = delete;
    ~OwnListener() { ::close(m_fd); }

private:
    int m_fd = -1;
};

// Which address a plain channel dials, by who listens where: a listener on the very address
// takes the connection before a wildcard one, root's and the caller's own are trusted, another
// account's never is; a wildcard address is the loopback one that a connection to it reaches,
// and each address of a list counts; what is not this machine's is left to gRPC.
TEST(PlainTarget, DialsOnlyAListenerOfRootOrTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    struct Listen {
        std::string host;
        bool foreign;  // uid 65534's, else the test's own
        bool v6only = true;
    };
    struct Case {
        char const* what;
        std::vector<Listen> listeners;
        std::string target;    // PORT stands for the case's port
        std::string expected;  // the target dialled, or empty for a refusal
    };
    Case const cases[] = {
        {"nothing listens yet", {}, "127.0.0.1:PORT", "ipv4:127.0.0.1:PORT"},
        {"root's on the address", {{"127.0.0.1", false}}, "127.0.0.1:PORT", "ipv4:127.0.0.1:PORT"},
        {"root's IPv4 wildcard", {{"0.0.0.0", false}}, "127.0.0.1:PORT", "ipv4:127.0.0.1:PORT"},
        {"root's dual-stack wildcard", {{"::", false, false}}, "127.0.0.1:PORT", "ipv4:127.0.0.1:PORT"},
        {"another's on the address", {{"::1", true}}, "[::1]:PORT", ""},
        {"another's wildcard", {{"0.0.0.0", true}}, "127.0.0.1:PORT", ""},
        {"another's dual-stack wildcard", {{"::", true, false}}, "127.0.0.1:PORT", ""},
        {"another's IPv6-only wildcard leaves IPv4 alone", {{"::", true}}, "127.0.0.1:PORT", "ipv4:127.0.0.1:PORT"},
        {"root's on the address before another's wildcard",
         {{"::1", false}, {"0.0.0.0", true}},
         "[::1]:PORT",
         "ipv6:[::1]:PORT"},
        {"another's wildcard beside root's on another address",
         {{"127.0.0.1", false}, {"::", true}},
         "[::1]:PORT",
         ""},
        {"localhost: past another's on ::1 to root's on 127.0.0.1",
         {{"127.0.0.1", false}, {"::1", true}},
         "localhost:PORT",
         "ipv4:127.0.0.1:PORT"},
        {"localhost: only another's on ::1", {{"::1", true}}, "localhost:PORT", ""},
        {"localhost through the dns scheme", {{"::1", true}}, "dns:///localhost:PORT", ""},
        {"an explicit address of gRPC's", {{"::1", true}}, "ipv6:[::1]:PORT", ""},
        {"the IPv4 wildcard is the loopback address", {{"127.0.0.1", false}}, "0.0.0.0:PORT", "ipv4:127.0.0.1:PORT"},
        {"the IPv4 wildcard, another's there", {{"127.0.0.1", true}}, "0.0.0.0:PORT", ""},
        {"the IPv6 wildcard, another's on ::1", {{"::1", true}}, "[::]:PORT", ""},
        {"the IPv6 wildcard written out", {{"::1", true}}, "[0:0:0:0:0:0:0:0]:PORT", ""},
        {"the IPv6 wildcard of gRPC's", {{"::1", true}}, "ipv6:[::]:PORT", ""},
        {"the mapped IPv4 wildcard", {{"0.0.0.0", true}}, "[::ffff:0.0.0.0]:PORT", ""},
        {"a list whose one address is another's", {{"::1", true}}, "ipv6:[::1]:PORT,[::1]:PORT", ""},
        {"a list: past another's to root's",
         {{"127.0.0.2", true}, {"127.0.0.1", false}},
         "ipv4:127.0.0.2:PORT,127.0.0.1:PORT",
         "ipv4:127.0.0.1:PORT"},
        {"localhost through the dns scheme without slashes", {{"::1", true}}, "dns:localhost:PORT", ""},
        {"not this machine's: pinned, left unchecked", {}, "192.0.2.1:PORT", "ipv4:192.0.2.1:PORT"},
        {"a unix socket", {}, "unix:/nowhere.sock", "unix:/nowhere.sock"},
    };
    auto withPort = [](std::string text, int port) {
        for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
            text.replace(at, 4, std::to_string(port));
        return text;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const port = freePort();
        std::vector<std::unique_ptr<OwnListener>> own;
        std::vector<std::unique_ptr<Impostor>> others;
        for (auto const& l : c.listeners) {
            if (l.foreign) others.push_back(std::make_unique<Impostor>(l.host, port, 65534, l.v6only));
            else own.push_back(std::make_unique<OwnListener>(l.host, port, l.v6only));
        }
        auto const target = withPort(c.target, port);
        if (!c.expected.empty()) {
            EXPECT_EQ(sockdiag::plainTarget(target), withPort(c.expected, port));
            continue;
        }
        try {
            auto const dialled = sockdiag::plainTarget(target);
            ADD_FAILURE() << "dials " << dialled;
        } catch (Error const& e) {
            std::string const what = e.what();
            EXPECT_NE(what.find("uid 65534"), std::string::npos) << what;
            EXPECT_NE(what.find(":" + std::to_string(port) + ", where " + target), std::string::npos) << what;
        }
        for (auto& other : others) EXPECT_EQ(other->stop().connections, 0);
    }
}

// A plain agent on 127.0.0.1 and uid 65534 on the same port of an address localhost also gives.
class ImpostorTest : public ::testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
        fs::create_directories(dir / "mnt");
        auto* config = StartupConfig::instance();
        saved = config->grpcSecureChannels;
        config->grpcSecureChannels = false;
    }
    void TearDown() override {
        if (mounted(dir / "mnt")) runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
        if (agent) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->wait(), 0) << agent->log();
        }
        if (::geteuid() == 0) StartupConfig::instance()->grpcSecureChannels = saved;
        proto::clearChannelCache();
    }

    void startAgent() {
        saveLocalDirectoryNode(kNode);
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                 env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        proto::storagenode::ListResponse listed;
        ASSERT_TRUE(listUntilProvisioned(listed).ok()) << agent->log();
    }

    // The tools' settings as a new shell finds them: the agent's root and its common.env.
    ToolEnv toolEnv(int agentPort) const {
        fs::create_directories(dir / "root" / "common");
        std::ofstream(dir / "root" / "common" / "common.env")
            << "__ZORV_NATIVE_PORT=" << agentPort << "\nGRPC_SECURE_CHANNELS=false\n";
        return {{"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                {"__ZORV_NATIVE_PORT", std::nullopt},
                {"GRPC_SECURE_CHANNELS", std::nullopt},
                {"SERVICE_NODE_ID", "6e5d4c3b-2a19-4f08-8e7d-6c5b4a392817"}};
    }

    // One use of a tool or of root's own plain channels, called at `address` ("localhost:PORT",
    // which the tools take by default, or another spelling of this machine's addresses), against
    // whatever serves there; its first line of failure in `said`.
    struct Use {
        char const* what;
        std::function<bool(ImpostorTest&, std::string const& address, int port, std::string& said)> run;
        bool needsFuse = false;
    };

    // The tools' own default: localhost at common.env's port.
    static bool byDefault(std::string const& address, int port) { return address == "localhost:" + std::to_string(port); }

    static ToolResult tool(ImpostorTest& t, std::string const& program, std::vector<std::string> const& args,
                           int port) {
        return runTool(t.dir.path(), program, args, t.toolEnv(port), {}, std::chrono::seconds(60));
    }
    // Whether the tool succeeded; its own line of failure ("TOOL: ...") in `said`.
    static bool reported(std::string const& name, ToolResult const& r, std::string& said) {
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + ": ", 0) == 0) {
                said = line;
                break;
            }
        if (said.empty()) said = r.err;
        return r.status == 0;
    }

    static std::vector<Use> uses() {
        return {
            {"mirrowctl -i list storage",
             [](ImpostorTest& t, std::string const& address, int port, std::string& said) {
                 std::vector<std::string> args{"-i", "list", "storage"};
                 if (!byDefault(address, port)) args.insert(args.begin() + 1, {"--address", address});
                 auto const r = tool(t, ZORV_MIRROWCTL, args, port);
                 return reported("mirrowctl", r, said) && r.out.find(kNode) != std::string::npos;
             }},
            {"stowcmd write -insecure",
             [](ImpostorTest& t, std::string const& address, int port, std::string& said) {
                 auto const file = t.dir.write("upload.bin", std::string(3 << 20, 'u'));
                 auto const r = tool(t, ZORV_STOWCMD,
                                     {"write", "-address=" + address, "-insecure",
                                      "-node-id=" + kNode, "-endpoint-id=" + kEndpoint, "-filename=" + file.string()},
                                     port);
                 return reported("stowcmd", r, said) && r.out.find("image_id: ") != std::string::npos;
             }},
            {"mountvfs --address localhost",
             [](ImpostorTest& t, std::string const& address, int port, std::string& said) {
                 auto const r = tool(t, ZORV_MOUNTVFS, {"--address", byDefault(address, port) ? "localhost" : address, (t.dir / "mnt").string()}, port);
                 if (!reported("mountvfs", r, said) || !mounted(t.dir / "mnt")) return false;
                 bool const browsed = fs::exists(t.dir / "mnt" / "local");
                 runTool(t.dir.path(), "/usr/bin/fusermount", {"-u", (t.dir / "mnt").string()});
                 return browsed;
             },
             true},
            {"the agents' channel to a plain peer (storage combination)",
             [](ImpostorTest&, std::string const& address, int, std::string& said) {
                 try {
                     proto::storage::StorageNode description;
                     *description.mutable_node_id() = UUID(kNode);
                     description.mutable_server()->set_address(address);
                     description.mutable_server()->set_insecure(true);
                     StorageCombo combo(description);
                     // Its own connections, as copies and reads take them.
                     auto const own = StorageNodeClient(combo.ownConnection()).List();
                     auto const reader = StorageNodeClient(combo.readerChannel()).List();
                     if (!own || !reader) said = oneLine(!own ? own.error() : reader.error());
                     return combo.queriedNode().name() == "local" && own && reader;
                 } catch (Error const& e) {
                     said = e.what();
                     return false;
                 }
             }},
            {"the agents' channel factory and plain channel",
             [](ImpostorTest&, std::string const& address, int, std::string& said) {
                 try {
                     auto const made = StorageNodeClient(proto::createChannelWithOptions(Service::Agent, address, "")).List();
                     auto const plain = StorageNodeClient(proto::insecureChannel(address)).List();
                     if (!made || !plain) said = oneLine(!made ? made.error() : plain.error());
                     return made && plain && made->size() == 1 && plain->size() == 1;
                 } catch (Error const& e) {
                     said = e.what();
                     return false;
                 }
             }},
        };
    }

    std::unique_ptr<MirrowdProcess> agent;
    bool saved = true;
};

TEST_F(ImpostorTest, RootsCallsReachTheAgentAndNeverTheOtherAccount) {
    // There before the agent starts, and holding the port all along.
    Impostor impostor("::1", port);
    startAgent();
    // localhost gives [::1] first; 0.0.0.0 reaches 127.0.0.1, where the agent is; gRPC's own
    // forms are taken by every tool.
    auto const p = std::to_string(port);
    for (std::string const& address : {"localhost:" + p, "0.0.0.0:" + p, "dns:///localhost:" + p,
                                      "ipv4:127.0.0.2:" + p + ",127.0.0.1:" + p}) {
        for (auto const& use : uses()) {
            if (use.needsFuse && !fuse()) continue;
            SCOPED_TRACE(std::string(use.what) + " at " + address);
            std::string said;
            EXPECT_TRUE(use.run(*this, address, port, said)) << said << "\n" << agent->log();
        }
    }
    auto const heard = impostor.stop();
    EXPECT_EQ(heard.connections, 0);
    EXPECT_EQ(heard.bytes, 0);
}

TEST_F(ImpostorTest, WhereOnlyAnotherAccountListensTheCallIsRefusedAndNamesIt) {
    struct Holder {
        std::string host;
        bool v6only;
        std::string address;             // PORT stands for the row's port
        std::vector<std::string> shown;  // the address named: the first of those given that it holds
    };
    Holder const holders[] = {
        {"::1", true, "localhost:PORT", {"[::1]"}},
        {"::", false, "localhost:PORT", {"127.0.0.1", "[::1]"}},
        {"::", false, "0.0.0.0:PORT", {"127.0.0.1"}},
        {"::", false, "[::]:PORT", {"[::1]"}},
        {"::1", true, "[0:0:0:0:0:0:0:0]:PORT", {"[::1]"}},
        {"::1", true, "ipv6:[::1]:PORT,[::1]:PORT", {"[::1]"}},
    };
    for (auto const& holder : holders) {
        int const port = freePort();
        auto address = holder.address;
        for (auto at = address.find("PORT"); at != std::string::npos; at = address.find("PORT"))
            address.replace(at, 4, std::to_string(port));
        SCOPED_TRACE(holder.host + " holds, called at " + address);
        Impostor impostor(holder.host, port, 65534, holder.v6only);
        for (auto const& use : uses()) {
            if (use.needsFuse && !fuse()) continue;
            SCOPED_TRACE(use.what);
            std::string said;
            EXPECT_FALSE(use.run(*this, address, port, said));
            bool named = false;
            for (auto const& shown : holder.shown)
                named = named || said.find(shown + ":" + std::to_string(port) + ", where ") != std::string::npos;
            EXPECT_TRUE(named) << said;
            EXPECT_NE(said.find("uid 65534"), std::string::npos) << said;
            EXPECT_NE(said.find("stop that program"), std::string::npos) << said;
        }
        EXPECT_FALSE(mounted(dir / "mnt"));
        auto const heard = impostor.stop();
        EXPECT_EQ(heard.connections, 0);
        EXPECT_EQ(heard.bytes, 0);
    }
}

// Spellings of this machine's addresses that gRPC reads in its own way: each tool and root's
// own plain channels refuse them before any connection, naming the spelling, and the program of
// another account where localhost leads first hears nothing.
TEST_F(ImpostorTest, SpellingsTheCheckCannotReadAreRefusedByEveryUse) {
    Impostor impostor("::1", port);
    startAgent();
    auto const p = std::to_string(port);
    for (std::string const& address : {"localhost:0" + p, "localhost:+" + p, "localhost:" + p + "/", "[::1]:0" + p,
                                      "ipv6:[::1]:0" + p, "localhost:" + std::to_string(port + 65536)}) {
        for (auto const& use : uses()) {
            if (use.needsFuse && !fuse()) continue;
            SCOPED_TRACE(std::string(use.what) + " at " + address);
            std::string said;
            EXPECT_FALSE(use.run(*this, address, port, said));
            EXPECT_NE(said.find("cannot tell where " + address + " leads, so no call without TLS is made to it; write "
                                "the port as a number from 1 to 65535"),
                      std::string::npos)
                << said;
        }
    }
    EXPECT_FALSE(mounted(dir / "mnt"));
    auto const heard = impostor.stop();
    EXPECT_EQ(heard.connections, 0);
    EXPECT_EQ(heard.bytes, 0);
}

// Targets that this code does not read as gRPC would, or not at all: refused with a line naming
// the target as it was written and what to write instead; also where a tool's --address passes
// it on with the agent's port to add ("by a tool").
TEST(PlainTarget, RefusesEveryFormItCannotRead) {
    struct Case {
        std::string target;
        std::string advice;
        bool byTool = false;
    };
    Case const cases[] = {
        {"localhost:040051", "write the port as a number from 1 to 65535, without a sign, a leading zero or anything after it (not \"040051\")"},
        {"localhost:+40051", "not \"+40051\""},
        {"localhost:40051/", "not \"40051/\""},
        {"localhost:105587", "not \"105587\""},
        {"localhost:0", "not \"0\""},
        {"[::1]:040051", "not \"040051\""},
        {"ipv6:[::1]:040051", "not \"040051\""},
        {"ipv4:127.0.0.1:40051,127.0.0.1: 40051", "no spaces"},
        {"ipv4:127.0.0.1:40051,localhost:40051", "\"localhost:40051\" is no IPv4 address and port"},
        {"ipv6:%5B::1%5D:40051", "is no IPv6 address in brackets and port"},
        {"ipv6:[::1]:40051,", "\"\" is no IPv6 address in brackets"},
        {"localhost", "give its port: HOST:PORT"},
        {"[::1]", "give its port: [IPv6]:PORT"},
        {"[::1:40051", "lacks its \"]\""},
        {"::1:40051", "write an IPv6 address in brackets"},
        {"[::1::2]:40051", "\"::1::2\" is no IPv6 address"},
        {"local%68ost:40051", "a host is a name of letters, digits, '.', '-' and '_', or an address (not \"local%68ost\")"},
        {":40051", "give its host"},
        {"dns://192.0.2.53/localhost:40051", "a DNS server of its own is not asked here"},
        {"xds:///agent", "take one of HOST:PORT"},
        {"[fe80::1%nosuchif0]:40051", "no interface of this machine is named \"nosuchif0\""},
        {"", "give the agent's address"},
        {"localhost:40051,127.0.0.1:40051", "write a list of addresses as ipv4:A:PORT,B:PORT or ipv6:[A]:PORT,[B]:PORT"},
        {"localhost:40051,127.0.0.1:40051", "write a list of addresses as ipv4:A:PORT,B:PORT", true},
        {"localhost,127.0.0.1", "write a list of addresses as ipv4:A:PORT,B:PORT", true},
        {"http://localhost:40051", "take one of HOST:PORT", true},
        {"DNS:///localhost:40051", "take one of HOST:PORT", true},
        {"::1:40051", "write an IPv6 address in brackets and its port after them: [IPv6]:PORT", true},
        // ::1 port 8080, or ::1:8080 on the agent's port: no guess is dialled.
        {"::1:8080", "write an IPv6 address in brackets and its port after them: [IPv6]:PORT", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target + (c.byTool ? " by a tool" : ""));
        try {
            auto const dialled =
                sockdiag::plainTarget(c.byTool ? proto::formatAddress(c.target, 40051) : c.target);
            ADD_FAILURE() << "dials " << dialled;
        } catch (Error const& e) {
            std::string const what = e.what();
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
            EXPECT_EQ(what.rfind("cannot tell where " + (c.target.empty() ? std::string("\"\"") : c.target) +
                                     " leads, so no call without TLS is made to it; ",
                                 0),
                      0u)
                << what;
            EXPECT_NE(what.find(c.advice), std::string::npos) << what;
        }
    }
}

// In a network and mount namespace of its own: a channel made while its name led to another
// machine is checked once the name leads here, and sends another account's program there
// nothing; a zoned link-local address of this machine is checked in both of gRPC's spellings
// and dialled with its zone.
TEST(PlainChannelMoves, ANameThatComesHereAndAZoneAreChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
    TempDir dir;
    auto const r = runTool(dir.path(), "/usr/bin/unshare",
                           {"--mount", "--net", "--propagation", "private", ZORV_PLAINPROBE, dir.path().string()}, {}, {},
                           std::chrono::seconds(150));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto find = [&](std::string const& start) {
        for (auto const& l : lines)
            if (l.rfind(start, 0) == 0) return l;
        return std::string();
    };
    SCOPED_TRACE(r.out + r.err);
    // Unreachable first: nothing there in this namespace.
    EXPECT_EQ(find("moved: elsewhere ").rfind("moved: elsewhere 14 ", 0), 0u);
    EXPECT_NE(find("moved: here ").find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(find("moved: here ").find("is held by a program of another account (uid 65534)"), std::string::npos);
    EXPECT_EQ(find("moved: heard "), "moved: heard connections=0 bytes=0");
    EXPECT_EQ(find("moved: served ").rfind("moved: served 12 ", 0), 0u);
    int refused = 0;
    for (auto const& l : lines) {
        if (l.rfind("zone: refused ", 0) != 0) continue;
        ++refused;
        EXPECT_NE(l.find("[fe80::a%v0]:"), std::string::npos) << l;
        EXPECT_NE(l.find("uid 65534"), std::string::npos) << l;
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(find("zone: heard "), "zone: heard connections=0 bytes=0");
    EXPECT_EQ(find("zone: served ").rfind("zone: served 12 ", 0), 0u);
}

// The check of each connection beneath the channels: the first address whose listener is root's
// (the test's own) is connected, another account's is passed over without a connection, and
// where nothing listens the connection fails as the kernel says.
TEST(ConnectChecked, ConnectsOnlyToRootsOrOwnListenerAndNeverToAnothers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, bool>> listeners;  // host, whether uid 65534's
        std::vector<std::string> candidates;
        std::string connected;  // the host connected, or empty
        std::string said;       // part of the reason otherwise
    };
    Case const cases[] = {
        {"root's", {{"127.0.0.1", false}}, {"127.0.0.1"}, "127.0.0.1", ""},
        {"another's", {{"127.0.0.1", true}}, {"127.0.0.1"}, "", "127.0.0.1:PORT is held by a program of another account (uid 65534)"},
        {"past another's to root's", {{"::1", true}, {"127.0.0.1", false}}, {"::1", "127.0.0.1"}, "127.0.0.1", ""},
        {"another's wildcard", {{"0.0.0.0", true}}, {"127.0.0.1"}, "", "uid 65534"},
        {"nothing listens", {}, {"127.0.0.1", "::1"}, "", "127.0.0.1:PORT: Connection refused"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const port = freePort();
        // Both accept what comes: root's (uid 0) as an agent would, the other to count it.
        std::vector<std::unique_ptr<Impostor>> own;
        std::vector<std::unique_ptr<Impostor>> others;
        for (auto const& [host, foreign] : c.listeners)
            (foreign ? others : own).push_back(std::make_unique<Impostor>(host, port, foreign ? 65534 : 0));
        std::vector<sockdiag::Endpoint> candidates;
        for (auto const& host : c.candidates) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::inet_pton(AF_INET6, (host.find(':') == std::string::npos ? "::ffff:" + host : host).c_str(), &a.sin6_addr), 1);
            candidates.push_back(*sockdiag::fromSockaddr(reinterpret_cast<sockaddr*>(&a), sizeof a));
        }
        // As gRPC makes its sockets: dual-stack, non-blocking.
        int const fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int const both = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
        auto const why = sockdiag::connectChecked(fd, candidates, std::chrono::seconds(5));
        auto said = c.said;
        for (auto at = said.find("PORT"); at != std::string::npos; at = said.find("PORT"))
            said.replace(at, 4, std::to_string(port));
        if (c.connected.empty()) {
            EXPECT_NE(why.find(said), std::string::npos) << why;
            EXPECT_EQ(sockdiag::refusalFor(candidates.front()), why);
        } else {
            EXPECT_EQ(why, "");
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
            auto const e = sockdiag::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), length);
            ASSERT_TRUE(e);
            EXPECT_EQ(sockdiag::toString(*e), (c.connected.find(':') == std::string::npos ? c.connected : "[" + c.connected + "]") + ":" + std::to_string(port));
            // gRPC's own connect() of the socket then finds it made.
            sockaddr_in6 again{};
            again.sin6_family = AF_INET6;
            again.sin6_port = htons(static_cast<std::uint16_t>(port));
            std::memcpy(&again.sin6_addr, e->address.data(), 16);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&again), sizeof again), 0) << std::strerror(errno);
            EXPECT_EQ(sockdiag::refusalFor(candidates.front()), "");
        }
        ::close(fd);
        for (auto& other : others) {
            auto const heard = other->stop();
            EXPECT_EQ(heard.connections, 0);
            EXPECT_EQ(heard.bytes, 0);
        }
    }
}

// Two plain agents: A copies its point to B, which A reaches by localhost while uid 65534 holds
// B's port on [::1]. The copy lands on B, byte for byte, and the other account hears nothing.
TEST_F(ImpostorTest, PlainAgentsReplicateWithoutSendingTheOtherAccountAByte) {
    namespace pr = proto::replication;
    std::string const peerNode = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    MirrowdSite peer;
    Impostor impostor("::1", peer.port);
    startAgent();
    peer.saveLocalDirectoryNode(peerNode);
    MirrowdProcess b(peer.dir.path(), {"--storage"}, peer.env({{"DIRECTOR_ADDRESS", ""}}));
    ASSERT_TRUE(b.waitForLog("Agent serving gRPC insecurely")) << b.log();
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(peer.listUntilProvisioned(listed).ok()) << b.log();

    auto node = [](std::string const& id, std::string const& address) {
        proto::storage::StorageNode d;
        *d.mutable_node_id() = UUID(id);
        d.mutable_server()->set_address(address);
        d.mutable_server()->set_insecure(true);
        return d;
    };
    UUID const endpoint(kEndpoint);
    std::string data(2 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    StorageCombo a(node(kNode, "127.0.0.1:" + std::to_string(port)));
    UUID const image = writeBackupImage(a, endpoint, data, UUID::null);
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    auto const point = a.CreateRecoveryPoint(endpoint, {image}, {{"machine_name", "host-a"}}, time, UUID::random());
    ASSERT_TRUE(point.has_value()) << point.error().what();

    pr::StartRequest request;
    *request.mutable_endpoint_id() = endpoint;
    *request.mutable_source() = node(kNode, "127.0.0.1:" + std::to_string(port));
    *request.mutable_destination() = node(peerNode, "localhost:" + std::to_string(peer.port));
    request.set_type(pr::StartRequest::LATEST);
    auto stub = pr::Replication::NewStub(a.channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    auto reader = stub->Replicate(&context, request);
    proto::job::Job job;
    proto::job::Job last;
    while (reader->Read(&job)) last = job;
    auto const status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << agent->log();
    EXPECT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString() << "\n" << agent->log();

    StorageCombo there(node(peerNode, "127.0.0.1:" + std::to_string(peer.port)));
    auto const copied = there.ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(copied.has_value()) << copied.error().what();
    ASSERT_EQ(copied->size(), 1u) << b.log();
    EXPECT_EQ(UUID((*copied)[0].id()), UUID(point->id()));
    ExtentReader back(there.channel(), image, 0, static_cast<long>(data.size()), there.nodeID(), 0);
    EXPECT_TRUE(readExtents(back, static_cast<std::int64_t>(data.size())) == data);

    auto const heard = impostor.stop();
    EXPECT_EQ(heard.connections, 0);
    EXPECT_EQ(heard.bytes, 0);
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.log();
}

}  // namespace
}  // namespace zorv::test
