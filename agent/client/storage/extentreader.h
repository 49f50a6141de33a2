#pragma once

// Reads an image range as extents (the Storage service's Read stream).

#include <functional>

#include "client/storage/streamreader.h"

class ExtentReader : public StreamReader {
public:
    using Callback = std::function<zorv::ex::expected<void>(zorv::proto::storage::ExtentData const&)>;

    ExtentReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset, long length,
                 zorv::UUID const& nodeId, long stopGeneration);
    ~ExtentReader() override;

    // Delivers every extent of the range to the callback, in order, on the calling thread.
    zorv::ex::expected<void> readAll(Callback callback);

protected:
    void sendRequest() override;
    zorv::ex::expected<bool> readResponse() override;
    grpc::Status finish() override;
    void dropCall() override;

private:
    std::unique_ptr<grpc::ClientReader<zorv::proto::storage::ReadResponse>> m_reader;
    Callback m_callback;
    // One response for the whole read: parsing into it again reuses its extents' buffers.
    zorv::proto::storage::ReadResponse m_response;
};
