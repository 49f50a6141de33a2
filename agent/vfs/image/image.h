#pragma once

// An image that a storage node keeps, read as a file through the Storage service of the agent
// at the other end of a channel. Read-only; the file caches nothing, so callers that read in
// small pieces put the block cache in front of it.

#include <cstdint>
#include <memory>
#include <string>

#include "os/uuid.h"
#include "vfs/file.h"

namespace grpc {
class ChannelInterface;
}

class StorageClient;

namespace vfs::image {

class Image : public vfs::detail::FileBase {
public:
    // Asks the service for the image's size; a failed query leaves the file invalid.
    Image(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel);
    ~Image() override;

    bool isValid() const override;
    // One Read stream for exactly the range; ranges without data read as zeros.
    int read(int64_t offset, ReadSpan span) override;
    int alignment() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    static constexpr int Alignment = 0x10000;

private:
    zorv::UUID const m_nodeId;
    zorv::UUID const m_imageId;
    int64_t m_size = -1;
    std::unique_ptr<StorageClient> m_client;
};

// Fails with invalid_argument ("node_id", "image_id") when the service cannot describe the
// image.
vfs::File open(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace vfs::image
