// One image of a storage engine as a vfs::File: a reader shows a finished image as the chain
// below it composes it, a writer appends to a writable image and ends in a recovery point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <google/protobuf/timestamp.pb.h>

#include "os/uuid.h"
#include "storage/backend/imageprojection.h"
#include "vfs/file.h"

namespace zorv::storage {
class Backend;
class Image;
}  // namespace zorv::storage

namespace vfs::backend {

class Image : public detail::FileBase {
public:
    Image(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image);
    ~Image() override;

    bool isValid() const override;
    int alignment() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

protected:
    std::shared_ptr<zorv::storage::Backend> backend_;
    std::shared_ptr<zorv::storage::Image> image_;
};

class Reader : public Image {
public:
    Reader(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
           zorv::UUID stopId);
    ~Reader() override;

    int read(int64_t offset, ReadSpan span) override;
    // A projection of the image down to (not including) the stop image; counts the builds.
    zorv::storage::ImageProjection project() const;

protected:
    zorv::UUID imageId_;
    zorv::UUID stopId_;
    std::optional<zorv::storage::ImageProjection> projection_;
    mutable int32_t instance_ = 0;
    mutable std::shared_mutex lock_;
};

class Projection : public Reader {
public:
    using Reader::Reader;
    ~Projection() override;

    Extents extents() const override;
};

class Writer : public Image {
public:
    Writer(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
           zorv::UUID recoveryPointId, zorv::UUID endpointId, ::google::protobuf::Timestamp time);
    ~Writer() override;

    void close() override;
    int write(int64_t offset, WriteSpan span) override;
    Extents extents() const override;
    // All data is in: close() then makes the recovery point instead of discarding the image.
    void finish() { finished_ = true; }

private:
    void cancel();

    bool finished_ = false;
    bool closed_ = false;
    zorv::UUID recoveryPointId_;
    zorv::UUID endpointId_;
    ::google::protobuf::Timestamp time_;
};

File reader(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
            zorv::UUID const& stopId);
File writer(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
            zorv::UUID const& recoveryPointId, zorv::UUID const& endpointId,
            ::google::protobuf::Timestamp const& time);

}  // namespace vfs::backend
