/*
 * Builds S3 clients for the chosen provider, opens buckets as file systems and gives the rest of
 * the back end its naming and error rules. Opening runs in a fixed order: the SDK is initialised,
 * the current settings and the caller's keys become a client setup, the setup becomes a client,
 * and a HeadBucket request proves the bucket reachable before a container wraps it. The settings
 * are the shared state; a mutex guards them and callers work on copies. Store failures pass
 * through one translation into the program's errors.
 */
#include <mutex>

#include "os/env.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "vfs/s3/detail.h"
#include "vfs/s3/s3.h"

namespace vfs::s3 {

namespace {

// Guards s_settings, which stays empty until the first settings() or setSettings() call.
std::mutex s_settingsMutex;
std::optional<Settings> s_settings;

Settings fromEnvironment() {
    Settings s;
    if (auto v = zorv::getEnvVar("S3_TEST_ENDPOINT")) s.testEndpoint = *v;
    if (auto v = zorv::getEnvVar("S3_TEST_KEY")) s.testKey.assign(v->begin(), v->end());
    // A pattern that is set but empty counts as unset, so the default host pattern survives.
    if (auto v = zorv::getEnvVar("S3_WASABI_ENDPOINT_PATTERN"); v && !v->empty()) s.wasabiEndpointPattern = *v;
    return s;
}

zorv::Error badParameter(std::string const& message, zorv::source_location where) {
    return zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), message,
                       zorv::proto::Error::SEV_ERROR, where);
}

// A macro, so that __LINE__ is the line where the error is reported; a function would give its own
// line.
#define S3_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

// The test endpoint, only when it is set and names a loopback host: repository data must never
// go over plain HTTP anywhere else.
std::string testEndpoint(Settings const& s, zorv::source_location where) {
    auto refuse = [&](std::string const& why) {
        auto e = badParameter("The S3 provider LOCALHOST is not configured: " + why, where);
        e.details()["provider"] = "LOCALHOST";
        return e;
    };
    if (s.testEndpoint.empty() || s.testKey.empty()) throw refuse("S3_TEST_ENDPOINT and S3_TEST_KEY must be set");
    std::string host = s.testEndpoint;
    // A bracketed IPv6 host is taken from between its brackets: in "[::1]:9000" the "]" is at
    // index 4, so 3 characters from index 1 give "::1". Other hosts are cut at the last colon,
    // "localhost:9000" to "localhost". A bare "::1" would be cut to ":" and refused, so IPv6 needs
    // the brackets.
    if (host.starts_with("[")) {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (!(host == "localhost" || host == "::1" || host.starts_with("127.")))
        throw refuse("the test endpoint is not on the loopback interface");
    return s.testEndpoint;
}

void applyTransport(Settings const& s, Aws::Client::ClientConfiguration& c) {
    if (s.connectTimeoutMs > 0) c.connectTimeoutMs = s.connectTimeoutMs;
    if (s.requestTimeoutMs > 0) c.requestTimeoutMs = s.requestTimeoutMs;
    if (s.maxAttempts > 0) c.maxAttempts = s.maxAttempts;
    // Zero is a real value here, a retry without base delay, so "not set" is a negative number,
    // unlike the bounds above.
    if (s.retryBaseDelayMs >= 0) c.retryBaseDelayMs = s.retryBaseDelayMs;
}

// The client that bucket creation and deletion use: the test endpoint whatever the caller meant.
Aws::S3::S3Client testClient(zorv::source_location where) {
    // Must come before the client is made: the SDK has to be initialised before its clients are
    // used.
    detail::initializeS3();
    Settings s = settings();
    detail::ClientSetup setup;
    setup.configuration.endpointOverride = testEndpoint(s, where);
    setup.configuration.scheme = Aws::Http::Scheme::HTTP;
    applyTransport(s, setup.configuration);
    setup.credentials = Aws::Auth::AWSCredentials(std::string(s.testKey.begin(), s.testKey.end()), s.testKey);
    setup.virtualAddressing = false;
    return detail::makeClient(setup);
}

}  // namespace

