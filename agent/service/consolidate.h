#pragma once

// The Consolidate job service: the generic job RPCs over the consolidation provider, and the
// streaming Consolidate call, which runs one job on the calling thread and writes every job
// message to the stream.

#include "consolidate.grpc.pb.h"
#include "provider/maintenance/consolidate.h"
#include "service/jobservice.h"

class StorageProvider;

class ConsolidateService : public JobService<ConsolidateProvider, zorv::proto::consolidate::Consolidate> {
public:
    explicit ConsolidateService(StorageProvider& storageProvider);

    grpc::Status Consolidate(grpc::ServerContext* context, zorv::proto::consolidate::StartRequest const* request,
                             grpc::ServerWriter<zorv::proto::job::Job>* writer) override;
};
