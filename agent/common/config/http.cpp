/*
 * Supplies what an HTTP request needs around the transfer itself: trusted certificates and
 * resumable TLS sessions, decoding of the body, the checks on a redirect, the reading of
 * Retry-After and the headers that identify the sender. tlsClient() hands out one shared TlsClient
 * per set of trusted certificates, so requests with the same trust share a context and its
 * remembered sessions. A body goes through BodySink::write() piece by piece and then finish(),
 * which is where a truncated compressed stream is noticed. parseTarget() gives URLs the form that
 * hostField() and prepareRedirect() work on. Body and redirect failures are returned as errors,
 * while failures to load trust are thrown.
 */
#include "common/config/http_request.h"

#include <cctype>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <fmt/format.h>
#include <zlib.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "os/certs.h"
#include "os/errors/categories.h"
#include "os/sysinfo.h"
#include "os/url.h"
#include "os/version.h"

namespace zorv::http {

template zorv::ex::expected<boost::beast::http::status> request<StringRequest>(StringRequest&,
                                                                               std::stringstream&,
                                                                               RequestOptions);

namespace detail {

namespace {
// Output room for one inflate() call: 2 << 20 is 2097152 bytes, 2 MiB. A piece that expands to
// more takes further rounds of the loop in BodySink::write().
constexpr std::size_t kInflateBuffer = 2 << 20;

std::string lower(std::string text) {
    // The cast matters: std::tolower() is undefined for a negative char, which bytes above 127 are
    // where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

Error resultError(std::error_code const& code, std::string const& message) {
    return Error(code, message, proto::Error::SEV_ERROR);
}

Error resultError(proto::errc code, std::string const& message) {
    return Error(code, std::error_code(), message, proto::Error::SEV_ERROR);
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the next
// entry, not the same one. Call it straight after the failing OpenSSL call, on the same thread.
Error tlsLastError() {
    return Error(std::error_code(static_cast<int>(ERR_get_error()), openssl::errorCategory()), "");
}

bool isRedirect(bh::status status) {
    // 304 Not Modified is an answer to a conditional request, not a move: it is returned.
    switch (status) {
    case bh::status::moved_permanently:
    case bh::status::found:
    case bh::status::see_other:
    case bh::status::temporary_redirect:
    case bh::status::permanent_redirect:
        return true;
    default:
        return false;
    }
}

// Wider than isRedirect(): 304, 429 and 503 are in this list too, though none of them is followed
// as a move.
bool dropsBody(bh::status status) {
    switch (status) {
    case bh::status::moved_permanently:
    case bh::status::found:
    case bh::status::see_other:
    case bh::status::not_modified:
    case bh::status::temporary_redirect:
    case bh::status::permanent_redirect:
    case bh::status::too_many_requests:
    case bh::status::service_unavailable:
        return true;
    default:
        return false;
    }
}

std::string defaultUserAgent() {
    return "Qyre/" + Version::qyreCurrent().toString(Version::Full);
}

TlsClient::TlsClient(RequestOptions const& options) : m_context(asio::ssl::context::tlsv12_client) {
    loadTrust(m_context, options);
}

TlsClient::~TlsClient() {
    // The map owns one reference to each stored session, taken in remember(). No lock is needed
    // here because the last shared_ptr owner is gone by now.
    for (auto& [peer, session] : m_sessions) SSL_SESSION_free(session);
}

void TlsClient::resume(SSL* ssl, std::string const& peer) {
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(peer);
    // SSL_set_session() takes a reference of its own, so remember() may later replace the stored
    // session while this connection still uses it. The lock keeps the session from being freed
    // between the lookup and this call.
    if (found != m_sessions.end()) SSL_set_session(ssl, found->second);
}

void TlsClient::remember(SSL* ssl, std::string const& peer) {
    // SSL_get1_session() returns a counted reference, so each path below must either free it or
    // store it in the map.
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (!session) return;
    if (!SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard lock(m_mutex);
    // A new peer gets a null slot here. For a known peer the old session's reference is released
    // before the slot is overwritten, or it would leak.
    auto& slot = m_sessions[peer];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
}

std::shared_ptr<TlsClient> tlsClient(RequestOptions const& options) {
    // The trust is named by what it holds, so a changed bundle or extra certificate gets a
    // context of its own; reading the bundle file is cheap beside parsing it.
    std::string bundle;
    try {
        bundle = loadSystemCertsBundle();
    } catch (...) {
        throw Error(proto::errc::CA_BUNDLE_LOADING_ERROR, std::error_code(), "", proto::Error::SEV_ERROR, ZORV_HERE);
    }
    std::string key = std::move(bundle);
    // PEM text holds no NUL byte, so the separator keeps bundle and extra certificates apart: "ab"
    // with "c" and "a" with "bc" give different keys.
    key += '\0';
    key += options.extraTrustedPem;
    static std::mutex mutex;
    static std::list<std::pair<std::string, std::shared_ptr<TlsClient>>> cache;
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == key) {
            // Moves the hit to the front, so the list stays ordered by last use and the entry
            // dropped from the back is the one unused for longest. splice() relinks the node
            // without copying the long key.
            cache.splice(cache.begin(), cache, it);
            return cache.front().second;
        }
    }
    // Built while the lock is held, so two threads asking for the same new trust end up with one
    // client. If loading the trust throws, nothing has been added to the cache.
    auto client = std::make_shared<TlsClient>(options);
    cache.emplace_front(std::move(key), client);
    // A few trusts at most in a process; tests switch between more.
    if (cache.size() > 4) cache.pop_back();
    return client;
}

// The extra certificates add to the system ones and never replace them. If they cannot be added
// this throws, so no request runs with less trust than its options named.
void loadTrust(asio::ssl::context& context, RequestOptions const& options) {
    loadCerts(context);
    if (!options.extraTrustedPem.empty()) {
        boost::system::error_code ec;
        context.add_certificate_authority(asio::buffer(options.extraTrustedPem), ec);
        if (ec) {
            Error error(proto::errc::CA_BUNDLE_LOADING_ERROR, ec, "Failed to add trusted certificates",
                        proto::Error::SEV_ERROR);
            throw error;
        }
    }
}

BodySink::BodySink(std::stringstream& out, bool compressed) : m_out(out), m_compressed(compressed) {}

BodySink::~BodySink() {
    if (m_zstream) {
        inflateEnd(static_cast<z_stream*>(m_zstream));
        delete static_cast<z_stream*>(m_zstream);
    }
}

// Output is written to m_out as it is decoded, so after an error m_out may already hold part of
// the body and must not be used as a whole one.
ex::expected<void> BodySink::write(char const* data, std::size_t size) {
    if (!m_compressed) {
        m_out.write(data, static_cast<std::streamsize>(size));
        return {};
    }
    auto* zs = static_cast<z_stream*>(m_zstream);
    if (!zs) {
        // Value-initialised because inflateInit2() reads the allocator fields, where null selects
        // zlib's own, and next_in.
        zs = new z_stream{};
        // 32 KiB window, zlib or gzip header recognised.
        int rc = inflateInit2(zs, 47);
        if (rc != Z_OK) {
            delete zs;
            auto error = resultError(proto::errc::ZLIB_ERROR, "inflateInit2() failed");
            error.details().why(std::to_string(rc));
            return error;
        }
        // Stored only once initialised, so the destructor and finish() never call inflateEnd() on
        // a stream that was not set up.
        m_zstream = zs;
    }
    std::string buffer(kInflateBuffer, '\0');
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs->avail_in = static_cast<uInt>(size);
    while (zs->avail_in > 0) {
        zs->next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs->avail_out = static_cast<uInt>(buffer.size());
        int rc = inflate(zs, Z_SYNC_FLUSH);
        m_out.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - zs->avail_out));
        // Bytes after the end of the stream are an error, also when they come in a later write():
        // inflate() then reports Z_STREAM_END again with the input untouched.
        if (rc == Z_STREAM_END && zs->avail_in > 0)
            return resultError(proto::errc::ZLIB_ERROR, "Failed to decompress all data");
        if (rc == Z_STREAM_END) {
            m_ended = true;
            break;
        }
        if (rc != Z_OK) {
            auto error = resultError(proto::errc::ZLIB_ERROR, "inflate() failed");
            error.details().why(std::to_string(rc));
            return error;
        }
    }
    return {};
}

ex::expected<void> BodySink::finish() {
    // A compressed body that stops before its end of stream is missing data: never hand
    // the part that arrived on as the whole.
    if (m_zstream && !m_ended)
        return resultError(proto::errc::ZLIB_ERROR, "Compressed body is cut short");
    if (m_zstream) {
        inflateEnd(static_cast<z_stream*>(m_zstream));
        delete static_cast<z_stream*>(m_zstream);
        // Cleared so that the destructor does not free the stream a second time.
        m_zstream = nullptr;
    }
    return {};
}

// A host containing ":" is an IPv6 literal and needs brackets, and the scheme's default port is
// left out: "::1" on port 8443 gives "[::1]:8443", while "example.com" with https on 443 gives
// "example.com".
std::string hostField(Target const& target) {
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    bool defaultPort = (target.https && target.port == 443) || (!target.https && target.port == 80);
    return defaultPort ? host : host + ":" + std::to_string(target.port);
}

Target parseTarget(std::string const& url) {
    auto parsed = parseUrl(url);
    Target target;
    target.known = parsed.scheme == ParseUrlResults::Scheme::Http ||
                   parsed.scheme == ParseUrlResults::Scheme::Https;
    target.https = parsed.scheme == ParseUrlResults::Scheme::Https;
    target.host = parsed.host;
    target.port = parsed.port;
    return target;
}

// Sets dropCredentials only once both scheme checks have passed; after either of those errors it
// keeps the caller's value.
ex::expected<void> prepareRedirect(bool fromHttps, Target const& from, Target const& to,
                                   bh::verb method, bool& dropCredentials) {
    if (!to.known) return resultError(proto::errc::HTTP_ERROR, "Unknown web protocol");
    // Never let a redirect take a request off TLS.
    if (fromHttps && !to.https)
        return resultError(proto::errc::HTTP_ERROR, "Refusing HTTPS redirect to plain HTTP");
    // The port counts as part of the host: a move from port 80 to 443 under the same name is a
    // move to another host, so credentials are dropped and only GET and HEAD may follow.
    bool sameHost = lower(from.host) == lower(to.host) && from.port == to.port;
    dropCredentials = !sameHost;
    // Another host gets no credentials and no body; a request that needs its body cannot go.
    if (!sameHost && method != bh::verb::get && method != bh::verb::head) {
        auto error = resultError(proto::errc::HTTP_ERROR, "Refusing to redirect request to another host");
        error.details().host(to.host);
        return error;
    }
    return {};
}

// Ignores case, and matches "token" anywhere in the name, so "X-Auth-Token" counts as well.
bool isCredentialField(std::string const& name) {
    auto n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n.find("token") != std::string::npos;
}

void logRedirect(std::string const& location, std::string const& host) {
    log::impl(7, false, "Following HTTP redirect", "location", location, "host", host);
}

void logRetryAfter(std::string const& value, std::int64_t seconds, std::string const& url) {
    log::impl(6, false, "HTTP request Retry-After", "retry_after", value, "seconds", seconds, "url", url);
}

void logInvalidRetryAfter(std::string const& value, std::string const& url) {
    log::impl(4, false, "Invalid Retry-After value encountered", "retry_after", value, "url", url);
}

void logRedirectDelay(std::string const& value, std::int64_t seconds, std::string const& location) {
    log::impl(7, false, "HTTP redirect will follow after Retry-After", "retry_after", value,
              "seconds", seconds, "location", location);
}

void logShutdownError(char const* what, std::string const& url, std::string const& error) {
    log::impl(3, true, what, "url", url, "error", error);
}

// Tries the value as a number of seconds first, then as a date. Returns false and leaves seconds
// untouched when neither gives a delay. Both forms are capped: "7200" with a maximum of 60 gives
// 60.
bool parseRetryAfterValue(std::int64_t& seconds, std::string const& value, std::int64_t maximum) {
    if (!value.empty()) {
        std::size_t i = 0;
        bool negative = false;
        if (value[0] == '-') {
            negative = true;
            i = 1;
        }
        std::int64_t number = 0;
        bool digits = false, overflow = false;
        for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
            digits = true;
            int d = value[i] - '0';
            // Tests before multiplying, since signed overflow is undefined. With number at
            // 922337203685477580, a next digit of 7 still passes and gives exactly the 64-bit
            // maximum, while 8 is refused.
            if (number > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            number = number * 10 + d;
        }
        if (digits && !overflow) {
            if (negative) number = -number;
            seconds = std::min(number, maximum);
            return true;
        }
    }
    // Reached when the value does not start with digits, as in a date led by its weekday, or when
    // the number overflowed. curl_getdate() returns -1 for text it cannot read as a date.
    std::time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1) return false;
    std::time_t now = std::time(nullptr);
    // A date already past gives no delay and counts as invalid; one equal to the current second
    // gives 0.
    if (when < now) return false;
    seconds = std::min<std::int64_t>(when - now, maximum);
    log::impl(8, false, "Retry-After with Date converted to delay", "retry_after", value,
              "delay_seconds", seconds);
    return true;
}

} // namespace detail

// Each extra is appended after a space, in the order given. A kernel version that cannot be
// determined shows as "unknown" instead of failing the request.
std::string userAgent(std::vector<std::string> const& extras) {
    auto kernel = systeminformation::osKernelVersion();
    std::string text = fmt::format("Qyre/{} ({}; {})", Version::qyreCurrent().toString(Version::Full),
                                   systeminformation::osVersion(),
                                   kernel ? kernel->toString(Version::Full) : "unknown");
    for (auto const& extra : extras) text += " " + extra;
    return text;
}

std::map<std::string, std::string> extraHeaders() {
    auto* config = StartupConfig::instance();
    std::map<std::string, std::string> headers;
    // get() returns a copy taken under the lock, so the test and the header use the same address
    // even if another thread replaces it meanwhile.
    auto realIP = config->realIPAddress.get();
    if (!realIP.empty()) headers["X-Real-IP"] = realIP;
    // Sent even while the service node id is still null, unlike X-Real-IP, which is left out when
    // no address is known.
    headers["X-ZORV-SNID"] = to_string(config->serviceNodeId);
    return headers;
}

} // namespace zorv::http
