#include "os/repositorylock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/errors/error.h"

namespace zorv {

namespace {

struct LockEntry {
    pid_t pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
};

// The FLOCK entries of /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"); a
// waiter's line ("1: -> FLOCK ...") holds nothing.
std::vector<LockEntry> flockEntries() {
    std::vector<LockEntry> entries;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, kind, mode, access, device;
        long pid = 0;
        if (!(fields >> slot >> kind >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
        LockEntry entry;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &entry.major, &entry.minor, &entry.inode) != 3) continue;
        entry.pid = static_cast<pid_t>(pid);
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

std::optional<pid_t> RepositoryLock::holder(std::filesystem::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto const entries = flockEntries();
    for (auto const& entry : entries) {
        if (entry.inode == info.st_ino && entry.major == ::major(info.st_dev) && entry.minor == ::minor(info.st_dev))
            return entry.pid > 0 ? std::optional<pid_t>(entry.pid) : std::nullopt;
    }
    // Some file systems (btrfs subvolumes) show another device than the superblock's that the
    // kernel lists: the inode alone then, when only one lock has it.
    std::optional<pid_t> only;
    int found = 0;
    for (auto const& entry : entries) {
        if (entry.inode != info.st_ino) continue;
        ++found;
        only = entry.pid;
    }
    return found == 1 && only && *only > 0 ? only : std::nullopt;
}

RepositoryLock::RepositoryLock(std::filesystem::path const& directory) {
    // Close-on-exec: a program the holder runs must not keep the repository locked after it.
    m_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        auto error = lastError("Cannot open the repository's directory to lock it");
        error.details().path(directory);
        throw error;
    }
    int rc;
    do rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    int const err = errno;
    ::close(m_fd);
    m_fd = -1;
    if (err != EWOULDBLOCK) {
        errno = err;
        auto error = lastError("Cannot lock the repository");
        error.details().path(directory);
        throw error;
    }
    auto const pid = holder(directory);
    std::string const who = pid ? "pid " + std::to_string(*pid) : "pid unknown";
    Error error(std::errc::device_or_resource_busy,
                "Another process holds the repository " + directory.string() + " (" + who + ")");
    error.details().path(directory);
    error.details()["pid"] = pid ? std::to_string(*pid) : std::string("unknown");
    throw error;
}

RepositoryLock::~RepositoryLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace zorv
