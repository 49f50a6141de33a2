#pragma once

// Options of zorv::http::request, kept apart from the Beast headers so that holders of options
// (service discovery, the start-up configuration) stay light.

#include <chrono>
#include <cstdint>
#include <string>

namespace zorv::http {

struct RequestOptions {
    // Follow 301, 302, 303, 307 and 308 (a 304 is an answer, not a redirect).
    bool followRedirects = true;
    // On 301, 429 or 503 with a Retry-After field, wait and send the request again.
    bool retryAfter = true;
    // Retry-After retries still allowed; lowered by one per retry.
    std::int32_t retryAttempts = 3;
    // Upper bound of one Retry-After wait.
    std::chrono::seconds maxRetryAfter{30};
    // Redirects still allowed; one more gives HTTP_ERROR.
    std::int32_t maxRedirects = 10;
    // A silent peer must not hang the caller: each phase has its own bound.
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds handshakeTimeout{30};
    // Bounds writing the request and each read of the response.
    std::chrono::seconds readTimeout{60};
    // PEM certificates trusted besides the system bundle (private CAs, tests).
    std::string extraTrustedPem;
    // False only for a trust-on-first-use fetch whose body is checked by other means (the
    // director's pinned fingerprint); such a session is neither resumed nor kept.
    bool verifyPeer = true;
};

} // namespace zorv::http
