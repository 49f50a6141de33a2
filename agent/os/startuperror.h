// The last word of a program that ends on a start-up error: one line on standard error,
// whatever the log settings (the journal, where the log goes by default, is not where a user
// who just started a program looks).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace zorv {

class Error;

// "MESSAGE: CODE (key: value, ...)", without the source locations and the back trace.
std::string oneLine(Error const& error);

// Writes "PROGRAM: " and the error's one line to standard error.
void printStartupError(std::string const& program, Error const& error);

// Whether the error says that the peer of a call could not be reached at all.
bool unreachable(Error const& error);

// The line a tool's error report leads with, so that a user reads the cause before the
// details: "PROGRAM: cannot reach PEER (CAUSE)" when the peer was not reached (PEER as "the
// agent at localhost:40051"; "the agent" when empty), else "PROGRAM: " and the error's one
// line. Ends in a newline.
std::string toolErrorLine(std::string const& program, Error const& error, std::string const& peer = {});

// Why a local tool cannot read the settings file at `path`: none when it can; ENOENT or
// ENOTDIR when there is none (the missing settings); else the system's reason, such as EACCES
// for a file of root's that another account may not read.
std::error_code settingsReadError(std::filesystem::path const& path);

// Whether `why` (from settingsReadError) says that there is no settings file at all.
bool settingsMissing(std::error_code const& why);

// The line of a local tool that found the settings file but could not read it: "PROGRAM:
// cannot read PATH: permission denied", and who may read it. Ends in a newline.
std::string unreadableSettingsLine(std::string const& program, std::string const& path, std::error_code const& why);

}  // namespace zorv
