#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "os/log/log.h"
#include "vfs/s3/detail.h"
#include "zorvex/future.h"

#define S3_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::s3::detail {

namespace {
constexpr int64_t OneMiB = 0x100000;
constexpr int64_t HalfMiB = 0x80000;
// Bytes between two requests that one GET reads and drops rather than pay a second round trip.
constexpr int64_t MaxReadGap = 0x40000;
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

int Reader::read(ReadRequests const& requests) {
    vfs::detail::checkVectorTotal(requests);
    if (requests.empty()) return 0;
    if (requests.size() == 1) return read(requests.front().first, requests.front().second);
    std::vector<zorv::future<int>> pieces;
    auto self = std::static_pointer_cast<Reader>(shared_from_this());
    // Requests close together in the object (the blocks of one stored object, each into a
    // buffer of its own, with short gaps between them) go as one ranged GET of up to 1 MiB,
    // scattered after: a GET per small request would spend a round trip on each.
    auto const requestCount = requests.size();
    auto endOf = [&](size_t k) { return requests[k].first + static_cast<int64_t>(requests[k].second.size()); };
    for (size_t i = 0; i < requestCount;) {
        int64_t const runStart = requests[i].first;
        size_t last = i;
        while (last + 1 < requestCount && requests[last + 1].first >= endOf(last) &&
               requests[last + 1].first - endOf(last) <= MaxReadGap && endOf(last + 1) - runStart <= OneMiB)
            ++last;
        if (last > i) {
            std::vector<ReadRequest> spans(requests.begin() + static_cast<std::ptrdiff_t>(i),
                                           requests.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            int64_t const runLength = endOf(last) - runStart;
            pieces.push_back(zorv::async([self, runStart, runLength, spans = std::move(spans)] {
                std::unique_ptr<char[]> run(new char[static_cast<size_t>(runLength)]);
                int64_t const got = self->read(runStart, ReadSpan(run.get(), static_cast<size_t>(runLength)));
                int total = 0;
                for (auto const& [at, span] : spans) {
                    int64_t const from = at - runStart;
                    int64_t const n = std::clamp<int64_t>(got - from, 0, static_cast<int64_t>(span.size()));
                    if (n > 0) std::memcpy(span.data(), run.get() + from, static_cast<size_t>(n));
                    total += static_cast<int>(n);
                }
                return total;
            }));
            i = last + 1;
            continue;
        }
        auto const& [offset, span] = requests[i];
        int64_t done = 0;
        int64_t const length = static_cast<int64_t>(span.size());
        while (done < length) {
            int64_t left = length - done;
            int64_t n = left <= OneMiB ? left : (left <= 2 * OneMiB ? HalfMiB : OneMiB);
            ReadSpan piece = span.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
            int64_t at = offset + done;
            pieces.push_back(zorv::async([self, at, piece] { return self->read(at, piece); }));
            done += n;
        }
        ++i;
    }
    // Every piece finishes before the call returns; the first failure in order is reported.
    int total = 0;
    std::exception_ptr failure;
    for (auto& piece : pieces) {
        try {
            total += piece.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return total;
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
