#include "service/convert/convert.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <google/protobuf/any.pb.h>

#include "client/config/config.h"
#include "common/crypto/storageencryption.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "storage/backend/backend.h"
#include "storage/driver/bucketseam.h"
#include "vfs/backend/image.h"
#include "vfs/chain.h"
#include "vfs/google/google.h"
#include "vfs/local.h"
#include "vfs/target/target.h"
#include "vfs/zbk.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/imagewriter.h"

namespace convert {

namespace {

namespace pb = zorv::proto::vfs;

zorv::secure_string secret(std::string const& text) { return zorv::secure_string(text.begin(), text.end()); }

uint64_t filetimeNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return static_cast<uint64_t>(units) + 116444736000000000ull;
}

zbk::ImageHeaders defaultHeaders() {
    zbk::ImageHeaders h;
    std::memcpy(h.header.magic, vfs::zbk::detail::Magic, 4);
    h.header.sector_size = 512;
    h.header.header_sectors = 1;
    h.header.flags = vfs::zbk::detail::ExtensionFlag;
    h.header.creation_time = filetimeNow();
    h.header.file_id = zorv::win32::UUID(zorv::UUID::random());
    h.header.chain_id = zorv::win32::UUID(zorv::UUID::random());
    h.header.next_generation = 1;
    h.header.compression_type = 6;
    h.extension = vfs::zbk::detail::defaultExtension();
    return h;
}

int64_t extentBytes(vfs::File const& file) {
    int64_t total = 0;
    for (auto const& interval : file.impl()->extents()) total += interval.upper() - interval.lower();
    return total;
}

int gcsCacheSize() {
    int64_t size = 1024;
    try {
        if (auto* config = zorv::StartupConfig::instance()) size = config->gcsMaxCacheSize;
    } catch (...) {
        zorv::lippincott();
    }
    return static_cast<int>(std::clamp<int64_t>(size, 1, 1 << 30));
}

}  // namespace

vfs::File reader(Target const& target, std::shared_ptr<Hasher> hasher) {
    switch (target.target_case()) {
    case pb::Target::kZbk: {
        auto const& z = target.zbk();
        auto password = secret(z.password());
        if (hasher) {
            std::vector<vfs::File> files;
            // A file is known by its full path: images of one name may sit in different directories.
            for (auto const& path : z.paths())
                files.push_back(hasher->open(vfs::local::open(path, vfs::Read),
                                             std::filesystem::absolute(path).lexically_normal().string()));
            // One path is that image alone, whatever parents it names.
            if (files.size() == 1) return vfs::File(std::make_shared<vfs::zbk::Image>(files.front(), password));
            return vfs::zbk::open(files, password);
        }
        if (z.paths_size() == 1) return vfs::zbk::open(std::filesystem::path(z.paths(0)), password);
        std::vector<vfs::File> files;
        for (auto const& path : z.paths()) files.push_back(vfs::local::open(path, vfs::Read));
        return vfs::zbk::open(files, password);
    }
    case pb::Target::kChain: {
        std::vector<vfs::File> files;
        for (auto const& member : target.chain().targets()) files.push_back(reader(member, hasher));
        return vfs::File(std::make_shared<vfs::Chain>(std::move(files)));
    }
    default:
        return vfs::target::open(target);
    }
}

zbk::ImageHeaders fromTarget(Target const& target) {
    if (target.has_zbk()) {
        auto const& z = target.zbk();
        if (z.has_metadata()) return zbk::fromMessage(z.metadata());
        if (z.paths_size() == 0) throw std::runtime_error("No path for ZBK source");
        return zbk::fromFile(z.paths(0), secret(z.password()));
    }
    auto file = reader(target, nullptr);
    auto headers = defaultHeaders();
    headers.header.volume_bytes = static_cast<uint64_t>(file.impl()->size());
    headers.extension.allocated_bytes = static_cast<uint64_t>(extentBytes(file));
    return headers;
}

std::shared_ptr<zorv::storage::Backend> makeBackend(std::string const& bucket,
                                                    zorv::proto::storagenode::AtRestCredentials const& credentials,
                                                    zorv::secure_string const& serviceAccountKey) {
    auto creds = zorv::encryption::fromProto(credentials);
    vfs::FileSystem fs = serviceAccountKey.empty()
                             ? zorv::storage::bucketseam::open(bucket, vfs::local::filesystem())
                             : vfs::google::bucket::open(bucket, std::string(serviceAccountKey.begin(), serviceAccountKey.end()));
    auto backend = std::make_shared<zorv::storage::Backend>([] { return gcsCacheSize(); }, fs, "/", "");
    auto provisioned = backend->provision(zorv::UUID::random(), creds, zorv::proto::storageencryption::AES_256_GCM_V1,
                                          zorv::storage::Presets::Cloud);
    if (!provisioned) {
        zorv::Error error = provisioned.error();
        error.details()["bucket"] = bucket;
        throw error;
    }
    return backend;
}

