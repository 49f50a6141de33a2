// Dropping a tree's files from the page cache, so that a timed read comes from the disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace zorv::bench {

// One file's pages written out and dropped.
inline void dropFile(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

inline void dropCache(std::filesystem::path const& root) {
    ::sync();
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace zorv::bench
