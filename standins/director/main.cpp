// A stand-in of the management service (the director) on loopback ports.
//
//   director-standin --state DIR [--id UUID] [--insecure] [--server-name NAME]
//                    [--rogue-server-ca] [--https-port N] [--ca-port N] [--grpc-port N]
//
// HTTPS (its own test CA): /public/services (DIR/services.json), /zorv/files/root-certificates.pem
// (DIR/root-certificates.pem, which tests may extend), /public/service_node_id (the id in double
// quotes and a line break) and /public/address (the caller's address). gRPC on two ports: the
// CA (TLS, no client certificate) signs requests with the test CA; Director, Dispatch and
// Refresh share the other port, which asks a client certificate of the test CA (plain text with
// --insecure). The server certificate names "director@" and the id (--server-name another name);
// --rogue-server-ca signs it with a second CA appended to the served bundle instead.
//
// State in DIR: ca-key.pem and ca-cert.pem (kept across restarts), root-certificates.pem,
// service_node_id and services.json (written when missing), server-cert.pem. Every request is
// appended to DIR/requests.log; events go to DIR/events.jsonl and refresh streams to
// DIR/refresh.jsonl, one JSON object a line. Scripts: DIR/METHOD.fail ("CODE message", CODE a
// gRPC status number; DIR/METHOD.fail-times N limits it to N calls), DIR/METHOD.hang (the call
// waits while the file exists or until the caller gives up), DIR/Register.reply (protobuf text
// of the RegisterResponse). DIR/tokens ("NAME UUID" lines) makes the CA accept only those
// tokens; the log names the token that matched, never its value. The ports are written to
// DIR/ports ("https=N", "ca=N", "grpc=N"), then DIR/ready holds the pid.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include "ca.grpc.pb.h"
#include "director.grpc.pb.h"
#include "eventqueue.grpc.pb.h"
#include "pki.h"
#include "standin.h"
#include "refresh.grpc.pb.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace zp = zorv::proto;

namespace {

// Strips whitespace from both ends. A text of nothing but whitespace comes back empty, because the
// first loop already removes all of it; main uses that to tell a blank id from a real one.
std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // The cast to unsigned char matters here as above: std::isspace is undefined for negative
    // values, which a plain char can hold for bytes above 127.
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Replaces the 30 x's of the pattern with random hex digits. The fixed 4 and a stay, as they are
// the version and variant digits of a random UUID.
std::string randomUuid() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 15);
    std::string s = "xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx";
    for (auto& c : s)
        if (c == 'x') c = "0123456789abcdef"[d(rd)];
    return s;
}

// What the handlers share. main creates one State and the three gRPC services and the HTTPS
// connections hold it by reference. dir, id and ca are filled in before a server starts and are
// only read afterwards, so they are used without the lock; m_mutex covers the appended files and
// the countdown of scripted failures.
class State {
public:
    explicit State(fs::path dir) : dir(std::move(dir)) {}

    // Opens, writes and closes the file within the one statement, so the line can be read from
    // disk as soon as the call returns. The lock keeps lines of concurrent handlers from mixing.
    void record(std::string const& line) {
        std::lock_guard lock(m_mutex);
        std::ofstream(dir / "requests.log", std::ios::app) << line << '\n';
    }
    void append(std::string const& name, std::string const& line) {
        std::lock_guard lock(m_mutex);
        std::ofstream(dir / name, std::ios::app) << line << '\n';
    }

    // The scripted failure of the method, OK when none (or its count is used up).
    grpc::Status scripted(std::string const& method) {
        // Held over both the reading and the rewriting of the count: otherwise two concurrent
        // calls could read the same number and one failure too many would be given.
        std::lock_guard lock(m_mutex);
        auto const path = dir / (method + ".fail");
        if (!fs::exists(path)) return grpc::Status::OK;
        auto const times = dir / (method + ".fail-times");
        // With 2 in the file, the first call writes 1 and fails, the second writes 0 and fails,
        // and the third reads 0 and gets OK. Without the file the failure repeats for as long as
        // the .fail file exists.
        if (fs::exists(times)) {
            // Stays 0 when the text is not a number, which then counts as used up.
            int n = 0;
            try {
                n = std::stoi(standin::readText(times));
            } catch (std::exception const&) {
            }
            if (n <= 0) return grpc::Status::OK;
            standin::writeAtomically(times, std::to_string(n - 1));
        }
        auto const text = standin::readText(path);
        // Default for a text that does not start with a number. used then stays 0 and the whole
        // text becomes the message.
        int code = grpc::StatusCode::INTERNAL;
        std::size_t used = 0;
        try {
            code = std::stoi(text, &used);
        } catch (std::exception const&) {
        }
        // 1 to 16 are the gRPC error codes. 0 would mean OK and turn the scripted failure into a
        // success, so it becomes INTERNAL like anything out of range.
        if (code <= 0 || code > 16) code = grpc::StatusCode::INTERNAL;
        // For "14 try later" std::stoi gives 14 and sets used to 2; the rest, trimmed, is the
        // message "try later".
        return grpc::Status(static_cast<grpc::StatusCode>(code), trim(text.substr(std::min(used, text.size()))));
    }

