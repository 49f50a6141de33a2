// The operating-system functions of the codec library: large aligned blocks, UTF-16 texts,
// random bytes and a debug print.
#include "vfs/zbk/qvos/qvos.h"

#include <cstdint>
#include <cstddef>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "os/crypto/crypto.h"

namespace {

// Wraps memory, text conversion, randomness and printing behind a C interface. Both converters
// build their result in a C++ string, then copy it with its terminator into a malloc block that
// the caller owns. Malformed or null text throws, so callers of the text functions must be able to
// handle C++ exceptions, while the allocation and random functions report failure by their result.
constexpr std::size_t kLargeAlignment = 4096;

[[noreturn]] void badUtf16() { throw std::range_error("wstring_convert::to_bytes"); }
// The noreturn mark matters in OSA2W, where the branch that calls this sets neither cp nor more.
[[noreturn]] void badUtf8() { throw std::range_error("wstring_convert::from_bytes"); }

}  // namespace

extern "C" {

void* OSAllocLarge(size_t size) {
    void* p = nullptr;
    // A size of 0 still asks for one byte, so success gives a non-null block that free accepts.
    if (posix_memalign(&p, kLargeAlignment, size ? size : 1) != 0) return nullptr;
    std::memset(p, 0, size);
    return p;
}

void OSFreeLarge(void* block) { std::free(block); }

size_t u16cslen(const uint16_t* text) {
    if (!text) throw std::logic_error("u16cslen: null text");
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

char* OSW2A(const uint16_t* text) {
    if (!text) throw std::logic_error("OSW2A: null text");
    std::string out;
    for (const uint16_t* p = text; *p; ++p) {
        std::uint32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // For a high surrogate at the end, p[1] is the terminating 0 and fails the range test,
            // so nothing past the text is read.
            std::uint32_t lo = p[1];
            if (lo < 0xDC00 || lo > 0xDFFF) badUtf16();
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            ++p;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            badUtf16();
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    char* result = static_cast<char*>(std::malloc(out.size() + 1));
    if (!result) throw std::bad_alloc();
    std::memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

uint16_t* OSA2W(const char* text) {
    if (!text) throw std::logic_error("OSA2W: null text");
    std::u16string out;
    auto p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        std::uint32_t cp;
        int more;
        unsigned char b = *p++;
        if (b < 0x80) {
            cp = b;
            more = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            more = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            more = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            more = 3;
        } else {
            badUtf8();
        }
        for (int i = 0; i < more; ++i) {
            // A sequence cut short meets the terminating 0 here and throws instead of running past
            // the end. E2 82 AC passes and yields 0x20AC.
            if ((*p & 0xC0) != 0x80) badUtf8();
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        // Overlong forms, surrogates and values past the Unicode range are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) badUtf8();
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    auto result = static_cast<uint16_t*>(std::malloc((out.size() + 1) * sizeof(uint16_t)));
    // Null means that the result block could not be allocated; bad text has thrown before this
    // point.
    if (!result) return nullptr;
    std::memcpy(result, out.c_str(), (out.size() + 1) * sizeof(uint16_t));
    return result;
}

bool OSCryptGenRandom(uint32_t length, void* destination) {
    // A larger length would turn negative in the cast to a signed 32-bit value.
    if (length > 0x7FFFFFFFu) return false;
    auto bytes = zorv::crypt::generateRandomBytes(static_cast<std::int32_t>(length));
    if (!bytes) return false;
    std::memcpy(destination, bytes->data(), length);
    return true;
}

void OSDbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // No newline is added, and the arguments must match the format as for printf.
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // extern "C"
