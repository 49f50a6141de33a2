// The real mirrowd with --tunnel: its TLS tunnel to standins/tunnel-endpoint (named by service
// discovery), the lanes it opens there and registers with the director's stand-in, calls that
// reach the agent through them, and the Vuro service's gate.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "../../standins/director/pki.h"
#include "backend/mirrowdsite.h"
#include "common.pb.h"
#include "endpointstandin.h"
#include "machine.grpc.pb.h"
#include "service/directorstandin.h"
#include "storagenode.grpc.pb.h"
#include "zave.grpc.pb.h"
#include "zave/zave/frames.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

std::string const kNode = "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71";

class MirrowdTunnelTest : public ::testing::Test, protected MirrowdSite {
protected:
    MirrowdTunnelTest() : director(dir / "director", DirectorStandinOptions::plain()), ca(standin::makeCA("product CA")) {
        // The agent's enrolment, as trust would leave it.
        auto const agent = standin::makeServer(ca, "agent@" + kNode);
        auto const auth = dir / "root" / "backend" / "auth";
        std::filesystem::create_directories(auth);
        std::ofstream(auth / "certificate.pem") << agent.certPem;
        std::ofstream(auth / "key.pem") << agent.keyPem;
        std::ofstream(auth / "ca-certificate.pem") << ca.certPem;
        auto const endpoint = standin::makeServer(ca, "bored-tun@" + director.id());
        auto const e = dir / "endpoint-auth";
        std::filesystem::create_directories(e);
        std::ofstream(e / "cert.pem") << endpoint.certPem;
        std::ofstream(e / "key.pem") << endpoint.keyPem;
        std::ofstream(e / "ca.pem") << ca.certPem;
        tls = {"--cert", (e / "cert.pem").string(), "--key", (e / "key.pem").string(), "--ca", (e / "ca.pem").string()};
    }

    // Discovery from its cache (the stand-in's HTTPS port stays closed), naming the endpoint.
    void discover(std::uint16_t endpointPort) {
        auto const common = dir / "root" / "common";
        std::filesystem::create_directories(common);
        auto const grpcAddress = director.grpcAddress();
        std::ofstream(common / "service-discovery.json")
            << "{\"tunnel\": \"127.0.0.1:" << endpointPort << "\", \"eventqueue\": \"" << grpcAddress
            << "\", \"refresh\": \"" << grpcAddress << "\"}";
    }

    std::unique_ptr<MirrowdProcess> startAgent() {
        MirrowdProcess::Env extra{{"SERVICE_NODE_ID", kNode},
                                  {"DIRECTOR_SERVICE_NODE_ID", director.id()},
                                  {"AGENT_TUNNEL_PORT", std::to_string(freePort())},
                                  {"__ZORV_TEST_BACKOFF_BASE_MS", "50"},
                                  {"__ZORV_TEST_BACKOFF_JITTER_MS", "50"},
                                  {"__ZORV_TEST_BACKOFF_CAP_MS", "500"},
                                  {"__ZORV_TEST_TUNNEL_RECONNECT_MS", "200"},
                                  {"__ZORV_HEARTBEAT_INTERVAL_MS", "1000"}};
        for (auto const& [k, v] : director.environment()) extra[k] = v;
        extra["__ZORV_DIRECTOR_HTTPS_PORT"] = std::to_string(freePort());
        director.script("Register.reply", "tenant_id { value: \"" + kNode + "\" } machine_id { value: \"" + kNode +
                                              "\" } event_sequence_id: 1");
        return std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "--tunnel"},
                                                env(extra));
    }

    // The agent's port as the endpoint's entrance, from the last registration.
    int registeredAgentPort() const {
        auto const calls = director.calls("Register");
        if (calls.empty()) return 0;
        std::smatch m;
        if (!std::regex_search(calls.back(), m, std::regex("services=1:([0-9]+)"))) return 0;
        return std::stoi(m[1]);
    }

    static grpc::Status machineCheck(std::string const& target) {
        auto stub = proto::machine::Machine::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        proto::HealthCheckRequest request;
        proto::HealthCheckResponse response;
        return stub->Check(&context, request, &response);
    }

    DirectorStandin director;
    standin::KeyPair ca;
    std::vector<std::string> tls;
};

