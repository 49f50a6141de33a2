#include "vfs/google/bucketseam.h"

#include <mutex>

#include "os/errors/error.h"
#include "vfs/google/google.h"

namespace vfs::google::bucketseam {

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
        std::lock_guard lock(s_mutex);
        opener = s_opener;
    }
    if (opener) return opener(bucket, from);
    return vfs::google::bucket::open(bucket, from);
}

vfs::FileSystem open(std::string const& bucket, vfs::FileSystem const& from, zorv::secure_string const& serviceAccountKey) {
    if (serviceAccountKey.empty()) return open(bucket, from);
    {
        std::lock_guard lock(s_mutex);
        if (s_opener) return s_opener(bucket, from);
    }
    return vfs::google::bucket::open(bucket, std::string(serviceAccountKey.begin(), serviceAccountKey.end()));
}

}  // namespace vfs::google::bucketseam
