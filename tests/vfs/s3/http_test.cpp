// The shared HTTP transport's TLS: the peer's certificate must chain to the bundle that the
// certificate candidates name, and must name the host; a missing bundle fails the call.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "errors.pb.h"
#include "os/certs.h"
#include "os/command.h"
#include "shims/http/client.h"
#include "common/freeport.h"
#include "tempdir.h"

namespace shims::http {
namespace {

// openssl s_server with a fresh self-signed certificate for the given names, on loopback.
class TlsServer {
public:
    TlsServer(zorv::test::TempDir const& dir, std::string const& name, std::string const& altNames) {
        cert = dir / (name + ".pem");
        auto key = dir / (name + ".key");
        auto made = zorv::runCommand(std::filesystem::path("/usr/bin/openssl"), "req", "-x509", "-newkey", "rsa:2048",
                                     "-nodes", "-days", "1", "-subj", "/CN=" + name, "-addext",
                                     "subjectAltName=" + altNames, "-keyout", key, "-out", cert);
        if (!made || made->second != 0) throw std::runtime_error("openssl req failed");
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port = zorv::test::freePort();
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                std::string accept = "127.0.0.1:" + std::to_string(port);
                ::execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
                        cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (!waitListening()) {
                stop();
                pid_ = -1;
            }
        }
        if (pid_ <= 0) throw std::runtime_error("openssl s_server did not start");
    }
    ~TlsServer() { stop(); }

    std::filesystem::path cert;
    int port = 0;

private:
    bool waitListening() {
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

struct CandidatesGuard {
    CandidatesGuard() : saved(zorv::detail::caBundleCandidates()) {}
    ~CandidatesGuard() { zorv::detail::caBundleCandidates() = saved; }
    std::vector<std::filesystem::path> saved;
};

TEST(HttpTls, PeerAndHostNameAreChecked) {
    zorv::test::TempDir dir;
    CandidatesGuard guard;
    TlsServer good(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
    TlsServer otherName(dir, "other", "DNS:other.test");
    Options options;
    options.maxAttempts = 1;
    options.connectTimeout = std::chrono::seconds(5);

    auto get = [&](int port, std::string const& host) {
        Request request;
        request.url = "https://" + host + ":" + std::to_string(port) + "/";
        return Client(options).send(request);
    };
    auto refused = [&](int port, std::string const& host, std::string const& what) {
        SCOPED_TRACE(what);
        try {
            get(port, host);
            ADD_FAILURE() << "accepted";
        } catch (TransportError const& e) {
            EXPECT_EQ(e.curlCode, 60) << e.what();
        }
    };

    zorv::detail::caBundleCandidates() = {good.cert, otherName.cert};
    // Only the first existing candidate is the bundle: the second certificate is not trusted.
    EXPECT_EQ(get(good.port, "127.0.0.1").status, 200);
    EXPECT_EQ(get(good.port, "localhost").status, 200);
    refused(otherName.port, "127.0.0.1", "a certificate outside the bundle");

    zorv::detail::caBundleCandidates() = {otherName.cert};
    refused(otherName.port, "127.0.0.1", "a trusted certificate for another host name");
    refused(good.port, "localhost", "a certificate the bundle lacks");

    zorv::detail::caBundleCandidates() = {dir / "none.pem"};
    try {
        get(good.port, "localhost");
        ADD_FAILURE() << "no bundle, still sent";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::CA_BUNDLE_LOADING_ERROR));
    }
}

}  // namespace
}  // namespace shims::http
