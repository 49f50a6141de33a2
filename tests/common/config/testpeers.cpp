/*
 * Builds the peers and surroundings that tests run against: certificates made in memory with
 * OpenSSL, a temporary directory, environment variables that are put back on destruction, and
 * small loopback servers. TestCA keeps its signing key and hands out PEM pairs, which HttpServer
 * can load to speak TLS. HttpServer has a single thread that accepts a connection, serves one
 * request on it and closes it. Requests are recorded under a mutex before the handler runs, so a
 * test can read them while the server is working.
 */
#include "testpeers.h"

#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace zorv::test {

namespace {

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written as unencrypted PEM, which a server can
    // load without a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// Returns a certificate without issuer, extensions or signature. The caller adds these in that
// order, signs last and frees the result.
X509* newCert(EVP_PKEY* key, std::string const& cn, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago until 24 hours from now, so a small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1, 0);
    return cert;
}

void addExt(X509* cert, X509* issuer, int nid, std::string const& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

TestCA::TestCA() {
    EVP_PKEY* key = newKey();
    X509* cert = newCert(key, "zorv test CA", 1);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The signature covers the names and extensions, so anything changed after this step would
    // make it invalid.
    X509_sign(cert, key, EVP_sha256());
    m_ca = {pemOf(cert), pemOf(key)};
    m_key = key;
    m_cert = cert;
}

TestCA::~TestCA() {
    X509_free(static_cast<X509*>(m_cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

KeyPair TestCA::issue(std::string const& commonName, std::vector<std::string> const& names,
                      std::vector<std::string> const& moreCommonNames) {
    // Shared by all TestCA objects in the process. The first leaf gets 101, apart from the CA's
    // own 1.
    static long serial = 100;
    EVP_PKEY* key = newKey();
    X509* cert = newCert(key, commonName, ++serial);
    for (auto const& more : moreCommonNames)
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(more.c_str()), -1, -1, 0);
    auto* caCert = static_cast<X509*>(m_cert);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    std::string san;
    for (auto const& n : names) {
        unsigned char buf[16];
        bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
        if (!san.empty()) san += ",";
        san += (ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExt(cert, caCert, NID_subject_alt_name, san);
    addExt(cert, caCert, NID_basic_constraints, "CA:FALSE");
    addExt(cert, caCert, NID_ext_key_usage, "serverAuth,clientAuth");
    X509_sign(cert, static_cast<EVP_PKEY*>(m_key), EVP_sha256());
    KeyPair pair{pemOf(cert), pemOf(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
}

TempRoot::TempRoot() {
    auto base = std::filesystem::temp_directory_path() / "zorv-config-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so it needs a buffer that can be
    // changed.
    std::string tmpl = base.string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (char const* v = std::getenv("__ZORV_MUTABLE_ROOT")) {
        m_hadPrevious = true;
        m_previous = v;
    }
    setenv("__ZORV_MUTABLE_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (m_hadPrevious) setenv("__ZORV_MUTABLE_ROOT", m_previous.c_str(), 1);
    else unsetenv("__ZORV_MUTABLE_ROOT");
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

// A null value unsets the variable for the scope. m_had tells a variable that was unset from one
// that was empty, so that each comes back as it was.
ScopedEnv::ScopedEnv(char const* name, char const* value) : m_name(name) {
    if (char const* v = std::getenv(name)) {
        m_had = true;
        m_previous = v;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_had) setenv(m_name.c_str(), m_previous.c_str(), 1);
    else unsetenv(m_name.c_str());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;

struct HttpServer::Impl {
    Handler handler;
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor{ioc};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<HttpExchange> seen;

    template <typename Stream>
    void serve(Stream& stream) {
        beast::flat_buffer buffer;
        bh::request<bh::string_body> req;
        beast::error_code ec;
        bh::read(stream, buffer, req, ec);
        // A connection that closes or sends something unreadable is dropped without a record or a
        // handler call.
        if (ec) return;
        // Clients send absolute targets; handlers see the path.
        std::string target(req.target());
        if (auto scheme = target.find("://"); scheme != std::string::npos) {
            auto slash = target.find('/', scheme + 3);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        HttpExchange ex{std::string(req.method_string()), target, {}, req.body()};
        // Names keep the spelling the client sent, and a repeated header keeps its last value.
        for (auto const& f : req) ex.headers[std::string(f.name_string())] = std::string(f.value());
        {
            std::lock_guard lock(mutex);
            seen.push_back(ex);
        }
        // The handler runs outside the lock, so it may itself call requests().
        HttpReply reply = handler(ex);
        if (reply.stallBody) {
            // Promises 100 bytes and sends 3, then holds the connection until the server is
            // destroyed. The only thread waits here, so later connections are not served.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
            asio::write(stream, asio::buffer(head), ec);
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        bh::response<bh::string_body> res{static_cast<bh::status>(reply.status), 11};
        for (auto const& [k, v] : reply.headers) res.set(k, v);
        res.body() = reply.body;
        // Sets Content-Length from the body, so the body must be in place first.
        res.prepare_payload();
        if (req.method() == bh::verb::head) {
            // As servers answer HEAD: the header of the body, and no body.
            bh::response_serializer<bh::string_body> serializer(res);
            bh::write_header(stream, serializer, ec);
            return;
        }
        bh::write(stream, res, ec);
    }

    void run() {
        while (!stopping) {
            asio::ip::tcp::socket socket(ioc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            // The second condition discards the connection that the destructor makes to end the
            // loop.
            if (ec || stopping) return;
            if (tls) {
                beast::ssl_stream<asio::ip::tcp::socket&> stream(socket, *tls);
                stream.handshake(asio::ssl::stream_base::server, ec);
                // A client that rejects the certificate ends its own connection only; the loop
                // goes on to the next.
                if (ec) continue;
                serve(stream);
                stream.shutdown(ec);
            } else {
                serve(socket);
                socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            }
        }
    }
};

HttpServer::HttpServer(Handler handler, KeyPair const* keys, std::string const& address)
    : m_impl(std::make_unique<Impl>()), m_address(address) {
    m_impl->handler = std::move(handler);
    if (keys) {
        m_impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        m_impl->tls->use_certificate_chain(asio::buffer(keys->certPem));
        m_impl->tls->use_private_key(asio::buffer(keys->keyPem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which is read back after the bind.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), 0);
    m_impl->acceptor.open(ep.protocol());
    m_impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    m_impl->acceptor.bind(ep);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    // Started last, when the handler, TLS and listening socket are ready. A client that connects
    // at once waits in the backlog.
    m_impl->thread = std::thread([this] { m_impl->run(); });
}

HttpServer::~HttpServer() {
    // Must be set before the wake-up connection, or the loop would serve it and block in accept
    // again.
    m_impl->stopping = true;
    // Wake the blocking accept with one last connection.
    beast::error_code ec;
    asio::io_context ioc;
    asio::ip::tcp::socket wake(ioc);
    wake.connect({asio::ip::make_address(m_address), m_port}, ec);
    wake.close(ec);
    m_impl->thread.join();
}

std::vector<HttpExchange> HttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

// accept is never called. The kernel completes the handshake for connections in the backlog, so a
// client connects and then waits for bytes that do not come.
SilentServer::SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(m_fd, 8);
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
}

SilentServer::~SilentServer() { ::close(m_fd); }

} // namespace zorv::test
