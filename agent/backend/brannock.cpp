// brannockd: the agent of cloud-provisioned machines. The same Agent as mirrowd with a fixed
// set of services (the storage side, replication, browsing, image queries, conversion, the
// monitor and the Ravel launch service), readiness told to systemd once the server listens,
// and an orderly stop on SIGINT or SIGTERM. Nobody is told of a failure but systemd: start-up
// and run-time failures exit with 1 so that Restart=on-failure works.

#include <signal.h>
#include <grpc/grpc.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include "backend/programversion.h"
#include "backend/stopsignals.h"
#include "client/cloud/comboclients.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/rootlock.h"
#include "os/startuperror.h"
#include "os/sysinfo.h"
#include "os/version.h"
#include "service/agent.h"
#include "service/connectionguard.h"
#include "service/convert/service.h"
#include "service/monitor.h"
#include "service/ravel/ravel.h"
#include "service/zbk.h"
#include "zorvex/terminate.h"
#include "storage/vfs/target/target.h"

namespace {

// With secure channels on, an empty certificate or key must end start-up: the server would
// otherwise serve without authentication.
void requireCertificate(zorv::StartupConfig::CertStore const& store) {
    auto const auth = mutableDir(Service::Agent) / "auth";
    auto missing = [&](char const* name) {
        zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::MISSING_CONFIG_OPTION), "",
                          zorv::proto::Error::SEV_ERROR);
        error.details().path(auth / name);
        return error;
    };
    if (store.certChain.empty()) throw missing(zorv::StartupConfig::FileNames::cert);
    if (store.privateKey.empty()) throw missing(zorv::StartupConfig::FileNames::privateKey);
    if (store.rootCerts.empty()) throw missing(zorv::StartupConfig::FileNames::rootCerts);
}

} // namespace

int main(int argc, char** argv) {
    zorv::backend::StopSignals const stopSignals;
    // A reader of its standard error gone ends nothing: the line is lost, serving and the
    // ordered stop go on.
    zorv::ignoreBrokenPipes();
    // The process keeps gRPC's library open to its end. Otherwise the server's removal at the
    // stop drops the last reference, and gRPC's shutdown then joins its executor threads, one
    // of which sleeps in a poll until its next timer (about 10 s) when a stream was cut by the
    // stop (a read of mountvfs or stowcmd in flight).
    grpc_init();

    CLI::App app("Pellqyre Agent running in Brannock", "");
    zorv::initDebugLogging(2);
    try {
        app.add_flag_callback(
            "-v,--version",
            [] {
                zorv::backend::printVersion();
                throw CLI::Success();
            },
            "Get the version");
        app.add_flag_callback(
            "-d,--wait-for-debugger", [] { zorv::dbg::wait_for_debugger_attach(30); },
            "Wait for a debugger to attach");
        try {
            app.parse(argc, argv);
        } catch (CLI::ParseError const& e) {
            int const status = app.exit(e);
            zorv::shutdownDebugLogging();
            return status;
        }

        // The soft descriptor limit a service manager gives (1024 under systemd) is small for a
        // server: raised to the hard one, as the agent does.
        zorv::connections::raiseDescriptorLimit();
        // Before anything under the root is read: one agent per mutable root.
        zorv::MutableRootLock const rootLock(zorv::mutableRoot());
        zorv::proto::setDefaultService(Service::Agent);
        // Jobs whose storage is a cloud node reach it through these clients: in place before
        // anything is served.
        zorv::cloud::installComboClients();
        // Images of a bucket repository may stand on a foreign volume, whichever service reads them.
        vfs::target::installForeignVolumeOpener();
        auto* config = zorv::StartupConfig::instance();

        {
            Agent agent;
            // A shutdown the watchdog had to cut short did not end well: systemd must hear so.
            agent.setForcedExitStatus(1);
            // After the agent: destroyed before the io_context it waits on, on every way out.
            std::optional<boost::asio::signal_set> signals;
            agent.enableStorageService();
            std::weak_ptr<RavelService> const launches = agent.addService<RavelService>();
            agent.addService<zbk::Service>();
            agent.insertService(MonitorService::instance());
            std::weak_ptr<convert::Service> const conversions = agent.addService<convert::Service>();

            std::vector<std::string> const addresses{
                zorv::proto::serverListenAddress(Service::Agent, config->grpcSecureChannels)};
            if (config->grpcSecureChannels) {
                auto store = config->lazyLoadCertStore(Service::Agent);
                requireCertificate(*store);
                agent.startServices(store->certChain, store->privateKey, store->rootCerts, addresses);
            } else {
                agent.startServices({}, {}, {}, addresses);
            }

            signals.emplace(agent.ioContext(), SIGINT, SIGTERM);
            signals->async_wait([&agent, conversions, launches](boost::system::error_code const& ec, int signal) {
                zorv::log::impl(6, false, "Caught signal", "signal", signal, "error",
                                std::string(ec.category().name()) + ":" + std::to_string(ec.value()));
                // A launched program would otherwise hold its call, and the server's stop, for
                // as long as it runs.
                if (auto service = launches.lock()) service->stopAll();
                // Conversions are cancelled at once; the shutdown waits for them only within
                // its deadline.
                if (auto service = conversions.lock()) service->beginShutdown();
                agent.shutdown();
            });
            stopSignals.unblock();

            // One line for whoever started it by hand: the log may go to the journal.
            for (auto const& [address, bound] : agent.boundPorts()) {
                auto const colon = address.rfind(':');
                std::string const host = colon == std::string::npos ? address : address.substr(0, colon);
                std::fprintf(stderr, "brannockd is serving on %s:%d (%s)\n", host.c_str(), bound,
                             config->grpcSecureChannels ? "mutual TLS" : "insecure");
            }
            std::fflush(stderr);
            zorv::log::impl(6, false, "Notifying systemd we're ready");
            (void)sd_notify(0, "READY=1");

            agent.run();
            // Only the first signal is acted upon; later ones must not cut the teardown short.
            stopSignals.block();
            signals.reset();
        }
        zorv::shutdownDebugLogging();
        return 0;
    } catch (...) {
        auto const error = zorv::lippincott(zorv::NoPost{});
        zorv::printStartupError("brannockd", error);
        zorv::shutdownDebugLogging();
        return 1;
    }
}
