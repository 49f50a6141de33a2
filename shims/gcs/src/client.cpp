// Requests are built as aggregates naming only the fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <cstdlib>
#include <ctime>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "gcs/client.h"

namespace gcs {

// Exact matches come first and the ranges after the switch catch the rest: 505 becomes
// kUnavailable, 418 becomes kInvalidArgument and 302 becomes kUnknown.
StatusCode codeForHttpStatus(long status) {
    if (status >= 200 && status < 300) return StatusCode::kOk;
    switch (status) {
        // A resumable upload answers 308 while it waits for more bytes, so it does not count as an
        // error here.
        case 308: return StatusCode::kOk;
        case 400: return StatusCode::kInvalidArgument;
        case 401: return StatusCode::kUnauthenticated;
        case 403: return StatusCode::kPermissionDenied;
        case 404: return StatusCode::kNotFound;
        case 409: return StatusCode::kAlreadyExists;
        case 412: return StatusCode::kFailedPrecondition;
        case 416: return StatusCode::kOutOfRange;
        case 429: return StatusCode::kResourceExhausted;
        case 499: return StatusCode::kCancelled;
        case 500: return StatusCode::kInternal;
        case 501: return StatusCode::kUnimplemented;
        case 502:
        case 503: return StatusCode::kUnavailable;
        case 504: return StatusCode::kDeadlineExceeded;
        default: break;
    }
    if (status >= 500) return StatusCode::kUnavailable;
    if (status >= 400) return StatusCode::kInvalidArgument;
    return StatusCode::kUnknown;
}

std::string defaultEndpoint() {
    if (char const* e = std::getenv("CLOUD_STORAGE_EMULATOR_ENDPOINT"); e && *e) {
        std::string out = e;
        if (out.find("://") == std::string::npos) out = "http://" + out;
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    }
    return "https://storage.googleapis.com";
}

namespace {

// Percent-encodes all but letters, digits and "-_.~". The slash is encoded too, so that an object
// name stays one path segment: "a/b" becomes "a%2Fb", since '/' is 0x2F and its halves index hex
// at 2 and 15.
std::string encode(std::string_view text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be outside the range isalnum accepts and would index
    // hex out of bounds.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reads fixed columns of an RFC 3339 time such as "2024-01-02T03:04:05.678Z" and takes it as UTC.
// Text shorter than 19 characters, including a missing field, gives the epoch. Non-numeric columns
// make stoi throw, which the callers' try blocks around the conversion turn into a kInternal
// status.
std::chrono::system_clock::time_point parseTime(std::string const& text) {
    std::tm tm{};
    if (text.size() < 19) return {};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(8, 2));
    tm.tm_hour = std::stoi(text.substr(11, 2));
    tm.tm_min = std::stoi(text.substr(14, 2));
    tm.tm_sec = std::stoi(text.substr(17, 2));
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (text.size() > 20 && text[19] == '.') {
        std::string frac;
        for (size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) frac += text[i];
        // Padding or cutting to six digits makes the fraction a count of microseconds: "678"
        // becomes "678000", and "123456789" becomes "123456".
        frac.resize(6, '0');
        at += std::chrono::microseconds(std::stol(frac));
    }
    return at;
}

// The service's JSON writes 64-bit integers as strings, so "size": "42" and a plain 42 are both
// read. A missing key or another type gives 0, while a string that is not a number throws.
std::int64_t number(nlohmann::json const& j, char const* key) {
    if (!j.contains(key)) return 0;
    auto const& v = j[key];
    if (v.is_string()) return std::stoll(v.get<std::string>());
    if (v.is_number()) return v.get<std::int64_t>();
    return 0;
}

// Missing fields become empty or zero, but a field of the wrong type may throw. Call it inside a
// try block, as json and FinishUpload do.
ObjectMetadata objectFrom(nlohmann::json const& j) {
    ObjectMetadata m;
    m.bucket = j.value("bucket", "");
    m.name = j.value("name", "");
    m.size = number(j, "size");
    m.generation = number(j, "generation");
    m.timeCreated = parseTime(j.value("timeCreated", ""));
    m.md5Hash = j.value("md5Hash", "");
    return m;
}

BucketMetadata bucketFrom(nlohmann::json const& j) {
    return BucketMetadata{j.value("name", ""), j.value("location", ""), j.value("storageClass", "")};
}

}  // namespace

// The state behind a Client: its options, the HTTP client and the helpers that turn answers into
// Status or StatusOr. The public methods build a request and run it inside traced.
struct Client::Impl {
    explicit Impl(ClientOptions o) : options(std::move(o)), http(options.transport) {}
    // Must stay declared before http, whose initialiser reads options.transport.
    ClientOptions options;
    shims::http::Client http;