    // Waits while METHOD.hang exists, until the caller gives up or the stand-in stops.
    bool hang(std::string const& method, grpc::ServerContext* context) {
        // The result is true only if the call really waited and the caller is gone. When the file
        // is removed in time the result is false, and the handler goes on to its scripted status
        // and normal answer.
        bool hung = false;
        while (fs::exists(dir / (method + ".hang")) && !context->IsCancelled() && !standin::stopAsked()) {
            hung = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return hung && context->IsCancelled();
    }

    fs::path dir;
    std::string id;
    standin::KeyPair ca;

private:
    std::mutex m_mutex;
};

// Builds the peer part of a log line: the address, and " client=" with the certificate's common
// name if the connection has one. Calls without a client certificate, as on the CA port or with
// --insecure, show the address alone.
std::string peerName(grpc::ServerContext* context) {
    std::string out = context->peer();
    auto auth = context->auth_context();
    if (auth) {
        auto cn = auth->FindPropertyValues("x509_common_name");
        // The property is a view that need not end in a zero byte, so it is copied by length.
        if (!cn.empty()) out += " client=" + std::string(cn.front().data(), cn.front().size());
    }
    return out;
}

// Reads the caller's x-zorv-snid metadata. The name is written in lower case because gRPC metadata
// keys are. A missing entry gives "-", so the log field is never blank for that reason.
std::string snid(grpc::ServerContext* context) {
    auto it = context->client_metadata().find("x-zorv-snid");
    if (it == context->client_metadata().end()) return "-";
    return std::string(it->second.data(), it->second.size());
}

std::string json(google::protobuf::Message const& message) {
    std::string out;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps names as the .proto files spell them, with underscores, instead of lowerCamelCase.
    // Whitespace is left at its default of none, which keeps a message on one line as the .jsonl
    // files need.
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(message, &out, options);
    return out;
}

// Signs certificate requests with State's ca, which is also the CA that the main gRPC port checks
// client certificates against. A certificate obtained here therefore opens the other port.
class CAService final : public zp::ca::CA::Service {
public:
    explicit CAService(State& state) : m_state(state) {}

    // Works out the token's verdict and the signature first, logs them, and only then decides the
    // answer. The order of precedence is hang, scripted failure, refused token, bad request, so a
    // refused call still leaves its full log line.
    grpc::Status RequestCertificateSignature(grpc::ServerContext* context, zp::ca::SignRequest const* request,
                                             zp::ca::SignResponse* response) override {
        std::string token = "none";
        // Without a tokens file every request is accepted, with or without a token.
        bool accepted = true;
        auto const tokens = m_state.dir / "tokens";
        if (fs::exists(tokens)) {
            // Once the file exists the default turns to refusal: a request with no token, or with
            // one that matches no line, stays rejected.
            accepted = false;
            token = "rejected";
            if (request->has_token()) {
                std::istringstream lines(standin::readText(tokens));
                std::string name, value;
                // Reads pairs separated by any whitespace and stops at the first match. A name
                // without a value at the end of the file is ignored, since the second read fails.
                while (lines >> name >> value) {
                    if (value == request->token().value()) {
                        token = name;
                        accepted = true;
                        break;
                    }
                }
            }
        } else if (request->has_token()) {
            // A token was sent but there is no list to compare it with; the log tells this apart
            // from "none", where no token came.
            token = "unchecked";
        }
        standin::SignedRequest signedRequest;
        std::string problem;
        // Signing comes before the logging because the log line needs the subject and key size. A
        // failure is kept in problem rather than returned at once, and signedRequest then stays as
        // constructed, so the line shows an empty subject and bits=0.
        try {
            signedRequest = standin::signRequest(m_state.ca, request->certificate_signing_request());
        } catch (std::exception const& e) {
            problem = e.what();
        }
        m_state.record("RequestCertificateSignature token=" + token + " subject=" + signedRequest.subject +
                       " bits=" + std::to_string(signedRequest.keyBits) + " snid=" + snid(context) +
                       " peer=" + peerName(context));
        // Overwritten by each request, refused ones included, so a test can look at exactly what
        // the caller last sent.
        standin::writeAtomically(m_state.dir / "last.csr.pem", request->certificate_signing_request());
        if (m_state.hang("RequestCertificateSignature", context))
            return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
        if (auto status = m_state.scripted("RequestCertificateSignature"); !status.ok()) return status;
        if (!accepted) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token not accepted");
        if (!problem.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
        response->set_signed_certificate(signedRequest.certPem);
        return grpc::Status::OK;
    }

private:
    State& m_state;
};

class DirectorService final : public zp::director::Director::Service {
public:
    explicit DirectorService(State& state) : m_state(state) {}

