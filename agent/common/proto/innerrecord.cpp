#include "common/proto/innerrecord.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include "os/errors/error.h"

namespace zorv::proto {

namespace {

[[noreturn]] void corrupt(google::protobuf::MessageLite const& record, std::string const& why,
                          source_location where) {
    // Inside zorv::proto, plain Error names the error message type.
    throw ::zorv::Error(make_error_code(errc::DATA_CORRUPTION),
                        "Inner record " + record.GetTypeName() + " is damaged: " + why,
                        ::zorv::Error::kDefaultSeverity, where);
}

} // namespace

void parseInnerRecord(std::string_view bytes, google::protobuf::MessageLite& record,
                      source_location where) {
    record.Clear();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        corrupt(record, "too large", where);
    }
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    google::protobuf::io::CodedInputStream input(data, static_cast<int>(bytes.size()));
    // Stops at the end of the input or at a zero tag, the start of the padding.
    if (!record.MergeFromCodedStream(&input)) {
        record.Clear();
        corrupt(record, "it does not parse", where);
    }
    if (input.ConsumedEntireMessage()) {
        return;
    }
    if (!input.LastTagWas(0)) {
        // An end-group tag at the top level.
        record.Clear();
        corrupt(record, "unexpected end of group", where);
    }
    // The writer pads with zeros only: anything else after the end is damage.
    auto const padding = bytes.substr(static_cast<std::size_t>(input.CurrentPosition()));
    if (!std::all_of(padding.begin(), padding.end(), [](char c) { return c == 0; })) {
        record.Clear();
        corrupt(record, "data after the end of the record", where);
    }
}

} // namespace zorv::proto
