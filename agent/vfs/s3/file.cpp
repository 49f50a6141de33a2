#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "os/log/log.h"
#include "vfs/objectreader.h"
#include "vfs/s3/detail.h"

#define S3_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::s3::detail {

namespace {

// On one connection a range's request, and the store's lookup and opening of the object, wait
// for the last byte of the range before. A call that finds no other read of the client under
// way has its requests side by side gathered into ranges of up to half its bytes (1 MiB at
// least, 8 MiB at most), fetched at once, so that one range's set-up overlaps another's
// transfer: a call of 4 MiB reads about 1.3x faster from s3rver as two 2 MiB ranges at once
// than as one 4 MiB range. Calls that come many at once (the engine reads stored objects side
// by side) keep the store busy already: theirs go in ranges of up to 8 MiB, with no more
// requests than that takes.
vfs::detail::ReadShape listShape(Aws::S3::S3Client const& client, ReadRequests const& requests) {
    vfs::detail::ReadShape shape = vfs::detail::WideReads;
    if (client.readsInFlight() > 0) return shape;
    int64_t total = 0;
    for (auto const& [offset, span] : requests) total += static_cast<int64_t>(span.size());
    shape.run = std::clamp(total / 2, vfs::detail::objectreader::OneMiB, vfs::detail::WideReads.run);
    return shape;
}

}  // namespace

Reader::Reader(Aws::S3::S3Client client, std::string bucketName, std::string name)
    : client_(std::move(client)), bucket_(std::move(bucketName)), key_(objectName(name)) {
    details_.name(key_).bucket(bucket_);
    size();
}

int64_t Reader::size() const {
    auto outcome = client_.HeadObject({bucket_, key_});
    if (!outcome.IsSuccess())
        throw error(outcome.GetError(), enoentIfMissing(outcome.GetError()), S3_HERE("vfs::s3::Reader"));
    return outcome.GetResult().ContentLength;
}

int Reader::read(int64_t offset, ReadSpan span) {
    if (span.empty()) return 0;
    Aws::S3::Model::GetObjectRequest request;
    request.Bucket = bucket_;
    request.Key = key_;
    request.Range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + static_cast<int64_t>(span.size()) - 1);
    request.Into = span;
    auto outcome = client_.GetObject(request);
    if (!outcome.IsSuccess()) {
        // A range that starts at or past the end delivers nothing; it is not a failure.
        if (outcome.GetError().GetResponseCode() == 416) return 0;
        auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::Reader::read"));
        e.details().offset(offset).size(static_cast<int64_t>(span.size()));
        throw e;
    }
    // What came, never the buffer's length: a short object must not pass stale bytes as data.
    return static_cast<int>(outcome.GetResult().ContentLength);
}

int64_t Reader::readScattered(int64_t offset, int64_t length, vfs::detail::ScatterList const& pieces) const {
    if (length <= 0) return 0;
    Aws::S3::Model::GetObjectRequest request;
    request.Bucket = bucket_;
    request.Key = key_;
    request.Range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    request.Pieces.reserve(pieces.size());
    for (auto const& [at, span] : pieces) request.Pieces.emplace_back(at, std::span<char>(span.data(), span.size()));
    auto outcome = client_.GetObject(request);
    if (!outcome.IsSuccess()) {
        if (outcome.GetError().GetResponseCode() == 416) return 0;
        auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::Reader::read"));
        e.details().offset(offset).size(length);
        throw e;
    }
    return outcome.GetResult().ContentLength;
}

int Reader::read(ReadRequests const& requests) {
    return vfs::detail::readList(std::static_pointer_cast<Reader>(shared_from_this()), requests,
                                 listShape(client_, requests));
}

std::string Reader::name() const { return key_; }
FileType Reader::type() const { return FileType::regular; }

Writer::Writer(Aws::S3::S3Client client, std::string bucketName, std::string name)
    : ObjectWriter(name), bucket_(std::move(bucketName)), client_(std::move(client)) {
    name_ = objectName(name);
    details_.name(name_).bucket(bucket_);
}

