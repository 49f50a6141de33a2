// One holder of a repository on this machine at a time: a second agent over the same directory
// would run its start-up checks there and remove what the first one is writing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace zorv {

class RepositoryLock {
public:
    // Takes an exclusive advisory lock on the repository's directory itself, so that no file
    // enters the repository for it. Another holder ends this with EBUSY, an error naming the
    // directory and the holder's pid where the kernel tells it ("pid" in its details); a
    // directory that cannot be opened ends it with that errno.
    explicit RepositoryLock(std::filesystem::path const& directory);
    ~RepositoryLock();
    RepositoryLock(RepositoryLock const&) = delete;
    RepositoryLock& operator=(RepositoryLock const&) = delete;

    // The process that holds a lock of this kind on the path, as /proc/locks lists it; none when
    // nothing holds it or the kernel does not say (a holder of another pid namespace).
    static std::optional<pid_t> holder(std::filesystem::path const& path);

private:
    int m_fd = -1;
};

}  // namespace zorv
