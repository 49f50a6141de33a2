#include "os/log/log.h"

#include <cstdio>
#include <exception>

#include <spdlog/logger.h>

#include "os/errors/backtrace.h"

namespace zorv {

namespace detail {
std::shared_ptr<spdlog::logger> spdLogger;
}  // namespace detail

namespace log {

Poster s_poster;

namespace {

spdlog::level::level_enum toSpdLevel(int level) noexcept {
    switch (level) {
    case 2: return spdlog::level::critical;
    case 3: return spdlog::level::err;
    case 4: return spdlog::level::warn;
    case 6: return spdlog::level::info;
    case 8: return spdlog::level::trace;
    default: return spdlog::level::debug;
    }
}

}  // namespace

bool willLog(int level) noexcept {
    auto const& logger = zorv::detail::spdLogger;
    return logger && logger->should_log(toSpdLevel(level));
}

void doLog(std::string const& text, int level) {
    auto const& logger = zorv::detail::spdLogger;
    if (!logger) return;
    // A finished message, never a format string: braces and percent signs stay as they are.
    // A line that cannot be written is lost, but never fails the code that logs it.
    try {
        logger->log(toSpdLevel(level), spdlog::string_view_t(text.data(), text.size()));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "Logging error: %s\n", e.what());
        std::fflush(stderr);
    }
}

namespace detail {

// Not inlined, so that the frames to drop are this function and log::impl.
__attribute__((noinline)) sentry::StackTrace callerStackTrace() {
    zorv::BackTrace trace(2);
    return sentry::StackTrace(trace.frames(), 0);
}

}  // namespace detail
}  // namespace log
}  // namespace zorv
