// An S3 endpoint on loopback for the faults a real peer cannot show: it records every
// request (with the range of a read), holds part uploads, answers chosen statuses (to every
// request, to part uploads or to the reads of one range), or accepts and never answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aws/s3.h"

namespace vfs::s3::test {

// One thread accepts and each connection gets a thread of its own, so a held part does not delay
// requests on other connections. Tests set the atomic knobs while the store is serving and read
// the records through accessors.
class FakeStore {
public:
    struct Seen {
        std::string method;
        std::string target;
        size_t bodySize = 0;
        // Content-MD5 sent and that of the body received.
        std::string md5;
        std::string bodyMd5;
        // Left empty for part uploads, whose bytes are not kept; bodySize and bodyMd5 still
        // describe them.
        std::string body;
        // The Range header of a read.
        std::string range;
    };

    explicit FakeStore(bool silent = false) : silent_(silent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one. Stores can then exist side
        // by side, as some tests need.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket listens before the constructor returns, so a client may connect at once: the
        // connection waits in the backlog until the acceptor thread takes it.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on loopback");
        // Reads back the port the kernel chose; endpoint() depends on it.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // A silent store leaves connections in the backlog: connected, never answered.
        if (!silent_) acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeStore() {
        // The order of the shutdown matters. The flag and the shutdown of the listener end
        // acceptLoop(), and only after its join can connections_ and threads_ no longer grow.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard guard(mutex_);
            // Wakes the threads blocked in recv(), which then return from serve(). Without this
            // the joins below would wait for as long as a client keeps its connection open.
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without holding mutex_, because a thread still inside answer() needs it to
        // finish. The descriptors are closed only afterwards, so that no thread uses a number that
        // has been closed or given out again.
        for (auto& t : threads_) t.join();
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

    std::vector<Seen> seen() const {
        // Returns a copy made under the lock, so a test can walk through it while other requests
        // are being recorded.
        std::lock_guard guard(mutex_);
        return seen_;
    }
    int maxPartsInFlight() const { return maxInFlight_; }
    // Connections accepted so far.
    size_t connections() const {
        std::lock_guard guard(mutex_);
        return connections_.size();
    }
    // Part uploads still running when the abort came; -1 before any abort.
    int inFlightAtAbort() const { return inFlightAtAbort_; }

    int port = 0;
    // How long each part upload is held before its answer.
    std::atomic<int> holdMs{0};
    // Answers every part upload (0: success) or every request (0: normal) with this status.
    std::atomic<int> partStatus{0};
    // Checked before partStatus, so it wins when both are set. A read matching failRange() is
    // answered before either is looked at.
    std::atomic<int> allStatus{0};
    // Answers the reads whose Range header is `range` ("bytes=FIRST-LAST") with this status.
    void failRange(std::string range, int status) {
        // Holds one range at a time: a second call replaces the first. The text is compared
        // exactly with the header received.
        std::lock_guard guard(mutex_);
        failedRange_ = std::move(range);
        failedRangeStatus_ = status;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4() fails once the destructor has shut the listener down, which ends the
            // thread.
            if (fd < 0) return;
            std::lock_guard guard(mutex_);
            // Descriptors stay in the list after their client has gone, so connections() counts
            // every connection accepted, not just those still open.
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool readSome(int fd, std::string& buffer) {
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the peer closed, a negative value an error. Either way the connection is over
        // and serve() returns.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    void serve(int fd) {
        // Kept across requests on the same connection: bytes read beyond one request are the start
        // of the next.
        std::string buffer;
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!readSome(fd, buffer)) return;
            // The head ends before the blank line, so its last header line has no "\r\n" after it;
            // the parsing below allows for that.
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            Seen request;
            auto firstSpace = head.find(' ');
            request.method = head.substr(0, firstSpace);
            // For "PUT /fake/k HTTP/1.1" the spaces are at 3 and 11, so 7 characters from position
            // 4 are taken: "/fake/k".
            request.target = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
            size_t contentLength = 0;
            size_t pos = head.find("\r\n");
            // pos stands on the "\r\n" before a header line and next on the one after it. On the
            // last line next is npos, which takes the rest of the head and then ends the loop.
            while (pos != std::string::npos && pos < head.size()) {
                size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    // Header names are case-insensitive in HTTP, so they are lowered before the
                    // comparisons.
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    if (name == "content-length") contentLength = std::stoul(value);
                    if (name == "content-md5") request.md5 = value;
                    if (name == "range") request.range = value;
                }
                pos = next;
            }
            // Part of the body may have arrived with the head, so only what is still lacking is
            // read.
            while (buffer.size() < contentLength)
                if (!readSome(fd, buffer)) return;
            request.body = buffer.substr(0, contentLength);
            buffer.erase(0, contentLength);
            request.bodySize = contentLength;
            // Content-MD5 is the Base64 of the binary digest, so in this form the two can be
            // compared as strings.
            request.bodyMd5 = Aws::Utils::HashingUtils::Base64Encode(Aws::Utils::HashingUtils::CalculateMD5(request.body));
            std::string response = answer(request);
            // MSG_NOSIGNAL makes sending to a closed connection return an error instead of raising
            // SIGPIPE, which would end the test process.
            if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    // The Content-Length tells the client where the answer ends, so it can reuse the connection.
    // Each line in extra must bring its own "\r\n".
    static std::string reply(int status, std::string const& body, std::string const& extra = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nx-amz-request-id: fake-1\r\n" + extra + "\r\n" + body;
    }

    std::string answer(Seen request) {
        bool const part = request.method == "PUT" && request.target.find("partNumber=") != std::string::npos;
        bool const abort = request.method == "DELETE" && request.target.find("uploadId=") != std::string::npos;
        {
            std::lock_guard guard(mutex_);
            // Taken when the abort arrives, before it is answered, so it shows whether the client
            // waited for its parts.
            if (abort) inFlightAtAbort_ = inFlight_;
            if (part) maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
            // Recorded on arrival, before any hold, so seen_ is in order of arrival and includes
            // requests that are later answered with a failure.
            Seen recorded = request;
            if (part) recorded.body.clear();
            seen_.push_back(std::move(recorded));
        }
        if (part) {
            // Sleeps without the lock; otherwise parts would be held one after another and the
            // maximum could not rise above one.
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
            std::lock_guard guard(mutex_);
            // Lowered before the answer is sent, so a part whose answer the client has seen no
            // longer counts as running.
            --inFlight_;
        }
        std::string const error = "<Error><Code>Fake</Code><Message>fake failure</Message></Error>";
        if (request.method == "GET" && !request.range.empty()) {
            std::lock_guard guard(mutex_);
            if (request.range == failedRange_) return reply(failedRangeStatus_, error);
        }
        // An answer to HEAD has no body, so the status alone is sent.
        if (allStatus) return reply(allStatus, request.method == "HEAD" ? "" : error);
        if (part && partStatus) return reply(partStatus, error);
        // Starting an upload posts to "?uploads". Completing one posts to "?uploadId=U-1", which
        // does not contain that word and so falls through to the next case.
        if (request.method == "POST" && request.target.find("uploads") != std::string::npos)
            return reply(200, "<InitiateMultipartUploadResult><UploadId>U-1</UploadId></InitiateMultipartUploadResult>");
        if (request.method == "POST")
            return reply(200, "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>");
        if (part) {
            // Skips the 11 characters of "partNumber=" and stops at the next '&':
            // "partNumber=3&uploadId=U-1" gives "etag-3".
            auto n = request.target.substr(request.target.find("partNumber=") + 11);
            return reply(200, "", "ETag: \"etag-" + n.substr(0, n.find('&')) + "\"\r\n");
        }
        if (abort || request.method == "DELETE") return reply(204, "");
        // Serves whatever is left, reads and listings included, with an empty body.
        return reply(200, "", "ETag: \"single\"\r\n");
    }

    bool silent_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Held while the records and counters below are changed; mutable so that const accessors can
    // lock it.
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::vector<Seen> seen_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    int inFlightAtAbort_ = -1;
    std::string failedRange_;
    int failedRangeStatus_ = 0;
};

}  // namespace vfs::s3::test
