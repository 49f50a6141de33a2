// The Convert service: streams the copy of a source target's volume into a destination
// target, with progress and a final result of sizes and MD5 checksums; lists running
// conversions and cancels them all.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "convert.grpc.pb.h"
#include "os/interruptible.h"

namespace convert {

class Service : public zorv::proto::convert::Convert::Service {
public:
    class Job {
    public:
        Job(Service& service, zorv::proto::convert::ConvertRequest const& request);
        ~Job();
        Job(Job const&) = delete;
        Job& operator=(Job const&) = delete;

        zorv::proto::convert::Job toMessage() const;

        std::shared_ptr<zorv::Interruptible> token;
        zorv::Interruptible::Scope scope;
        zorv::proto::convert::ConvertRequest request;
        zorv::proto::convert::ConvertResponse response;
        Service& service;
    };

    // Conversions make and read images whose chain ends in a foreign volume: the engine gets
    // the opener of such volumes with the service.
    Service();
    ~Service() override;

    grpc::Status Convert(grpc::ServerContext* context, zorv::proto::convert::ConvertRequest const* request,
                         grpc::ServerWriter<zorv::proto::convert::ConvertResponse>* writer) override;
    grpc::Status CancelAll(grpc::ServerContext* context, zorv::proto::convert::CancelAllRequest const* request,
                           zorv::proto::convert::CancelAllResponse* response) override;
    grpc::Status List(grpc::ServerContext* context, zorv::proto::convert::ListRequest const* request,
                      zorv::proto::convert::ListResponse* response) override;

    zorv::proto::convert::CancelAllResponse cancelAll();

private:
    mutable std::mutex mutex_;
    std::set<Job*> jobs_;
    bool shuttingDown_ = false;
};

}  // namespace convert
