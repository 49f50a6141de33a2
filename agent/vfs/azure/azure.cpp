/*
 * Turns a connection string and a container name into a blob file system, and supplies the
 * settings, blob naming, time conversion and error mapping that the back end relies on. Opening
 * and creating share one retry loop: each attempt resolves the account, builds a client and a
 * container reference, then probes or creates the container. Success hands these to an AzureBlob
 * together with the operation context. The settings are shared, mutex-guarded state given out as
 * copies, so replacing them affects later connections but not file systems that are already open.
 * Bad connection strings and storage failures both leave as zorv errors.
 */
#include <mutex>
#include <optional>
#include <thread>

#include "os/env.h"
#include "os/log/log.h"
#include "os/retry.h"
#include "vfs/azure/detail.h"

// A macro rather than a function, so that __LINE__ is the line of the place that reports the
// error.
#define AZ_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::azure {

namespace storage = ::azure::storage;

// Name of the empty blob that marks a directory. It is stored in containers: with another value,
// existing directories would no longer be found and their old markers would be listed as ordinary
// files.
std::string const azure_virtual_directory_placeholder = "$$$.$$$";

namespace {

// Guards s_settings, including its first filling, so concurrent first callers read the environment
// once.
std::mutex s_settingsMutex;
std::optional<Settings> s_settings;

// An unset variable leaves its member empty, which account() refuses later, and only for
// development storage. The retry interval and transport bounds keep their defaults here; only
// setSettings changes them.
Settings fromEnvironment() {
    Settings s;
    if (auto v = zorv::getEnvVar("AZURE_TEST_ACCOUNT")) s.testAccountName = *v;
    if (auto v = zorv::getEnvVar("AZURE_TEST_KEY")) s.testAccountKey.assign(v->begin(), v->end());
    if (auto v = zorv::getEnvVar("AZURE_TEST_BLOB_ENDPOINT")) s.testBlobEndpoint = *v;
    return s;
}

zorv::Error badParameter(std::string const& message, std::string const& connectionString, std::string const& name,
                         zorv::source_location where) {
    zorv::Error e(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), message,
                  zorv::proto::Error::SEV_ERROR, where);
    e.details().name(name);
    // The string goes into the error details masked, because errors may be logged or shown.
    e.details()["storage_connection"] = maskConnectionString(connectionString);
    return e;
}

bool loopback(std::string const& endpoint) {
    auto p = endpoint.find("://");
    std::string host = p == std::string::npos ? endpoint : endpoint.substr(p + 3);
    host = host.substr(0, host.find('/'));
    // A bracketed IPv6 host contains colons itself, so it must be decided before the port is cut
    // at the first colon.
    if (host.starts_with("[")) return host.starts_with("[::1]");
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

bool developmentStorage(std::string const& connectionString) {
    std::string_view rest(connectionString);
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        // The last item has no semicolon after it; emptying the rest ends the loop.
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.starts_with("UseDevelopmentStorage=")) return true;
    }
    return false;
}

// Only positive settings override the client's defaults; zero and negative values leave them
// untouched. The request timeout becomes the stall timeout.
storage::transport_options transport(Settings const& s) {
    storage::transport_options o;
    if (s.connectTimeoutMs > 0) o.connect_timeout = std::chrono::milliseconds(s.connectTimeoutMs);
    if (s.requestTimeoutMs > 0) o.stall_timeout = std::chrono::milliseconds(s.requestTimeoutMs);
    if (s.maxAttempts > 0) o.max_attempts = s.maxAttempts;
    return o;
}

