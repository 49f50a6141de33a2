#include "service/ravel/ravel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <grpcpp/server_context.h>

#include "errors.pb.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/throttle.h"
#include "service/callertrust.h"
#include "service/jobservice.h"

namespace {

constexpr char const* kAllowedIdentities = "RAVEL_ALLOWED_IDENTITIES";
constexpr char const* kTimeLimit = "RAVEL_LAUNCH_TIME_LIMIT_SECONDS";
// Enough of the program's last words for a debugger; the output is never kept or shown.
constexpr std::size_t kOutputTail = 4096;

zorv::source_location here(std::uint32_t line) {
    return zorv::source_location{"agent/service/ravel", "Launch", line};
}

zorv::Error fileError(int error, std::filesystem::path const& path, char const* what) {
    zorv::Error failure(std::error_code(error, std::system_category()), what, zorv::proto::Error::SEV_ERROR);
    failure.details().path(path);
    return failure;
}

zorv::Error refusal(zorv::proto::errc code, std::string const& message) {
    return zorv::Error(code, std::error_code(), message, zorv::proto::Error::SEV_ERROR);
}

// The file holds one "device mount-point" line per mapping: a line break would let a caller
// forge lines, and no control character belongs in a device or mount point.
void checkText(std::string const& text, char const* field) {
    for (unsigned char const c : text) {
        if (c >= 0x20 && c != 0x7f) continue;
        auto refused = refusal(zorv::proto::errc::BAD_PARAMETER,
                               "Mount mapping holds a line break, NUL or other control character");
        refused.details().name(field);
        throw refused;
    }
}

// Writes the whole text to the descriptor; false with errno set on failure.
bool writeAll(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The program runs as root: only a file that nobody but root can have put there or changed
// may run. Opened without following a link in its last step, checked through the descriptor,
// and later executed through that same descriptor, so nothing can be swapped in between.
void openScript(std::string const& script, Descriptor& file) {
    auto refused = [&](std::string const& why) {
        auto error = refusal(zorv::proto::errc::BAD_PARAMETER, why);
        error.details().name("script").path(script);
        return error;
    };
    if (script.empty() || script.front() != '/') throw refused("Script must be an absolute path");
    file.fd = ::open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        int const error = errno;
        if (error == ELOOP) throw refused("Script is a symbolic link");
        throw fileError(error, script, "Cannot open the script");
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw fileError(errno, script, "Cannot read the script's status");
    if (!S_ISREG(st.st_mode)) throw refused("Script is not a regular file");
    if (st.st_uid != 0) throw refused("Script is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) throw refused("Script may be written by others than root");
}

} // namespace

RavelService::~RavelService() = default;

std::vector<std::string> RavelService::allowedIdentities() { return zorv::allowedIdentities(kAllowedIdentities); }

std::chrono::milliseconds RavelService::timeLimit() {
    char const* setting = std::getenv(kTimeLimit);
    if (!setting || !*setting) return std::chrono::hours(1);
    std::string_view const text(setting);
    long long seconds = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Bounded so that the milliseconds cannot overflow: about thirty years.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > (1LL << 30)) {
        auto error = refusal(zorv::proto::errc::BAD_PARAMETER,
                             "The launch time limit is not a positive whole number of seconds");
        error.details().name(kTimeLimit).value(std::string(text));
        throw error;
    }
    return std::chrono::seconds(seconds);
}

grpc::Status RavelService::Launch(grpc::ServerContext* context, zorv::proto::ravel::LaunchRequest const* request,
                                  zorv::proto::ravel::LaunchResponse*) {
    return zorv::serviceCall(
        context,
        [&] {
            // Every enrolled machine holds a certificate of the same authority: being verified
            // is not enough, the name must be one that may direct this machine.
            std::string const caller = zorv::peerCommonName(*context);
            auto const allowed = allowedIdentities();
            bool permitted = false;
            for (auto const& name : allowed) permitted = permitted || (!caller.empty() && name == caller);
            if (!permitted) {
                // Summed up for each caller: refusals must not fill the journal.
                static auto* lines = new zorv::log::Throttle();
                std::string const who = caller.empty() ? "(none) " + context->peer() : caller;
                if (auto count = lines->admit(who))
                    zorv::log::impl(4, false, "Launch refused", "caller", caller.empty() ? "(none)" : caller, "script",
                                    request->script(), "count", *count);
                if (caller.empty())
                    throw refusal(zorv::proto::errc::UNAUTHORIZED_REQUEST,
                                  "Launch needs a peer whose certificate mutual TLS verified");
                if (allowed.empty())
                    throw refusal(zorv::proto::errc::UNAUTHORIZED_REQUEST,
                                  std::string("No identity may launch: neither ") + kAllowedIdentities + " nor "
                                      "DIRECTOR_SERVICE_NODE_ID is set");
                auto error = refusal(zorv::proto::errc::UNAUTHORIZED_REQUEST, "Launch is not served to this caller");
                error.details().name(caller);
                throw error;
            }
            Run run;
            run.limit = timeLimit();
            run.caller = caller;
            run.cancelled = [context] { return context->IsCancelled(); };
            run.stopping = [this] {
                std::lock_guard lock(m_mutex);
                return m_stopping;
            };
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    throw refusal(zorv::proto::errc::SERVICE_SHUTTING_DOWN, "The agent is shutting down");
                ++m_running;
            }
            struct Running {
                RavelService& service;
                ~Running() {
                    {
                        std::lock_guard lock(service.m_mutex);
                        --service.m_running;
                    }
                    service.m_idle.notify_all();
                }
            } const running{*this};
            launch(*request, boost::filesystem::temp_directory_path().string(), run);
        },
        zorv::Details(), here(__LINE__));
}

