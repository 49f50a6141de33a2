#pragma once

// A TCP listener of another local account: a child process that drops to the uid given, binds
// the address and port, accepts every connection and counts them and the bytes they send,
// until it is stopped. What a call to the wrong program would leave there.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorv::test {

class Impostor {
public:
    struct Heard {
        long connections = 0;
        long bytes = 0;
    };

    // `host` is an IPv4 or IPv6 literal ("::1", "::", "127.0.0.1"); `v6only` for an IPv6 one.
    Impostor(std::string const& host, int port, unsigned uid = 65534, bool v6only = true) {
        sockaddr_storage address{};
        socklen_t length = 0;
        int family = AF_INET6;
        if (host.find(':') != std::string::npos) {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) throw std::invalid_argument(host);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::invalid_argument(host);
            length = sizeof a;
            family = AF_INET;
        }
        int ready[2];
        int stop[2];
        int report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            // Only system calls from here: the parent may have threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Nothing of the parent's stays open here: an earlier listener's stop pipe, say, which
            // would keep that one running after its stop.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != ready[1] && fd != stop[0] && fd != report[1]) ::close(fd);
            int status = 0;
            int fd = -1;
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) status = 1;
            if (!status && (fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) status = 2;
            int const only = v6only ? 1 : 0;
            if (!status && family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            // As servers do: the port of a program that has just stopped is taken at once.
            int const reuse = 1;
            if (!status) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            if (!status && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) status = 3;
            if (!status && ::listen(fd, 64) != 0) status = 4;
            char const said = static_cast<char>('0' + status);
            (void)!::write(ready[1], &said, 1);
            if (status) ::_exit(status);
            serve(fd, stop[0], report[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(report[1]);
        m_stop = stop[1];
        m_report = report[0];
        char said = 0;
        auto const n = ::read(ready[0], &said, 1);
        ::close(ready[0]);
        if (n != 1 || said != '0') {
            finish();
            throw std::runtime_error("the listener of uid " + std::to_string(uid) + " on " + host + ":" +
                                     std::to_string(port) + " did not start (step " + std::string(1, said) + ")");
        }
    }
    Impostor(Impostor const&) = delete;
    Impostor& operator=(Impostor const&) = delete;
    ~Impostor() { finish(); }

    // Stops the listener and tells what reached it.
    Heard stop() {
        finish();
        return m_heard;
    }

private:
    static void serve(int listener, int stop, int report) {
        constexpr int kMax = 256;
        pollfd fds[kMax + 2];
        int count = 2;
        fds[0] = {stop, POLLIN, 0};
        fds[1] = {listener, POLLIN, 0};
        Heard heard;
        char buffer[16384];
        for (;;) {
            if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int const c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++heard.connections;
                    if (count < kMax + 2) fds[count++] = {c, POLLIN, 0};
                    else ::close(c);
                }
            }
            for (int i = 2; i < count; ++i) {
                if (!fds[i].revents) continue;
                auto const n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    heard.bytes += n;
                    continue;
                }
                ::close(fds[i].fd);
                fds[i--] = fds[--count];
            }
        }
        (void)!::write(report, &heard, sizeof heard);
    }

    void finish() {
        if (m_stop >= 0) ::close(m_stop);
        m_stop = -1;
        if (m_report >= 0) {
            Heard heard;
            if (::read(m_report, &heard, sizeof heard) == static_cast<ssize_t>(sizeof heard)) m_heard = heard;
            ::close(m_report);
            m_report = -1;
        }
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_stop = -1;
    int m_report = -1;
    Heard m_heard;
};

}  // namespace zorv::test
