#pragma once

// Splitting URLs into their parts and putting them back together, for HTTP(S) requests.

#include <cstdint>
#include <string>

#include "os/errors/expected.h"

namespace zorv {

struct ParseUrlResults {
    enum Scheme : std::int32_t { Unknown = 0, Http = 1, Https = 2 };

    Scheme scheme = Unknown;
    // Without brackets for an IPv6 literal.
    std::string host;
    // The explicit port, else 80 for Http, 443 for Https, 0 for Unknown.
    std::int32_t port = 0;
    // With its leading slash; empty when the URL has none.
    std::string path;
    std::string query;
    std::string fragment;
};

using Scheme = ParseUrlResults::Scheme;

// scheme "://" authority [path] ["?" query] ["#" fragment]. Userinfo is refused; a port is 1 to
// 65535. Every malformed URL throws BAD_PARAMETER with the detail "url".
ParseUrlResults parseUrl(std::string const& url);
// The same, with a malformed URL's error returned instead of thrown.
ex::expected<ParseUrlResults> tryParseUrl(std::string const& url);

// The URL as it may be shown (errors, logs): whatever stands before its last "@" is replaced by
// "***", since a text whose authority cannot be found may hold credentials anywhere before it;
// only a scheme and its "://" ahead of them stay. A text without "@" is shown as it is.
std::string maskUrl(std::string const& url);

// http:// (or https://), the host (bracketed when it holds ":"), the port unless it is the
// scheme's default, the path and the query. The fragment is not written.
std::string makeUrl(ParseUrlResults const& parts);

}  // namespace zorv
