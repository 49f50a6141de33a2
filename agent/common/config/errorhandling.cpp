#include "common/config/errorhandling.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/sentry/sentryclient.h"
#include "os/sysinfo.h"
#include "zorvex/terminate.h"

std::unique_ptr<zorv::sentry::Client> g_sentryClient;

namespace {
// Posters run on any thread; the client is replaced only on the main thread, but a reader
// must never see a half-replaced pointer.
std::atomic<zorv::sentry::Client*> g_activeClient{nullptr};
} // namespace

namespace zorv::detail {

std::string crashReportUserId() {
    auto* config = StartupConfig::instance();
    if (config->serviceNodeId != UUID::null) return to_string(config->serviceNodeId);
    if (auto machine = config->machineId.get(); machine != UUID::null) return to_string(machine);
    try {
        if (auto installation = systeminformation::systemInstallationIdentifier();
            installation && *installation != UUID::null)
            return to_string(*installation);
    } catch (...) {
        // A damaged identifier file must not keep the agent from starting just to name its
        // crash reports.
        Error error = lippincott(NoLog{});
        error.details().path(systeminformation::detail::installationIdentifierPath());
        error.setSeverity(proto::Error::SEV_WARNING);
        error.log(NoPost{}, "Crash reports are named \"unknown\": the system installation identifier cannot be read");
    }
    return "unknown";
}

void errorHandlingTerminate() {
    if (auto exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (...) {
            // Logs it and hands an error-severity result to the poster.
            zorv::lippincott("", {});
        }
        // Prints the exception and the back trace before aborting.
        zorv::dbg::terminate("Terminate called with exception.  Aborting.");
    }
    log::impl(3, true, "Terminate called without exception.  Aborting.");
    zorv::dbg::terminate("Terminate called without exception.  Aborting.");
}

} // namespace zorv::detail

ErrorHandling::ErrorHandling() {
    auto* config = zorv::StartupConfig::instance();
    std::optional<std::string> dsn;
    try {
        dsn = zorv::sentry::Client::dsn(config->productEnvironment);
    } catch (std::exception const& e) {
        // Crash reporting is a help, not a condition for running.
        zorv::log::impl(4, false, "Crash reporting is off: the DSN file cannot be read", "error",
                        e.what());
    }
    if (dsn) {
        auto client = std::make_unique<zorv::sentry::Client>(*dsn, config->productEnvironment,
                                                             zorv::detail::crashReportUserId());
        g_activeClient.store(client.get());
        g_sentryClient = std::move(client);
    }
    zorv::errorPoster() = [](zorv::Error const& error) { postErrorToSentry(error); };
    zorv::log::s_poster = [](std::string message, zorv::log::TagMap const& tags,
                             zorv::sentry::StackTrace const& trace) {
        postLogToSentry(std::move(message), tags, trace);
    };
    std::set_terminate(zorv::detail::errorHandlingTerminate);
}

ErrorHandling::~ErrorHandling() { stopSentryClient(); }

void postErrorToSentry(zorv::Error const& error) {
    if (auto* client = g_activeClient.load()) client->capture(zorv::sentry::Event(error));
}

void postLogToSentry(std::string message, std::map<std::string, std::string> const& details,
                     zorv::sentry::StackTrace const& trace) {
    if (auto* client = g_activeClient.load())
        client->capture(zorv::sentry::Event(message, details, trace));
}

void stopSentryClient() {
    g_activeClient.store(nullptr);
    auto client = std::move(g_sentryClient);
    client.reset();
}
