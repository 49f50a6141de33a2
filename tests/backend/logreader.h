#pragma once

// A program's standard error through a named pipe that the test reads for a while and then
// closes: the reader of the program's log goes away, as the `tee` of `make run 2>&1 | tee LOG`
// does when it is killed, or a journal that restarts. Made at the path the program's standard
// error is opened at (ChildProcess opens it for writing, which waits until this reader opens).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorv::test {

class LogReader {
public:
    explicit LogReader(std::filesystem::path path) : m_path(std::move(path)) {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
        if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the log's pipe");
    }
    ~LogReader() { close(); }
    LogReader(LogReader const&) = delete;
    LogReader& operator=(LogReader const&) = delete;

    // Once the program was started: its open of the pipe goes on then.
    void open() {
        if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("cannot open the log's pipe");
    }

    // What the program wrote so far (all that is in the pipe is read).
    std::string const& text() {
        char buffer[65536];
        while (m_fd >= 0) {
            ssize_t const n = ::read(m_fd, buffer, sizeof buffer);
            // 0 before the writer opened, or once it is gone; EAGAIN while it writes nothing.
            if (n <= 0) break;
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
        return m_text;
    }

    // Reads until the text holds `what`; false when the time ran out first.
    bool waitFor(std::string const& what, std::chrono::seconds time = std::chrono::seconds(60)) {
        auto const until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            if (text().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text().find(what) != std::string::npos;
    }

    // The reader goes away: the program's next write to its standard error fails with EPIPE
    // (or kills it by SIGPIPE, unless it ignores that).
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::string m_text;
};

}  // namespace zorv::test
