/*
 * Presents one S3 bucket as a file system, though S3 itself knows only keys. Directories are
 * inferred in two ways: children takes them from the slashes in the listed keys, while
 * createDirectory, removeDirectory and type work with a placeholder object stored under the
 * directory's name. list gathers complete listings in memory for children and removeAll. Most
 * failed requests are thrown as errors built by error, but createDirectory, remove and
 * removeDirectory answer them with false.
 */
#include <atomic>
#include <future>
#include <set>

#include "os/log/log.h"
#include "vfs/s3/detail.h"

// A macro, because __LINE__ has to expand where the error is raised.
#define S3_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::s3::detail {

namespace {

Time toVfsTime(Aws::S3::Clock::time_point t) { return std::chrono::file_clock::from_sys(t); }

std::string markerOf(Path const& path) {
    // The root has no name to put in front, so its marker is the bare placeholder, without a
    // leading slash.
    if (path.empty() || path == "/") return s3VirtualDirectoryPlaceholder;
    return objectName(path) + "/" + s3VirtualDirectoryPlaceholder;
}

}  // namespace

S3Container::S3Container(std::string bucketName, Aws::S3::S3Client client)
    : bucket_(std::move(bucketName)), client_(std::move(client)) {
    details_.name(bucket_);
}

bool S3Container::isValid() const { return true; }
int S3Container::type() const { return FileSystemKind::S3; }
int S3Container::category() const { return 1; }
bool S3Container::isCloud() const { return true; }
// The same two values that open accepts: 1 gives a Reader, 15 a Writer.
bool S3Container::checkFlags(Flags flags) const { return flags == 1 || flags == 15; }

std::vector<Aws::S3::Model::Object> S3Container::list(std::string const& prefix) {
    std::vector<Aws::S3::Model::Object> all;
    Aws::S3::Model::ListObjectsV2Request request{bucket_, prefix, {}, pageSize};
    for (;;) {
        auto outcome = client_.ListObjectsV2(request);
        if (!outcome.IsSuccess()) {
            auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::list"));
            e.details()["prefix"] = prefix;
            throw e;
        }
        auto& result = outcome.GetResult();
        for (auto& object : result.Contents) all.push_back(std::move(object));
        if (!result.IsTruncated) return all;
        // A repeated token would fetch the same page again and again, so it ends the listing just
        // as an empty one does.
        if (result.NextContinuationToken.empty() || result.NextContinuationToken == request.ContinuationToken) {
            // A truncated page without a way on would be a silently partial listing.
            auto e = error(Aws::S3::S3Error("InvalidResponse", "Truncated listing without a continuation token", 200),
                           std::nullopt, S3_HERE("vfs::s3::list"));
            e.details()["prefix"] = prefix;
            throw e;
        }
        request.ContinuationToken = result.NextContinuationToken;
    }
}

std::vector<Child> S3Container::children(Path const& path) {
    std::string const prefix = directoryName(path);
    std::vector<Child> out;
    std::set<std::string> directories;
    // The listing is not cut at slashes, so it returns keys of every depth, and the cost grows
    // with the whole tree below path, not with the number of children.
    for (auto const& object : list(prefix)) {
        // substr throws if its start lies beyond the end of the key.
        if (object.Key.size() < prefix.size()) continue;
        std::string rest = object.Key.substr(prefix.size());
        auto slash = rest.find('/');
        // With the prefix "a/", the key "a/x" is the file x, while "a/b/c" and "a/b/d" together
        // give one directory b. A placeholder directly below the prefix is hidden, but one inside
        // "a/b/" is enough to make an empty b appear.
        if (slash == std::string::npos) {
            if (rest == s3VirtualDirectoryPlaceholder) continue;
            Status status;
            status.type = FileType::regular;
            status.size = static_cast<uint64_t>(object.Size);
            status.lastWriteTime = toVfsTime(object.LastModified);
            out.emplace_back(rest, status);
        } else {
            std::string name = rest.substr(0, slash);
            if (!directories.insert(name).second) continue;
            Status status;
            status.type = FileType::directory;
            status.size = 0;
            // A directory inferred from keys has no time of its own, so it reports the clock's
            // epoch.
            status.lastWriteTime = toVfsTime(Aws::S3::Clock::time_point{});
            out.emplace_back(name, status);
        }
    }
    return out;
}

