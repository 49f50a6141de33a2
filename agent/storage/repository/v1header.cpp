/*
 * Reads and writes the bare text of a repository id, turning exceptions from the file layer into
 * returned errors so that none reaches the caller.
 */
#include "storage/repository/v1header.h"

#include <array>

namespace zorv::storage {

ex::expected<UUID> loadV1Header(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    try {
        // Zero-filled, so that bytes a read leaves unset are not stray memory.
        std::array<char, 36> buffer{};
        vfs::File file = fileSystem.open(path, vfs::Read, -1);
        file.read(0, vfs::ReadSpan(buffer.data(), buffer.size()));
        std::string text(buffer.data(), buffer.size());
        if (!UUID::isValid(text)) {
            Error error(proto::make_error_code(proto::errors::FAILED_TO_PARSE_STORAGE_ID), "");
            error.details().path(path);
            return error;
        }
        return UUID(text);
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<void> saveV1Header(vfs::FileSystem const& fileSystem, std::filesystem::path const& path,
                                UUID const& id) {
    try {
        std::string text = to_string(id);
        // Truncating keeps no tail of a longer earlier file.
        vfs::File file = fileSystem.open(path, vfs::Read | vfs::Write | vfs::Truncate, -1);
        file.write(0, vfs::WriteSpan(text.data(), text.size()));
        // Closed inside the try, so that an exception from closing becomes the returned error.
        file.close();
        return {};
    } catch (...) {
        return lippincott();
    }
}

}  // namespace zorv::storage
