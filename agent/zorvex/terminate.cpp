/*
 * Writes a report on a dying process to standard error and ends it. install_parachutes routes
 * uncaught exceptions and three fault signals here: fatalSignal calls terminate or, where another
 * handler was in place before, prints the trace and passes the signal on. A trace goes from
 * captureAddresses through process_btdata, which turns raw addresses into frames, to
 * print_backtrace. Two atomic flags, one for signals and one for terminate, keep a failure during
 * the report from starting another.
 */
#include "zorvex/terminate.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace zorv::dbg {

namespace {

constexpr int kMaxFrames = 128;

// Filled in by sigaction with what was installed before, so that fatalSignal can chain to it.
struct sigaction prev_sigsegv;
struct sigaction prev_sigill;
struct sigaction prev_sigfpe;

// Straight to the file descriptor: stdio and iostreams take locks that the interrupted code
// may hold.
void out(std::string const& text) {
    std::size_t done = 0;
    // write may take just part of the text, so the loop goes on from done. An interrupted call is
    // retried; on another error the rest is dropped.
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// _ZN4zorv3fooEv, for instance, gives zorv::foo(). A name that can't be demangled comes back
// unchanged with ok false.
std::string demangle(std::string const& name, bool& ok) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    ok = status == 0 && out;
    return ok ? std::string(out.get()) : name;
}

std::string hex(std::uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::vector<void*> captureAddresses() {
    void* buffer[kMaxFrames];
    int n = ::backtrace(buffer, kMaxFrames);
    return std::vector<void*>(buffer, buffer + (n > 0 ? n : 0));
}

void printCurrentTrace() { detail::print_backtrace(detail::process_btdata(captureAddresses())); }

void breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#else
    std::raise(SIGTRAP);
#endif
}

struct sigaction* previousFor(int sig) {
    switch (sig) {
    case SIGSEGV: return &prev_sigsegv;
    case SIGILL: return &prev_sigill;
    case SIGFPE: return &prev_sigfpe;
    default: return nullptr;
    }
}

const char* textFor(int sig) {
    switch (sig) {
    case SIGSEGV: return "Received SIGSEGV (Segmentation fault)";
    case SIGFPE: return "Received SIGFPE (Arithmetic fault)";
    case SIGILL: return "Received SIGILL (Illegal instruction)";
    default: return "Received a fatal signal";
    }
}

std::atomic<bool> g_inSignal{false};

void fatalSignal(int sig, siginfo_t* info, void* context) {
    // A fault inside this handler must not loop back into it.
    if (g_inSignal.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        // The signal is blocked while its own handler runs, so the one just raised is delivered on
        // return, by then with the default action.
        return;
    }
    struct sigaction* prev = previousFor(sig);
    // SA_SIGINFO says which of the two handler members is in use, so it is tested before
    // sa_handler is read. terminate does not return, so prev is non-null below.
    if (!prev || (!(prev->sa_flags & SA_SIGINFO) && prev->sa_handler == SIG_DFL)) terminate(textFor(sig));

    out(std::string(textFor(sig)) + "\n");
    printCurrentTrace();
    if (prev->sa_flags & SA_SIGINFO) {
        // Cleared before chaining: the earlier handler may recover, and a later fault must be
        // reported again.
        g_inSignal = false;
        prev->sa_sigaction(sig, info, context);
    } else if (prev->sa_handler == SIG_IGN) {
        // An ignored fault would only repeat on return; end with the signal's default action.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else {
        g_inSignal = false;
        prev->sa_handler(sig);
    }
}

void install(int sig, struct sigaction* prev) {
    struct sigaction sa {};
    sa.sa_sigaction = fatalSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, prev);
}

std::atomic<bool> g_inTerminate{false};

}  // namespace

void terminate(std::string const& message) {
    // Something failing while the report is written ends the process without a second report.
    if (g_inTerminate.exchange(true)) std::abort();

    bool tty = ::isatty(STDERR_FILENO) == 1;
    std::string bold = tty ? "\033[1m" : "", red = tty ? "\033[31m" : "",
                yellow = tty ? "\033[33m" : "", cyan = tty ? "\033[36m" : "";

    out(bold + red + "zorv::dbg::terminate() !!\n" + cyan);
    printCurrentTrace();
    if (!message.empty())
        out(red + "zorv::dbg::terminate() called with message:\n  " + yellow + message + "\n\n");

    if (std::exception_ptr current = std::current_exception()) {
        std::string type = "std::exception";
        if (std::type_info* info = abi::__cxa_current_exception_type()) {
            const char* name = info->name();
            // A leading '*' is a marker used by the C++ runtime, not part of the mangled name, and
            // would make the demangling fail.
            if (*name == '*') ++name;
            bool ok = false;
            std::string demangled = demangle(name, ok);
            if (ok) type = demangled;
        }
        out(yellow + "zorv::dbg::terminate() called while exception of type \"" + cyan + type +
            yellow + "\" in-flight\n");
        // Rethrowing gives access to the object behind the exception_ptr, so that what() can be
        // read where the type has one.
        try {
            std::rethrow_exception(current);
        } catch (std::exception const& e) {
            out(red + type + "::what():\n  " + e.what() + "\n");
        } catch (...) {
            out(red + "Terminated with a non-exception-typed object being thrown!\n");
        }
    } else {
        out(cyan + "zorv::dbg::terminate() called without an active exception\n");
    }
    if (tty) out("\033[0m");
    std::fflush(stderr);
    // Without a debugger the breakpoint would end the process by SIGTRAP instead of the abort
    // below.
    if (check_for_debugger()) breakpoint();
    std::abort();
}

