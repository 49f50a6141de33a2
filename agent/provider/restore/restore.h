#pragma once

// The provider behind the Restore service: builds one restore job per Start from its target
// and queues it on the "RestoreJob" queue; Update reaches running VMware restores.

#include <memory>

#include "os/errors/expected.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"
#include "restore.pb.h"

// In the global namespace, as the job services expect their providers.
class RestoreProvider : public zorv::SimpleJobProvider<zorv::proto::restore::Config> {
public:
    explicit RestoreProvider(int concurrency);

    zorv::ex::expected<std::shared_ptr<zorv::Job>> start(
        zorv::proto::restore::StartRequest const& request);
    // An id that names no job of this provider is dropped; a malformed id raises the UUID
    // conversion error, which the Update RPC answers.
    void update(zorv::proto::restore::UpdateRequest const& request);
};
