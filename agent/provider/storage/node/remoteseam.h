#pragma once

// How the remote kinds open their file systems: the back ends' own entry points unless a test
// installs openers of its own (a cloud double over a directory, a local file system for SMB).

#include <functional>
#include <memory>
#include <string>

#include "os/zallocator.h"
#include "vfs/vfs.h"

namespace gcs::oauth2 {
class Credentials;
}

namespace zorv::provider::remoteseam {

struct Openers {
    std::function<vfs::FileSystem(std::string const& connectionString, std::string const& container)> azure;
    std::function<vfs::FileSystem(std::string const& bucket)> bucket;
    // A Google bucket opened with credentials of its own (the provisioning service's buckets).
    std::function<vfs::FileSystem(std::string const& bucket, std::shared_ptr<gcs::oauth2::Credentials> const&)>
        googleBucket;
    std::function<vfs::FileSystem(int provider, std::string const& accessId, secure_string const& secretKey,
                                  std::string const& region, std::string const& bucket)>
        s3;
    std::function<vfs::FileSystem(std::string const& server, std::string const& share, std::string const& path,
                                  std::string const& user, std::string const& domain, secure_string const& password,
                                  bool allowInsecure)>
        smb;
};

// Replaces the openers that are set; unset ones keep (or go back to) the back ends' own.
void setOpeners(Openers openers);

vfs::FileSystem openAzure(std::string const& connectionString, std::string const& container);
vfs::FileSystem openBucket(std::string const& bucket);
vfs::FileSystem openGoogleBucket(std::string const& bucket, std::shared_ptr<gcs::oauth2::Credentials> const& credentials);
vfs::FileSystem openS3(int provider, std::string const& accessId, secure_string const& secretKey,
                       std::string const& region, std::string const& bucket);
vfs::FileSystem connectSmb(std::string const& server, std::string const& share, std::string const& path,
                           std::string const& user, std::string const& domain, secure_string const& password,
                           bool allowInsecure);

}  // namespace zorv::provider::remoteseam