Settings settings() {
    // The lock covers the lazy load as well, so two first callers cannot both read the
    // environment. The result is a copy: a later setSettings() does not change a setup that is
    // already being built.
    std::lock_guard guard(s_settingsMutex);
    if (!s_settings) s_settings = fromEnvironment();
    return *s_settings;
}

void setSettings(Settings settings) {
    std::lock_guard guard(s_settingsMutex);
    // If this runs before the first settings() call, the environment is not read at all.
    s_settings = std::move(settings);
}

namespace detail {

std::string const s3VirtualDirectoryPlaceholder = "$$$.$$$";

void initializeS3() {
    static std::once_flag s3Initialized;
    // Callers that arrive during the first initialisation wait for it to finish; later calls do
    // nothing.
    std::call_once(s3Initialized, [] { Aws::InitAPI(Aws::SDKOptions{}); });
}

std::string wasabiEndpoint(std::string const& pattern, std::string const& region) {
    std::string out = pattern;
    // The 8 is the length of "{region}". Only the first occurrence is replaced: "a.{region}.b"
    // with region "eu-1" gives "a.eu-1.b". A pattern without the marker is returned unchanged.
    if (auto p = out.find("{region}"); p != std::string::npos) out.replace(p, 8, region);
    return out;
}

ClientSetup clientSetup(bucket::EndpointProvider provider, std::string const& accessKeyId,
                        zorv::secure_string const& secretKey, std::string const& region) {
    Settings s = settings();
    ClientSetup setup;
    setup.configuration.region = region;
    switch (provider) {
        case bucket::LOCALHOST:
            // The caller's key arguments are ignored in this case; the test key serves as both id
            // and secret. testEndpoint() throws if the endpoint is refused, so no client comes
            // into being.
            setup.configuration.endpointOverride = testEndpoint(s, S3_HERE("vfs::s3::bucket::open"));
            setup.configuration.scheme = Aws::Http::Scheme::HTTP;
            setup.credentials = Aws::Auth::AWSCredentials(std::string(s.testKey.begin(), s.testKey.end()), s.testKey);
            // Virtual addressing would put the bucket name in front of the host name, which a
            // loopback host does not resolve; the bucket goes in the URL path instead.
            setup.virtualAddressing = false;
            break;
        case bucket::WASABI:
            setup.configuration.endpointOverride = wasabiEndpoint(s.wasabiEndpointPattern, region);
            setup.credentials = Aws::Auth::AWSCredentials(accessKeyId, secretKey);
            break;
        // Takes AMAZON and any value without a case of its own. An empty region selects the
        // "us-east-1" endpoint, while configuration.region stays empty.
        default:
            setup.configuration.endpointOverride =
                Aws::S3::S3Endpoint::ForRegion(region.empty() ? "us-east-1" : region, false, false);
            setup.credentials = Aws::Auth::AWSCredentials(accessKeyId, secretKey);
            break;
    }
    applyTransport(s, setup.configuration);
    return setup;
}

// The signing policy asks for signatures that leave the body out, so bodies need not be hashed
// just to sign the request.
Aws::S3::S3Client makeClient(ClientSetup const& setup) {
    return Aws::S3::S3Client(setup.credentials, setup.configuration,
                             Aws::Auth::AWSAuthV4Signer::PayloadSigningPolicy::Never, setup.virtualAddressing);
}

// Joins the parts of a path into an object key without a leading slash: "/a/b" comes as "/", "a",
// "b", grows as "/", "/a", "/a/b" and ends as "a/b". afterName puts a separator only between two
// names, so a root part does not lead to a double slash. Empty parts, such as the one a trailing
// slash yields, are skipped.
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
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    // The root alone ends up here, since its one slash has just been removed; directoryName()
    // therefore handles it before calling.
    if (key.empty()) throw std::runtime_error("Empty object name");
    return key;
}

