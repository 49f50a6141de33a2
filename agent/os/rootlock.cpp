#include "os/rootlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "os/errors/error.h"

namespace zorv {

namespace {

// The pid the holder wrote; it writes it right after it took the lock, so an empty file is
// read again for a moment.
std::string holderPid(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buffer[32] = {};
        ssize_t const n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
        std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "unknown";
}

}  // namespace

MutableRootLock::MutableRootLock(std::filesystem::path const& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    auto const path = root / kFileName;
    // Close-on-exec: a program the agent runs must not keep the root locked after the agent ended.
    // Never through a link: the pid is written into the file, and one named "agent.lock" that
    // points elsewhere would have that file overwritten.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        auto error = lastError("Cannot open the mutable root's lock file");
        error.details().path(path);
        throw error;
    }
    int rc;
    do rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int const err = errno;
        std::string const pid = err == EWOULDBLOCK ? holderPid(m_fd) : std::string();
        ::close(m_fd);
        m_fd = -1;
        if (err != EWOULDBLOCK) {
            errno = err;
            auto error = lastError("Cannot lock the mutable root");
            error.details().path(path);
            throw error;
        }
        Error error(std::errc::device_or_resource_busy,
                    "Another agent runs on the mutable root " + root.string() + " (pid " + pid + ")");
        error.details().path(root);
        error.details()["pid"] = pid;
        throw error;
    }
    std::string const text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        auto error = lastError("Cannot write the mutable root's lock file");
        error.details().path(path);
        ::close(m_fd);
        m_fd = -1;
        throw error;
    }
}

MutableRootLock::~MutableRootLock() {
    // Closing releases the lock; the pid stays, harmless, until the next holder overwrites it.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace zorv
