#include "client/grpc/superclient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

using namespace std::chrono_literals;
namespace super = zorv::proto::super;

namespace {

zorv::Error socketError(zorv::proto::errc code, int systemErrno, std::string const& message,
                        std::string const& path) {
    zorv::Error error(code, std::error_code(systemErrno, std::system_category()), message);
    error.details().path(path);
    return error;
}

template <typename Result>
zorv::ex::expected<void> done(Result const& result) {
    if (!result) return result.error();
    return {};
}

std::vector<zorv::super::PackageInfo> packages(
    google::protobuf::RepeatedPtrField<zorv::proto::SystemPackageInfo> const& list) {
    std::vector<zorv::super::PackageInfo> result;
    result.reserve(static_cast<std::size_t>(list.size()));
    for (auto const& p : list) result.emplace_back(p);
    return result;
}

// Connects without blocking past the deadline: anyone may bind the path in /tmp and leave
// its backlog full, and a blocking connect would then wait for ever. 0 or an errno value.
int connectWithin(int fd, sockaddr_un const& address, std::chrono::milliseconds timeout) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    int result = 0;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0) break;
        result = errno;
        if (result == EINTR) continue;
        if (result == EAGAIN) {
            // A unix socket's full backlog: no event announces room, so look again shortly.
            auto left = remaining();
            if (left.count() <= 0) {
                result = ETIMEDOUT;
                break;
            }
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            continue;
        }
        if (result == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = 0;
            do {
                auto left = remaining();
                ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            } while (ready < 0 && errno == EINTR);
            if (ready < 0) {
                result = errno;
            } else if (ready == 0) {
                result = ETIMEDOUT;
            } else {
                socklen_t length = sizeof(result);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
            }
        }
        break;
    }
    if (result == 0 && ::fcntl(fd, F_SETFL, flags) != 0) result = errno;
    return result;
}

} // namespace

std::string SuperClient::socketPath() {
    if (char const* path = std::getenv("__ZORV_SUPER_SOCKET"); path && *path) return path;
    return kDefaultSocketPath;
}

SuperClient::Connection SuperClient::connect() {
    auto path = socketPath();
    auto lame = [&](zorv::Error error) {
        // The stub needs a channel; it is never called while the error stands.
        return Connection{grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()),
                          std::move(error)};
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return lame(socketError(zorv::proto::errc::GRPC_UNAVAILABLE, ENAMETOOLONG,
                                "Super service socket path is too long", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return lame(socketError(zorv::proto::errc::GRPC_UNAVAILABLE, errno,
                                "Failed to create a socket for the super service", path));
    auto* config = zorv::StartupConfig::instance();
    long const seconds = config->valueFromConfigKnobKey<long>(
        config->clientTimeouts, "super_connect_seconds", kDefaultConnectSeconds.count(),
        "zorv.proto.super.Super service connect timeout");
    if (int e = connectWithin(fd, address, std::chrono::seconds(std::max(seconds, 1L))); e != 0) {
        ::close(fd);
        auto error = socketError(zorv::proto::errc::GRPC_UNAVAILABLE, e,
                                 e == ETIMEDOUT ? "Timed out connecting to the super service"
                                                : "Failed to connect to the super service",
                                 path);
        if (e == ETIMEDOUT) error.details()["seconds"] = std::to_string(std::max(seconds, 1L));
        return lame(std::move(error));
    }
    // Anyone may bind a path in /tmp: talk only to a root process behind a root-owned socket.
    ucred peer{};
    socklen_t length = sizeof(peer);
    struct stat info {};
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        int e = errno;
        ::close(fd);
        return lame(socketError(zorv::proto::errc::GRPC_PERMISSION_DENIED, e,
                                "Failed to read the super service's credentials", path));
    }
    if (peer.uid != 0) {
        ::close(fd);
        auto error = socketError(zorv::proto::errc::GRPC_PERMISSION_DENIED, EPERM,
                                 "Super service peer is not root", path);
        error.details()["uid"] = std::to_string(peer.uid);
        return lame(std::move(error));
    }
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != 0) {
        ::close(fd);
        return lame(socketError(zorv::proto::errc::GRPC_PERMISSION_DENIED, EPERM,
                                "Super service socket is not owned by root", path));
    }
    // gRPC owns the descriptor from here on.
    return Connection{grpc::CreateInsecureChannelFromFd("super", fd), std::nullopt};
}

SuperClient::SuperClient() : SuperClient(connect()) {}

SuperClient::SuperClient(Connection connection)
    : GRPCClient(std::move(connection.channel)), m_connectError(std::move(connection.error)) {}

