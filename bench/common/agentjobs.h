// What the end-to-end benchmarks share around a running mirrowd: waiting for it to serve, its
// one encrypted local-directory node made and provisioned, the node as jobs name it, and a job
// started and polled until the agent no longer knows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "common/outsideprogram.h"
#include "job.pb.h"
#include "os/uuid.h"
#include "storage.pb.h"
#include "storagenode.grpc.pb.h"

namespace zorv::bench {

// Waits for the agent's serving line, has it make the node "local" over `target`, encrypted
// with `password` (handed over the StorageNode service, so that the agent keeps it protected as
// it keeps any user's), and waits until the node is provisioned. The node's id; a failure
// throws with `logTail()`.
inline UUID startLocalNode(zorv::test::MirrowdProcess& process, std::shared_ptr<grpc::Channel> const& channel,
                           std::filesystem::path const& target, std::string const& password,
                           std::function<std::string()> const& logTail) {
    using namespace std::chrono_literals;
    if (!process.waitForLog("Agent serving gRPC insecurely"))
        throw std::runtime_error("mirrowd did not start: " + logTail());
    auto nodes = zorv::proto::storagenode::StorageNode::NewStub(channel);
    UUID id;
    {
        zorv::proto::storagenode::CreateRequest request;
        auto* node = request.mutable_node();
        node->set_name("local");
        node->set_target(target.string());
        node->mutable_local_directory();
        node->mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
        node->mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        context.set_wait_for_ready(true);
        zorv::proto::storagenode::CreateResponse created;
        auto status = nodes->Create(&context, request, &created);
        if (!status.ok()) throw std::runtime_error("creating the storage node failed: " + status.error_message());
        id = UUID(created.node_id());
    }
    for (int i = 0; i < 1500; ++i) {
        checkInterrupted();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        context.set_wait_for_ready(true);
        zorv::proto::storagenode::ListResponse listed;
        if (nodes->List(&context, zorv::proto::storagenode::ListRequest(), &listed).ok() &&
            listed.nodes_size() == 1 && listed.nodes(0).state() == zorv::proto::storagenode::Node::PROVISIONED)
            return id;
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the storage node was not provisioned: " + logTail());
}

// The node as a job's request names it: its id and the agent's insecure address.
inline zorv::proto::storage::StorageNode nodeAt(UUID const& id, std::string const& address) {
    zorv::proto::storage::StorageNode node;
    *node.mutable_node_id() = id;
    node.mutable_server()->set_address(address);
    node.mutable_server()->set_insecure(true);
    return node;
}

namespace agentjobs_detail {
// The request and answer types of a stub's call, read from its signature.
template <typename Stub, typename Request, typename Response>
Request requestOf(grpc::Status (Stub::*)(grpc::ClientContext*, Request const&, Response*));
template <typename Stub, typename Request, typename Response>
Response responseOf(grpc::Status (Stub::*)(grpc::ClientContext*, Request const&, Response*));
}  // namespace agentjobs_detail

// Starts a job through a Backup or Restore stub; the job Start answered with.
template <typename Stub, typename StartRequest>
zorv::proto::job::Job startJob(Stub& stub, StartRequest const& request, char const* what) {
    decltype(agentjobs_detail::responseOf(&Stub::Start)) started;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto status = stub.Start(&context, request, &started);
    if (!status.ok()) throw std::runtime_error(std::string(what) + " Start failed: " + status.error_message());
    return started.job();
}

using JobAnswered = std::function<void(zorv::proto::job::Job const&, std::chrono::steady_clock::time_point)>;

// Queries the job every 5 ms until Query no longer finds it and `ended(when)` agrees (a job Start
// answered may not be queued yet, so a caller can wait for what the agent logs at the end).
// `beforeQuery` runs ahead of every call (a check that the agent still runs), `answered` sees
// every answer with the time it came. A Query that times out or finds no agent throws, as does
// a stop signal.
template <typename Stub>
void pollJob(Stub& stub, zorv::proto::job::Job const& started, char const* what,
             std::function<void()> const& beforeQuery, JobAnswered const& answered,
             std::function<bool(std::chrono::steady_clock::time_point)> const& ended =
                 [](std::chrono::steady_clock::time_point) { return true; }) {
    for (;;) {
        checkInterrupted();
        beforeQuery();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        decltype(agentjobs_detail::requestOf(&Stub::Query)) query;
        *query.mutable_id() = started.id();
        decltype(agentjobs_detail::responseOf(&Stub::Query)) answer;
        auto status = stub.Query(&context, query, &answer);
        auto const now = std::chrono::steady_clock::now();
        if (status.ok()) {
            answered(answer.job(), now);
        } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                   status.error_code() == grpc::StatusCode::UNAVAILABLE) {
            throw std::runtime_error(std::string(what) + " Query failed: " + status.error_message());
        } else if (ended(now)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zorv::bench
