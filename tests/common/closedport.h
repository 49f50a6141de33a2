#pragma once

// A loopback port held bound without a listener for the object's lifetime: every connection to
// it is refused at once, and no other test can take it while it is held (a stopped server's port
// could be reused by another test in the meantime).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorv::test {

class ClosedPort {
public:
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::string const why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot hold a loopback port: " + why);
        }
        number = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
    ClosedPort(ClosedPort const&) = delete;
    ClosedPort& operator=(ClosedPort const&) = delete;
    int port() const { return number; }

private:
    int fd = -1;
    int number = 0;
};

}  // namespace zorv::test