// The account of a connection string; the development-storage form stands for the
// configured test account, which must be set and on the loopback interface.
storage::cloud_storage_account account(std::string const& connectionString, std::string const& name,
                                       zorv::source_location where) {
    try {
        if (!developmentStorage(connectionString)) return storage::cloud_storage_account::parse(connectionString);
        // Read only for the development form, so ordinary connection strings work without any test
        // settings.
        Settings const s = settings();
        if (s.testAccountName.empty() || s.testAccountKey.empty() || s.testBlobEndpoint.empty()) {
            auto e = badParameter("The Azure development storage account is not configured: AZURE_TEST_ACCOUNT, "
                                  "AZURE_TEST_KEY and AZURE_TEST_BLOB_ENDPOINT must be set",
                                  connectionString, name, where);
            e.details()["provider"] = "UseDevelopmentStorage";
            throw e;
        }
        if (!loopback(s.testBlobEndpoint)) {
            auto e = badParameter("The Azure development storage endpoint is not on the loopback interface",
                                  connectionString, name, where);
            e.details()["provider"] = "UseDevelopmentStorage";
            throw e;
        }
        // The key is joined in a secure_string and passed on as a view, so no plain std::string
        // copy of it is made here.
        zorv::secure_string text("AccountName=");
        text += s.testAccountName;
        text += ";AccountKey=";
        text += s.testAccountKey;
        text += ";BlobEndpoint=";
        text += s.testBlobEndpoint;
        return storage::cloud_storage_account::parse(std::string_view(text.data(), text.size()));
    } catch (storage::connection_string_error const& e) {
        // Only parse failures are translated here; the configuration errors thrown above are of
        // another type and pass through unchanged.
        throw badParameter(std::string("Invalid storage connection string: ") + e.what(), connectionString, name, where);
    }
}

struct Connection {
    storage::cloud_blob_client client;
    storage::cloud_blob_container container;
};

Connection connect(std::string const& connectionString, std::string const& name, zorv::source_location where) {
    auto client = account(connectionString, name, where).create_cloud_blob_client();
    auto container = client.get_container_reference(name);
    return {client, container};
}

// The attempts of open and create: an attempt that finds no usable container is retried, one
// that fails is not.
FileSystem attempts(std::string const& connectionString, std::string const& name, bool create) {
    char const* const function = create ? "vfs::azure::container::create" : "vfs::azure::container::open";
    Settings const s = settings();
    // One context serves all attempts and is then shared with the file system, so the transport
    // settings read at the start stay in force for its whole life.
    auto context = std::make_shared<storage::operation_context const>(transport(s));
    AzureErrorHandler handler;
    zorv::RetryCount policy(5, s.openRetryInterval);
    for (;;) {
        // The account is resolved anew on each attempt. A malformed string throws out of the loop
        // at once, since repeating it could not help.
        auto c = connect(connectionString, name, AZ_HERE(function));
        // A false result means "not there yet" for open and "not created by this call" for create,
        // and leads to another attempt. A storage exception is mapped and leaves the loop
        // immediately.
        bool const usable = handler.azsError(
            zorv::Details().name(name),
            [&] { return create ? c.container.create_if_not_exists(*context) : c.container.exists(*context); },
            AZ_HERE(function));
        if (usable) return FileSystem(std::make_shared<AzureBlob>(name, c.client, c.container, context));
        zorv::log::impl(7, false, create ? "vfs::azure::container::create failed" : "vfs::azure::container::open failed",
                        "name", name);
        // An empty result means the policy allows no further attempt, and control falls to the
        // error below. Otherwise the calling thread itself sleeps for the delay.
        auto delay = policy.next();
        if (!delay) break;
        zorv::log::impl(6, false, "Retry", "delay (ms)", delay->count());
        std::this_thread::sleep_for(*delay);
    }
    throw badParameter(create ? "Failed to create container" : "Failed to open container", connectionString, name,
                       AZ_HERE(function));
}

}  // namespace

// Returns a copy taken under the lock; a reference could be read while setSettings replaces the
// value.
Settings settings() {
    std::lock_guard guard(s_settingsMutex);
    if (!s_settings) s_settings = fromEnvironment();
    return *s_settings;
}

// Replaces the settings as a whole. If called before the first settings(), the environment is
// never read.
void setSettings(Settings settings) {
    std::lock_guard guard(s_settingsMutex);
    s_settings = std::move(settings);
}

