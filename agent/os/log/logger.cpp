/*
 * Builds one asynchronous logger, publishes it in detail::spdLogger, through which log::impl
 * writes, and tears it down at the end. Calling threads queue their lines and a single pool thread
 * writes them to the sink, so the pool has to exist before the logger is built. gRPC's messages
 * join the same path through grpcLog. When initialisation fails, the published pointer stays as it
 * was.
 */
#include "os/log/logger.h"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <grpc/support/log.h>
#include <spdlog/async.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "os/env.h"
#include "os/log/log.h"
#include "os/log/systemd_journal_sink.h"
#include "os/version.h"

namespace zorv {

namespace {

constexpr const char* kLoggerName = "qyre";
constexpr std::size_t kQueueSize = 4096;

void loggingError(std::string const& message) {
    std::fprintf(stderr, "Logging error: %s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace

void initDebugLogging(std::int32_t threshold) {
    spdlog::set_error_handler(loggingError);
    std::shared_ptr<spdlog::logger> logger;
    try {
        spdlog::init_thread_pool(kQueueSize, 1);
        // A second start replaces the logger of the first.
        spdlog::drop(kLoggerName);
        if (getEnvVar("QYRE_AGENT_LOG_STDERR")) {
            logger = spdlog::stderr_color_mt<spdlog::async_factory>(kLoggerName,
                                                                    spdlog::color_mode::automatic);
        } else {
            // With the block policy a full queue makes the logging thread wait for room; no line
            // is discarded to make space.
            logger = std::make_shared<spdlog::async_logger>(
                kLoggerName, std::make_shared<spdlog::sinks::systemd_journal_sink>(),
                spdlog::thread_pool(), spdlog::async_overflow_policy::block);
            // The factory of the other branch registers its logger itself. This one is built by
            // hand, and the flush at shutdown reaches registered loggers only.
            spdlog::register_logger(logger);
        }
    } catch (spdlog::spdlog_ex const& e) {
        std::cerr << "Failed to initialize logging: " << e.what() << std::endl;
        return;
    }
    detail::spdLogger = logger;
    // Applied before the first lines below, so they obey it too: they are info (2), and a
    // threshold of 3 hides them.
    logger->set_level(static_cast<spdlog::level::level_enum>(threshold));
    gpr_set_log_function(detail::grpcLog);
    log::impl(6, false, "----- Logging Init -----");
    log::impl(6, false, "Qyre build", "version", Version::qyreCurrent().full, "git_hash",
              Version::qyreCurrentExtra().commit);
}

void adjustDebugLoggingLevel(std::int32_t threshold) {
    if (auto logger = detail::spdLogger)
        logger->set_level(static_cast<spdlog::level::level_enum>(threshold));
}

void addLoggingSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    if (detail::spdLogger && sink) detail::spdLogger->sinks().push_back(std::move(sink));
}

void shutdownDebugLogging() {
    if (!detail::spdLogger) return;
    // Has to come before the reset below, since log::impl drops a line once the pointer is empty.
    log::impl(6, false, "----- Logging Shutdown -----");
    spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
    spdlog::shutdown();
    detail::spdLogger.reset();
}

void ignoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

namespace detail {

void grpcLog(gpr_log_func_args* args) {
    int level;
    switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = 7; break;
    case GPR_LOG_SEVERITY_INFO: level = 6; break;
    case GPR_LOG_SEVERITY_ERROR: level = 3; break;
    // A severity without a case here is dropped, not logged at a default level.
    default: return;
    }
    // Null text becomes an empty string, because neither std::string nor a stream may be given a
    // null char pointer.
    log::impl(level, false, args->message ? args->message : "", "file",
              args->file ? args->file : "", "line", args->line);
}

}  // namespace detail
}  // namespace zorv
