// A stand-in of a site leader's Scheduler service on a loopback port.
//
//   scheduler-standin --state DIR [--port N] [--insecure | --ca CA.pem --cert CERT.pem --key KEY.pem]
//
// Register answers peer_address with the caller's address (as the peer sees it) and appends
// the call to DIR/requests.log; DIR/Register.fail ("CODE message") makes it fail. With TLS it
// asks a client certificate of the CA. The port is written to DIR/ports ("grpc=N"), then
// DIR/ready holds the pid.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include "scheduler.grpc.pb.h"
#include "standin.h"

namespace fs = std::filesystem;
namespace sched = zorv::proto::scheduler;

namespace {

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
            auto text = standin::readText(fail);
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
    auto options = standin::parseGrpcOptions(argc, argv);
    if (!options) return usage();
    standin::prepareState(options->dir);
    SchedulerService service(options->dir);
    return standin::serveGrpc("scheduler-standin", *options, service);
}