    // The failure an answer stands for, with the service's message when it gave one.
    static Status failure(shims::http::Response const& r) {
        // The message is chosen in three steps: the "message" inside the JSON "error" object, else
        // the raw body, else the bare status. A 404 with an empty body thus gives kNotFound with
        // "HTTP status 404".
        std::string message = r.body;
        try {
            auto j = nlohmann::json::parse(r.body);
            if (j.contains("error") && j["error"].is_object()) message = j["error"].value("message", message);
        } catch (std::exception const&) {
        }
        if (message.empty()) message = "HTTP status " + std::to_string(r.status);
        return Status(codeForHttpStatus(r.status), message, r.status);
    }

    // Sends with the credentials' header; a transport failure becomes UNAVAILABLE (or
    // DEADLINE_EXCEEDED for a time-out) without a response.
    StatusOr<shims::http::Response> send(shims::http::Request request, std::span<char>* into = nullptr,
                                         std::size_t* delivered = nullptr) const {
        // Without credentials, or with an empty header from them, the request goes out
        // unauthenticated. If the header cannot be obtained, nothing is sent and that error is the
        // result.
        if (options.credentials) {
            auto header = options.credentials->AuthorizationHeader();
            if (!header) return header.status();
            if (!header->empty()) request.headers.emplace_back("Authorization", *header);
        }
        // Built before the request is moved away. The URL is cut at the query, so query parameters
        // stay out of the trace; without a '?' find gives npos and substr keeps the whole URL.
        std::string what = request.method + " " + request.url.substr(0, request.url.find('?'));
        try {
            // When `into` is given, `delivered` must be given too, as it is dereferenced here. An
            // HTTP error status is not a failure at this level: the response is returned and the
            // caller judges its status.
            auto r = into ? http.sendInto(std::move(request), *into, *delivered) : http.send(std::move(request));
            if (options.traceHttp)
                LogSink::Instance().Log({GCP_LS_DEBUG, "gcs::Client::send", __FILE__, __LINE__,
                                         what + " -> " + std::to_string(r.status)});
            return r;
        } catch (shims::http::TransportError const& e) {
            // 28 is libcurl's code for a time-out.
            return Status(e.curlCode == 28 ? StatusCode::kDeadlineExceeded : StatusCode::kUnavailable, e.what());
        }
    }

    // These overloads let traced read the outcome of calls returning a Status and of calls
    // returning a StatusOr alike.
    static Status const& statusOf(Status const& s) { return s; }
    template <typename T>
    static Status const& statusOf(StatusOr<T> const& s) {
        static Status const ok;
        return s.ok() ? ok : s.status();
    }

    // Runs one call of the client; with raw client tracing on, logs it with its outcome. Session
    // URLs are never logged: they let whoever holds them write the upload.
    // `target` names the call's bucket and object; it is worked out only when tracing.
    template <typename T, typename F>
    auto traced(char const* call, T const& target, F&& run) const {
        // Runs the call exactly once, whether or not tracing is on, and hands its result back
        // unchanged.
        auto result = run();
        if (options.traceRawClient) {
            Status const& status = statusOf(result);
            std::string outcome = status.ok() ? "OK"
                                              : "status " + std::to_string(static_cast<int>(status.code())) + " " +
                                                    status.message();
            LogSink::Instance().Log(
                {GCP_LS_DEBUG, std::string("gcs::Client::") + call, __FILE__, __LINE__,
                 std::string(call) + "(" + target() + ") >> " + outcome});
        }
        return result;
    }

