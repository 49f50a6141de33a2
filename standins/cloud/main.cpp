// cloud-standin: the maker's cloud REST service (API, portal, location service and the seed
// public key download) on loopback, for tests and benchmarks.
//
//   cloud-standin --dir DIR --cert PEM --key PEM [--ports HTTPS,OTHER,PLAIN]
//
// Listens on 127.0.0.1 three times: "https" (the service), "other" (HTTPS on another port: a
// second origin for redirects) and "plain" (http). The same service answers on all three. Once
// listening it writes DIR/ports.json {"https": n, "other": n, "plain": n}. State, the request
// log and scripted faults are files in DIR (see service.cpp and the test fixture).
#include <signal.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "service.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

using cloudstandin::Reply;
using cloudstandin::Request;
using cloudstandin::Service;

std::string lower(std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

void hang(std::int64_t ms) {
    if (ms < 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Serves requests on one connection until the peer closes it or a reply ends it. Returns true
// when the connection may be closed in order (TLS close_notify), false to drop it.
template <typename Stream>
bool serve(Stream& stream, Service& service, std::string const& listener) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1ull << 30);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) return false;
        auto req = parser.release();
        Request r;
        r.listener = listener;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (auto const& field : req) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        r.body = req.body();
        Reply reply = service.handle(r);
        if (reply.action == Reply::Action::Hang) {
            hang(reply.hangMs);
            return false;
        }
        if (reply.action == Reply::Action::Close) return false;
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(reply.status));
        if (!reply.body.empty()) res.set(http::field::content_type, reply.contentType);
        for (auto const& [name, value] : reply.headers) res.set(name, value);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec) return false;
        if (!req.keep_alive()) return true;
    }
}

void plainConnection(tcp::socket socket, Service& service, std::string listener) {
    try {
        serve(socket, service, listener);
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (std::exception const& e) {
        std::cerr << "cloud-standin: " << listener << ": " << e.what() << "\n";
    }
}

void tlsConnection(tcp::socket socket, asio::ssl::context& tls, Service& service, std::string listener) {
    try {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        if (serve(stream, service, listener)) stream.shutdown(ec);
        beast::get_lowest_layer(stream).close(ec);
    } catch (std::exception const& e) {
        std::cerr << "cloud-standin: " << listener << ": " << e.what() << "\n";
    }
}

void writeFile(fs::path const& path, std::string const& data) {
    auto tmp = path;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << data;
    fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, cert, key, ports;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        else if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--ports") ports = argv[i + 1];
    }
    if (dir.empty() || cert.empty() || key.empty()) {
        std::cerr << "usage: cloud-standin --dir DIR --cert PEM --key PEM [--ports HTTPS,OTHER,PLAIN]\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    unsigned short wanted[3] = {0, 0, 0};
    if (!ports.empty()) {
        std::stringstream s(ports);
        std::string piece;
        for (int i = 0; i < 3 && std::getline(s, piece, ','); ++i) wanted[i] = static_cast<unsigned short>(std::stoi(piece));
    }
    try {
        fs::create_directories(dir);
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(cert);
        tls.use_private_key_file(key, asio::ssl::context::pem);

        asio::io_context io;
        char const* names[3] = {"https", "other", "plain"};
        std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
        std::map<std::string, std::string> origins;
        for (int i = 0; i < 3; ++i) {
            auto acceptor = std::make_unique<tcp::acceptor>(io);
            tcp::endpoint at(asio::ip::make_address("127.0.0.1"), wanted[i]);
            acceptor->open(at.protocol());
            acceptor->set_option(asio::socket_base::reuse_address(true));
            acceptor->bind(at);
            acceptor->listen();
            auto port = std::to_string(acceptor->local_endpoint().port());
            origins[names[i]] = std::string(i == 2 ? "http" : "https") + "://127.0.0.1:" + port;
            acceptors.push_back(std::move(acceptor));
        }
        Service service(dir, origins);
        nlohmann::json written;
        for (auto const& [name, origin] : origins) written[name] = std::stoi(origin.substr(origin.rfind(':') + 1));
        writeFile(fs::path(dir) / "ports.json", written.dump());

        std::vector<std::thread> loops;
        for (int i = 0; i < 3; ++i) {
            loops.emplace_back([&, i] {
                for (;;) {
                    tcp::socket socket(io);
                    beast::error_code ec;
                    acceptors[i]->accept(socket, ec);
                    if (ec) continue;
                    // Header and body leave as separate writes: without this, Nagle's
                    // algorithm holds the second for the peer's delayed acknowledgement.
                    socket.set_option(tcp::no_delay(true), ec);
                    if (i == 2) std::thread(plainConnection, std::move(socket), std::ref(service), names[i]).detach();
                    else std::thread(tlsConnection, std::move(socket), std::ref(tls), std::ref(service), names[i]).detach();
                }
            });
        }
        for (auto& t : loops) t.join();
    } catch (std::exception const& e) {
        std::cerr << "cloud-standin: " << e.what() << "\n";
        return 1;
    }
}
