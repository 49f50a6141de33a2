#include "service/supportbundle.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/config/config.h"
#include "gcs/client.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "os/filename.h"
#include "os/log/log.h"
#include "os/version.h"
#include "provider/jobs/job.h"
#include "service/jobservice.h"
#include "service/machine.h"
#include "service/callertrust.h"

using namespace zorv;
namespace pm = zorv::proto::machine;
namespace fs = std::filesystem;

namespace {

struct WorkerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::atomic<bool> stopping{false};
};

// Never destroyed: a worker ending while static objects go away still finds it.
WorkerCount& workers() {
    static auto* count = new WorkerCount;
    return *count;
}

} // namespace

namespace zorv::bundle {

namespace {

void stopWhenAsked() {
    if (MachineService::BundleWorkers::stopping())
        throw Error(make_error_code(proto::errc::SERVICE_SHUTTING_DOWN), "The agent is shutting down");
}

Error bundleError(std::string const& message, std::string const& why = {}) {
    Error e(make_error_code(proto::errc::CREATE_SUPPORT_BUNDLE), message, proto::Error::SEV_ERROR);
    if (!why.empty()) e.details().why(why);
    return e;
}

std::string entryName(fs::path const& path) {
    auto text = path.string();
    auto const start = text.find_first_not_of('/');
    return start == std::string::npos ? std::string() : text.substr(start);
}

void addFile(Archive& archive, fs::path const& path, bool masked, bool followLinks = true) {
    log::impl(7, false, "Adding file to support bundle archive", "source_path", path.string());
    bool added = false;
    std::string error;
    if (masked) {
        // Only ever the masked copy: the file itself is never handed to the writer.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            added = archive.addMemory(entryName(path), maskSettings(text.str()));
            if (!added) error = archive.lastError();
        } else {
            error = std::string("Can't open file: ") + std::strerror(errno);
        }
    } else {
        added = archive.addFile(entryName(path), path, followLinks);
        if (!added) error = archive.lastError();
    }
    if (!added)
        log::impl(4, false, "Failed adding file to bundle archive", "source_path", path.string(), "error", error);
}

void addRecentFiles(Archive& archive, fs::path const& directory, fs::file_time_type cutoff) {
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw Error(fs::filesystem_error("Walking a support bundle directory failed", directory, ec));
        auto const& entry = *it;
        std::error_code linkEc;
        bool const isLink = entry.is_symlink(linkEc);
        if (isLink) {
            // A link another user could have planted (a service account's log directory) might
            // point at a root-only file: only links root owns are followed.
            struct stat link {};
            if (::lstat(entry.path().c_str(), &link) != 0 || link.st_uid != 0) {
                log::impl(7, false, "Skipping a link not owned by root in support bundle directory", "source_path",
                          entry.path().string());
                continue;
            }
        }
        std::error_code statEc;
        auto const status = fs::status(entry.path(), statEc);
        if (statEc) {
            if (statEc == std::errc::no_such_file_or_directory) continue;  // a dangling link
            throw Error(fs::filesystem_error("Reading a support bundle file's status failed", entry.path(), statEc));
        }
        if (!fs::is_regular_file(status)) continue;
        std::error_code timeEc;
        auto const written = fs::last_write_time(entry.path(), timeEc);
        if (timeEc || written < cutoff) continue;
        addFile(archive, entry.path(), false, isLink);
    }
    if (ec) throw Error(fs::filesystem_error("Walking a support bundle directory failed", directory, ec));
}

void addCommand(Archive& archive, std::string const& line, std::string const& name,
                std::chrono::milliseconds limit) {
    try {
        log::impl(7, false, "Adding diagnostic output to support bundle archive", "operation", line);
        auto ran = runCommandWithin(limit, line);
        if (!ran) throw ran.error();
        auto& result = ran.value();
        if (result.timedOut)
            log::impl(4, false, "Support bundle diagnostic operation reported failure", "operation", line, "exit_code",
                      std::to_string(result.exitCode), "signal", std::to_string(result.exitCode), "time_limit_ms",
                      std::to_string(limit.count()));
        else if (result.exitCode != 0)
            log::impl(4, false, "Support bundle diagnostic operation reported failure", "operation", line, "exit_code",
                      std::to_string(result.exitCode));
        std::string output = std::move(result.out);
        output += result.err;
        if (!archive.addMemory(name, std::move(output)))
            log::impl(4, false, "Failed adding diagnostic operation output to support bundle", "operation", line,
                      "error", archive.lastError());
    } catch (Error const& e) {
        log::impl(4, false, "Failed to execute support bundle diagnostic operation", "operation", line, "error", e);
    }
}

} // namespace

