/*
 * Listens on a Unix socket and handles one connection at a time on a thread of its own. A request
 * is two 32-bit words in host order, the ioctl number and the record length, followed by the
 * record. The record is stored as received, and a copy passes through the answer function. Back go
 * the open error and, only if that is 0, the ioctl error, the length and the copy. A request is
 * stored before its reply is sent, so a test finds it once its call has returned.
 */
#pragma once

// What the driver-interface tests share: a log capture, and a recording driver that serves the
// stand-in's socket in this process, keeps every request's bytes and answers as told.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/logcapture.h"
#include "os/log/log.h"

namespace zorv::test {

using VSnapLogCapture = LogCapture;

struct RecordedRequest {
    std::uint32_t number = 0;
    std::vector<std::uint8_t> record;
};

// Serves DIR/dev/zorvvsmctl until destroyed. The answer function may change the record and
// returns {open errno, ioctl errno}.
class RecordingDriver {
public:
    using Answer = std::function<std::pair<int, int>(std::uint32_t, std::vector<std::uint8_t>&)>;

    explicit RecordingDriver(std::filesystem::path const& dir) : m_dir(dir) {
        std::filesystem::create_directories(dir / "dev");
        // Set explicitly because create_directories is subject to the umask, and the driver code
        // refuses a directory that others can write to.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        std::filesystem::permissions(dir / "dev", std::filesystem::perms(0755));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (dir / "dev/zorvvsmctl").string();
        // The zeroed address and the byte held back keep the path NUL-terminated. A longer path
        // would be cut, so dir must be short.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listener, 16) != 0)
            throw std::runtime_error("recording driver: bind failed");
        // Started last, when the socket already listens and the members declared after the thread
        // exist.
        m_thread = std::thread([this] { serve(); });
    }
    ~RecordingDriver() {
        // The flag is set before the shutdown wakes accept4, so that serve() returns and does not
        // retry. The socket is closed only after the join, while no thread uses it.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    void answer(Answer a) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(a);
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    // A stream may deliver a record in pieces, so it reads on until n bytes are there; end of
    // stream or an error gives false.
    static bool readAll(int fd, void* p, std::size_t n) {
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            ssize_t got = ::read(fd, c, n);
            if (got <= 0) return false;
            c += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void serve() {
        while (!m_stop) {
            int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (m_stop) return;
                continue;
            }
            std::uint32_t header[2];
            if (readAll(c, header, sizeof(header))) {
                RecordedRequest r{header[0], std::vector<std::uint8_t>(header[1])};
                if (readAll(c, r.record.data(), r.record.size())) {
                    std::pair<int, int> result{0, 0};
                    std::vector<std::uint8_t> reply = r.record;
                    {
                        std::lock_guard lock(m_mutex);
                        m_requests.push_back(r);
                        // Runs with the mutex held, so an answer function must not call
                        // requests(), clear() or answer(), which would deadlock.
                        if (m_answer) result = m_answer(r.number, reply);
                    }
                    std::int32_t openError = result.first, ioctlError = result.second;
                    std::uint32_t length = static_cast<std::uint32_t>(reply.size());
                    // A caller that gave up (its time-out) has closed: no SIGPIPE for the test.
                    auto send = [c](void const* data, std::size_t size) {
                        (void)!::send(c, data, size, MSG_NOSIGNAL);
                    };
                    send(&openError, sizeof(openError));
                    if (openError == 0) {
                        send(&ioctlError, sizeof(ioctlError));
                        send(&length, sizeof(length));
                        send(reply.data(), reply.size());
                    }
                }
            }
            ::close(c);
        }
    }

    std::filesystem::path m_dir;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<RecordedRequest> m_requests;
};

}  // namespace zorv::test