// Works item by item and copies everything but the secret values as it stands, spaces included:
// "AccountName=x;AccountKey=ab==" becomes "AccountName=x;AccountKey=********".
std::string maskConnectionString(std::string const& connectionString) {
    std::string out;
    std::string_view rest(connectionString);
    bool first = true;
    while (true) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        if (!first) out += ";";
        first = false;
        // The key ends at the first "=", so the padding at the end of a Base64 value stays part of
        // the value and is masked with it.
        std::string_view key = item.substr(0, item.find('='));
        std::string_view trimmed = key;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
        if (item.find('=') != std::string_view::npos && (trimmed == "AccountKey" || trimmed == "SharedAccessSignature"))
            out += std::string(key) + "=********";
        else
            out += item;
        // Must come before the substr below: npos + 1 wraps to 0, which would process the same
        // item forever.
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    return out;
}

// "/a//b" has the elements "/", "a" and "b" and gives "a/b". The root gives an empty name, which
// callers must handle; an empty path throws.
std::string objectName(Path const& path) {
    // Element by element, so that repeated separators fold into one.
    std::string name;
    bool afterName = false;
    for (auto const& part : path) {
        if (part == "/") {
            name += "/";
            afterName = false;
            continue;
        }
        // A separator is added only after a name, since the root element has already brought its
        // own.
        if (afterName) name += "/";
        name += part.string();
        afterName = !part.empty();
    }
    if (name.empty())
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), "Empty object name",
                          zorv::proto::Error::SEV_ERROR, AZ_HERE("vfs::azure::objectName"));
    // Comes after the emptiness test, so that "/" passes it and yields the empty name.
    if (name.front() == '/') name.erase(0, 1);
    return name;
}

// Times before the epoch collapse to one second before it, and 0 stays the epoch itself.
Time fileTime(std::int64_t unixSeconds) {
    if (unixSeconds < 0) unixSeconds = -1;
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds)));
}

// Combines the handler's standing details, such as the container or blob name, with those of the
// failed call, then picks the error by whether an answer came and by its status.
zorv::Error AzureErrorHandler::mapError(storage::storage_exception const& e, zorv::Details const& details,
                                        zorv::source_location where) const {
    auto const& result = e.result();
    zorv::Details merged = details_;
    merged += details;
    if (!result.is_response_available()) {
        // Without an answer there is no status; the details still say which blob failed.
        zorv::Error out(zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR), e.what(),
                        zorv::proto::Error::SEV_ERROR, AZ_HERE("vfs::azure::azsError"));
        out.details() += merged;
        return out;
    }
    int const status = result.http_status_code();
    // A 404 gets its own code and only informational severity, because absence is often an
    // expected answer; other statuses become I/O errors. Both keep the HTTP status as their code.
    zorv::Error out =
        status == 404 ? zorv::Error(zorv::proto::errc::OBJECT_NOT_FOUND, 404, zorv::http::errorCategory(), e.what(),
                                    zorv::proto::Error::SEV_INFO, where)
                      : zorv::Error(zorv::proto::errc::STORAGE_IO_ERROR, status, zorv::http::errorCategory(), e.what(),
                                    zorv::proto::Error::SEV_ERROR, where);
    out.details() += merged;
    return out;
}

namespace container {

FileSystem open(std::string const& connectionString, std::string const& containerName) {
    return attempts(connectionString, containerName, false);
}

FileSystem create(std::string const& connectionString, std::string const& containerName) {
    return attempts(connectionString, containerName, true);
}

void destroy(std::string const& connectionString, std::string const& containerName) {
    // A local context is enough, as nothing created here outlives the call.
    storage::operation_context const context(transport(settings()));
    auto c = connect(connectionString, containerName, AZ_HERE("vfs::azure::container::destroy"));
    // The result is dropped: a container that was already absent counts as success, while a
    // storage failure still throws.
    AzureErrorHandler().azsError(
        zorv::Details().name(containerName), [&] { return c.container.delete_container_if_exists(context); },
        AZ_HERE("vfs::azure::container::destroy"));
}

}  // namespace container

}  // namespace vfs::azure
