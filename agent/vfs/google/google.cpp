/*
 * Sets up access to the storage service and manages whole buckets. Process-wide settings and
 * default credentials feed makeClient, which builds the client behind each reader and bucket
 * opened or created here. Failed statuses become errno-style errors, the client's log records go
 * to the program log, and paths become object keys. Bucket creation and deletion run through one
 * retry helper, which repeats rejected results but passes thrown errors straight to the caller.
 */
#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/config/config.h"
#include "common/retry/retryableoperation.h"
#include "os/env.h"
#include "os/log/log.h"
#include "os/retry.h"
#include "vfs/google/detail.h"

#define GCS_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::google {

namespace {

std::mutex s_settingsMutex;
// Empty until the first settings() or setSettings() call. If setSettings() comes first, the
// environment is not read at all.
std::optional<Settings> s_settings;
Credentials g_credentials;
bool g_gcsClientLoggingEnabled = false;

Settings fromEnvironment() {
    Settings s;
    s.endpoint = gcs::defaultEndpoint();
    if (auto v = zorv::getEnvVar("GOOGLE_CLOUD_PROJECT")) s.projectId = *v;
    return s;
}

std::string gcsOpts() {
    auto* config = zorv::StartupConfig::instance();
    return config ? config->gcsOpts : std::string();
}

}  // namespace

// Returns a copy taken under the lock, so a caller keeps a consistent set while another thread
// replaces the settings. Clients built earlier keep the values they were made with.
Settings settings() {
    std::lock_guard guard(s_settingsMutex);
    if (!s_settings) s_settings = fromEnvironment();
    return *s_settings;
}

void setSettings(Settings settings) {
    std::lock_guard guard(s_settingsMutex);
    s_settings = std::move(settings);
}

