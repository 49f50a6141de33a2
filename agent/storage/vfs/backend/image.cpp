#include "storage/vfs/backend/image.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage/backend/backend.h"
#include "storage/engine/image.h"

namespace vfs::backend {
namespace {

[[noreturn]] void invalid() {
    throw zorv::Error(std::make_error_code(std::errc::invalid_argument), "", zorv::proto::Error::SEV_ERROR);
}

}  // namespace

// --- Image

Image::Image(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image)
    : backend_(std::move(backend)), image_(std::move(image)) {}

Image::~Image() = default;

bool Image::isValid() const { return backend_ != nullptr; }

int Image::alignment() const { return image_ ? image_->info().blockSize : 0; }

std::string Image::name() const { return image_ ? to_string(image_->id()) : std::string(); }

int64_t Image::size() const { return image_ ? image_->info().size : 0; }

FileType Image::type() const { return FileType::block; }

// --- Reader

Reader::Reader(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
               zorv::UUID stopId)
    : Image(std::move(backend), std::move(image)), imageId_(image_ ? image_->id() : zorv::UUID::null), stopId_(stopId) {
    if (backend_ && image_) {
        projection_ = project();
        instance_ = 0;
    }
}

Reader::~Reader() = default;

zorv::storage::ImageProjection Reader::project() const {
    ++instance_;
    auto projection = backend_->imageProjection(imageId_, stopId_, 0, std::numeric_limits<int64_t>::max());
    if (!projection) throw projection.error();
    return std::move(*projection);
}

int Reader::read(int64_t offset, ReadSpan span) {
    if (offset < 0) throw zorv::Error(std::make_error_code(std::errc::invalid_argument), "Negative read offset");
    // Reads are cut at the image's end; the engine fills only whole requests.
    int64_t const end = size();
    if (offset >= end || span.empty()) return 0;
    auto const length = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(span.size()), end - offset));
    gsl::span<char> destination(span.data(), length);

    zorv::storage::Backend::BadBlocks bad;
    int32_t seen = 0;
    auto result = [&] {
        std::shared_lock lock(lock_);
        seen = instance_;
        return backend_->readExtent(*projection_, offset, destination, bad);
    }();
    if (!result && result.error().code() == make_error_code(zorv::proto::errc::GCS_FILE_LOST)) {
        {
            std::unique_lock lock(lock_);
            // Only the first of the readers that met this loss rebuilds.
            if (instance_ == seen) {
                zorv::log::impl(6, false, "Rebuilding projection due to gcs_file_lost", "image_id",
                                to_string(imageId_), "instance", seen, "error", result.error().what());
                backend_->invalidate(*projection_);
                projection_ = project();
                auto image = backend_->image(imageId_);
                if (!image) throw image.error();
                image_ = std::move(*image);
            }
        }
        bad.Clear();
        std::shared_lock lock(lock_);
        result = backend_->readExtent(*projection_, offset, destination, bad);
    }
    if (!result) throw zorv::Error(result.error());
    if (!bad.empty()) {
        // Damaged blocks are delivered as they are; the read succeeds and the damage is reported.
        zorv::Error error(make_error_code(zorv::proto::errc::DATA_CORRUPTION), "", zorv::proto::Error::SEV_ERROR);
        error.details().imageId(imageId_).offset(offset).length(static_cast<int64_t>(length));
        error.log("");
    }
    return static_cast<int>(*result);
}

// --- Projection

Projection::~Projection() = default;

Extents Projection::extents() const {
    Extents result;
    std::shared_lock lock(lock_);
    if (!projection_) return result;
    for (auto const& [range, id] : projection_->rangeMap) {
        if (range.lower() < range.upper()) result.add(Interval(range.lower(), range.upper()));
    }
    // What no image holds reads from the foreign volume under the chain: its data is the
    // image's too, or a copy that follows these extents would leave it out.
    if (projection_->foreignFile) result += clip(projection_->foreignFile->extents(), Interval(0, size()));
    return result;
}

// --- Writer

Writer::Writer(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
               zorv::UUID recoveryPointId, zorv::UUID endpointId, google::protobuf::Timestamp time)
    : Image(std::move(backend), std::move(image)),
      recoveryPointId_(recoveryPointId),
      endpointId_(endpointId),
      time_(std::move(time)) {}

// Neither finishes nor cancels: a writer dropped without close() leaves the image as it is.
Writer::~Writer() = default;

int Writer::write(int64_t offset, WriteSpan span) {
    zorv::storage::Backend::Hashes hashes;
    zorv::storage::Backend::BadBlocks bad;
    auto written =
        backend_->write(image_, offset, gsl::span<char const>(span.data(), span.size()), false, hashes, bad);
    if (!written) throw zorv::Error(written.error());
    return static_cast<int>(*written);
}

Extents Writer::extents() const {
    Extents result;
    // The image's stores run behind its writer: what was written is listed once they landed.
    if (auto* state = image_->writeStateNoThrow()) (void)state->behind->settle();
    for (auto const& [range, locator] : image_->extents()) {
        if (range.lower() < range.upper()) result.add(Interval(range.lower(), range.upper()));
    }
    return result;
}

void Writer::cancel() {
    auto cancelled = backend_->cancelWritableImage(image_->id());
    if (!cancelled) cancelled.error().log("Cancelling the image of a closed writer failed");
}

void Writer::close() {
    if (closed_) return;
    closed_ = true;
    if (!finished_) {
        cancel();
        return;
    }
    // A point over an image that did not finish would name data that is not all there.
    if (auto done = backend_->finishImage(image_); !done) {
        cancel();
        throw zorv::Error(done.error());
    }
    std::set<zorv::UUID> const images{image_->id()};
    auto point = backend_->createRecoveryPoint(recoveryPointId_, images, endpointId_, time_, zorv::proto::Attributes());
    if (!point) throw zorv::Error(point.error());
    if (auto chained = backend_->updateRecoveryChain(endpointId_, *point); !chained) {
        if (auto removed = backend_->deleteRecoveryPoint(recoveryPointId_); !removed) {
            removed.error().log("Removing the recovery point of a failed chain update failed");
        }
        zorv::Error error(chained.error());
        error.details().add("endpoint_id", endpointId_).recoveryPointId(recoveryPointId_);
        throw error;
    }
}

// --- builders

File reader(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
            zorv::UUID const& stopId) {
    auto file = std::make_shared<Projection>(std::move(backend), std::move(image), stopId);
    if (!file->isValid()) invalid();
    return File(std::move(file));
}

File writer(std::shared_ptr<zorv::storage::Backend> backend, std::shared_ptr<zorv::storage::Image> image,
            zorv::UUID const& recoveryPointId, zorv::UUID const& endpointId,
            google::protobuf::Timestamp const& time) {
    auto file = std::make_shared<Writer>(std::move(backend), std::move(image), recoveryPointId, endpointId, time);
    if (!file->isValid()) invalid();
    return File(std::move(file));
}

}  // namespace vfs::backend
