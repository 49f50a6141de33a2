// plainprobe DIR: root's plain channels where names and zones lead, run inside a private mount
// and network namespace (unshare --mount --net --propagation private), so that the hosts file
// and the interfaces it changes are its own. Each step prints one line, "STEP: WHAT"; the
// test reads them.
//
// moved: a channel made while "agenthost" names another machine's address (unreachable: this
// namespace has no route there), then the hosts file names 127.0.0.1, where uid 65534 listens.
// zone: this namespace's own link-local address with its zone, in each spelling, where uid 65534
// holds the IPv6 wildcard; then root's server there.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/impostor.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "storagenode.grpc.pb.h"

namespace {

bool run(std::vector<std::string> args) {
    pid_t const pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int freePort() {
    int const fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin6_port);
}

// The hosts file's new text, in place: the bind mount holds the file itself.
void hosts(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// One call on the channel: "OK", or the code and the message a caller is shown.
std::string call(std::shared_ptr<grpc::ChannelInterface> const& channel) {
    auto stub = zorv::proto::storagenode::StorageNode::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    zorv::proto::storagenode::ListRequest request;
    zorv::proto::storagenode::ListResponse response;
    auto const status = stub->List(&context, request, &response);
    if (status.ok()) return "OK";
    std::string line = std::to_string(status.error_code()) + " " + zorv::Error(status).what();
    for (auto& c : line)
        if (c == '\n') c = ' ';
    return line;
}

// A server of root's whose storage node service implements nothing: a call that reaches it is
// answered UNIMPLEMENTED (12).
struct Unimplemented : zorv::proto::storagenode::StorageNode::Service {};

std::unique_ptr<grpc::Server> rootServer(std::string const& address) {
    static Unimplemented service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server) {
        std::cerr << "plainprobe: cannot serve on " << address << std::endl;
        std::exit(1);
    }
    return server;
}

std::string heard(zorv::test::Impostor& impostor) {
    auto const h = impostor.stop();
    return "connections=" + std::to_string(h.connections) + " bytes=" + std::to_string(h.bytes);
}

void moved(std::string const& dir) {
    auto const file = dir + "/hosts";
    hosts(file, "10.77.0.2 agenthost\n");
    if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        std::cout << "moved: cannot bind the hosts file" << std::endl;
        return;
    }
    int const port = freePort();
    auto const address = "agenthost:" + std::to_string(port);
    std::shared_ptr<grpc::ChannelInterface> channel;
    try {
        channel = zorv::proto::insecureChannel(address);
    } catch (zorv::Error const& e) {
        std::cout << "moved: made " << e.what() << std::endl;
        return;
    }
    std::cout << "moved: elsewhere " << call(channel) << std::endl;
    zorv::test::Impostor impostor("127.0.0.1", port, 65534);
    hosts(file, "127.0.0.1 agenthost\n");
    // gRPC reconnects on its own back-off; a resolver of its own would look again within 30 s.
    std::string said;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (std::chrono::steady_clock::now() < until) {
        said = call(channel);
        if (said.find("uid 65534") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "moved: here " << said << std::endl;
    std::cout << "moved: heard " << heard(impostor) << std::endl;
    // Root's own server there now: the same channel is served.
    auto server = rootServer("127.0.0.1:" + std::to_string(port));
    std::string served;
    for (int i = 0; i < 100; ++i) {
        served = call(channel);
        if (served.rfind("12 ", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "moved: served " << served << std::endl;
    server->Shutdown(std::chrono::system_clock::now());
}

void zone() {
    if (!run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
        !run({"ip", "link", "set", "v0", "up"}) || !run({"ip", "link", "set", "v1", "up"}) ||
        !run({"ip", "-6", "addr", "add", "fe80::a/64", "dev", "v0", "nodad"})) {
        std::cout << "zone: cannot make the interfaces" << std::endl;
        return;
    }
    int const port = freePort();
    auto const p = std::to_string(port);
    {
        zorv::test::Impostor impostor("::", port, 65534, false);
        for (auto const& target : {"[fe80::a%v0]:" + p, "[fe80::a%25v0]:" + p, "ipv6:[fe80::a%25v0]:" + p,
                                   "ipv6:[fe80::a%v0]:" + p}) {
            try {
                auto const channel = zorv::proto::insecureChannel(target);
                std::cout << "zone: refused " << target << " made, " << call(channel) << std::endl;
            } catch (zorv::Error const& e) {
                std::cout << "zone: refused " << target << " " << e.what() << std::endl;
            }
        }
        std::cout << "zone: heard " << heard(impostor) << std::endl;
    }
    // Dialled with its zone: without it no link-local address can be connected.
    auto server = rootServer("[::]:" + p);
    std::string served;
    try {
        auto const channel = zorv::proto::insecureChannel("[fe80::a%v0]:" + p);
        for (int i = 0; i < 50; ++i) {
            served = call(channel);
            if (served.rfind("12 ", 0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (zorv::Error const& e) {
        served = e.what();
    }
    std::cout << "zone: served " << served << std::endl;
    server->Shutdown(std::chrono::system_clock::now());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: plainprobe DIR" << std::endl;
        return 2;
    }
    if (!run({"ip", "link", "set", "lo", "up"})) {
        std::cerr << "plainprobe: cannot bring lo up (run it in a network namespace of its own, as root)" << std::endl;
        return 1;
    }
    zorv::StartupConfig::instance()->grpcSecureChannels = false;
    moved(argv[1]);
    zone();
    return 0;
}
