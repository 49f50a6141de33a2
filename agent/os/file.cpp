#include "os/file.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/uuid.h"

namespace zorv::file {

namespace {

namespace fs = std::filesystem;

Error fileError(proto::errc code, int err, fs::path const& path, char const* step, unsigned line) {
    Error error(code, std::error_code(err, std::system_category()),
                std::string(step) + ": " + std::strerror(err),
                proto::Error::SEV_ERROR,
                source_location{__FILE__, step, line});
    error.details().path(path);
    return error;
}

// Closes on scope exit unless released; close errors of an abandoned file are irrelevant.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

int syncDirectory(fs::path const& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return errno;
    if (::fsync(d.fd) != 0) return errno;
    return 0;
}

// Writing through a symlink keeps the link and replaces what it points at, as an in-place
// write would.
fs::path resolveTarget(fs::path const& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::weakly_canonical(path, ec);
        if (!ec) return target;
    }
    return path;
}

} // namespace

template <typename T>
zorv::ex::expected<T> readTmpl(fs::path const& path) {
    constexpr auto code = proto::errc::FAILED_TO_READ_FILE;
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        return fileError(code, errno, path, "open", __LINE__);
    }
    struct stat st;
    std::size_t chunk = 4096;
    if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        chunk = static_cast<std::size_t>(st.st_size) + 1;
    }
    // Read straight into the result, so secret content never passes through another buffer;
    // growing a secure_string wipes the block it gives up.
    T data;
    data.resize(chunk);
    std::size_t length = 0;
    for (;;) {
        if (length == data.size()) {
            data.resize(data.size() * 2);
        }
        ssize_t n = ::read(f.fd, data.data() + length, data.size() - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return fileError(code, err, path, "read", __LINE__);
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    data.resize(length);
    return data;
}

template <typename T>
zorv::ex::expected<void> writeTmpl(fs::path const& requested, T const& data, WriteMode mode) {
    constexpr auto code = proto::errc::FAILED_TO_WRITE_FILE;
    constexpr bool secret = std::is_same_v<T, secure_string>;
    fs::path const path = resolveTarget(requested);

    // Secrets are 0600 whatever the umask; plain files keep the mode of the file they replace.
    bool setMode = secret;
    mode_t perms = 0600;
    if (!secret) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            setMode = true;
            perms = st.st_mode & 07777;
        }
    }

    // Every writer gets a temporary of its own: concurrent writers of one path must neither
    // unlink nor rename each other's half-written file; each leaves a whole file and the last
    // rename wins.
    fs::path tmp;
    Fd f;
    do {
        tmp = fs::path(path.native() + ".tmp." + to_string(UUID::random()).substr(0, 8));
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      secret ? 0600 : 0666);
    } while (f.fd < 0 && errno == EEXIST);
    if (f.fd < 0) {
        return fileError(code, errno, requested, "open", __LINE__);
    }
    auto fail = [&](char const* step, unsigned line) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fileError(code, err, requested, step, line);
    };
    if (setMode && ::fchmod(f.fd, perms) != 0) {
        return fail("fchmod", __LINE__);
    }
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(f.fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", __LINE__);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
        return fail("fsync", __LINE__);
    }
    if (::close(f.release()) != 0) {
        return fail("close", __LINE__);
    }

    if (mode == WriteMode::Replace) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            return fail("rename", __LINE__);
        }
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return fail("rename", __LINE__);
        }
        // File systems without RENAME_NOREPLACE: link fails just the same on an existing name.
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            return fail("link", __LINE__);
        }
        ::unlink(tmp.c_str());
    }
    if (int err = syncDirectory(path); err != 0) {
        return fileError(code, err, requested, "fsync directory", __LINE__);
    }
    return {};
}

detail::InputBuffer::InputBuffer(fs::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The buffer owns the descriptor and closes it.
    if (fd >= 0) buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in);
}

detail::InputBuffer::~InputBuffer() = default;

InputStream::InputStream(fs::path const& path)
    : detail::InputBuffer(path), std::istream(buffer.get()) {}

template zorv::ex::expected<std::string> readTmpl<std::string>(fs::path const&);
template zorv::ex::expected<secure_string> readTmpl<secure_string>(fs::path const&);
template zorv::ex::expected<void> writeTmpl<std::string>(fs::path const&, std::string const&,
                                                         WriteMode);
template zorv::ex::expected<void> writeTmpl<secure_string>(fs::path const&, secure_string const&,
                                                           WriteMode);

} // namespace zorv::file