TEST_F(MirrowdTunnelTest, RegistersThroughTheTunnelAndIsReachedThroughIt) {
    EndpointStandin endpoint(dir / "endpoint", director.id(), tls);
    discover(endpoint.port());
    auto agent = startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << agent->log();
    auto const port = registeredAgentPort();
    ASSERT_GT(port, 0) << director.requests();
    EXPECT_EQ(endpoint.entrances(), 3);
    // A call sent to the endpoint's entrance reaches the agent.
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(port)).ok());

    // The Vuro service: over the tunnel socket served, over the network port refused.
    auto query = [&](std::string const& target, std::string const& authority) {
        grpc::ChannelArguments args;
        if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
        auto stub = zave::proto::Vuro::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        zave::proto::QueryRequest request;
        zave::proto::QueryResponse response;
        auto status = stub->Query(&context, request, &response);
        return std::pair{status, response};
    };
    auto [refused, none] = query("127.0.0.1:" + std::to_string(this->port), "localhost");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    auto [served, server] = query("unix:" + (dir / "root" / "backend" / "tunnel.socket").string(), "localhost");
    ASSERT_TRUE(served.ok()) << served.error_message();
    // The socket takes no credentials, so it serves the tunnel's calls and nothing else.
    EXPECT_EQ(machineCheck("unix:" + (dir / "root" / "backend" / "tunnel.socket").string()).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(server.server().id(), kNode);
    ASSERT_EQ(server.server().outbound_size(), 1);
    EXPECT_EQ(server.server().outbound(0).remote_id(), director.id());

    // The endpoint killed and back on its port: the tunnel comes back, registration runs again,
    // and the agent is reached through the new entrances.
    endpoint.kill();
    endpoint.start();
    ASSERT_TRUE(director.waitForCalls("Register", 2)) << agent->log();
    auto const again = registeredAgentPort();
    ASSERT_GT(again, 0);
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(again)).ok());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->log();
}

// A refused lane makes registration retry; the lanes opened before are reused, not opened again.
TEST_F(MirrowdTunnelTest, ARetriedRegistrationLeavesOneEntrancePerService) {
    auto withRefusal = tls;
    withRefusal.insert(withRefusal.end(), {"--refuse-open", "3:98"});
    EndpointStandin endpoint(dir / "endpoint", director.id(), withRefusal);
    discover(endpoint.port());
    auto agent = startAgent();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << agent->log();
    EXPECT_EQ(endpoint.entrances(), 3);
    EXPECT_TRUE(machineCheck("127.0.0.1:" + std::to_string(registeredAgentPort())).ok());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->log();
}


namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Echoes each connection on a thread of its own until the connection ends.
class Echo {
public:
    Echo() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_thread = std::thread([this] {
            for (;;) {
                auto s = std::make_shared<tcp::socket>(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(*s, ec);
                if (ec || m_stop) return;
                m_sessions.emplace_back([s] {
                    char buf[65536];
                    boost::system::error_code ec;
                    for (;;) {
                        auto n = s->read_some(asio::buffer(buf), ec);
                        if (ec) return;
                        asio::write(*s, asio::buffer(buf, n), ec);
                        if (ec) return;
                    }
                });
            }
        });
    }
    ~Echo() {
        m_stop = true;
        boost::system::error_code ec;
        tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ec);
        m_thread.join();
        for (auto& t : m_sessions) t.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_sessions;
};