bool S3Container::createDirectory(Path const& path) {
    auto outcome = client_.PutObject({bucket_, markerOf(path), std::make_shared<std::string const>(), {}});
    if (outcome.IsSuccess()) return true;
    auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::createDirectory"));
    zorv::log::impl(7, false, "vfs::s3 createDirectory failed", "error", e);
    return false;
}

Time S3Container::lastWriteTime(Path const& path) {
    auto key = objectName(path);
    auto outcome = client_.HeadObject({bucket_, key});
    if (!outcome.IsSuccess()) {
        // A 404 becomes ENOENT, so callers can tell a missing object from a failed request.
        auto e = error(outcome.GetError(), enoentIfMissing(outcome.GetError()), S3_HERE("vfs::s3::lastWriteTime"));
        e.details()["object"] = key;
        throw e;
    }
    return toVfsTime(outcome.GetResult().LastModified);
}

File S3Container::open(Path const& path, Flags flags, int64_t) {
    auto key = objectName(path);
    if (flags == 15) return File(std::make_shared<Writer>(client_, bucket_, key));
    if (flags == 1) return File(std::make_shared<Reader>(client_, bucket_, key));
    zorv::Error e(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), "Invalid flags for vfs::s3::open",
                  zorv::proto::Error::SEV_ERROR, S3_HERE("vfs::s3::open"));
    e.details() += details_;
    e.details()["object"] = key;
    throw e;
}

bool S3Container::remove(Path const& path) {
    auto outcome = client_.DeleteObject({bucket_, objectName(path)});
    // In a versioned bucket a plain delete only puts a delete marker on top of the older versions,
    // and that counts as not removed here. S3 also reports success for a key that does not exist.
    return outcome.IsSuccess() && !outcome.GetResult().DeleteMarker;
}

bool S3Container::removeDirectory(Path const& path) {
    // A directory usually has no object under its bare name; this step still passes because
    // deleting a missing key succeeds. Other objects below path are left alone.
    if (!remove(path)) return false;
    return remove(path / s3VirtualDirectoryPlaceholder);
}

uint64_t S3Container::removeAll(Path const& path) {
    auto const objects = list(directoryName(path));
    // Deletes run a few at a time: one by one, a large tree costs a round trip per key.
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> removed{0};
    auto worker = [this, &objects, &next, &removed] {
        // The atomic increment gives each index to one worker only, so no key is deleted twice.
        for (size_t i = next++; i < objects.size(); i = next++) {
            auto outcome = client_.DeleteObject({bucket_, objects[i].Key});
            // A 404 means that the object is already gone, which is the wanted result, so it is
            // counted as removed.
            if (!outcome.IsSuccess() && outcome.GetError().GetResponseCode() != 404) {
                // The others stop at their next key.
                next = objects.size();
                auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::removeAll"));
                e.details()["object"] = objects[i].Key;
                throw e;
            }
            ++removed;
        }
        return 0;
    };
    // Threads of its own, not the worker pool: a caller on a pool thread must not wait on
    // tasks queued behind itself.
    std::vector<std::future<int>> tasks;
    // Three objects start three threads, a thousand start eight, and an empty listing starts none
    // and returns 0.
    for (size_t t = 0; t < std::min<size_t>(DeletesInFlight, objects.size()); ++t)
        tasks.push_back(std::async(std::launch::async, worker));
    std::exception_ptr failure;
    // Every worker is collected before the first failure, in task order, is rethrown. Objects
    // deleted up to then stay deleted.
    for (auto& task : tasks) {
        try {
            task.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return removed;
}

FileType S3Container::type(Path const& path) {
    // The plain object is tried first, so a name that has both an object and a marker is a regular
    // file. A directory is recognised by its marker alone.
    for (auto const& [key, found] : {std::pair{objectName(path), FileType::regular},
                                     std::pair{markerOf(path), FileType::directory}}) {
        auto outcome = client_.HeadObject({bucket_, key});
        if (outcome.IsSuccess()) return found;
        // Only a 404 lets the search go on; a refusal such as 403 says nothing about whether the
        // object exists.
        if (outcome.GetError().GetResponseCode() != 404) {
            auto e = error(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::type"));
            e.details()["object"] = key;
            throw e;
        }
    }
    return FileType::not_found;
}

}  // namespace vfs::s3::detail
