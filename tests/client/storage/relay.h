#pragma once

// A TCP relay of the tests' own on a free loopback port: passes bytes both ways between each
// accepted client and the target, and cuts a connection (both sides, with a reset) once it has
// carried a given number of bytes. The client then sees a lost connection mid-stream, as on a
// real network. It can also pass the target's bytes slowly (a slow link), or hold everything
// with the connections kept (a peer that is stopped), or lose the answer to one request (a
// peer that acted on it while the connection broke).

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

class Relay {
public:
    explicit Relay(int targetPort) : m_target(targetPort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~Relay() {
        m_stop = true;
        m_acceptor.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(m_mutex);
            pumps.swap(m_pumps);
        }
        for (auto& t : pumps) t.join();
        ::close(m_listener);
    }

    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // The next `times` connections are cut once they have carried `bytes` bytes, both ways
    // counted. Each call adds to the queue of cuts; connections without one run uncut.
    void cutAfter(std::int64_t bytes, int times = 1) {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < times; ++i) m_cuts.push_back(bytes);
    }
    // Drops the cuts not yet taken by a connection.
    void clearCuts() {
        std::lock_guard lock(m_mutex);
        m_cuts.clear();
    }
    // Cuts every open connection now.
    void cutAll() { ++m_cutGeneration; }

    // Later connections go to this port (a target restarted on a port of its own).
    void retarget(int port) { m_target = port; }

    // Passes the target's bytes at about `bytesPerSecond`, in steps of `step` bytes, all the
    // time; 0: at full speed.
    void throttle(std::int64_t bytesPerSecond, std::size_t step = 4096) {
        m_step = step;
        m_rate = bytesPerSecond;
    }
    // Passes the clients' bytes at about `bytesPerSecond` (an upload over a slow link); 0: at
    // full speed.
    void throttleUpload(std::int64_t bytesPerSecond) { m_upRate = bytesPerSecond; }
    // The next connection whose client bytes carry `marker` (a request's own bytes, such as an
    // attribute only that request holds) passes nothing more of the target's bytes from then on,
    // and is cut `after` later: the target takes the request and its answer is lost.
    void loseAnswerTo(std::string marker, std::chrono::milliseconds after = std::chrono::seconds(1)) {
        std::lock_guard lock(m_mutex);
        m_loseMarker = std::move(marker);
        m_loseAfter = after;
    }
    // As loseAnswerTo, for every connection whose client bytes carry `marker`, until keepAnswers.
    void loseEveryAnswerTo(std::string marker, std::chrono::milliseconds after = std::chrono::seconds(1)) {
        std::lock_guard lock(m_mutex);
        m_loseEvery = marker;
        m_loseMarker = std::move(marker);
        m_loseAfter = after;
    }
    // No answer lost from now on.
    void keepAnswers() {
        std::lock_guard lock(m_mutex);
        m_loseEvery.clear();
        m_loseMarker.clear();
    }
    // The answers lost so far.
    int answersLost() const { return m_answersLost.load(); }
    // Holds every byte either way while on, the connections kept open.
    void hold(bool on) { m_held = on; }
    // The bytes passed from the target to the clients.
    std::int64_t bytesToClients() const { return m_toClients.load(); }

    int connections() const { return m_connections.load(); }
    int cuts() const { return m_cutCount.load(); }
    std::int64_t bytes() const { return m_bytes.load(); }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(m_target.load()));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                reset(client);
                ::close(server);
                continue;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::int64_t limit = -1;
            {
                std::lock_guard lock(m_mutex);
                if (!m_cuts.empty()) {
                    limit = m_cuts.front();
                    m_cuts.pop_front();
                }
                ++m_connections;
                // The generation is read here, not in the pump: a cutAll made once the
                // connection is counted must reach it even before its thread runs.
                int const generation = m_cutGeneration.load();
                m_pumps.emplace_back(
                    [this, client, server, limit, generation] { pump(client, server, limit, generation); });
            }
        }
    }

    static void reset(int fd) {
        // A reset sent while bytes sent before it are still unacknowledged can reach the peer
        // ahead of them (loopback queues per CPU), beyond the point it expects, and is then
        // ignored: a reading peer would wait forever on a connection that no longer exists. The
        // reset goes once the peer has acknowledged everything sent (bounded); unsent bytes are
        // dropped with it.
        for (int i = 0; i < 2000; ++i) {
            int queued = 0;
            int unsent = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) break;
            if (queued - unsent <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A zero linger makes close send a reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }

    void pump(int client, int server, std::int64_t limit, int generation) {
        std::int64_t carried = 0;
        std::vector<char> buffer(1 << 16);
        bool cut = false;
        // The end of the client's last read, so that a marker split across two reads is found.
        std::string tail;
        bool losing = false;
        std::chrono::steady_clock::time_point loseUntil;
        while (!m_stop) {
            if (m_cutGeneration.load() != generation || (losing && std::chrono::steady_clock::now() >= loseUntil)) {
                cut = true;
                break;
            }
            if (m_held) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2 && !ended && !cut; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int const from = i == 0 ? client : server;
                int const to = i == 0 ? server : client;
                std::size_t want = buffer.size();
                std::int64_t const rate = i == 1 ? m_rate.load() : m_upRate.load();
                bool const slow = rate > 0;
                if (slow) want = std::min(want, m_step.load());
                if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, limit - carried));
                auto n = ::read(from, buffer.data(), want);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                if (i == 0 && !losing) watchForMarker(tail, buffer.data(), static_cast<std::size_t>(n), losing, loseUntil);
                if (i == 1 && losing) continue;
                if (!sendAll(to, buffer.data(), static_cast<std::size_t>(n), generation)) {
                    ended = true;
                    break;
                }
                carried += n;
                m_bytes += n;
                if (i == 1) m_toClients += n;
                if (slow) pause(std::chrono::microseconds(n * 1000000 / rate), generation);
                if (limit >= 0 && carried >= limit) cut = true;
            }
            if (ended || cut) break;
        }
        if (cut) ++m_cutCount;
        reset(client);
        reset(server);
    }

    void watchForMarker(std::string& tail, char const* data, std::size_t size, bool& losing,
                        std::chrono::steady_clock::time_point& until) {
        std::lock_guard lock(m_mutex);
        if (m_loseMarker.empty()) {
            tail.clear();
            return;
        }
        tail.append(data, size);
        if (tail.find(m_loseMarker) != std::string::npos) {
            losing = true;
            until = std::chrono::steady_clock::now() + m_loseAfter;
            m_loseMarker.clear();
            // Lost again on the next connection that carries it.
            if (!m_loseEvery.empty()) m_loseMarker = m_loseEvery;
            ++m_answersLost;
            tail.clear();
            return;
        }
        if (tail.size() >= m_loseMarker.size()) tail.erase(0, tail.size() - (m_loseMarker.size() - 1));
    }

    // Sleeps in short slices, so that a stop or a cut ends it.
    void pause(std::chrono::microseconds length, int generation) {
        auto const until = std::chrono::steady_clock::now() + length;
        while (!m_stop && m_cutGeneration.load() == generation && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }

    // Waits for room in short polls, so that a peer that stops reading never holds the pump
    // past a stop or a cut of every connection.
    bool sendAll(int fd, char const* data, std::size_t size, int generation) {
        while (size > 0) {
            if (m_stop || m_cutGeneration.load() != generation) return false;
            auto n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd, POLLOUT, 0};
                (void)::poll(&p, 1, 20);
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::atomic<int> m_target;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cutGeneration{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_cutCount{0};
    std::atomic<std::int64_t> m_bytes{0};
    std::atomic<std::int64_t> m_toClients{0};
    std::atomic<std::int64_t> m_rate{0};
    std::atomic<std::int64_t> m_upRate{0};
    std::atomic<std::size_t> m_step{4096};
    std::atomic<bool> m_held{false};
    std::mutex m_mutex;
    std::deque<std::int64_t> m_cuts;
    std::string m_loseMarker;
    std::string m_loseEvery;
    std::chrono::milliseconds m_loseAfter{1000};
    std::atomic<int> m_answersLost{0};
    std::vector<std::thread> m_pumps;
    std::thread m_acceptor;
};

} // namespace zorv::test
