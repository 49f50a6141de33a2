#pragma once

// Runs an outside program as a child process, waits for it, and returns what it wrote
// (standard output, then standard error) with its exit code. No shell is involved.
//
//   runCommand(path("/usr/sbin/lshw"), "-class", "disk")   program and arguments, as given
//   runCommand("lsblk -lno MOUNTPOINT /dev/sda1")           one text: a command line, split at
//                                                           blanks, program found along PATH
//
// The child gets standard input closed and inherits the environment and working directory.
// A launch failure (missing program, no right to run it) is a failed result with the system
// error; a nonzero exit code is not a failure: the caller decides what it means. A child ended
// by a signal reports the signal number. runCommandWithin bounds the run: past the limit the
// child and everything it started are killed (SIGKILL), and what they wrote so far comes back.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "os/errors/expected.h"

namespace zorv {

namespace detail {

struct CommandElement {
    std::string text;
    bool isPath = false;
};

template <typename T>
CommandElement commandElement(T const& value) {
    if constexpr (requires { value.native(); value.string(); }) {
        return {value.string(), true};
    } else {
        return {std::string(value), false};
    }
}

struct CommandOutput {
    std::string out;
    std::string err;
    int exitCode = 0;
    // The limit passed and the child was killed; exitCode is then the signal number.
    bool timedOut = false;
};

// As runCommandSeparately, killed once `limit` has passed (a limit of 0 or less: no limit).
zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       std::chrono::milliseconds limit);

// As runCommand, with the two streams kept apart, for callers that parse standard output
// and must not trip over warnings on standard error.
zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements);

zorv::ex::expected<std::pair<std::string, int>> runCommand(std::vector<CommandElement> elements);

template <typename... Elements>
zorv::ex::expected<CommandOutput> runCommandSeparately(Elements const&... elements) {
    return runCommandSeparately({commandElement(elements)...});
}

}  // namespace detail

// As runCommand, with the two outputs joined in the same way, but bounded by `limit`.
template <typename... Elements>
zorv::ex::expected<detail::CommandOutput> runCommandWithin(std::chrono::milliseconds limit,
                                                           Elements const&... elements) {
    static_assert(sizeof...(Elements) >= 1, "runCommandWithin needs at least the program");
    return detail::runCommandSeparately({detail::commandElement(elements)...}, limit);
}

template <typename... Elements>
zorv::ex::expected<std::pair<std::string, int>> runCommand(Elements const&... elements) {
    static_assert(sizeof...(Elements) >= 1, "runCommand needs at least the program");
    return detail::runCommand({detail::commandElement(elements)...});
}

}  // namespace zorv
