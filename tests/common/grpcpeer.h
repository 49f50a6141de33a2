#pragma once

// A gRPC service of the test's own on a loopback port that records what reaches it: each
// request with its deadline and metadata. Scripted per method: a failure status, or silence
// until the client gives up.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "os/uuid.h"

namespace zorv::test {

struct RecordedCall {
    std::string rpc;
    std::shared_ptr<google::protobuf::Message> request;
    std::chrono::system_clock::time_point deadline;
    std::multimap<std::string, std::string> metadata;

    template <typename T>
    T const& as() const {
        auto const* p = dynamic_cast<T const*>(request.get());
        if (!p) throw std::runtime_error("unexpected request type for " + rpc);
        return *p;
    }
    std::string header(std::string const& key) const {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::string() : it->second;
    }
};

// The request as `context` brought it: its deadline and metadata.
template <typename Request>
RecordedCall recordedCall(grpc::ServerContext const* context, std::string const& rpc, Request const& request) {
    RecordedCall call{rpc, std::make_shared<Request>(request), context->deadline(), {}};
    for (auto const& [k, v] : context->client_metadata())
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return call;
}

class Recorder {
public:
    // Records the request, then answers as scripted: OK, the scripted failure, or nothing
    // until the client cancels (its deadline passes).
    template <typename Request>
    grpc::Status answer(grpc::ServerContext* context, std::string const& rpc,
                        Request const& request) {
        auto call = recordedCall(context, rpc, request);
        bool silent;
        grpc::Status status;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
            silent = m_silent;
            auto it = m_failures.find(rpc);
            if (it != m_failures.end()) status = it->second;
        }
        if (silent) {
            while (!context->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return grpc::Status::CANCELLED;
        }
        return status;
    }

    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    RecordedCall last() const {
        auto all = calls();
        if (all.empty()) throw std::runtime_error("no call reached the server");
        return all.back();
    }
    void fail(std::string const& rpc, grpc::Status status) {
        std::lock_guard lock(m_mutex);
        m_failures[rpc] = std::move(status);
    }
    void silence() {
        std::lock_guard lock(m_mutex);
        m_silent = true;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    void unfail(std::string const& rpc) {
        std::lock_guard lock(m_mutex);
        m_failures.erase(rpc);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedCall> m_calls;
    std::map<std::string, grpc::Status> m_failures;
    bool m_silent = false;
};

// One unary handler that records and answers with the member `reply` (a Response).
#define ZORV_RECORDED_UNARY(RPC, Request, Response, reply)                                     \
    grpc::Status RPC(grpc::ServerContext* context, Request const* request, Response* out)      \
        override {                                                                             \
        auto status = recorder.answer(context, #RPC, *request);                                \
        if (status.ok()) *out = reply;                                                         \
        return status;                                                                         \
    }

// The services on 127.0.0.1 at a free port, for the life of the object.
class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<grpc::Service*> const& services) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
        for (auto* service : services) builder.RegisterService(service);
        m_server = builder.BuildAndStart();
        if (!m_server) throw std::runtime_error("loopback gRPC server did not start");
        m_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port),
                                        grpc::InsecureChannelCredentials());
    }
    ~LoopbackServer() { stop(); }
    void stop() {
        if (m_server) m_server->Shutdown(std::chrono::system_clock::now());
        m_server.reset();
    }
    std::shared_ptr<grpc::Channel> channel() const { return m_channel; }
    // The channel that stays inside the process, as the agent reaches its own services.
    std::shared_ptr<grpc::Channel> inProcessChannel() {
        return m_server->InProcessChannel(grpc::ChannelArguments());
    }
    int port() const { return m_port; }
    grpc::Server& server() { return *m_server; }

private:
    int m_port = 0;
    std::unique_ptr<grpc::Server> m_server;
    std::shared_ptr<grpc::Channel> m_channel;
};

// The identity every client call carries; restores the knobs it touches.
class ClientIdentity {
public:
    ClientIdentity() {
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->realIPAddress = std::string();
        config->clientTimeouts.clear();
    }
    ~ClientIdentity() {
        auto* config = StartupConfig::instance();
        config->realIPAddress = std::string();
        config->clientTimeouts.clear();
    }
    UUID serviceNodeId() const { return StartupConfig::instance()->serviceNodeId; }
};

// gRPC carries a timeout rounded to a few significant digits; a loaded machine adds delay.
inline void expectDeadline(RecordedCall const& call, std::chrono::system_clock::time_point before,
                           std::chrono::seconds expected) {
    auto const slack = std::chrono::seconds(5) + expected / 100;
    EXPECT_GT(call.deadline, before + expected - slack) << call.rpc;
    EXPECT_LT(call.deadline, before + expected + slack) << call.rpc;
}

} // namespace zorv::test
