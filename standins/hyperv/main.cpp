// hyperv-standin: serves zorv.proto.hyperv.HyperV on 127.0.0.1 at the HyperV port
// (__ZORV_HYPERV_PORT, else 40051; --port overrides, 0 picks a free one), so that the Machine
// service's Hyper-V path runs without a Hyper-V host. Only Refresh is served.
//
//   --refreshed FILE   each Refresh appends one line: the machine id, a tab, the external id
//   --failing FILE     machine ids, one a line, whose Refresh fails; read on every call
//   --error-code N     the errors.proto code of that failure (default OBJECT_NOT_FOUND)
//   --error-message T  its message (default "No such virtual machine")
//   --port-file FILE   receives the port once the service is up
//
// Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/config/service.h"
#include "hyperv.grpc.pb.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/uuid.h"

namespace {

struct Options {
    std::filesystem::path refreshed, failing, portFile;
    int errorCode = zorv::proto::errc::OBJECT_NOT_FOUND;
    std::string errorMessage = "No such virtual machine";
    int port = -1;
};

std::set<std::string> readIds(std::filesystem::path const& path) {
    std::set<std::string> ids;
    if (path.empty()) return ids;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (zorv::UUID::isValid(line)) ids.insert(to_string(zorv::UUID(line)));
    }
    return ids;
}

class HyperV final : public zorv::proto::hyperv::HyperV::Service {
public:
    explicit HyperV(Options const& options) : m_options(options) {}

    grpc::Status Refresh(grpc::ServerContext*, zorv::proto::hyperv::RefreshRequest const* request,
                         zorv::proto::hyperv::RefreshResponse*) override {
        if (!request->has_machine_info())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Refresh names no machine");
        auto const& id = request->machine_info().id();
        std::string machine;
        try {
            machine = to_string(zorv::UUID(id.machine_id()));
        } catch (zorv::Error const& e) {
            return static_cast<grpc::Status>(e);
        }
        // One line per refresh: a line break inside the text would forge a second one.
        for (unsigned char c : id.external_id())
            if (std::iscntrl(c))
                return static_cast<grpc::Status>(zorv::Error(
                    zorv::proto::errc::BAD_PARAMETER, 0, std::generic_category(),
                    "external_id holds a control character"));
        {
            std::lock_guard lock(m_mutex);
            if (!m_options.refreshed.empty()) {
                std::ofstream out(m_options.refreshed, std::ios::app);
                out << machine << '\t' << id.external_id() << '\n';
                if (!out.flush())
                    return grpc::Status(grpc::StatusCode::INTERNAL, "cannot record the refresh");
            }
        }
        if (readIds(m_options.failing).count(machine))
            return static_cast<grpc::Status>(
                zorv::Error(static_cast<zorv::proto::errc>(m_options.errorCode), 0,
                            std::generic_category(), m_options.errorMessage));
        return grpc::Status::OK;
    }

private:
    Options const& m_options;
    std::mutex m_mutex;
};

int usage(std::string const& why) {
    std::cerr << "hyperv-standin: " << why << "\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (i + 1 >= argc) return usage("missing value for " + arg);
        std::string const value = argv[++i];
        try {
            if (arg == "--refreshed") options.refreshed = value;
            else if (arg == "--failing") options.failing = value;
            else if (arg == "--port-file") options.portFile = value;
            else if (arg == "--error-code") options.errorCode = std::stoi(value);
            else if (arg == "--error-message") options.errorMessage = value;
            else if (arg == "--port") options.port = std::stoi(value);
            else return usage("unknown option " + arg);
        } catch (std::exception const&) {
            return usage("bad number for " + arg + ": " + value);
        }
    }
    if (options.port < 0) options.port = zorv::proto::servicePort(Service::HyperV);

    // Wait for the end signal on this thread only: gRPC's threads must not take it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    HyperV service(options);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                             grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return usage("cannot listen on port " + std::to_string(options.port));

    if (!options.portFile.empty()) {
        auto tmp = options.portFile;
        tmp += ".tmp";
        std::ofstream(tmp) << port << '\n';
        std::filesystem::rename(tmp, options.portFile);
    }
    int received = 0;
    sigwait(&signals, &received);
    server->Shutdown();
    return 0;
}
