/*
 * Turns "key=value" lines into a map, trimming each line as a whole before the split, so spaces
 * beside the "=" stay in the key or value.
 */
#include <cctype>
#include <istream>
#include <map>
#include <string>

#include "common/config/config.h"

namespace zorv {

namespace {
std::string trim(std::string const& text) {
    // std::isspace is undefined for negative values other than EOF, which a plain char can hold.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}
} // namespace

std::map<std::string, std::string> parseKeyValue(std::istream&& input) {
    std::map<std::string, std::string> result;
    std::string line;
    while (std::getline(input, line)) {
        // Only a "#" in the first column makes a comment.
        if (!line.empty() && line[0] == '#') continue;
        auto trimmed = trim(line);
        auto eq = trimmed.find('=');
        if (eq == std::string::npos) continue;
        // The first "=" splits: "a=b=c" stores "b=c" under "a". A repeated key keeps its last
        // value.
        result[trimmed.substr(0, eq)] = trimmed.substr(eq + 1);
    }
    return result;
}

} // namespace zorv
