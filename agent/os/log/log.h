// Log lines: a message followed by key:value pairs, handed to the process logger at a
// syslog-style level, and optionally posted (message, pairs, caller's stack) to the poster.
//
// Line levels: 2 critical, 3 error, 4 warning, 6 info, 7 debug, 8 trace; anything else is debug.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "os/sentry/values.h"

namespace spdlog {
class logger;
}

namespace zorv {

namespace detail {
// The process logger; empty until initDebugLogging and after shutdownDebugLogging. Replaced
// only at the start and end of a process, so it carries no lock.
extern std::shared_ptr<spdlog::logger> spdLogger;
}  // namespace detail

namespace log {

using TagMap = std::map<std::string, std::string>;
using Poster = std::function<void(std::string, TagMap const&, sentry::StackTrace const&)>;

// Receives posted lines; empty unless the error-handling set-up installs one. Set only while
// no other thread logs.
extern Poster s_poster;

// Hands the finished text to the logger (never as a format string).
void doLog(std::string const& text, int level);

// True when a line of this level would reach a sink; lets callers skip formatting.
bool willLog(int level) noexcept;

namespace detail {
// The calling thread's stack, starting at the caller of log::impl.
sentry::StackTrace callerStackTrace();

template <typename T>
std::string render(T const& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

inline void appendPairs(std::ostringstream&) {}

template <typename K, typename V, typename... Rest>
void appendPairs(std::ostringstream& os, K const& key, V const& value, Rest const&... rest) {
    os << key << ':' << value;
    if constexpr (sizeof...(rest) > 0) {
        os << ", ";
        appendPairs(os, rest...);
    }
}
}  // namespace detail

inline void logPost(std::string const& message, TagMap tags, sentry::StackTrace const& trace) {
    if (s_poster) s_poster(message, tags, trace);
}

template <typename K, typename V, typename... Rest>
void logPost(std::string const& message, TagMap tags, sentry::StackTrace const& trace,
             K const& key, V const& value, Rest const&... rest) {
    tags[detail::render(key)] = detail::render(value);
    logPost(message, std::move(tags), trace, rest...);
}

// log::impl(6, false, "Job started", "job_id", id, "blocks", n)
template <typename... Pairs>
void impl(int level, bool post, std::string const& message, Pairs const&... pairs) {
    static_assert(sizeof...(Pairs) % 2 == 0, "log::impl takes keys and values in pairs");
    if (post) {
        // Posting does not depend on the threshold or on a logger existing.
        logPost(message, TagMap{}, detail::callerStackTrace(), pairs...);
    }
    if (!willLog(level)) return;
    std::ostringstream os;
    os << message << ' ';
    detail::appendPairs(os, pairs...);
    doLog(os.str(), level);
}

}  // namespace log
}  // namespace zorv
