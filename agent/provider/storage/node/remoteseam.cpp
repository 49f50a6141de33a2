/*
 * Routes each open call to an installed opener or, where that one is empty, to the matching vfs
 * back end. The openers sit in one global set that setOpeners() swaps as a whole, and each call
 * works on a copy taken under the mutex, so swaps and opens may run on different threads. A swap
 * affects later calls only; file systems already open stay as they are.
 */
#include "provider/storage/node/remoteseam.h"

#include <mutex>

#include "vfs/azure/azure.h"
#include "vfs/google/google.h"
#include "vfs/s3/s3.h"
#include "vfs/smb/filesystem.h"

namespace zorv::provider::remoteseam {

namespace {

std::mutex g_mutex;
Openers g_openers;

// Returning a copy lets the opener run after the mutex is released, so a slow connect holds up no
// other open and an opener may itself call setOpeners() without a deadlock.
Openers current() {
    std::lock_guard lock(g_mutex);
    return g_openers;
}

}  // namespace

void setOpeners(Openers openers) {
    std::lock_guard lock(g_mutex);
    // A set with only smb filled also drops an s3 opener installed before.
    g_openers = std::move(openers);
}

vfs::FileSystem openAzure(std::string const& connectionString, std::string const& container) {
    if (auto o = current().azure) return o(connectionString, container);
    return vfs::azure::container::open(connectionString, container);
}

vfs::FileSystem openBucket(std::string const& bucket) {
    if (auto o = current().bucket) return o(bucket);
    return vfs::google::bucket::open(bucket, vfs::google::defaultCredentials());
}

vfs::FileSystem openGoogleBucket(std::string const& bucket, std::shared_ptr<gcs::oauth2::Credentials> const& credentials) {
    if (auto o = current().googleBucket) return o(bucket, credentials);
    return vfs::google::bucket::open(bucket, credentials);
}

vfs::FileSystem openS3(int provider, std::string const& accessId, secure_string const& secretKey,
                       std::string const& region, std::string const& bucket) {
    if (auto o = current().s3) return o(provider, accessId, secretKey, region, bucket);
    return vfs::s3::bucket::open(static_cast<vfs::s3::bucket::EndpointProvider>(provider), accessId, secretKey, region,
                                 bucket);
}

vfs::FileSystem connectSmb(std::string const& server, std::string const& share, std::string const& path,
                           std::string const& user, std::string const& domain, secure_string const& password,
                           bool allowInsecure) {
    if (auto o = current().smb) return o(server, share, path, user, domain, password, allowInsecure);
    return vfs::smb::connect(server, share, path, user, domain, password, allowInsecure);
}

}  // namespace zorv::provider::remoteseam
