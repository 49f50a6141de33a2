// mirrowd: the agent service. Reads its options, fixes the process's identity, signals
// readiness, builds the agent with the services asked for, serves them, and stops in order on
// SIGINT or SIGTERM under an exit watchdog. A failure during start-up or run is reported to
// the super service (ERRORED) and the process still exits with 0, so that systemd does not
// restart it in a loop.

#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <argh.h>
#include <grpc/grpc.h>
#include <boost/asio/signal_set.hpp>

#include "backend/programversion.h"
#include "backend/stopsignals.h"
#include "client/cloud/comboclients.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/errorhandling.h"
#include "common/config/service.h"
#include "client/grpc/superclient.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/rootlock.h"
#include "os/startuperror.h"
#include "os/sysinfo.h"
#include "os/version.h"
#include "provider/localbackup/vsnap_linux.h"
#include "repository/recoverypointlockjournal.h"
#include "repository/recoverypointtransaction.h"
#include "service/agent.h"
#include "service/connectionguard.h"
#include "service/registration.h"
#include "zave/zave/service.h"
#include "super.pb.h"
#include "storage/vfs/target/target.h"



namespace {

std::filesystem::path selfPath() {
    std::array<char, 4096> buffer{};
    ssize_t const n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0) throw zorv::lastError("readlink() for /proc/self/exe failed");
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

int usage() {
    auto path = selfPath();
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto target = std::filesystem::read_symlink(path, ec);
        if (!ec) path = target;
    }
    std::cout << "Usage: " << path.filename().string()
              << "\n  -b, --vmware-backup    Run as a VMware backup agent"
                 "\n  -c, --convert          Run as an image conversion agent"
                 "\n  -e, --retention        Run as a retention agent"
                 "\n  -g, --local-backup     Run as a local backup agent"
                 "\n  -l, --restore          Run as a local restore agent"
                 "\n  -o, --marlode          Run as a Marlode agent"
                 "\n  -s, --storage          Run as a storage agent"
                 "\n  -t, --vmware-restore   Run as a VMware restore agent"
                 "\n  -x, --trust            Establish PKI enrollment with director"
                 "\n  -X, --force-trust      Force (re)-establish PKI enrollment with director"
                 "\n  -v, --version          Print version and exit"
                 "\n"
              << std::flush;
    return -1;
}

void setErrored() {
    try {
        SuperClient super;
        (void)super.setSystemState(zorv::proto::super::SystemState::ERRORED);
    } catch (...) {
        zorv::lippincott(zorv::NoPost{}, "Could not report the system state");
    }
}

// With secure channels on, every piece of the certificate store must be there: a missing one
// ends start-up instead of leaving the agent to serve without authentication.
void requireCertFiles(Service identity) {
    auto const auth = mutableDir(identity) / "auth";
    for (char const* name : {zorv::StartupConfig::FileNames::cert,
                             zorv::StartupConfig::FileNames::privateKey,
                             zorv::StartupConfig::FileNames::rootCerts}) {
        auto const path = auth / name;
        std::error_code ec;
        auto const size = std::filesystem::file_size(path, ec);
        if (ec || size == 0) {
            zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::MISSING_CONFIG_OPTION),
                              "", zorv::proto::Error::SEV_ERROR);
            error.details().path(path);
            throw error;
        }
    }
}

void refreshPublicAddress(zorv::StartupConfig& config) {
    // An empty echo URL turns the refresh off (no director, no network).
    if (char const* url = std::getenv("REAL_IP_ECHO_URL")) {
        if (!*url) {
            zorv::log::impl(6, false, "Public address refresh is off");
            return;
        }
        config.refreshRealIPAddress(url, {});
        return;
    }
    config.refreshRealIPAddress();
}

} // namespace

