#pragma once

// Where a test runs the real mirrowd: a fresh directory with its mutable root, the super
// service's stand-in, a socket for what it tells systemd and a free agent port, and the
// environment that points the program at them (insecure channels, its log on standard error).
// A test fixture takes it as a base; the stand-in and the socket live as long as the fixture.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "backend/mirrowdprocess.h"
#include "service/superstandin.h"
#include "storagenode.grpc.pb.h"
#include "tempdir.h"

namespace zorv::test {

class MirrowdSite {
public:
    MirrowdSite() : super(dir / "super"), notify(dir / "notify.sock"), port(freePort()) {}

    // The program's environment; `extra` adds to it or overrides (a nullopt removes).
    MirrowdProcess::Env env(MirrowdProcess::Env const& extra = {}) const {
        MirrowdProcess::Env e{
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"GRPC_SECURE_CHANNELS", "false"},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", notify.path().string()},
        };
        for (auto const& [k, v] : extra) e[k] = v;
        return e;
    }

    // The agent's saved node list: one local-directory node `id` over dir/storage.
    void saveLocalDirectoryNode(std::string const& id) const {
        std::filesystem::create_directories(dir / "root" / "backend");
        std::filesystem::create_directories(dir / "storage");
        std::ofstream(dir / "root" / "backend" / "nodes.json")
            << R"({"nodes": [{"id": {"value": ")" << id << R"("}, "name": "local", "target": ")"
            << (dir / "storage").string()
            << R"(", "localDirectory": {}, "encryption": {"cipherSuite": "AES_256_GMAC_V1"}}]})";
    }

    // Flips one byte of the node's stored copy of `bytes`, the one at `at`, found by the 64
    // bytes around it: random bytes make them unique, and AES_256_GMAC_V1 authenticates the
    // data without enciphering it, so an incompressible block is stored as written. Stay at
    // least 32 bytes inside a 4 KiB block of `bytes`. Returns the copies flipped: one, or the
    // test cannot say which block it damaged.
    int damageStored(std::string const& bytes, std::size_t at) const {
        std::string const around = bytes.substr(at - 32, 64);
        int flipped = 0;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(dir / "storage")) {
            if (!entry.is_regular_file()) continue;
            std::string content = readFile(entry.path());
            for (auto found = content.find(around); found != std::string::npos; found = content.find(around, found + 1)) {
                std::fstream file(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
                file.seekp(static_cast<std::streamoff>(found + 32));
                char const damaged = static_cast<char>(content[found + 32] ^ 0x5a);
                file.write(&damaged, 1);
                if (file) ++flipped;
            }
        }
        return flipped;
    }

    // A connection of its own: from gRPC's global pool a new channel would take over the
    // connection of another channel to this port, which after a restart of the agent may still
    // lead to the stopped one (its first call then fails with "Broken pipe").
    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                         args);
    }

    // Lists the agent's nodes until its one node is provisioned or about half a minute has
    // passed, `listed` holding the last answer; a List that fails ends it with its status. Each
    // call waits for the port to accept, which it does a moment after the serving line.
    grpc::Status listUntilProvisioned(proto::storagenode::ListResponse& listed) const {
        auto nodes = proto::storagenode::StorageNode::NewStub(channel());
        for (int i = 0; i < 1500; ++i) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            context.set_wait_for_ready(true);
            listed.Clear();
            auto status = nodes->List(&context, proto::storagenode::ListRequest(), &listed);
            if (!status.ok()) return status;
            if (listed.nodes_size() == 1 && listed.nodes(0).state() == proto::storagenode::Node::PROVISIONED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return grpc::Status::OK;
    }

    TempDir dir;
    SuperStandin super;
    NotifySocket notify;
    int port;
};

}  // namespace zorv::test
