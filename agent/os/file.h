#pragma once

// Whole-file reads and writes. Writes are atomic: the data goes to a temporary of the writer's
// own beside NAME ("NAME.tmp." and 8 hex digits), is synced, and is renamed over NAME, then the
// directory is synced, so a crash leaves either the old or the new content under the real
// name, never a torn file. Every descriptor is opened close-on-exec.

#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::file {

enum class WriteMode {
    // Replace whatever is there.
    Replace,
    // Create the file only if none exists; an existing one fails with the system code EEXIST
    // and stays untouched.
    NoReplace,
};

// Fails with FAILED_TO_READ_FILE and the detail "path".
// Instantiated for std::string and secure_string only.
template <typename T>
zorv::ex::expected<T> readTmpl(std::filesystem::path const& path);

// Fails with FAILED_TO_WRITE_FILE and the detail "path"; on failure the previous content
// stays in place. A plain string keeps the mode of the file it replaces (new files get 0666
// less the umask); a secure_string is always written with mode 0600.
template <typename T>
zorv::ex::expected<void> writeTmpl(std::filesystem::path const& path, T const& data,
                                   WriteMode mode = WriteMode::Replace);

extern template zorv::ex::expected<std::string> readTmpl<std::string>(std::filesystem::path const&);
extern template zorv::ex::expected<secure_string> readTmpl<secure_string>(
    std::filesystem::path const&);
extern template zorv::ex::expected<void> writeTmpl<std::string>(std::filesystem::path const&,
                                                                std::string const&, WriteMode);
extern template zorv::ex::expected<void> writeTmpl<secure_string>(std::filesystem::path const&,
                                                                  secure_string const&, WriteMode);

inline zorv::ex::expected<std::string> read(std::filesystem::path const& path) {
    return readTmpl<std::string>(path);
}

inline zorv::ex::expected<void> write(std::filesystem::path const& path, std::string const& data,
                                      WriteMode mode = WriteMode::Replace) {
    return writeTmpl<std::string>(path, data, mode);
}

// Literals are plain text; without this they would match both string forms.
inline zorv::ex::expected<void> write(std::filesystem::path const& path, char const* data,
                                      WriteMode mode = WriteMode::Replace) {
    return writeTmpl<std::string>(path, std::string(data), mode);
}

inline zorv::ex::expected<void> write(std::filesystem::path const& path, secure_string const& data,
                                      WriteMode mode = WriteMode::Replace) {
    return writeTmpl<secure_string>(path, data, mode);
}

namespace detail {
struct InputBuffer {
    explicit InputBuffer(std::filesystem::path const& path);
    ~InputBuffer();
    std::unique_ptr<std::streambuf> buffer;
};
} // namespace detail

// A read stream over a file opened close-on-exec, which std::ifstream cannot ask for: a child
// started meanwhile by another thread inherits nothing. A file that cannot be opened gives a
// failed stream, as std::ifstream does.
class InputStream : private detail::InputBuffer, public std::istream {
public:
    explicit InputStream(std::filesystem::path const& path);
};

} // namespace zorv::file
