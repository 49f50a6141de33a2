#include "client/storage/extentreader.h"
#include "common/config/channel.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "errors.pb.h"
#include "os/errors/error.h"

namespace {

// A reply that does not answer the request: the service sends each message with one extent
// of data inside the range asked for (a hole is simply not sent). A message without an
// extent, an extent without data or one wholly outside the range not yet delivered is not
// data of this image, and a reader that took it would hand on bytes nobody stored (as zeros,
// where the caller fills holes). The details name what came and what was asked.
zorv::Error notAnAnswer(char const* why, zorv::UUID const& imageId, long offset, long length, long askedOffset,
                        long askedLength) {
    zorv::Error error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                      std::string("The Read reply does not answer the request: ") + why, zorv::proto::Error::SEV_ERROR);
    error.details().imageId(imageId).offset(offset).length(length).expected(
        "[" + std::to_string(askedOffset) + ", " + std::to_string(askedOffset + askedLength) + ")");
    return error;
}

// The generated stub's Read method, with the reply taken as ReadReply. Made without a channel,
// the call names the method instead of using a tag registered with one channel.
grpc::internal::RpcMethod const& readMethod() {
    static std::string const name = std::string("/") + zorv::proto::storage::Storage::service_full_name() + "/Read";
    static grpc::internal::RpcMethod const method(name.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
    return method;
}

}  // namespace

ExtentReader::ExtentReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                           long length, zorv::UUID const& nodeId, long stopGeneration)
    : StreamReader(std::move(channel), imageId, offset, length, nodeId, stopGeneration) {}

ExtentReader::~ExtentReader() {
    // The call goes before the context it runs on.
    m_reader.reset();
}

zorv::ex::expected<void> ExtentReader::readAll(Callback callback) {
    auto result = readViews([&](zorv::storage::ReadReply::Extent const& extent) {
        m_extent = extent.fields;
        auto* data = m_extent.mutable_data();
        data->resize(static_cast<std::size_t>(extent.size));
        extent.copyTo(data->data());
        return callback(m_extent);
    });
    // The extent's buffer is as large as the largest message: not kept past the read.
    zorv::proto::storage::ExtentData().Swap(&m_extent);
    releaseFreePages();
    return result;
}

zorv::ex::expected<void> ExtentReader::readViews(ViewCallback callback) {
    m_callback = std::move(callback);
    auto result = readAllWithRetries();
    m_callback = nullptr;
    m_reply.clear();
    m_reader.reset();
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
    zorv::proto::InProcessCallPass pass(m_channel.get());
    if (pass.refused()) throw zorv::proto::InProcessCallPass::refusal();
    m_reader.reset(grpc::internal::ClientReaderFactory<zorv::storage::ReadReply>::Create(
        m_channel.get(), readMethod(), m_context.get(), request));
}

zorv::ex::expected<bool> ExtentReader::readResponse() {
    if (!receive([&] { return m_reader->Read(&m_reply); })) return false;
    if (m_reply.extents().empty())
        return notAnAnswer("a message without an extent", m_imageId, m_offset, 0, m_offset, m_length);
    for (auto const& extent : m_reply.extents()) {
        // m_offset and m_length are the range not yet delivered. An extent that reaches into it
        // is taken (its reader clips it); one that lies wholly outside answers something else.
        long const at = extent.offset();
        long const size = static_cast<long>(extent.size);
        if (size <= 0)
            return notAnAnswer("an extent without data", m_imageId, at, size, m_offset, m_length);
        bool const before = at < m_offset && size <= m_offset - at;
        bool const after = at >= m_offset && at - m_offset >= m_length;
        if (before || after)
            return notAnAnswer("an extent outside the range", m_imageId, at, size, m_offset, m_length);
        auto delivered = m_callback(extent);
        if (!delivered) return delivered.error();
        advanceTo(extent.offset() + static_cast<long>(extent.size));
    }
    return true;
}

grpc::Status ExtentReader::finish() { return m_reader->Finish(); }

void ExtentReader::dropCall() { m_reader.reset(); }
