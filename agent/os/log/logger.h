// The process logger: created at the start of main, ended before exit. Thresholds are on the
// logging library's scale: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off.
#pragma once

#include <cstdint>
#include <memory>

struct gpr_log_func_args;

namespace spdlog::sinks {
class sink;
}

namespace zorv {

// Starts the asynchronous "qyre" logger: to standard error when QYRE_AGENT_LOG_STDERR is set
// (to anything, even empty), otherwise to the systemd journal. Also takes over gRPC's log.
void initDebugLogging(std::int32_t threshold);
void adjustDebugLoggingLevel(std::int32_t threshold);
// Only while no line is being written: the logger's sink list has no lock.
void addLoggingSink(std::shared_ptr<spdlog::sinks::sink> sink);
void shutdownDebugLogging();

// For a program that serves (the agents, mountvfs): a reader of its standard error or output
// that goes away (the `tee` of `make run 2>&1 | tee LOG`, a journal that restarts) must not
// end it. SIGPIPE is ignored from here on, so that such a write fails with EPIPE instead; the
// log's sinks drop the line (they never throw on a failed write, nor retry it). The programs
// it starts get SIGPIPE at its default all the same: the process runner resets every signal
// in the child (os/command.cpp).
void ignoreBrokenPipes();

namespace detail {
void grpcLog(gpr_log_func_args* args);
}  // namespace detail

}  // namespace zorv
