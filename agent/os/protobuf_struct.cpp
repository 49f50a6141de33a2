#include "os/protobuf_struct.h"

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

namespace google::protobuf {

void from_json(nlohmann::json const& json, Struct& message) {
    auto& fields = *message.mutable_fields();
    for (auto const& item : json.items()) {
        Value value;
        from_json(item.value(), value);
        fields[item.key()] = std::move(value);
    }
}

void from_json(nlohmann::json const& j, Value& message) {
    using nlohmann::json;
    switch (j.type()) {
    case json::value_t::null:
        message.set_null_value(NULL_VALUE);
        break;
    case json::value_t::object:
        from_json(j, *message.mutable_struct_value());
        break;
    case json::value_t::array: {
        auto& list = *message.mutable_list_value();
        for (auto const& element : j) from_json(element, *list.add_values());
        break;
    }
    case json::value_t::string:
        message.set_string_value(j.get_ref<std::string const&>());
        break;
    case json::value_t::boolean:
        message.set_bool_value(j.get<bool>());
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        message.set_number_value(j.get<double>());
        break;
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
}

} // namespace google::protobuf
