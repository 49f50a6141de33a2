#include "service/machine.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "common/config/config.h"
#include "client/grpc/superclient.h"
#include "common/config/channel.h"
#include "client/hyperv/hypervclient.h"
#include "client/machineid/machineidentifier.h"
#include "os/network_interfaces.h"
#include "os/sysinfo.h"
#include "provider/jobs/job.h"
#include "os/disk_linux.h"
#include "os/volume.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/version.h"
#include "service/callertrust.h"
#include "service/jobservice.h"

using namespace zorv;
namespace pm = zorv::proto::machine;

namespace {

source_location here(char const* rpc, std::uint32_t line) {
    return source_location{"agent/service/machine", rpc, line};
}

#define ZORV_MACHINE_CALL(rpc, ...) serviceCall(context, __VA_ARGS__, Details(), here(rpc, __LINE__))
// A call that changes, updates, stops or decommissions this machine: served only to those that
// act on it.
#define ZORV_MACHINE_ACTING_CALL(rpc, ...)                                                       \
    serviceCall(                                                                                 \
        context,                                                                                 \
        [&, body = __VA_ARGS__] {                                                                \
            requireMachineAuthority(*context, "Machine." rpc);                                   \
            body();                                                                              \
        },                                                                                       \
        Details(), here(rpc, __LINE__))

std::string trimmed(std::string text) {
    auto const blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

} // namespace

namespace zorv::machine {

int defaultLogLevel(std::string const& levels) {
    static char const* const names[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};
    constexpr int info = 2;
    int level = info;
    std::istringstream list(levels);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        if (entry.empty()) continue;
        if (entry.find('=') != std::string::npos && !trimmed(entry.substr(0, entry.find('='))).empty()) continue;
        std::string name = trimmed(entry.substr(entry.find('=') == std::string::npos ? 0 : entry.find('=') + 1));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "warn") name = "warning";
        if (name == "err") name = "error";
        auto const* found = std::find(std::begin(names), std::end(names), name);
        level = found == std::end(names) ? info : static_cast<int>(found - std::begin(names));
    }
    return level;
}

} // namespace zorv::machine

MachineService::MachineService() = default;
MachineService::~MachineService() = default;

grpc::Status MachineService::ListDisks(grpc::ServerContext* context, pm::ListDisksRequest const*,
                                       pm::ListDisksResponse* response) {
    return ZORV_MACHINE_CALL("ListDisks", [response] {
        auto disks = disk::enumerateDeviceInfo();
        if (!disks) throw disks.error();
        for (auto const& [name, info] : disks.value()) {
            auto& disk = *response->add_disks();
            disk.set_name(name);
            disk.set_model(info.model);
            disk.set_serial(info.serial);
            disk.set_size(info.size);
        }
    });
}

grpc::Status MachineService::ProductVersion(grpc::ServerContext* context, pm::ProductVersionRequest const*,
                                            pm::ProductVersionResponse* response) {
    return ZORV_MACHINE_CALL("ProductVersion", [response] {
        *response->mutable_product_version() = static_cast<proto::Version>(Version::qyreCurrent());
    });
}

grpc::Status MachineService::Decommission(grpc::ServerContext* context, pm::DecommissionRequest const*,
                                          pm::DecommissionResponse*) {
    return ZORV_MACHINE_ACTING_CALL("Decommission", [this] { decommission(); });
}

grpc::Status MachineService::GetStatus(grpc::ServerContext* context, pm::GetStatusRequest const*,
                                       pm::GetStatusResponse*) {
    return ZORV_MACHINE_CALL("GetStatus", [] {});
}

grpc::Status MachineService::GetConfig(grpc::ServerContext* context, pm::GetConfigRequest const*,
                                       pm::GetConfigResponse* response) {
    return ZORV_MACHINE_CALL("GetConfig", [response] {
        auto const* config = StartupConfig::instance();
        auto& out = *response->mutable_config();
        out.set_director_address(config->directorAddress);
        *out.mutable_service_node_id() = static_cast<proto::UUID>(config->serviceNodeId);
    });
}

grpc::Status MachineService::SetConfig(grpc::ServerContext* context, pm::SetConfigRequest const* request,
                                       pm::SetConfigResponse*) {
    return ZORV_MACHINE_ACTING_CALL("SetConfig", [request] {
        if (!request->log_level().empty())
            adjustDebugLoggingLevel(zorv::machine::defaultLogLevel(request->log_level()));
        if (!request->update_channel_url().empty()) {
            // The caller learns when the channel did not change; the level set above stays.
            SuperClient client;
            auto const changed = client.setUpdateChannel(request->update_channel_url());
            if (!changed) throw changed.error();
        }
    });
}

grpc::Status MachineService::Check(grpc::ServerContext* context, proto::HealthCheckRequest const*,
                                   proto::HealthCheckResponse* response) {
    return ZORV_MACHINE_CALL("Check", [response] { response->set_status(proto::HealthCheckResponse::SERVING); });
}

grpc::Status MachineService::CheckUpdates(grpc::ServerContext* context, pm::CheckUpdatesRequest const* request,
                                          pm::CheckUpdatesResponse* response) {
    return ZORV_MACHINE_CALL("CheckUpdates", [this, request, response] {
        for (auto const& package : checkUpdates(request)) *response->add_packageinfo() = package.toProto();
    });
}

