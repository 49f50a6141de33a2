#pragma once

// Retention of recovery points: the policy filter that marks the points a policy gives up,
// the job that deletes them on a storage node, the cloud-account job that only reports the
// machine's points to the director, and the provider behind the Retention service.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"
#include "repository.pb.h"
#include "retention.pb.h"
#include "storage.pb.h"

class StorageCombo;

namespace zorv::retention {

struct PointState {
    proto::repository::RecoveryPoint point;
    // 1: delete, 0: keep.
    std::uint32_t mark = 1;
};

// Keyed by creation time (whole seconds), oldest first. Of points created within one second
// only the one listed last takes part.
std::map<boost::posix_time::ptime, PointState> filterPointsViaRetentionPolicy(
    std::vector<proto::repository::RecoveryPoint> const& points,
    proto::retention::RetentionPolicy const& policy, boost::posix_time::ptime const& now);

// The endpoint's points on the node with only id and create_time; throws the listing's error.
std::vector<proto::repository::RecoveryPoint> getRecoveryPoints(StorageCombo& combo, UUID const& endpoint);

// Reports every point of the machine on the node to the director's refresh service. A failed
// report is logged; only a failed listing throws.
void postMachineRecoveryPointsRefresh(proto::storage::StorageNode const& node, UUID const& machine);

} // namespace zorv::retention

class RetentionJob : public zorv::Job {
public:
    RetentionJob(zorv::proto::retention::StartRequest const& request,
                 zorv::proto::job::UpdateConfig const& updateConfig);
    ~RetentionJob() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;
    zorv::ex::expected<void> run() override;

    zorv::proto::retention::StartRequest const& request() const { return m_request; }

private:
    zorv::proto::retention::StartRequest m_request;
};

class ZORVCloudRetentionJob : public zorv::Job {
public:
    ZORVCloudRetentionJob(zorv::proto::retention::StartRequest const& request,
                          zorv::proto::job::UpdateConfig const& updateConfig);
    ~ZORVCloudRetentionJob() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;
    zorv::ex::expected<void> run() override;

private:
    zorv::proto::retention::StartRequest m_request;
};

class RetentionProvider : public zorv::SimpleJobProvider<zorv::proto::retention::Config> {
public:
    explicit RetentionProvider(int concurrency);
    zorv::ex::expected<JobPtr> start(zorv::proto::retention::StartRequest const& request);

private:
    // Makes the running check and the queueing one step.
    std::mutex m_startMutex;
};
