#pragma once

// JSON into google.protobuf.Struct and Value. Declared in protobuf's namespace so that the
// JSON library's get_to finds them by argument-dependent lookup.

#include <nlohmann/json_fwd.hpp>

namespace google::protobuf {

class Struct;
class Value;

// Every item of the value (members by name, array elements by index text, a scalar under the
// empty key) becomes a field, replacing one of the same name.
void from_json(nlohmann::json const& json, Struct& message);
// Numbers of every kind become doubles; a byte array leaves the value as it was.
void from_json(nlohmann::json const& json, Value& message);

} // namespace google::protobuf
