// A minimal S3 client in the shape of the parts of aws-sdk-cpp that the S3 back end calls:
// bucket and object operations, multipart uploads on a small thread pool of the client,
// Signature Version 4 with unsigned payloads, path-style and virtual-hosted addressing.
// Copies of a client share its connections and its thread pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/zallocator.h"

namespace Aws {

struct SDKOptions {};
// Process-wide set-up; safe to call more than once.
void InitAPI(SDKOptions const& options);
void ShutdownAPI(SDKOptions const& options);

namespace Auth {

class AWSCredentials {
public:
    AWSCredentials() = default;
    AWSCredentials(std::string accessKeyId, zorv::secure_string secretKey)
        : accessKeyId_(std::move(accessKeyId)), secretKey_(std::move(secretKey)) {}
    std::string const& GetAWSAccessKeyId() const { return accessKeyId_; }
    zorv::secure_string const& GetAWSSecretKey() const { return secretKey_; }

private:
    std::string accessKeyId_;
    zorv::secure_string secretKey_;
};

class AWSAuthV4Signer {
public:
    // Only Never is built: payloads go as "UNSIGNED-PAYLOAD" and parts carry Content-MD5.
    enum class PayloadSigningPolicy { Never };
};

}  // namespace Auth

namespace Http {
enum class Scheme { HTTP, HTTPS };
}

namespace Client {

struct ClientConfiguration {
    std::string region;
    // host[:port], optionally with "http://" or "https://" in front; empty: the region's
    // Amazon endpoint.
    std::string endpointOverride;
    Http::Scheme scheme = Http::Scheme::HTTPS;
    long connectTimeoutMs = 10000;
    // A transfer that moves no byte for this long fails.
    long requestTimeoutMs = 30000;
    // Attempts in all for a request that fails on the network, with 5xx or with 429.
    int maxAttempts = 3;
    long retryBaseDelayMs = 100;
    long retryMaxDelayMs = 20000;
    bool verifySSL = true;
    // Threads of the client's pool that run part uploads.
    int executorThreads = 8;
};

}  // namespace Client

namespace Utils::HashingUtils {
// Raw 16-byte digest.
std::string CalculateMD5(std::string_view data);
std::string Base64Encode(std::string_view data);
}  // namespace Utils::HashingUtils

namespace S3 {

using Clock = std::chrono::system_clock;

struct S3Endpoint {
    // The Amazon S3 host of a region ("s3.amazonaws.com" for us-east-1 without the regional
    // endpoint; the China regions under amazonaws.com.cn).
    static std::string ForRegion(std::string const& region, bool useDualStack = false,
                                 bool useUSEast1RegionalEndpoint = false);
};

class S3Error {
public:
    S3Error() = default;
    S3Error(std::string exceptionName, std::string message, int responseCode)
        : exceptionName_(std::move(exceptionName)), message_(std::move(message)), responseCode_(responseCode) {}

    std::string const& GetExceptionName() const { return exceptionName_; }
    std::string const& GetMessage() const { return message_; }
    std::string const& GetRemoteHostIpAddress() const { return remoteHost_; }
    std::string const& GetRequestId() const { return requestId_; }
    std::map<std::string, std::string> const& GetResponseHeaders() const { return headers_; }
    // The HTTP status; -1 when no response came.
    int GetResponseCode() const { return responseCode_; }

