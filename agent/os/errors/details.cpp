/*
 * Moves error details between the in-memory map, protobuf maps and JSON, and turns typed values
 * into the text the map stores. The adders all end in set(), which overwrites, so the last value
 * written under a key wins. Only the constructor filters out the system keys; the writers copy
 * whatever the map holds.
 */
#include "os/errors/details.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "os/uuid.h"

namespace zorv {

namespace {
bool isSystemKey(std::string const& key) {
    return key == "system_code" || key == "system_category" || key == "system_message";
}
} // namespace

Details::Details(google::protobuf::Map<std::string, std::string> const& message) {
    for (auto const& [key, value] : message) {
        if (!isSystemKey(key)) m_map.emplace(key, value);
    }
}

// Entries of the right-hand side win: {path: a} += {path: b} leaves {path: b}. Adding a map to
// itself inserts nothing, as every key already exists.
Details& Details::operator+=(Details const& other) {
    for (auto const& [key, value] : other.m_map) m_map[key] = value;
    return *this;
}

Details Details::operator+(Details const& other) const {
    Details result(*this);
    result += other;
    return result;
}

void Details::toMessage(google::protobuf::Map<std::string, std::string>& message) const {
    for (auto const& [key, value] : m_map) message[key] = value;
}

void Details::to_json(nlohmann::json& j) const {
    for (auto const& [key, value] : m_map) {
        // A value that is neither null nor an object raises the JSON library's type error.
        j[key] = value;
    }
}

Details& Details::why(char const* v) {
    if (v == nullptr) throw std::logic_error("Details::why given a null pointer");
    return set("why", v);
}

Details& Details::why(google::protobuf::StringPiece v) {
    // A piece with a null data pointer becomes an empty string, unlike the char const* overload,
    // which throws. The size is passed on because a piece need not end in a zero byte.
    return set("why", v.data() == nullptr ? std::string() : std::string(v.data(), v.size()));
}

Details& Details::json(nlohmann::json const& v) { return set("json", v.dump()); }

Details& Details::add(std::string const& key, UUID const& v) { return set(key, to_string(v)); }

template <typename Int>
Details& Details::add(std::string const& key, Int v) {
    return set(key, std::to_string(v));
}

// The template's body is visible only in this source file, so these two instantiations are what
// callers link to. Another integer type would compile against the header but fail to link until it
// is added here.
template Details& Details::add<std::int64_t>(std::string const&, std::int64_t);
template Details& Details::add<std::uint64_t>(std::string const&, std::uint64_t);

} // namespace zorv