std::chrono::milliseconds commandTimeLimit() {
    auto const* config = StartupConfig::instance();
    long const seconds = config->valueFromConfigKnobKey<long>(config->systemSettings, "diagnostic_command_timeout_seconds",
                                                              300L, "time limit of one support bundle command");
    return std::chrono::seconds(seconds > 0 ? seconds : 300);
}

std::string cleanNameField(std::string const& value, std::string const& fallback) {
    auto sanitized = filename::sanitize(value, "_");
    std::string text = sanitized ? sanitized.value() : std::string();
    for (auto& c : text) {
        auto const b = static_cast<unsigned char>(c);
        if ((b >= 0x7f && b <= 0x84) || b == 0x86 || b == 0x9f || c == '#' || c == '?' || c == '[' || c == ']') c = '_';
    }
    auto const blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
    return text.empty() ? fallback : text;
}

std::string objectName(std::string const& tenantName, std::string const& userEmail, std::string const& tenantId,
                       std::string const& nodeType, std::chrono::system_clock::time_point at) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::time_t const t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%FT%TZ", &tm);
    UUID const tenant = tenantId.empty() ? UUID() : UUID(tenantId);
    return cleanNameField(tenantName, "Tenant") + "-" + cleanNameField(userEmail, "UnknownEmail") + "-" +
           to_string(tenant) + "/" + host + "-" + nodeType + "." + to_string(StartupConfig::instance()->serviceNodeId) +
           "." + when + ".zip";
}

std::string maskSettings(std::string const& text) {
    static char const* const tokens[] = {"DIRECTOR_DEPLOY_TOKEN=", "DIRECTOR_AUTH_TOKEN=", "SITE_REGISTRATION_TOKEN="};
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        bool kept = false;
        for (auto const* token : tokens) {
            if (line.starts_with(token)) {
                out += token;
                kept = true;
                break;
            }
        }
        if (!kept) out += line;
        if (end == std::string::npos) break;
        out += '\n';
        at = end + 1;
    }
    return out;
}

Archive::Archive(fs::path const& path) {
    int error = 0;
    m_zip = ::zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!m_zip) {
        zip_error_t z;
        ::zip_error_init_with_code(&z, error);
        std::string why = ::zip_error_strerror(&z);
        ::zip_error_fini(&z);
        throw bundleError("Failed to initialize zip writer", why);
    }
}

Archive::~Archive() {
    if (m_zip) ::zip_discard(m_zip);
}

bool Archive::addMemory(std::string const& name, std::string data) {
    auto held = std::make_unique<std::string>(std::move(data));
    zip_source_t* source = ::zip_source_buffer(m_zip, held->data(), held->size(), 0);
    if (!source) {
        m_lastError = ::zip_strerror(m_zip);
        return false;
    }
    if (!add(name, source)) return false;
    m_held.push_back(std::move(held));
    return true;
}

namespace {

// A file entry, read when the archive is written (minutes after it was listed, while commands
// ran). A file gone by then (a log rotated away) gives an empty entry instead of failing the
// whole archive, and one that shrank gives what is left of it; one still growing gives the
// size it had when opened. Without followLinks a link found in the file's place is not
// followed (the walk saw a plain file there), and anything but a plain file (a FIFO would
// block) is left out.
struct FileSource {
    std::string path;
    bool followLinks = true;
    int fd = -1;
    zip_uint64_t left = 0;
    zip_error_t error;