// The agent's descriptors (count of /proc/PID/fd) and resident memory in KiB.
std::size_t descriptorsOf(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
std::size_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// A connection from a loopback address of our choice that never says a word; its connect is
// not waited for (beyond the listen backlog the kernel would hold it in SYN retries).
int silentConnection(std::uint16_t port, int n) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u + 2 + static_cast<std::uint32_t>(n % 200));
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// The tunnel's load from the outside, on an agent held to 384 descriptors: hundreds of silent
// connections to its tunnel port, a peer that floods it with refused requests and empty frames
// and never reads, beside a healthy lane. The agent's gRPC port answers throughout and after,
// its descriptors and memory stay bounded, and the lane's bytes arrive intact.
TEST_F(MirrowdTunnelTest, TheTunnelPortHoldsUnderLoad) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    EndpointStandin endpoint(dir / "endpoint", director.id(), tls);
    discover(endpoint.port());
    auto const tunnelPort = static_cast<std::uint16_t>(freePort());
    MirrowdProcess::Env extra{{"SERVICE_NODE_ID", kNode},
                              {"DIRECTOR_SERVICE_NODE_ID", director.id()},
                              {"AGENT_TUNNEL_PORT", std::to_string(tunnelPort)},
                              {"AGENT_TUNNEL_HELLO_MS", "1000"},
                              {"__ZORV_TEST_BACKOFF_BASE_MS", "50"},
                              {"__ZORV_TEST_BACKOFF_JITTER_MS", "50"},
                              {"__ZORV_TEST_BACKOFF_CAP_MS", "500"},
                              {"__ZORV_TEST_TUNNEL_RECONNECT_MS", "200"},
                              {"__ZORV_TEST_TUNNEL_LOG_INTERVAL_MS", "1000"}};
    for (auto const& [k, v] : director.environment()) extra[k] = v;
    extra["__ZORV_DIRECTOR_HTTPS_PORT"] = std::to_string(freePort());
    director.script("Register.reply", "tenant_id { value: \"" + kNode + "\" } machine_id { value: \"" + kNode +
                                          "\" } event_sequence_id: 1");
    saveLocalDirectoryNode("5d2c6a1e-8f3b-4c7d-9e0a-1b2c3d4e5f60");
    MirrowdProcess agent(dir.path(), {"--storage", "--tunnel"}, env(extra));
    rlimit small{384, 384};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << agent.log();
    ASSERT_TRUE(director.waitForCalls("Register", 1)) << agent.log();

    // The healthy lane: the endpoint opens one through the agent's tunnel to an echo service
    // on its side; its entrance listens on the agent.
    Echo echo;
    auto vuro = zave::proto::Vuro::NewStub(
        grpc::CreateChannel("unix:" + (dir / "endpoint" / "vuro.sock").string(), grpc::InsecureChannelCredentials()));
    zave::proto::OpenResponse opened;
    {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 10s);
        zave::proto::OpenRequest r;
        r.set_tunnel_id(kNode);
        r.mutable_lane()->mutable_endpoint()->set_host("127.0.0.1");
        r.mutable_lane()->mutable_endpoint()->set_port(echo.port());
        auto status = vuro->Open(&c, r, &opened);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    auto const lanePort = static_cast<std::uint16_t>(opened.remote_port());
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> laneRounds{0}, laneFaults{0};
    std::thread lane([&] {
        for (unsigned round = 0; !stop; ++round) {
            try {
                asio::io_context io;
                tcp::socket s(io);
                s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lanePort));
                std::string data(256u << 10, '\0');
                for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + round) & 0xFF);
                asio::write(s, asio::buffer(data));
                std::string back(data.size(), '\0');
                asio::read(s, asio::buffer(back));
                if (back != data) ++laneFaults;
                ++laneRounds;
            } catch (std::exception const&) {
                ++laneFaults;
            }
        }
    });

    auto nodes = proto::storagenode::StorageNode::NewStub(channel());
    auto listOk = [&] {
        // A fresh channel each time: the agent must still accept connections.
        auto stub = proto::storagenode::StorageNode::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 10s);
        proto::storagenode::ListResponse r;
        return stub->List(&c, proto::storagenode::ListRequest(), &r).ok() && r.nodes_size() == 1;
    };
    auto const rssBefore = residentKiB(agent.pid());

    // The flood: a peer of the product authority that never reads. Refused OpenRequests
    // (privileged ports), ConnectRequests for no exit, and empty data frames.
    std::string const peerId = "dddddddd-4444-4444-8444-000000000004";
    auto const peerKeys = standin::makeServer(ca, "agent@" + peerId);
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.use_certificate_chain(asio::buffer(peerKeys.certPem));
    context.use_private_key(asio::buffer(peerKeys.keyPem), asio::ssl::context::pem);
    context.add_certificate_authority(asio::buffer(ca.certPem));
    asio::ssl::stream<tcp::socket> flood(io, context);
    flood.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnelPort));
    flood.handshake(asio::ssl::stream_base::client);
    zave::detail::Hello hello;
    hello.id = zave::detail::to_uuid(peerId);
    asio::write(flood, asio::buffer(&hello, sizeof hello));
    asio::read(flood, asio::buffer(&hello, sizeof hello));
    std::atomic<std::size_t> flooded{0};
    std::thread flooding([&] {
        std::vector<char> batch;
        for (int i = 0; i < 2000; ++i) {
            zave::detail::OpenRequest o;
            o.id = zave::detail::nextID();
            o.exit = zave::detail::randomUUID();
            o.is_port = 1;
            o.port = 22;
            zave::detail::ConnectRequest c;
            c.id = zave::detail::nextID();
            c.exit = zave::detail::randomUUID();
            c.socket = zave::detail::randomUUID();
            zave::detail::TunnelMessage m;
            m.id = zave::detail::nextID();
            m.socket = zave::detail::randomUUID();
            m.size = 0;
            for (auto [p, n] : {std::pair{static_cast<void const*>(&o), sizeof o}, {&c, sizeof c}, {&m, sizeof m}})
                batch.insert(batch.end(), static_cast<char const*>(p), static_cast<char const*>(p) + n);
        }
        boost::system::error_code ec;
        // Up to 256 MiB, or until the socket is shut down under it.
        while (!ec && flooded < (256u << 20)) {
            asio::write(flood, asio::buffer(batch), ec);
            if (!ec) flooded += batch.size();
        }
    });

    // Hundreds of silent connections, from 200 addresses.
    std::vector<int> silent;
    for (int i = 0; i < 600; ++i)
        if (int fd = silentConnection(tunnelPort, i); fd >= 0) silent.push_back(fd);
    std::size_t maxDescriptors = 0, rssPeak = 0, failures = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(300ms);
        maxDescriptors = std::max(maxDescriptors, descriptorsOf(agent.pid()));
        rssPeak = std::max(rssPeak, residentKiB(agent.pid()));
        if (!listOk()) ++failures;
    }
    EXPECT_EQ(failures, 0u) << agent.log().substr(0, 20000);
    for (int fd : silent) ::close(fd);
    ::shutdown(flood.next_layer().native_handle(), SHUT_RDWR);
    flooding.join();
    stop = true;
    lane.join();

    EXPECT_TRUE(listOk());
    EXPECT_FALSE(agent.exited());
    EXPECT_LT(maxDescriptors, 384u);
    // The agent kept what a peer could make it hold within its bounds.
    EXPECT_LT(rssPeak, rssBefore + 96 * 1024) << "before " << rssBefore << " KiB, flooded " << flooded << " bytes";
    EXPECT_GT(flooded.load(), 0u);
    EXPECT_GT(laneRounds.load(), 0u);
    EXPECT_EQ(laneFaults.load(), 0u);
    // Warnings of the accept loop come at most once a second.
    auto const log = agent.log();
    std::size_t warnings = 0;
    for (auto at = log.find("tunnel connection refused"); at != std::string::npos;
         at = log.find("tunnel connection refused", at + 1))
        ++warnings;
    EXPECT_LT(warnings, 20u);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.log().substr(0, 20000);
}

} // namespace
} // namespace zorv::test
