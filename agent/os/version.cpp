#include "os/version.h"

#include <climits>
#include <ostream>
#include <regex>
#include <tuple>

#include "common.pb.h"
#include "os/log/log.h"

#ifndef ZORV_VERSION
#define ZORV_VERSION "4.7.274"
#endif
#ifndef ZORV_BRANCH
#define ZORV_BRANCH "release/4.7"
#endif
#ifndef ZORV_COMMIT
#define ZORV_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace zorv {

std::int32_t parseVersionToken(std::string const& token) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && token[i] == '-') {
        negative = true;
        ++i;
    }
    std::size_t digitsStart = i;
    long long value = 0;
    bool overflow = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (!overflow) {
            value = value * 10 + (token[i] - '0');
            if (value > static_cast<long long>(INT_MAX) + 1) {
                overflow = true;
            }
        }
    }
    if (!negative && value > INT_MAX) {
        overflow = true;
    }
    if (i == digitsStart || overflow) {
        // The character at which reading stopped: the first one when there were no digits,
        // else the one after them (NUL at the end of the token).
        char bad = i == digitsStart ? (token.empty() ? '\0' : token[0])
                                    : (i < token.size() ? token[i] : '\0');
        log::impl(4, false, "Unexpected character in version string; replacing with a 0 value.",
                  "string", token, "badCharacter", bad);
        return 0;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

Version Version::fromString(std::string const& text) {
    Version v;
    std::regex const pattern(R"((\d+)\.?(\d*)\.?(\d*)(.*))", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        log::impl(4, false, "Unable to parse version string, returning all zeros version: " + text);
        return v;
    }
    std::int32_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        if (match[i + 1].length() > 0) {
            *fields[i] = parseVersionToken(match[i + 1].str());
        }
    }
    v.full = text;
    return v;
}

Version Version::qyreCurrent() {
    return fromString(ZORV_VERSION);
}

VersionExtra Version::qyreCurrentExtra() {
    return VersionExtra{ZORV_BRANCH, "refs/heads/" ZORV_BRANCH, ZORV_COMMIT};
}

std::string Version::toString(VersionFormat format) const {
    int f = static_cast<int>(format);
    if (f == Full) {
        return full;
    }
    std::string text = std::to_string(major);
    if (f > 0) {
        text += "." + std::to_string(minor);
    }
    if (f > 1) {
        text += "." + std::to_string(patch);
    }
    return text;
}

Version::operator proto::Version() const {
    proto::Version message;
    if (valid()) {
        message.set_major(static_cast<std::uint32_t>(major));
        message.set_minor(static_cast<std::uint32_t>(minor));
        message.set_patch(static_cast<std::uint32_t>(patch));
        message.set_full(full);
    } else {
        Version const current = qyreCurrent();
        message.set_major(static_cast<std::uint32_t>(current.major));
        message.set_minor(static_cast<std::uint32_t>(current.minor));
        message.set_patch(static_cast<std::uint32_t>(current.patch));
    }
    return message;
}

std::ostream& operator<<(std::ostream& os, Version const& v) {
    return os << v.toString(Version::Full);
}

bool operator==(Version const& a, Version const& b) {
    return std::tie(a.major, a.minor, a.patch) == std::tie(b.major, b.minor, b.patch);
}
bool operator!=(Version const& a, Version const& b) { return !(a == b); }
bool operator<(Version const& a, Version const& b) {
    return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}
bool operator>(Version const& a, Version const& b) { return b < a; }
bool operator<=(Version const& a, Version const& b) { return !(a > b); }
bool operator>=(Version const& a, Version const& b) { return !(a < b); }

} // namespace zorv
