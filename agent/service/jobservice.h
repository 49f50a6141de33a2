#pragma once

// The generic job service that serves the Start, List, Query, Update, Cancel, GetStatus,
// GetConfig, SetConfig and Check RPCs of one job family over its provider, in the frame of
// every gRPC handler (serviceCall).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include "common.pb.h"
#include "common/servicecall/servicecall.h"
#include "job.pb.h"
#include "os/errors/expected.h"
#include "os/errors/grpc_status.h"
#include "os/interruptible.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "service/callertrust.h"

namespace zorv {

namespace detail {

// The request and response types of a generated handler method.
template <typename>
struct RpcTypes;
template <typename C, typename Req, typename Resp>
struct RpcTypes<grpc::Status (C::*)(grpc::ServerContext*, Req const*, Resp*)> {
    using Request = Req;
    using Response = Resp;
};

} // namespace detail

#define ZORV_JOBSERVICE_LOCATION(method) \
    (::zorv::source_location{"agent/service/jobservice.h", method, __LINE__})

// Writes the job messages of a streamed run to its call. The job's own thread and a copying
// thread may both post, so writes to the one stream are serialised here.
class JobStreamWriter {
public:
    explicit JobStreamWriter(grpc::ServerWriter<proto::job::Job>& writer) : m_writer(writer) {}
    bool operator()(proto::job::Job const& message) {
        std::lock_guard lock(m_mutex);
        return m_writer.Write(message, grpc::WriteOptions());
    }

private:
    grpc::ServerWriter<proto::job::Job>& m_writer;
    std::mutex m_mutex;
};

// The handler body of a streaming Consolidate or Replicate call: runs the provider's jobs on
// this thread with every job message going to the stream; a failed run throws its error.
template <typename Provider, typename Request>
void runStreamed(Provider& provider, Request const& request,
                 grpc::ServerWriter<proto::job::Job>& writer) {
    JobStreamWriter stream(writer);
    auto result = provider.run(request, [&stream](proto::job::Job const& m) { return stream(m); });
    if (!result.has_value()) throw result.error();
}

} // namespace zorv

// In the global namespace, as the providers are: the service and thread names of the calls
// are read from "JobService<Provider, package::Service>::Method".
template <typename Provider, typename Service>
class JobService : public Service::Service {
    using Base = typename Service::Service;
    template <typename M>
    using Req = typename zorv::detail::RpcTypes<M>::Request;
    template <typename M>
    using Resp = typename zorv::detail::RpcTypes<M>::Response;

public:
    using StartRequest = Req<decltype(&Base::Start)>;
    using StartResponse = Resp<decltype(&Base::Start)>;
    using ListRequest = Req<decltype(&Base::List)>;
    using ListResponse = Resp<decltype(&Base::List)>;
    using QueryRequest = Req<decltype(&Base::Query)>;
    using QueryResponse = Resp<decltype(&Base::Query)>;
    using UpdateRequest = Req<decltype(&Base::Update)>;
    using UpdateResponse = Resp<decltype(&Base::Update)>;
    using CancelRequest = Req<decltype(&Base::Cancel)>;
    using CancelResponse = Resp<decltype(&Base::Cancel)>;
    using GetStatusRequest = Req<decltype(&Base::GetStatus)>;
    using GetStatusResponse = Resp<decltype(&Base::GetStatus)>;
    using GetConfigRequest = Req<decltype(&Base::GetConfig)>;
    using GetConfigResponse = Resp<decltype(&Base::GetConfig)>;
    using SetConfigRequest = Req<decltype(&Base::SetConfig)>;
    using SetConfigResponse = Resp<decltype(&Base::SetConfig)>;

    template <typename... Args>
    explicit JobService(Args&&... args) : m_provider(std::forward<Args>(args)...) {}

    Provider& provider() noexcept { return m_provider; }

