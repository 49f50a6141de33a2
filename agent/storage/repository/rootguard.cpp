/*
 * Decides whether a root may be given a fresh header, going from the cheapest evidence to the
 * listings: a format-3 header ends the check with success, then a version-1 id file or any child
 * of the image and point directories ends it with a refusal. Nothing is written here.
 */
#include "storage/repository/rootguard.h"

#include <cerrno>

#include "storage/driver/filedriver_v3.h"
#include "storage/util.h"

namespace zorv::storage::v3 {

namespace {

Error refusal(std::filesystem::path const& path) {
    Error error(proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION),
                "Root holds repository data but no storage header", proto::Error::SEV_ERROR);
    error.details().path(path);
    return error;
}

}  // namespace

ex::expected<void> refuseHeaderlessData(vfs::FileSystem const& fileSystem, StoragePaths const& paths) {
    auto header = loadV3Header(fileSystem, paths);
    // Two cases pass: the load failed, or it found a header. Only a load that worked and found
    // none goes on.
    if (!header || *header) return {};
    Error error;
    bool idFile = fileSystem.exists(paths.HeaderV1(), error);
    if (error) return util::error(error, "Failed to query storage id file.");
    if (idFile) return refusal(paths.HeaderV1());
    for (auto const& dir : {paths.image(), paths.point()}) {
        Error listed;
        auto children = fileSystem.children(dir, listed);
        if (listed) {
            // A directory that does not exist counts as empty, as in a new root. The condition may
            // sit in either code, so both are compared. Other listing errors must fail, or unseen
            // data would pass for none.
            if (listed.code() == std::errc::no_such_file_or_directory ||
                listed.systemCode() == std::errc::no_such_file_or_directory)
                continue;
            Error failure = util::error(listed, "Failed to list directory.");
            failure.details().path(dir);
            return failure;
        }
        if (!children.empty()) return refusal(dir);
    }
    return {};
}

}  // namespace zorv::storage::v3