    std::string bucketUrl(std::string const& bucket) const {
        return options.endpoint + "/storage/v1/b/" + encode(bucket);
    }
    std::string objectUrl(std::string const& bucket, std::string const& object) const {
        return bucketUrl(bucket) + "/o/" + encode(object);
    }
    // A negative generation means no condition and adds nothing. Zero is sent, and the service
    // takes it as "only if no such object exists": precondition(0, '&') gives
    // "&ifGenerationMatch=0". Pass '?' when the URL has no query yet, '&' otherwise.
    static std::string precondition(std::int64_t generation, char sep) {
        if (generation < 0) return {};
        return std::string(1, sep) + "ifGenerationMatch=" + std::to_string(generation);
    }

    // For calls whose 2xx answer carries JSON. T has to be named by the caller, since it cannot be
    // deduced from `convert`.
    template <typename T, typename F>
    StatusOr<T> json(shims::http::Request request, F convert) const {
        auto r = send(std::move(request));
        if (!r) return r.status();
        if (r->status < 200 || r->status >= 300) return failure(*r);
        try {
            // The conversion runs inside the try as well, so a bad number or a field of the wrong
            // type is reported as a malformed answer instead of escaping as an exception.
            return convert(nlohmann::json::parse(r->body));
        } catch (std::exception const& e) {
            return Status(StatusCode::kInternal, std::string("Malformed answer: ") + e.what(), r->status);
        }
    }

    // For calls where success alone matters; the body of a 2xx answer is ignored.
    Status plain(shims::http::Request request) const {
        auto r = send(std::move(request));
        if (!r) return r.status();
        if (r->status < 200 || r->status >= 300) return failure(*r);
        return {};
    }
};

// Held by shared_ptr, so copies that share impl_ also share the options and the HTTP client.
Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ClientOptions const& Client::options() const { return impl_->options; }

StatusOr<BucketMetadata> Client::GetBucketMetadata(std::string const& bucket) const {
    auto const target = [&] { return bucket; };
    // The lambda names its return type because its returns would otherwise have to agree on one
    // type; the other methods do the same.
    return impl_->traced("GetBucketMetadata", target, [&]() -> StatusOr<BucketMetadata> {
        return impl_->json<BucketMetadata>({"GET", impl_->bucketUrl(bucket)}, bucketFrom);
    });
}

StatusOr<BucketMetadata> Client::CreateBucket(std::string const& project, BucketMetadata const& bucket) const {
    auto const target = [&] { return bucket.name; };
    return impl_->traced("CreateBucket", target, [&]() -> StatusOr<BucketMetadata> {
        nlohmann::json body{{"name", bucket.name}};
        // Empty fields are left out, which leaves the choice of location and storage class to the
        // service.
        if (!bucket.location.empty()) body["location"] = bucket.location;
        if (!bucket.storageClass.empty()) body["storageClass"] = bucket.storageClass;
        std::string text = body.dump();
        shims::http::Request request{"POST", impl_->options.endpoint + "/storage/v1/b?project=" + encode(project),
                                     {{"Content-Type", "application/json"}}, text};
        return impl_->json<BucketMetadata>(std::move(request), bucketFrom);
    });
}

Status Client::DeleteBucket(std::string const& bucket) const {
    auto const target = [&] { return bucket; };
    return impl_->traced("DeleteBucket", target, [&]() -> Status {
        return impl_->plain({"DELETE", impl_->bucketUrl(bucket)});
    });
}

StatusOr<ObjectMetadata> Client::GetObjectMetadata(std::string const& bucket, std::string const& object) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("GetObjectMetadata", target, [&]() -> StatusOr<ObjectMetadata> {
        return impl_->json<ObjectMetadata>({"GET", impl_->objectUrl(bucket, object)}, objectFrom);
    });
}

// Fetches one page. To list everything, pass nextPageToken back in until it comes back empty.
StatusOr<ListPage> Client::ListObjects(std::string const& bucket, std::string const& prefix,
                                       std::string const& pageToken, int maxResults) const {
    auto const target = [&] { return bucket + "/" + prefix; };
    return impl_->traced("ListObjects", target, [&]() -> StatusOr<ListPage> {
        std::string url = impl_->bucketUrl(bucket) + "/o?prefix=" + encode(prefix);
        if (!pageToken.empty()) url += "&pageToken=" + encode(pageToken);
        // Zero or a negative maxResults leaves the page size to the service.
        if (maxResults > 0) url += "&maxResults=" + std::to_string(maxResults);
        return impl_->json<ListPage>({"GET", url}, [](nlohmann::json const& j) {
            ListPage page;
            // A page without matches has no "items" at all, so its absence is an empty page and
            // not an error.
            if (j.contains("items"))
                for (auto const& item : j["items"]) page.items.push_back(objectFrom(item));
            page.nextPageToken = j.value("nextPageToken", "");
            return page;
        });
    });
}

