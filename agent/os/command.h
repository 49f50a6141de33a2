#pragma once

// Runs an outside program as a child process, waits for it, and returns what it wrote
// (standard output, then standard error) with its exit code. No shell is involved.
//
//   runCommand(path("/usr/sbin/lshw"), "-class", "disk")   program and arguments, as given
//   runCommand("lsblk -lno MOUNTPOINT /dev/sda1")           one text: a command line, split at
//                                                           blanks, program found along PATH
//
// The child gets standard input closed and inherits the environment and working directory. It
// starts with an empty signal mask and every signal at its default disposition, whatever the
// calling thread blocks (the agents block SIGINT and SIGTERM everywhere) or this process ignores.
// A launch failure (missing program, no right to run it) is a failed result with the system
// error; a nonzero exit code is not a failure: the caller decides what it means. A child ended
// by a signal reports the signal number. runCommandWithin bounds the run: past the limit the
// child and everything it started are killed (SIGKILL), and what they wrote so far comes back.
// Given CommandOptions it can also keep only the tail of the output, end the run when the
// caller stops it, and run a program file the caller opened and checked.
//
// A bounded run (a limit, a stop or a program descriptor) runs under a reaper process that every
// descendant of the program stays below, whatever process group or session it moves to, and
// that ends them all while the program runs: at the limit, at the stop and when this process
// dies. A program that ends by itself may leave something running on purpose (mount starts a
// FUSE daemon): that is left alone, handed to init, and the call returns at the program's end.
// The program's parent is a process of its own below the reaper: a program that kills its
// parent is still below the reaper, with all it started. Neither can be held up by a signal
// (they block them all, and one stopped is continued); should the reaper die all the same (the
// program sought it out), only the program's group is killed at the limit or the stop, and the
// result says so (CommandOutput::unbounded).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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
    // The caller's stop ended the run and the child was killed; exitCode is the signal number.
    bool stopped = false;
    // The run was ended (timedOut or stopped) after its reaper had been killed: the program and
    // its process group were killed, what it started outside them may still run.
    bool unbounded = false;
};

}  // namespace detail

// How runCommandWithin runs a program; the defaults are runCommand's behaviour.
struct CommandOptions {
    // Past this the child and everything it started are killed (SIGKILL); 0 or less: no limit.
    std::chrono::milliseconds limit{0};
    // Keeps only the last this many bytes of each stream; the rest is dropped as it arrives,
    // so a program that writes without end costs no memory. Unset: everything is kept.
    std::optional<std::size_t> keepTail;
    // Asked about every 100 ms while the child runs; true kills the child and everything it
    // started as the limit does (CommandOutput::stopped).
    std::function<bool()> stop;
    // A descriptor of the program file, opened by the caller: the child executes that file
    // (fexecve), never what the path names by then, so a file checked through the descriptor is
    // the file that runs. The first element still gives the program's name (argument 0).
    int programFd = -1;
};

// Where the usual system programs live; distributions differ (Debian has lshw in /usr/bin, others
// in /usr/sbin), so a program is looked for in all of them.
inline std::vector<std::filesystem::path> systemProgramDirectories() {
    return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

// The first of `directories` that holds an executable file `name`, then, when `alongPath`, the
// first absolute directory of PATH that does; nullopt when none does.
std::optional<std::filesystem::path> findProgram(std::string const& name,
                                                 std::vector<std::filesystem::path> const& directories,
                                                 bool alongPath = true);

namespace detail {

// As runCommandSeparately, killed once `limit` has passed (a limit of 0 or less: no limit).
zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       std::chrono::milliseconds limit);

zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements,
                                                       CommandOptions const& options);

// As runCommand, with the two streams kept apart, for callers that parse standard output
// and must not trip over warnings on standard error.
zorv::ex::expected<CommandOutput> runCommandSeparately(std::vector<CommandElement> elements);

zorv::ex::expected<std::pair<std::string, int>> runCommand(std::vector<CommandElement> elements);

template <typename... Elements>
zorv::ex::expected<CommandOutput> runCommandSeparately(Elements const&... elements) {
    return runCommandSeparately({commandElement(elements)...});
}

}  // namespace detail

// As runCommand, bounded by `limit`; the two outputs stay apart.
template <typename... Elements>
zorv::ex::expected<detail::CommandOutput> runCommandWithin(std::chrono::milliseconds limit,
                                                           Elements const&... elements) {
    static_assert(sizeof...(Elements) >= 1, "runCommandWithin needs at least the program");
    return detail::runCommandSeparately({detail::commandElement(elements)...}, limit);
}

// As runCommandWithin, run as `options` say; the two outputs stay apart.
template <typename... Elements>
zorv::ex::expected<detail::CommandOutput> runCommandWithin(CommandOptions const& options,
                                                           Elements const&... elements) {
    static_assert(sizeof...(Elements) >= 1, "runCommandWithin needs at least the program");
    return detail::runCommandSeparately({detail::commandElement(elements)...}, options);
}

template <typename... Elements>
zorv::ex::expected<std::pair<std::string, int>> runCommand(Elements const&... elements) {
    static_assert(sizeof...(Elements) >= 1, "runCommand needs at least the program");
    return detail::runCommand({detail::commandElement(elements)...});
}

}  // namespace zorv
