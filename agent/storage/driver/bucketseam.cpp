/*
 * Keeps one process-wide opener behind a mutex; open calls it, or throws when none is set.
 */
#include "storage/driver/bucketseam.h"

#include <mutex>

#include "os/errors/error.h"

namespace zorv::storage::bucketseam {

namespace {
std::mutex s_mutex;
Opener s_opener;
}  // namespace

void setOpener(Opener opener) {
    std::lock_guard lock(s_mutex);
    s_opener = std::move(opener);
}

vfs::FileSystem open(std::string const& bucket, vfs::FileSystem const& from) {
    Opener opener;
    {
        // Only the copy is made under the lock, so an opener may itself call open or setOpener
        // without deadlocking.
        std::lock_guard lock(s_mutex);
        opener = s_opener;
    }
    if (opener) return opener(bucket, from);
    Error error(make_error_code(proto::errc::VFS_STORAGE_NOT_SUPPORTED),
                "Google Cloud Storage buckets cannot be opened: no cloud back end in this build",
                proto::Error::SEV_ERROR);
    error.details().bucket(bucket);
    throw error;
}

}  // namespace zorv::storage::bucketseam
