#pragma once

// Reads an image range as extents (the Storage service's Read stream). The stream's messages
// are taken off the connection by a thread of the reader's own, a few ahead of the callback:
// while the caller handles one, the next arrives and is parsed, instead of waiting in the
// connection's buffers for the caller to ask.

#include <functional>
#include <memory>

#include "client/storage/streamreader.h"

class ExtentReader : public StreamReader {
public:
    using Callback = std::function<zorv::ex::expected<void>(zorv::proto::storage::ExtentData const&)>;

    // Messages read ahead of the callback, besides the one it handles and the one being read.
    static constexpr int kReadAhead = 1;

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
    struct Ahead;

    // Ends the current call's read-ahead thread; a call that is still running is cancelled first.
    void stopAhead();

    std::unique_ptr<grpc::ClientReader<zorv::proto::storage::ReadResponse>> m_reader;
    Callback m_callback;
    // The current call's messages read ahead; null between calls.
    std::unique_ptr<Ahead> m_ahead;
};
