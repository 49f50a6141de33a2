#include "os/url.h"

#include <algorithm>
#include <cctype>

#include "os/errors/error.h"

namespace zorv {

namespace {

bool iequals(std::string const& a, char const* b) {
    std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

zorv::Error malformed(std::string const& url, std::string const& why, zorv::source_location where) {
    zorv::Error e(zorv::proto::errc::BAD_PARAMETER, std::error_code(), "Malformed URL: " + why,
                  zorv::proto::Error::SEV_ERROR, where);
    e.details()["url"] = url;
    return e;
}

bool validScheme(std::string const& s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool validRegName(std::string const& host) {
    static const std::string allowed = "-._~!$&'()*+,;=%";
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos ||
               c >= 0x80;
    });
}

bool validIpLiteral(std::string const& host) {
    // IPv6 (with an embedded IPv4 tail or a percent-encoded zone) or the IPvFuture form.
    if (host.find(':') == std::string::npos) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == ':' || c == '.' || c == '%' || c == 'v' || c == 'V' ||
               std::isalnum(c) || c == '-' || c == '_' || c == '~';
    });
}

}  // namespace

std::string maskUrl(std::string const& url) {
    std::size_t const at = url.rfind('@');
    if (at == std::string::npos) return url;
    std::size_t const sep = url.find("://");
    std::string prefix;
    if (sep != std::string::npos && sep < at && url.find_first_of("@:", 0) == sep) prefix = url.substr(0, sep + 3);
    return prefix + "***" + url.substr(at);
}

ex::expected<ParseUrlResults> tryParseUrl(std::string const& url) {
    // Masked before any error can be made from it.
    std::string const shown = maskUrl(url);
    std::size_t sep = url.find("://");
    if (sep == std::string::npos) return malformed(shown, "no \"://\"", ZORV_HERE);
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return malformed(shown, "blank or control character", ZORV_HERE);

    ParseUrlResults r;
    std::string scheme = url.substr(0, sep);
    if (!validScheme(scheme)) return malformed(shown, "bad scheme", ZORV_HERE);
    r.scheme = iequals(scheme, "http") ? Scheme::Http : iequals(scheme, "https") ? Scheme::Https
                                                                                : Scheme::Unknown;

    std::size_t start = sep + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);

    std::size_t at = authority.find('@');
    if (at != std::string::npos)
        return malformed(shown, "user information is not accepted", ZORV_HERE);

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return malformed(shown, "unclosed \"[\"", ZORV_HERE);
        r.host = authority.substr(1, close - 1);
        if (!validIpLiteral(r.host)) return malformed(shown, "bad IP literal", ZORV_HERE);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return malformed(shown, "text after \"]\"", ZORV_HERE);
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.find(':');
        r.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (!validRegName(r.host)) return malformed(shown, "bad host", ZORV_HERE);
    }
    if (r.host.empty()) return malformed(shown, "no host", ZORV_HERE);

    r.port = r.scheme == Scheme::Http ? 80 : r.scheme == Scheme::Https ? 443 : 0;
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c); }))
            return malformed(shown, "bad port", ZORV_HERE);
        int port = std::stoi(portText);
        if (port < 1 || port > 65535) return malformed(shown, "port out of range", ZORV_HERE);
        r.port = port;
    }

    std::size_t pos = end;
    std::size_t q = url.find_first_of("?#", pos);
    r.path = url.substr(pos, (q == std::string::npos ? url.size() : q) - pos);
    if (q != std::string::npos && url[q] == '?') {
        std::size_t h = url.find('#', q);
        r.query = url.substr(q + 1, (h == std::string::npos ? url.size() : h) - q - 1);
        q = h;
    }
    if (q != std::string::npos) r.fragment = url.substr(q + 1);
    return r;
}

ParseUrlResults parseUrl(std::string const& url) {
    auto parsed = tryParseUrl(url);
    if (!parsed) throw parsed.error();
    return std::move(*parsed);
}

std::string makeUrl(ParseUrlResults const& parts) {
    std::string url = parts.scheme == Scheme::Https ? "https://" : "http://";
    if (parts.host.find(':') != std::string::npos)
        url += "[" + parts.host + "]";
    else
        url += parts.host;
    int defaultPort = parts.scheme == Scheme::Http ? 80 : parts.scheme == Scheme::Https ? 443 : 0;
    if (parts.port != 0 && parts.port != defaultPort) url += ":" + std::to_string(parts.port);
    url += parts.path;
    if (!parts.query.empty()) url += "?" + parts.query;
    return url;
}

}  // namespace zorv
