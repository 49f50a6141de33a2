// Every service's stub and async service classes compile and register; one real call on
// loopback checks the method path and the shared health-check messages.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <tuple>
#include <type_traits>

#include "backup.grpc.pb.h"
#include "ca.grpc.pb.h"
#include "consolidate.grpc.pb.h"
#include "convert.grpc.pb.h"
#include "director.grpc.pb.h"
#include "eventqueue.grpc.pb.h"
#include "hyperv.grpc.pb.h"
#include "machine.grpc.pb.h"
#include "maintenance.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "ravel.grpc.pb.h"
#include "refresh.grpc.pb.h"
#include "replication.grpc.pb.h"
#include "repository.grpc.pb.h"
#include "restore.grpc.pb.h"
#include "retention.grpc.pb.h"
#include "scheduler.grpc.pb.h"
#include "storage.grpc.pb.h"
#include "storagenode.grpc.pb.h"
#include "super.grpc.pb.h"
#include "vddk.grpc.pb.h"
#include "vfs.grpc.pb.h"
#include "vmware.grpc.pb.h"
#include "zave.grpc.pb.h"
#include "zbk.grpc.pb.h"

namespace {

namespace zp = zorv::proto;

// Every service but Storage, which the test serves synchronously below.
using AsyncServices =
    std::tuple<zp::backup::Backup, zp::restore::Restore, zp::maintenance::Maintenance,
               zp::retention::Retention, zp::consolidate::Consolidate,
               zp::replication::Replication, zp::repository::Repository, zp::refresh::Refresh,
               zp::storagenode::StorageNode, zp::machine::Machine, zp::monitor::Monitor,
               zp::super::Super, zp::director::Director, zp::scheduler::Scheduler, zp::ca::CA,
               zp::eventqueue::Dispatch, zave::proto::Vuro, zp::vmware::VSphere,
               zp::hyperv::HyperV, zp::vddk::VDDK, zp::convert::Convert, zp::zbk::ZBK,
               zp::vfs::VFS, zp::ravel::Ravel>;

// Turns a tuple of services into the tuple of their AsyncService classes: tuple<A, B> becomes
// tuple<A::AsyncService, B::AsyncService>. The primary template has no body, so an argument that
// is not a tuple fails to compile.
template <typename Tuple> struct AsyncOf;
template <typename... S> struct AsyncOf<std::tuple<S...>> {
    using type = std::tuple<typename S::AsyncService...>;
};

// The streaming shapes that callers depend on.
using JobReader = std::unique_ptr<grpc::ClientReader<zp::job::Job>>;
// These checks run at compile time. decltype does not evaluate the call, so the null context is
// not used. A ClientReader as the result means one request and a stream of jobs back; changing the
// call to a plain reply would break the build here.
static_assert(std::is_same_v<decltype(std::declval<zp::replication::Replication::Stub&>().Replicate(
                                 nullptr, zp::replication::StartRequest{})),
                             JobReader>);
static_assert(std::is_same_v<decltype(std::declval<zp::consolidate::Consolidate::Stub&>().Consolidate(
                                 nullptr, zp::consolidate::StartRequest{})),
                             JobReader>);
// A call in which both sides stream takes only the context; requests and responses then pass
// through the returned object.
static_assert(std::is_same_v<decltype(std::declval<zp::storage::Storage::Stub&>().Write(nullptr)),
                             std::unique_ptr<grpc::ClientReaderWriter<zp::storage::WriteRequest,
                                                                      zp::storage::WriteResponse>>>);
static_assert(std::is_same_v<decltype(std::declval<zp::vddk::VDDK::Stub&>().IOCtl(nullptr)),
                             std::unique_ptr<grpc::ClientReaderWriter<zp::vddk::IOCtlRequest,
                                                                      zp::vddk::IOCtlResponse>>>);
// Here the client streams: the second pointer is for the single response, which the server gives
// after the last write.
static_assert(std::is_same_v<
              decltype(std::declval<zp::refresh::Refresh::Stub&>().SetStorageNodeRecoveryPoints(
                  nullptr, nullptr)),
              std::unique_ptr<grpc::ClientWriter<zp::refresh::SetStorageNodeRecoveryPoint>>>);

// Overrides the health check alone. The other methods keep the generated base behaviour, which
// answers UNIMPLEMENTED.
class HealthyStorage final : public zp::storage::Storage::Service {
    grpc::Status Check(grpc::ServerContext*, zp::HealthCheckRequest const*,
                       zp::HealthCheckResponse* response) override {
        response->set_status(zp::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
    }
};

TEST(Services, AllRegisterAndStorageAnswers) {
    // The services are declared before the builder and the server because registration keeps
    // pointers to them. Destruction runs in reverse order, so they outlive the server.
    AsyncOf<AsyncServices>::type async;
    HealthyStorage storage;
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one, so parallel test runs do not collide. The chosen
    // number is written to port when the server starts, which is why it is read after
    // BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The fold calls RegisterService once per tuple element. The elements are taken by reference,
    // since the address of a copy would dangle after the lambda returns.
    std::apply([&](auto&... service) { (builder.RegisterService(&service), ...); }, async);
    builder.RegisterService(&storage);
    // Async services need a completion queue, and it must be added before the server starts. No
    // async call is requested in this test, so it serves registration alone.
    auto cq = builder.AddCompletionQueue();
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(port, 0);

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    // The argument only carries its type; the service classes are empty shells around Stub and the
    // service classes. Creating a stub sends nothing, so this checks that every stub builds on the
    // channel.
    auto const expectStub = [&](auto service) {
        EXPECT_NE(decltype(service)::NewStub(channel), nullptr);
    };
    std::apply([&](auto... service) { (expectStub(service), ...); }, AsyncServices{});

    auto stub = zp::storage::Storage::NewStub(channel);
    grpc::ClientContext context;
    // Bounds the call, so a server that does not answer fails the test after 10 seconds and does
    // not hang it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    zp::HealthCheckResponse response;
    auto const status = stub->Check(&context, zp::HealthCheckRequest{}, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status(), zp::HealthCheckResponse::SERVING);

    // Method paths are built from these names.
    EXPECT_STREQ(zp::storage::Storage::service_full_name(), "zorv.proto.storage.Storage");
    EXPECT_STREQ(zp::replication::Replication::service_full_name(),
                 "zorv.proto.replication.Replication");
    EXPECT_STREQ(zave::proto::Vuro::service_full_name(), "zave.proto.Vuro");

    // The order matters: the server stops first, with calls still open after 5 seconds cancelled,
    // and then the queue is shut down. The queue must be drained until Next returns false before
    // it is destroyed.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    cq->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
    }
}

} // namespace
