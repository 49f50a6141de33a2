#pragma once

// The backup child for vSphere virtual machines: resolves the machine through the vSphere
// service, keeps one backup per machine, answers with the job at once and hands it, on a small
// dispatcher pool, to the incremental queue "BackupJob" or, when the machine has no recovery
// chain yet, to the full-backup queue "FVMBackJob".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "provider/backup/backup.h"
#include "vmware.pb.h"

namespace zorv {
class VMwareBackupJob;
}

class VMwareBackupProvider : public BackupProviderBase {
public:
    struct BackupSource {
        zorv::UUID machineId;
        zorv::UUID instanceId;
        std::string moid;
        std::string name;
        zorv::proto::vmware::Profile profile;

        bool isValid() const;
        // Holds no password.
        std::string debugString() const;
        std::string machineName() const { return name; }
    };

    explicit VMwareBackupProvider(int fullBackupConcurrency);
    ~VMwareBackupProvider() override;

    void stopQueue() override;
    bool wait(Deadline const& deadline) override;
    void removeFromQueue(zorv::UUID const& id) override;
    std::vector<JobPtr> jobs() const override;
    bool canHandle(StartRequest const& request) const override;
    zorv::ex::expected<JobPtr> start(StartRequest const& request) override;

    // Runs first in every dispatcher task; lets tests hold a task at its start.
    static void setDispatchHook(std::function<void()> hook);

    // The queues' sizes, waiting and running jobs counted.
    std::size_t incrementalQueueSize() const { return queue.size(); }
    std::size_t fullQueueSize() const { return fullQueue.size(); }

private:
    void dispatch(std::shared_ptr<zorv::VMwareBackupJob> const& job, StartRequest request);
    void forgetPending(zorv::UUID const& id);

    // Jobs Start returned that their dispatcher task has not yet queued or given up: listed by
    // jobs(), so that Query and Cancel find them from the first moment. A job leaves only
    // once a queue holds it. Its mutex is taken after the provider mutex, never before.
    mutable std::mutex pendingJobsMutex;
    std::map<zorv::UUID, std::shared_ptr<zorv::VMwareBackupJob>> pendingJobs;

    boost::asio::thread_pool pool{2};
    zorv::JobQueue fullQueue;
};

template <>
zorv::ex::expected<VMwareBackupProvider::BackupSource>
BackupProviderBase::backupSourceFromRequest<VMwareBackupProvider::BackupSource>(StartRequest const& request);

namespace zorv::vmwarebackup {
// The request in the protobuf JSON mapping (compact, defaults printed, enums as names,
// lowerCamelCase names); a failed conversion throws invalid_argument.
nlohmann::json toJSON(proto::backup::StartRequest const& request);
// The dispatcher's children: VMwareBackupProvider in the vmware slot, local as given.
void addVMwareChild(BackupProvider::ChildFactories& factories);
}  // namespace zorv::vmwarebackup
