// The client layer's log: records with the library's severities go to the registered backends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gcs {

// The values rise with gravity, so severities can be compared as numbers.
enum Severity : int {
    GCP_LS_TRACE = 0,
    GCP_LS_DEBUG = 1,
    GCP_LS_INFO = 2,
    GCP_LS_NOTICE = 3,
    GCP_LS_WARNING = 4,
    GCP_LS_ERROR = 5,
    GCP_LS_CRITICAL = 6,
    GCP_LS_ALERT = 7,
    GCP_LS_FATAL = 8,
};

struct LogRecord {
    Severity severity = GCP_LS_INFO;
    std::string function;
    std::string filename;
    int lineno = 0;
    std::string message;
};

// Process borrows the record for the duration of the call, while ProcessWithOwnership receives its
// own copy to keep. LogSink::Log calls only Process.
class LogBackend {
public:
    virtual ~LogBackend() = default;
    virtual void Process(LogRecord const& record) = 0;
    virtual void ProcessWithOwnership(LogRecord record) = 0;
};

class LogSink {
public:
    static LogSink& Instance() {
        static LogSink sink;
        return sink;
    }
    void AddBackend(std::shared_ptr<LogBackend> backend) {
        std::lock_guard guard(mutex_);
        backends_.push_back(std::move(backend));
    }
    bool empty() const {
        std::lock_guard guard(mutex_);
        return backends_.empty();
    }
    void Log(LogRecord record) {
        std::vector<std::shared_ptr<LogBackend>> backends;
        {
            std::lock_guard guard(mutex_);
            // Copying the list lets the lock go before any backend runs, so a backend may itself
            // log or add a backend without deadlock. The copied pointers keep the backends alive
            // meanwhile. Process can run on several threads at once.
            backends = backends_;
        }
        for (auto const& b : backends) b->Process(record);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LogBackend>> backends_;
};

}  // namespace gcs
