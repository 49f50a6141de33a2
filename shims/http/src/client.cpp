/*
 * Sends HTTP requests over libcurl and blocks the calling thread until an answer or a final
 * failure. The three public send methods end in Impl::run, which gives every attempt a fresh
 * Transfer and hands it to attempt; that borrows an easy handle, sets its options and lets libcurl
 * feed the Transfer through onHeader, onWrite, onRead and onSeek. Calls on one Client share the
 * idle handles, a curl share with connections, DNS answers and TLS sessions, the CA bundle and the
 * random generator, each guarded by its own mutex or once-flag. No call may still be running when
 * the Client is destroyed, because the destructor frees only the handles that are back in the
 * pool.
 */
#include "shims/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "os/certs.h"
#include "os/curl.h"

namespace shims::http {

namespace {

// Header names go through here so that Response::header can compare them exactly. The cast to
// unsigned char matters: std::tolower is undefined for a negative char.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the argument, so onHeader copies it before libcurl reuses its buffer. It
// also takes off the CR LF that ends a header line.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Bounds for libcurl's receive buffer in attempt: a 100-byte read gets 16 KiB, a 100 KiB read gets
// 100 KiB and an 8 MiB read gets 512 KiB.
constexpr long MinReceiveBuffer = 16L * 1024;
constexpr long MaxReceiveBuffer = 512L * 1024;

// Failures that may pass when the same request is sent again. A failed certificate check or a
// malformed URL is not among them, nor is CURLE_WRITE_ERROR, which is what libcurl reports when
// onWrite refuses surplus bytes.
bool retryableTransport(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// What one transfer collects; the callbacks below fill it.
struct Transfer {
    // Set only while attempt runs; onWrite asks it for the status of the answer being received.
    CURL* easy = nullptr;
    Response response;
    std::string_view body;
    // How much of body onRead has handed over; onSeek sets it back when libcurl has to send the
    // body again.
    std::size_t sent = 0;
    std::span<Scatter const> into;
    bool useInto = false;
    // Body bytes received so far, and the first piece that has not been filled.
    std::size_t delivered = 0;
    // Both this index and delivered only grow during an attempt, which lets onWrite carry on in
    // the middle of a piece when libcurl splits the body at arbitrary places.
    std::size_t piece = 0;
    bool overflow = false;
};

// Called once per header line, which is not null-terminated. Returning anything but the full size
// would make libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue or an interim answer) starts a new header set.
        t->response.headers.clear();
        return size * count;
    }
    // Splits at the first colon only, so a value may hold colons itself. The blank line that ends
    // the headers has none and is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * count;
}

// Takes the next run of body bytes. Returning fewer than it was given makes libcurl end the
// transfer with an error.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx body goes into the caller's buffers. The text of an error answer is collected in
    // response.body instead, so it cannot be mistaken for object data.
    if (t->useInto && status >= 200 && status < 300) {
        for (size_t left = n; left > 0;) {
            // Passes over pieces that end at or before the current position, empty ones included.
            // With pieces {at 0, 4 bytes} and {at 10, 4 bytes}, a 14-byte body copies 4, drops 6
            // and copies 4; a 15th byte finds no piece left and sets overflow.
            while (t->piece < t->into.size() && t->into[t->piece].at + t->into[t->piece].into.size() <= t->delivered)
                ++t->piece;
            if (t->piece == t->into.size()) {
                t->overflow = true;
                return 0;
            }
            Scatter const& p = t->into[t->piece];
            size_t step;
            // In a gap before the piece: the step stops at the piece's start, so the next turn of
            // the loop begins copying exactly there.
            if (t->delivered < p.at) {
                step = std::min(left, p.at - t->delivered);
            } else {
                // Inside the piece: the step stops at its end, so the copy never runs past the
                // buffer, even when the chunk goes on into the next piece.
                step = std::min(left, p.at + p.into.size() - t->delivered);
                std::memcpy(p.into.data() + (t->delivered - p.at), data, step);
            }
            data += step;
            left -= step;
            t->delivered += step;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

// Returns 0 once the whole body is handed over, which libcurl takes as the end of the upload.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = std::min(size * count, t->body.size() - t->sent);
    std::memcpy(buffer, t->body.data() + t->sent, n);
    t->sent += n;
    return n;
}

// Lets libcurl rewind the upload, for instance when a reused connection turns out to be dead after
// part of the body went out. Only absolute offsets within the body are accepted.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) return CURL_SEEKFUNC_FAIL;
    t->sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

// 503 and 429 are tried again; 404 is not, and neither is 0, the status when no answer came.
bool retryableStatus(long status) { return status >= 500 || status == 429; }

std::string Response::header(std::string_view name) const {
    for (auto const& [key, value] : headers)
        if (key == name) return value;
    return {};
}

struct Client::Impl {
    explicit Impl(Options o) : options(std::move(o)), random(std::random_device{}()) {
        (void)zorv::curl::global;
        // Connections live in the share and not in the single handles, so whichever handle a call
        // takes can reuse a connection that another one opened.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl() {
        // The handles go first: libcurl refuses to free a share that an easy handle is still
        // attached to.
        for (auto* easy : idle) curl_easy_cleanup(easy);
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // Each kind of shared data has its own mutex, and the remainder keeps the index inside the
        // array. Shared and exclusive access are treated alike, as exclusive.
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    // Takes the handle given back last, or creates one outside the lock. The pool thus grows to
    // the largest number of simultaneous transfers and shrinks only in the destructor.
    CURL* take() {
        {
            std::lock_guard guard(poolMutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) throw TransportError(CURLE_OUT_OF_MEMORY, "Cannot create an HTTP handle", {}, 0);
        return easy;
    }

    void give(CURL* easy) {
        std::lock_guard guard(poolMutex);
        idle.push_back(easy);
    }

    std::string const& bundle() {
        // Loaded on the first https request and then kept unchanged, so the reference can be used
        // without a lock. If loading throws, the once-flag stays unset and the next call tries
        // again.
        std::call_once(bundleOnce, [this] { caBundle = zorv::loadSystemCertsBundle(); });
        return caBundle;
    }

    std::chrono::milliseconds backoff(int retry) {
        // With the default options, retry 1 draws from 0 to 200 ms, retry 2 from 0 to 400 ms, and
        // from retry 8 on (25600 ms) the cap of 20000 ms holds. The shift is limited to 20 so that
        // a large retry number cannot overflow it.
        auto ceiling = options.backoffBase.count() << std::min(retry, 20);
        ceiling = std::min<std::int64_t>(ceiling, options.backoffCap.count());
        if (ceiling <= 0) return std::chrono::milliseconds(0);
        // The generator changes its state with each draw and is shared by all calls, hence the
        // lock.
        std::lock_guard guard(randomMutex);
        return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, ceiling)(random));
    }

    // One attempt; the code is CURLE_OK when a response came.
    CURLcode attempt(Request const& request, Transfer& t, std::string& error) {
        // The bundle first: a failure to load it must not strand a pooled handle.
        std::string const* pem = request.url.starts_with("https:") ? &bundle() : nullptr;
        CURL* easy = take();
        t.easy = easy;
        // A pooled handle still carries the previous request's method, callbacks and pointers. The
        // reset clears the options but keeps live connections, so everything below has to be set
        // each time.
        curl_easy_reset(easy);
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        // Keeps libcurl from using signals for time-outs, which is needed when several threads run
        // transfers.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is returned to the caller as it is; the signature was made for this host and
        // path and would not fit another.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl counts this in whole seconds, so the time is rounded up: 1500 ms becomes 2, and
        // 0 becomes 1 because libcurl reads 0 as no limit.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max<long>(1, static_cast<long>((options.stallTimeout.count() + 999) / 1000)));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        // Parts are megabytes: libcurl's default 64 KiB upload buffer costs a callback and a
        // system call per 64 KiB sent.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        // The same on receipt for reads of megabytes: the default 16 KiB costs a callback and a
        // system call per 16 KiB. Small reads keep a small buffer, which each transfer allocates.
        if (t.useInto) {
            // The pieces are in ascending order, so the end of the last one is the longest body
            // that can be accepted.
            size_t const end = t.into.empty() ? 0 : t.into.back().at + t.into.back().into.size();
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::clamp<long>(static_cast<long>(end), MinReceiveBuffer, MaxReceiveBuffer));
        }
        if (pem) {
            // NOCOPY makes libcurl read the PEM text in place; it belongs to caBundle, which lives
            // as long as Impl.
            curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.verifyHost ? 2L : 0L);

        curl_slist* list = nullptr;
        for (auto const& [name, value] : request.headers) {
            // libcurl drops a header written as "name:" with nothing after it; "name;" makes it
            // send the header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // A 100-continue round trip per part buys nothing against stores that answer at once.
        list = curl_slist_append(list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        if (request.method == "HEAD") {
            // Without this libcurl would wait for the body that Content-Length announces and a
            // HEAD answer never brings.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.method == "PUT" || request.method == "POST") {
            t.body = request.body;
            t.sent = 0;
            // UPLOAD streams the body through onRead and would send PUT; CUSTOMREQUEST below puts
            // the real method into the request line. An empty body goes out with a length of 0.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

        CURLcode code = curl_easy_perform(easy);
        // Read even after a failure; the status stays 0 when no answer line arrived.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
        char* ip = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) t.response.remoteAddress = ip;
        if (code != CURLE_OK) error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        curl_slist_free_all(list);
        // Detach the borrowed buffers before the handle goes back to the pool.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        give(easy);
        t.easy = nullptr;
        return code;
    }

    Response run(Request request, std::span<Scatter const> into, bool useInto, std::size_t* delivered) {
        // At least one attempt is made, even when maxAttempts is 0 or negative.
        int const attempts = std::max(1, options.maxAttempts);
        for (int n = 1;; ++n) {
            if (request.prepare) request.prepare(request);
            // A new Transfer for each attempt, so delivered and piece start at 0 again and a retry
            // overwrites whatever a broken attempt left in the caller's buffers.
            Transfer t;
            t.into = into;
            t.useInto = useInto;
            std::string error;
            CURLcode code = attempt(request, t, error);
            t.response.attempts = n;
            if (code == CURLE_OK) {
                // On the last attempt a 5xx or 429 answer falls through and is returned like any
                // other status.
                if (n < attempts && retryableStatus(t.response.status)) {
                    std::this_thread::sleep_for(backoff(n));
                    continue;
                }
                if (delivered) *delivered = t.delivered;
                return std::move(t.response);
            }
            // Tested before the retry, since asking again would bring the same surplus bytes, and
            // libcurl's own text would only speak of a write error.
            if (t.overflow)
                throw TransportError(code, "The response holds more bytes than were asked for", t.response.remoteAddress, n);
            if (n < attempts && retryableTransport(code)) {
                std::this_thread::sleep_for(backoff(n));
                continue;
            }
            throw TransportError(code, error, t.response.remoteAddress, n);
        }
    }

    Options options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex poolMutex;
    std::vector<CURL*> idle;
    std::once_flag bundleOnce;
    std::string caBundle;
    std::mutex randomMutex;
    std::mt19937_64 random;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Options const& Client::options() const { return impl_->options; }

Response Client::send(Request request) const { return impl_->run(std::move(request), {}, false, nullptr); }

Response Client::sendInto(Request request, std::span<char> into, std::size_t& delivered) const {
    // A plain read is a scattered one with a single piece at offset 0. The piece lives on this
    // stack frame, which is enough because the call blocks until the transfer is over.
    Scatter const whole{0, into};
    return sendScattered(std::move(request), std::span<Scatter const>(&whole, 1), delivered);
}

Response Client::sendScattered(Request request, std::span<Scatter const> pieces, std::size_t& delivered) const {
    delivered = 0;
    // onWrite walks forward through the pieces and never goes back, so it relies on this order.
    // Pieces that touch, such as [0, 4) and [4, 8), are allowed.
    for (size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i].at < pieces[i - 1].at + pieces[i - 1].into.size())
            throw std::invalid_argument("The pieces of a scattered read overlap or are out of order");
    return impl_->run(std::move(request), pieces, true, &delivered);
}

}  // namespace shims::http
