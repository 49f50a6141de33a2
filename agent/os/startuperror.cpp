#include "os/startuperror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "os/errors/error.h"
#include "os/errors/proto_category.h"

namespace zorv {

std::string oneLine(Error const& error) {
    std::string line = error.what();
    auto append = [&line](std::string const& text) {
        if (text.empty() || line.find(text) != std::string::npos) return;
        line += line.empty() ? text : ": " + text;
    };
    append(error.code().message());
    if (error.systemCode() && error.systemCode() != error.code()) append(error.systemCode().message());
    std::string facts;
    for (auto const& [key, value] : error.details()) {
        // Locations, the gRPC core's own trace and the C++ method are for the log, not the user.
        if (key.rfind("source_location", 0) == 0 || key == "what" || key == "debug_error_string" ||
            key == "method" || value.empty())
            continue;
        if (line.find(value) != std::string::npos) continue;
        if (!facts.empty()) facts += ", ";
        facts += key + ": " + value;
    }
    if (!facts.empty()) line += " (" + facts + ")";
    for (auto& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

bool unreachable(Error const& error) {
    return error.code() == proto::make_error_code(proto::errors::GRPC_UNAVAILABLE);
}

std::string toolErrorLine(std::string const& program, Error const& error, std::string const& peer) {
    if (!unreachable(error)) {
        // A plain exception comes with a text of its own and the code UNKNOWN, which tells
        // the user nothing.
        bool const bare = error.code() == proto::make_error_code(proto::errors::UNKNOWN) && *error.what();
        std::string line = bare ? std::string(error.what()) : oneLine(error);
        for (auto& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        return program + ": " + line + "\n";
    }
    // gRPC's text nests its causes ("failed to connect to all addresses; last error: UNKNOWN:
    // ipv4:127.0.0.1:1: Failed to connect to remote host: Connection refused"): the innermost
    // one is what the user can act on.
    std::string cause = error.what();
    if (auto const colon = cause.rfind(": "); colon != std::string::npos) cause = cause.substr(colon + 2);
    for (auto& c : cause)
        if (c == '\n' || c == '\r') c = ' ';
    std::string line = program + ": cannot reach " + (peer.empty() ? std::string("the agent") : peer);
    if (!cause.empty()) line += " (" + cause + ")";
    return line + "\n";
}

std::error_code settingsReadError(std::filesystem::path const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    // A folder opens, but does not read.
    char byte;
    std::error_code why;
    if (::read(fd, &byte, 1) < 0) why = {errno, std::system_category()};
    ::close(fd);
    return why;
}

bool settingsMissing(std::error_code const& why) {
    return why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory;
}

std::string unreadableSettingsLine(std::string const& program, std::string const& path, std::error_code const& why) {
    std::string cause = why.message();
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return program + ": cannot read " + path + ": " + cause + "; run " + program +
           " as root or as the agent's own user\n";
}

void printStartupError(std::string const& program, Error const& error) {
    std::string const line = program + ": " + oneLine(error) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace zorv
