/*
 * Exercises the gRPC channel layer from cache to wire. The cache tests inject a counting factory
 * and a table of made-up channel states, so eviction and replacement are checked without a
 * connection. The TLS tests write a client identity to a temporary root, start a real server on a
 * loopback port and let the channel factory load those files, so the files must exist before the
 * first channel is made. The last test watches reconnect attempts over 30 s of real time. Several
 * tests change the process-wide StartupConfig and put it back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "fakesuper.h"
#include "os/grpcutil.h"
#include "os/file.h"
#include "testpeers.h"

using namespace zorv;
using namespace zorv::test;
using zorv::proto::GRPCChannelCache;

namespace {

// Supplies the cache's two callbacks, one that makes channels and one that reports their state.
// Both capture this, so the object must stay in place and outlive every cache made from it.
struct FakeChannels {
    std::map<grpc::ChannelInterface*, grpc_connectivity_state> states;
    int made = 0;

    GRPCChannelCache cache(std::size_t capacity = 16) {
        return GRPCChannelCache(
            capacity,
            [this](Service, std::string const& address, std::string const&) {
                ++made;
                // gRPC connects lazily, so nothing has to listen on these ports.
                return proto::ChannelPtr(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
            },
            [this](grpc::ChannelInterface& c) {
                auto it = states.find(&c);
                // A channel without an entry counts as idle, so a test lists just the ones it
                // wants to appear broken.
                return it == states.end() ? GRPC_CHANNEL_IDLE : it->second;
            });
    }
};

std::string addr(int i) { return "127.0.0.1:" + std::to_string(20000 + i); }

} // namespace

TEST(ChannelCacheTest, HitsAndLeastRecentlyUsedEviction) {
    FakeChannels fake;
    auto cache = fake.cache();
    auto first = cache.get(Service::Machine, addr(0), "o");
    EXPECT_EQ(cache.get(Service::Machine, addr(0), "o"), first);
    EXPECT_NE(cache.get(Service::Machine, addr(0), "other"), first);
    cache.clear();

    auto a = cache.get(Service::Machine, addr(0), "o");
    // With addr(0) this makes 16 entries, which is exactly the capacity, so nothing is evicted
    // yet.
    for (int i = 1; i < 16; ++i) cache.get(Service::Machine, addr(i), "o");
    EXPECT_EQ(cache.get(Service::Machine, addr(0), "o"), a);  // Moves to the front.
    cache.get(Service::Machine, addr(16), "o");               // Evicts addr(1).
    EXPECT_EQ(cache.size(), 16u);
    // 19 channels have been made by now: 2 before the clear, 16 to fill the cache and 1 for
    // addr(16). The hit on addr(0) adds none and the evicted addr(1) is made again, giving 20.
    int before = fake.made;
    EXPECT_EQ(cache.get(Service::Machine, addr(0), "o"), a);
    cache.get(Service::Machine, addr(1), "o");
    EXPECT_EQ(fake.made, before + 1);
}

TEST(ChannelCacheTest, ShutDownChannelIsReplacedOnce) {
    FakeChannels fake;
    auto cache = fake.cache();
    auto old = cache.get(Service::Machine, addr(0), "o");
    // The state is keyed by raw pointer. Holding old keeps its address from being reused by the
    // replacement, which would then look shut down as well.
    fake.states[old.get()] = GRPC_CHANNEL_SHUTDOWN;
    auto fresh = cache.get(Service::Machine, addr(0), "o");
    EXPECT_NE(fresh, old);
    EXPECT_EQ(cache.get(Service::Machine, addr(0), "o"), fresh);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ChannelCacheTest, InProcessShortcutOnlyForThisNode) {
    FakeChannels fake;
    auto cache = fake.cache();
    auto* config = StartupConfig::instance();
    auto savedNode = config->serviceNodeId;
    config->serviceNodeId = UUID::random();
    // Never connected; it serves as an identity to compare pointers with.
    auto self = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    cache.setInProcessChannel(self);
    auto me = "backend@" + to_string(config->serviceNodeId);
    // The shortcut needs both the address and the name with this node's id. The three lookups
    // after it change one part each: another id, another port, no id.
    EXPECT_EQ(cache.get(Service::Machine, "localhost:40051", me), self);
    EXPECT_NE(cache.get(Service::Machine, "localhost:40051", "backend@" + to_string(UUID::random())), self);
    EXPECT_NE(cache.get(Service::Machine, "localhost:40052", me), self);
    EXPECT_NE(cache.get(Service::Machine, "localhost:40051", "backend"), self);
    cache.clear();
    // Clearing drops the cached channels but leaves the registered in-process one.
    EXPECT_EQ(cache.inProcessChannel(), self);
    config->serviceNodeId = savedNode;
}

namespace {

// Gives each test its own CA, node id and client files under backend/auth. A test calls serve()
// first, then makes a channel to port and passes it to call().
class MutualTlsTest : public ::testing::Test {
protected:
    TempRoot root;
    TestCA ca;
    UUID node = UUID::random();
    // Read during construction, before SetUp overwrites the id in the shared config.
    UUID savedNode = StartupConfig::instance()->serviceNodeId;
    std::unique_ptr<grpc::Server> server;
    FakeSuper service;
    int port = 0;

    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = node;
        auto client = ca.issue("client", {"backend@" + to_string(node)});
        auto dir = root.path() / "backend" / "auth";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(file::write(dir / "ca-certificate.pem", ca.certPem()));
        ASSERT_TRUE(file::write(dir / "certificate.pem", client.certPem));
        ASSERT_TRUE(file::write(dir / "key.pem", client.keyPem));
    }
    void TearDown() override {
        // Members are destroyed in reverse order, service before server, so the server has to stop
        // taking calls here.
        if (server) server->Shutdown();
        StartupConfig::instance()->serviceNodeId = savedNode;
    }
    // Starts a server whose certificate carries serverName and which demands a client certificate
    // signed by the test CA. Port 0 lets the kernel choose; gRPC stores the choice in port during
    // BuildAndStart, so port is valid only afterwards.
    void serve(std::string const& serverName) {
        auto keys = ca.issue(serverName, {serverName});
        grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        opts.pem_root_certs = ca.certPem();
        opts.pem_key_cert_pairs.push_back({keys.keyPem, keys.certPem});
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
    }
    grpc::Status call(proto::ChannelPtr const& channel) {
        auto stub = proto::super::Super::NewStub(channel);
        grpc::ClientContext ctx;
        // Bounds a stuck handshake. Running out of time would give DEADLINE_EXCEEDED, which stays
        // distinct from the UNAVAILABLE of a refused connection.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        proto::super::GetUpdateChannelRequest req;
        proto::super::GetUpdateChannelResponse resp;
        return stub->GetUpdateChannel(&ctx, req, &resp);
    }
};

} // namespace

TEST_F(MutualTlsTest, AcceptedForTheRightTargetName) {
    auto name = "backend@" + to_string(node);
    serve(name);
    // The connection goes to an IP address, while the certificate is issued for the backend name,
    // hence the separate name argument.
    auto channel = proto::createChannelWithOptions(Service::Machine, "127.0.0.1:" + std::to_string(port), name);
    auto status = call(channel);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(proto::channelReady(channel));
}

TEST_F(MutualTlsTest, WrongServerNameIsRefused) {
    // Signed by the same CA as in the accepted case, so the name is the one thing that can cause
    // the refusal.
    serve("backend@" + to_string(UUID::random()));
    auto channel = proto::createChannelWithOptions(Service::Machine, "127.0.0.1:" + std::to_string(port),
                                                   "backend@" + to_string(node));
    auto status = call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(MutualTlsTest, CertStoreIsLoadedOnceAndMissingFilesThrow) {
    auto* config = StartupConfig::instance();
    auto a = config->lazyLoadCertStore(Service::Machine);
    // Equal pointers: both services share one loaded store.
    EXPECT_EQ(config->lazyLoadCertStore(Service::Storage), a);
    EXPECT_EQ(a->rootCerts, ca.certPem());

    auto dir = root.path() / "director" / "auth";
    std::filesystem::create_directories(dir);
    // With the CA alone in place, loading gets as far as the certificate, and the error must name
    // that path.
    ASSERT_TRUE(file::write(dir / "ca-certificate.pem", ca.certPem()));
    try {
        config->lazyLoadCertStore(Service::Director);
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.details().at("path"), (dir / "certificate.pem").string());
    }
    ASSERT_TRUE(file::write(dir / "certificate.pem", "c"));
    ASSERT_TRUE(file::write(dir / "key.pem", "k"));
    // The failed attempt was not remembered, so the same call succeeds once the files exist.
    // Loading does not parse them either, since "c" is no PEM.
    EXPECT_EQ(config->lazyLoadCertStore(Service::Director)->certChain, "c");

    config->grpcSecureChannels = false;
    auto empty1 = config->lazyLoadCertStore(Service::Machine);
    // With secure channels off, each call returns a new empty store instead of the one cached
    // earlier.
    EXPECT_NE(empty1, config->lazyLoadCertStore(Service::Machine));
    EXPECT_TRUE(empty1->rootCerts.empty());
    config->grpcSecureChannels = true;
}

namespace {

// A listener that takes each connection and closes it at once: an agent that is not there yet.
// It notes when each attempt came.
class ClosingListener {
public:
    ClosingListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, when the socket is already listening and the port is known.
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                // The 20 ms timeout lets the loop notice m_stop even if nobody connects.
                if (::poll(&p, 1, 20) <= 0) continue;
                int const client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                {
                    std::lock_guard lock(m_mutex);
                    m_attempts.push_back(std::chrono::steady_clock::now());
                }
                ::close(client);
            }
        });
    }
    ~ClosingListener() {
        m_stop = true;
        // Joining before the close keeps the thread from polling a descriptor number that may
        // already belong to something else.
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // Returns a copy taken under the lock, as the thread may still be appending.
    std::vector<std::chrono::steady_clock::time_point> attempts() {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_attempts;
    std::thread m_thread;
};

} // namespace

// Through an outage a plain channel of the factory's tries to connect again every few seconds,
// so that an agent back after minutes is reached within seconds: gRPC's own back-off grows past
// 10 s within the first half minute, and to two minutes.
TEST(ChannelReconnectTest, AttemptsKeepComingEveryFewSecondsThroughAnOutage) {
    using namespace std::chrono_literals;
    ClosingListener listener;
    auto const channel = proto::insecureChannel("127.0.0.1:" + std::to_string(listener.port()));
    auto const began = std::chrono::steady_clock::now();
    auto const end = began + 30s;
    while (std::chrono::steady_clock::now() < end) {
        // Passing true asks an idle channel to connect. No call is made on this channel, so
        // without it no attempts would be prompted.
        channel->GetState(true);
        std::this_thread::sleep_for(100ms);
    }
    auto const attempts = listener.attempts();
    // front() and back() below need at least one element.
    ASSERT_FALSE(attempts.empty());
    // The longest wait between attempts, that after the last one included.
    auto longest = attempts.front() - began;
    for (std::size_t i = 1; i < attempts.size(); ++i) longest = std::max(longest, attempts[i] - attempts[i - 1]);
    // Attempts at 1, 4 and 9 s would give gaps of 1, 3, 5 and 21 s, so a channel that gave up
    // early is caught here. An attempt just after end yields a negative gap, which max ignores.
    longest = std::max(longest, end - attempts.back());
    // The extra fifth covers gRPC's random jitter on the back-off, and 2 s allow for scheduling. A
    // cap of 5 s, for instance, would permit gaps below 8 s.
    EXPECT_LT(longest, zorv::kMaxReconnectBackoff * 6 / 5 + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms, " << attempts.size()
        << " attempts";
}
