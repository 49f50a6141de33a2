// The HTTP transport shared by the object-store client layers: one libcurl easy handle per
// request taken from a pool, connections and TLS sessions kept across requests, TLS with peer
// and host-name checks over the system's certificate bundle, connect and stall time-outs, and
// the retries the stores' own SDKs make (network failures, 5xx, 429) with bounded back-off.
//
// Nothing here logs a request: the headers carry signatures and tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shims::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Options {
    // Bounds of one attempt: connecting (TCP and TLS), and a transfer that moves no byte for
    // this long (a peer that accepts and never answers).
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds stallTimeout{30000};
    // Attempts in all, the first included; retries follow network failures, 5xx and 429.
    int maxAttempts = 3;
    // Full-jitter exponential back-off: the n-th retry waits a random time below
    // min(backoffCap, backoffBase * 2^n).
    std::chrono::milliseconds backoffBase{100};
    std::chrono::milliseconds backoffCap{20000};
    // Only tests of a store on loopback turn these off; production keeps both checks.
    bool verifyPeer = true;
    bool verifyHost = true;
};

struct Request {
    std::string method = "GET";
    // Absolute http or https URL, already percent-encoded.
    std::string url;
    Headers headers;
    // Resent whole on a retry, so it must stay valid for the call.
    std::string_view body;
    // Called before every attempt (the first included) to add headers that depend on the
    // moment of sending, such as a signature over the date.
    std::function<void(Request&)> prepare;
};

struct Response {
    long status = 0;
    // Names in lower case, in the order received.
    Headers headers;
    std::string body;
    // The numeric address of the peer that answered.
    std::string remoteAddress;
    int attempts = 0;

    // The first header of that (lower-case) name, or empty.
    std::string header(std::string_view name) const;
};

// No response came: connection refused, time-out, TLS failure... `what()` is libcurl's text
// with the host; it never contains request headers.
class TransportError : public std::runtime_error {
public:
    TransportError(int curlCode, std::string const& message, std::string remoteAddress, int attempts)
        : std::runtime_error(message), curlCode(curlCode), remoteAddress(std::move(remoteAddress)),
          attempts(attempts) {}
    int curlCode;
    std::string remoteAddress;
    int attempts;
};

// Where a part of a response body goes: its bytes [at, at + into.size()) land in `into`.
struct Scatter {
    std::size_t at = 0;
    std::span<char> into;
};

// Whether a response of this status is tried again.
bool retryableStatus(long status);

class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    Options const& options() const;

    // Sends the request, retrying as the options say; the last response is returned whatever
    // its status. Throws TransportError when no attempt got a response, and the certificate
    // bundle's error when an https URL finds none. Safe for concurrent calls.
    Response send(Request request) const;

    // As send, with the response body written into `into` (a ranged read): the body's bytes
    // beyond its size fail the call. Response::body stays empty; the count delivered is
    // returned through `delivered`.
    Response sendInto(Request request, std::span<char> into, std::size_t& delivered) const;

    // As sendInto, with the body scattered over several buffers: one ranged read that serves
    // requests lying side by side in the object, each buffer filled straight from the wire.
    // The pieces go in ascending order without overlap; the body's bytes between them are
    // dropped, and bytes beyond the last fail the call. `delivered` counts the body's bytes
    // received, dropped ones included.
    Response sendScattered(Request request, std::span<Scatter const> pieces, std::size_t& delivered) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace shims::http
