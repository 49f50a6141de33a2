/*
 * Builds the Authorization header value of an AWS Signature Version 4 request. canonicalRequest
 * turns an Input into one fixed text, stringToSign hashes that text and puts time and scope before
 * it, and authorization signs the result with a key derived from the secret. Scope and header
 * names appear both in the signed text and in the clear; each comes from one helper, so the two
 * places agree. Nothing is kept between calls.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace Aws::Auth::SigV4 {

namespace {

std::string hex(unsigned char const* data, size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: byte 0x4F gives "4f". Signature and hashes must be lowercase, unlike
        // the escapes of uriEncode.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// HMAC-SHA256 into a zeroing string: the derived signing keys are as secret as the key.
zorv::secure_string hmac(std::string_view key, std::string_view data) {
    zorv::secure_string out(32, '\0');
    unsigned int length = 32;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
              data.size(), reinterpret_cast<unsigned char*>(out.data()), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Leading and trailing blanks go, inner runs of blanks become one.
std::string trimAll(std::string const& value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish: "  a \t b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::pair<std::string, std::string> headerLists(Input const& input) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto const& [name, value] : input.headers) headers.emplace_back(lower(name), trimAll(value));
    // Sorting follows the lowering of names, since the order must be that of the lowercase names.
    // A stable sort leaves equal names in their input order.
    std::stable_sort(headers.begin(), headers.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::string canonical, signedNames;
    for (auto const& [name, value] : headers) {
        canonical += name + ":" + value + "\n";
        if (!signedNames.empty()) signedNames += ";";
        signedNames += name;
    }
    return {canonical, signedNames};
}

std::string scope(Input const& input) {
    // The first eight characters of the timestamp are its day, so it must have the form that
    // timestamp() makes.
    return input.timestamp.substr(0, 8) + "/" + input.region + "/" + input.service + "/aws4_request";
}

}  // namespace

std::string uriEncode(std::string const& text, bool keepSlash) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // With keepSlash false, "a b/c" becomes "a%20b%2Fc"; with true the slash stays. Multi-byte
        // UTF-8 is escaped byte by byte.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
    return hex(digest, sizeof digest);
}

std::string timestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

std::string canonicalRequest(Input const& input) {
    std::vector<std::pair<std::string, std::string>> query;
    for (auto const& [name, value] : input.query) query.emplace_back(uriEncode(name, false), uriEncode(value, false));
    // Pairs are sorted after encoding, by name and then by value, because the order is defined on
    // the encoded text.
    std::sort(query.begin(), query.end());
    std::string queryText;
    for (auto const& [name, value] : query) {
        if (!queryText.empty()) queryText += "&";
        queryText += name + "=" + value;
    }
    auto [canonicalHeaders, signedNames] = headerLists(input);
    // The path goes in as given, so it must already be encoded as it is sent. canonicalHeaders
    // ends each line itself; the extra newline makes the blank line before the names.
    return input.method + "\n" + (input.path.empty() ? "/" : input.path) + "\n" + queryText + "\n" + canonicalHeaders +
           "\n" + signedNames + "\n" + input.payloadHash;
}

std::string stringToSign(Input const& input) {
    return "AWS4-HMAC-SHA256\n" + input.timestamp + "\n" + scope(input) + "\n" + sha256Hex(canonicalRequest(input));
}

std::string authorization(Input const& input, std::string const& accessKeyId, zorv::secure_string const& secretKey) {
    zorv::secure_string seed("AWS4");
    seed += secretKey;
    // Each key signs the next part of the scope: day, region, service, then the fixed ending. The
    // order must match scope().
    auto dateKey = hmac({seed.data(), seed.size()}, input.timestamp.substr(0, 8));
    auto regionKey = hmac({dateKey.data(), dateKey.size()}, input.region);
    auto serviceKey = hmac({regionKey.data(), regionKey.size()}, input.service);
    auto signingKey = hmac({serviceKey.data(), serviceKey.size()}, "aws4_request");
    // The raw 32 bytes of the signature become 64 hex digits below.
    auto signature = hmac({signingKey.data(), signingKey.size()}, stringToSign(input));
    return "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + scope(input) +
           ",SignedHeaders=" + headerLists(input).second +
           ",Signature=" + hex(reinterpret_cast<unsigned char const*>(signature.data()), signature.size());
}

}  // namespace Aws::Auth::SigV4
