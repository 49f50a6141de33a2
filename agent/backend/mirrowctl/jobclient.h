#pragma once

// The control tool's client of one job service: List, Cancel and Start, each a unary call
// whose failure comes back as the error. Include only where gRPC is used.

#include <chrono>
#include <memory>
#include <type_traits>
#include <vector>

#include "backup.grpc.pb.h"
#include "client/grpc/grpcclient.h"
#include "consolidate.grpc.pb.h"
#include "maintenance.grpc.pb.h"
#include "os/uuid.h"
#include "replication.grpc.pb.h"
#include "restore.grpc.pb.h"
#include "retention.grpc.pb.h"

namespace mirrowctl {

template <typename S>
class JobClient : public zorv::proto::GRPCClient<S> {
public:
    using Base = zorv::proto::GRPCClient<S>;
    using Stub = typename S::Stub;
    explicit JobClient(std::shared_ptr<grpc::ChannelInterface> channel) : Base(std::move(channel)) {}

    auto List() {
        using namespace std::chrono_literals;
        using Jobs = google::protobuf::RepeatedPtrField<zorv::proto::job::Job>;
        auto result = this->clientCall(&Stub::List, "list", 60s);
        if (!result) return zorv::ex::expected<Jobs>(result.error());
        return zorv::ex::expected<Jobs>(result->jobs());
    }

    zorv::ex::expected<zorv::proto::job::Job> Cancel(zorv::UUID const& job) {
        using namespace std::chrono_literals;
        auto result = this->clientCall(&Stub::Cancel, "cancel", 3min,
                                       [&](auto& request) { *request.mutable_id() = job; });
        if (!result) return result.error();
        return result->job();
    }

    template <typename Request>
    auto Start(Request const& start) {
        using namespace std::chrono_literals;
        auto result = this->clientCall(&Stub::Start, "start", 60s, start);
        if constexpr (std::is_same_v<S, zorv::proto::replication::Replication>) {
            using Jobs = google::protobuf::RepeatedPtrField<zorv::proto::job::Job>;
            if (!result) return zorv::ex::expected<Jobs>(result.error());
            return zorv::ex::expected<Jobs>(result->jobs());
        } else {
            if (!result) return zorv::ex::expected<zorv::proto::job::Job>(result.error());
            return zorv::ex::expected<zorv::proto::job::Job>(result->job());
        }
    }
};

template <typename Client>
std::vector<zorv::proto::job::Job> getJobs(Client& client) {
    auto jobs = client.List();
    if (!jobs) throw jobs.error();
    return {jobs->begin(), jobs->end()};
}

} // namespace mirrowctl