    // Logs the call in short form and the whole request as JSON before any script applies, so
    // failed registrations are recorded too.
    grpc::Status Register(grpc::ServerContext* context, zp::director::RegisterRequest const* request,
                          zp::director::RegisterResponse* response) override {
        std::string services;
        for (auto const& s : request->services()) {
            if (!services.empty()) services += ',';
            // Gives the service's enum number and port, joined by commas: two services could read
            // "1:7000,2:7001". No services leaves the field empty.
            services += std::to_string(static_cast<int>(s.service())) + ":" + std::to_string(s.port());
        }
        m_state.record("Register id=" + request->id().value() + " hostname=" + request->hostname() +
                       " services=" + services + " snid=" + snid(context) + " peer=" + peerName(context));
        m_state.append("register.jsonl", json(*request));
        if (m_state.hang("Register", context)) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
        if (auto status = m_state.scripted("Register"); !status.ok()) return status;
        auto const reply = m_state.dir / "Register.reply";
        // With no reply file the caller gets OK and an empty response. A file that does not parse
        // is answered with INTERNAL, so a mistake in a test's script shows up instead of passing
        // as an empty reply.
        if (fs::exists(reply) && !google::protobuf::TextFormat::ParseFromString(standin::readText(reply), response))
            return grpc::Status(grpc::StatusCode::INTERNAL, "stand-in: unreadable Register.reply");
        return grpc::Status::OK;
    }

    // The response has nothing to fill in, so the scripted status is the whole answer.
    grpc::Status Heartbeat(grpc::ServerContext* context, zp::director::HeartbeatRequest const* request,
                           zp::director::HeartbeatResponse*) override {
        m_state.record("Heartbeat id=" + request->id().value() + " snid=" + snid(context) +
                       " peer=" + peerName(context));
        if (m_state.hang("Heartbeat", context)) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
        return m_state.scripted("Heartbeat");
    }

    // Answers OK at once, with no log line and no script, so health checks do not disturb what a
    // test reads or counts.
    grpc::Status Check(grpc::ServerContext*, zp::HealthCheckRequest const*, zp::HealthCheckResponse*) override {
        return grpc::Status::OK;
    }

private:
    State& m_state;
};

class DispatchService final : public zp::eventqueue::Dispatch::Service {
public:
    explicit DispatchService(State& state) : m_state(state) {}

    // The event is appended only after the scripts let the call through. events.jsonl thus lists
    // accepted events, while refused attempts appear in requests.log alone.
    grpc::Status Post(grpc::ServerContext* context, zp::eventqueue::PostRequest const* request,
                      zp::eventqueue::PostResponse*) override {
        m_state.record("Post snid=" + snid(context) + " peer=" + peerName(context));
        if (m_state.hang("Post", context)) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
        if (auto status = m_state.scripted("Post"); !status.ok()) return status;
        m_state.append("events.jsonl", json(request->event()));
        return grpc::Status::OK;
    }

private:
    State& m_state;
};

class RefreshService final : public zp::refresh::Refresh::Service {
public:
    explicit RefreshService(State& state) : m_state(state) {}

