// The Machine service's operations on Linux: the super service does the work.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "client/grpc/superclient.h"
#include "os/command.h"
#include "os/log/log.h"
#include "os/version.h"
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

std::vector<std::pair<std::string, std::string>> MachineService::platformDiags() const {
    namespace fs = std::filesystem;
    // The install root planted by tests; the product's directory otherwise.
    char const* rootVariable = std::getenv("__ZORV_INSTALL_ROOT");
    fs::path const root = rootVariable ? fs::path(rootVariable) : fs::path("/opt/Varnholt");
    // The product's own first, then where the distribution put it; without one the command
    // line's own PATH search fails, and the bundle says so.
    std::string lshw;
    for (auto const& candidate : {root / "sbin" / "lshw", root / "sdk" / "sbin" / "lshw"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec))) {
            lshw = candidate.string();
            break;
        }
    }
    if (lshw.empty()) lshw = findProgram("lshw", systemProgramDirectories()).value_or("lshw").string();
    std::string const ctl = (root / "bin" / "mirrowctl").string();
    return {
        {"echo " + Version::qyreCurrent().toString(Version::Full), "version.txt"},
        {"rpm -qa", "rpm-qa.txt"},
        {"#limitfile", "/var/log/journal"},
        {"#limitfile", "/run/log/journal"},
        {"lsblk -o NAME,LABEL,TYPE,UUID,MOUNTPOINT,SERIAL,SIZE,FSTYPE", "disks.txt"},
        {"ps axjf", "processes.txt"},
        {"systemctl -a", "systemctl-a.txt"},
        {"netstat -ntapd", "netstat.txt"},
        {"ip a", "ip.txt"},
        {"route -n", "route.txt"},
        {"cat /proc/mounts", "proc-mounts.txt"},
        {"dmesg", "dmesg.txt"},
        {lshw + " -class network -quiet", "network_hw.txt"},
        {"mpstat", "mpstat.txt"},
        {"cifsiostat -h", "cifsiostat.txt"},
        {"nfsiostat", "nfsiostat.txt"},
        {"nfsstat --all", "nfsstat.txt"},
        {"pidstat", "pidstat.txt"},
        {"iostat", "iostat.txt"},
        {"nfsiostat-sysstat", "nfsiostat-sysstat.txt"},
        {"free -h", "free.txt"},
        {ctl + " list storage", "storage.txt"},
        {ctl + " list jobs", "jobs.txt"},
        {"sudo su zorv-director -c \"pg_dump zorv-director\"", "director-dump.sql"},
        {"sudo su zorv-director -c \"pg_dump ostmere\"", "ostmere-dump.sql"},
        {"#limitfile", "/var/log/nginx"},
        {"#limitfile", "/var/log/pgsql"},
        {"vmtoolsd --cmd \"info-get guestinfo.ovfEnv\"", "ovfEnv.xml"},
    };
}
