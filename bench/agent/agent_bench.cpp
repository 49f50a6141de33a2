// The agent program: start-up of `mirrowd --storage` over one local-directory node (insecure,
// no director) from exec to the first answered Machine.Check, beside a bare gRPC server of
// this bench started the same way; SIGTERM to exit when idle; and one heartbeat pass (cached
// channel, context, call) to the director stand-in beside a bare unary call on a held stub.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "client/director/directorclient.h"
#include "common.pb.h"
#include "common/config/config.h"
#include "director.grpc.pb.h"
#include "machine.grpc.pb.h"
#include "os/uuid.h"
#include "results.h"
#include "service/directorstandin.h"
#include "service/superstandin.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Taken by value because it sorts its own copy. v must not be empty; for an even count the upper
// of the middle two is returned, so ten runs give the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bare peer: a gRPC server answering Machine.Check, nothing else, until SIGTERM.
class BareMachine final : public zorv::proto::machine::Machine::Service {
    grpc::Status Check(grpc::ServerContext*, zorv::proto::HealthCheckRequest const*,
                       zorv::proto::HealthCheckResponse*) override {
        return grpc::Status::OK;
    }
};

int bareServer(int port) {
    sigset_t set;
    sigemptyset(&set);
    // Blocked before gRPC starts its threads, which inherit the mask. SIGTERM then stays pending
    // until sigwait takes it, instead of ending the process at once.
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    BareMachine service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("0.0.0.0:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server) return 1;
    int sig = 0;
    sigwait(&set, &sig);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}

bool checkAnswered(int port) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    auto stub = zorv::proto::machine::Machine::NewStub(channel);
    grpc::ClientContext context;
    // The short deadline and the fail-fast setting keep a probe from hanging while the server is
    // still starting; startAndStop simply tries again.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    context.set_wait_for_ready(false);
    zorv::proto::HealthCheckRequest request;
    zorv::proto::HealthCheckResponse response;
    return stub->Check(&context, request, &response).ok();
}

// Exec to first answered Check, then SIGTERM to exit; milliseconds.
std::pair<double, double> startAndStop(std::vector<std::string> const& argv, zorv::test::MirrowdProcess::Env const& env,
                                       fs::path const& dir, int port) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(stdout);
    auto const start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        for (auto const& [k, v] : env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        // Each start truncates both logs, so they hold the output of the latest child.
        std::freopen((dir / "out.log").c_str(), "w", stdout);
        std::freopen((dir / "err.log").c_str(), "w", stderr);
        std::vector<char*> args;
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    while (!checkAnswered(port)) {
        // A child that ended before answering, including one whose execv failed and that left with
        // 127, is reaped here and reported as negative times instead of being polled for ever.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return {-1, -1};
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Includes the last probe and the pause before it, so the figure can be late by roughly half a
    // millisecond.
    double const up = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto const stop = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // waitpid blocks until the child is gone, so the next start does not compete with it for the
    // port.
    double const down = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
    return {up, down};
}

} // namespace

int main(int argc, char** argv) {
    // The bench starts itself in this mode as the bare peer, which sends both programs through the
    // same startAndStop path.
    if (argc == 3 && std::string(argv[1]) == "--bare-server") return bareServer(std::stoi(argv[2]));

    zorv::test::TempDir dir;
    zorv::test::SuperStandin super(dir / "super");
    int const port = zorv::test::freePort();
    auto const root = dir / "root";
    fs::create_directories(root / "backend");
    fs::create_directories(dir / "storage");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first child starts.
    std::ofstream(root / "backend" / "nodes.json")
        << "{\"nodes\": [{\"id\": {\"value\": \"" << zorv::to_string(zorv::UUID::random())
        << "\"}, \"name\": \"bench\", \"target\": \"" << (dir / "storage").string()
        << "\", \"localDirectory\": {}, \"encryption\": {\"cipherSuite\": \"AES_256_GMAC_V1\"}}]}";
    // An entry of std::nullopt unsets the variable, so a DIRECTOR_ADDRESS inherited from the shell
    // does not reach the child.
    zorv::test::MirrowdProcess::Env const env{
        {"__ZORV_MUTABLE_ROOT", root.string()},
        {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
        {"__ZORV_NATIVE_PORT", std::to_string(port)},
        {"GRPC_SECURE_CHANNELS", "false"},
        {"REAL_IP_ECHO_URL", ""},
        {"DIRECTOR_ADDRESS", std::nullopt},
        {"QYRE_AGENT_LOG_STDERR", "1"},
    };

    constexpr int kRuns = 10;
    std::vector<double> agentUp, agentDown, bareUp;
    // Agent and bare server take turns on one port, so a change in the machine's load touches both
    // series.
    for (int i = 0; i < kRuns; ++i) {
        auto [up, down] = startAndStop({ZORV_MIRROWD, "--storage"}, env, dir.path(), port);
        if (up < 0) {
            std::printf("agent: mirrowd did not start; see %s\n", (dir / "err.log").c_str());
            return 1;
        }
        agentUp.push_back(up);
        agentDown.push_back(down);
        // execv does not search PATH, so argv[0] has to be a usable path to this program.
        auto [bup, bdown] = startAndStop({argv[0], "--bare-server", std::to_string(port)}, env, dir.path(), port);
        (void)bdown;
        if (bup < 0) return 1;
        bareUp.push_back(bup);
    }
    zorv::bench::record("agent", "startup-ms", median(agentUp), "ms", zorv::bench::Peer{"bare-grpc-server", median(bareUp)});
    zorv::bench::record("agent", "sigterm-exit-ms", median(agentDown), "ms");

    // One heartbeat pass against the director stand-in, beside a bare call on a held stub.
    zorv::test::DirectorStandinOptions options;
    options.insecure = true;
    zorv::test::DirectorStandin director(dir / "director", options);
    // From here the client runs inside the bench, so its settings go into this process's own
    // environment; env above was applied in the children.
    director.exportEnvironment();
    ::setenv("__ZORV_MUTABLE_ROOT", root.c_str(), 1);
    ::setenv("GRPC_SECURE_CHANNELS", "false", 1);
    auto* config = zorv::StartupConfig::instance();
    auto const id = zorv::UUID::random();
    config->serviceNodeId = id;

    constexpr int kCalls = 2000;
    auto timeCalls = [](auto&& call) {
        // A hundred untimed calls come first, so connecting and other first-use costs stay out of
        // the figures. Each further call is timed alone, and the median of 2000 keeps a few slow
        // ones from shifting the result.
        for (int i = 0; i < 100; ++i) call();
        std::vector<double> us;
        us.reserve(kCalls);
        for (int i = 0; i < kCalls; ++i) {
            auto const t = Clock::now();
            call();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        }
        return median(us);
    };
    // Building the client is part of the measured pass. The bare call below leaves such set-up out
    // by making its channel and stub beforehand.
    double const pass = timeCalls([&] {
        DirectorClient client;
        (void)client.Heartbeat(id);
    });
    auto stub = zorv::proto::director::Director::NewStub(
        grpc::CreateChannel(director.grpcAddress(), grpc::InsecureChannelCredentials()));
    double const bare = timeCalls([&] {
        // A ClientContext serves a single call, so a new one is made each time and its cost is
        // measured too.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        zorv::proto::director::HeartbeatRequest request;
        *request.mutable_id() = id;
        zorv::proto::director::HeartbeatResponse response;
        (void)stub->Heartbeat(&context, request, &response);
    });
    zorv::bench::record("agent", "heartbeat-us", pass, "us", zorv::bench::Peer{"bare-unary", bare});
    return 0;
}
