/*
 * Builds a disk file name from an image's id, model and serial. The result depends on nothing but
 * the arguments, so separate callers passing the same image, extension and suffix arrive at the
 * same name.
 */
#include "provider/vmware/virtualdiskutil.h"

#include <fmt/format.h>

namespace zorv {

namespace {

std::string sanitise(std::string text) {
    // Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes two underscores.
    for (auto& c : text) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!keep) c = '_';
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty when the text is not an even run of hex digits.
std::string hexDecode(std::string const& text) {
    if (text.size() % 2 != 0) return {};
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // One bad digit discards the whole result, so a serial is never half decoded.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string attribute(proto::storage::Image const& image, std::string const& key) {
    auto const& attributes = image.attributes().attributes();
    auto it = attributes.find(key);
    // An attribute that is present but empty stays empty; the fallback covers absence only.
    return it == attributes.end() ? std::string("unknown") : it->second;
}

}  // namespace

std::string virtualDiskFileNameFromImage(proto::storage::Image const& image,
                                         std::string const& extension, std::string const& suffix) {
    auto model = sanitise(attribute(image, "disk_model"));
    auto serial = attribute(image, "disk_serial");
    if (!serial.empty()) {
        // "4142" becomes "AB". The fallback "unknown" has seven characters, an odd length, so it
        // passes through undecoded.
        if (auto decoded = hexDecode(serial); !decoded.empty()) serial = decoded;
    }
    serial = sanitise(serial);
    auto id = image.id().value().substr(0, 8);
    auto suffixPart = suffix.empty() ? std::string() : "_" + suffix;
    return fmt::format("{}_{}_{}{}{}", id, model, serial, suffixPart, extension);
}

}  // namespace zorv
