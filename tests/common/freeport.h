#pragma once

// A loopback port for a server that is told its port instead of reporting the one it bound (a
// program started with a port setting, a server started again on the port it had), or for a
// port that must stay closed. A server that can bind port 0 and report it needs none of this.
//
// A port the kernel picked for a probe is in its range of automatic ports, from which every
// port-0 bind and every outgoing connection draws, so another test could hold it by the time
// the server binds. These ports come from below that range instead, and each is claimed for
// this process by an abstract unix socket named after it: every test process skips a claimed
// port, and the kernel drops the claim when the process ends. No test takes another's port in
// the time between the pick and the bind, nor while a server is down between two starts.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace zorv::test {

namespace freeport_detail {

// The first port of the kernel's automatic range.
inline int automaticLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low <= 2048) low = 32768;
    return low;
}

// Claims the port for this process; -1 when another process holds the claim.
inline int claim(int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: a name that starts with a NUL byte, no file anywhere.
    int const length = std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "zorv-test-port-%d", port);
    auto const size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether nothing holds the port on any address right now.
inline bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool const free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

}  // namespace freeport_detail

// A port that no server holds and no other test process may pick while this process lives
// (the last few hundred picks of a process stay claimed).
inline int freePort() {
    static std::mutex mutex;
    static std::deque<int> claims;
    std::lock_guard lock(mutex);
    int const top = freeport_detail::automaticLow();
    int const bottom = std::max(1024, top - 16384);
    int const span = top - bottom;
    static std::uint32_t next = std::random_device()();
    for (int tried = 0; tried < span; ++tried) {
        int const port = bottom + static_cast<int>(next++ % static_cast<std::uint32_t>(span));
        int const held = freeport_detail::claim(port);
        if (held < 0) continue;
        if (!freeport_detail::bindable(port)) {
            ::close(held);
            continue;
        }
        claims.push_back(held);
        if (claims.size() > 256) {
            ::close(claims.front());
            claims.pop_front();
        }
        return port;
    }
    throw std::runtime_error("no free port below the automatic range");
}

}  // namespace zorv::test
