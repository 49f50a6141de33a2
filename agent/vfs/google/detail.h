// The Google Cloud Storage back end's insides: request statistics, the bucket file system and
// its object reader and writer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "vfs/google/google.h"
#include "vfs/objectwriter.h"

namespace vfs::google {

// The values index Perf::stats_ and the labels table in perf.cpp, so they must run without gaps
// from 0. A new type needs a label at the same position and a larger stats_ array.
enum class PerfType : int {
    DeleteBucket = 0,
    DeleteObject,
    DeleteResumableUpload,
    GetBucketMetadata,
    GetObjectMetadata,
    InsertObject,
    ListObjects,
    ReadObject,
    WriteObject,
};

// The counters are updated one by one without a common lock, so a reading taken during traffic may
// show a request in one and not yet in another. totalMs grows when a request ends; those still
// running add nothing to it.
struct PerfStat {
    std::string label;
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> inProgress{0};
    std::atomic<int64_t> totalMs{0};
    std::string to_string() const;
};

// Every request to the service, timed and counted by type.
class Perf {
public:
    // Ties one request's timing to a scope: Perf::start makes it, and its destruction reports to
    // Perf::finish, also when an error is thrown. Keep it in a named variable, since a discarded
    // one ends at once and measures nothing.
    class Context {
    public:
        Context(PerfType type, std::string bucket);
        Context(Context&& other) noexcept;
        Context(Context const&) = delete;
        ~Context();

    private:
        PerfType type_;
        std::string bucket_;
        std::chrono::system_clock::time_point start_;
        // True once the context has reported or has been moved from; a destructor that finds it
        // true reports nothing.
        std::atomic<bool> done_{false};
    };

    static Perf& instance();
    Context start(PerfType type, std::string const& bucket);
    void log();

    PerfStat const& stat(PerfType type) const { return stats_[static_cast<size_t>(type)]; }
    int64_t intervalSeconds() const { return interval_; }
    int64_t warnMs() const { return warnMs_; }
    // Tests set the knobs' values directly.
    void configure(int64_t intervalSeconds, int64_t warnMs) {
        interval_ = intervalSeconds;
        warnMs_ = warnMs;
    }

private:
    Perf();
    void periodic();
    void finish(PerfType type, std::string const& bucket, int64_t elapsedMs);

    std::array<PerfStat, 9> stats_;
    std::atomic<int64_t> lastLineMs_;
    int64_t interval_ = 5;
    int64_t warnMs_ = 5000;
};

class Bucket : public vfs::detail::FileSystemBase {
public:
    Bucket(std::string const& name, gcs::Client client);

    bool isValid() const override;
    int type() const override;
    int category() const override;
    bool isCloud() const override;
    bool checkFlags(Flags flags) const override;
    std::vector<Child> children(Path const& path) override;
    bool createDirectory(Path const& path) override;
    Time lastWriteTime(Path const& path) override;
    File open(Path const& path, Flags flags, int64_t generation) override;
    bool remove(Path const& path) override;
    bool removeIf(Path const& path, int64_t generation) override;
    bool removeDirectory(Path const& path) override;
    uint64_t removeAll(Path const& path) override;
    FileType type(Path const& path) override;

    // Set by bucket::open and bucket::create after construction, and kept so that
    // bucket::open(name, from) can open another bucket with the same credentials.
    Credentials credentials;
    std::string const& name() const { return name_; }
    // Listing page size; 0 leaves it to the service. Tests make pages small.
    int pageSize = 0;

private:
    // Every object below the prefix, across all pages; a failed page throws.
    template <typename F>
    void list(std::string const& prefix, Path const& path, F&& each);

    std::string name_;
    gcs::Client client_;
    gcs::StatusOr<gcs::BucketMetadata> metadata_;
};

// Range reads name the generation found by the first metadata fetch, so the pieces of one reader
// come from one version of the object even if it is overwritten meanwhile.
class Reader : public vfs::detail::FileBase {
public:
    Reader(std::string const& bucket, std::string const& object, gcs::Client client);

    std::string read() override;
    int read(int64_t offset, ReadSpan span) override;
    int read(ReadRequests const& requests) override;
    std::string name() const override { return object_; }
    FileType type() const override { return FileType::regular; }
    int64_t size() const override;
    int64_t generation() const override;

private:
    gcs::ObjectMetadata const& cacheMetadata() const;
    zorv::Error error(gcs::Status const& status, zorv::source_location where) const;

    gcs::Client client_;
    std::string bucket_;
    std::string object_;
    mutable std::mutex mutex_;
    // Empty until the first successful fetch and not replaced after it, which lets cacheMetadata
    // return a reference that outlives the lock.
    mutable std::optional<gcs::ObjectMetadata> metadata_;
};

// An object goes up by one of two routes: putObject sends it whole in one request, or appendObject
// sends chunks to a resumable session that closeObject completes.
class Writer : public vfs::detail::ObjectWriter {
public:
    Writer(std::string const& bucket, std::string const& object, gcs::Client client, int64_t precondition);
    ~Writer() override;

protected:
    int64_t putObject() override;
    void appendObject() override;
    int64_t closeObject() override;

private:
    zorv::Error error(gcs::Status const& status, zorv::source_location where) const;

    std::string bucket_;
    gcs::Client client_;
    int64_t precondition_;
    // Non-empty exactly while a resumable upload is open and unfinished; the destructor deletes
    // the upload it names.
    std::string session_;
    int64_t sent_ = 0;
};

}  // namespace vfs::google
