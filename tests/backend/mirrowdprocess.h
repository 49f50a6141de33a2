#pragma once

// The real mirrowd in a test's directory: its own mutable root, the super service's stand-in,
// a free agent port (common/freeport.h), a NOTIFY_SOCKET that records what systemd would be
// told, and its log on standard error in a file.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/childprocess.h"
#include "common/freeport.h"

namespace zorv::test {

// Holds a TCP port on all addresses while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A port picked free may still have a closed connection of its last user in TIME_WAIT:
        // that must not keep this listener from holding it (the agent's bind still fails).
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot hold the port");
    }
    ~PortHolder() { ::close(m_fd); }

private:
    int m_fd = -1;
};

// Receives what the program tells systemd.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot bind the notify socket");
    }
    ~NotifySocket() { ::close(m_fd); }
    std::filesystem::path const& path() const { return m_path; }

    // Every message received so far, in order.
    std::vector<std::string> messages() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            m_messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return m_messages;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
};

// The folder every agent start makes for its remote-storage mounts, named by its service-node id.
inline std::filesystem::path remoteStorageFolder(std::string const& serviceNodeId) {
    std::error_code ec;
    std::filesystem::path const base = std::filesystem::exists(std::filesystem::symlink_status("/var/run/zorv-agent", ec))
                                           ? "/var/run/zorv-agent"
                                           : "/tmp/zorv-agent";
    return base / serviceNodeId;
}

// Removes that folder when it is empty (nothing mounted below it): for a test whose agents ran
// under an id of the test's own, once they have ended.
inline void removeRemoteStorageFolder(std::string const& serviceNodeId) {
    std::error_code ec;
    std::filesystem::remove(remoteStorageFolder(serviceNodeId), ec);
}

// Service-node ids that tests made for their own agents (ownServiceNodeId), with the number of
// agents of each still held here: a random id is nobody else's, so its folder goes with the last
// of them. A fixed id may be another test's at the same time: its folder is left alone.
struct OwnServiceNodeIds {
    std::mutex mutex;
    std::map<std::string, int> held;
    static OwnServiceNodeIds& instance() {
        static OwnServiceNodeIds ids;
        return ids;
    }
};

// Registers `id` (a random one the test made) as the test's own.
inline std::string ownServiceNodeId(std::string const& id) {
    auto& ids = OwnServiceNodeIds::instance();
    std::lock_guard lock(ids.mutex);
    ids.held.emplace(id, 0);
    return id;
}

class MirrowdProcess : public ChildProcess {
public:
    using Env = ChildEnv;

#ifdef ZORV_MIRROWD
    // Starts mirrowd with args; env entries override (a nullopt removes the variable).
    MirrowdProcess(std::filesystem::path const& dir, std::vector<std::string> const& args, Env const& env)
        : MirrowdProcess(ZORV_MIRROWD, dir, args, env) {}
#endif
    // Starts another agent program the same way.
    MirrowdProcess(std::string const& program, std::filesystem::path const& dir, std::vector<std::string> const& args,
                   Env const& env)
        : ChildProcess(program, args, withoutShellSettings(env), {std::nullopt, dir / "mirrowd.out", dir / "mirrowd.err"}),
          m_out(dir / "mirrowd.out"), m_err(dir / "mirrowd.err") {
        auto const id = env.find("SERVICE_NODE_ID");
        if (id == env.end() || !id->second) return;
        auto& ids = OwnServiceNodeIds::instance();
        std::lock_guard lock(ids.mutex);
        auto const own = ids.held.find(*id->second);
        if (own == ids.held.end()) return;
        ++own->second;
        m_ownId = *id->second;
    }
    // A restart makes the next agent of the id before this one goes: the folder stays for it.
    ~MirrowdProcess() {
        if (m_ownId.empty()) return;
        wait(std::chrono::seconds(0));
        auto& ids = OwnServiceNodeIds::instance();
        std::lock_guard lock(ids.mutex);
        if (--ids.held[m_ownId] == 0) removeRemoteStorageFolder(m_ownId);
    }
    MirrowdProcess(MirrowdProcess const&) = delete;
    MirrowdProcess& operator=(MirrowdProcess const&) = delete;

    std::string out() const { return readFile(m_out); }
    std::string log() const { return readFile(m_err); }

    // Waits until the log holds text; false when the process ended or time ran out first.
    bool waitForLog(std::string const& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos) return true;
            if (exited()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // What a developer's shell might carry must not reach the program under test.
    static Env withoutShellSettings(Env const& env) {
        Env all;
        for (char const* name : {"DIRECTOR_ADDRESS", "DIRECTOR_SERVICE_NODE_ID", "SERVICE_NODE_ID", "GRPC_LIMITS",
                                 "SYSTEM_SETTINGS", "CLIENT_TIMEOUTS"})
            all[name] = std::nullopt;
        for (auto const& [key, value] : env) all[key] = value;
        return all;
    }

    std::filesystem::path m_out;
    std::filesystem::path m_err;
    std::string m_ownId;
};

// The positions of the lines in text, in the order given; npos for a missing one.
inline std::vector<std::size_t> positions(std::string const& text, std::vector<std::string> const& lines) {
    std::vector<std::size_t> result;
    for (auto const& line : lines) result.push_back(text.find(line));
    return result;
}

} // namespace zorv::test
