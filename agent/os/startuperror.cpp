#include "os/startuperror.h"

#include <cstdio>

#include "os/errors/error.h"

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

void printStartupError(std::string const& program, Error const& error) {
    std::string const line = program + ": " + oneLine(error) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace zorv
