// tunnel-endpoint: the tunnel endpoint that service discovery names, as a stand-in. It runs the
// system's own tunnel server (plain, or TLS with --cert/--key/--ca) on a loopback port and
// serves the Vuro service on ROOT/vuro.sock, so that tests can look at its tunnels. No state.
//
//   tunnel-endpoint --id UUID --root DIR [--port N] [--ready FILE]
//                   [--cert PEM --key PEM --ca PEM] [--refuse-open N[:ERRNO]]
//
// --ready receives the bound port once it listens. --refuse-open answers the Nth OpenRequest
// (counted from 1, over all tunnels) with ERRNO (111 by default), once.

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <grpcpp/grpcpp.h>

#include "zave/zave/server.h"
#include "zave/zave/service.h"

namespace {

std::string arg(int argc, char** argv, std::string const& name, std::string fallback = {}) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        zave::ServiceOptions options;
        options.id = arg(argc, argv, "--id");
        options.root = arg(argc, argv, "--root");
        options.listen = {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(arg(argc, argv, "--port", "0")))};
        options.certificate = arg(argc, argv, "--cert");
        options.key = arg(argc, argv, "--key");
        options.caCertificate = arg(argc, argv, "--ca");
        if (options.id.empty() || options.root.empty()) {
            std::cerr << "usage: tunnel-endpoint --id UUID --root DIR [--port N] [--ready FILE] [--cert PEM --key PEM "
                         "--ca PEM] [--refuse-open N[:ERRNO]]\n";
            return 2;
        }
        if (auto refuse = arg(argc, argv, "--refuse-open"); !refuse.empty()) {
            auto const colon = refuse.find(':');
            long const nth = std::stol(refuse.substr(0, colon));
            int const error = colon == std::string::npos ? 111 : std::stoi(refuse.substr(colon + 1));
            auto count = std::make_shared<long>(0);
            // Called on the server's one I/O thread.
            zave::detail::openRequestFilter() = [count, nth, error](zave::detail::OpenRequest const&) {
                return ++*count == nth ? error : 0;
            };
        }
        std::filesystem::create_directories(options.root);
        // Back on its old port after a kill: another socket may hold it for a moment.
        std::unique_ptr<zave::Service> service;
        for (int tries = 0;; ++tries) {
            try {
                service = zave::makeTunnelService(options);
                break;
            } catch (boost::system::system_error const& e) {
                if (e.code() != boost::asio::error::address_in_use || options.listen.port == 0 || tries >= 200) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        auto const port = std::visit(
            [](auto* s) -> std::uint16_t {
                if constexpr (std::is_same_v<std::remove_pointer_t<decltype(s)>, zave::TcpServer>)
                    return static_cast<zave::BasicServer<zave::TcpStream>*>(s)->bound().port();
                else
                    return static_cast<zave::BasicServer<zave::TlsStream>*>(s)->bound().port();
            },
            service->server());

        grpc::ServerBuilder builder;
        auto const socket = options.root / "vuro.sock";
        std::error_code ec;
        std::filesystem::remove(socket, ec);
        builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
        builder.RegisterService(service.get());
        auto server = builder.BuildAndStart();
        if (!server) throw std::runtime_error("cannot serve " + socket.string());

        if (auto ready = arg(argc, argv, "--ready"); !ready.empty()) {
            std::ofstream(ready + ".tmp") << port << "\n";
            std::filesystem::rename(ready + ".tmp", ready);
        }
        int signal = 0;
        sigwait(&stop, &signal);
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        service.reset();
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "tunnel-endpoint: " << e.what() << "\n";
        return 1;
    }
}
