#pragma once

// The body of zorv::http::request, for the sources that instantiate it with their own request
// types. Include only in .cpp files: it pulls in Asio, Beast and OpenSSL.

#include <utility>

#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/config/http.h"
#include "os/errors/error.h"

namespace zorv::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// What the status handler needs of a response.
struct Exchange {
    bh::status status{};
    std::string location;
    std::string retryAfter;
};

// Helpers defined once in http.cpp.
Error resultError(std::error_code const& code, std::string const& message);
Error resultError(proto::errc code, std::string const& message);
bool isRedirect(bh::status status);
bool dropsBody(bh::status status);
std::string defaultUserAgent();
// The earliest code of the thread's OpenSSL error queue.
Error tlsLastError();
void loadTrust(asio::ssl::context& context, RequestOptions const& options);

// One TLS client context per trust (system bundle and extra certificates), shared by every
// exchange that trusts the same, with the last session of each host and port for resumption:
// parsing a full CA bundle and a full handshake per exchange cost more than the exchange.
class TlsClient {
public:
    explicit TlsClient(RequestOptions const& options);
    ~TlsClient();
    TlsClient(TlsClient const&) = delete;
    TlsClient& operator=(TlsClient const&) = delete;

    asio::ssl::context& context() { return m_context; }
    // Offers the session kept for `peer`, if any, to the handshake of `ssl`.
    void resume(SSL* ssl, std::string const& peer);
    // Keeps the session of a completed exchange with `peer` for the next one.
    void remember(SSL* ssl, std::string const& peer);

private:
    asio::ssl::context m_context;
    std::mutex m_mutex;
    std::map<std::string, SSL_SESSION*> m_sessions;
};

// The context for the trust that `options` and the current system bundle describe.
std::shared_ptr<TlsClient> tlsClient(RequestOptions const& options);
// Appends body pieces to out, inflating gzip or zlib bodies.
class BodySink {
public:
    BodySink(std::stringstream& out, bool compressed);
    ~BodySink();
    ex::expected<void> write(char const* data, std::size_t size);
    ex::expected<void> finish();

private:
    std::stringstream& m_out;
    bool m_compressed;
    bool m_ended = false;
    void* m_zstream = nullptr;
};
struct Target {
    bool https = false;
    bool known = false;
    std::string host;
    int port = 0;
};
Target parseTarget(std::string const& url);
// The "Host" field: an IPv6 literal in brackets, the port unless it is the scheme's default.
std::string hostField(Target const& target);
// Drops what must not travel to another host; refuses what cannot be made safe.
ex::expected<void> prepareRedirect(bool fromHttps, Target const& from, Target const& to,
                                   bh::verb method, bool& dropCredentials);
bool isCredentialField(std::string const& name);
void logRedirect(std::string const& location, std::string const& host);
void logRetryAfter(std::string const& value, std::int64_t seconds, std::string const& url);
void logInvalidRetryAfter(std::string const& value, std::string const& url);
void logRedirectDelay(std::string const& value, std::int64_t seconds, std::string const& location);
void logShutdownError(char const* what, std::string const& url, std::string const& error);

constexpr std::size_t kBodyPiece = 1 << 20;

template <typename Stream, typename Request>
asio::awaitable<void> exchange(Stream& stream, beast::tcp_stream& lowest, Request& req,
                               std::stringstream& out, RequestOptions const& options,
                               std::optional<ex::expected<Exchange>>& result) {
    lowest.expires_after(options.readTimeout);
    // A request that cannot be written is thrown, as Beast reports it.
    co_await bh::async_write(stream, req, asio::use_awaitable);

    beast::flat_buffer buffer;
    bh::response_parser<bh::buffer_body> parser;
    // No body limit. Boost 1.74 compares lengths against an empty optional as larger, so
    // "none" would refuse every sized body: the largest value says the same thing safely.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response announces a body it never sends: reading one would wait for the
    // time-out.
    if (req.method() == bh::verb::head) parser.skip(true);
    boost::system::error_code ec;
    lowest.expires_after(options.readTimeout);
    co_await bh::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        result = resultError(ec, "");
        co_return;
    }
    Exchange ex;
    auto& head = parser.get();
    ex.status = head.result();
    ex.location = std::string(head[bh::field::location]);
    ex.retryAfter = std::string(head[bh::field::retry_after]);
    auto encoding = head[bh::field::content_encoding];
    bool drop = dropsBody(ex.status);
    BodySink sink(out, encoding == "gzip" || encoding == "deflate");

    std::string piece(kBodyPiece, '\0');
    while (!parser.is_done()) {
        head.body().data = piece.data();
        head.body().size = piece.size();
        lowest.expires_after(options.readTimeout);
        co_await bh::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bh::error::need_buffer) ec = {};
        if (ec) {
            result = resultError(ec, "");
            co_return;
        }
        std::size_t produced = piece.size() - head.body().size;
        if (drop || produced == 0) continue;
        if (auto written = sink.write(piece.data(), produced); !written) {
            result = written.error();
            co_return;
        }
    }
    if (!drop) {
        if (auto finished = sink.finish(); !finished) {
            result = finished.error();
            co_return;
        }
    }
    result = ex;
}

