#pragma once

// A secret option given as "-" is read from one line of standard input, so that it need not
// show in the process list. On a terminal the line is not echoed.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os/zallocator.h"

namespace zorv::tools {

// One line of standard input (without its line end), not echoed when it comes from a terminal.
inline secure_string readSecretLine() {
    termios saved{};
    bool const terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    secure_string line;
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    return line;
}

// The option's value, or for "-" the line read from standard input.
inline std::string readSecretOption(std::string value) {
    if (value != "-") return value;
    auto const line = readSecretLine();
    return std::string(line.begin(), line.end());
}

}  // namespace zorv::tools
