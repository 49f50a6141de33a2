#pragma once

// The named facts of an error: a text-to-text map in key order whose keys are the system's
// vocabulary of error details. Each adder writes the key named after it ("resumeOffset" ->
// "resume_offset") and returns the map, so that calls chain.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <google/protobuf/map.h>
#include <google/protobuf/stubs/stringpiece.h>
#include <nlohmann/json_fwd.hpp>

namespace zorv {

class UUID;

class Details {
public:
    using Map = std::map<std::string, std::string>;
    using const_iterator = Map::const_iterator;
    using iterator = Map::iterator;
    using value_type = Map::value_type;

    Details() = default;
    // Leaves out "system_code", "system_category" and "system_message": they carry an error's
    // system code between processes and belong to the error's own conversion.
    explicit Details(google::protobuf::Map<std::string, std::string> const& message);

    bool has(std::string const& key) const { return m_map.count(key) != 0; }
    std::string const& at(std::string const& key) const { return m_map.at(key); }
    std::string& operator[](std::string const& key) { return m_map[key]; }

    Details& operator+=(Details const& other);
    Details operator+(Details const& other) const;

    // Writes every entry, replacing same keys; other entries of the target stay.
    void toMessage(google::protobuf::Map<std::string, std::string>& message) const;
    // One string member per entry; an empty map leaves the value as it is.
    void to_json(nlohmann::json& j) const;

    bool empty() const noexcept { return m_map.empty(); }
    std::size_t size() const noexcept { return m_map.size(); }
    const_iterator begin() const noexcept { return m_map.begin(); }
    const_iterator end() const noexcept { return m_map.end(); }
    const_iterator find(std::string const& key) const { return m_map.find(key); }
    std::size_t erase(std::string const& key) { return m_map.erase(key); }
    Map const& map() const noexcept { return m_map; }

    bool operator==(Details const& other) const = default;

    // Text.
    Details& address(std::string const& v) { return set("address", v); }
    Details& arguments(std::string const& v) { return set("arguments", v); }
    Details& bucket(std::string const& v) { return set("bucket", v); }
    Details& compression(std::string const& v) { return set("compression", v); }
    Details& device(std::string const& v) { return set("device", v); }
    Details& driver(std::string const& v) { return set("driver", v); }
    Details& filename(std::string const& v) { return set("filename", v); }
    Details& host(std::string const& v) { return set("host", v); }
    Details& id(std::string const& v) { return set("id", v); }
    Details& imageState(std::string const& v) { return set("image_state", v); }
    Details& json(std::string const& v) { return set("json", v); }
    Details& key(std::string const& v) { return set("key", v); }
    Details& message(std::string const& v) { return set("message", v); }
    Details& method(std::string const& v) { return set("method", v); }
    Details& name(std::string const& v) { return set("name", v); }
    Details& output(std::string const& v) { return set("output", v); }
    Details& path(std::string const& v) { return set("path", v); }
    Details& server(std::string const& v) { return set("server", v); }
    Details& serviceName(std::string const& v) { return set("service_name", v); }
    Details& source(std::string const& v) { return set("source", v); }
    Details& url(std::string const& v) { return set("url", v); }
    Details& value(std::string const& v) { return set("value", v); }
    Details& what(std::string const& v) { return set("what", v); }
    Details& why(std::string const& v) { return set("why", v); }
    Details& actual(std::string const& v) { return set("actual", v); }
    Details& expected(std::string const& v) { return set("expected", v); }
    // A null pointer is a logic error; nothing is written.
    Details& why(char const* v);
    Details& why(google::protobuf::StringPiece v);
    // String literals are text, not paths.
    Details& path(char const* v) { return set("path", std::string(v)); }
    Details& json(char const* v) { return set("json", std::string(v)); }
    Details& id(char const* v) { return set("id", std::string(v)); }
    Details& value(char const* v) { return set("value", std::string(v)); }
    Details& actual(char const* v) { return set("actual", std::string(v)); }
    Details& expected(char const* v) { return set("expected", std::string(v)); }

    // Paths, as their native text.
    Details& path(std::filesystem::path const& v) { return set("path", v.native()); }
    Details& path1(std::filesystem::path const& v) { return set("path1", v.native()); }
    Details& path2(std::filesystem::path const& v) { return set("path2", v.native()); }

    // A JSON value, compactly serialised; invalid UTF-8 throws before anything is written.
    Details& json(nlohmann::json const& v);

    // UUIDs, in their 36-character text form.
    Details& id(UUID const& v) { return add("id", v); }
    Details& nodeId(UUID const& v) { return add("node_id", v); }
    Details& imageId(UUID const& v) { return add("image_id", v); }
    Details& endpointId(UUID const& v) { return add("endpoint_id", v); }
    Details& recoveryPointId(UUID const& v) { return add("recovery_point_id", v); }
    Details& parentId(UUID const& v) { return add("parent_id", v); }
    Details& oldParentId(UUID const& v) { return add("old_parent_id", v); }
    Details& backendId(UUID const& v) { return add("backend_id", v); }
    Details& chainId(UUID const& v) { return add("chain_id", v); }
    Details& jobId(UUID const& v) { return add("job_id", v); }

    // Signed 64-bit numbers.
    Details& offset(std::int64_t v) { return add("offset", v); }
    Details& size(std::int64_t v) { return add("size", v); }
    Details& length(std::int64_t v) { return add("length", v); }
    Details& resumeOffset(std::int64_t v) { return add("resume_offset", v); }
    Details& expectedOffset(std::int64_t v) { return add("expected_offset", v); }
    Details& objectIndex(std::int64_t v) { return add("object_index", v); }
    Details& blockIndex(std::int64_t v) { return add("block_index", v); }
    Details& blockSize(std::int64_t v) { return add("block_size", v); }
    Details& parentSize(std::int64_t v) { return add("parent_size", v); }
    Details& state(std::int64_t v) { return add("state", v); }
    Details& errorCode(std::int64_t v) { return add("error_code", v); }

    // Signed 32-bit numbers.
    Details& port(std::int32_t v) { return add("port", static_cast<std::int64_t>(v)); }
    Details& exitCode(std::int32_t v) { return add("exit_code", static_cast<std::int64_t>(v)); }
    Details& value(std::int32_t v) { return add("value", static_cast<std::int64_t>(v)); }

    // Unsigned 64-bit numbers.
    Details& actual(std::uint64_t v) { return add("actual", v); }
    Details& expected(std::uint64_t v) { return add("expected", v); }

    Details& add(std::string const& key, UUID const& v);
    // Instantiated for std::int64_t and std::uint64_t.
    template <typename Int>
    Details& add(std::string const& key, Int v);

private:
    Details& set(std::string const& key, std::string const& v) {
        m_map[key] = v;
        return *this;
    }

    Map m_map;
};

extern template Details& Details::add<std::int64_t>(std::string const&, std::int64_t);
extern template Details& Details::add<std::uint64_t>(std::string const&, std::uint64_t);

} // namespace zorv
