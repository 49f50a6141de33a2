#include "client/storage/blockreader.h"
#include "common/config/channel.h"

BlockReader::BlockReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                         long length, zorv::UUID const& nodeId, long stopGeneration,
                         zorv::proto::storage::ReadBlocksRequest_Flags flags)
    : StreamReader(std::move(channel), imageId, offset, length, nodeId, stopGeneration), m_flags(flags) {}

BlockReader::~BlockReader() { m_reader.reset(); }

zorv::ex::expected<void> BlockReader::readAll(Callback callback) {
    m_callback = std::move(callback);
    auto result = readAllWithRetries();
    zorv::proto::storage::ReadBlocksResponse().Swap(&m_response);
    releaseFreePages();
    return result;
}

void BlockReader::sendRequest() {
    zorv::proto::storage::ReadBlocksRequest request;
    *request.mutable_image_id() = m_imageId;
    *request.mutable_node_id() = m_nodeId;
    request.set_offset(m_offset);
    request.set_length(m_length);
    request.set_stop_generation(m_stopGeneration);
    request.set_flags(m_flags);
    zorv::proto::InProcessCallPass pass(m_channel.get());
    if (pass.refused()) throw zorv::proto::InProcessCallPass::refusal();
    m_reader = m_stub->ReadBlocks(m_context.get(), request);
}

zorv::ex::expected<bool> BlockReader::readResponse() {
    while (true) {
        if (!receive([&] { return m_reader->Read(&m_response); })) return false;
        // A response without a block delivers an empty one.
        auto& block = *m_response.mutable_block();
        long const blockOffset = block.offset();
        // A stream asked again starts at the last block delivered, which the service sends once
        // more: the caller already has it, and a writer fed it twice is refused (images are
        // append only). Passed over without counting as progress, so that re-asks that bring
        // nothing new still spend the retry budget.
        if (m_deliveredOffset && blockOffset <= *m_deliveredOffset) continue;
        auto delivered = m_callback(block);
        if (!delivered) return delivered.error();
        m_deliveredOffset = blockOffset;
        // Not past the block: its length is not on the wire (an encoded block's data is not its
        // size), so the stream is asked again from the block's start.
        advanceTo(blockOffset);
        return true;
    }
}

grpc::Status BlockReader::finish() { return m_reader->Finish(); }

void BlockReader::dropCall() { m_reader.reset(); }
