// The agent's service table, the storage side of the agent and the kernel settings it asks the
// super service for.
//
// Service table: createServices enters every service the options ask for, in serving order;
// shutdownJobServices stops the job services in their fixed order. A service whose type this
// build lacks is named by notServed instead; when it lands, its line replaces the name:
//
//   auto backup = addService<JobService<BackupProvider, zorv::proto::backup::Backup>>();
//   shutdownJobService<JobService<BackupProvider, zorv::proto::backup::Backup>>(deadline, "backup");

#include <string>
#include <vector>

#include "common/config/config.h"
#include "client/grpc/superclient.h"
#include "os/env.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/sysinfo.h"
#include "backup.grpc.pb.h"
#include "maintenance.grpc.pb.h"
#include "provider/backup/backup.h"
#include "provider/localbackup/provider.h"
#include "provider/vmware/backup/provider.h"
#include "provider/maintenance/maintenance.h"
#include "provider/maintenance/retention.h"
#include "retention.grpc.pb.h"
#include "provider/restore/restore.h"
#include "provider/storage/storageprovider.h"
#include "service/agent.h"
#include "service/consolidate.h"
#include "service/convert/service.h"
#include "service/jobservice.h"
#include "service/machine.h"
#include "service/monitor.h"
#include "service/replication.h"
#include "service/repository.h"
#include "service/storagenode.h"
#include "service/storage.h"
#include "service/zbk.h"
#include "vfs/service/service.h"
#include "restore.grpc.pb.h"
#include "super.pb.h"

void Agent::notServed(std::string const& what) {
    zorv::log::impl(4, false, "Not served by this build", "services", what);
}

void Agent::createServices(Options const& options) {
    std::vector<std::string> missing;

    if (options.storage) enableStorageService();

    if (options.backup) {
        // The local child queues the local backup job, the VMware child the vSphere machine backup.
        auto children = zorv::localbackup::childFactories();
        zorv::vmwarebackup::addVMwareChild(children);
        auto backup = addService<JobService<BackupProvider, zorv::proto::backup::Backup>>(std::move(children));
        {
            std::lock_guard lock(backup->provider().mutex);
            backup->provider().config.set_local_enabled(options.localBackup);
            backup->provider().config.set_vmware_enabled(true);
        }
        // Where VMware's leftover temporary directories are looked for: /tmp unless the setting
        // names another directory.
        auto temporary = zorv::getEnvVar("__ZORV_MAINTENANCE_TEMP_DIR");
        addService<JobService<MaintenanceProvider, zorv::proto::maintenance::Maintenance>>(
            zorv::Job::concurrencyCountByJobType("maintenance", 1),
            temporary && !temporary->empty() ? std::filesystem::path(*temporary) : std::filesystem::path("/tmp"));
    }
    if (options.restore) {
        auto restore = addService<JobService<RestoreProvider, zorv::proto::restore::Restore>>(
            zorv::Job::concurrencyCountByJobType("restore", 10));
        std::lock_guard lock(restore->provider().mutex);
        restore->provider().config.set_vmware_enabled(true);
        restore->provider().config.set_local_enabled(options.localRestore);
    }
    if (options.retention) {
        addService<JobService<RetentionProvider, zorv::proto::retention::Retention>>(
            zorv::Job::concurrencyCountByJobType("retention", 3));
    }

    enableMachineService();

    if (options.convert) {
        // convert::Service comes first, then the image-header queries.
        addService<convert::Service>();
        addService<zbk::Service>();
    }

    insertService(MonitorService::instance());

    if (!missing.empty()) {
        std::string names;
        for (auto const& name : missing) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        notServed(names);
    }
}