Status Client::DeleteObject(std::string const& bucket, std::string const& object, std::int64_t ifGenerationMatch) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("DeleteObject", target, [&]() -> Status {
        // The object URL has no query of its own, hence the '?'.
        return impl_->plain({"DELETE", impl_->objectUrl(bucket, object) + Impl::precondition(ifGenerationMatch, '?')});
    });
}

StatusOr<std::string> Client::ReadObject(std::string const& bucket, std::string const& object) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("ReadObject", target, [&]() -> StatusOr<std::string> {
        // Without alt=media the service would answer with the object's metadata instead of its
        // content. The whole content is held in memory.
        auto r = impl_->send({"GET", impl_->objectUrl(bucket, object) + "?alt=media"});
        if (!r) return r.status();
        if (r->status < 200 || r->status >= 300) return Impl::failure(*r);
        return std::move(r->body);
    });
}

// Reads the half-open range [begin, end) into the caller's buffer and returns the number of bytes
// delivered, which is smaller than end - begin when the object ends inside the range.
StatusOr<std::size_t> Client::ReadObjectRange(std::string const& bucket, std::string const& object, std::int64_t begin,
                                              std::int64_t end, std::int64_t ifGenerationMatch,
                                              std::span<char> into) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("ReadObjectRange", target, [&]() -> StatusOr<std::size_t> {
        // An empty range cannot be written as a Range header: begin and end both 10 would give
        // "bytes=10-9".
        if (end <= begin) return std::size_t{0};
        shims::http::Request request{"GET", impl_->objectUrl(bucket, object) + "?alt=media" +
                                                Impl::precondition(ifGenerationMatch, '&')};
        // The header's last position is inclusive, hence end - 1: begin 0 and end 100 ask for
        // "bytes=0-99".
        request.headers.emplace_back("Range", "bytes=" + std::to_string(begin) + "-" + std::to_string(end - 1));
        std::size_t delivered = 0;
        auto r = impl_->send(std::move(request), &into, &delivered);
        if (!r) return r.status();
        // A range that starts at or past the end holds no byte.
        if (r->status == 416) return std::size_t{0};
        if (r->status < 200 || r->status >= 300) return Impl::failure(*r);
        return delivered;
    });
}

// Uploads the whole body in one request. The name travels in the query and the body is the bare
// content, so no other metadata can be set here.
StatusOr<ObjectMetadata> Client::InsertObject(std::string const& bucket, std::string const& object,
                                              std::string_view body, std::int64_t ifGenerationMatch) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("InsertObject", target, [&]() -> StatusOr<ObjectMetadata> {
        std::string url = impl_->options.endpoint + "/upload/storage/v1/b/" + encode(bucket) +
                          "/o?uploadType=media&name=" + encode(object) + Impl::precondition(ifGenerationMatch, '&');
        return impl_->json<ObjectMetadata>({"POST", url, {{"Content-Type", "application/octet-stream"}}, body},
                                           objectFrom);
    });
}

// Opens an upload session and returns its URL, which UploadChunk, FinishUpload and
// DeleteResumableUpload take as `session`. The generation condition is given here, as the later
// requests carry none.
StatusOr<std::string> Client::StartResumableUpload(std::string const& bucket, std::string const& object,
                                                   std::int64_t ifGenerationMatch) const {
    auto const target = [&] { return bucket + "/" + object; };
    return impl_->traced("StartResumableUpload", target, [&]() -> StatusOr<std::string> {
        std::string url = impl_->options.endpoint + "/upload/storage/v1/b/" + encode(bucket) +
                          "/o?uploadType=resumable&name=" + encode(object) + Impl::precondition(ifGenerationMatch, '&');
        auto r = impl_->send({"POST", url, {{"Content-Type", "application/json"}}, "{}"});
        if (!r) return r.status();
        if (r->status < 200 || r->status >= 300) return Impl::failure(*r);
        // The session URL comes in the Location header and not in the body; a 2xx answer without
        // it is useless and becomes kInternal.
        auto location = r->header("location");
        if (location.empty())
            return Status(StatusCode::kInternal, "The resumable upload has no session URL", r->status);
        return location;
    });
}

