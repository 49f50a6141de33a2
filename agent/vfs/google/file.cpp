/*
 * Reads and writes single objects through the storage client, with most requests timed by Perf and
 * failed statuses turned into errors that carry the object's path and bucket. The reader fetches
 * the metadata once and pins its range reads to that generation. The writer either inserts its
 * buffered bytes in one request or opens a resumable session on the first chunk, tracks the offset
 * across chunks and finishes with the total. An unfinished session is deleted when the writer goes
 * away.
 */
#include "os/log/log.h"
#include "vfs/google/detail.h"
#include "vfs/objectreader.h"

#define GCS_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::google {

namespace {
// Both codes are checked because an error can carry its errno in either of them.
bool isEnoent(zorv::Error const& e) {
    return e.code() == std::errc::no_such_file_or_directory || e.systemCode() == std::errc::no_such_file_or_directory;
}
}  // namespace

Reader::Reader(std::string const& bucket, std::string const& object, gcs::Client client)
    : client_(std::move(client)), bucket_(bucket), object_(object) {}

zorv::Error Reader::error(gcs::Status const& status, zorv::source_location where) const {
    auto e = statusToError(status, where);
    e.details().path(object_).bucket(bucket_);
    return e;
}

gcs::ObjectMetadata const& Reader::cacheMetadata() const {
    // The lock is held across the request, so threads that ask at the same time wait and share one
    // fetch. A failed fetch throws and stores nothing, so the next call asks again.
    std::lock_guard guard(mutex_);
    if (!metadata_) {
        auto timing = Perf::instance().start(PerfType::GetObjectMetadata, bucket_);
        auto fetched = client_.GetObjectMetadata(bucket_, object_);
        if (!fetched) throw error(fetched.status(), GCS_HERE("vfs::google::Reader::cacheMetadata"));
        metadata_ = *fetched;
    }
    return *metadata_;
}

int64_t Reader::size() const { return cacheMetadata().size; }
int64_t Reader::generation() const { return cacheMetadata().generation; }

std::string Reader::read() {
    auto timing = Perf::instance().start(PerfType::ReadObject, bucket_);
    auto body = client_.ReadObject(bucket_, object_);
    if (!body) throw error(body.status(), GCS_HERE("vfs::google::Reader::read"));
    return std::move(*body);
}

int Reader::read(int64_t offset, ReadSpan span) {
    auto timing = Perf::instance().start(PerfType::ReadObject, bucket_);
    std::size_t count = 0;
    try {
        // The first range read pays for a metadata request here. It sits inside the try block so
        // that an object already missing at this point is reported as GCS_FILE_LOST too.
        int64_t pinned = generation();
        auto got = client_.ReadObjectRange(bucket_, object_, offset, offset + static_cast<int64_t>(span.size()), pinned,
                                           span);
        if (!got) throw error(got.status(), GCS_HERE("vfs::google::Reader::read"));
        count = *got;
    } catch (zorv::Error const& e) {
        if (isEnoent(e)) throw zorv::Error(e, zorv::proto::errc::GCS_FILE_LOST, GCS_HERE("vfs::google::Reader::read"));
        throw;
    }
    // A short count may mean the end of the object or its disappearance, so the object is looked
    // up afresh, past the cached metadata. With 120 bytes stored, offset 100 and a span of 50, the
    // count is 20: the object is found and 20 is returned. Lookup failures other than kNotFound do
    // not fail the read.
    if (count == span.size()) return static_cast<int>(count);
    auto check = Perf::instance().start(PerfType::GetObjectMetadata, bucket_);
    auto now = client_.GetObjectMetadata(bucket_, object_);
    if (!now && now.status().code() == gcs::StatusCode::kNotFound) {
        zorv::Error lost(zorv::proto::errc::GCS_FILE_LOST, 0, std::system_category(), "",
                         zorv::proto::Error::SEV_ERROR, GCS_HERE("vfs::google::Reader::read"));
        lost.details().path(object_).bucket(bucket_);
        throw lost;
    }
    // What came, never the buffer's length: a range past the end yields the bytes that exist.
    return static_cast<int>(count);
}

int Reader::read(ReadRequests const& requests) {
    // shared_from_this needs the reader to be owned by a shared_ptr, as vfs::google::open creates
    // it.
    return vfs::detail::readList(std::static_pointer_cast<Reader>(shared_from_this()), requests);
}

Writer::Writer(std::string const& bucket, std::string const& object, gcs::Client client, int64_t precondition)
    : ObjectWriter(object), bucket_(bucket), client_(std::move(client)), precondition_(precondition) {
    name_ = object;
}

Writer::~Writer() {
    try {
        // closeObject clears session_ only on success, so a failed finish also ends up here.
        // Nothing may escape a destructor, hence the catch-all below.
        if (!session_.empty()) {
            auto timing = Perf::instance().start(PerfType::DeleteResumableUpload, bucket_);
            auto status = client_.DeleteResumableUpload(session_);
            if (!status.ok())
                zorv::log::impl(4, false, "Failed to delete chunked upload", "message", status.message(), "path", name_);
        }
    } catch (...) {
        zorv::lippincott("vfs::google writer clean-up failed");
    }
}

zorv::Error Writer::error(gcs::Status const& status, zorv::source_location where) const {
    auto e = statusToError(status, where);
    e.details().path(name_).bucket(bucket_);
    return e;
}

int64_t Writer::putObject() {
    auto timing = Perf::instance().start(PerfType::InsertObject, bucket_);
    std::string body = std::move(pending_);
    // A moved-from string has an unspecified value; clearing it makes the buffer surely empty.
    pending_.clear();
    // A negative precondition is passed as -1; 0 and above go through unchanged.
    auto inserted = client_.InsertObject(bucket_, name_, body, precondition_ < 0 ? -1 : precondition_);
    if (!inserted) throw error(inserted.status(), GCS_HERE("vfs::google::putObject"));
    return inserted->generation;
}

void Writer::appendObject() {
    auto timing = Perf::instance().start(PerfType::WriteObject, bucket_);
    if (session_.empty()) {
        auto session = client_.StartResumableUpload(bucket_, name_, precondition_ < 0 ? -1 : precondition_);
        if (!session) throw error(session.status(), GCS_HERE("vfs::google::appendObject"));
        session_ = *session;
        sent_ = 0;
    }
    auto status = client_.UploadChunk(session_, sent_, pending_);
    if (!status.ok()) throw error(status, GCS_HERE("vfs::google::appendObject"));
    // Advances only after the chunk was accepted, as it is the offset of the next one: chunks of 8
    // and 3 bytes go to offsets 0 and 8, and closeObject finishes with 11.
    sent_ += static_cast<int64_t>(pending_.size());
}

// Needs a session opened by appendObject; clearing it afterwards keeps the destructor from
// deleting an upload that is complete.
int64_t Writer::closeObject() {
    auto finished = client_.FinishUpload(session_, sent_);
    if (!finished) throw error(finished.status(), GCS_HERE("vfs::google::closeObject"));
    session_.clear();
    return finished->generation;
}

}  // namespace vfs::google
