// Last words of a dying process: the terminate routine, fatal-signal handlers, back traces and
// debugger detection. Everything here writes to standard error only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::dbg {

struct frame_t {
    std::string module;
    // Demangled where possible; empty when unknown.
    std::string function;
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
};

// Prints the message, the exception in flight and the back trace, then aborts.
[[noreturn]] void terminate(std::string const& message);

// The terminate handler, then SIGSEGV, SIGILL and SIGFPE handlers.
void install_parachutes();

std::string to_string(frame_t const& frame);
// One line per frame, each ended by a line feed.
std::string to_string(std::vector<frame_t> const& frames);

bool check_for_debugger();
void wait_for_debugger_attach(unsigned seconds);

namespace detail {
[[noreturn]] void terminate_void();
std::vector<frame_t> process_btdata(std::vector<void*> const& addresses);
void print_backtrace(std::vector<frame_t> const& frames);
// One symbol line as the C library writes it: MODULE(SYMBOL+0xOFF) [0xADDR] and shorter forms.
frame_t parse_frame_name(std::string const& text);
std::vector<frame_t> parse_frame_names(std::vector<std::string> const& texts);
}  // namespace detail

}  // namespace zorv::dbg
