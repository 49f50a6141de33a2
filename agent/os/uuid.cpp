#include "os/uuid.h"

#include <istream>
#include <ostream>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "os/errors/error.h"

namespace zorv {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 8-4-4-4-12 or 32 digits, optionally braced; the first dash decides the form for the rest.
bool parse(std::string const& text, UUID::Bytes& out) noexcept {
    if (text.empty()) {
        return false;
    }
    std::size_t i = 0;
    bool const braced = text[0] == '{';
    if (braced) {
        ++i;
    }
    bool dashed = false;
    UUID::Bytes bytes{};
    for (std::size_t b = 0; b < 16; ++b) {
        if (b == 4) {
            if (i < text.size() && text[i] == '-') {
                dashed = true;
                ++i;
            }
        } else if (dashed && (b == 6 || b == 8 || b == 10)) {
            if (i >= text.size() || text[i] != '-') {
                return false;
            }
            ++i;
        }
        if (i + 2 > text.size()) {
            return false;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (braced) {
        if (i >= text.size() || text[i] != '}') {
            return false;
        }
        ++i;
    }
    if (i != text.size()) {
        return false;
    }
    out = bytes;
    return true;
}

[[noreturn]] void throwInvalid(std::string const& text) {
    Error error(proto::make_error_code(proto::errc::INVALID_UUID_CONVERSION), "",
                proto::Error::SEV_ERROR,
                source_location{__FILE__, "UUID", static_cast<std::uint32_t>(__LINE__)});
    error.details().source(text);
    throw error;
}

// Swaps the three leading fields between network order and GUID (little-endian) order.
UUID::Bytes swapGuidFields(UUID::Bytes const& in) noexcept {
    UUID::Bytes out = in;
    out[0] = in[3];
    out[1] = in[2];
    out[2] = in[1];
    out[3] = in[0];
    out[4] = in[5];
    out[5] = in[4];
    out[6] = in[7];
    out[7] = in[6];
    return out;
}

UUID fromBoost(boost::uuids::uuid const& u) noexcept {
    unsigned char bytes[16];
    std::copy(u.begin(), u.end(), bytes);
    return UUID::fromSystem(bytes);
}

} // namespace

UUID::UUID(std::string const& text) : m_bytes{} {
    if (!parse(text, m_bytes)) {
        throwInvalid(text);
    }
}

UUID::UUID(proto::UUID const& message) : m_bytes{} {
    if (!message.value().empty()) {
        *this = UUID(message.value());
    }
}

UUID::UUID(win32::UUID const& guid) noexcept : m_bytes(swapGuidFields(guid.m_bytes)) {}

UUID UUID::random() {
    // Each thread owns a Mersenne Twister whose whole state is seeded from the operating
    // system, so ids cannot repeat across threads or machines through a shared short seed.
    thread_local boost::uuids::random_generator_mt19937 generator;
    return fromBoost(generator());
}

UUID UUID::named(UUID const& ns, std::string const& name) {
    boost::uuids::uuid nsId;
    std::copy(ns.m_bytes.begin(), ns.m_bytes.end(), nsId.begin());
    boost::uuids::name_generator_sha1 generator(nsId);
    return fromBoost(generator(name.data(), name.size()));
}

bool UUID::isValid(std::string const& text) noexcept {
    if (text.size() < 32) {
        return false;
    }
    Bytes ignored;
    return parse(text, ignored);
}

UUID UUID::fromSystem(unsigned char* p) noexcept {
    UUID id;
    std::copy(p, p + 16, id.m_bytes.begin());
    return id;
}

UUID::operator proto::UUID() const {
    proto::UUID message;
    message.set_value(to_string(*this));
    return message;
}

std::string to_string(UUID const& id) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t b = 0; b < 16; ++b) {
        text += digits[id.bytes()[b] >> 4];
        text += digits[id.bytes()[b] & 0x0F];
        if (b == 3 || b == 5 || b == 7 || b == 9) {
            text += '-';
        }
    }
    return text;
}

std::string to_string(proto::UUID const& message) {
    return to_string(UUID(message));
}

