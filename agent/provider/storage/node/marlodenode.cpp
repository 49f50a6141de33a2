/*
 * Finds each directory directly below the export directory and describes it in a node message,
 * with the cipher suite read from a repository header if there is one. A node built from such a
 * message only keeps its target as the storage path; nothing is mounted, and the inherited backend
 * code works on the directory itself.
 */
#include "provider/storage/node/marlodenode.h"

#include "os/env.h"
#include "os/log/log.h"
#include "storage/repository/driverfactory.h"
#include "vfs/local.h"

namespace fs = std::filesystem;

MarlodeNode::MarlodeNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::Marlode, message) {
    MarlodeNode::update(message);
}

MarlodeNode::~MarlodeNode() = default;

std::optional<fs::path> MarlodeNode::storagePath() {
    fs::path dir = zorv::getEnvVar("__ZORV_MARLODE_DIR").value_or("/exports");
    // A missing directory ends in nullopt, which discover() answers with an empty list;
    // directory_iterator would throw on it.
    auto status = fs::symlink_status(dir);
    if (!fs::exists(status)) return std::nullopt;
    return dir;
}

std::vector<StorageNode::Node> MarlodeNode::discover() {
    std::vector<Node> nodes;
    auto dir = storagePath();
    if (!dir) return nodes;
    for (auto const& entry : fs::directory_iterator(*dir)) {
        if (!entry.is_directory()) continue;
        Node node;
        node.mutable_marlode();
        node.set_name("IGNORED");
        node.set_target(entry.path().string());
        zorv::log::impl(7, false, "Marlode storage location discovered. Probing storage...");
        auto header = zorv::storage::probeHeader(vfs::local::filesystem(), entry.path());
        // Without a header there is no suite to take over, so the location starts with
        // AES_256_GMAC_V1.
        node.mutable_encryption()->set_cipher_suite(header ? header->header.encryption().suite()
                                                           : zorv::proto::storageencryption::AES_256_GMAC_V1);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

void MarlodeNode::update(Node const& message) {
    // Keeps the path from changing under a mount or a backend start-up, which hold the same lock.
    auto operation = operationLock();
    setStoragePath(message.target());
}

bool MarlodeNode::updateTakes(std::string const& field) const { return field == "target"; }

StorageNode::Node MarlodeNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    message.mutable_marlode();
    return message;
}
