#include "client/storage/blockframe.h"

#include <array>
#include <utility>

#include <grpcpp/support/slice.h>

#include "common/proto/wirecursor.h"

namespace zorv::storage {

namespace st = proto::storage;
using wire::appendVarint;

std::string BlockBuffers::take() {
    std::lock_guard lock(m_mutex);
    if (m_kept.empty()) return {};
    std::string bytes = std::move(m_kept.back());
    m_kept.pop_back();
    bytes.clear();
    return bytes;
}

void BlockBuffers::give(std::string bytes) {
    std::lock_guard lock(m_mutex);
    if (m_kept.size() < m_most) m_kept.push_back(std::move(bytes));
}

void BlockBuffers::clear() {
    std::vector<std::string> kept;
    std::lock_guard lock(m_mutex);
    kept.swap(m_kept);
}

namespace {

// Below this a block's bytes are copied with the rest: a slice of their own saves nothing.
constexpr std::size_t kOwnSlice = 1024;

// The bytes of one block while gRPC holds them.
struct HeldBytes {
    std::string bytes;
    std::shared_ptr<BlockBuffers> buffers;
};

void letGo(void* held) {
    std::unique_ptr<HeldBytes> owned(static_cast<HeldBytes*>(held));
    if (owned->buffers) owned->buffers->give(std::move(owned->bytes));
}

bool hasUnknownFields(google::protobuf::Message const& message) {
    return !message.GetReflection()->GetUnknownFields(message).empty();
}

grpc::ByteBuffer whole(st::WriteBlocksRequest const& request) {
    grpc::Slice bytes(request.SerializeAsString());
    return grpc::ByteBuffer(&bytes, 1);
}

}  // namespace

std::string writeBlocksHead(std::int64_t offset, std::size_t dataSize, std::size_t restSize) {
    // WriteBlocksRequest { block (2) = Block { offset (1), data (3) = DataBlock { data (1), rest } } },
    // in the order and form protobuf itself writes.
    std::string dataHead(1, static_cast<char>((1 << 3) | 2));
    appendVarint(dataHead, dataSize);
    std::string blockHead;
    if (offset != 0) {
        blockHead.push_back(static_cast<char>((1 << 3) | 0));
        appendVarint(blockHead, static_cast<std::uint64_t>(offset));
    }
    blockHead.push_back(static_cast<char>((3 << 3) | 2));
    appendVarint(blockHead, dataHead.size() + dataSize + restSize);
    blockHead += dataHead;
    std::string head(1, static_cast<char>((2 << 3) | 2));
    appendVarint(head, blockHead.size() + dataSize + restSize);
    head += blockHead;
    return head;
}

grpc::ByteBuffer frameWriteBlocksRequest(st::WriteBlocksRequest& request, std::shared_ptr<BlockBuffers> const& buffers) {
    // Fields protobuf would write after the data (unknown ones of a later schema, kept from a
    // parsed message) leave the message to protobuf.
    if (!request.has_block() || !request.block().has_data() || request.block().data().data().size() < kOwnSlice ||
        hasUnknownFields(request) || hasUnknownFields(request.block()))
        return whole(request);
    auto& block = *request.mutable_block();
    auto& data = *block.mutable_data();
    auto held = std::make_unique<HeldBytes>();
    held->bytes.swap(*data.mutable_data());
    held->buffers = buffers;
    // DataBlock's other fields (2 to 5, and any unknown ones) follow its data (1).
    std::string const rest = data.SerializeAsString();
    std::size_t const size = held->bytes.size();
    std::string const head = writeBlocksHead(block.offset(), size, rest.size());
    char* bytes = held->bytes.data();
    grpc::Slice slice(bytes, size, letGo, held.release());
    std::array<grpc::Slice, 3> slices{grpc::Slice(head), std::move(slice), grpc::Slice(rest)};
    return grpc::ByteBuffer(slices.data(), rest.empty() ? 2 : 3);
}

}  // namespace zorv::storage