    void SetRemoteHostIpAddress(std::string host) { remoteHost_ = std::move(host); }
    void SetRequestId(std::string id) { requestId_ = std::move(id); }
    void SetResponseHeaders(std::map<std::string, std::string> headers) { headers_ = std::move(headers); }

private:
    std::string exceptionName_;
    std::string message_;
    std::string remoteHost_;
    std::string requestId_;
    std::map<std::string, std::string> headers_;
    int responseCode_ = -1;
};

struct NoResult {};

template <typename R>
class Outcome {
public:
    Outcome(R result) : result_(std::move(result)), success_(true) {}
    Outcome(S3Error error) : error_(std::move(error)), success_(false) {}
    bool IsSuccess() const { return success_; }
    R const& GetResult() const { return result_; }
    R& GetResult() { return result_; }
    S3Error const& GetError() const { return error_; }

private:
    R result_{};
    S3Error error_;
    bool success_;
};

namespace Model {

struct HeadBucketRequest {
    std::string Bucket;
};
struct CreateBucketRequest {
    std::string Bucket;
};
struct DeleteBucketRequest {
    std::string Bucket;
};

struct HeadObjectRequest {
    std::string Bucket;
    std::string Key;
};
struct HeadObjectResult {
    std::int64_t ContentLength = 0;
    Clock::time_point LastModified;
    std::string ETag;
};

struct GetObjectRequest {
    std::string Bucket;
    std::string Key;
    // "bytes=first-last", or empty for the whole object.
    std::string Range;
    // Where the body goes; a body longer than this fails the request.
    std::span<char> Into;
    // Instead of Into, for one range serving several reads side by side: each buffer with
    // the offset of its bytes from the range's start, ascending and without overlap. The
    // bytes between them are dropped.
    std::vector<std::pair<std::size_t, std::span<char>>> Pieces;
};
struct GetObjectResult {
    // The bytes of the body received (with Pieces, those dropped between them included).
    std::int64_t ContentLength = 0;
};

struct PutObjectRequest {
    std::string Bucket;
    std::string Key;
    std::shared_ptr<std::string const> Body;
    // Base64 of the body's MD5 digest, or empty for none.
    std::string ContentMD5;
};
struct PutObjectResult {
    std::string ETag;
};

struct DeleteObjectRequest {
    std::string Bucket;
    std::string Key;
};
struct DeleteObjectResult {
    bool DeleteMarker = false;
};

struct ListObjectsV2Request {
    std::string Bucket;
    std::string Prefix;
    std::string ContinuationToken;
    // 0: the service's default page size.
    int MaxKeys = 0;
};
struct Object {
    std::string Key;
    std::int64_t Size = 0;
    Clock::time_point LastModified;
    std::string ETag;
};
struct ListObjectsV2Result {
    std::vector<Object> Contents;
    bool IsTruncated = false;
    std::string NextContinuationToken;
};

struct CreateMultipartUploadRequest {
    std::string Bucket;
    std::string Key;
};
struct CreateMultipartUploadResult {
    std::string UploadId;
};

struct UploadPartRequest {
    std::string Bucket;
    std::string Key;
    std::string UploadId;
    int PartNumber = 0;
    std::shared_ptr<std::string const> Body;
    std::string ContentMD5;
    // With no ContentMD5 given, work it out over the body where the part is sent: on the
    // client's pool for UploadPartCallable, so parts in flight hash at the same time.
    bool ComputeContentMD5 = false;
    std::int64_t ContentLength = 0;
};
struct UploadPartResult {
    std::string ETag;
};

struct CompletedPart {
    std::string ETag;
    int PartNumber = 0;
};
struct CompleteMultipartUploadRequest {
    std::string Bucket;
    std::string Key;
    std::string UploadId;
    std::vector<CompletedPart> Parts;
};
struct CompleteMultipartUploadResult {
    std::string ETag;
};

struct AbortMultipartUploadRequest {
    std::string Bucket;
    std::string Key;
    std::string UploadId;
};

using HeadBucketOutcome = Outcome<NoResult>;
using CreateBucketOutcome = Outcome<NoResult>;
using DeleteBucketOutcome = Outcome<NoResult>;
using HeadObjectOutcome = Outcome<HeadObjectResult>;
using GetObjectOutcome = Outcome<GetObjectResult>;
using PutObjectOutcome = Outcome<PutObjectResult>;
using DeleteObjectOutcome = Outcome<DeleteObjectResult>;
using ListObjectsV2Outcome = Outcome<ListObjectsV2Result>;
using CreateMultipartUploadOutcome = Outcome<CreateMultipartUploadResult>;
using UploadPartOutcome = Outcome<UploadPartResult>;
using CompleteMultipartUploadOutcome = Outcome<CompleteMultipartUploadResult>;
using AbortMultipartUploadOutcome = Outcome<NoResult>;

}  // namespace Model

class S3Client {
public:
    S3Client(Auth::AWSCredentials const& credentials, Client::ClientConfiguration const& configuration,
             Auth::AWSAuthV4Signer::PayloadSigningPolicy policy, bool useVirtualAddressing);

    Client::ClientConfiguration const& configuration() const;
    bool virtualAddressing() const;
    std::string const& accessKeyId() const;
    // The scheme and host (with port) that requests go to, before any bucket is added.
    std::string endpoint() const;
    // The URL of an object (an empty key: of the bucket) as this client addresses it.
    std::string url(std::string const& bucket, std::string const& key) const;
    // GetObject calls of this client and its copies under way at this moment.
    int readsInFlight() const;

    Model::HeadBucketOutcome HeadBucket(Model::HeadBucketRequest const& request) const;
    Model::CreateBucketOutcome CreateBucket(Model::CreateBucketRequest const& request) const;
    Model::DeleteBucketOutcome DeleteBucket(Model::DeleteBucketRequest const& request) const;
    Model::HeadObjectOutcome HeadObject(Model::HeadObjectRequest const& request) const;
    Model::GetObjectOutcome GetObject(Model::GetObjectRequest const& request) const;
    Model::PutObjectOutcome PutObject(Model::PutObjectRequest const& request) const;
    Model::DeleteObjectOutcome DeleteObject(Model::DeleteObjectRequest const& request) const;
    Model::ListObjectsV2Outcome ListObjectsV2(Model::ListObjectsV2Request const& request) const;
    Model::CreateMultipartUploadOutcome CreateMultipartUpload(Model::CreateMultipartUploadRequest const& request) const;
    Model::UploadPartOutcome UploadPart(Model::UploadPartRequest const& request) const;
    // Runs UploadPart on the client's thread pool.
    std::future<Model::UploadPartOutcome> UploadPartCallable(Model::UploadPartRequest const& request) const;
    Model::CompleteMultipartUploadOutcome CompleteMultipartUpload(
        Model::CompleteMultipartUploadRequest const& request) const;
    Model::AbortMultipartUploadOutcome AbortMultipartUpload(Model::AbortMultipartUploadRequest const& request) const;

    struct Core;
    struct Executor;

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<Executor> executor_;
};

}  // namespace S3
}  // namespace Aws
