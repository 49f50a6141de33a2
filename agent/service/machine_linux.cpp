// The Machine service's operations on Linux: the super service does the work.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "client/grpc/superclient.h"
#include "os/command.h"
#include "os/log/log.h"
#include "service/machine.h"

using namespace zorv;
namespace pm = zorv::proto::machine;

void MachineService::decommission() {
    SuperClient client;
    // The client has logged a failure; the caller is answered OK either way, since the super
    // service may end the call by acting on it.
    (void)client.decommission();
}

void MachineService::systemShutdown(proto::super::SystemShutdownRequest const& request) {
    SuperClient::SystemShutdownParams params;
    // Only an explicit power-off powers off; every other action reboots.
    params.action = request.action() == proto::super::SystemShutdownRequest::SHUTDOWN_ACTION_POWEROFF ? 0 : 1;
    params.delayMinutes = request.delay_minutes();
    params.reasonMessage = request.reason_message();
    SuperClient client;
    (void)client.systemShutdown(params);
}

void MachineService::applyUpdates(pm::ApplyUpdatesRequest const*) {
    SuperClient client;
    auto const applied = client.applyUpdates();
    if (!applied) throw applied.error();
}

std::vector<super::PackageInfo> MachineService::checkUpdates(pm::CheckUpdatesRequest const*) {
    SuperClient client;
    auto packages = client.checkUpdates();
    if (!packages) throw packages.error();
    return std::move(packages).value();
}

std::vector<super::PackageInfo> MachineService::downloadUpdates(pm::DownloadUpdatesRequest const*) {
    SuperClient client;
    auto packages = client.downloadUpdates();
    if (!packages) throw packages.error();
    return std::move(packages).value();
}

void MachineService::dumpPythonGRPCStacks() {
    // pgrep lists the pids one a line; each is signalled directly, so nothing in a command line
    // ever reaches a shell.
    auto const listed = runCommand("pgrep -f python_grpc");
    if (listed) {
        std::istringstream lines(listed.value().first);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos) continue;
            auto const pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
            if (pid > 1) ::kill(pid, SIGUSR1);
        }
    } else {
        log::impl(7, false, "Could not list the Python gRPC helpers", "error", listed.error());
    }
    timespec remaining{5, 0};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void MachineService::addCPUInfo(proto::hardware::Hardware&) {}