grpc::Status MachineService::DownloadUpdates(grpc::ServerContext* context,
                                             pm::DownloadUpdatesRequest const* request,
                                             pm::DownloadUpdatesResponse* response) {
    return ZORV_MACHINE_ACTING_CALL("DownloadUpdates", [this, request, response] {
        for (auto const& package : downloadUpdates(request)) *response->add_packageinfo() = package.toProto();
    });
}

grpc::Status MachineService::ApplyUpdates(grpc::ServerContext* context, pm::ApplyUpdatesRequest const* request,
                                          pm::ApplyUpdatesResponse*) {
    return ZORV_MACHINE_ACTING_CALL("ApplyUpdates", [this, request] { applyUpdates(request); });
}

grpc::Status MachineService::AssignSiteLeader(grpc::ServerContext* context,
                                              pm::AssignSiteLeaderRequest const* request,
                                              pm::AssignSiteLeaderResponse*) {
    return ZORV_MACHINE_ACTING_CALL("AssignSiteLeader", [this, request] {
        auto const& leader = request->site_leader();
        SiteLeaderInfo info;
        if (!leader.service_node_id().value().empty()) info.serviceNodeId = UUID(leader.service_node_id());
        info.addresses.assign(leader.addresses().begin(), leader.addresses().end());
        std::thread([self = shared_from_this(), info = std::move(info)] { self->siteLeaderAssigned(info); }).detach();
    });
}

grpc::Status MachineService::SystemShutdown(grpc::ServerContext* context,
                                            proto::super::SystemShutdownRequest const* request,
                                            proto::super::SystemShutdownResponse*) {
    return ZORV_MACHINE_ACTING_CALL("SystemShutdown", [this, request] {
        bool const powerOff = request->action() == proto::super::SystemShutdownRequest::SHUTDOWN_ACTION_POWEROFF;
        log::impl(6, false, "System shutdown requested", "action", powerOff ? "power_off" : "reboot", "delay",
                  std::to_string(request->delay_minutes()), "reason", request->reason_message());
        systemShutdown(*request);
    });
}

grpc::Status MachineService::Refresh(grpc::ServerContext* context, pm::RefreshRequest const* request,
                                     pm::RefreshResponse*) {
    return ZORV_MACHINE_CALL("Refresh", [this, request] {
        if (request->what_case() != pm::RefreshRequest::kMachineInfo) {
            log::impl(3, true, "Invalid or unknown Refresh request", "request", request->ShortDebugString());
            return;
        }
        auto const& id = request->machine_info().id();
        UUID const asked = id.machine_id().value().empty() ? UUID() : UUID(id.machine_id());
        if (asked == MachineIdentifier::thisAgent().machineId) {
            sendMachineHardwareInfo();
            return;
        }
        std::string why;
        try {
            HyperVClient client(proto::channel(::Service::HyperV));
            auto const refreshed = client.refreshVirtualMachineInfo(MachineIdentifier::fromProto(id));
            if (!refreshed) why = log::detail::render(refreshed.error());
        } catch (Interruptible::Exception const&) {
            throw;
        } catch (std::exception const& e) {
            // A client that cannot even be made is a failed refresh like any other.
            why = e.what();
        }
        if (!why.empty())
            log::impl(3, true, "Failed to handle HyperV VM refresh", "request", request->ShortDebugString(), "error", why);
    });
}

void MachineService::sendMachineHardwareInfo() {
    proto::hardware::MachineInfo info;
    *info.mutable_id() = MachineIdentifier::thisAgent().toProto();
    auto& hardware = *info.mutable_hardware();

    std::vector<network::Interface> interfaces;
    for (auto& [name, record] : network::interfaces()) interfaces.push_back(std::move(record));
    std::sort(interfaces.begin(), interfaces.end());
    *hardware.mutable_interfaces() = network::networkInterfacesToProto(interfaces);

    hardware.mutable_memory()->set_total_memory_bytes(
        static_cast<std::int64_t>(systeminformation::physicalMemory().value_or(0)));
    addCPUInfo(hardware);

    // This platform's volume probe finds no volumes, so disks carry their path only.
    auto disks = disk::enumerateDeviceInfo();
    if (!disks) {
        log::impl(4, false, "Failed enumerating disk device information.", "error", disks.error());
    } else {
        for (auto const& [name, device] : disks.value()) {
            auto& disk = *hardware.add_disks();
            disk.set_path(name);
            auto volumes = volume::enumerateDeviceInfo(device);
            if (!volumes) {
                log::impl(4, false, "Failed to enumerate disk volume information.", "disk_name", name, "error",
                          volumes.error());
                continue;
            }
            for (auto const& [key, record] : volumes.value()) {
                auto& out = *disk.add_volumes();
                out.set_name(key);
                out.set_capacity_bytes(record.capacity);
                for (auto const& type : record.volumeTypes) {
                    if (type == "BOOT") out.add_type(proto::hardware::Volume::BOOT);
                    else if (type == "RESERVED") out.add_type(proto::hardware::Volume::RESERVED);
                    else if (type == "SYSTEM") out.add_type(proto::hardware::Volume::SYSTEM);
                }
                for (auto const& point : record.mountPoints) out.add_mount_points(point.string());
            }
        }
    }

    auto event = JobEvents::make(300, proto::Event::INFO, 4, "");
    event.mutable_detail()->PackFrom(info);
    JobEvents::enqueue(event);
}
