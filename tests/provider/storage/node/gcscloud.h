#pragma once

// The cloud side of the Google Cloud Storage node's tests: the machine as the cloud stand-in
// knows it, the node's definition against the stand-in, and the buckets the node opens, each a
// double rooted in a folder of the test.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "client/cloud/cloudstandin.h"
#include "gcs/credentials.h"
#include "provider/storage/node/remoteseam.h"
#include "storage/driver/rootedbucket.h"
#include "storagenode.pb.h"
#include "vfs/google/bucketseam.h"

namespace zorv::test {

// Machine `guid` ("host-a") with its machine bucket (a retention key, the customer bucket
// "cust" named) and the customer bucket; the stand-in's number for the machine.
inline int addCloudMachine(CloudStandin& cloud, std::string const& guid) {
    using nlohmann::json;
    int const machine = cloud.addMachine(guid, "host-a");
    cloud.setBucket(guid, json{{"name", "machine-bucket"},
                               {"token", "bt-1"},
                               {"expires_in", 3600},
                               {"retention_key", "rk-1"},
                               {"customer_bucket_name", "cust"}});
    cloud.setBucket("customer", json{{"name", "customer-bucket"}, {"token", "ct-1"}, {"expires_in", 3600}});
    return machine;
}

// A Google Cloud Storage node against the stand-in, its repositories under `password`.
inline proto::storagenode::Node gcsNodeMessage(CloudStandin const& cloud, std::string const& password) {
    proto::storagenode::Node m;
    m.set_name("cloud");
    m.set_target("/");
    m.mutable_gcs()->set_api_url(cloud.url());
    m.mutable_gcs()->set_api_token(cloud.account().token);
    m.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
    return m;
}

// One bucket double per name under `root`, kept as the service keeps its buckets.
class BucketDoubles {
public:
    explicit BucketDoubles(std::filesystem::path root) : m_root(std::move(root)) {}
    BucketDoubles(BucketDoubles const&) = delete;
    BucketDoubles& operator=(BucketDoubles const&) = delete;

    vfs::FileSystem bucket(std::string const& name) {
        std::lock_guard lock(m_mutex);
        auto found = m_buckets.find(name);
        if (found != m_buckets.end()) return found->second;
        std::filesystem::create_directories(m_root / name);
        vfs::FileSystem made(std::make_shared<storage::test::RootedBucket>(m_root / name));
        m_buckets.emplace(name, made);
        return made;
    }

    // The node's bucket opener and the repository's redirect both open these doubles, until
    // clearSeams.
    void serveSeams() {
        zorv::provider::remoteseam::Openers openers;
        openers.googleBucket = [this](std::string const& name, std::shared_ptr<gcs::oauth2::Credentials> const&) {
            return bucket(name);
        };
        zorv::provider::remoteseam::setOpeners(openers);
        vfs::google::bucketseam::setOpener([this](std::string const& name, vfs::FileSystem const&) { return bucket(name); });
    }
    static void clearSeams() {
        vfs::google::bucketseam::setOpener({});
        zorv::provider::remoteseam::setOpeners({});
    }

private:
    std::filesystem::path m_root;
    std::mutex m_mutex;
    std::map<std::string, vfs::FileSystem> m_buckets;
};

}  // namespace zorv::test
