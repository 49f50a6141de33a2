#pragma once

// Local-directory storage nodes over real repositories, for the storage-side service tests,
// their serving program and the benchmark: the repository is made with the presets asked for
// (a format-3 object store or a block store) before the node opens it.

#include <cstdint>
#include <filesystem>
#include <random>
#include <memory>
#include <string>

#include "provider/storage/storageprovider.h"
#include "storage/backend/backend.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "storagenode.pb.h"
#include "vfs/local.h"

namespace zorv::test {

struct StorageNodeOptions {
    std::string name = "store";
    // Cloud: the format-3 object store; Primary: the block store.
    storage::Presets presets = storage::Presets::Cloud;
    proto::storageencryption::CipherSuite suite = proto::storageencryption::AES_256_GCM_V1;
    proto::storageencoding::Compression compression = proto::storageencoding::COMPRESS_LZ4;
    // Only an enciphering suite takes a password.
    std::string password = "storage fixture";
};

// Registers and provisions a node over the repository at root (made there when the directory
// is empty); the first node becomes the provider's default. Throws what fails.
inline UUID addDirectoryNode(StorageProvider& provider, StorageNodeOptions const& nodeOptions, std::filesystem::path const& root) {
    std::filesystem::create_directories(root);
    encryption::AtRestCredentials credentials;
    bool const enciphering = nodeOptions.suite == proto::storageencryption::AES_256_GCM_V1;
    if (enciphering) credentials.password = secure_string(nodeOptions.password.begin(), nodeOptions.password.end());
    UUID id;
    {
        storage::Backend maker([] { return 16; }, vfs::local::filesystem(), root, "");
        if (std::filesystem::is_empty(root)) {
            auto made = maker.provision(UUID::random(), credentials, nodeOptions.suite, nodeOptions.presets);
            if (!made) throw made.error();
        } else {
            auto opened = maker.open(credentials);
            if (!opened) throw opened.error();
        }
        // The node takes its repository's id, so that a restart finds the same node.
        id = maker.backendID();
    }
    proto::storagenode::Node message;
    message.set_name(nodeOptions.name);
    message.set_target(root.string());
    message.mutable_local_directory();
    message.mutable_encryption()->set_cipher_suite(nodeOptions.suite);
    if (enciphering) message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(nodeOptions.password);
    message.set_compression(nodeOptions.compression);
    *message.mutable_id() = id;
    auto node = provider.createNodePtr(message);
    node->setId(id);
    provider.addNode(node);
    auto provisioned = node->provision(StorageNode::RemoteMountStrategy::Once);
    if (!provisioned) throw provisioned.error();
    if (provider.defaultId() == UUID::null) provider.setDefaultId(node->id());
    return node->id();
}

// The same bytes in every process for one (size, seed).
inline std::string testContent(std::int64_t size, std::uint32_t seed = 7) {
    std::string data(static_cast<std::size_t>(size), '\0');
    std::mt19937 random(seed);
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

}  // namespace zorv::test
