#pragma once

// One message of the Storage service's Read stream as it came off the wire. The extents' data
// stay where gRPC received them: each extent's bytes are pieces of the received buffer's
// slices, and only the small fields (the offset, bad blocks, hashes and any field this client
// does not know) are parsed, by protobuf, from a copy of the bytes around the data. The message
// on the wire is the plain ReadResponse; any server's packets parse, whatever their size or
// number of extents.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "storage.pb.h"

namespace zorv::storage {

class ReadReply {
public:
    struct Extent {
        // Every field of the extent but its data.
        proto::storage::ExtentData fields;
        // The data, in order, as pieces of the reply's slices.
        std::vector<std::string_view> data;
        std::int64_t size = 0;

        std::int64_t offset() const { return fields.offset(); }
        // Copies the data to `out`, which has room for size() bytes.
        void copyTo(char* out) const;
    };

    std::vector<Extent> const& extents() const { return m_extents; }
    // Bytes of the message on the wire.
    std::size_t bytes() const { return m_bytes; }

    // Takes the received buffer; false with the reason when it is no ReadResponse.
    grpc::Status parse(grpc::ByteBuffer& buffer);
    // Lets go of the received buffer and the extents.
    void clear();

private:
    // Lets go of the slices: m_slices' references first, then the buffer's, the last ones.
    void release();

    // The received buffer, kept so that gRPC frees its slices itself: a slice freed from this
    // thread without gRPC's execution context crashes gRPC once the channel has a memory quota
    // (the free wakes the quota's reclaimer). Declared before m_slices, so it goes after them.
    grpc::ByteBuffer m_held;
    // References into m_held's slices.
    std::vector<grpc::Slice> m_slices;
    std::vector<Extent> m_extents;
    std::string m_fieldBytes;
    std::size_t m_bytes = 0;
};

}  // namespace zorv::storage

template <>
class grpc::SerializationTraits<zorv::storage::ReadReply, void> {
public:
    // Only received, never sent.
    static grpc::Status Serialize(zorv::storage::ReadReply const&, grpc::ByteBuffer*, bool*) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "A ReadReply is never sent.");
    }
    static grpc::Status Deserialize(grpc::ByteBuffer* buffer, zorv::storage::ReadReply* reply) {
        return reply->parse(*buffer);
    }
};
