#pragma once

// Reads an image range as extents (the Storage service's Read stream). The messages are taken
// as they came off the wire (ReadReply): a reader of views gets each extent's data where gRPC
// received it, with no copy; a reader of ExtentData messages gets each extent copied into one.

#include <functional>

#include "client/storage/readreply.h"
#include "client/storage/streamreader.h"

class ExtentReader : public StreamReader {
public:
    using Callback = std::function<zorv::ex::expected<void>(zorv::proto::storage::ExtentData const&)>;
    // The extent and its data's pieces are valid only during the call.
    using ViewCallback = std::function<zorv::ex::expected<void>(zorv::storage::ReadReply::Extent const&)>;

    ExtentReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset, long length,
                 zorv::UUID const& nodeId, long stopGeneration);
    ~ExtentReader() override;

    // Delivers every extent of the range to the callback, in order, on the calling thread.
    zorv::ex::expected<void> readAll(Callback callback);
    zorv::ex::expected<void> readViews(ViewCallback callback);

protected:
    void sendRequest() override;
    zorv::ex::expected<bool> readResponse() override;
    grpc::Status finish() override;
    void dropCall() override;

private:
    std::unique_ptr<grpc::ClientReader<zorv::storage::ReadReply>> m_reader;
    ViewCallback m_callback;
    zorv::storage::ReadReply m_reply;
    // The reader of messages' one extent: filling it again reuses its buffer.
    zorv::proto::storage::ExtentData m_extent;
};
