// A small HTTP/1.1 listener on a loopback port that records every request and answers with
// the status the test sets; it can also hold answers back until the test releases them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class HttpListener {
public:
    HttpListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~HttpListener() {
        m_stop = true;
        release();
        m_thread.join();
        ::close(m_fd);
    }

    int port() const { return m_port; }
    void setStatus(int status) { m_status = status; }
    // Requests are read but not answered until release().
    void hold() { m_held = true; }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_cv.notify_all();
    }

    std::vector<HttpRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits until at least n requests have been read.
    bool waitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string data;
        char buf[4096];
        std::size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        HttpRequest req;
        std::string head = data.substr(0, headerEnd);
        auto lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers[name] = value;
            }
            pos = end + 2;
        }
        std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        req.body = data.substr(headerEnd + 4);
        while (req.body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::unique_lock lock(m_mutex);
            m_requests.push_back(req);
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_held || m_stop; });
        }
        std::string reply = "HTTP/1.1 " + std::to_string(m_status.load()) +
                            " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_status{200};
    bool m_held = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<HttpRequest> m_requests;
    std::thread m_thread;
};

}  // namespace zorv::test
