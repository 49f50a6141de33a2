#pragma once

// The Replication job service: the generic job RPCs over the replication provider, and the
// streaming Replicate call, which runs the check and its jobs on the calling thread and writes
// every job message to the stream.

#include "provider/replication/replication.h"
#include "replication.grpc.pb.h"
#include "service/jobservice.h"

class ReplicationService : public JobService<ReplicationProvider, zorv::proto::replication::Replication> {
public:
    grpc::Status Replicate(grpc::ServerContext* context, zorv::proto::replication::StartRequest const* request,
                           grpc::ServerWriter<zorv::proto::job::Job>* writer) override;
};