template <typename Method, typename Duration, typename Filler>
auto SuperClient::call(Method method, char const* name, Duration timeout, Filler&& filler)
    -> decltype(clientCall(method, name, timeout, std::forward<Filler>(filler))) {
    if (m_connectError) {
        zorv::Error error = *m_connectError;
        error.details().serviceName(shortName);
        error.details()["name"] = name;
        error.log("");
        return error;
    }
    return clientCall(method, name, timeout, std::forward<Filler>(filler));
}

zorv::ex::expected<std::string> SuperClient::getUpdateChannel() {
    auto reply = call(&super::Super::Stub::GetUpdateChannel, "get_update_channel", 60s);
    if (!reply) return reply.error();
    return reply->channel();
}

zorv::ex::expected<void> SuperClient::setUpdateChannel(std::string const& channel) {
    return done(call(&super::Super::Stub::SetUpdateChannel, "set_update_channel", 60s,
                     [&](super::SetUpdateChannelRequest& r) { r.set_channel(channel); }));
}

zorv::ex::expected<std::vector<zorv::super::PackageInfo>> SuperClient::checkUpdates() {
    auto reply = call(&super::Super::Stub::CheckUpdates, "check_updates", 5min);
    if (!reply) return reply.error();
    return packages(reply->packageinfo());
}

zorv::ex::expected<std::vector<zorv::super::PackageInfo>> SuperClient::downloadUpdates() {
    // Counted in hours: downloads can be large.
    auto reply = call(&super::Super::Stub::DownloadUpdates, "download_updates", std::chrono::hours(4));
    if (!reply) return reply.error();
    return packages(reply->packageinfo());
}

zorv::ex::expected<void> SuperClient::applyUpdates() {
    return done(call(&super::Super::Stub::ApplyUpdates, "apply_updates", 1min));
}

zorv::ex::expected<void> SuperClient::mount(MountParams const& params) {
    return done(call(&super::Super::Stub::Mount, "mount", 2min, [&](super::MountRequest& r) {
        r.set_mounttype(params.mountType);
        r.set_sourcepath(params.sourcePath);
        r.set_targetpath(params.targetPath);
        r.set_options(params.options);
    }));
}

zorv::ex::expected<void> SuperClient::unmount(std::string const& path) {
    return done(call(&super::Super::Stub::UnMount, "unmount", 2min,
                     [&](super::UnMountRequest& r) { r.set_targetpath(path); }));
}

zorv::ex::expected<void> SuperClient::decommission() {
    return done(call(&super::Super::Stub::Decommission, "decommission", 2min));
}

zorv::ex::expected<void> SuperClient::systemShutdown(SystemShutdownParams const& params) {
    return done(call(&super::Super::Stub::SystemShutdown, "system_shutdown", 2min,
                     [&](super::SystemShutdownRequest& r) {
                         r.set_action(params.action == 0
                                          ? super::SystemShutdownRequest::SHUTDOWN_ACTION_POWEROFF
                                          : super::SystemShutdownRequest::SHUTDOWN_ACTION_REBOOT);
                         r.set_delay_minutes(static_cast<std::int32_t>(params.delayMinutes));
                         r.set_reason_message(params.reasonMessage);
                     }));
}

zorv::ex::expected<super::SystemState> SuperClient::setSystemState(super::SystemState state) {
    auto reply = call(&super::Super::Stub::SetSystemState, "set_system_state", 2min,
                      [&](super::SetSystemStateRequest& r) { r.set_state(state); });
    if (!reply) return reply.error();
    return reply->state();
}

zorv::ex::expected<super::SystemState> SuperClient::getSystemState() {
    // Shares its knob and log name with setSystemState.
    auto reply = call(&super::Super::Stub::GetSystemState, "set_system_state", 2min);
    if (!reply) return reply.error();
    return reply->state();
}

zorv::ex::expected<super::SystemSetting> SuperClient::getSystemSetting(std::string const& key) {
    auto reply = call(&super::Super::Stub::GetSystemSetting, "get_system_setting", 2min,
                      [&](super::GetSystemSettingRequest& r) { r.set_key(key); });
    if (!reply) return reply.error();
    return reply->setting();
}

zorv::ex::expected<void> SuperClient::setSystemSetting(super::SystemSetting const& setting) {
    return done(call(&super::Super::Stub::SetSystemSetting, "set_system_setting", 2min,
                     [&](super::SetSystemSettingRequest& r) { *r.mutable_setting() = setting; }));
}

namespace zorv {

std::string getUpgradeChannel() {
    SuperClient client;
    auto channel = client.getUpdateChannel();
    if (!channel) throw channel.error();
    return *channel;
}

void setUpgradeChannel(std::string const& channel) {
    SuperClient client;
    // The super service reports its own failures; the caller goes on either way.
    (void)client.setUpdateChannel(channel);
}

} // namespace zorv
