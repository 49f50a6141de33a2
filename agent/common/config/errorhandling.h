#pragma once

// Connects the process to the crash-reporting service: posted errors, posted log lines and
// exceptions that escape to std::terminate. Only the agent creates one.

#include <map>
#include <memory>
#include <string>

namespace zorv {
class Error;
namespace sentry {
class Client;
class StackTrace;
} // namespace sentry
} // namespace zorv

extern std::unique_ptr<zorv::sentry::Client> g_sentryClient;

class ErrorHandling {
public:
    ErrorHandling();
    ~ErrorHandling();
    ErrorHandling(ErrorHandling const&) = delete;
    ErrorHandling& operator=(ErrorHandling const&) = delete;
};

void postErrorToSentry(zorv::Error const& error);
void postLogToSentry(std::string message, std::map<std::string, std::string> const& details,
                     zorv::sentry::StackTrace const& trace);
void stopSentryClient();

namespace zorv::detail {
// The id crash reports name the machine by: service-node id, machine id, installation id, or
// "unknown". Never a token.
std::string crashReportUserId();
// The terminate handler ErrorHandling installs.
[[noreturn]] void errorHandlingTerminate();
} // namespace zorv::detail
