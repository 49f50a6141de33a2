#include "os/sentry/sentryclient.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <nlohmann/json.hpp>

#include "os/env.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/version.h"

namespace zorv::sentry {

namespace {

// Set while this thread is inside Client::capture: what the client logs there must not be
// posted back into it.
thread_local bool t_inCapture = false;

struct CaptureScope {
    bool const outer;
    CaptureScope() : outer(t_inCapture) { t_inCapture = true; }
    ~CaptureScope() { t_inCapture = outer; }
};

// A slash between two parts only when neither has one at the seam.
std::string join(std::string a, std::string const& b) {
    if (a.empty()) return b;
    bool aSlash = a.back() == '/';
    bool bSlash = !b.empty() && b.front() == '/';
    if (!aSlash && !bSlash) a += '/';
    else if (aSlash && bSlash) a.pop_back();
    return a + b;
}

std::string processName() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0) return "unknown";
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Older DSNs can carry a secret key after the public one; that never goes into a log line.
std::string redactDsn(std::string const& dsn) {
    auto scheme = dsn.find("://");
    if (scheme == std::string::npos) return dsn;
    auto hostStart = scheme + 3;
    auto at = dsn.find('@', hostStart);
    auto slash = dsn.find('/', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return dsn;
    auto colon = dsn.find(':', hostStart);
    if (colon == std::string::npos || colon > at) return dsn;
    return dsn.substr(0, colon + 1) + "***" + dsn.substr(at);
}

}  // namespace

std::filesystem::path dsnFilePath() {
    std::string root = getEnvVar("__ZORV_INSTALL_ROOT").value_or("/opt/Varnholt");
    return join(root, "qyre-sentry-dsn.json");
}

std::string databasePath() {
    std::string root = getEnvVar("__ZORV_MUTABLE_ROOT").value_or("/var/opt/Varnholt");
    return join(join(root, "backend"), "sentry");
}

Event::Event(std::string const& message, std::map<std::string, std::string> const& tags,
             StackTrace const& trace) {
    set("level", "error");
    set("logger", "zorv-logger");
    set("extra", Object(tags));
    sentry_event_add_exception(raw(), Exception(message, trace).incref());
}

Event::Event(zorv::Error const& error) : Object(sentry_value_new_event()) {
    zorv::proto::Error message = error;
    set("level", "error");
    set("logger", "zorv-logger");
    Object extra;
    for (auto const& [key, value] : message.details()) extra.set(key, value);
    set("extra", extra);
    StackTrace trace(error.backTrace().frames(), 0);
    sentry_event_add_exception(raw(), Exception(error.code(), trace).incref());
}

Client::Client(std::string const& dsn, std::string const& environment, std::string const& user) {
    sentry_options_t* options = sentry_options_new();
    sentry_options_set_dsn(options, dsn.c_str());
    sentry_options_set_release(options, Version::qyreCurrent().full.c_str());
    sentry_options_set_environment(options, environment.c_str());
    sentry_options_set_symbolize_stacktraces(options, 1);
    sentry_options_set_debug(options, 1);
    sentry_options_set_logger(options, sentry_logger_function, nullptr);
    sentry_options_set_database_path(options, databasePath().c_str());
    if (sentry_init(options) != 0) {
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::UNKNOWN),
                          "Failed to initialize Sentry Client", zorv::proto::Error_Severity_SEV_ERROR,
                          zorv::source_location{"agent/os/sentryclient", "Client", 59});
    }

    Version const current = Version::qyreCurrent();
    VersionExtra const extra = Version::qyreCurrentExtra();
    sentry_set_tag("platform", "linux");
    sentry_set_tag("branch", extra.branch.c_str());
    sentry_set_tag("refspec", extra.refspec.c_str());
    sentry_set_tag("commit", extra.commit.c_str());
    sentry_set_tag("version", current.full.c_str());
    sentry_set_tag("build_number", std::to_string(current.patch).c_str());
    sentry_set_tag("process", processName().c_str());
    sentry_set_tag("server.name", boost::asio::ip::host_name().c_str());

    Object userObject;
    userObject.set("id", user);
    sentry_set_user(userObject.incref());

    log::impl(6, false, "Sentry Client configured", "dsn", redactDsn(dsn));
}

Client::Client() : Client(dsn("prod"), "prod", "unknown") {}

Client::~Client() { sentry_close(); }

std::string Client::dsn(std::string const& environment) {
    std::string text = zorv::file::read(dsnFilePath()).value();
    auto json = nlohmann::json::parse(text);
    auto it = json.find(environment);
    if (it == json.end()) return "";
    return it->get<std::string>();
}

zorv::UUID Client::capture(Event const& event) {
    CaptureScope scope;
    sentry_uuid_t id = sentry_capture_event(event.incref());
    char text[37];
    sentry_uuid_as_string(&id, text);
    zorv::UUID uuid(std::string{text});
    log::impl(7, false, "Message sent to sentry", "id", uuid);
    return uuid;
}

}  // namespace zorv::sentry

void sentry_logger_function(sentry_level_t level, const char* message, va_list args, void*) {
    int lineLevel;
    bool post;
    switch (level) {
    case SENTRY_LEVEL_DEBUG: lineLevel = 7; post = false; break;
    case SENTRY_LEVEL_INFO: lineLevel = 6; post = false; break;
    case SENTRY_LEVEL_WARNING: lineLevel = 4; post = false; break;
    case SENTRY_LEVEL_ERROR: lineLevel = 3; post = true; break;
    case SENTRY_LEVEL_FATAL: lineLevel = 2; post = true; break;
    default: return;
    }
    char* formatted = nullptr;
    std::string text;
    if (::vasprintf(&formatted, message, args) >= 0) {
        text = formatted;
        std::free(formatted);
    }
    // A message logged while capturing would otherwise be captured again, without end.
    if (zorv::sentry::t_inCapture) post = false;
    zorv::log::impl(lineLevel, post, "Sentry", "message", text);
}
