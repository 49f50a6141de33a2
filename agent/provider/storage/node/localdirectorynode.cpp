/*
 * Serves a repository from a directory whose path comes from the message's target; with nothing to
 * mount, an update just replaces that path under the operation lock.
 */
#include "provider/storage/node/localdirectorynode.h"

LocalDirectoryNode::LocalDirectoryNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::LocalDirectory, message) {
    LocalDirectoryNode::update(message);
}

LocalDirectoryNode::~LocalDirectoryNode() = default;

void LocalDirectoryNode::update(Node const& message) {
    auto operation = operationLock();
    setStoragePath(message.target());
}

bool LocalDirectoryNode::updateTakes(std::string const& field) const { return field == "target"; }

StorageNode::Node LocalDirectoryNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    // Calling the mutable accessor is enough to mark the submessage as present.
    if (!message.has_local_directory()) message.mutable_local_directory();
    return message;
}
