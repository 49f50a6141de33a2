#pragma once

// The control tool's output: aligned tables and the short or long text forms of identifiers,
// byte counts and points in time that every listing shares (the -i, -b and -t switches).

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "os/errors/error.h"
#include "os/uuid.h"

namespace mirrowctl {

// The -b, -i and -t switches: set while the command line is parsed, read by the forms below.
extern bool longBytes;
extern bool longID;
extern bool longTimes;

using Table = std::vector<std::vector<std::string>>;

// Each cell right-aligned in its column's width plus one; nothing for an empty table.
void printTable(Table const& table);
std::string id(zorv::UUID const& uuid);
// The "value" member of a UUID's JSON form, as stored; shortened unless longID. An object
// without one (an empty UUID) gives the empty text.
std::string id(nlohmann::json const& uuid);
std::string bytes_int64(std::int64_t count, std::string suffix);
std::string time(google::protobuf::Timestamp timestamp);

// The message in the protobuf JSON mapping, default values included.
template <typename Message>
nlohmann::json toJSON(Message const& message) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.add_whitespace = false;
    if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok())
        throw zorv::Error(std::errc::invalid_argument, "", zorv::proto::Error::SEV_ERROR);
    return nlohmann::json::parse(text);
}

} // namespace mirrowctl
