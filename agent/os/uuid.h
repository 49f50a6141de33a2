#pragma once

// The 128-bit identifier of images, points, jobs, nodes, events and errors.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv {

namespace proto {
class UUID;
}

namespace win32 {
class UUID;
}

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID, which stands for "no id".
    static const UUID null;

    constexpr UUID() noexcept : m_bytes{} {}

    // Accepts 8-4-4-4-12 or 32 undashed hex digits, optionally in braces; throws
    // INVALID_UUID_CONVERSION with the rejected text as "source" otherwise.
    explicit UUID(std::string const& text);
    // An empty value is the nil UUID.
    explicit UUID(proto::UUID const& message);
    UUID(win32::UUID const& guid) noexcept;

    // Version 4, from the calling thread's own generator.
    static UUID random();
    // Version 5 (SHA-1) of the name's bytes in namespace ns.
    static UUID named(UUID const& ns, std::string const& name);
    static bool isValid(std::string const& text) noexcept;
    // The sixteen bytes at p, in order.
    static UUID fromSystem(unsigned char* p) noexcept;

    operator proto::UUID() const;

    Bytes const& bytes() const noexcept { return m_bytes; }
    std::uint8_t const* data() const noexcept { return m_bytes.data(); }
    static constexpr std::size_t size() noexcept { return 16; }

    friend bool operator==(UUID const& a, UUID const& b) noexcept { return a.m_bytes == b.m_bytes; }
    friend std::strong_ordering operator<=>(UUID const& a, UUID const& b) noexcept {
        int c = std::memcmp(a.m_bytes.data(), b.m_bytes.data(), 16);
        return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
    }

private:
    Bytes m_bytes;
};

inline constexpr UUID UUID::null{};

std::string to_string(UUID const& id);
// Nil for an empty value; normalises case, braces and dashes; throws on bad text.
std::string to_string(proto::UUID const& message);

// Honours width, fill, adjustment and the upper-case flag.
std::ostream& operator<<(std::ostream& os, UUID const& id);
// Reads the dashed form only; sets failbit and keeps the old value on bad input.
std::istream& operator>>(std::istream& is, UUID& id);

void to_json(nlohmann::json& j, UUID const& id);
// A non-string throws the JSON library's type error 302; a string that is no UUID gives nil.
void from_json(nlohmann::json const& j, UUID& id);

std::size_t hash_value(UUID const& id) noexcept;

namespace proto {
// The stored text, unchecked.
std::ostream& operator<<(std::ostream& os, UUID const& message);
std::istream& operator>>(std::istream& is, UUID& message);
// Compares the parsed values; bad text throws.
bool operator==(UUID const& a, UUID const& b);
} // namespace proto

namespace win32 {

// The same identifier in the Windows GUID byte layout (first three fields little-endian).
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr UUID() noexcept : m_bytes{} {}
    UUID(zorv::UUID const& id) noexcept;
    explicit UUID(proto::UUID const& message);
    explicit UUID(std::string const& text);

    operator proto::UUID() const;

    Bytes const& bytes() const noexcept { return m_bytes; }

    bool operator==(UUID const& other) const noexcept { return m_bytes == other.m_bytes; }
    bool operator==(zorv::UUID const& other) const noexcept { return zorv::UUID(*this) == other; }

private:
    friend class zorv::UUID;
    Bytes m_bytes;
};

std::string to_string(UUID const& guid);
std::ostream& operator<<(std::ostream& os, UUID const& guid);

} // namespace win32

} // namespace zorv

template <>
struct std::hash<zorv::UUID> {
    std::size_t operator()(zorv::UUID const& id) const noexcept { return zorv::hash_value(id); }
};
