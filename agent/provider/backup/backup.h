#pragma once

// The provider behind the Backup job service. It runs no job itself: a Start request is
// brought to the current request form and handed to the first child provider that takes it
// (local volumes, vSphere machines); List, Query, Cancel and shutdown reach every child.
// Children are shared, so that one removed by a concurrent Start stays alive while a routing
// step or an aggregate still uses it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "backup.pb.h"
#include "provider/backup/backupproviderbase.h"
#include "provider/jobs/jobprovider.h"

// The backup child for the machine's own volumes. The job it queues comes from its factory,
// which builds the local backup job for a request, progress policy, job id and source.
class LocalBackupProvider : public BackupProviderBase {
public:
    struct BackupSource {
        zorv::UUID machineId;
        std::string hostName;
        std::string machineName() const { return hostName; }
        std::string debugString() const;
    };
    using JobFactory = MakeJob<zorv::Job, BackupSource>;
    // The job's own last check before it is queued (true: queue it).
    using JobPrecheck = std::function<bool(zorv::Job&)>;

    LocalBackupProvider(int concurrency, JobFactory factory, JobPrecheck precheck = {});

    bool canHandle(StartRequest const& request) const override;
    zorv::ex::expected<JobPtr> start(StartRequest const& request) override;

private:
    JobFactory m_factory;
    JobPrecheck m_precheck;
};

template <>
zorv::ex::expected<LocalBackupProvider::BackupSource>
BackupProviderBase::backupSourceFromRequest<LocalBackupProvider::BackupSource>(StartRequest const& request);

class BackupProvider : public zorv::JobProvider<zorv::proto::backup::Config> {
public:
    using StartRequest = zorv::proto::backup::StartRequest;
    using ChildPtr = std::shared_ptr<BackupProviderBase>;
    // Makes a child with the given queue concurrency; empty: that kind is not built here.
    using ChildFactory = std::function<ChildPtr(int concurrency)>;
    struct ChildFactories {
        ChildFactory local;
        ChildFactory vmware;
    };

    explicit BackupProvider(ChildFactories factories = {});
    ~BackupProvider() override;

    zorv::ex::expected<JobPtr> start(StartRequest const& request);
    void stopQueue() override;
    bool wait(Deadline const& deadline) override;
    void removeFromQueue(zorv::UUID const& id) override;
    std::vector<JobPtr> jobs() const override;

    // The children as they are now, local first.
    std::vector<ChildPtr> children() const;

private:
    void createChildProviders();
    void reconcile(std::type_index kind, bool enabled, ChildFactory const& factory,
                   char const* concurrencyKey, int defaultConcurrency, zorv::proto::backup::Config const& settings,
                   std::vector<ChildPtr>& removed);

    ChildFactories m_factories;
    mutable std::mutex m_childMutex;
    // In walking order: the local child before the VMware child.
    std::vector<std::pair<std::type_index, ChildPtr>> childProviders;
};

// Which slot a child fills, for the children made by factories.
struct LocalBackupSlot {};
struct VMwareBackupSlot {};
