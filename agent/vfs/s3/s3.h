// S3 buckets (Amazon S3, Wasabi, a loopback test server) as file systems.
#pragma once

#include <string>

#include "os/zallocator.h"
#include "vfs/vfs.h"

namespace vfs::s3 {

// Settings of the back end. A process reads them from the environment on first use
// (S3_TEST_ENDPOINT, S3_TEST_KEY, S3_WASABI_ENDPOINT_PATTERN); tests replace them.
struct Settings {
    // host:port of the plain-HTTP S3 test server on the loopback interface. Empty (the
    // default): LOCALHOST buckets and container::create/destroy are refused.
    std::string testEndpoint;
    // The test key pair's value, used as access key id and as secret key alike; only ever
    // sent to the test endpoint. No built-in value.
    zorv::secure_string testKey;
    // Wasabi's regional host; "{region}" is replaced by the region.
    std::string wasabiEndpointPattern = "s3.{region}.wasabisys.com";
    // Transport bounds; 0 keeps the client's defaults. Tests shorten them.
    long connectTimeoutMs = 0;
    long requestTimeoutMs = 0;
    int maxAttempts = 0;
    long retryBaseDelayMs = -1;
};

Settings settings();
void setSettings(Settings settings);

namespace bucket {

// The values of zorv.proto.storagenode.S3Node.Provider.
enum EndpointProvider : int {
    LOCALHOST = -1,
    AMAZON = 1,
    WASABI = 2,
};

// Checks that the bucket exists (HeadBucket) and returns it as a file system.
FileSystem open(EndpointProvider provider, std::string const& accessKeyId, zorv::secure_string const& secretKey,
                std::string const& region, std::string const& bucketName);

namespace container {
// Creates and deletes buckets on the loopback test endpoint only.
void create(std::string const& bucketName);
void destroy(std::string const& bucketName);
}  // namespace container

}  // namespace bucket

}  // namespace vfs::s3
