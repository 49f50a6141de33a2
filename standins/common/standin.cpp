#include "standin.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace standin {

namespace {

// Nothing here sets it back to false, so a signal that comes before waitForStop starts still ends
// the wait at once.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

} // namespace

std::string env(char const* name) {
    char const* value = std::getenv(name);
    return value ? value : "";
}

std::string readText(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json readJson(fs::path const& path) {
    if (path.empty()) return json::object();
    std::ifstream in(path);
    if (!in) return json::object();
    try {
        return json::parse(in);
    } catch (...) {
        return json::object();
    }
}

void writeAtomically(fs::path const& path, std::string const& text) {
    // "ports" becomes "ports.tmp" in the same directory, which keeps the rename within one file
    // system.
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing brings out a failed write, such as on a full disk, before the rename, so the
        // old file stays in place.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

bool credentialsAccept(json const& credentials, std::string const& server, std::string const& user,
                       std::string const& password) {
    if (credentials.empty()) return true;
    if (credentials.contains("server") && credentials["server"] != server) return false;
    // A missing key counts as "", so {"user": "a"} accepts "a" only with an empty password.
    return credentials.value("user", "") == user && credentials.value("password", "") == password;
}

void stopOnSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool stopAsked() { return g_stop; }

void waitForStop() {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void prepareState(fs::path const& dir) {
    fs::create_directories(dir);
    std::error_code ec;
    // With the error code, a failed removal does not throw, whereas create_directories above does.
    fs::remove(dir / "ready", ec);
}

void announce(fs::path const& dir, std::string const& ports) {
    writeAtomically(dir / "ports", ports);
    writeAtomically(dir / "ready", std::to_string(::getpid()) + "\n");
}

std::optional<GrpcOptions> parseGrpcOptions(int argc, char** argv, std::vector<std::string> const& extra) {
    GrpcOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--insecure") {
            options.insecure = true;
            continue;
        }
        // Every option but --insecure takes the next argument as its value, so one that ends the
        // line rejects the whole command.
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        // Names in `extra` carry no dashes: with "store" listed, "--store x" gives extra["store"]
        // = "x".
        if (option == "--state") options.dir = value;
        else if (option == "--port") options.port = std::atoi(value.c_str());
        else if (option == "--ca") options.ca = value;
        else if (option == "--cert") options.cert = value;
        else if (option == "--key") options.key = value;
        else if (option.size() > 2 && std::find(extra.begin(), extra.end(), option.substr(2)) != extra.end())
            options.extra[option.substr(2)] = value;
        else return std::nullopt;
    }
    if (options.dir.empty() ||
        (!options.insecure && (options.ca.empty() || options.cert.empty() || options.key.empty())))
        return std::nullopt;
    return options;
}

int serveGrpc(std::string const& program, GrpcOptions const& options, grpc::Service& service) {
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (!options.insecure) {
        grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        tls.pem_root_certs = readText(options.ca);
        tls.pem_key_cert_pairs.push_back({readText(options.key), readText(options.cert)});
        credentials = grpc::SslServerCredentials(tls);
    }
    // gRPC writes the bound port here during BuildAndStart: 0 turns into the system's choice, and
    // stays 0 if binding failed.
    int port = options.port;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::cerr << program << ": cannot listen\n";
        return 1;
    }
    // Handlers go in before "ready" appears, as a test may send SIGTERM as soon as it sees that
    // file.
    stopOnSignals();
    announce(options.dir, "grpc=" + std::to_string(port) + "\n");
    std::cout << program << " grpc=" << port << std::endl;
    waitForStop();
    // Calls still running get one second before they are cancelled.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}

} // namespace standin