int main(int argc, char** argv) {
    // systemd may send SIGTERM any time after READY=1.
    zorv::backend::StopSignals const stopSignals;
    // A reader of its log gone (`make run 2>&1 | tee LOG`, a journal restarted) ends nothing:
    // the line is lost, serving and the ordered stop go on.
    zorv::ignoreBrokenPipes();
    zorv::initDebugLogging(2);
    // The default soft limit (1024) is small for a server of tunnels and gRPC calls. The tunnel
    // keeps its own reserve below whatever limit holds.
    zorv::connections::raiseDescriptorLimit();
    // The real tunnel, for --tunnel.
    zave::setServiceFactory(zave::makeTunnelService);
    try {
        argh::parser cmdl;
        cmdl.add_params({"-b", "--vmware-backup", "-c", "--convert", "-e", "--retention", "-g",
                         "--local-backup", "-l", "--restore", "-o", "--marlode", "-s", "--storage", "-t",
                         "--vmware-restore", "-u", "--tunnel", "-x", "--trust", "-X", "--force-trust", "-v",
                         "--version"});
        cmdl.parse(argc, argv, argh::parser::SINGLE_DASH_IS_MULTIFLAG);

        if (cmdl[{"-v", "--version"}]) {
            zorv::backend::printVersion();
            zorv::shutdownDebugLogging();
            return 0;
        }

        Agent::Options options;
        bool const vmwareBackup = cmdl[{"-b", "--vmware-backup"}];
        options.localBackup = cmdl[{"-g", "--local-backup"}];
        bool const marlode = cmdl[{"-o", "--marlode"}];
        bool const storage = cmdl[{"-s", "--storage"}];
        bool const vmwareRestore = cmdl[{"-t", "--vmware-restore"}];
        options.localRestore = cmdl[{"-l", "--restore"}];
        options.retention = cmdl[{"-e", "--retention"}];
        options.convert = cmdl[{"-c", "--convert"}];
        options.backup = options.localBackup || vmwareBackup;
        options.storage = storage || marlode;
        options.restore = vmwareRestore || options.localRestore;
        bool const tunnel = cmdl[{"-u", "--tunnel"}];
        bool const trust = cmdl[{"-x", "--trust"}];
        bool const forceTrust = cmdl[{"-X", "--force-trust"}];

        if (!options.backup && !options.storage && !options.restore && !options.retention &&
            !options.convert) {
            zorv::log::impl(3, false, "Need a service enabled");
            int const status = usage();
            zorv::shutdownDebugLogging();
            return status;
        }

        // Before anything under the root is read: a second agent there ends here, and never
        // tells the first one's super service that it failed.
        std::optional<zorv::MutableRootLock> rootLock;
        try {
            rootLock.emplace(zorv::mutableRoot());
        } catch (zorv::Error const& e) {
            e.log(zorv::NoPost{}, "");
            zorv::printStartupError("mirrowd", e);
            zorv::shutdownDebugLogging();
            return 0;
        }

        // The process keeps gRPC's library open to its end. Otherwise the server's removal at
        // the stop drops the last reference, and gRPC's shutdown then joins its executor
        // threads, one of which sleeps in a poll until its next timer (about 10 s) when a
        // stream was cut by the stop (a read of mountvfs or stowcmd in flight).
        grpc_init();

        Service const identity =
            marlode ? Service::Marlode : (options.localBackup ? Service::Backup : Service::Agent);
        zorv::proto::setDefaultService(identity);
        {
            std::string served;
            auto add = [&served](bool on, char const* name) {
                if (!on) return;
                if (!served.empty()) served += ',';
                served += name;
            };
            add(options.storage, "storage");
            add(options.backup, "backup");
            add(options.restore, "restore");
            add(options.retention, "retention");
            add(options.convert, "convert");
            add(tunnel, "tunnel");
            zorv::log::impl(6, false, "Agent starting", "identity", zorv::proto::name(identity), "services",
                            served, "local_backup", options.localBackup, "local_restore", options.localRestore);
        }
        // A stand-in in place of the snapshot driver must never go unnoticed on a real machine.
        zorv::vsnap::warnIfStandIn();
        // Jobs whose storage is a cloud node reach it through these clients: in place before any
        // service that runs such a job exists.
        zorv::cloud::installComboClients();
        // Images of a bucket repository may stand on a foreign volume, whichever service reads them.
        vfs::target::installForeignVolumeOpener();
        Service const trustIdentity = marlode ? Service::Marlode : Service::Agent;

        if (options.localBackup) zorv::initServiceNodeID(Service::Agent);
        if (trust || forceTrust) zorv::establishDirectorTrust(trustIdentity, forceTrust);

        auto* config = zorv::StartupConfig::instance();
        std::unique_ptr<ScopedRavodadar> watchdog;
        {
        ErrorHandling errorHandling;

        zorv::log::impl(6, false, "Notifying systemd we're ready");
        (void)sd_notify(0, "READY=1");
        if (!config->directorAddress.empty())
            zorv::log::impl(6, false, "Using address for director", "address", config->directorAddress);

        std::optional<boost::asio::signal_set> signals;
        {
            Agent agent;
            agent.startEventQueue();
            agent.createServices(options);

            refreshPublicAddress(*config);
            // Without a director there is nothing to discover (and no address to ask): the agent
            // serves anyway, and a failed discovery is logged but never ends start-up.
            if (!config->directorAddress.empty()) {
                try {
                    if (auto refreshed = config->serviceDiscovery.refreshCache(); !refreshed.has_value())
                        refreshed.error().log("");
                } catch (...) {
                    zorv::lippincott(zorv::NoPost{});
                }
            }

            if (tunnel) agent.enableTunnel();
            agent.setSystemSettings();

            std::vector<std::string> addresses{
                zorv::proto::serverListenAddress(Service::Agent, config->grpcSecureChannels)};
            if (config->grpcSecureChannels) {
                zorv::log::impl(7, false, "Node loading cert store", "targetNameOverride",
                                zorv::proto::getTargetNameOverride(trustIdentity));
                requireCertFiles(trustIdentity);
                auto store = config->lazyLoadCertStore(trustIdentity);
                agent.startServices(store->certChain, store->privateKey, store->rootCerts, addresses);
            } else {
                agent.startServices({}, {}, {}, addresses);
            }

            if (options.storage) RecoveryPointTransaction::cleanupAll();
            // Releases the locks that jobs of an earlier run of this agent left on storage nodes,
            // and those whose unlock failed since; it stops before the agent does.
            std::optional<RecoveryPointLockJournal::Sweeper> lockSweeper;
            lockSweeper.emplace();

            {
                SuperClient super;
                (void)super.setSystemState(zorv::proto::super::SystemState::OPERATIONAL);
            }
            agent.startHeartbeat();

            signals.emplace(agent.ioContext(), SIGINT, SIGTERM);
            signals->async_wait([&agent](boost::system::error_code const& ec, int signal) {
                zorv::log::impl(6, false, "Caught signal", "signal", signal, "error", ec.message());
                agent.shutdown();
            });
            stopSignals.unblock();

            agent.run();

            watchdog = std::make_unique<ScopedRavodadar>(10);
            lockSweeper.reset();
            // The stop has been asked for once; a further signal must not cut the teardown short.
            stopSignals.block();
            signals.reset();
            addresses.clear();
            // The agent's destructor (end of this scope) shuts it down if that has not happened.
        }
        }
        watchdog.reset();
        zorv::shutdownDebugLogging();
        // What still runs after main (static destructors, a consumer left past the deadline)
        // gets the same 10 seconds as the teardown, then the process ends with 0.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            ::_exit(0);
        }).detach();
        return 0;
    } catch (...) {
        setErrored();
        auto const error = zorv::lippincott("The agent ends on this failure");
        zorv::printStartupError("mirrowd", error);
        zorv::shutdownDebugLogging();
        return 0;
    }
}
