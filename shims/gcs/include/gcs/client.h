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
    // Base64 of the object's MD5, as the service reports it; empty when it gives none.
    std::string md5Hash;
};

struct ListPage {
    std::vector<ObjectMetadata> items;
    std::string nextPageToken;
};

class Client;

// A resumable upload fed piece by piece: data is sent in chunks of chunkSize bytes as it comes,
// the rest at Close. The MD5 of what was sent is computed on the way and compared with the one
// the service reports; a mismatch fails the upload. After the first failure further writes go
// nowhere and Close reports that failure.
class ObjectWriteStream {
public:
    static constexpr std::size_t chunkSize = 8 * 1024 * 1024;

    ObjectWriteStream(ObjectWriteStream&&) noexcept;
    ObjectWriteStream& operator=(ObjectWriteStream&&) noexcept;
    ~ObjectWriteStream();

    ObjectWriteStream& write(char const* data, std::size_t size);
    // Sends what is left and ends the upload; metadata() then holds the outcome.
    void Close();
    bool bad() const;
    // The stored object, or the failure of the upload (also before Close: not closed yet).
    StatusOr<ObjectMetadata> const& metadata() const;
    std::int64_t bytesSent() const;

private:
    friend class Client;
    struct Impl;
    explicit ObjectWriteStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
    std::shared_ptr<oauth2::Credentials> credentials;
    std::string projectId;
    // scheme://host[:port] of the service; CLOUD_STORAGE_EMULATOR_ENDPOINT when set.
    std::string endpoint = "https://storage.googleapis.com";
    shims::http::Options transport;
    // Logs each request (method, path without query, status) at debug to the log sink.
    bool traceHttp = false;
    // Logs each call of the client (its name, bucket and object, outcome) at debug to the log
    // sink, once per call: the transport's retries lie below this layer.
    bool traceRawClient = false;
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

    // A resumable upload into bucket/object; a failure to open it shows in the stream's status.
    ObjectWriteStream WriteObject(std::string const& bucket, std::string const& object) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace gcs
