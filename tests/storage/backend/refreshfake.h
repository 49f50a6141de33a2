// The director's Refresh service on loopback, for the reports a Backend sends about its
// recovery points; the client's endpoint is pointed at it for the fixture's lifetime.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/closedport.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "refresh.grpc.pb.h"
#include "tempdir.h"

namespace zorv::storage::test {

class FakeRefresh final : public proto::refresh::Refresh::Service {
public:
    grpc::Status SetStorageNodeRecoveryPoints(grpc::ServerContext*,
                                              grpc::ServerReader<proto::refresh::SetStorageNodeRecoveryPoint>* reader,
                                              proto::refresh::SetStorageNodeRecoveryPointsResponse*) override {
        std::lock_guard lock(mutex);
        proto::refresh::SetStorageNodeRecoveryPoint message;
        while (reader->Read(&message)) messages.push_back(message);
        return grpc::Status::OK;
    }

    std::vector<proto::refresh::SetStorageNodeRecoveryPoint> received() {
        std::lock_guard lock(mutex);
        return messages;
    }

    std::mutex mutex;
    std::vector<proto::refresh::SetStorageNodeRecoveryPoint> messages;
};

// Points the Refresh client at loopback: at a running fake service, or (listen = false) at a
// port held bound without a listener, so that a call is refused at once.
class RefreshEndpoint {
public:
    explicit RefreshEndpoint(bool listen = true) {
        ::setenv("__ZORV_MUTABLE_ROOT", root.path().c_str(), 1);
        auto* config = StartupConfig::instance();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        if (config->serviceNodeId == UUID::null) config->serviceNodeId = UUID::random();
        if (listen) {
            grpc::ServerBuilder builder;
            builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
            builder.RegisterService(&service);
            server = builder.BuildAndStart();
            EXPECT_TRUE(server && port > 0);
        } else {
            closed.emplace();
            port = closed->port();
        }
        ::setenv("__ZORV_REFRESH_PORT", std::to_string(port).c_str(), 1);
        proto::clearChannelCache();
    }
    ~RefreshEndpoint() {
        if (server) server->Shutdown();
        ::unsetenv("__ZORV_REFRESH_PORT");
        ::unsetenv("__ZORV_MUTABLE_ROOT");
        proto::clearChannelCache();
    }
    RefreshEndpoint(RefreshEndpoint const&) = delete;
    RefreshEndpoint& operator=(RefreshEndpoint const&) = delete;

    zorv::test::TempDir root;
    FakeRefresh service;
    std::unique_ptr<grpc::Server> server;
    std::optional<zorv::test::ClosedPort> closed;
    int port = 0;
};

}  // namespace zorv::storage::test
