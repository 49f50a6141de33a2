#pragma once

// The Machine service: this machine's disks, version and configuration, the log level and
// update channel, updates, decommissioning and shutdown through the super service, and the
// site-leader assignment handed to the agent core.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "hardware.pb.h"
#include "machine.grpc.pb.h"
#include "os/sysinfo.h"
#include "os/uuid.h"

// In the global namespace: the statistics keys of its calls are "MachineService::...".
class MachineService : public zorv::proto::machine::Machine::Service,
                       public std::enable_shared_from_this<MachineService> {
public:
    struct SiteLeaderInfo {
        zorv::UUID serviceNodeId;
        std::vector<std::string> addresses;
    };

    MachineService();
    ~MachineService() override;

    // Raised on a thread of its own for each accepted AssignSiteLeader; slots handle their own
    // failures and may run concurrently.
    boost::signals2::signal<void(SiteLeaderInfo const&)> siteLeaderAssigned;

    grpc::Status ListDisks(grpc::ServerContext* context, zorv::proto::machine::ListDisksRequest const* request,
                           zorv::proto::machine::ListDisksResponse* response) override;
    grpc::Status ProductVersion(grpc::ServerContext* context,
                                zorv::proto::machine::ProductVersionRequest const* request,
                                zorv::proto::machine::ProductVersionResponse* response) override;
    grpc::Status Decommission(grpc::ServerContext* context, zorv::proto::machine::DecommissionRequest const* request,
                              zorv::proto::machine::DecommissionResponse* response) override;
    grpc::Status GetStatus(grpc::ServerContext* context, zorv::proto::machine::GetStatusRequest const* request,
                           zorv::proto::machine::GetStatusResponse* response) override;
    grpc::Status GetConfig(grpc::ServerContext* context, zorv::proto::machine::GetConfigRequest const* request,
                           zorv::proto::machine::GetConfigResponse* response) override;
    grpc::Status SetConfig(grpc::ServerContext* context, zorv::proto::machine::SetConfigRequest const* request,
                           zorv::proto::machine::SetConfigResponse* response) override;
    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const* request,
                       zorv::proto::HealthCheckResponse* response) override;
    grpc::Status CheckUpdates(grpc::ServerContext* context, zorv::proto::machine::CheckUpdatesRequest const* request,
                              zorv::proto::machine::CheckUpdatesResponse* response) override;
    grpc::Status DownloadUpdates(grpc::ServerContext* context,
                                 zorv::proto::machine::DownloadUpdatesRequest const* request,
                                 zorv::proto::machine::DownloadUpdatesResponse* response) override;
    grpc::Status ApplyUpdates(grpc::ServerContext* context, zorv::proto::machine::ApplyUpdatesRequest const* request,
                              zorv::proto::machine::ApplyUpdatesResponse* response) override;
    grpc::Status AssignSiteLeader(grpc::ServerContext* context,
                                  zorv::proto::machine::AssignSiteLeaderRequest const* request,
                                  zorv::proto::machine::AssignSiteLeaderResponse* response) override;
    grpc::Status SystemShutdown(grpc::ServerContext* context, zorv::proto::super::SystemShutdownRequest const* request,
                                zorv::proto::super::SystemShutdownResponse* response) override;
    grpc::Status Refresh(grpc::ServerContext* context, zorv::proto::machine::RefreshRequest const* request,
                         zorv::proto::machine::RefreshResponse* response) override;

    // Answers at once; a detached worker ("SupBundle") gathers the diagnostics into a ZIP
    // archive in a scratch directory, uploads it to the named Cloud Storage bucket and reports
    // the outcome as a CreateSupportBundleEvent.
    grpc::Status CreateSupportBundle(grpc::ServerContext* context,
                                     zorv::proto::machine::CreateSupportBundleRequest const* request,
                                     zorv::proto::machine::CreateSupportBundleResponse* response) override;
    void createSupportBundleWorker(zorv::proto::machine::CreateSupportBundleRequest const* request);

    // What a bundle gathers: the platform's items, then the agent's settings, service map and
    // crash directory. Virtual so that tests gather a list of their own.
    virtual std::vector<std::pair<std::string, std::string>> diagnosticList() const;
    std::vector<std::pair<std::string, std::string>> platformDiags() const;

    // Bundle workers are detached; shutdown stops them and waits for them here before static
    // objects go. A stopped worker ends at its next item or upload chunk, reporting failure.
    struct BundleWorkers {
        static void started();
        static void ended();
        static void stop();
        static bool stopping();
        // False when the deadline passed with workers still running.
        static bool waitIdle(std::chrono::steady_clock::time_point deadline);
        static int running();
    };

    // Builds this machine's hardware report and hands it to the outgoing events.
    void sendMachineHardwareInfo();

    // The platform operations, each through a super-service client of its own.
    void decommission();
    void systemShutdown(zorv::proto::super::SystemShutdownRequest const& request);
    void applyUpdates(zorv::proto::machine::ApplyUpdatesRequest const* request);
    std::vector<zorv::super::PackageInfo> checkUpdates(zorv::proto::machine::CheckUpdatesRequest const* request);
    std::vector<zorv::super::PackageInfo> downloadUpdates(zorv::proto::machine::DownloadUpdatesRequest const* request);
    // Asks the Python gRPC helpers to dump their stacks, then gives them 5 seconds.
    virtual void dumpPythonGRPCStacks();
    void addCPUInfo(zorv::proto::hardware::Hardware& hardware);
};

namespace zorv::machine {
// The default level of a spdlog level list, as spdlog's level number: the last entry without
// a logger name; info when there is none or its name is unknown.
int defaultLogLevel(std::string const& levels);
} // namespace zorv::machine