vfs::File writer(Target const& destination, Target const& source, int64_t size, zorv::UUID const& recoveryPointId,
                 zorv::UUID const& endpointId, std::optional<zorv::proto::convert::ForeignImage> const& foreign) {
    switch (destination.target_case()) {
    case pb::Target::kZbk: {
        auto const& z = destination.zbk();
        if (z.paths_size() != 1) throw std::runtime_error("Only one path allowed for ZBK writing");
        zbk::ImageHeaders headers;
        if (z.has_metadata()) {
            headers = zbk::fromMessage(z.metadata());
            if (headers.header.volume_bytes == 0) headers.header.volume_bytes = fromTarget(source).header.volume_bytes;
        } else {
            headers = fromTarget(source);
        }
        auto file = vfs::local::open(z.paths(0), vfs::Read | vfs::Write | vfs::Exclusive);
        return vfs::File(std::make_shared<vfs::zbk::Writer>(
            std::move(file), secret(z.password()), headers.header, headers.extension,
            std::span<char const>(headers.secondHeader.data(), headers.secondHeader.size())));
    }
    case pb::Target::kGcs: {
        auto const& g = destination.gcs();
        auto backend = makeBackend(g.bucket(), g.creds(), secret(g.service_account_key()));
        zorv::proto::storage::Image image;
        std::optional<zbk::ImageHeaders> sourceHeaders;
        if (source.has_zbk()) {
            sourceHeaders = fromTarget(source);
            image.mutable_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->header.file_id)));
            image.mutable_parent_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->header.parent_id)));
            image.mutable_volume_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->extension.volume_id)));
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        bool const singleLink = source.single_link();
#pragma GCC diagnostic pop
        if (source.has_rbd() && !singleLink) image.mutable_parent_id()->CopyFrom(zorv::proto::UUID(zorv::UUID::null));
        image.set_size(size);
        if (g.has_image_id()) *image.mutable_id() = g.image_id();
        if (!image.has_id()) image.mutable_id()->CopyFrom(zorv::proto::UUID(zorv::UUID::random()));
        if (foreign) {
            zorv::UUID const foreignId = foreign->has_image_id() ? zorv::UUID(foreign->image_id()) : zorv::UUID::null;
            zorv::UUID const parent = image.has_parent_id() ? zorv::UUID(image.parent_id()) : zorv::UUID::null;
            if (foreignId == zorv::UUID::null || (parent != zorv::UUID::null && parent != foreignId)) {
                zorv::Error error(zorv::proto::errc::BAD_PARAMETER, std::error_code(),
                                  "Source's parent does not match foreign image", zorv::proto::Error::SEV_ERROR);
                error.details()["image_id"] = to_string(zorv::UUID(image.id()));
                error.details()["old_parent_id"] = to_string(foreignId);
                error.details()["parent_id"] = to_string(parent);
                throw error;
            }
            if (parent == zorv::UUID::null) image.mutable_parent_id()->CopyFrom(foreign->image_id());
            zorv::proto::storage::Image foreignImage;
            *foreignImage.mutable_id() = foreign->image_id();
            foreignImage.set_generation(foreign->generation());
            foreignImage.mutable_foreign()->PackFrom(foreign->volume());
            // The conversion opens the targets its caller named: only it may create such an image.
            zorv::storage::CreateImageOptions options;
            options.allowForeign = true;
            auto created = backend->createImage(foreignImage, std::nullopt, options);
            if (!created) throw created.error();
        }
        auto created = backend->createImage(image, std::nullopt);
        if (!created) throw created.error();
        google::protobuf::Timestamp time;
        if (sourceHeaders) time.set_seconds(zbk::unixSeconds(sourceHeaders->header.creation_time));
        return vfs::backend::writer(backend, *created, recoveryPointId, endpointId, time);
    }
    case pb::Target::kFile: {
        auto fs = vfs::local::filesystem();
        fs.touch(destination.file());
        fs.resize(destination.file(), size);
        return vfs::local::open(destination.file(), vfs::Read | vfs::Write);
    }
    case pb::Target::kStorageService:
    case pb::Target::kQcow:
        throw std::runtime_error("Unsupported conversion output format");
    default:
        throw std::runtime_error("Unknown conversion output format");
    }
}

AsyncWriter::AsyncWriter(vfs::File destination) : destination_(std::move(destination)), ring_(RingSize, '\0') {
    future_ = std::async(std::launch::async, [this] { run(); });
}

AsyncWriter::~AsyncWriter() {
    stop();
    if (future_.valid()) future_.wait();
}

void AsyncWriter::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
}

void AsyncWriter::run() {
    pthread_setname_np(pthread_self(), "ConvertWriter");
    try {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) break;
            auto [offset, span] = queue_.front();
            queue_.pop_front();
            lock.unlock();
            size_t done = 0;
            while (done < span.size()) {
                int n = destination_.write(offset + static_cast<int64_t>(done), span.subspan(done));
                if (n <= 0) throw std::runtime_error("short write to conversion destination");
                done += static_cast<size_t>(n);
            }
            lock.lock();
            used_ -= static_cast<int64_t>(span.size());
            cv_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ended_ = true;
        cv_.notify_all();
        throw;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

size_t AsyncWriter::handOver(int64_t offset, std::span<char const> data) {
    std::unique_lock lock(mutex_);
    int64_t room = 0;
    while ((room = RingSize - std::max(position_, used_)) == 0) {
        if (ended_ || stopped_) {
            lock.unlock();
            future_.get();
            throw std::runtime_error("conversion writer stopped");
        }
        cv_.wait(lock);
    }
    if (ended_) {
        lock.unlock();
        future_.get();
        throw std::runtime_error("conversion writer stopped");
    }
    size_t n = std::min(data.size(), static_cast<size_t>(room));
    int64_t at = position_;
    // The room is this thread's alone until it is queued, so the copy runs unlocked.
    lock.unlock();
    std::memcpy(ring_.data() + at, data.data(), n);
    lock.lock();
    queue_.emplace_back(offset, std::span<char const>(ring_.data() + position_, n));
    used_ += static_cast<int64_t>(n);
    position_ += static_cast<int64_t>(n);
    if (position_ == RingSize) position_ = 0;
    cv_.notify_all();
    return n;
}

void AsyncWriter::finish() {
    stop();
    future_.get();
}

}  // namespace convert
