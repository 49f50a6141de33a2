// The JSON API calls of the storage back end, synchronous, over the shared HTTP transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gcs/credentials.h"
#include "gcs/log.h"
#include "gcs/status.h"
#include "shims/http/client.h"

namespace gcs {

struct BucketMetadata {
    std::string name;
    std::string location;
    std::string storageClass;
};

struct ObjectMetadata {
    std::string bucket;
    std::string name;
    std::int64_t size = 0;
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point timeCreated;
};

struct ListPage {
    std::vector<ObjectMetadata> items;
    std::string nextPageToken;
};

struct ClientOptions {
    std::shared_ptr<oauth2::Credentials> credentials;
    std::string projectId;
    // scheme://host[:port] of the service; CLOUD_STORAGE_EMULATOR_ENDPOINT when set.
    std::string endpoint = "https://storage.googleapis.com";
    shims::http::Options transport;
    // Logs each request (method, path without query, status) at debug to the log sink.
    bool traceHttp = false;
};

// The endpoint the environment names (the emulator's), else the service's.
std::string defaultEndpoint();

class Client {
public:
    explicit Client(ClientOptions options);

    ClientOptions const& options() const;

    StatusOr<BucketMetadata> GetBucketMetadata(std::string const& bucket) const;
    StatusOr<BucketMetadata> CreateBucket(std::string const& project, BucketMetadata const& bucket) const;
    Status DeleteBucket(std::string const& bucket) const;

    StatusOr<ObjectMetadata> GetObjectMetadata(std::string const& bucket, std::string const& object) const;
    // One page of the objects below the prefix, in name order.
    StatusOr<ListPage> ListObjects(std::string const& bucket, std::string const& prefix, std::string const& pageToken,
                                   int maxResults = 0) const;
    // -1 for no precondition.
    Status DeleteObject(std::string const& bucket, std::string const& object, std::int64_t ifGenerationMatch = -1) const;

    // The whole object.
    StatusOr<std::string> ReadObject(std::string const& bucket, std::string const& object) const;
    // Bytes [begin, end) of the given generation into `into`; the count delivered, fewer at the end.
    StatusOr<std::size_t> ReadObjectRange(std::string const& bucket, std::string const& object, std::int64_t begin,
                                          std::int64_t end, std::int64_t ifGenerationMatch, std::span<char> into) const;

    StatusOr<ObjectMetadata> InsertObject(std::string const& bucket, std::string const& object, std::string_view body,
                                          std::int64_t ifGenerationMatch = -1) const;

    // Resumable uploads: the session URL names the upload.
    StatusOr<std::string> StartResumableUpload(std::string const& bucket, std::string const& object,
                                               std::int64_t ifGenerationMatch = -1) const;
    // Bytes at `offset` of the upload; more follow.
    Status UploadChunk(std::string const& session, std::int64_t offset, std::string_view data) const;
    // Ends the upload at `total` bytes and returns the object.
    StatusOr<ObjectMetadata> FinishUpload(std::string const& session, std::int64_t total) const;
    Status DeleteResumableUpload(std::string const& session) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace gcs
