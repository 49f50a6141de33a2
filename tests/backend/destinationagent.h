#pragma once

// A storage-only mirrowd that a backup writes to over a plain loopback channel: its own root,
// super stand-in, a port kept across its restarts, and a local-directory node over its own
// repository. Stopped, killed or held by the test and started again over the same root.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "client/storage/combofixture.h"
#include "os/uuid.h"
#include "service/superstandin.h"
#include "storage.pb.h"
#include "storagenode.grpc.pb.h"

namespace zorv::test {

// A storage-only agent of its own: root, super stand-in, a port kept across its restarts and a
// local-directory node over its own repository.
class DestinationAgent {
public:
    explicit DestinationAgent(std::filesystem::path base) : m_dir(std::move(base)), m_port(freePort()) {
        for (char const* identity : {"backend", "backup"}) {
            std::filesystem::create_directories(m_dir / "root" / identity);
            std::ofstream(m_dir / "root" / identity / "nodes.json")
                << R"({"nodes": [{"id": {"value": ")" << to_string(nodeId) << R"("}, "name": "destination", "target": ")"
                << (m_dir / "storage").string()
                << R"(", "localDirectory": {}, "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
        }
        std::filesystem::create_directories(m_dir / "storage");
    }

    // Starts the agent and waits until it serves its node provisioned; `extra` joins its
    // environment for this start only.
    void start(MirrowdProcess::Env const& extra = {}) {
        process.reset();
        m_notify.reset();
        m_super.reset();
        for (auto const& leftover : {m_dir / "notify.sock", m_dir / "super" / "ready", m_dir / "super" / "super.sock"})
            std::filesystem::remove(leftover);
        m_super = std::make_unique<SuperStandin>(m_dir / "super");
        m_notify = std::make_unique<NotifySocket>(m_dir / "notify.sock");
        MirrowdProcess::Env env{
            {"SERVICE_NODE_ID", ownServiceNodeId(to_string(m_serviceId))},
            {"__ZORV_MUTABLE_ROOT", (m_dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (m_dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(m_port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"LOG_LEVEL", "1"},
            {"GRPC_SECURE_CHANNELS", "false"},
            {"DIRECTOR_ADDRESS", ""},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", m_notify->path().string()},
        };
        for (auto const& [key, value] : extra) env[key] = value;
        process = std::make_unique<MirrowdProcess>(m_dir, std::vector<std::string>{"--storage"}, env);
        if (!process->waitForLog("Agent serving gRPC insecurely", std::chrono::seconds(60)))
            throw std::runtime_error("the destination did not start: " + process->log());
        auto nodes = proto::storagenode::StorageNode::NewStub(
            grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
        for (int i = 0; i < 3000; ++i) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            proto::storagenode::ListResponse listed;
            if (nodes->List(&context, proto::storagenode::ListRequest(), &listed).ok() && listed.nodes_size() == 1 &&
                listed.nodes(0).state() == proto::storagenode::Node::PROVISIONED)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the destination's node was never provisioned: " + process->log());
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    proto::storage::StorageNode description() const { return serverNode(address(), true, {}, nodeId); }

    // How often `text` is in the log so far; reads only what was added since the last call.
    int count(std::string const& text) {
        std::ifstream in(m_dir / "mirrowd.err", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_read));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Whole lines only: a line still being written is read again with its end.
        auto const end = more.rfind('\n');
        if (end == std::string::npos) return m_counts[text];
        more.resize(end + 1);
        m_read += more.size();
        for (auto& [what, seen] : m_counts)
            for (auto at = more.find(what); at != std::string::npos; at = more.find(what, at + 1)) ++seen;
        return m_counts[text];
    }
    // Counted from here on.
    void watch(std::string const& text) { m_counts.emplace(text, 0); }

    UUID const nodeId = UUID::random();
    std::unique_ptr<MirrowdProcess> process;

private:
    std::filesystem::path m_dir;
    int m_port;
    UUID m_serviceId = UUID::random();
    std::unique_ptr<SuperStandin> m_super;
    std::unique_ptr<NotifySocket> m_notify;
    std::size_t m_read = 0;
    std::map<std::string, int> m_counts;
};

}  // namespace zorv::test
