#pragma once

// Small text helpers shared by every subsystem.

#include <array>
#include <cstdint>
#include <string>

// strncmp over the prefix's length: comparison stops at a NUL in both.
bool startsWith(char const* text, char const* prefix);
bool startsWith(std::string const& text, std::string const& prefix);

// printf-style formatting; throws std::runtime_error when formatting fails.
std::string formatString(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Finds the first "A.B[.C[.D]]" anywhere in text and stores its numbers; numbers the text
// does not give are stored as 0. False (and out untouched) when there is no match; a number
// above 2147483647 throws std::out_of_range.
bool parseDottedDecimal(std::string const& text, std::array<std::uint32_t, 4>& out);

namespace zorv::util {

// Keeps the head and tail of text around the ellipsis so the result fits limit. A limit
// shorter than the ellipsis, for a text longer than the limit, throws std::out_of_range.
std::string midAbbrString(std::string const& text, std::uint64_t limit,
                          std::string ellipsis = "...");

// Numbers like "1", "+001", "-0", or the words "true"/"false" in any case; anything else is
// false.
bool toBool(std::string const& text);
// "TRUE" or "FALSE".
std::string fromBool(bool value);

} // namespace zorv::util