// Gives the key prefix of a directory: "/a/b" becomes "a/b/", and the root becomes an empty
// prefix.
std::string directoryName(Path const& path) {
    if (path.empty() || path == "/") return {};
    return objectName(path) + "/";
}

zorv::Error makeError(Aws::S3::S3Error const& error, std::optional<std::error_code> code, zorv::source_location where) {
    zorv::Details details;
    if (!error.GetExceptionName().empty()) details["exception_name"] = error.GetExceptionName();
    details["host"] = error.GetRemoteHostIpAddress();
    details["request_id"] = error.GetRequestId();
    for (auto const& [name, value] : error.GetResponseHeaders()) details[name] = value;

    zorv::Error out;
    // A code from the caller wins over the response code. Without one, a 404 is reported at INFO
    // severity, as a missing object can be an ordinary answer, and everything else becomes a
    // storage I/O error.
    if (code) {
        out = zorv::Error(*code, error.GetMessage(), zorv::proto::Error::SEV_ERROR, where);
    } else if (error.GetResponseCode() == 404) {
        out = zorv::Error(zorv::proto::errc::OBJECT_NOT_FOUND, 404, zorv::http::errorCategory(), error.GetMessage(),
                          zorv::proto::Error::SEV_INFO, where);
    } else {
        out = zorv::Error(zorv::proto::errc::STORAGE_IO_ERROR, error.GetResponseCode(), zorv::http::errorCategory(),
                          error.GetMessage(), zorv::proto::Error::SEV_ERROR, where);
    }
    // Added last, because the assignments above replace the whole error.
    out.details() += details;
    return out;
}

// For callers that want a missing object to look like a missing file; an empty result leaves the
// choice to makeError().
std::optional<std::error_code> enoentIfMissing(Aws::S3::S3Error const& error) {
    if (error.GetResponseCode() == 404) return std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
}

zorv::Error S3ErrorHandlers::error(Aws::S3::S3Error const& e, std::optional<std::error_code> code,
                                   zorv::source_location where) const {
    auto out = makeError(e, code, where);
    // details_ holds what the reader or writer stored when it was constructed, such as object name
    // and bucket.
    out.details() += details_;
    return out;
}

}  // namespace detail

namespace bucket {

FileSystem open(EndpointProvider provider, std::string const& accessKeyId, zorv::secure_string const& secretKey,
                std::string const& region, std::string const& bucketName) {
    detail::initializeS3();
    auto client = detail::makeClient(detail::clientSetup(provider, accessKeyId, secretKey, region));
    // Wrong keys, a wrong region or a missing bucket show up here rather than at the first file
    // access.
    auto outcome = client.HeadBucket({bucketName});
    if (!outcome.IsSuccess()) {
        auto e = detail::makeError(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::bucket::open"));
        e.details().bucket(bucketName);
        throw e;
    }
    return FileSystem(std::make_shared<detail::S3Container>(bucketName, client));
}

namespace container {

void create(std::string const& bucketName) {
    auto client = testClient(S3_HERE("vfs::s3::bucket::container::create"));
    auto outcome = client.CreateBucket({bucketName});
    if (!outcome.IsSuccess()) {
        auto e = detail::makeError(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::bucket::container::create"));
        e.details().bucket(bucketName);
        throw e;
    }
}

void destroy(std::string const& bucketName) {
    auto client = testClient(S3_HERE("vfs::s3::bucket::container::destroy"));
    auto outcome = client.DeleteBucket({bucketName});
    // A failed deletion is only logged, unlike a failed creation. A refused test endpoint still
    // throws, from testClient().
    if (!outcome.IsSuccess()) {
        auto e = detail::makeError(outcome.GetError(), std::nullopt, S3_HERE("vfs::s3::bucket::container::destroy"));
        e.details().bucket(bucketName);
        zorv::log::impl(7, false, "vfs::s3::bucket::container::destroy failed", "error", e);
    }
}

}  // namespace container
}  // namespace bucket

}  // namespace vfs::s3
