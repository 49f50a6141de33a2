#pragma once

// The director's stand-in on claimed loopback ports (common/freeport.h), with its state under
// the test's directory. Needs ZORV_DIRECTOR_STANDIN (the program's path) defined by the test target.
//
//   zorv::test::DirectorStandin director(tmp / "director");
//   director.exportEnvironment();          // DIRECTOR_ADDRESS and the ports, for this process
//   auto env = director.environment();     // the same settings, for a child process
//   director.script("Heartbeat.fail", "14 down");
//   director.requests();                   // requests.log
//   director.kill(); director.start();     // down and back on the same ports

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/freeport.h"

namespace zorv::test {

struct DirectorStandinOptions {
    std::string id = "5d1e0c57-7a1b-4c9e-9d6f-3b2a1c0d9e8f";
    bool insecure = false;
    // The name the server certificate is issued for; "director@" and the id when empty.
    std::string serverName;
    // The server certificate comes from a second CA appended to the served bundle.
    bool rogueServerCA = false;

    // Director, Dispatch and Refresh in plain text.
    static DirectorStandinOptions plain() {
        DirectorStandinOptions o;
        o.insecure = true;
        return o;
    }
};

class DirectorStandin {
public:
    explicit DirectorStandin(std::filesystem::path dir, DirectorStandinOptions options = {})
        : m_dir(std::move(dir)), m_options(std::move(options)) {
        start();
    }
    ~DirectorStandin() { stop(); }
    DirectorStandin(DirectorStandin const&) = delete;
    DirectorStandin& operator=(DirectorStandin const&) = delete;

    // Starts the stand-in; after a stop or kill it comes back on the same ports and CA.
    void start() {
        if (m_pid > 0) return;
        std::filesystem::create_directories(m_dir);
        std::vector<std::string> args{ZORV_DIRECTOR_STANDIN, "--state", m_dir.string(), "--id", m_options.id};
        if (m_options.insecure) args.push_back("--insecure");
        if (!m_options.serverName.empty()) {
            args.push_back("--server-name");
            args.push_back(m_options.serverName);
        }
        if (m_options.rogueServerCA) args.push_back("--rogue-server-ca");
        // Claimed ports rather than the kernel's pick: nobody takes them while it is down.
        if (!m_https) {
            m_https = freePort();
            m_ca = freePort();
            m_grpc = freePort();
        }
        for (auto [flag, port] : {std::pair{"--https-port", m_https}, {"--ca-port", m_ca}, {"--grpc-port", m_grpc}}) {
            args.push_back(flag);
            args.push_back(std::to_string(port));
        }
        std::error_code ec;
        std::filesystem::remove(m_dir / "ready", ec);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Its banner would only clutter the test's output.
            std::freopen("/dev/null", "w", stdout);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && !std::filesystem::exists(m_dir / "ready"); ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("director-standin exited at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!std::filesystem::exists(m_dir / "ready")) throw std::runtime_error("director-standin did not start");
        std::ifstream ports(m_dir / "ports");
        std::string line;
        while (std::getline(ports, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            auto port = std::stoi(line.substr(eq + 1));
            auto key = line.substr(0, eq);
            if (key == "https") m_https = port;
            else if (key == "ca") m_ca = port;
            else if (key == "grpc") m_grpc = port;
        }
    }

    void stop() { end(SIGTERM); }
    void kill() { end(SIGKILL); }

    std::filesystem::path const& dir() const { return m_dir; }
    std::string const& id() const { return m_options.id; }
    int httpsPort() const { return m_https; }
    int caPort() const { return m_ca; }
    int grpcPort() const { return m_grpc; }
    std::string grpcAddress() const { return "127.0.0.1:" + std::to_string(m_grpc); }
    std::string caAddress() const { return "127.0.0.1:" + std::to_string(m_ca); }

    // The settings that lead a client here: the director's address and every port it serves.
    std::map<std::string, std::string> environment() const {
        return {
            {"DIRECTOR_ADDRESS", "127.0.0.1"},
            {"__ZORV_DIRECTOR_HTTPS_PORT", std::to_string(m_https)},
            {"__ZORV_CA_PORT", std::to_string(m_ca)},
            {"__ZORV_DIRECTOR_PORT", std::to_string(m_grpc)},
            {"__ZORV_EVENTQUEUE_PORT", std::to_string(m_grpc)},
            {"__ZORV_REFRESH_PORT", std::to_string(m_grpc)},
        };
    }
    void exportEnvironment() const {
        for (auto const& [k, v] : environment()) ::setenv(k.c_str(), v.c_str(), 1);
    }

    // The test CA's certificate (the first of the served bundle) and the fingerprint of it,
    // upper-case hex pairs joined by colons.
    std::string caCertificate() const { return read("ca-cert.pem"); }
    std::string fingerprint() const {
        auto pem = caCertificate();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!cert) throw std::runtime_error("unreadable stand-in CA certificate");
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert, EVP_sha256(), md, &n);
        X509_free(cert);
        std::string out;
        char hex[4];
        for (unsigned int i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", md[i]);
            if (i) out += ':';
            out += hex;
        }
        return out;
    }

    // Writes a script file (METHOD.fail, METHOD.fail-times, METHOD.hang, Register.reply,
    // tokens, services.json, root-certificates.pem, ...).
    void script(std::string const& name, std::string const& content) const {
        auto tmp = m_dir / (name + ".tmp");
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::rename(tmp, m_dir / name);
    }
    void unscript(std::string const& name) const {
        std::error_code ec;
        std::filesystem::remove(m_dir / name, ec);
    }
    std::string read(std::string const& name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string requests() const { return read("requests.log"); }
    // Lines of requests.log that start with the method's name.
    std::vector<std::string> calls(std::string const& method) const {
        std::vector<std::string> out;
        std::ifstream in(m_dir / "requests.log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(method + " ", 0) == 0) out.push_back(line);
        return out;
    }
    // Waits until at least n calls of the method were recorded; false on timeout.
    bool waitForCalls(std::string const& method, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (calls(method).size() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void end(int signal) {
        if (m_pid <= 0) return;
        ::kill(m_pid, signal);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    std::filesystem::path m_dir;
    DirectorStandinOptions m_options;
    pid_t m_pid = -1;
    int m_https = 0, m_ca = 0, m_grpc = 0;
};

// A site leader's Scheduler stand-in (ZORV_SCHEDULER_STANDIN). TLS with the given CA and
// server key pair, or plain text when they are empty.
class SchedulerStandin {
public:
    SchedulerStandin(std::filesystem::path dir, std::filesystem::path ca = {}, std::filesystem::path cert = {},
                     std::filesystem::path key = {})
        : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        std::vector<std::string> args{ZORV_SCHEDULER_STANDIN, "--state", m_dir.string()};
        if (ca.empty()) {
            args.push_back("--insecure");
        } else {
            for (auto const& a : {std::string("--ca"), ca.string(), std::string("--cert"), cert.string(),
                                  std::string("--key"), key.string()})
                args.push_back(a);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && !std::filesystem::exists(m_dir / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(m_dir / "ready")) throw std::runtime_error("scheduler-standin did not start");
        std::ifstream ports(m_dir / "ports");
        std::string line;
        std::getline(ports, line);
        m_port = std::stoi(line.substr(line.find('=') + 1));
    }
    ~SchedulerStandin() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int port() const { return m_port; }
    std::string requests() const {
        std::ifstream in(m_dir / "requests.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void script(std::string const& name, std::string const& content) const {
        std::ofstream(m_dir / name, std::ios::binary | std::ios::trunc) << content;
    }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace zorv::test
