// The VFS browse service: lists directories, queries paths and streams files inside backup
// images held by this agent's storage nodes. Each image is opened once as a session (read
// through the agent's own Storage service, behind the block cache) and closed after it has
// been idle for five minutes.
#pragma once

#include <chrono>
#include <memory>
#include <tuple>

#include "os/uuid.h"
#include "vfs.grpc.pb.h"

namespace vfs {

// The path, image id and node id of a request, or the first of its five invalid_argument errors.
template <typename Request>
std::tuple<std::string, zorv::UUID, zorv::UUID> parseRequest(Request const& request);

class Service : public zorv::proto::vfs::VFS::Service {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds IdleLimit{300};

    // The prune period is a parameter only so that tests need not wait five minutes.
    explicit Service(std::chrono::milliseconds prunePeriod = IdleLimit);
    ~Service() override;
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;

    grpc::Status List(grpc::ServerContext* context, zorv::proto::vfs::ListRequest const* request,
                      zorv::proto::vfs::ListResponse* response) override;
    grpc::Status Query(grpc::ServerContext* context, zorv::proto::vfs::QueryRequest const* request,
                       zorv::proto::vfs::QueryResponse* response) override;
    grpc::Status Read(grpc::ServerContext* context, zorv::proto::vfs::ReadRequest const* request,
                      grpc::ServerWriter<zorv::proto::vfs::ReadResponse>* writer) override;
    grpc::Status Check(grpc::ServerContext* context, zorv::proto::HealthCheckRequest const* request,
                       zorv::proto::HealthCheckResponse* response) override;

    // Closes the sessions idle for more than the limit at `now`; what the timer runs.
    void prune(Clock::time_point now);
    std::size_t sessionCount() const;
    // How many prunes the timer has run.
    std::size_t pruneRuns() const;

    struct Detail;

private:
    std::unique_ptr<Detail> detail_;
};

}  // namespace vfs
