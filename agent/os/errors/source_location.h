#pragma once

// Where an error was made: the file and line an Error records among its details.

#include <cstdint>

namespace zorv {

struct source_location {
    char const* file = "";
    char const* function = "";
    std::uint32_t line = 0;

    // As a default argument, the builtins take the caller's position.
    static constexpr source_location current(char const* file = __builtin_FILE(),
                                             char const* function = __builtin_FUNCTION(),
                                             std::uint32_t line = __builtin_LINE()) noexcept {
        return source_location{file, function, line};
    }
};

} // namespace zorv

// The location of the code that names it; also usable as a default argument.
#define ZORV_HERE (::zorv::source_location::current())
