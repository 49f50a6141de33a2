#pragma once

// The replication job queue: the job of the oldest recovery point starts first, and a job never
// starts while another job of its endpoint copies to the same destination node.

#include <memory>
#include <vector>

#include "provider/jobs/jobqueue.h"

class ReplicationJobQueue : public zorv::JobQueue {
public:
    explicit ReplicationJobQueue(int count);

protected:
    std::vector<std::shared_ptr<zorv::Job>>::iterator nextJobLocked() override;
};