Writer::~Writer() {
    try {
        // Running parts use the client and this writer's upload: let them end first.
        for (auto& [number, part] : parts_)
            if (part.valid()) part.wait();
        if (!uploadId_.empty()) {
            auto outcome = client_.AbortMultipartUpload({bucket_, name_, uploadId_});
            if (!outcome.IsSuccess())
                zorv::log::impl(4, false, "Failed to delete chunked upload", "message", outcome.GetError().GetMessage(),
                                "path", name_);
        }
        parts_.clear();
    } catch (...) {
        zorv::lippincott("vfs::s3 writer clean-up failed");
    }
}

zorv::Error Writer::multipartError(Aws::S3::S3Error const& e, zorv::source_location where) const {
    auto out = error(e, std::nullopt, where);
    out.details().path(name_).what(e.GetExceptionName()).why(e.GetMessage());
    return out;
}

int64_t Writer::putObject() {
    auto outcome = client_.PutObject({bucket_, name_, std::make_shared<std::string const>(pending_), {}});
    if (!outcome.IsSuccess()) throw error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::putObject"));
    return -1;
}

void Writer::waitForRoom() {
    for (;;) {
        int running = 0;
        std::future<Aws::S3::Model::UploadPartOutcome>* oldest = nullptr;
        for (auto& [number, part] : parts_) {
            if (part.wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
            ++running;
            if (!oldest) oldest = &part;
        }
        if (running < MaxPartsInFlight) return;
        oldest->wait();
    }
}

void Writer::appendObject() {
    if (uploadId_.empty()) {
        auto outcome = client_.CreateMultipartUpload({bucket_, name_});
        if (!outcome.IsSuccess()) {
            auto e = multipartError(outcome.GetError(), S3_HERE("vfs::s3::appendObject"));
            zorv::log::impl(7, false, "vfs::s3 CreateMultipartUpload failed", "error", e);
            throw e;
        }
        uploadId_ = outcome.GetResult().UploadId;
        parts_.clear();
    }
    waitForRoom();
    Aws::S3::Model::UploadPartRequest request;
    request.Bucket = bucket_;
    request.Key = name_;
    request.UploadId = uploadId_;
    request.PartNumber = static_cast<int>(base_ >> 23) + 1;
    // The part's bytes move to the upload (the base class starts the next window afresh), and
    // its digest is worked out on the client's pool beside the other parts in flight.
    auto body = std::make_shared<std::string const>(std::move(pending_));
    pending_ = std::string();
    request.ComputeContentMD5 = true;
    request.ContentLength = static_cast<int64_t>(body->size());
    request.Body = std::move(body);
    parts_[request.PartNumber] = client_.UploadPartCallable(request);
}

int64_t Writer::closeObject() {
    Aws::S3::Model::CompleteMultipartUploadRequest request;
    request.Bucket = bucket_;
    request.Key = name_;
    request.UploadId = uploadId_;
    for (auto& [number, part] : parts_) {
        auto outcome = part.get();
        if (!outcome.IsSuccess()) {
            auto e = multipartError(outcome.GetError(), S3_HERE("vfs::s3::closeObject"));
            e.details()["part"] = std::to_string(number);
            zorv::log::impl(7, false, "vfs::s3 UploadPart failed", "error", e);
            throw e;
        }
        request.Parts.push_back({outcome.GetResult().ETag, number});
    }
    auto outcome = client_.CompleteMultipartUpload(request);
    if (!outcome.IsSuccess()) {
        auto e = multipartError(outcome.GetError(), S3_HERE("vfs::s3::closeObject"));
        zorv::log::impl(7, false, "vfs::s3 CompleteMultipartUpload failed", "error", e);
        throw e;
    }
    uploadId_.clear();
    parts_.clear();
    return -1;
}

}  // namespace vfs::s3::detail
