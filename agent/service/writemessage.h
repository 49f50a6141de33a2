#pragma once

// One message of the Storage service's Write stream as it came off the wire. Each data
// extent's bytes stay where gRPC received them, as pieces of the received buffer's slices;
// everything else (ids, flags, offsets, sparse ranges, hashes, bad blocks, fields of a later
// schema) is parsed by protobuf from a copy of the bytes around the data, with each extent's
// data left empty there. The message on the wire is the plain WriteRequest: any client's
// messages parse, and read as protobuf would read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "storage.pb.h"

namespace zorv::storage {

class WriteMessage {
public:
    // The data of one extent, in order, as pieces of the message's slices.
    struct Data {
        std::vector<std::string_view> pieces;
        std::int64_t size = 0;

        // Leaves out the first n bytes (n <= size).
        void dropFront(std::int64_t n);
        // The bytes in one string.
        std::string joined() const;
    };

    // The request with every extent's data empty.
    proto::storage::WriteRequest& fields() { return m_fields; }
    proto::storage::WriteRequest const& fields() const { return m_fields; }
    // The data of extent k of fields(); empty for a sparse extent.
    Data& data(int k) { return m_data[static_cast<std::size_t>(k)]; }

    // Takes the received buffer; an error status when it is no WriteRequest.
    grpc::Status parse(grpc::ByteBuffer& buffer);
    // Lets go of the received buffer (and the pieces of it) once the data is taken.
    void releaseData();

private:
    std::vector<grpc::Slice> m_slices;
    proto::storage::WriteRequest m_fields;
    std::vector<Data> m_data;
    std::string m_fieldBytes;
};

}  // namespace zorv::storage

template <>
class grpc::SerializationTraits<zorv::storage::WriteMessage, void> {
public:
    // Only received, never sent.
    static grpc::Status Serialize(zorv::storage::WriteMessage const&, grpc::ByteBuffer*, bool*) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "A WriteMessage is never sent.");
    }
    static grpc::Status Deserialize(grpc::ByteBuffer* buffer, zorv::storage::WriteMessage* message) {
        return message->parse(*buffer);
    }
};
