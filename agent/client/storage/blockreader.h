#pragma once

// Reads an image range block by block (the Storage service's ReadBlocks stream), decoded or in
// the blocks' stored encoding. Each block reaches the callback once, in order: a stream asked
// again (a lost connection, the channel's memory quota) starts at the last block delivered, and
// that block, sent again, is dropped.

#include <functional>
#include <optional>

#include "client/storage/streamreader.h"

class BlockReader : public StreamReader {
public:
    // May change the block or move out of it.
    using Callback = std::function<zorv::ex::expected<void>(zorv::proto::storage::Block&)>;

    BlockReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset, long length,
                zorv::UUID const& nodeId, long stopGeneration, zorv::proto::storage::ReadBlocksRequest_Flags flags);
    ~BlockReader() override;

    zorv::ex::expected<void> readAll(Callback callback);

protected:
    void sendRequest() override;
    zorv::ex::expected<bool> readResponse() override;
    grpc::Status finish() override;
    void dropCall() override;

private:
    std::unique_ptr<grpc::ClientReader<zorv::proto::storage::ReadBlocksResponse>> m_reader;
    Callback m_callback;
    zorv::proto::storage::ReadBlocksRequest_Flags m_flags;
    // One response for the whole read: parsing into it again reuses the block's buffers. The
    // callback may move out of its block; the next read fills it afresh.
    zorv::proto::storage::ReadBlocksResponse m_response;
    // The offset of the last block handed to the callback: none at or below it goes again.
    std::optional<long> m_deliveredOffset;
};
