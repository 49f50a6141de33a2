#include "service/consolidate.h"

#include "provider/jobs/job.h"

ConsolidateService::ConsolidateService(StorageProvider& storageProvider)
    : JobService(storageProvider, zorv::Job::concurrencyCountByJobType("consolidate", 1)) {}

grpc::Status ConsolidateService::Consolidate(grpc::ServerContext* context,
                                             zorv::proto::consolidate::StartRequest const* request,
                                             grpc::ServerWriter<zorv::proto::job::Job>* writer) {
    // A job whose run fails ends FAILED and still answers OK: the caller reads the outcome
    // from the last job message on the stream.
    return zorv::serviceCall(
        context,
        [this, context, request, writer] {
            // A start as Start's: it rewrites the images of the node the request names.
            zorv::requireMachineAuthority(*context, "Consolidate.Consolidate", zorv::MachineCall::Scheduled);
            zorv::runStreamed(provider(), *request, *writer);
        },
        zorv::Details(),
        zorv::source_location{"agent/service/consolidate", "Consolidate", 21});
}
