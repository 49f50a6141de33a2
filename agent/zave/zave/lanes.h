#pragma once

// Lanes as the tunnel and its server keep them: where a lane's connections leave the tunnel on
// this side (a TCP target or a unix-socket path) and where the peer accepts them (a port or a
// socket name), with their text forms for log lines and the Vuro messages. No Asio here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace zave {

// Host, port, and a name that only tunnel targets use (the TLS server name); an exit ignores it.
using TcpTarget = std::tuple<std::string, std::uint16_t, std::string>;
using Target = std::variant<TcpTarget, std::filesystem::path>;
using Remote = std::variant<std::uint16_t, std::string>;
using Lane = std::pair<Target, Remote>;

// A path between double quotes, with each double quote and backslash escaped.
inline std::string quoted(std::string const& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// "host:port" for a TCP target (its name left out), the quoted path for a unix one.
inline std::string describe(Target const& target) {
    if (auto const* t = std::get_if<TcpTarget>(&target))
        return std::get<0>(*t) + ":" + std::to_string(std::get<1>(*t));
    return quoted(std::get<std::filesystem::path>(target).string());
}

inline std::string describe(Remote const& remote) {
    if (auto const* p = std::get_if<std::uint16_t>(&remote)) return std::to_string(*p);
    return std::get<std::string>(remote);
}

inline bool isEphemeral(Remote const& remote) {
    auto const* p = std::get_if<std::uint16_t>(&remote);
    return p && *p == 0;
}

} // namespace zave
