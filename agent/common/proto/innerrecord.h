#pragma once

// Parsing of decrypted inner records. An encrypted inner record is zero-padded to the cipher
// suite's block before encryption, so the plaintext carries up to a block of trailing zeros
// that a plain ParseFromString refuses. A zero byte where a tag is due ends the record.

#include <string_view>

#include "os/errors/source_location.h"

namespace google::protobuf {
class MessageLite;
}

namespace zorv::proto {

// Replaces record with the record held in bytes, which may be followed by zero padding.
// Throws zorv::Error DATA_CORRUPTION when the bytes before the padding do not parse or the
// padding holds anything but zeros. Trailing zeros inside the record (the end of a bytes
// value, say) are content and are kept.
void parseInnerRecord(std::string_view bytes, google::protobuf::MessageLite& record,
                      source_location where = source_location::current());

} // namespace zorv::proto
