/*
 * Turns S3 operations into signed HTTP requests and their answers into result structs. Each
 * operation fills a Core::Call and passes it to Core::send, which builds the URL, signs anew
 * before every attempt through the request's prepare hook and returns either the response or an
 * S3Error; the operation then reads what it needs from the headers or, through Xml, from the body.
 * Copies of a client share one Core (credentials, endpoint, HTTP client, read counter) and one
 * Executor, which runs the parts given to UploadPartCallable. A multipart upload starts with
 * CreateMultipartUpload, whose upload id the part, complete and abort calls all need.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "aws/s3.h"
#include "aws/sigv4.h"
#include "shims/http/client.h"

namespace Aws {

// Sets up libxml2's global state once, however often and from whichever threads this is called; it
// belongs before the first threads that parse answers.
void InitAPI(SDKOptions const&) {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Does nothing: libxml2's global state stays in place, so a client that is still in use can go on
// parsing.
void ShutdownAPI(SDKOptions const&) {}

namespace Utils::HashingUtils {

// The digest is binary and may contain zero bytes, so the string is built with its length. Throws
// std::runtime_error when OpenSSL cannot compute MD5.
std::string CalculateMD5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr))
        throw std::runtime_error("MD5 digest failed");
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Base64Encode(std::string_view data) {
    // Four characters for every three bytes begun, plus one for the null that EVP_EncodeBlock
    // writes at the end. A 16-byte MD5 digest needs 4 * 6 + 1 = 25; the call returns 24, and the
    // resize cuts the null off.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace Utils::HashingUtils

namespace S3 {

// Dual-stack is decided first and always names the region. Otherwise us-east-1 loses its region
// part unless the regional endpoint is asked for, aws-global always loses it, and any other
// region, such as eu-west-1, keeps it.
std::string S3Endpoint::ForRegion(std::string const& region, bool useDualStack, bool useUSEast1RegionalEndpoint) {
    std::string const suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
    if (useDualStack) return "s3.dualstack." + region + suffix;
    if (region == "aws-global" || (region == "us-east-1" && !useUSEast1RegionalEndpoint)) return "s3" + suffix;
    return "s3." + region + suffix;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using shims::http::Headers;

// A parsed XML answer; elements are found by local name, whatever their namespace.
class Xml {
public:
    // An empty or malformed text leaves doc_ null. root() then returns null and the helpers below
    // accept a null node, so callers see a missing element and not a crash. NONET keeps the parser
    // from fetching anything over the network, and the other two flags stop it from printing to
    // stderr.
    explicit Xml(std::string const& text) {
        if (!text.empty())
            doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "response.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
    ~Xml() {
        if (doc_) xmlFreeDoc(doc_);
    }
    // The destructor frees the tree, so a copy would free it twice. The nodes returned by root()
    // and children() belong to the tree too and must not outlive this object.
    Xml(Xml const&) = delete;
    Xml& operator=(Xml const&) = delete;

    xmlNode* root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

    static bool is(xmlNode* node, char const* name) {
        return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
    }
    static std::vector<xmlNode*> children(xmlNode* node, char const* name) {
        std::vector<xmlNode*> out;
        for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
            if (is(c, name)) out.push_back(c);
        return out;
    }
    // Text of the first direct child with that name. A missing child and an empty one both give an
    // empty string.
    static std::string text(xmlNode* node, char const* name) {
        for (xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
            if (!is(c, name)) continue;
            // libxml2 allocates this copy, with entities such as &amp; already decoded, and it has
            // to be released with xmlFree.
            xmlChar* content = xmlNodeGetContent(c);
            std::string out = content ? reinterpret_cast<char const*>(content) : "";
            xmlFree(content);
            return out;
        }
        return {};
    }

private:
    xmlDoc* doc_ = nullptr;
};

// Makes a value fit for element text: an ETag "abc" with its quotes becomes &quot;abc&quot;.
std::string xmlEscape(std::string const& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Reads the ISO form used in listings, then the form of the Last-Modified header. What follows the
// seconds (a fraction, Z or GMT) is ignored, and the time is taken as UTC. Text in neither form
// gives the epoch.
Clock::time_point parseTime(std::string const& text) {
    std::tm tm{};
    char const* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end) end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end) return {};
    return Clock::from_time_t(timegm(&tm));
}

// Missing, non-numeric or out-of-range text gives 0, so a caller cannot tell these from a real
// zero.
std::int64_t toInt(std::string const& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (std::exception const&) {
        return 0;
    }
}

// Bucket names that cannot be a host-name label go path-style, as the SDKs do.
bool dnsCompatible(std::string const& bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    // A dot is refused as well: "my.bucket" would add two labels to the host name, and a wildcard
    // certificate covers only one.
    for (char c : bucket)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    return bucket.front() != '-' && bucket.back() != '-';
}

}  // namespace

// What all copies of a client and the queued part uploads hold in common. After construction only
// the read counter and the HTTP client's internal state change, so send can run on several threads
// at once.
struct S3Client::Core {
    Auth::AWSCredentials credentials;
    Client::ClientConfiguration config;
    bool virtualAddressing;
    std::string scheme;
    std::string host;
    shims::http::Client http;
    std::atomic<int> reads{0};

    static shims::http::Options httpOptions(Client::ClientConfiguration const& c) {
        shims::http::Options o;
        o.connectTimeout = std::chrono::milliseconds(c.connectTimeoutMs);
        // The request time-out limits how long a transfer may stand still, not how long it takes
        // in all, so a large but moving transfer is not cut off.
        o.stallTimeout = std::chrono::milliseconds(c.requestTimeoutMs);
        o.maxAttempts = c.maxAttempts;
        o.backoffBase = std::chrono::milliseconds(c.retryBaseDelayMs);
        o.backoffCap = std::chrono::milliseconds(c.retryMaxDelayMs);
        // A single setting turns off both checks, the certificate chain and the host name.
        o.verifyPeer = c.verifySSL;
        o.verifyHost = c.verifySSL;
        return o;
    }

    Core(Auth::AWSCredentials const& creds, Client::ClientConfiguration const& c, bool virtualAddressing)
        : credentials(creds), config(c), virtualAddressing(virtualAddressing), http(httpOptions(c)) {
        std::string endpoint = c.endpointOverride;
        scheme = c.scheme == Http::Scheme::HTTP ? "http" : "https";
        if (auto p = endpoint.find("://"); p != std::string::npos) {
            scheme = endpoint.substr(0, p);
            endpoint = endpoint.substr(p + 3);
        }
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        if (endpoint.empty()) endpoint = S3Endpoint::ForRegion(c.region.empty() ? "us-east-1" : c.region);
        host = endpoint;
    }

    struct Target {
        std::string host;
        std::string path;
    };

    // For bucket "logs" and key "a/b c", virtual addressing gives the host "logs." plus the
    // endpoint and the path "/a/b%20c"; path style keeps the host and gives "/logs/a/b%20c". The
    // path is both signed and sent, so it is encoded here, once.
    Target target(std::string const& bucket, std::string const& key) const {
        std::string const encodedKey = Auth::SigV4::uriEncode(key, true);
        if (virtualAddressing && dnsCompatible(bucket)) return {bucket + "." + host, "/" + encodedKey};
        return {host, "/" + bucket + (key.empty() ? "" : "/" + encodedKey)};
    }

    // A parameter without a value is written without "=", so {"uploads", ""} becomes "?uploads".
    // The signer gets the same parameters unencoded.
    static std::string queryText(Params const& query) {
        std::string out;
        for (auto const& [name, value] : query) {
            out += out.empty() ? "?" : "&";
            out += Auth::SigV4::uriEncode(name, false);
            if (!value.empty()) out += "=" + Auth::SigV4::uriEncode(value, false);
        }
        return out;
    }

    // One operation as send needs it. The body, into and the buffers of the pieces are only
    // borrowed and must stay valid until send returns.
    struct Call {
        std::string method{};
        std::string bucket{};
        std::string key{};
        Params query{};
        Headers headers{};
        std::string_view body{};
        std::span<char> into{};
        std::vector<shims::http::Scatter> pieces{};
        bool useInto = false;
    };

    // The response of a call, or the S3 error of a failed one.
    Outcome<shims::http::Response> send(Call const& call) const {
        Target t = target(call.bucket, call.key);
        shims::http::Request request;
        request.method = call.method;
        request.url = scheme + "://" + t.host + t.path + queryText(call.query);
        request.body = call.body;
        Headers base = call.headers;
        // The host header is signed, so it is set explicitly from the same string that goes into
        // the URL.
        base.emplace_back("host", t.host);
        base.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        // Runs before each attempt, so a retry after a long wait carries a fresh date and a
        // signature to match. Capturing call and t by reference is sound because the HTTP client
        // calls this only while send is still on the stack.
        request.prepare = [this, &call, &t, base](shims::http::Request& r) {
            Auth::SigV4::Input input;
            input.method = call.method;
            input.path = t.path;
            input.query = call.query;
            input.headers = base;
            input.headers.emplace_back("x-amz-date", Auth::SigV4::timestamp(Clock::now()));
            input.payloadHash = "UNSIGNED-PAYLOAD";
            input.region = config.region.empty() ? "us-east-1" : config.region;
            // Takes the date header just added instead of reading the clock again: the second
            // could change in between, and the header and the signature would then disagree.
            // Nothing may be appended between these two steps.
            input.timestamp = input.headers.back().second;
            // Replaces the whole header list, so a retry does not pile up old dates and
            // signatures. The authorization header is added afterwards, since it cannot be part of
            // what it signs.
            r.headers = input.headers;
            r.headers.emplace_back("authorization",
                                   Auth::SigV4::authorization(input, credentials.GetAWSAccessKeyId(),
                                                              credentials.GetAWSSecretKey()));
        };
        try {
            std::size_t delivered = 0;
            // When pieces are given, they are used and into is ignored.
            shims::http::Response response =
                !call.useInto          ? http.send(std::move(request))
                : call.pieces.empty() ? http.sendInto(std::move(request), call.into, delivered)
                                      : http.sendScattered(std::move(request), call.pieces, delivered);
            if (call.useInto) response.body.assign(std::to_string(delivered));
            if (response.status >= 200 && response.status < 300) {
                // CompleteMultipartUpload may answer 200 and still fail in the body.
                if (call.method == "POST" && response.body.find("<Error>") != std::string::npos) {
                    Xml xml(response.body);
                    if (Xml::is(xml.root(), "Error")) return errorOf(response, 500);
                }
                return response;
            }
            return errorOf(response, static_cast<int>(response.status));
        } catch (shims::http::TransportError const& e) {
            S3Error error("", "curlCode: " + std::to_string(e.curlCode) + ", " + e.what(), -1);
            error.SetRemoteHostIpAddress(e.remoteAddress);
            return error;
        }
    }

    // Builds the error from an S3 Error document if the body is one. Without it, as in the answer
    // to a HEAD, the code is empty and the message is the fixed text below.
    static S3Error errorOf(shims::http::Response const& response, int status) {
        Xml xml(response.body);
        xmlNode* root = Xml::is(xml.root(), "Error") ? xml.root() : nullptr;
        std::string message = root ? Xml::text(root, "Message") : "";
        if (message.empty()) message = "No response body.";
        S3Error error(root ? Xml::text(root, "Code") : "", message, status);
        error.SetRemoteHostIpAddress(response.remoteAddress);
        std::string id = response.header("x-amz-request-id");
        // The header is preferred; the RequestId element serves when an answer carries the id only
        // in its body.
        if (id.empty() && root) id = Xml::text(root, "RequestId");
        error.SetRequestId(id);
        std::map<std::string, std::string> headers;
        // When a header name is repeated, the last value stays in this map, whereas
        // Response::header returns the first.
        for (auto const& [name, value] : response.headers) headers[name] = value;
        error.SetResponseHeaders(std::move(headers));
        return error;
    }
};

// The client's pool for part uploads. Tasks hold the core only, so the last client copy can
// go on any thread; the pool's destructor runs what is queued and joins its threads.
struct S3Client::Executor {
    explicit Executor(int threads) : limit(std::max(1, threads)) {}
    ~Executor() {
        {
            std::lock_guard guard(mutex);
            stopping = true;
        }
        wake.notify_all();
        // Joined without the mutex, because the threads need it to work off the queue. A pool
        // thread must never get here, as it would be joining itself, and post must not be called
        // any more.
        for (auto& t : threads) t.join();
    }

    // Threads are started on demand: the first task starts one, and later tasks start another only
    // while none is waiting and the limit is not reached. A new thread cannot look at the queue
    // before this function releases the mutex, so it finds the task.
    void post(std::function<void()> task) {
        std::lock_guard guard(mutex);
        tasks.push_back(std::move(task));
        if (static_cast<int>(threads.size()) < limit && idle == 0) threads.emplace_back([this] { loop(); });
        wake.notify_one();
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            // The count changes only under the mutex, and wait gives the mutex up while sleeping,
            // so post sees exactly the threads that have not yet woken for a task.
            ++idle;
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            --idle;
            // An empty queue after the wait means that the pool is stopping. While tasks remain
            // the thread carries on even then, so every queued upload runs and its future gets a
            // result.
            if (tasks.empty()) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // The task runs unlocked so that other threads can take theirs meanwhile. It must not
            // throw, since an exception leaving a thread ends the process; the tasks posted here
            // are packaged_task calls, which store exceptions in the future.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    int limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    int idle = 0;
    bool stopping = false;
};

// The signing policy has only one value and is ignored. A copied client copies just the two shared
// pointers.
S3Client::S3Client(Auth::AWSCredentials const& credentials, Client::ClientConfiguration const& configuration,
                   Auth::AWSAuthV4Signer::PayloadSigningPolicy, bool useVirtualAddressing)
    : core_(std::make_shared<Core>(credentials, configuration, useVirtualAddressing)),
      executor_(std::make_shared<Executor>(configuration.executorThreads)) {}

Client::ClientConfiguration const& S3Client::configuration() const { return core_->config; }
bool S3Client::virtualAddressing() const { return core_->virtualAddressing; }
std::string const& S3Client::accessKeyId() const { return core_->credentials.GetAWSAccessKeyId(); }
std::string S3Client::endpoint() const { return core_->scheme + "://" + core_->host; }

// Gives the plain address without query or signature, built by the same target() that send uses.
std::string S3Client::url(std::string const& bucket, std::string const& key) const {
    auto t = core_->target(bucket, key);
    return core_->scheme + "://" + t.host + t.path;
}

Model::HeadBucketOutcome S3Client::HeadBucket(Model::HeadBucketRequest const& r) const {
    // The answer to a HEAD has no body, so the status is all an error can tell; its code stays
    // empty.
    auto out = core_->send({.method = "HEAD", .bucket = r.Bucket});
    if (!out.IsSuccess()) return out.GetError();
    return NoResult{};
}

Model::CreateBucketOutcome S3Client::CreateBucket(Model::CreateBucketRequest const& r) const {
    std::string body;
    auto const& region = core_->config.region;
    // S3 does not accept us-east-1 as a location constraint: a bucket there is created with an
    // empty body. An empty region is treated the same way, in line with the signature, which falls
    // back to us-east-1.
    if (!region.empty() && region != "us-east-1")
        body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
               xmlEscape(region) + "</LocationConstraint></CreateBucketConfiguration>";
    auto out = core_->send({.method = "PUT", .bucket = r.Bucket, .body = body});
    if (!out.IsSuccess()) return out.GetError();
    return NoResult{};
}

Model::DeleteBucketOutcome S3Client::DeleteBucket(Model::DeleteBucketRequest const& r) const {
    auto out = core_->send({.method = "DELETE", .bucket = r.Bucket});
    if (!out.IsSuccess()) return out.GetError();
    return NoResult{};
}

Model::HeadObjectOutcome S3Client::HeadObject(Model::HeadObjectRequest const& r) const {
    auto out = core_->send({.method = "HEAD", .bucket = r.Bucket, .key = r.Key});
    if (!out.IsSuccess()) return out.GetError();
    auto const& response = out.GetResult();
    Model::HeadObjectResult result;
    // A HEAD answer states the object's size in its headers. A missing header gives size 0, the
    // epoch or an empty ETag, not an error.
    result.ContentLength = toInt(response.header("content-length"));
    result.LastModified = parseTime(response.header("last-modified"));
    result.ETag = response.header("etag");
    return result;
}

int S3Client::readsInFlight() const { return core_->reads.load(std::memory_order_relaxed); }

Model::GetObjectOutcome S3Client::GetObject(Model::GetObjectRequest const& r) const {
    // Relaxed order is enough, because the counter is only a snapshot for readsInFlight and guards
    // no other data.
    core_->reads.fetch_add(1, std::memory_order_relaxed);
    // Takes the count back on every way out, an exception from send included; a plain decrement at
    // the end would miss the early return.
    struct Ended {
        std::atomic<int>& reads;
        ~Ended() { reads.fetch_sub(1, std::memory_order_relaxed); }
    } ended{core_->reads};
    Headers headers;
    if (!r.Range.empty()) headers.emplace_back("range", r.Range);
    std::vector<shims::http::Scatter> pieces;
    pieces.reserve(r.Pieces.size());
    // Copies only offsets and spans; the body is written straight into the caller's buffers, which
    // must stay alive during the call.
    for (auto const& [at, into] : r.Pieces) pieces.push_back({at, into});
    auto out = core_->send({.method = "GET",
                            .bucket = r.Bucket,
                            .key = r.Key,
                            .headers = headers,
                            .into = r.Into,
                            .pieces = std::move(pieces),
                            .useInto = true});
    if (!out.IsSuccess()) return out.GetError();
    Model::GetObjectResult result;
    // For a read into buffers, send leaves the number of bytes received in the body as decimal
    // text: 14 bytes arrive here as "14".
    result.ContentLength = toInt(out.GetResult().body);
    return result;
}

Model::PutObjectOutcome S3Client::PutObject(Model::PutObjectRequest const& r) const {
    Headers headers;
    if (!r.ContentMD5.empty()) headers.emplace_back("content-md5", r.ContentMD5);
    // No Body means an empty object. The view points into the string that the request holds, so
    // nothing is copied.
    std::string_view body = r.Body ? std::string_view(*r.Body) : std::string_view();
    auto out = core_->send({.method = "PUT", .bucket = r.Bucket, .key = r.Key, .headers = headers, .body = body});
    if (!out.IsSuccess()) return out.GetError();
    return Model::PutObjectResult{out.GetResult().header("etag")};
}

Model::DeleteObjectOutcome S3Client::DeleteObject(Model::DeleteObjectRequest const& r) const {
    auto out = core_->send({.method = "DELETE", .bucket = r.Bucket, .key = r.Key});
    if (!out.IsSuccess()) return out.GetError();
    // A missing header counts as false.
    return Model::DeleteObjectResult{out.GetResult().header("x-amz-delete-marker") == "true"};
}

// Fetches one page. To list everything, the caller repeats the request with NextContinuationToken
// as long as IsTruncated is set.
Model::ListObjectsV2Outcome S3Client::ListObjectsV2(Model::ListObjectsV2Request const& r) const {
    Params query{{"list-type", "2"}};
    if (!r.ContinuationToken.empty()) query.emplace_back("continuation-token", r.ContinuationToken);
    if (r.MaxKeys > 0) query.emplace_back("max-keys", std::to_string(r.MaxKeys));
    query.emplace_back("prefix", r.Prefix);
    auto out = core_->send({.method = "GET", .bucket = r.Bucket, .query = query});
    if (!out.IsSuccess()) return out.GetError();
    Xml xml(out.GetResult().body);
    xmlNode* root = xml.root();
    // A 2xx answer may still be something other than a listing. Without this test it would look
    // like an empty bucket. The error carries the real status, for example 200.
    if (!Xml::is(root, "ListBucketResult"))
        return S3Error("InvalidResponse", "The listing answer is not a ListBucketResult", static_cast<int>(out.GetResult().status));
    Model::ListObjectsV2Result result;
    for (xmlNode* node : Xml::children(root, "Contents")) {
        Model::Object object;
        object.Key = Xml::text(node, "Key");
        object.Size = toInt(Xml::text(node, "Size"));
        object.LastModified = parseTime(Xml::text(node, "LastModified"));
        object.ETag = Xml::text(node, "ETag");
        result.Contents.push_back(std::move(object));
    }
    result.IsTruncated = Xml::text(root, "IsTruncated") == "true";
    result.NextContinuationToken = Xml::text(root, "NextContinuationToken");
    return result;
}

Model::CreateMultipartUploadOutcome S3Client::CreateMultipartUpload(Model::CreateMultipartUploadRequest const& r) const {
    auto out = core_->send({.method = "POST", .bucket = r.Bucket, .key = r.Key, .query = {{"uploads", ""}}});
    if (!out.IsSuccess()) return out.GetError();
    Xml xml(out.GetResult().body);
    std::string id = Xml::text(xml.root(), "UploadId");
    // No part could be sent without an id, so an answer lacking one counts as a failure, although
    // its status is a success.
    if (id.empty()) return S3Error("InvalidResponse", "The answer names no upload", static_cast<int>(out.GetResult().status));
    return Model::CreateMultipartUploadResult{id};
}

namespace {

// Shared by the blocking and the pooled upload. It takes the core and not a client, so a queued
// task need not keep the executor alive.
Model::UploadPartOutcome uploadPart(S3Client::Core const& core, Model::UploadPartRequest const& r) {
    Headers headers;
    std::string_view body = r.Body ? std::string_view(*r.Body) : std::string_view();
    // ContentLength decides how much of the body is sent: with 10 bytes and a length of 4 only the
    // first 4 go out, and a length beyond the end sends all 10. It defaults to 0, which sends an
    // empty part, so callers must set it.
    body = body.substr(0, static_cast<size_t>(std::max<std::int64_t>(0, r.ContentLength)));
    if (!r.ContentMD5.empty())
        headers.emplace_back("content-md5", r.ContentMD5);
    else if (r.ComputeContentMD5)
        headers.emplace_back("content-md5", Utils::HashingUtils::Base64Encode(Utils::HashingUtils::CalculateMD5(body)));
    auto out = core.send({.method = "PUT",
                          .bucket = r.Bucket,
                          .key = r.Key,
                          .query = {{"partNumber", std::to_string(r.PartNumber)}, {"uploadId", r.UploadId}},
                          .headers = headers,
                          .body = body});
    if (!out.IsSuccess()) return out.GetError();
    return Model::UploadPartResult{out.GetResult().header("etag")};
}

}  // namespace

Model::UploadPartOutcome S3Client::UploadPart(Model::UploadPartRequest const& r) const { return uploadPart(*core_, r); }

std::future<Model::UploadPartOutcome> S3Client::UploadPartCallable(Model::UploadPartRequest const& request) const {
    // The task holds the core only (connections, credentials), never the pool it runs on.
    // The future keeps the task, and so this lambda, until it is read: the part's bytes are
    // let go as soon as they are sent, not when the upload completes.
    auto task = std::make_shared<std::packaged_task<Model::UploadPartOutcome()>>(
        [core = core_, request = Model::UploadPartRequest(request)]() mutable {
            auto outcome = uploadPart(*core, request);
            request.Body.reset();
            return outcome;
        });
    // An exception in the upload, such as a failed MD5, is stored by the packaged_task and thrown
    // from the future's get().
    auto future = task->get_future();
    // std::function needs something copyable and a packaged_task can only be moved, hence the
    // shared pointer.
    executor_->post([task] { (*task)(); });
    return future;
}

Model::CompleteMultipartUploadOutcome S3Client::CompleteMultipartUpload(
    Model::CompleteMultipartUploadRequest const& r) const {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // The parts are written in the order given, without sorting. S3 expects ascending part
    // numbers, so the caller has to collect them that way.
    for (auto const& part : r.Parts)
        body += "<Part><PartNumber>" + std::to_string(part.PartNumber) + "</PartNumber><ETag>" + xmlEscape(part.ETag) +
                "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    // As a POST, this goes through send's check for an error inside a 200 answer, so success here
    // means that the body was not an Error document.
    auto out = core_->send({.method = "POST",
                            .bucket = r.Bucket,
                            .key = r.Key,
                            .query = {{"uploadId", r.UploadId}},
                            .headers = {{"content-type", "application/xml"}},
                            .body = body});
    if (!out.IsSuccess()) return out.GetError();
    Xml xml(out.GetResult().body);
    return Model::CompleteMultipartUploadResult{Xml::text(xml.root(), "ETag")};
}

Model::AbortMultipartUploadOutcome S3Client::AbortMultipartUpload(Model::AbortMultipartUploadRequest const& r) const {
    // Does not wait for parts of this upload that are still queued or being sent; a caller that
    // needs them finished first waits for their futures.
    auto out = core_->send({.method = "DELETE", .bucket = r.Bucket, .key = r.Key, .query = {{"uploadId", r.UploadId}}});
    if (!out.IsSuccess()) return out.GetError();
    return NoResult{};
}

}  // namespace S3
}  // namespace Aws