template <typename Request>
asio::awaitable<void> perform(asio::io_context& ioc, Request& req, std::stringstream& out,
                              RequestOptions const& options, Target const& target,
                              std::optional<ex::expected<Exchange>>& result) {
    std::string url(req.target());
    asio::ip::tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        auto error = resultError(ec, "Failed to resolve host.");
        error.details().host(target.host);
        result = error;
        co_return;
    }
    auto connectFailed = [&](boost::system::error_code const& code) {
        auto error = resultError(code, "Failed to connect.");
        error.details().host(target.host);
        error.details().port(target.port);
        return error;
    };

    if (!target.https) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(options.connectTimeout);
        co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            result = connectFailed(ec);
            co_return;
        }
        stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        co_await exchange(stream, stream, req, out, options, result);
        if (!*result) co_return;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        if (ec && ec != beast::errc::not_connected)
            logShutdownError("Socket shutdown error", url, ec.message());
        co_return;
    }

    auto tls = tlsClient(options);
    std::string const peer = target.host + ":" + std::to_string(target.port);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls->context());
    if (options.verifyPeer) {
        stream.set_verify_mode(asio::ssl::verify_peer);
        stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
    } else {
        stream.set_verify_mode(asio::ssl::verify_none);
    }
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        result = tlsLastError();
        co_return;
    }
    if (options.verifyPeer) tls->resume(stream.native_handle(), peer);
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(options.connectTimeout);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        result = connectFailed(ec);
        co_return;
    }
    // A request is written in pieces; without this each waits for the peer's delayed ack.
    lowest.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    lowest.expires_after(options.handshakeTimeout);
    // A failed handshake (untrusted certificate, wrong name) is thrown for "handshake".
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await exchange(stream, lowest, req, out, options, result);
    if (!*result) co_return;
    if (options.verifyPeer) tls->remember(stream.native_handle(), peer);
    lowest.expires_after(options.handshakeTimeout);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
        ec != beast::error::timeout)
        logShutdownError("SSL Stream shutdown error", url, ec.message());
}

inline void sleepSeconds(std::int64_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

template <typename Request>
ex::expected<bh::status> requestImpl(Request& req, std::stringstream& out, RequestOptions options) {
    std::string url(req.target());
    auto target = parseTarget(url);
    if (!target.known) return resultError(proto::errc::HTTP_ERROR, "Unknown web protocol");

    req.set(bh::field::host, hostField(target));
    if (req.find(bh::field::user_agent) == req.end()) req.set(bh::field::user_agent, defaultUserAgent());
    req.prepare_payload();

    std::optional<ex::expected<Exchange>> result;
    {
        asio::io_context ioc;
        std::exception_ptr failure;
        asio::co_spawn(ioc, perform(ioc, req, out, options, target, result),
                       [&](std::exception_ptr e) { failure = e; });
        ioc.run();
        if (failure) std::rethrow_exception(failure);
    }
    if (!result) return resultError(proto::errc::HTTP_ERROR, "HTTP request did not complete");
    if (!*result) return result->error();
    auto const& ex = **result;

    if (options.followRedirects && isRedirect(ex.status)) {
        if (ex.location.empty())
            return resultError(proto::errc::HTTP_ERROR,
                               "HTTP redirect missing 'Location' response header");
        if (options.maxRedirects <= 0)
            return resultError(proto::errc::HTTP_ERROR, "Too many HTTP redirects");
        std::int64_t delay = 0;
        if (!ex.retryAfter.empty() &&
            parseRetryAfterValue(delay, ex.retryAfter, options.maxRetryAfter.count())) {
            logRedirectDelay(ex.retryAfter, delay, ex.location);
            sleepSeconds(delay);
        }
        auto next = parseTarget(ex.location);
        bool dropCredentials = false;
        if (auto ok = prepareRedirect(target.https, target, next, req.method(), dropCredentials); !ok)
            return ok.error();
        Request copy = req;
        copy.target(ex.location);
        copy.set(bh::field::host, next.host);
        if (dropCredentials) {
            for (auto it = copy.begin(); it != copy.end();) {
                if (isCredentialField(std::string(it->name_string())))
                    it = copy.erase(it);
                else
                    ++it;
            }
            copy.body() = {};
            copy.erase(bh::field::content_length);
        }
        logRedirect(ex.location, next.host);
        options.maxRedirects -= 1;
        return requestImpl(copy, out, options);
    }

    if (options.retryAfter && options.retryAttempts >= 1 &&
        (ex.status == bh::status::moved_permanently || ex.status == bh::status::too_many_requests ||
         ex.status == bh::status::service_unavailable)) {
        if (ex.retryAfter.empty()) return ex.status;
        options.retryAttempts -= 1;
        std::int64_t delay = 0;
        if (parseRetryAfterValue(delay, ex.retryAfter, options.maxRetryAfter.count())) {
            logRetryAfter(ex.retryAfter, delay, url);
            sleepSeconds(delay);
            return requestImpl(req, out, options);
        }
        logInvalidRetryAfter(ex.retryAfter, url);
        return ex.status;
    }
    return ex.status;
}

} // namespace zorv::http::detail

namespace zorv::http {

template <typename Request>
zorv::ex::expected<boost::beast::http::status> request(Request& req, std::stringstream& out,
                                                       RequestOptions options) {
    return detail::requestImpl(req, out, std::move(options));
}

} // namespace zorv::http
