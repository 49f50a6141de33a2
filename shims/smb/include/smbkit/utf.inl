// UTF-8 <-> UTF-16, written out so that secret text can land in wiping strings directly.
#pragma once

#include <stdexcept>

namespace smbkit {

template <typename Out>
Out toUtf16(std::string_view in) {
    Out out;
    out.reserve(in.size());
    auto byte = [&](std::size_t i) -> uint32_t {
        if (i >= in.size()) throw std::range_error("Truncated UTF-8 sequence");
        auto b = static_cast<unsigned char>(in[i]);
        if ((b & 0xC0) != 0x80) throw std::range_error("Invalid UTF-8 continuation byte");
        return b & 0x3F;
    };
    for (std::size_t i = 0; i < in.size();) {
        auto b = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = ((b & 0x1Fu) << 6) | byte(i + 1);
            if (cp < 0x80) throw std::range_error("Overlong UTF-8 sequence");
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = ((b & 0x0Fu) << 12) | (byte(i + 1) << 6) | byte(i + 2);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) throw std::range_error("Invalid UTF-8 sequence");
            i += 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = ((b & 0x07u) << 18) | (byte(i + 1) << 12) | (byte(i + 2) << 6) | byte(i + 3);
            if (cp < 0x10000 || cp > 0x10FFFF) throw std::range_error("Invalid UTF-8 sequence");
            i += 4;
        } else {
            throw std::range_error("Invalid UTF-8 lead byte");
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

template <typename Out>
Out toUtf8(std::u16string_view in) {
    Out out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                throw std::range_error("Unpaired UTF-16 surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw std::range_error("Unpaired UTF-16 surrogate");
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace smbkit
