// The name discovery at an agent's address against TLS servers of the test's own: only a
// certificate from the agent's own authorities with the agent's form of name yields a name.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "common/config/testpeers.h"
#include "tempdir.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts connections on a loopback port and, unless told to stall, completes the server
// side of the handshake with the given certificate.
class TlsServer {
public:
    // The acceptor is bound and listening before the thread starts, so a client can connect as
    // soon as the constructor returns, even if the thread has not reached accept yet. Port 0 lets
    // the system pick a free port.
    TlsServer(zorv::test::KeyPair const& pair, bool handshake) : m_tls(asio::ssl::context::tls_server) {
        m_tls.use_certificate_chain(asio::buffer(pair.certPem));
        m_tls.use_private_key(asio::buffer(pair.keyPem), asio::ssl::context::pem);
        m_acceptor.open(tcp::v4());
        m_acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        m_acceptor.listen();
        m_thread = std::thread([this, handshake] {
            for (;;) {
                tcp::socket socket(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(socket, ec);
                // The stop flag is looked at after accept returns, because the connection that the
                // destructor makes is what ends the blocking call.
                if (ec || m_stop) return;
                if (handshake) {
                    asio::ssl::stream<tcp::socket&> stream(socket, m_tls);
                    // A client that rejects the certificate makes the handshake fail; the error
                    // lands in ec and is ignored, so the loop goes on to the next connection.
                    stream.handshake(asio::ssl::stream_base::server, ec);
                } else {
                    // The connection stays open without a byte sent. The destructor's join may
                    // wait for the rest of this sleep.
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                }
                socket.close(ec);
            }
        });
    }
    ~TlsServer() {
        // The flag must be set before the wake connection is made; otherwise the thread could
        // accept that connection, loop back into accept and leave join waiting.
        m_stop = true;
        boost::system::error_code ec;
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ec);
        m_thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

private:
    // Declared before the acceptor, which is built on it. It is never run, since each socket call
    // here blocks.
    asio::io_context m_io;
    asio::ssl::context m_tls;
    tcp::acceptor m_acceptor{m_io};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class CommonNameDiscovery : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", dir.path().c_str(), 1);
        auto const auth = dir.path() / "backend" / "auth";
        std::filesystem::create_directories(auth);
        auto const own = agents.issue("backend@client", {"localhost"});
        std::ofstream(auth / "certificate.pem") << own.certPem;
        std::ofstream(auth / "key.pem") << own.keyPem;
        // Only this authority is put in the agent's own files, so a certificate issued by another
        // TestCA has no matching issuer there.
        std::ofstream(auth / "ca-certificate.pem") << agents.certPem();
    }
    void TearDown() override { ::unsetenv("__ZORV_MUTABLE_ROOT"); }

    // Each call has a server of its own that lives until the name is returned. What was written to
    // standard error meanwhile is kept in `failed` for the caller to check.
    std::string discover(zorv::test::KeyPair const& served, bool handshake = true) {
        TlsServer server(served, handshake);
        testing::internal::CaptureStderr();
        auto name = mirrowctl::commonName(server.address());
        failed = testing::internal::GetCapturedStderr();
        return name;
    }

    zorv::test::TempDir dir;
    zorv::test::TestCA agents;
    std::string failed;
};

TEST_F(CommonNameDiscovery, OnlyTrustedAgentNames) {
    std::string const agentName = "backend@66666666-7777-4888-8999-000000000000";
    EXPECT_EQ(discover(agents.issue(agentName, {"localhost"})), agentName);
    EXPECT_EQ(failed, "");

    struct Case {
        char const* what;
        zorv::test::KeyPair served;
        bool handshake;
    };
    // Issues the same agent name and host as the accepted certificate, so that only the issuer
    // differs.
    zorv::test::TestCA stranger;
    std::vector<Case> const refused{
        {"another authority's certificate with an agent's name", stranger.issue(agentName, {"localhost"}), true},
        {"a trusted certificate without the agent's form", agents.issue("director@x", {"localhost"}), true},
        {"a server that never completes the handshake", agents.issue(agentName, {"localhost"}), false},
    };
    for (auto const& c : refused) {
        EXPECT_EQ(discover(c.served, c.handshake), "") << c.what;
        // The text stops at the colon because the port differs with each server.
        EXPECT_NE(failed.find("Failed to get CN for 127.0.0.1:"), std::string::npos) << c.what;
    }
}

} // namespace
