#pragma once

// A secret option given as "-" is read from one line of standard input, so that it need not
// show in the process list. On a terminal the line is not echoed.

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace zorv::tools {

inline std::string readSecretOption(std::string value) {
    if (value != "-") return value;
    termios saved{};
    bool const terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace zorv::tools