    // Takes the whole client stream before answering. It writes one log line a stream, with the
    // number of messages, and not one a message.
    grpc::Status SetStorageNodeRecoveryPoints(grpc::ServerContext* context,
                                              grpc::ServerReader<zp::refresh::SetStorageNodeRecoveryPoint>* reader,
                                              zp::refresh::SetStorageNodeRecoveryPointsResponse*) override {
        zp::refresh::SetStorageNodeRecoveryPoint message;
        int n = 0;
        // Collects the stream's messages so that they are appended in one locked write: concurrent
        // streams do not interleave in refresh.jsonl, and a stream refused by a script leaves
        // nothing there.
        std::string lines;
        // Read returns false when the client has finished sending, and also when the stream breaks
        // off.
        while (reader->Read(&message)) {
            ++n;
            lines += json(message) + '\n';
        }
        m_state.record("SetStorageNodeRecoveryPoints messages=" + std::to_string(n) + " snid=" + snid(context) +
                       " peer=" + peerName(context));
        if (auto status = m_state.scripted("SetStorageNodeRecoveryPoints"); !status.ok()) return status;
        if (!lines.empty()) {
            // append adds a line break itself; keeping the last one would leave a blank line in
            // the file.
            lines.pop_back();
            m_state.append("refresh.jsonl", lines);
        }
        return grpc::Status::OK;
    }

private:
    State& m_state;
};

// One HTTPS connection: a keep-alive loop of GETs.
void serveHttps(State& state, asio::ssl::context& tls, asio::ip::tcp::socket socket) {
    beast::error_code ec;
    // Must be asked before the socket is moved into the stream below. /public/address answers with
    // it.
    auto const remote = socket.remote_endpoint(ec);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        // A client that does not trust the server certificate often ends here, so the failure is
        // logged for tests to find.
        state.record("HTTP handshake failed: " + ec.message());
        return;
    }
    // Outlives the single request, because a read may already take in bytes of the next one on the
    // same connection.
    beast::flat_buffer buffer;
    for (;;) {
        // A new object for each round, so no header or body of the previous request is left in it.
        http::request<http::string_body> req;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        http::read(stream, buffer, req, ec);
        // Also the normal end, when the client closes a kept-alive connection.
        if (ec) break;
        std::string target(req.target());
        // An absolute URL names the path after its authority.
        if (auto scheme = target.find("://"); scheme != std::string::npos) {
            auto slash = target.find('/', scheme + 3);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        state.record("HTTP " + std::string(req.method_string()) + " " + target);
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::content_type, "text/plain");
        // Stays empty for the address and for unknown paths, whose answers are complete without a
        // file.
        fs::path file;
        if (target == "/public/services") {
            file = state.dir / "services.json";
            res.set(http::field::content_type, "application/json");
        } else if (target == "/zorv/files/root-certificates.pem") {
            file = state.dir / "root-certificates.pem";
        } else if (target == "/public/service_node_id") {
            file = state.dir / "service_node_id";
        } else if (target == "/public/address" || target == "/") {
            res.body() = remote.address().to_string();
        } else {
            res.result(http::status::not_found);
        }
        if (!file.empty()) {
            // Another script: a number in services.json.status, for example, becomes the HTTP
            // status for that path. It wins over the file itself, and the body stays empty.
            auto const status = state.dir / (file.filename().string() + ".status");
            if (fs::exists(status)) {
                res.result(static_cast<unsigned>(std::stoi(standin::readText(status))));
            } else if (!fs::exists(file)) {
                res.result(http::status::not_found);
            } else {
                res.body() = standin::readText(file);
                // The stored id ends in a line break, so it is trimmed before the quotes go round
                // it; otherwise the break would land inside them.
                if (file.filename() == "service_node_id") res.body() = "\"" + trim(res.body()) + "\"\n";
            }
        }
        // Sets the content length from the body, so it has to come after the last change to the
        // body.
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    // Ends the TLS session properly where the peer still listens. The result is ignored, as the
    // connection is finished either way.
    stream.shutdown(ec);
}

// Exit code 2 marks a wrong command line, while failures after that return 1.
int usage() {
    std::cerr << "usage: director-standin --state DIR [--id UUID] [--insecure] [--server-name NAME]"
                 " [--rogue-server-ca] [--https-port N] [--ca-port N] [--grpc-port N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    fs::path dir;
    std::string id, serverName;
    bool insecure = false, rogue = false;
    int httpsPort = 0, caPort = 0, grpcPort = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Takes the argument after the option and advances i, so the loop does not read it as an
        // option. A missing one throws, as std::stoi does for a port that is no number, and both
        // end in the usage text.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option);
            return argv[++i];
        };
        try {
            if (option == "--state") dir = value();
            else if (option == "--id") id = value();
            else if (option == "--insecure") insecure = true;
            else if (option == "--server-name") serverName = value();
            else if (option == "--rogue-server-ca") rogue = true;
            else if (option == "--https-port") httpsPort = std::stoi(value());
            else if (option == "--ca-port") caPort = std::stoi(value());
            else if (option == "--grpc-port") grpcPort = std::stoi(value());
            else return usage();
        } catch (std::exception const&) {
            return usage();
        }
    }
    if (dir.empty()) return usage();
    fs::create_directories(dir);
    std::error_code ec;
    // Removes the marks of an earlier run first. A test waiting for the ready file would otherwise
    // see the old one and connect to ports that nobody listens on yet.
    fs::remove(dir / "ready", ec);
    fs::remove(dir / "ports", ec);

