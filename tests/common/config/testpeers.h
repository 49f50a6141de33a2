#pragma once

// Peers for the configuration tests: a private CA with its certificates, a temporary mutable
// root and an HTTPS server on a loopback port.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

struct KeyPair {
    std::string certPem;
    std::string keyPem;
};

// A self-signed CA that signs leaf certificates; names are DNS names or IP addresses.
class TestCA {
public:
    TestCA();
    ~TestCA();
    std::string const& certPem() const { return m_ca.certPem; }
    // `moreCommonNames` follow the first in the subject, in order.
    KeyPair issue(std::string const& commonName, std::vector<std::string> const& names,
                  std::vector<std::string> const& moreCommonNames = {});

private:
    KeyPair m_ca;
    void* m_key = nullptr;
    void* m_cert = nullptr;
};

// A fresh directory removed at the end of the test, set as __ZORV_MUTABLE_ROOT.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

struct HttpExchange {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send the header, then stall without finishing the body.
    bool stallBody = false;
};

// HTTPS (or, without a key pair, plain HTTP) on 127.0.0.1 and a free port; every request goes
// to the handler and is recorded.
class HttpServer {
public:
    using Handler = std::function<HttpReply(HttpExchange const&)>;
    // address: where to listen, "127.0.0.1" or another loopback address such as "::1".
    HttpServer(Handler handler, KeyPair const* tls, std::string const& address = "127.0.0.1");
    ~HttpServer();
    unsigned short port() const { return m_port; }
    std::vector<HttpExchange> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_address;
    unsigned short m_port = 0;
};

// A TCP listener that accepts and then says nothing.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    unsigned short port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value);
    ~ScopedEnv();

private:
    std::string m_name, m_previous;
    bool m_had = false;
};

} // namespace zorv::test
