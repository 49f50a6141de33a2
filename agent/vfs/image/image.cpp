#include "vfs/image/image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "client/storage/extentreader.h"
#include "client/storage/storageclient.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage.pb.h"
#include "vfs/errors.h"

namespace vfs::image {

namespace {

zorv::Error badImage(zorv::UUID const& nodeId, zorv::UUID const& imageId, zorv::source_location where) {
    zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", where);
    error.details().nodeId(nodeId).imageId(imageId);
    return error;
}

}  // namespace

Image::Image(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel)
    : m_nodeId(nodeId), m_imageId(imageId), m_client(std::make_unique<StorageClient>(std::move(channel))) {
    // A failed query has been logged by the client; the file just stays invalid. So does an
    // answer that describes no image: taken as an empty one, the image would read as nothing.
    auto answer = m_client->Query(m_imageId, m_nodeId);
    if (!answer) return;
    if (answer->has_image()) m_size = answer->image().size();
    else zorv::log::impl(3, false, "The Query reply describes no image", "image_id", m_imageId, "node_id", m_nodeId);
}

Image::~Image() = default;

bool Image::isValid() const { return m_size != -1; }

int Image::read(int64_t offset, ReadSpan span) {
    int64_t end = 0;
    if (span.size() > static_cast<std::size_t>(INT_MAX) || offset < 0 ||
        __builtin_add_overflow(offset, static_cast<int64_t>(span.size()), &end)) {
        zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("read"));
        error.details().imageId(m_imageId).offset(offset);
        throw error;
    }
    std::fill(span.begin(), span.end(), '\0');

    auto reader = m_client->reader(m_imageId, offset, static_cast<long>(span.size()), m_nodeId, 0);
    auto const imageId = m_imageId;
    auto done = reader->readAll([&](zorv::proto::storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        // The service sends only extents inside the range; whatever it sends, nothing lands
        // outside the buffer. An extent that misses the range altogether means the answer
        // is not for what was asked.
        int64_t const at = extent.offset();
        auto const& data = extent.data();
        int64_t extentEnd = 0;
        if (__builtin_add_overflow(at, static_cast<int64_t>(data.size()), &extentEnd)) extentEnd = INT64_MAX;
        bool const outside = data.empty() ? (at < offset || at > end) : (at >= end || extentEnd <= offset);
        if (outside) {
            zorv::Error error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION), "",
                              zorv::proto::Error::SEV_ERROR);
            error.details().imageId(imageId).offset(at);
            return error;
        }
        int64_t const from = std::max(at, offset);
        int64_t const to = std::min(extentEnd, end);
        if (to > from)
            std::memcpy(span.data() + (from - offset), data.data() + (from - at), static_cast<std::size_t>(to - from));
        return {};
    });
    if (!done) throw done.error();
    return static_cast<int>(span.size());
}

int Image::alignment() const { return Alignment; }

std::string Image::name() const { return zorv::to_string(m_imageId); }

int64_t Image::size() const { return m_size; }

FileType Image::type() const { return FileType::block; }

vfs::File open(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel) {
    auto image = std::make_shared<Image>(nodeId, imageId, std::move(channel));
    if (!image->isValid()) throw badImage(nodeId, imageId, VFS_LOCATION("open"));
    return vfs::File(std::move(image));
}

}  // namespace vfs::image