// Sends one piece of an upload, starting at `offset` in the object. The caller keeps count of the
// offset.
Status Client::UploadChunk(std::string const& session, std::int64_t offset, std::string_view data) const {
    auto const target = [&] { return std::string("session"); };
    return impl_->traced("UploadChunk", target, [&]() -> Status {
        // With no bytes the last position would lie before the offset, so nothing is sent and the
        // call succeeds.
        if (data.empty()) return {};
        shims::http::Request request{"PUT", session, {}, data};
        auto const last = offset + static_cast<std::int64_t>(data.size()) - 1;
        request.headers.emplace_back("Content-Range",
                                     "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/*");
        auto r = impl_->send(std::move(request));
        if (!r) return r.status();
        // 308 is the usual answer here: the session is still open and waits for more.
        if (r->status != 308 && (r->status < 200 || r->status >= 300)) return Impl::failure(*r);
        return {};
    });
}

StatusOr<ObjectMetadata> Client::FinishUpload(std::string const& session, std::int64_t total) const {
    auto const target = [&] { return std::string("session"); };
    return impl_->traced("FinishUpload", target, [&]() -> StatusOr<ObjectMetadata> {
        shims::http::Request request{"PUT", session, {{"Content-Range", "bytes */" + std::to_string(total)}}, {}};
        auto r = impl_->send(std::move(request));
        if (!r) return r.status();
        // Unlike in UploadChunk, 308 is no success here, as it means the upload is still
        // incomplete. codeForHttpStatus maps it to kOk, which StatusOr's constructor then turns
        // into kUnknown, so the caller still gets an error.
        if (r->status < 200 || r->status >= 300) return Impl::failure(*r);
        try {
            return objectFrom(nlohmann::json::parse(r->body));
        } catch (std::exception const& e) {
            return Status(StatusCode::kInternal, std::string("Malformed answer: ") + e.what(), r->status);
        }
    });
}

Status Client::DeleteResumableUpload(std::string const& session) const {
    auto const target = [&] { return std::string("session"); };
    return impl_->traced("DeleteResumableUpload", target, [&]() -> Status {
        auto r = impl_->send({"DELETE", session});
        if (!r) return r.status();
        // The service answers a cancelled upload with 499.
        if (r->status == 499 || (r->status >= 200 && r->status < 300)) return {};
        return Impl::failure(*r);
    });
}

// State of one streamed upload. Bytes gather in `buffer` until a chunk is full; `offset` and `md5`
// cover just the bytes the service has accepted. `failed` is never reset, and `outcome` holds an
// error until Close succeeds.
struct ObjectWriteStream::Impl {
    // A session that could not be opened still gives a usable object: it starts as failed, with
    // the opening error as its outcome.
    Impl(Client client, Status opened, std::string session)
        : client(std::move(client)), session(std::move(session)), outcome(opened.ok() ? notClosed() : opened),
          failed(!opened.ok()) {
        md5 = EVP_MD_CTX_new();
        if (!md5 || EVP_DigestInit_ex(md5, EVP_md5(), nullptr) != 1) fail(Status(StatusCode::kInternal, "MD5 unavailable"));
    }
    ~Impl() { EVP_MD_CTX_free(md5); }

    static Status notClosed() { return Status(StatusCode::kFailedPrecondition, "The upload is not closed yet"); }

    // The first failure wins, because later ones are mostly its consequences. The buffered bytes
    // can no longer be sent, so their memory is released at once.
    void fail(Status status) {
        if (failed) return;
        failed = true;
        outcome = std::move(status);
        buffer.clear();
        buffer.shrink_to_fit();
    }

    void send(std::string_view data) {
        if (failed || data.empty()) return;
        auto sent = client.UploadChunk(session, offset, data);
        if (!sent.ok()) return fail(sent);
        // Digest and offset advance after the chunk was accepted, so both describe the same bytes
        // when Close compares them with the stored object.
        EVP_DigestUpdate(md5, data.data(), data.size());
        offset += static_cast<std::int64_t>(data.size());
    }

