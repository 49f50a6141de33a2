#include "os/stringutils.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <stdio.h>

bool startsWith(char const* text, char const* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool startsWith(std::string const& text, std::string const& prefix) {
    return std::strncmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::string formatString(char const* format, ...) {
    va_list args;
    va_start(args, format);
    char* buffer = nullptr;
    int n = ::vasprintf(&buffer, format, args);
    va_end(args);
    if (n < 0 || buffer == nullptr) {
        throw std::runtime_error(std::string("formatString failed for format: ") + format);
    }
    std::string result(buffer);
    std::free(buffer);
    return result;
}

bool parseDottedDecimal(std::string const& text, std::array<std::uint32_t, 4>& out) {
    static std::regex const pattern(R"(([0-9]+)\.([0-9]+)(?:\.([0-9]+))?(?:\.([0-9]+))?)",
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        return false;
    }
    std::array<std::uint32_t, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (match[i + 1].matched) {
            numbers[i] = static_cast<std::uint32_t>(std::stoi(match[i + 1].str()));
        }
    }
    out = numbers;
    return true;
}

namespace zorv::util {

std::string midAbbrString(std::string const& text, std::uint64_t limit, std::string ellipsis) {
    if (text.size() <= limit) {
        return text;
    }
    if (limit < ellipsis.size()) {
        throw std::out_of_range("midAbbrString: limit " + std::to_string(limit) +
                                " is shorter than the ellipsis");
    }
    std::size_t half = (limit - ellipsis.size()) / 2;
    return text.substr(0, half) + ellipsis + text.substr(text.size() - half);
}

namespace {

// The rule of a lexical cast to bool: zeros, optionally signed, ending in 0 or 1 ("-" only
// before 0).
bool numericBool(std::string const& text, bool& value) {
    if (text.empty()) {
        return false;
    }
    char last = text.back();
    if (last != '0' && last != '1') {
        return false;
    }
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '0') {
            continue;
        }
        if (i == 0 && (c == '+' || (c == '-' && last == '0'))) {
            continue;
        }
        return false;
    }
    value = last == '1';
    return true;
}

} // namespace

bool toBool(std::string const& text) {
    bool value = false;
    if (numericBool(text, value)) {
        return value;
    }
    std::locale locale;
    std::string lower(text);
    for (char& c : lower) {
        c = std::tolower(c, locale);
    }
    std::istringstream in(lower);
    in >> std::boolalpha >> value;
    return !in.fail() && value;
}

std::string fromBool(bool value) {
    return value ? "TRUE" : "FALSE";
}

} // namespace zorv::util
