// Signature Version 4 of S3 requests (HMAC-SHA256 over the canonical request).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "os/zallocator.h"

namespace Aws::Auth::SigV4 {

struct Input {
    std::string method;
    // Already percent-encoded path, as sent.
    std::string path;
    // Decoded query parameters; a parameter without a value has an empty one.
    std::vector<std::pair<std::string, std::string>> query;
    // Every header that is signed, the host included; names in any case.
    std::vector<std::pair<std::string, std::string>> headers;
    // Hex SHA-256 of the payload, or "UNSIGNED-PAYLOAD".
    std::string payloadHash;
    std::string region;
    std::string service = "s3";
    // "YYYYMMDDTHHMMSSZ"
    std::string timestamp;
};

std::string canonicalRequest(Input const& input);
std::string stringToSign(Input const& input);
// The value of the Authorization header.
std::string authorization(Input const& input, std::string const& accessKeyId, zorv::secure_string const& secretKey);

// "YYYYMMDDTHHMMSSZ" of a time.
std::string timestamp(std::chrono::system_clock::time_point when);
// RFC 3986 percent-encoding: everything but letters, digits and -._~ (and '/' when kept).
std::string uriEncode(std::string const& text, bool keepSlash);
std::string sha256Hex(std::string_view data);

}  // namespace Aws::Auth::SigV4
