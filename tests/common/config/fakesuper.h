/*
 * Implements a gRPC service for tests with canned replies. Three handlers copy what they received
 * into public members, which a test reads once its call has returned; the others touch no shared
 * state and take no lock. A record holds the latest call alone, since the next call of the same
 * kind overwrites it.
 */
#pragma once

// The test's own super service: answers every call from fixed replies and records requests.

#include <mutex>

#include <grpcpp/grpcpp.h>

#include "super.grpc.pb.h"

namespace zorv::test {

class FakeSuper final : public zorv::proto::super::Super::Service {
public:
    // Guards the three records below. gRPC runs handlers on its own threads, so a test should hold
    // this mutex while it reads them.
    std::mutex mutex;
    zorv::proto::super::SystemShutdownRequest lastShutdown;
    std::string lastChannel;
    std::multimap<std::string, std::string> lastMetadata;

    grpc::Status GetUpdateChannel(grpc::ServerContext* ctx, zorv::proto::super::GetUpdateChannelRequest const*,
                                  zorv::proto::super::GetUpdateChannelResponse* r) override {
        std::lock_guard lock(mutex);
        // emplace on a multimap adds beside existing keys, so without this the metadata of earlier
        // calls would pile up.
        lastMetadata.clear();
        // Keys and values are views into the call's context and need not end in a NUL. They are
        // copied by length, because the context is gone after the call.
        for (auto const& [k, v] : ctx->client_metadata())
            lastMetadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        r->set_channel("stable");
        return grpc::Status::OK;
    }
    grpc::Status SetUpdateChannel(grpc::ServerContext*, zorv::proto::super::SetUpdateChannelRequest const* q,
                                  zorv::proto::super::SetUpdateChannelResponse*) override {
        std::lock_guard lock(mutex);
        lastChannel = q->channel();
        return grpc::Status::OK;
    }
    grpc::Status CheckUpdates(grpc::ServerContext*, zorv::proto::super::CheckUpdatesRequest const*,
                              zorv::proto::super::CheckUpdatesResponse* r) override {
        // Gives three packages in a fixed order: a at 1.a, b at 1.b and c at 1.c.
        for (auto name : {"a", "b", "c"}) {
            auto* p = r->add_packageinfo();
            p->set_name(name);
            p->set_version(std::string("1.") + name);
        }
        return grpc::Status::OK;
    }
    grpc::Status SystemShutdown(grpc::ServerContext*, zorv::proto::super::SystemShutdownRequest const* q,
                                zorv::proto::super::SystemShutdownResponse*) override {
        std::lock_guard lock(mutex);
        lastShutdown = *q;
        return grpc::Status::OK;
    }
    grpc::Status SetSystemState(grpc::ServerContext*, zorv::proto::super::SetSystemStateRequest const*,
                                zorv::proto::super::SetSystemStateResponse* r) override {
        r->set_state(zorv::proto::super::UPDATING);
        return grpc::Status::OK;
    }
    grpc::Status GetSystemSetting(grpc::ServerContext*, zorv::proto::super::GetSystemSettingRequest const*,
                                  zorv::proto::super::GetSystemSettingResponse*) override {
        // The response stays untouched, so the client sees success with default field values.
        return grpc::Status::OK;
    }
    grpc::Status Mount(grpc::ServerContext*, zorv::proto::super::MountRequest const*,
                       zorv::proto::super::MountResponse*) override {
        // Gives tests a call that fails with a status code and message instead of a reply.
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such share");
    }
};

} // namespace zorv::test