    // Held by value, so the stream does not depend on the lifetime of the Client object that
    // created it.
    Client client;
    std::string session;
    StatusOr<ObjectMetadata> outcome;
    bool failed = false;
    bool closed = false;
    std::string buffer;
    std::int64_t offset = 0;
    EVP_MD_CTX* md5 = nullptr;
};

ObjectWriteStream::ObjectWriteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it. A moved-from
// stream has no Impl and its methods would dereference null, so it may just be destroyed or
// assigned to.
ObjectWriteStream::ObjectWriteStream(ObjectWriteStream&&) noexcept = default;
ObjectWriteStream& ObjectWriteStream::operator=(ObjectWriteStream&&) noexcept = default;
ObjectWriteStream::~ObjectWriteStream() = default;

// Errors are not returned: after a failure or after Close the data is ignored, and the caller
// learns of a failure from bad() or metadata().
ObjectWriteStream& ObjectWriteStream::write(char const* data, std::size_t size) {
    auto& s = *impl_;
    if (s.failed || s.closed) return *this;
    while (size > 0) {
        // Whole chunks that arrive with an empty buffer go out without a copy.
        if (s.buffer.empty() && size >= chunkSize) {
            s.send(std::string_view(data, chunkSize));
            data += chunkSize;
            size -= chunkSize;
            continue;
        }
        // Takes no more than the chunk still lacks. Were chunkSize 8, with 5 bytes buffered and 10
        // arriving, 3 would fill and send the chunk and the other 7 would stay buffered.
        std::size_t const take = std::min(size, chunkSize - s.buffer.size());
        // Reserved once for a full chunk, so that many small writes do not regrow the buffer.
        if (s.buffer.capacity() < chunkSize) s.buffer.reserve(chunkSize);
        s.buffer.append(data, take);
        data += take;
        size -= take;
        if (s.buffer.size() == chunkSize) {
            s.send(s.buffer);
            s.buffer.clear();
        }
        // The rest of the data is dropped, since a gap in the upload could not be filled later.
        if (s.failed) break;
    }
    return *this;
}

// Sends what is buffered, completes the session, then compares the stored object with what was
// sent. The result is left in metadata().
void ObjectWriteStream::Close() {
    auto& s = *impl_;
    if (s.closed) return;
    // Set before the work starts, so a second call does nothing, even if this one fails.
    s.closed = true;
    // The remainder has to go first: it moves `offset`, which FinishUpload then declares as the
    // total.
    if (!s.failed && !s.buffer.empty()) s.send(s.buffer);
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    if (s.failed) return;
    auto finished = s.client.FinishUpload(s.session, s.offset);
    if (!finished) return s.fail(finished.status());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(s.md5, digest, &length);
    // Base64 turns each 3 bytes, or a remainder, into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL. For MD5's 16 bytes that is 4 * 6 + 1 = 25, and the resize to the returned
    // length of 24 drops the NUL.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length))));
    // The service reports the MD5 in base64, so the texts compare directly. An answer without
    // md5Hash counts as a mismatch. The stored object is left in place.
    if (finished->md5Hash != encoded)
        return s.fail(Status(StatusCode::kDataLoss, "The stored object's MD5 (" + finished->md5Hash +
                                                        ") differs from the data sent (" + encoded + ")"));
    if (finished->size != s.offset)
        return s.fail(Status(StatusCode::kDataLoss, "The stored object's size differs from the data sent"));
    s.outcome = std::move(finished);
}

bool ObjectWriteStream::bad() const { return impl_->failed; }
// Until Close succeeds this holds an error: kFailedPrecondition while the stream is open, or the
// first failure.
StatusOr<ObjectMetadata> const& ObjectWriteStream::metadata() const { return impl_->outcome; }
// Counts the accepted bytes; those still in the buffer are not included.
std::int64_t ObjectWriteStream::bytesSent() const { return impl_->offset; }

// Failure to open the session is not reported here but through the returned stream, so check bad()
// or metadata().
ObjectWriteStream Client::WriteObject(std::string const& bucket, std::string const& object) const {
    auto session = StartResumableUpload(bucket, object);
    if (!session) return ObjectWriteStream(std::make_unique<ObjectWriteStream::Impl>(*this, session.status(), ""));
    return ObjectWriteStream(std::make_unique<ObjectWriteStream::Impl>(*this, Status(), *session));
}

}  // namespace gcs