    grpc::Status Start(grpc::ServerContext* context, StartRequest const* request,
                       StartResponse* response) override {
        return zorv::serviceCall(
            context,
            [this, context, request, response] {
                requireStartAuthority(*context, *request);
                auto result = m_provider.start(*request);
                if (!result.has_value()) throw result.error();
                if constexpr (requires { response->add_jobs(); }) {
                    for (auto const& job : result.value())
                        if (job) *response->add_jobs() = job->toMessage();
                } else {
                    if (auto const& job = result.value()) *response->mutable_job() = job->toMessage();
                }
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("Start"));
    }

    grpc::Status List(grpc::ServerContext* context, ListRequest const*,
                      ListResponse* response) override {
        return zorv::serviceCall(
            context,
            [this, response] {
                for (auto const& job : m_provider.jobs()) *response->add_jobs() = job->toMessage();
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("List"));
    }

    grpc::Status Query(grpc::ServerContext* context, QueryRequest const* request,
                       QueryResponse* response) override {
        return zorv::serviceCall(
            context,
            [this, request, response] {
                zorv::UUID const id(request->id());
                auto result = m_provider.query(id);
                if (!result.has_value()) {
                    zorv::Error error(result.error());
                    error.details().jobId(id);
                    throw error;
                }
                *response->mutable_job() = result.value()->toMessage();
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("Query"));
    }

    grpc::Status Update(grpc::ServerContext* context, UpdateRequest const* request,
                        UpdateResponse*) override {
        return zorv::serviceCall(
            context,
            [this, context, request] {
                requireAuthority(*context, "Update");
                if constexpr (requires { m_provider.update(*request); }) m_provider.update(*request);
                else (void)request;
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("Update"));
    }

    grpc::Status Cancel(grpc::ServerContext* context, CancelRequest const* request,
                        CancelResponse* response) override {
        return zorv::serviceCall(
            context,
            [this, context, request, response] {
                requireAuthority(*context, "Cancel");
                zorv::UUID const id(request->id());
                auto result = m_provider.cancel(id);
                if (!result.has_value()) {
                    zorv::Error error(result.error());
                    error.details().jobId(id);
                    throw error;
                }
                if (auto const& job = result.value()) *response->mutable_job() = job->toMessage();
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("Cancel"));
    }

    grpc::Status GetStatus(grpc::ServerContext* context, GetStatusRequest const*,
                           GetStatusResponse* response) override {
        return zorv::serviceCall(
            context, [response] { response->mutable_status()->set_state(zorv::proto::Status::HEALTHY); },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("GetStatus"));
    }

    grpc::Status GetConfig(grpc::ServerContext* context, GetConfigRequest const*,
                           GetConfigResponse* response) override {
        return zorv::serviceCall(
            context,
            [this, response] {
                std::unique_lock lock(m_provider.mutex);
                auto copy = m_provider.config;
                lock.unlock();
                *response->mutable_config() = std::move(copy);
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("GetConfig"));
    }

    grpc::Status SetConfig(grpc::ServerContext* context, SetConfigRequest const* request,
                           SetConfigResponse*) override {
        return zorv::serviceCall(
            context,
            [this, context, request] {
                requireAuthority(*context, "SetConfig");
                auto copy = request->config();
                std::lock_guard lock(m_provider.mutex);
                m_provider.config = std::move(copy);
            },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("SetConfig"));
    }

    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const*,
                       zorv::proto::HealthCheckResponse* response) override {
        return zorv::serviceCall(
            context, [response] { response->set_status(zorv::proto::HealthCheckResponse::SERVING); },
            zorv::Details(), ZORV_JOBSERVICE_LOCATION("Check"));
    }

private:
    // Every job family acts on the machine: backups read its disks, restores write onto them,
    // maintenance cleans its directories and drives its hypervisor, consolidation rewrites its
    // nodes' images, and replication and retention connect wherever their request says (with
    // this machine's certificate) to copy or delete recovery points. Only those that act on the
    // machine start, change, cancel or configure them.
    static void requireAuthority(grpc::ServerContext const& context, char const* method,
                                 zorv::MachineCall kind = zorv::MachineCall::Direct) {
        std::string_view const name = Service::service_full_name();
        std::string call(name.substr(name.rfind('.') + 1));
        call += '.';
        call += method;
        zorv::requireMachineAuthority(context, call, kind);
    }
    // A start the site leader's scheduler may make too. The one exception: the retention start
    // another machine's replication job sends after it copied a point to a cloud node, which
    // names that node and nothing else to work with (no policy, no time), so it only reports
    // the node's points; every other machine of the site may send it.
    static void requireStartAuthority(grpc::ServerContext const& context, StartRequest const& request) {
        if constexpr (std::string_view(Service::service_full_name()) == "zorv.proto.retention.Retention") {
            if (request.storage_node().has_zorv_cloud() && !request.has_policy() && !request.has_now()) return;
        } else {
            (void)request;
        }
        requireAuthority(context, "Start", zorv::MachineCall::Scheduled);
    }

    Provider m_provider;
};
