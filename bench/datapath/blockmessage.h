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
    auto const varint = [](std::string& out, std::uint64_t value) {
        for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        out.push_back(static_cast<char>(value));
    };
    // WriteBlocksRequest { block (2) = Block { offset (1), data (3) = DataBlock { data (1), rest } } }
    std::string dataHead(1, static_cast<char>((1 << 3) | 2));
    varint(dataHead, data.size());
    std::string blockHead;
    if (offset != 0) {
        blockHead.push_back(static_cast<char>((1 << 3) | 0));
        varint(blockHead, static_cast<std::uint64_t>(offset));
    }
    blockHead.push_back(static_cast<char>((3 << 3) | 2));
    varint(blockHead, dataHead.size() + data.size() + rest.size());
    blockHead += dataHead;
    std::string head(1, static_cast<char>((2 << 3) | 2));
    varint(head, blockHead.size() + data.size() + rest.size());
    head += blockHead;
    grpc::Slice slices[3] = {grpc::Slice(head), grpc::Slice(data.data(), data.size(), grpc::Slice::STATIC_SLICE),
                             grpc::Slice(rest)};
    return grpc::ByteBuffer(slices, rest.empty() ? 2 : 3);
}

} // namespace zorv::bench