std::ostream& operator<<(std::ostream& os, UUID const& id) {
    std::ostream::sentry ok(os);
    if (!ok) {
        return os;
    }
    std::ios_base::fmtflags const flags = os.flags();
    char const fill = os.fill();
    std::streamsize const width = os.width();
    std::ios_base::fmtflags const adjust = flags & std::ios_base::adjustfield;
    std::string padding = width > 36 ? std::string(static_cast<std::size_t>(width - 36), fill) : "";
    if (adjust == std::ios_base::right || adjust == std::ios_base::internal) {
        os.rdbuf()->sputn(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
    static char const lower[] = "0123456789abcdef";
    static char const upper[] = "0123456789ABCDEF";
    char const* digits = (flags & std::ios_base::uppercase) ? upper : lower;
    std::string text;
    text.reserve(36);
    for (std::size_t b = 0; b < 16; ++b) {
        text += digits[id.bytes()[b] >> 4];
        text += digits[id.bytes()[b] & 0x0F];
        if (b == 3 || b == 5 || b == 7 || b == 9) {
            text += '-';
        }
    }
    if (os.rdbuf()->sputn(text.data(), 36) != 36) {
        os.setstate(std::ios_base::badbit);
    }
    if (adjust == std::ios_base::left) {
        os.rdbuf()->sputn(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
    os.width(0);
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::istream& operator>>(std::istream& is, UUID& id) {
    std::istream::sentry ok(is);
    if (!ok) {
        return is;
    }
    UUID::Bytes bytes{};
    for (std::size_t b = 0; b < 16; ++b) {
        int nibbles[2];
        for (int& n : nibbles) {
            char c = 0;
            if (!(is >> c)) {
                return is;
            }
            n = hexValue(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            if (n < 0) {
                is.setstate(std::ios_base::failbit);
                return is;
            }
        }
        bytes[b] = static_cast<std::uint8_t>(nibbles[0] << 4 | nibbles[1]);
        if (b == 3 || b == 5 || b == 7 || b == 9) {
            char c = 0;
            if (!(is >> c)) {
                return is;
            }
            if (c != '-') {
                is.setstate(std::ios_base::failbit);
                return is;
            }
        }
    }
    if (is.good()) {
        id = UUID::fromSystem(bytes.data());
    }
    return is;
}

void to_json(nlohmann::json& j, UUID const& id) {
    j = to_string(id);
}

void from_json(nlohmann::json const& j, UUID& id) {
    if (!j.is_string()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be string, but is ") + j.type_name(), &j);
    }
    auto const& text = j.get_ref<std::string const&>();
    id = UUID::isValid(text) ? UUID(text) : UUID::null;
}

std::size_t hash_value(UUID const& id) noexcept {
    std::uint64_t seed = 0;
    for (std::uint8_t b : id.bytes()) {
        seed ^= static_cast<std::uint64_t>(b) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
}

namespace proto {

std::ostream& operator<<(std::ostream& os, UUID const& message) {
    return os << message.value();
}

std::istream& operator>>(std::istream& is, UUID& message) {
    std::string word;
    if (is >> word) {
        message.set_value(word);
    }
    return is;
}

bool operator==(UUID const& a, UUID const& b) {
    zorv::UUID const right(b);
    zorv::UUID const left(a);
    return left == right;
}

} // namespace proto

namespace win32 {

UUID::UUID(zorv::UUID const& id) noexcept : m_bytes(swapGuidFields(id.bytes())) {}

UUID::UUID(proto::UUID const& message) : UUID(zorv::UUID(message)) {}

UUID::UUID(std::string const& text) : UUID(zorv::UUID(text)) {}

UUID::operator proto::UUID() const {
    return static_cast<proto::UUID>(zorv::UUID(*this));
}

std::string to_string(UUID const& guid) {
    return zorv::to_string(zorv::UUID(guid));
}

std::ostream& operator<<(std::ostream& os, UUID const& guid) {
    return os << to_string(guid);
}

} // namespace win32

} // namespace zorv