void Agent::shutdownJobServices(Deadline const& deadline) {
    // Conversions are cancelled first, at once, so that they end while the others wind down;
    // they are waited for last, within the same deadline.
    auto const conversions = service<convert::Service>();
    if (conversions) shutdownJobServiceImpl("convert", [&] { conversions->beginShutdown(); });
    // In order: backup, restore, retention, maintenance, replication, consolidation (whose
    // streamed jobs, like replication's, run on the callers' threads and must end before the
    // server stops).
    shutdownJobService<JobService<BackupProvider, zorv::proto::backup::Backup>>(deadline, "backup");
    shutdownJobService<JobService<RestoreProvider, zorv::proto::restore::Restore>>(deadline,
                                                                                        "restore");
    shutdownJobService<JobService<RetentionProvider, zorv::proto::retention::Retention>>(deadline, "retention");
    shutdownJobService<JobService<MaintenanceProvider, zorv::proto::maintenance::Maintenance>>(deadline,
                                                                                              "maintenance");
    shutdownJobService<ReplicationService>(deadline, "replication");
    shutdownJobService<ConsolidateService>(deadline, "consolidate");
    if (conversions && !conversions->waitIdle(deadline))
        zorv::log::impl(4, false, "Conversions still running at the shutdown deadline");
}

void Agent::enableStorageService() {
    // The Storage service makes the provider and owns it (the node list is loaded and
    // provisioned by the provider's start-up task); the agent keeps a weak reference, to shut it
    // down after the server has stopped. The other storage-side services take the same one.
    auto storage = addService<StorageService>(&m_ioContext);
    m_storageProvider = storage->storageProvider();
    // In order, over the provider, after Storage: Repository, Consolidate, StorageNode, then the
    // Replication job service and the VFS browse service.
    auto provider = m_storageProvider.lock();
    addService<RepositoryService>(*provider);
    addService<ConsolidateService>(*provider);
    addService<StorageNodeService>(*provider);
    addService<ReplicationService>();
    addService<vfs::Service>();
}

void Agent::shutdownStorageProvider() {
    auto provider = m_storageProvider.lock();
    if (!provider) return;
    zorv::log::impl(6, false, "Shutting down storage provider");
    provider->shutdown();
    m_heldStorageProvider.reset();
}

void Agent::enableMachineService() {
    auto machine = std::make_shared<MachineService>();
    auto connection = machine->siteLeaderAssigned.connect(
        [this, gate = m_slotGate](MachineService::SiteLeaderInfo const& info) {
            // Runs on the machine service's thread: the work goes to a tracked thread so that
            // shutdown can join it.
            std::shared_lock lock(gate->mutex);
            if (!gate->open) return;
            auto leader = info.serviceNodeId;
            auto addresses = info.addresses;
            startThread("SiteLeader", [this, leader, addresses] {
                onSiteLeaderAssigned(leader, addresses);
            });
        });
    m_siteLeaderSubscription = boost::signals2::scoped_connection(connection);
    insertService(machine);
}

void Agent::setSystemSettings() {
    try {
        SuperClient super;
        auto* config = zorv::StartupConfig::instance();
        long const bytes = config->valueFromConfigKnobKey<long>(
            config->systemSettings, "max_dirty_bytes", zorv::super::SystemSettingDefaults::maxDirtyBytes,
            "Maximum Linux Kernel Memory dirty bytes");
        long const ratio = config->valueFromConfigKnobKey<long>(
            config->systemSettings, "max_dirty_ratio", zorv::super::SystemSettingDefaults::maxDirtyRatio,
            "Maximum Linux Kernel Memory dirty ratio");
        auto const [key, value] =
            zorv::agent::dirtyMemorySetting(bytes, ratio, zorv::systeminformation::physicalMemory());
        zorv::proto::super::SystemSetting setting;
        if (key == "proc_sys_vm_dirty_bytes") {
            zorv::log::impl(6, false, "Setting kernel dirty memory in bytes", "dirty_bytes", bytes);
        } else {
            zorv::log::impl(6, false, "Setting kernel dirty memory in percentage of memory", "percent", ratio);
        }
        setting.set_key(key);
        setting.set_value(value);
        auto sent = super.setSystemSetting(setting);
        if (!sent.has_value()) throw sent.error();
    } catch (...) {
        zorv::lippincott();
    }
}
