/*
 * Counts and times storage requests by type for the whole process. Perf::start raises the counters
 * and returns a context whose destruction reports the elapsed time to finish, which warns about
 * slow requests. There is no timer thread: both start and finish check whether a statistics line
 * is due, so an idle process logs none.
 */
#include "common/config/config.h"
#include "os/log/log.h"
#include "vfs/google/detail.h"

namespace vfs::google {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Indexed by PerfType, so the order must match the enum exactly.
char const* const labels[] = {"DeleteBucket",   "DeleteObject", "DeleteResumableUpload",
                              "GetBucketMetadata", "GetObjectMetadata", "InsertObject",
                              "ListObjects",    "ReadObject",   "WriteObject"};

}  // namespace

std::string PerfStat::to_string() const {
    // The form is started:inProgress:totalMs; "12:2:340" means 12 begun, 2 still running and 340
    // ms spent in the 10 that ended.
    return std::to_string(started.load()) + ":" + std::to_string(inProgress.load()) + ":" +
           std::to_string(totalMs.load());
}

// Starting the clock at construction makes the first statistics line wait a full interval. Without
// a startup configuration the defaults of 5 seconds and 5000 ms stay.
Perf::Perf() : lastLineMs_(nowMs()) {
    for (size_t i = 0; i < stats_.size(); ++i) stats_[i].label = labels[i];
    if (auto* config = zorv::StartupConfig::instance()) {
        interval_ = config->valueFromConfigKnobKey<long>(config->gcsOpts, "client_log_stat_frequency", 5,
                                                         "GCS Client Statistical Logging Frequency");
        warnMs_ = config->valueFromConfigKnobKey<long>(config->gcsOpts, "client_log_warn_ms", 5000,
                                                       "GCS Client Warning Log Threshold");
    }
}

Perf& Perf::instance() {
    static Perf perf;
    return perf;
}

void Perf::periodic() {
    int64_t now = nowMs();
    // The interval is in seconds and the clock in milliseconds: with 5, a line is due once more
    // than 5000 ms have passed.
    if (now - lastLineMs_.load() > interval_ * 1000) {
        lastLineMs_.store(now);
        log();
    }
}

Perf::Context Perf::start(PerfType type, std::string const& bucket) {
    auto& stat = stats_[static_cast<size_t>(type)];
    stat.started.fetch_add(1);
    stat.inProgress.fetch_add(1);
    // Runs after the counters are raised, so a line logged here already includes this request.
    periodic();
    return Context(type, bucket);
}

void Perf::finish(PerfType type, std::string const& bucket, int64_t elapsedMs) {
    auto& stat = stats_[static_cast<size_t>(type)];
    stat.inProgress.fetch_sub(1);
    stat.totalMs.fetch_add(elapsedMs);
    // The limit itself is still accepted: with 5000, a request of 5001 ms is the first to warn.
    // ListObjects is exempt, as its timing can span many pages.
    if (elapsedMs > warnMs_ && type != PerfType::ListObjects)
        zorv::log::impl(4, false, "Operation took too long", "bucket", bucket, "operation", stat.label, "ms", elapsedMs,
                        "threshold", warnMs_);
    periodic();
}

void Perf::log() {
    auto s = [this](PerfType t) { return stats_[static_cast<size_t>(t)].to_string(); };
    zorv::log::impl(7, false, "GCS Stats", "ReadObject", s(PerfType::ReadObject), "WriteObject",
                    s(PerfType::WriteObject), "DeleteObject", s(PerfType::DeleteObject), "ListObjects",
                    s(PerfType::ListObjects), "InsertObject", s(PerfType::InsertObject), "DeleteResumableUpload",
                    s(PerfType::DeleteResumableUpload), "GetBucketMetadata", s(PerfType::GetBucketMetadata),
                    "GetObjectMetadata", s(PerfType::GetObjectMetadata));
}

Perf::Context::Context(PerfType type, std::string bucket)
    : type_(type), bucket_(std::move(bucket)), start_(std::chrono::system_clock::now()) {}

// Marks the source as done while taking over its state. Otherwise both destructors would report,
// and one request would lower inProgress twice.
Perf::Context::Context(Context&& other) noexcept
    : type_(other.type_), bucket_(std::move(other.bucket_)), start_(other.start_), done_(other.done_.exchange(true)) {}

Perf::Context::~Context() {
    if (done_.exchange(true)) return;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start_).count();
    Perf::instance().finish(type_, bucket_, elapsed);
}

}  // namespace vfs::google
