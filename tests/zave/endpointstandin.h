#pragma once

// standins/tunnel-endpoint in a process of its own, with its Vuro service on a unix socket.
// Needs ZORV_TUNNEL_ENDPOINT (the program's path).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "zave.grpc.pb.h"

namespace zorv::test {

class EndpointStandin {
public:
    EndpointStandin(std::filesystem::path root, std::string id, std::vector<std::string> extra = {})
        : m_root(std::move(root)), m_id(std::move(id)), m_extra(std::move(extra)) {
        start();
    }
    ~EndpointStandin() { stop(SIGTERM); }

    // Starts it; after a kill it comes back on the same port.
    void start() {
        std::filesystem::create_directories(m_root);
        auto const ready = m_root / "ready";
        std::error_code ec;
        std::filesystem::remove(ready, ec);
        std::vector<std::string> args{ZORV_TUNNEL_ENDPOINT, "--id", m_id, "--root", m_root.string(),
                                      "--port", std::to_string(m_port), "--ready", ready.string()};
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(ready);
        int port = 0;
        if (!(in >> port) || port <= 0) throw std::runtime_error("tunnel-endpoint did not start");
        m_port = static_cast<std::uint16_t>(port);
    }
    void stop(int signal) {
        if (m_pid <= 0) return;
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    void kill() { stop(SIGKILL); }

    std::uint16_t port() const { return m_port; }
    std::string const& id() const { return m_id; }

    zave::proto::QueryResponse query() const {
        auto channel = grpc::CreateChannel("unix:" + (m_root / "vuro.sock").string(), grpc::InsecureChannelCredentials());
        auto stub = zave::proto::Vuro::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        zave::proto::QueryRequest request;
        zave::proto::QueryResponse response;
        auto status = stub->Query(&context, request, &response);
        if (!status.ok()) throw std::runtime_error("tunnel-endpoint query: " + status.error_message());
        return response;
    }
    // Entrances over all its tunnels.
    int entrances() const {
        auto const q = query();
        int n = 0;
        for (auto const& t : q.server().inbound()) n += t.entrances_size();
        return n;
    }

private:
    std::filesystem::path m_root;
    std::string m_id;
    std::vector<std::string> m_extra;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

} // namespace zorv::test
