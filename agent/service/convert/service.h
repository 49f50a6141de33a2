// The Convert service: streams the copy of a source target's volume into a destination
// target, with progress and a final result of sizes and MD5 checksums; lists running
// conversions and cancels them all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "convert.grpc.pb.h"
#include "os/interruptible.h"

namespace convert {

class Service : public zorv::proto::convert::Convert::Service {
    struct State;

public:
    class Job {
    public:
        Job(Service& service, zorv::proto::convert::ConvertRequest const& request,
            grpc::ServerContext* context = nullptr);
        ~Job();
        Job(Job const&) = delete;
        Job& operator=(Job const&) = delete;

        zorv::proto::convert::Job toMessage() const;
        // Interrupts the conversion at its next checkpoint and ends its call, so that a stream
        // write to a caller that stopped reading returns too; false, doing nothing, for one that
        // has settled. Under the state's mutex.
        bool cancel();
        // Past its last way back (the data all written): from here the conversion completes and
        // answers as it ends, whatever cancel comes. False when a cancel came first.
        bool settle();

        std::shared_ptr<zorv::Interruptible> token;
        zorv::Interruptible::Scope scope;
        zorv::proto::convert::ConvertRequest request;
        zorv::proto::convert::ConvertResponse response;
        // Shared with the service: a conversion that outlives it (held by a source that never
        // answers) still finds its bookkeeping.
        std::shared_ptr<State> state;
        grpc::ServerContext* context = nullptr;
        // Under the state's mutex.
        bool cancelled = false;
        bool settled = false;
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

    // Cancels the running conversions and waits until they have ended, the deadline has passed
    // or `abandon` says so; new conversions are still served.
    zorv::proto::convert::CancelAllResponse cancelAll(
        std::chrono::system_clock::time_point deadline = std::chrono::system_clock::now() + std::chrono::seconds(60),
        std::function<bool()> const& abandon = {});
    // The agent's stop: refuses new conversions from here on and cancels the running ones at
    // once, without waiting.
    void beginShutdown();
    // True once no conversion runs; false at the deadline.
    bool waitIdle(std::chrono::system_clock::time_point deadline);

private:
    void cancelRunning(std::unique_lock<std::mutex> const& lock);

    std::shared_ptr<State> state_;
};

}  // namespace convert
