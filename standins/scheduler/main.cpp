// A stand-in of a site leader's Scheduler service on a loopback port.
//
//   scheduler-standin --state DIR [--port N] [--insecure | --ca CA.pem --cert CERT.pem --key KEY.pem]
//
// Register answers peer_address with the caller's address (as the peer sees it) and appends
// the call to DIR/requests.log; DIR/Register.fail ("CODE message") makes it fail. With TLS it
// asks a client certificate of the CA. The port is written to DIR/ports ("grpc=N"), then
// DIR/ready holds the pid.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include "scheduler.grpc.pb.h"

namespace fs = std::filesystem;
namespace sched = zorv::proto::scheduler;

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

std::string read(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(fs::path const& path, std::string const& text) {
    auto tmp = path;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, path);
}

// "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000" gives the address alone.
std::string peerAddress(std::string const& peer) {
    auto colon = peer.find(':');
    auto rest = colon == std::string::npos ? peer : peer.substr(colon + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string::npos ? rest : rest.substr(1, close - 1);
    }
    auto last = rest.rfind(':');
    return last == std::string::npos ? rest : rest.substr(0, last);
}

class SchedulerService final : public sched::Scheduler::Service {
public:
    explicit SchedulerService(fs::path dir) : m_dir(std::move(dir)) {}

    grpc::Status Register(grpc::ServerContext* context, sched::RegisterRequest const* request,
                          sched::RegisterResponse* response) override {
        std::string line = "Register service_node_id=" + request->service_node_id().value() +
                           " target_name_override=" + request->target_name_override() + " peer=" + context->peer();
        auto it = context->client_metadata().find("x-zorv-snid");
        if (it != context->client_metadata().end())
            line += " snid=" + std::string(it->second.data(), it->second.size());
        if (auto auth = context->auth_context()) {
            auto cn = auth->FindPropertyValues("x509_common_name");
            if (!cn.empty()) line += " client=" + std::string(cn.front().data(), cn.front().size());
        }
        {
            std::lock_guard lock(m_mutex);
            std::ofstream(m_dir / "requests.log", std::ios::app) << line << '\n';
        }
        auto const fail = m_dir / "Register.fail";
        if (fs::exists(fail)) {
            auto text = read(fail);
            std::size_t used = 0;
            int code = grpc::StatusCode::INTERNAL;
            try {
                code = std::stoi(text, &used);
            } catch (std::exception const&) {
            }
            if (code <= 0 || code > 16) code = grpc::StatusCode::INTERNAL;
            auto message = text.substr(std::min(used, text.size()));
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            while (!message.empty() && message.front() == ' ') message.erase(0, 1);
            return grpc::Status(static_cast<grpc::StatusCode>(code), message);
        }
        response->set_peer_address(peerAddress(context->peer()));
        return grpc::Status::OK;
    }

private:
    fs::path m_dir;
    std::mutex m_mutex;
};

int usage() {
    std::cerr << "usage: scheduler-standin --state DIR [--port N] [--insecure | --ca CA.pem --cert CERT.pem "
                 "--key KEY.pem]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    fs::path dir, ca, cert, key;
    int port = 0;
    bool insecure = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--insecure") {
            insecure = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--state") dir = value;
        else if (option == "--port") port = std::atoi(value.c_str());
        else if (option == "--ca") ca = value;
        else if (option == "--cert") cert = value;
        else if (option == "--key") key = value;
        else return usage();
    }
    if (dir.empty() || (!insecure && (ca.empty() || cert.empty() || key.empty()))) return usage();
    fs::create_directories(dir);
    std::error_code ec;
    fs::remove(dir / "ready", ec);

    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (!insecure) {
        grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        tls.pem_root_certs = read(ca);
        tls.pem_key_cert_pairs.push_back({read(key), read(cert)});
        credentials = grpc::SslServerCredentials(tls);
    }
    SchedulerService service(dir);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::cerr << "scheduler-standin: cannot listen\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    writeFile(dir / "ports", "grpc=" + std::to_string(port) + "\n");
    writeFile(dir / "ready", std::to_string(::getpid()) + "\n");
    std::cout << "scheduler-standin grpc=" << port << std::endl;
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}