void RavelService::stopAll() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    // A killed program ends at once unless the kernel holds it (a hung mount): the shutdown
    // goes on without it then.
    if (!m_idle.wait_for(lock, std::chrono::seconds(10), [this] { return m_running == 0; }))
        zorv::log::impl(4, false, "Launched programs still running at shutdown", "count", m_running);
}

void RavelService::launch(zorv::proto::ravel::LaunchRequest const& request, std::filesystem::path const& directory,
                          Run const& run) {
    std::string const script = request.script();
    std::string content;
    for (auto const& mapping : request.mount_mappings()) {
        checkText(mapping.device(), "device");
        checkText(mapping.mount_point(), "mount_point");
        content += mapping.device();
        content += ' ';
        content += mapping.mount_point();
        content += '\n';
    }
    Descriptor program;
    openScript(script, program);

    // A fresh name, created exclusively and never through a symlink: nothing planted in the
    // temporary directory can be written through or read by others.
    std::filesystem::path const path =
        directory / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError(errno, path, "Cannot create the mount mapping file");
    // Removes the mapping file on every way out of the call.
    struct RemoveOnExit {
        std::filesystem::path path;
        ~RemoveOnExit() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } const guard{path};
    if (!writeAll(fd, content)) {
        int const error = errno;
        ::close(fd);
        throw fileError(error, path, "Cannot write the mount mapping file");
    }
    if (::close(fd) != 0) throw fileError(errno, path, "Cannot close the mount mapping file");

    zorv::log::impl(6, false, "Launching script", "script", script, "caller", run.caller.empty() ? "(local)" : run.caller,
                    "mappings", request.mount_mappings_size(), "time_limit_seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(run.limit).count());
    zorv::CommandOptions options;
    options.limit = run.limit;
    // The program's output is not ours to keep: a program that writes without end must not
    // fill the agent's memory.
    options.keepTail = kOutputTail;
    options.programFd = program.fd;
    options.stop = [&run] { return (run.cancelled && run.cancelled()) || (run.stopping && run.stopping()); };
    // The script is one path: never split into words, never looked up along PATH.
    auto ran = zorv::runCommandWithin(options, std::filesystem::path(script), path);
    if (!ran) throw ran.error();
    auto const& result = ran.value();
    if (result.stopped || result.timedOut) {
        // Only what was killed is said to be: without its reaper, what the program started
        // outside its process group was out of reach.
        std::string const killed =
            result.unbounded ? " with its process group only: what it started outside that may still run, as the "
                               "process that held it all was killed"
                             : "";
        zorv::Error ended = result.timedOut
                                ? refusal(zorv::proto::errc::CHILD_PROCESS_FAILED,
                                          "The program ran past its time limit and was killed" + killed)
                            : run.stopping && run.stopping()
                                ? refusal(zorv::proto::errc::SERVICE_SHUTTING_DOWN,
                                          "The agent is shutting down: the program was killed" + killed)
                                : refusal(zorv::proto::errc::GRPC_CANCELLED,
                                          "The caller gave up: the program was killed" + killed);
        ended.details().path(script).exitCode(result.exitCode);
        ended.log(zorv::NoPost{}, "");
        throw ended;
    }
    int const status = result.exitCode;
    if (status != 0) {
        zorv::Error failed(zorv::proto::errc::CHILD_PROCESS_FAILED, std::error_code(), "",
                           zorv::proto::Error::SEV_ERROR);
        failed.details().exitCode(status);
        failed.log(zorv::NoPost{}, "");
        throw failed;
    }
}
