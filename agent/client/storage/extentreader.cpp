#include "client/storage/extentreader.h"

ExtentReader::ExtentReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                           long length, zorv::UUID const& nodeId, long stopGeneration)
    : StreamReader(std::move(channel), imageId, offset, length, nodeId, stopGeneration) {}

ExtentReader::~ExtentReader() {
    // The call goes before the context it runs on.
    m_reader.reset();
}

zorv::ex::expected<void> ExtentReader::readAll(Callback callback) {
    m_callback = std::move(callback);
    auto result = readAllWithRetries();
    // The response's buffers are as large as the largest message: not kept past the read.
    zorv::proto::storage::ReadResponse().Swap(&m_response);
    releaseFreePages();
    return result;
}

void ExtentReader::sendRequest() {
    zorv::proto::storage::ReadRequest request;
    *request.mutable_image_id() = m_imageId;
    *request.mutable_node_id() = m_nodeId;
    request.set_offset(m_offset);
    request.set_length(m_length);
    request.set_stop_generation(m_stopGeneration);
    m_reader = m_stub->Read(m_context.get(), request);
}

zorv::ex::expected<bool> ExtentReader::readResponse() {
    if (!m_reader->Read(&m_response)) return false;
    for (auto const& extent : m_response.extents()) {
        auto delivered = m_callback(extent);
        if (!delivered) return delivered.error();
        advanceTo(extent.offset() + static_cast<long>(extent.data().size()));
    }
    return true;
}

grpc::Status ExtentReader::finish() { return m_reader->Finish(); }

void ExtentReader::dropCall() { m_reader.reset(); }
