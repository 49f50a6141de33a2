// Block devices through their descriptors, and mount points from /proc/mounts.

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/volume.h"

namespace zorv::volume {

ex::expected<int> open(std::string const& path, OpenFlags flags) {
    int const mode = (flags & READ_WRITE) ? O_RDWR : O_RDONLY;
    int fd;
    do {
        fd = ::open(path.c_str(), mode | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw lastError("open(" + path + ")", proto::Error::SEV_ERROR);
    return fd;
}

void close(int& fd) {
    int old = fd;
    fd = -1;
    if (::fsync(old) != 0) {
        int saved = errno;
        ::close(old);
        errno = saved;
        throw lastError("fsync volume", proto::Error::SEV_ERROR);
    }
    if (::close(old) != 0) throw lastError("close volume", proto::Error::SEV_ERROR);
}

std::uint64_t read(int fd, void* buffer, std::uint64_t size, std::int64_t offset) {
    std::uint64_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < size) {
        auto at = offset + static_cast<std::int64_t>(done);
        ssize_t n = ::pread(fd, out + done, size - done, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = lastError(proto::errors::DISK_READ_ERROR, "", proto::Error::SEV_ERROR);
            e.details().offset(at);
            throw e;
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

std::vector<std::filesystem::path> enumMountPoints(std::string const& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) throw lastError("stat(" + device + ")");
    auto const wanted = st.st_rdev;
    FILE* table = ::setmntent("/proc/mounts", "r");
    if (!table) throw lastError("read /proc/mounts");
    std::vector<std::filesystem::path> found;
    struct mntent entry {};
    char line[8192];
    while (::getmntent_r(table, &entry, line, sizeof line)) {
        struct stat dir {}, source {};
        if (::stat(entry.mnt_dir, &dir) != 0) continue;
        if (::stat(entry.mnt_fsname, &source) != 0 || !S_ISBLK(source.st_mode)) continue;
        if (source.st_rdev == wanted) found.emplace_back(entry.mnt_dir);
    }
    ::endmntent(table);
    return found;
}

ex::expected<std::map<std::string, DeviceInfo>> enumerateDeviceInfo(disk::DeviceInfo const&) {
    return std::map<std::string, DeviceInfo>{};
}

} // namespace zorv::volume
