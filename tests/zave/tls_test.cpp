// Tunnels over TLS with a throw-away product authority: the peers' certificates decide who
// may pose as which node; and the handshake's deadline.

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../../standins/director/pki.h"
#include "tunnelfixture.h"

using namespace std::chrono_literals;
using namespace zorv::test;
namespace zd = zave::detail;

namespace {

std::string const kA = "aaaaaaaa-2222-4222-8222-000000000001";
std::string const kB = "bbbbbbbb-2222-4222-8222-000000000002";

struct Identity {
    std::filesystem::path cert, key, authority;
};

class TlsTunnelTest : public ::testing::Test {
protected:
    TlsTunnelTest() : ca(standin::makeCA("zorv test product CA")), rogue(standin::makeCA("someone else")) {}

    Identity identity(std::string const& name, std::string const& commonName, standin::KeyPair const& issuer) {
        auto const pair = standin::makeServer(issuer, commonName);
        Identity id;
        id.cert = tmp.write(name + "/cert.pem", pair.certPem);
        id.key = tmp.write(name + "/key.pem", pair.keyPem);
        id.authority = tmp.write(name + "/ca.pem", ca.certPem);
        return id;
    }
    std::unique_ptr<Endpoint<zave::TlsStream>> endpoint(std::string const& id, Identity const& who) {
        return std::make_unique<Endpoint<zave::TlsStream>>(idOf(id), tmp / ("root-" + id), who.cert, who.key,
                                                           who.authority);
    }

    TempDir tmp;
    standin::KeyPair ca, rogue;
};

TEST_F(TlsTunnelTest, AgentsOfTheProductAuthorityTunnelToEachOther) {
    auto a = endpoint(kA, identity("a", "agent@" + kA, ca));
    auto b = endpoint(kB, identity("b", "agent@" + kB, ca));
    LocalService echo(LocalService::echo);
    EXPECT_EQ(a->connect(b->port(), "agent-tun"), kB);
    auto const port = a->open(kB, zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));
    for (std::size_t size : {3000u, 5000u, 2u << 20}) {
        auto const data = pattern(size);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::write(s, asio::buffer(data));
        std::string back(size, '\0');
        asio::read(s, asio::buffer(back));
        EXPECT_EQ(back, data) << size;
    }
}

// Refused handshakes: nothing is filed on the accepting side, the connect fails.
TEST_F(TlsTunnelTest, PeersThatCannotProveTheirIdAreRefused) {
    struct Row {
        std::string what;
        std::string aName;        // the initiator's certificate
        bool aRogue;
        std::string bName;        // the responder's certificate
        bool bRogue;
    };
    std::vector<Row> rows{
        {"initiator certified for another node", "agent@" + kB, false, "agent@" + kB, false},
        {"initiator without a node id", "localhost", false, "agent@" + kB, false},
        {"initiator of another authority", "agent@" + kA, true, "agent@" + kB, false},
        {"responder of another authority", "agent@" + kA, false, "agent@" + kB, true},
        {"responder certified for another node", "agent@" + kA, false, "agent@" + kA, false},
        {"responder of the authority without a node id", "agent@" + kA, false, "localhost", false},
    };
    int n = 0;
    for (auto const& row : rows) {
        auto const tag = std::to_string(n++);
        auto a = endpoint(kA, identity("a" + tag, row.aName, row.aRogue ? rogue : ca));
        auto b = endpoint(kB, identity("b" + tag, row.bName, row.bRogue ? rogue : ca));
        EXPECT_THROW(a->connect(b->port()), std::exception) << row.what;
        // (A responder that filed the initiator before the initiator refused it drops it again.)
        EXPECT_TRUE(eventually([&] { return b->inbound() == 0; })) << row.what;
        EXPECT_TRUE(eventually([&] { return (*b)->call([&] { return (*b)->responding(); }) == 0; })) << row.what;
    }
}

// A connection that never sends its hello is dropped at the hello's deadline, well before an
// outbound handshake's.
TEST_F(TlsTunnelTest, APeerThatNeverSpeaksIsDropped) {
    zd::timings().helloMs = 300;
    Endpoint<> plain(idOf(kA), tmp / "plain");
    auto tls = endpoint(kB, identity("b", "agent@" + kB, ca));
    for (auto port : {plain.port(), tls->port()}) {
        RawPeer silent(port);
        EXPECT_TRUE(silent.ended()) << port;
    }
    EXPECT_TRUE(eventually([&] { return plain->call([&] { return plain->responding(); }) == 0; }));
    zd::timings().helloMs = 5000;
}

} // namespace
