#include "service/replication.h"

grpc::Status ReplicationService::Replicate(grpc::ServerContext* context,
                                           zorv::proto::replication::StartRequest const* request,
                                           grpc::ServerWriter<zorv::proto::job::Job>* writer) {
    // A job that fails ends FAILED and the call still answers OK: the caller reads the outcome
    // from the job's last message on the stream.
    return zorv::serviceCall(
        context,
        [this, context, request, writer] {
            // A start as Start's: it copies between the nodes the request names.
            zorv::requireMachineAuthority(*context, "Replication.Replicate", zorv::MachineCall::Scheduled);
            zorv::runStreamed(provider(), *request, *writer);
        },
        zorv::Details(),
        zorv::source_location{"agent/service/replication", "Replicate", 15});
}