gcs::Client makeClient(Credentials credentials) {
    Settings s = settings();
    gcs::ClientOptions options;
    options.credentials = std::move(credentials);
    options.projectId = s.projectId;
    options.endpoint = s.endpoint;
    if (s.connectTimeoutMs > 0) options.transport.connectTimeout = std::chrono::milliseconds(s.connectTimeoutMs);
    if (s.stallTimeoutMs > 0) options.transport.stallTimeout = std::chrono::milliseconds(s.stallTimeoutMs);
    if (s.maxAttempts > 0) options.transport.maxAttempts = s.maxAttempts;
    // Tested with >= 0, unlike the bounds above, because 0 is a usable value here and means no
    // base pause; the default of -1 leaves the client's own.
    if (s.backoffBaseMs >= 0) options.transport.backoffBase = std::chrono::milliseconds(s.backoffBaseMs);
    // Plain HTTP to the emulator only; the service itself keeps TLS with both checks.

    static std::once_flag gcs_logging_attached;
    // The log back end is attached to a process-wide sink, so a second attachment would duplicate
    // the records. The flag is settled in the same step: changing the knob after the first client
    // has no effect, while the tracing knob below is read again for each client.
    std::call_once(gcs_logging_attached, [] {
        auto* config = zorv::StartupConfig::instance();
        if (config)
            g_gcsClientLoggingEnabled = config->valueFromConfigKnobKey<bool>(
                config->gcsOpts, "client_logging_enabled", false, "GCS Client Logging Enabled");
        if (g_gcsClientLoggingEnabled) gcs::LogSink::Instance().AddBackend(std::make_shared<CaptureGCSLog>());
    });
    if (g_gcsClientLoggingEnabled) {
        auto* config = zorv::StartupConfig::instance();
        std::string tracing =
            config->valueFromConfigKnobKey<std::string>(gcsOpts(), "enabled_tracing", "", "GCS Enabled Tracing");
        bool http = false;
        bool client = false;
        size_t at = 0;
        // Splits the list at commas and compares whole pieces. "http,client" gives "http" with the
        // next start at 5, then "client", and sets both flags. Pieces are not trimmed, so "
        // client" with a leading space matches nothing; an empty piece is ignored.
        while (at <= tracing.size()) {
            auto comma = tracing.find(',', at);
            auto piece = tracing.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (piece == "http") http = true;
            if (piece == "client") client = true;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (http) {
            zorv::log::impl(6, false, "GCS HTTP tracing enabled.");
            options.traceHttp = true;
        }
        if (client) {
            zorv::log::impl(6, false, "GCS HTTP raw client tracing enabled.");
            options.traceRawClient = true;
        }
    }
    return gcs::Client(std::move(options));
}

// Credentials set by setDefaultCredentials win. Otherwise the lookup runs on each call, as its
// result is not stored, and a failed one is raised through ThrowStatus.
Credentials defaultCredentials() {
    if (g_credentials) return g_credentials;
    auto found = gcs::oauth2::GoogleDefaultCredentials();
    if (!found) gcs::ThrowStatus(found.status());
    return *found;
}

void setDefaultCredentials(Credentials credentials) { g_credentials = std::move(credentials); }

zorv::Error statusToError(gcs::Status const& status, zorv::source_location where) {
    using C = gcs::StatusCode;
    // Codes without a case of their own end as EINVAL. That includes kFailedPrecondition, whose
    // errno stays EINVAL while its main code becomes PRECONDITION_NOT_MET. Callers depend on this
    // mapping: kNotFound becomes ENOENT, which Reader::read recognises and reports as
    // GCS_FILE_LOST.
    int number = EINVAL;
    switch (status.code()) {
        case C::kOk: number = 0; break;
        case C::kCancelled: number = ECANCELED; break;
        case C::kDeadlineExceeded: number = ETIMEDOUT; break;
        case C::kNotFound: number = ENOENT; break;
        case C::kAlreadyExists: number = EEXIST; break;
        case C::kPermissionDenied:
        case C::kUnauthenticated: number = EACCES; break;
        case C::kResourceExhausted:
        case C::kUnavailable: number = EAGAIN; break;
        case C::kOutOfRange: number = ERANGE; break;
        case C::kDataLoss: number = ENOTRECOVERABLE; break;
        default: number = EINVAL; break;
    }
    zorv::Error out;
    if (status.code() == C::kFailedPrecondition) {
        // The generation did not match: callers that re-read and retry test for this code.
        out = zorv::Error(zorv::proto::errc::PRECONDITION_NOT_MET, number, std::system_category(),
                          std::system_category().message(number), zorv::proto::Error::SEV_ERROR, where);
    } else {
        out = zorv::Error(std::system_error(number, std::system_category()), zorv::proto::Error::SEV_ERROR, where);
    }
    out.details()["message"] = status.message();
    // An HTTP status of 0 means the status carries none, so the detail is left out.
    if (status.httpStatus() != 0) out.details()["http_status"] = std::to_string(status.httpStatus());
    return out;
}

void CaptureGCSLog::Process(gcs::LogRecord const& record) {
    // Severities beyond the known range are logged as plain messages at level 8 and skip the
    // mapping below.
    if (record.severity > gcs::GCP_LS_FATAL) {
        zorv::log::impl(8, false, record.message);
        return;
    }
    // The starting values serve the severities that the switch does not list, those above warning
    // among them: level 3, and posted.
    int level = 3;
    bool post = true;
    switch (record.severity) {
        case gcs::GCP_LS_TRACE: level = 8, post = false; break;
        case gcs::GCP_LS_DEBUG: level = 7, post = false; break;
        case gcs::GCP_LS_INFO:
        case gcs::GCP_LS_NOTICE: level = 6, post = false; break;
        case gcs::GCP_LS_WARNING: level = 4, post = false; break;
        default: break;
    }
    zorv::log::impl(level, post, fmt::format("[GCS]: {}", record.message), "function", record.function, "filename",
                    record.filename);
}

// Joins the parts with single slashes and drops one leading slash. "/a/b" arrives as "/", "a",
// "b": the key grows to "/", "/a", "/a/b" and is returned as "a/b". afterName is false after a
// root part, which already brought its slash.
std::string objectName(Path const& path) {
    std::string key;
    bool afterName = false;
    for (auto const& part : path) {
        if (part == "/" || (part.has_root_directory() && !part.has_filename())) {
            key += "/";
            afterName = false;
            continue;
        }
        std::string text = part.string();
        if (text.empty()) continue;
        if (afterName) key += "/";
        key += text;
        afterName = true;
    }
    // Tested before the leading slash is removed, so an empty path throws while "/" passes and
    // yields an empty key.
    if (key.empty()) throw std::runtime_error("Empty object name");
    if (key.front() == '/') key.erase(0, 1);
    return key;
}

std::string directoryName(Path const& path) {
    // The root is the empty prefix, which matches the whole bucket. Without this case it would
    // become "/", a prefix that keys built by objectName do not start with.
    if (path == "/") return {};
    return objectName(path) + "/";
}

File open(std::string const& bucket, std::string const& object, Credentials credentials) {
    return File(std::make_shared<Reader>(bucket, object, makeClient(std::move(credentials))));
}

namespace bucket {

namespace {

Credentials fromJson(std::string const& json) {
    auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(json);
    if (!credentials) gcs::ThrowStatus(credentials.status());
    return *credentials;
}

// Bucket creation and deletion attempts, `RetryCount(15, 1 s)` between rejected attempts. What an
// attempt throws ends the retries and reaches the caller as it was thrown: the attempt's
// outcome travels through the retry as a value so that nothing is turned into an error code.
template <typename Attempt, typename Accept>
auto retryBucketCall(Attempt attempt, Accept accept) {
    using Result = std::invoke_result_t<Attempt&>;
    // Carries either a result or an exception, so an attempt's error passes through zorv::retry as
    // an ordinary value.
    struct Outcome {
        std::optional<Result> result;
        std::exception_ptr thrown;
    };
    auto outcome = zorv::retry(
        [&]() -> Outcome {
            try {
                return {attempt(), nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        },
        [&](Outcome const& o) {
            // A thrown error counts as accepted, which stops the retries at once. It also keeps
            // accept from being called on an empty result.
            return o.thrown || accept(*o.result) ? zorv::RetryVerdict::Accept : zorv::RetryVerdict::Retry;
        },
        zorv::RetryCount(15, std::chrono::milliseconds(settings().bucketRetryDelayMs)));
    // Comes before the result is touched, because result is empty when the attempt threw.
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    return std::move(*outcome.result);
}

}  // namespace

FileSystem open(std::string const& name, Credentials credentials) {
    // The client gets a copy of the credentials; the original is moved into the file system on the
    // next line, so this order matters.
    auto fs = std::make_shared<Bucket>(name, makeClient(credentials));
    fs->credentials = std::move(credentials);
    return FileSystem(fs);
}

FileSystem open(std::string const& name, FileSystem const& from) {
    // The cast gives null for any other kind of file system, and the default credentials are used
    // then.
    if (auto* other = dynamic_cast<Bucket const*>(from.impl().get())) return open(name, other->credentials);
    return open(name, defaultCredentials());
}

FileSystem open(std::string const& name, std::string const& serviceAccountJson) {
    return open(name, fromJson(serviceAccountJson));
}

FileSystem create(std::string const& name, Credentials credentials) {
    struct Outcome {
        std::shared_ptr<Bucket> bucket;
    };
    auto result = retryBucketCall(
        [&]() -> Outcome {
            auto client = makeClient(credentials);
            gcs::BucketMetadata description{name, "us-central1", "REGIONAL"};
            auto created = client.CreateBucket(client.options().projectId, description);
            if (!created) {
                zorv::log::impl(7, false, "vfs::google::create failed", "reason", created.status().message());
                // These four codes are treated as passing conditions: the empty outcome is
                // rejected and the creation tried again. Any other code throws operation_canceled,
                // which ends the retries, and the service's reason is then found only in the log
                // line above.
                switch (created.status().code()) {
                    case gcs::StatusCode::kDeadlineExceeded:
                    case gcs::StatusCode::kResourceExhausted:
                    case gcs::StatusCode::kInternal:
                    case gcs::StatusCode::kUnavailable: return {};
                    default:
                        throw boost::system::system_error(
                            boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
                }
            }
            return {std::make_shared<Bucket>(name, client)};
        },
        [](Outcome const& o) { return o.bucket && o.bucket->isValid(); });
    if (!result.bucket) throw std::runtime_error("Failed to create bucket");
    result.bucket->credentials = std::move(credentials);
    return FileSystem(result.bucket);
}

FileSystem create(std::string const& name, std::string const& serviceAccountJson) {
    return create(name, fromJson(serviceAccountJson));
}

void destroy(std::string const& name, Credentials credentials) {
    auto status = retryBucketCall(
        [&]() -> gcs::Status {
            auto client = makeClient(credentials);
            {
                // The enclosing block ends this timing before the bucket's deletion is timed.
                // Object deletions run inside it, so their time counts towards ListObjects as well
                // as DeleteObject.
                auto timing = Perf::instance().start(PerfType::ListObjects, name);
                std::string token;
                do {
                    auto page = client.ListObjects(name, "", token);
                    // A failed listing does not end the attempt. The bucket's deletion is still
                    // tried and its status decides: the service refuses a bucket that still holds
                    // objects, and the next attempt lists again from the first page.
                    if (!page) break;
                    for (auto const& object : page->items) {
                        auto deletion = Perf::instance().start(PerfType::DeleteObject, name);
                        (void)client.DeleteObject(name, object.name);
                    }
                    // An empty token marks the last page; it is also what asks for the first one.
                    token = page->nextPageToken;
                } while (!token.empty());
            }
            auto timing = Perf::instance().start(PerfType::DeleteBucket, name);
            return client.DeleteBucket(name);
        },
        [](gcs::Status const& s) { return s.ok(); });
    if (!status.ok()) {
        auto e = statusToError(status, GCS_HERE("vfs::google::bucket::destroy"));
        e.details().bucket(name);
        throw e;
    }
}

void destroy(std::string const& name, std::string const& serviceAccountJson) {
    destroy(name, fromJson(serviceAccountJson));
}

}  // namespace bucket

}  // namespace vfs::google