    void open() {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
        int why = errno;
        struct stat sb {};
        if (fd >= 0) {
            bool const stated = ::fstat(fd, &sb) == 0;
            if (!stated || !S_ISREG(sb.st_mode)) {
                why = stated ? EINVAL : errno;
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            log::impl(4, false, "Support bundle file could not be read when the archive was written",
                      "source_path", path, "error", std::strerror(why));
            return;
        }
        left = static_cast<zip_uint64_t>(sb.st_size);
    }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<FileSource*>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            self->open();
            return 0;
        case ZIP_SOURCE_READ:
            if (self->fd < 0) return 0;
            for (;;) {
                ssize_t const n = ::read(self->fd, data, std::min(length, self->left));
                if (n >= 0) {
                    self->left -= static_cast<zip_uint64_t>(n);
                    return n;
                }
                if (errno != EINTR) {
                    ::zip_error_set(&self->error, ZIP_ER_READ, errno);
                    return -1;
                }
            }
        case ZIP_SOURCE_CLOSE:
            if (self->fd >= 0) ::close(self->fd);
            self->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            // The size is left unknown: the file may still change before it is read.
            auto* st = static_cast<zip_stat_t*>(data);
            ::zip_stat_init(st);
            struct stat sb {};
            if (::stat(self->path.c_str(), &sb) == 0) {
                st->mtime = sb.st_mtime;
                st->valid |= ZIP_STAT_MTIME;
            }
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return ::zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_FREE:
            if (self->fd >= 0) ::close(self->fd);
            ::zip_error_fini(&self->error);
            delete self;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ::zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                    ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            ::zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

} // namespace

bool Archive::addFile(std::string const& name, fs::path const& sourcePath, bool followLinks) {
    // A file missing or unreadable now is refused here, with its own message.
    if (::access(sourcePath.c_str(), R_OK) != 0) {
        m_lastError = std::string("Can't open file: ") + std::strerror(errno);
        return false;
    }
    auto* state = new FileSource{sourcePath.string(), followLinks, -1, 0, {}};
    ::zip_error_init(&state->error);
    zip_source_t* source = ::zip_source_function(m_zip, &FileSource::callback, state);
    if (!source) {
        m_lastError = ::zip_strerror(m_zip);
        ::zip_error_fini(&state->error);
        delete state;
        return false;
    }
    return add(name, source);
}

bool Archive::add(std::string const& name, zip_source_t* source) {
    zip_int64_t const index = ::zip_file_add(m_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        m_lastError = ::zip_strerror(m_zip);
        ::zip_source_free(source);
        return false;
    }
    // Deflate at level 6, the usual default: libzip's own default is level 9, three times slower
    // on log text for a few percent.
    ::zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    return true;
}

std::string Archive::lastError() const { return m_lastError; }

void Archive::close() {
    if (::zip_close(m_zip) != 0) {
        std::string why = ::zip_strerror(m_zip);
        throw bundleError("Failed to finalize zip archive", why);
    }
    m_zip = nullptr;
    m_held.clear();
}

void collect(DiagnosticList const& list, Archive& archive, fs::file_time_type cutoff,
             std::chrono::milliseconds commandLimit) {
    fs::path const settings = mutableRoot() / "common" / "common.env";
    for (auto const& [first, second] : list) {
        stopWhenAsked();
        if (first == "#limitfile") {
            addRecentFiles(archive, second, cutoff);
        } else if (!first.empty() && first.front() == '#') {
            addFile(archive, second, fs::path(second) == settings);
        } else {
            addCommand(archive, first, second, commandLimit);
        }
    }
}

} // namespace zorv::bundle

namespace {

// The worker's own copies: the request is not used once the call has returned.
struct BundleRequest {
    proto::UUID requestId;
    proto::UUID tenantId;
    std::string tenantName;
    std::string userEmail;
    std::string nodeType;
    pm::CreateSupportBundleRequest::TargetBucket bucket;
};

fs::path temporaryDirectory() {
    for (char const* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (char const* value = std::getenv(name); value && *value) return value;
    return "/tmp";
}

// A fresh directory only the agent can enter, removed however the bundle ends.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::error_code ec;
        fs::path const parent = temporaryDirectory();
        fs::create_directories(parent, ec);
        std::string model = (parent / "supportbundle-XXXXXX").string();
        if (!::mkdtemp(model.data())) {
            Error e(proto::errc::CREATE_SUPPORT_BUNDLE, errno, std::system_category(),
                    "Failed to create support bundle scratch directory");
            e.details().path(parent);
            throw e;
        }
        m_path = model;
    }
    ~ScratchDirectory() {
        log::impl(7, false, "Removing temporary support bundle files", "directory", m_path.string());
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void uploadFile(fs::path const& file, gcs::ObjectWriteStream& stream) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(proto::errc::CREATE_SUPPORT_BUNDLE, errno, std::system_category(), "Failed to read zip archive");
    std::vector<char> buffer(gcs::ObjectWriteStream::chunkSize);
    while (in && !stream.bad()) {
        bundle::stopWhenAsked();
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) stream.write(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw Error(proto::errc::CREATE_SUPPORT_BUNDLE, EIO, std::system_category(), "Failed to read zip archive");
}

void runBundle(MachineService& service, BundleRequest const& request, pm::CreateSupportBundleEvent& outcome) {
    service.dumpPythonGRPCStacks();
    auto const cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(604800);
    auto const list = service.diagnosticList();
    ScratchDirectory scratch;

    auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(request.bucket.credentials_json());
    if (!credentials) throw bundle::bundleError("Failed to create service credentials", credentials.status().message());
    gcs::ClientOptions options;
    options.credentials = *credentials;
    options.projectId = request.bucket.project_id();
    options.endpoint = gcs::defaultEndpoint();
    gcs::Client client(std::move(options));

    std::string const name = bundle::objectName(request.tenantName, request.userEmail,
                                                request.tenantId.value().empty() ? std::string()
                                                                                 : to_string(UUID(request.tenantId)),
                                                request.nodeType, std::chrono::system_clock::now());
    auto stream = client.WriteObject(request.bucket.bucket_name(), name);

    fs::path const archivePath = scratch.path() / "bundle.zip";
    {
        bundle::Archive archive(archivePath);
        bundle::collect(list, archive, cutoff, bundle::commandTimeLimit());
        archive.close();
    }
    uploadFile(archivePath, stream);
    stream.Close();
    auto const& stored = stream.metadata();
    if (!stored) throw bundle::bundleError("Failed to upload support bundle", stored.status().message());

    log::impl(6, false, "Support bundle uploaded successfully", "object_name", stored->name, "object_bucket",
              stored->bucket, "object_md5", stored->md5Hash, "object_size", std::to_string(stored->size));
    auto& created = *outcome.mutable_created_object();
    created.set_name(stored->name);
    created.set_md5(stored->md5Hash);
    created.set_size(stored->size);
    outcome.set_status(pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_SUCCESS);
}

} // namespace

void MachineService::BundleWorkers::started() {
    std::lock_guard lock(workers().mutex);
    ++workers().running;
}

void MachineService::BundleWorkers::ended() {
    {
        std::lock_guard lock(workers().mutex);
        --workers().running;
    }
    workers().changed.notify_all();
}

bool MachineService::BundleWorkers::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(workers().mutex);
    return workers().changed.wait_until(lock, deadline, [] { return workers().running == 0; });
}

void MachineService::BundleWorkers::stop() { workers().stopping = true; }

bool MachineService::BundleWorkers::stopping() { return workers().stopping; }

int MachineService::BundleWorkers::running() {
    std::lock_guard lock(workers().mutex);
    return workers().running;
}

grpc::Status MachineService::CreateSupportBundle(grpc::ServerContext* context,
                                                 pm::CreateSupportBundleRequest const* request,
                                                 pm::CreateSupportBundleResponse*) {
    return serviceCall(
        context,
        [this, context, request] {
            // The bundle carries this machine's logs and files off it.
            requireMachineAuthority(*context, "Machine.CreateSupportBundle");
            createSupportBundleWorker(request);
        },
        Details(),
                       source_location{"agent/service/machine", "CreateSupportBundle", __LINE__});
}

void MachineService::createSupportBundleWorker(pm::CreateSupportBundleRequest const* request) {
    BundleRequest copy{request->request_id(), request->tenant_id(),  request->tenant_name(),
                       request->user_email(), request->node_type(), request->target_bucket()};
    BundleWorkers::started();
    try {
        std::thread([self = shared_from_this(), copy = std::move(copy)]() mutable {
            ::pthread_setname_np(::pthread_self(), "SupBundle");
            pm::CreateSupportBundleEvent outcome;
            *outcome.mutable_request_id() = copy.requestId;
            outcome.set_status(pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_FAILED);
            try {
                runBundle(*self, copy, outcome);
            } catch (...) {
                lippincott("Failed to create support bundle archive");
            }
            // The key is done with: its copy does not linger in freed memory.
            auto& key = *copy.bucket.mutable_credentials_json();
            std::fill(key.begin(), key.end(), '\0');
            auto event = JobEvents::make(300, proto::Event::INFO, 4, "");
            event.mutable_detail()->PackFrom(outcome);
            JobEvents::enqueue(event);
            BundleWorkers::ended();
        }).detach();
    } catch (...) {
        BundleWorkers::ended();
        throw;
    }
}

std::vector<std::pair<std::string, std::string>> MachineService::diagnosticList() const {
    auto list = platformDiags();
    fs::path const root = mutableRoot();
    list.emplace_back("#file", (root / "common" / "common.env").string());
    list.emplace_back("#file", (root / "common" / "service-discovery.json").string());
    list.emplace_back("#limitfile", "/var/crash/qyre");
    return list;
}
