#pragma once

// One ready-made block message of the datapath bench's bare gRPC streams: a block at `offset`
// whose bytes do not compress (as stored blocks mostly do not), serialized once into a byte
// buffer that every write of the stream sends again.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "client/storage/blockframe.h"

namespace zorv::bench {

// `size` bytes that do not compress, the same on every call.
inline std::string incompressibleBytes(std::size_t size) {
    std::string data(size, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(data.data() + i, &x, 8);
    }
    return data;
}

// `Message` is a message with a `block` field: ReadBlocksResponse or WriteBlocksRequest.
template <class Message>
grpc::ByteBuffer blockMessage(std::int64_t offset, std::size_t size) {
    Message message;
    message.mutable_block()->set_offset(offset);
    *message.mutable_block()->mutable_data()->mutable_data() = incompressibleBytes(size);
    grpc::Slice whole(message.SerializeAsString());
    return grpc::ByteBuffer(&whole, 1);
}

// A WriteBlocksRequest of a data block as protobuf writes it, its data `data` (which must outlive
// every write of the buffer: it goes as a slice of its own, not copied) and the block's other
// fields serialized in `rest` (DataBlock fields 2 to 5): the bare stream's messages of any size,
// made with no copy of their bytes.
inline grpc::ByteBuffer writeBlocksMessage(std::int64_t offset, std::string_view data, std::string const& rest) {
    std::string const head = zorv::storage::writeBlocksHead(offset, data.size(), rest.size());
    grpc::Slice slices[3] = {grpc::Slice(head), grpc::Slice(data.data(), data.size(), grpc::Slice::STATIC_SLICE),
                             grpc::Slice(rest)};
    return grpc::ByteBuffer(slices, rest.empty() ? 2 : 3);
}

} // namespace zorv::bench
