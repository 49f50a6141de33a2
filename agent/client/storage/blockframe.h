#pragma once

// A WriteBlocksRequest put on the wire without a copy of its block's bytes: the bytes go as a
// slice of their own between the message's serialized head and tail, and the buffer that holds
// them is kept for another block once gRPC lets go of it. The bytes on the wire are exactly
// those protobuf writes for the request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "storage.pb.h"

namespace zorv::storage {

// Buffers of block bytes that gRPC has let go of, kept for the next blocks so that each does
// not fault in fresh pages. From any thread.
class BlockBuffers {
public:
    explicit BlockBuffers(std::size_t most) : m_most(most) {}
    // A kept buffer (empty, its capacity kept), or a new one.
    std::string take();
    // Keeps the buffer when fewer than the most are kept, else frees it.
    void give(std::string bytes);
    // Frees every kept buffer.
    void clear();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_kept;
    std::size_t const m_most;
};

// What protobuf writes of a WriteBlocksRequest holding a data block before the block's bytes:
// the request's head, the block's with its offset, and the DataBlock's; `restSize` is the size
// of the DataBlock's fields that follow its bytes.
std::string writeBlocksHead(std::int64_t offset, std::size_t dataSize, std::size_t restSize);

// The request's wire bytes. A data block's bytes (of 1 KiB or more) move out of the request into
// a slice that hands them to `buffers` (when not null) once gRPC lets go of it; the request keeps
// its other fields. Any other request is serialized whole and left as it is.
grpc::ByteBuffer frameWriteBlocksRequest(proto::storage::WriteBlocksRequest& request,
                                         std::shared_ptr<BlockBuffers> const& buffers);

}  // namespace zorv::storage
