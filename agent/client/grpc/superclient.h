#pragma once

// The client of the local super service (mounts, system state and settings, updates,
// decommission, shutdown) on its unix socket.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/grpc/grpcclient.h"
#include "os/sysinfo.h"
#include "super.grpc.pb.h"

class SuperClient : public zorv::proto::GRPCClient<zorv::proto::super::Super> {
public:
    struct MountParams {
        std::string mountType;
        std::string sourcePath;
        std::string targetPath;
        std::string options;
    };

    struct SystemShutdownParams {
        // 0 powers off; anything else reboots.
        std::int32_t action = 0;
        std::int64_t delayMinutes = 0;
        std::string reasonMessage;
    };

    // The peer binds this path; "__ZORV_SUPER_SOCKET" moves it.
    static constexpr char const* kDefaultSocketPath = "/tmp/com.varnholt.super";
    static std::string socketPath();
    // How long connecting to the socket may take; the knob "super_connect_seconds" of
    // CLIENT_TIMEOUTS overrides it.
    static constexpr std::chrono::seconds kDefaultConnectSeconds{5};

    SuperClient();

    zorv::ex::expected<std::string> getUpdateChannel();
    zorv::ex::expected<void> setUpdateChannel(std::string const& channel);
    zorv::ex::expected<std::vector<zorv::super::PackageInfo>> checkUpdates();
    zorv::ex::expected<std::vector<zorv::super::PackageInfo>> downloadUpdates();
    zorv::ex::expected<void> applyUpdates();
    zorv::ex::expected<void> mount(MountParams const& params);
    zorv::ex::expected<void> unmount(std::string const& path);
    zorv::ex::expected<void> decommission();
    zorv::ex::expected<void> systemShutdown(SystemShutdownParams const& params);
    zorv::ex::expected<zorv::proto::super::SystemState> setSystemState(
        zorv::proto::super::SystemState state);
    zorv::ex::expected<zorv::proto::super::SystemState> getSystemState();
    zorv::ex::expected<zorv::proto::super::SystemSetting> getSystemSetting(std::string const& key);
    zorv::ex::expected<void> setSystemSetting(zorv::proto::super::SystemSetting const& setting);

private:
    struct Connection {
        std::shared_ptr<grpc::Channel> channel;
        std::optional<zorv::Error> error;
    };
    static Connection connect();
    explicit SuperClient(Connection connection);

    // Runs the call unless the socket failed its checks, in which case that error is the answer.
    template <typename Method, typename Duration, typename Filler = zorv::proto::detail::NoFill>
    auto call(Method method, char const* name, Duration timeout, Filler&& filler = {})
        -> decltype(clientCall(method, name, timeout, std::forward<Filler>(filler)));

    // Set when the socket could not be connected or its peer is not the root-owned service.
    std::optional<zorv::Error> m_connectError;
};

namespace zorv {

// The software update channel of the super service; throws its error.
std::string getUpgradeChannel();
// Failures of the super service are dropped here.
void setUpgradeChannel(std::string const& channel);

} // namespace zorv