// Call this once: a second call would record fatalSignal itself as the previous handler, and it
// would then chain to itself.
void install_parachutes() {
    // The first back trace loads the unwinder; do it now rather than inside a signal handler.
    void* warm[1];
    ::backtrace(warm, 1);
    std::set_terminate(detail::terminate_void);
    install(SIGSEGV, &prev_sigsegv);
    install(SIGILL, &prev_sigill);
    install(SIGFPE, &prev_sigfpe);
}

// Parts that are zero or empty are left out. Module ./app, offset 26, function main and address
// 16389 give "./app [0x1a] main [ret: 0x4005]".
std::string to_string(frame_t const& frame) {
    std::string s = frame.module;
    if (frame.offset != 0) s += " [0x" + hex(frame.offset) + "]";
    if (!frame.function.empty()) s += " " + frame.function;
    if (frame.address != 0) s += " [ret: 0x" + hex(frame.address) + "]";
    return s;
}

std::string to_string(std::vector<frame_t> const& frames) {
    std::string s;
    for (auto const& f : frames) s += to_string(f) + "\n";
    return s;
}

bool check_for_debugger() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than is read, for the terminator that strstr and strtol rely on.
    char buf[1025];
    ssize_t n = ::read(fd, buf, 1024);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p) return false;
    // The kernel writes the tracer's process id here, or 0 for none, so a value of 4242 gives
    // true.
    return std::strtol(p + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

void wait_for_debugger_attach(unsigned seconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline keeps the start's nanoseconds: a start at 100.7 s with 2 seconds to wait ends
    // at 102.7 s. With 0 seconds the loop returns before it looks for a debugger.
    time_t deadline = now.tv_sec + static_cast<time_t>(seconds);
    long deadlineNs = now.tv_nsec;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline || (now.tv_sec == deadline && now.tv_nsec >= deadlineNs)) return;
        if (check_for_debugger()) return;
        timespec rest{1, 0};
        // nanosleep writes the unslept time back to rest, so a signal does not shorten the
        // one-second pause between checks.
        while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
    }
}

namespace detail {

void terminate_void() { dbg::terminate(std::string()); }

std::vector<frame_t> process_btdata(std::vector<void*> const& addresses) {
    std::vector<frame_t> frames;
    if (addresses.empty()) return frames;
    char** symbols = ::backtrace_symbols(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<std::string> texts;
    if (symbols) {
        // backtrace_symbols returns one allocated block that holds both the pointers and the
        // texts, so the texts are copied before the single free.
        texts.assign(symbols, symbols + addresses.size());
        std::free(symbols);
    }
    frames.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        frame_t frame;
        // A line that cannot be read, or no lines at all, still leaves the raw address.
        try {
            // stoull throws on text without digits and on overflow. The handler's reset also drops
            // fields that were filled before the throw.
            if (i < texts.size()) frame = parse_frame_name(texts[i]);
        } catch (std::exception const&) {
            frame = frame_t{};
        }
        if (frame.address == 0) frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        frames.push_back(std::move(frame));
    }
    return frames;
}

void print_backtrace(std::vector<frame_t> const& frames) {
    std::string s = "Traceback (most recent call first):\n";
    for (auto const& f : frames) s += "  " + to_string(f) + "\n";
    s += "\n";
    out(s);
}

// Read from the right, so brackets in a module path do no harm. "/bin/app(main+0x1d) [0x4011d]"
// gives address 0x4011d, then module /bin/app, offset 0x1d and function main. With "(+0x1d)" the
// function stays empty, and without parentheses just the address is set. Base 0 lets stoull accept
// the 0x prefix.
frame_t parse_frame_name(std::string const& text) {
    frame_t frame;
    auto close = text.rfind(']');
    if (close == std::string::npos) return frame;
    // At 0, close - 1 would wrap and make rfind search the whole text; pclose is tested for the
    // same reason.
    auto open = close == 0 ? std::string::npos : text.rfind('[', close - 1);
    if (open == std::string::npos) return frame;
    frame.address = std::stoull(text.substr(open + 1, close - open - 1), nullptr, 0);
    if (open == 0) return frame;

    auto pclose = text.rfind(')', open - 1);
    if (pclose == std::string::npos) return frame;
    auto popen = pclose == 0 ? std::string::npos : text.rfind('(', pclose - 1);
    if (popen == std::string::npos) return frame;
    frame.module = text.substr(0, popen);
    std::string inside = text.substr(popen + 1, pclose - popen - 1);
    if (inside.empty()) return frame;

    auto plus = inside.rfind('+');
    if (plus == std::string::npos) return frame;
    frame.offset = std::stoull(inside.substr(plus + 1), nullptr, 0);
    std::string symbol = inside.substr(0, plus);
    if (!symbol.empty()) {
        bool ok = false;
        frame.function = demangle(symbol, ok);
    }
    return frame;
}

// A number that can't be read throws out of this loop, whereas process_btdata catches the error
// line by line.
std::vector<frame_t> parse_frame_names(std::vector<std::string> const& texts) {
    std::vector<frame_t> frames;
    frames.reserve(texts.size());
    for (auto const& t : texts) frames.push_back(parse_frame_name(t));
    return frames;
}

}  // namespace detail
}  // namespace zorv::dbg
