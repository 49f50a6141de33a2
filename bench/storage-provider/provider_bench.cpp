// The provider's List and node-list save, each beside its floor: building and masking the
// same messages from stored copies, and the atomic write of the same bytes alone.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "client/config/config.h"
#include "common/proto/secrets.h"
#include "os/file.h"
#include "provider/storageprovider.h"
#include "results.h"

namespace fs = std::filesystem;
using Node = zorv::proto::storagenode::Node;

namespace {

// The best of several runs, in milliseconds.
double best(int runs, std::function<void()> const& work) {
    double fastest = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        fastest = std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

Node directoryNode(fs::path const& target, int i) {
    Node m;
    m.set_name("node " + std::to_string(i));
    m.set_target(target.string());
    m.mutable_local_directory();
    m.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
    m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("password " + std::to_string(i));
    return m;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/zorv-bench-provider-XXXXXX";
    fs::path const dir = ::mkdtemp(tmpl);
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
    zorv::StartupConfig::instance()->serviceNodeId = zorv::UUID::random();
    for (int count : {10, 100, 1000}) {
        StorageProvider::Settings settings;
        settings.mountBase = dir / ("mnt" + std::to_string(count));
        settings.startupTask = false;
        auto provider = std::make_shared<StorageProvider>(nullptr, settings);
        std::vector<Node> stored;
        for (int i = 0; i < count; ++i) {
            auto target = dir / ("t" + std::to_string(count)) / std::to_string(i);
            fs::create_directories(target);
            auto node = provider->createNodePtr(directoryNode(target, i));
            node->setId(zorv::UUID::random());
            provider->addNode(node);
            (void)node->provision(StorageNode::RemoteMountStrategy::Once);
            stored.push_back(node->toMessage());
        }
        double const list = best(5, [&] {
            std::vector<Node> reply;
            for (auto const& node : provider->nodes()) reply.push_back(node->toRedactedMessage());
        });
        double const floor = best(5, [&] {
            std::vector<Node> reply;
            for (auto const& m : stored) {
                reply.push_back(m);
                zorv::proto::maskSecrets(reply.back());
            }
        });
        zorv::bench::record("storage-provider", "list-" + std::to_string(count), list, "ms", zorv::bench::Peer{"messages", floor});

        if (count == 1000) {
            double const save = best(5, [&] { (void)provider->saveNodeList(); });
            std::ifstream in(provider->nodeListPath());
            zorv::secure_string bytes((std::istreambuf_iterator<char>(in)), {});
            auto const copy = dir / "copy.json";
            double const write = best(5, [&] { (void)zorv::file::write(copy, bytes); });
            zorv::bench::record("storage-provider", "save-1000", save, "ms", zorv::bench::Peer{"atomic-write", write});
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
