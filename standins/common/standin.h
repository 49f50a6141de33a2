// Pieces every stand-in program needs: settings from the environment, plain state files, and
// the start-up and stop of a gRPC stand-in on a loopback port.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

namespace standin {

// The variable's value, or "" when it is not set.
std::string env(char const* name);

// The file's bytes, or "" when it cannot be read.
std::string readText(std::filesystem::path const& path);

// The file's JSON; an empty object when the path is empty or the file is missing or malformed,
// so that a stand-in without such a file behaves as with an empty one.
nlohmann::json readJson(std::filesystem::path const& path);

// Replaces a file as a whole (NAME.tmp, then a rename), so that a reader never sees half of it.
void writeAtomically(std::filesystem::path const& path, std::string const& text);

// Whether a login matches a credentials file ({"user", "password"} and optionally "server");
// an empty one accepts every login.
bool credentialsAccept(nlohmann::json const& credentials, std::string const& server, std::string const& user,
                       std::string const& password);

// SIGTERM and SIGINT ask the program to stop; stopAsked() tells whether one came.
void stopOnSignals();
bool stopAsked();
void waitForStop();

// The stand-in's state directory is made, and an earlier run's "ready" file removed, so that a
// waiting test only sees this run's.
void prepareState(std::filesystem::path const& dir);

// Writes DIR/ports and then DIR/ready (with the pid): a test waits for "ready" and reads the
// ports after it.
void announce(std::filesystem::path const& dir, std::string const& ports);

// The options of a gRPC stand-in:
//   --state DIR [--port N] [--insecure | --ca CA.pem --cert CERT.pem --key KEY.pem]
// and the program's own options that take a value, named in `extra`.
struct GrpcOptions {
    std::filesystem::path dir, ca, cert, key;
    int port = 0;
    bool insecure = false;
    std::map<std::string, std::string> extra;
};

// nullopt where the arguments are not of that form.
std::optional<GrpcOptions> parseGrpcOptions(int argc, char** argv, std::vector<std::string> const& extra = {});

// Serves `service` on 127.0.0.1 (the asked port or one of the system's) until SIGTERM or
// SIGINT: without --insecure over TLS that requires a client certificate of the CA, as the
// agent's channels are mutual TLS. Writes "grpc=PORT" to DIR/ports, then DIR/ready, and prints
// "PROGRAM grpc=PORT". Returns the program's exit code.
int serveGrpc(std::string const& program, GrpcOptions const& options, grpc::Service& service);

} // namespace standin
