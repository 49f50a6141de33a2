// The last word of a program that ends on a start-up error: one line on standard error,
// whatever the log settings (the journal, where the log goes by default, is not where a user
// who just started a program looks).
#pragma once

#include <string>

namespace zorv {

class Error;

// "MESSAGE: CODE (key: value, ...)", without the source locations and the back trace.
std::string oneLine(Error const& error);

// Writes "PROGRAM: " and the error's one line to standard error.
void printStartupError(std::string const& program, Error const& error);

}  // namespace zorv