    State state(dir);
    // The id comes from --id, else from the file of an earlier run, else it is made up. A restart
    // in the same directory so keeps its id.
    if (id.empty()) id = trim(standin::readText(dir / "service_node_id"));
    if (id.empty()) id = randomUuid();
    state.id = id;
    // An existing file is left alone, as /public/service_node_id serves the file and not the
    // variable.
    if (!fs::exists(dir / "service_node_id")) standin::writeAtomically(dir / "service_node_id", id + "\n");
    if (serverName.empty()) serverName = "director@" + id;

    try {
        // Both files are needed to take up the earlier CA; if one is missing a new pair replaces
        // both. Keeping the CA lets certificates signed in an earlier run still verify.
        if (fs::exists(dir / "ca-key.pem") && fs::exists(dir / "ca-cert.pem")) {
            state.ca = {standin::readText(dir / "ca-key.pem"), standin::readText(dir / "ca-cert.pem")};
        } else {
            state.ca = standin::makeCA("Director stand-in test CA");
            standin::writeAtomically(dir / "ca-key.pem", state.ca.keyPem);
            standin::writeAtomically(dir / "ca-cert.pem", state.ca.certPem);
        }
        // A copy, so that the rogue case can change who signs the server certificate while
        // state.ca goes on signing requests and checking clients.
        standin::KeyPair signer = state.ca;
        std::string bundle = state.ca.certPem;
        if (rogue) {
            signer = standin::makeCA("Appended CA");
            // The bundle then holds the test CA first and the second CA after it, so a client that
            // trusts only the first one refuses the server.
            bundle += signer.certPem;
            standin::writeAtomically(dir / "rogue-ca-cert.pem", signer.certPem);
        }
        // Written only when missing, so certificates a test has added survive a restart.
        if (!fs::exists(dir / "root-certificates.pem")) standin::writeAtomically(dir / "root-certificates.pem", bundle);
        auto server = standin::makeServer(signer, serverName);
        standin::writeAtomically(dir / "server-cert.pem", server.certPem);

        // HTTPS
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain(asio::buffer(server.certPem));
        tls.use_private_key(asio::buffer(server.keyPem), asio::ssl::context::pem);
        asio::ip::tcp::acceptor acceptor(io);
        // Port 0 lets the system choose a free port, which is read back after the bind.
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(httpsPort));
        acceptor.open(endpoint.protocol());
        // Has to stand between open and bind. It allows the bind while connections of an earlier
        // run on this port are still winding down.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        // Started again on its earlier port, the port may be held for a moment by another
        // process's probe for a free port: try for a while before giving up.
        for (int tries = 0;; ++tries) {
            boost::system::error_code bindError;
            acceptor.bind(endpoint, bindError);
            if (!bindError) break;
            // Retries only a port that was asked for and is in use; any other error is thrown at
            // once. 200 waits of 50 ms make about 10 seconds.
            if (bindError != asio::error::address_in_use || httpsPort == 0 || tries >= 200)
                throw boost::system::system_error(bindError, "bind");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        acceptor.listen();
        // Replaces a 0 with the port really bound, since this number is announced later.
        httpsPort = acceptor.local_endpoint().port();

        // gRPC
        grpc::SslServerCredentialsOptions caTls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
        caTls.pem_key_cert_pairs.push_back({server.keyPem, server.certPem});
        grpc::SslServerCredentialsOptions mainTls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        // Client certificates are checked against the test CA even with --rogue-server-ca, because
        // that is the CA that CAService signs with.
        mainTls.pem_root_certs = state.ca.certPem;
        mainTls.pem_key_cert_pairs.push_back({server.keyPem, server.certPem});

        // The services are declared before the servers that use them and so are destroyed after
        // them; gRPC requires a service to outlive its server.
        CAService caService(state);
        DirectorService director(state);
        DispatchService dispatch(state);
        RefreshService refresh(state);
        // As for HTTPS: a port asked for again may be held for a moment, so a failed start is
        // tried again for a while.
        auto const serve = [](int& port, std::shared_ptr<grpc::ServerCredentials> const& credentials,
                              std::vector<grpc::Service*> const& services) {
            // BuildAndStart writes the bound port into port, and 0 if the bind failed. The wanted
            // number is kept apart so that a retry does not ask for port 0.
            int const wanted = port;
            for (int tries = 0;; ++tries) {
                grpc::ServerBuilder builder;
                builder.AddListeningPort("127.0.0.1:" + std::to_string(wanted), credentials, &port);
                for (auto* service : services) builder.RegisterService(service);
                auto server = builder.BuildAndStart();
                // Stops on success, when any port would do, or after about 10 seconds of retries.
                // The result may be null or the port 0, which the caller checks below.
                if ((server && port != 0) || wanted == 0 || tries >= 200) return server;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        };
        auto caServer = serve(caPort, grpc::SslServerCredentials(caTls), {&caService});
        // --insecure affects this port alone; the CA port and HTTPS keep TLS.
        auto mainServer = serve(grpcPort, insecure ? grpc::InsecureServerCredentials() : grpc::SslServerCredentials(mainTls),
                                {&director, &dispatch, &refresh});
        if (!caServer || !mainServer || caPort == 0 || grpcPort == 0) {
            std::cerr << "director-standin: cannot listen\n";
            return 1;
        }

        // Can be written only now that the real ports are known. An existing file is kept, so a
        // test may supply its own.
        if (!fs::exists(dir / "services.json")) {
            auto grpcAddress = "127.0.0.1:" + std::to_string(grpcPort);
            standin::writeAtomically(dir / "services.json",
                      "{\"ca\": \"127.0.0.1:" + std::to_string(caPort) + "\", \"eventqueue\": \"" + grpcAddress +
                          "\", \"refresh\": \"" + grpcAddress + "\", \"tunnel\": \"127.0.0.1:" +
                          std::to_string(grpcPort) + "\"}\n");
        }

        // Accepts in a thread of its own, as main waits for the stop below. Each connection gets a
        // detached thread, so a slow client does not hold up others.
        std::thread https([&] {
            for (;;) {
                asio::ip::tcp::socket socket(io);
                beast::error_code aec;
                acceptor.accept(socket, aec);
                if (aec) {
                    // After the shutdown below accept fails and the stop flag ends the thread.
                    // Without a stop, an error concerns one connection and the loop goes on.
                    if (standin::stopAsked() || !acceptor.is_open()) return;
                    continue;
                }
                // std::thread copies its arguments, hence std::ref for the shared objects; the
                // socket cannot be copied and is moved.
                std::thread(serveHttps, std::ref(state), std::ref(tls), std::move(socket)).detach();
            }
        });

        standin::stopOnSignals();
        // Comes after all three ports are listening, so a test that has seen the announcement can
        // connect at once.
        standin::announce(dir, "https=" + std::to_string(httpsPort) + "\nca=" + std::to_string(caPort) +
                                   "\ngrpc=" + std::to_string(grpcPort) + "\n");
        std::cout << "director-standin https=" << httpsPort << " ca=" << caPort << " grpc=" << grpcPort
                  << std::endl;
        standin::waitForStop();
        // Wakes the blocking accept; the acceptor is closed once its thread is gone.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        https.join();
        beast::error_code closed;
        acceptor.close(closed);
        // One fixed point in time for both servers: calls still running then are cancelled, and
        // the second server does not get another second of its own.
        auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
        mainServer->Shutdown(deadline);
        caServer->Shutdown(deadline);
    } catch (std::exception const& e) {
        std::cerr << "director-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
