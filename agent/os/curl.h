#pragma once

// Thin wrappers around libcurl: its process-wide set-up and percent-encoding.

#include <string>

namespace zorv::curl {

// Brackets all use of libcurl; the one instance below lives for the whole process.
class Global {
public:
    Global();
    ~Global();
    Global(Global const&) = delete;
    Global& operator=(Global const&) = delete;
};

extern Global global;

// Copies a string libcurl returned and frees it; a negative length reads up to the NUL.
std::string convert(char* text, int length);
// Every byte but ASCII letters, digits and -._~ as %XX.
std::string urlencode(std::string const& text);
// Decoded zero bytes are kept.
std::string urldecode(std::string const& text);

}  // namespace zorv::curl
