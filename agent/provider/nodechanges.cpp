// Creating, changing and deleting storage nodes, and the node events.

#include <chrono>
#include <memory>

#include <google/protobuf/util/field_mask_util.h>

#include "common/crypto/storageencryption.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/eventqueue/eventqueue.h"
#include "provider/storageprovider.h"

using google::protobuf::FieldMask;
using google::protobuf::util::FieldMaskUtil;
using Node = zorv::proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

namespace {

constexpr std::chrono::seconds kNodeEventTTL{300};

zorv::Error nodeError(zorv::proto::errc code, std::string const& message) {
    return zorv::Error(zorv::proto::make_error_code(code), message, zorv::proto::Error::SEV_ERROR);
}

// Compares whole paths only: a mask with "encryption.creds" does not match "encryption".
bool inMask(FieldMask const& mask, std::string const& path) {
    for (auto const& p : mask.paths())
        if (p == path) return true;
    return false;
}

// The node travels packed as an Any in the event's detail, so a receiver has to unpack it as a
// Node.
void postNodeEvent(Node const& message, zorv::proto::Event::EventType type, std::int32_t priority) {
    auto event = zorv::event::make(kNodeEventTTL, type, priority, "");
    event.mutable_detail()->PackFrom(message);
    zorv::event::enqueue(event);
}

} // namespace

// Subtracts into a separate mask and then replaces the caller's: {"compression", "name"} without
// "name" leaves {"compression"}. A path that is not in the mask changes nothing.
void StorageProvider::removePathInFieldMask(std::string const& path, FieldMask& mask) {
    FieldMask removed;
    FieldMaskUtil::FromString(path, &removed);
    FieldMask left;
    FieldMaskUtil::Subtract<Node>(mask, removed, &left);
    mask = std::move(left);
}

void StorageProvider::postAwaitingProvisionEvent(std::shared_ptr<StorageNode> const& node) {
    auto message = node->toRedactedMessage();
    // Set on the message alone; the node keeps its own state.
    message.set_state(Node::AWAITING_USER_ACTION);
    postNodeEvent(message, zorv::proto::Event::INFO, 4);
}

void StorageProvider::postDeletedEvent(std::shared_ptr<StorageNode> const& node) {
    postNodeEvent(node->toRedactedMessage(), zorv::proto::Event::DELETED, 0);
}

zorv::ex::expected<zorv::UUID> StorageProvider::createNode(Node const& message) {
    zorv::UUID id = message.has_id() ? zorv::UUID(message.id()) : zorv::UUID();
    // An id that is present but null counts as absent, and one is generated from the message.
    if (id == zorv::UUID::null) id = StorageNode::generateNodeID(message);
    if (storageNode(id)) {
        auto e = nodeError(zorv::proto::errc::EXISTS, "Node already exists");
        e.details()["node_id"] = zorv::to_string(id);
        return e;
    }
    auto node = createNodePtr(message);
    node->setId(id);
    addNode(node);
    persistNodeAndPostEvent(node, zorv::proto::Event::CREATED);
    // Provisioning runs in the background, so the caller gets the id before the storage is usable,
    // and a failure shows up in the node's error and the CHANGED event instead of the result. The
    // captured shared pointer keeps the node alive even if it is deleted meanwhile.
    postWork([this, node] {
        auto lock = node->operationLock();
        try {
            zorv::log::impl(6, false, "Initial storage node provision", "details", node->debugString());
            auto provisioned = node->provision(Strategy{0});
            if (!provisioned) throw provisioned.error();
        } catch (...) {
            node->setError(zorv::lippincott());
        }
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
    });
    return id;
}

// Works through the mask from cheap to costly changes and takes each handled path out of it. What
// is left at the end decides the work: nothing left means persisting is enough, anything left
// means the node is merged, unmounted and provisioned again. A mask of "id" and "name", for
// example, ends at the second early return without touching the mount.
zorv::ex::expected<void> StorageProvider::updateNode(Node const& message, FieldMask const& mask,
                                                     zorv::encryption::AtRestCredentials const& oldCreds) {
    FieldMask m;
    // The canonical form is sorted, without duplicates, and folds "encryption.creds" into
    // "encryption" when both are given, which the exact comparisons in inMask rely on.
    FieldMaskUtil::ToCanonicalForm(mask, &m);
    if (!inMask(m, "id")) return nodeError(zorv::proto::errc::BAD_PARAMETER, "Node id must be set in update mask");
    auto found = storageNode(zorv::UUID(message.id()));
    if (!found) throw found.error();
    auto node = *found;

    removePathInFieldMask("id", m);
    if (m.paths_size() == 0) {
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        return {};
    }
    if (inMask(m, "name")) node->setName(message.name());
    removePathInFieldMask("name", m);
    if (m.paths_size() == 0) {
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        return {};
    }

    bool const credsInMask = inMask(m, "encryption");
    if (credsInMask) {
        auto creds = zorv::encryption::fromProto(message.encryption().creds());
        auto store = [&] { node->editCredentials([&](zorv::encryption::AtRestCredentials& c) { c = creds; }); };
        // Credentials that already open the storage only need storing; otherwise the storage
        // itself is changed from the old ones to the new.
        if (node->testCreds(creds)) {
            removePathInFieldMask("encryption", m);
            store();
        } else {
            auto changed = node->changeCreds(oldCreds, creds);
            if (changed) {
                removePathInFieldMask("encryption", m);
                store();
            } else if (changed.error().code() ==
                       zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_PROVISIONED)) {
                // There is no storage yet whose credentials could be changed. The path stays in
                // the mask on purpose, so that the code below provisions the node with the stored
                // credentials.
                store();
            } else {
                return changed.error();
            }
        }
    }
    if (inMask(m, "compression")) {
        node->setCompression(message.compression());
        removePathInFieldMask("compression", m);
    }

    if (m.paths_size() > 0) {
        Node merged = node->toMessage();
        FieldMaskUtil::MergeOptions options;
        // Without this, repeated fields would be appended: merging [c] into [a, b] would give [a,
        // b, c] instead of [c].
        options.set_replace_repeated_fields(true);
        FieldMaskUtil::MergeMessageTo(message, m, options, &merged);
        {
            // The block ends the operation lock before the background work below asks for it
            // again.
            auto lock = node->operationLock();
            node->update(merged);
        }
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        postWork([this, node] {
            auto lock = node->operationLock();
            try {
                // The order matters: the backends let go of the storage before it is unmounted,
                // and it is mounted anew with the merged settings only after that.
                node->resetBackends();
                auto unmounted = node->unmount();
                if (!unmounted) throw unmounted.error();
                auto provisioned = node->provision(Strategy{0});
                if (!provisioned) throw provisioned.error();
            } catch (...) {
                node->setError(zorv::lippincott("Failed to (re)mount storage while updating storage node."));
            }
            persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        });
        return {};
    }

    // Reached when the credentials were the last thing to handle. Wrong credentials may be why the
    // node is in error, so it gets another try; a healthy node is left mounted.
    if (credsInMask && node->toMessage().state() == Node::ERRORED) {
        postWork([this, node] {
            auto lock = node->operationLock();
            try {
                auto provisioned = node->provision(Strategy{0});
                if (!provisioned) throw provisioned.error();
            } catch (...) {
                node->setError(zorv::lippincott("Failed to (re)provision while updating storage node."));
            }
            persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        });
        return {};
    }
    persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
    return {};
}

zorv::ex::expected<void> StorageProvider::deleteNode(zorv::UUID id) {
    auto found = storageNode(id);
    if (!found) return found.error();
    auto node = *found;
    // The node leaves the provider first, so that new lookups miss it while the unmount is still
    // to come.
    removeNode(node);
    persistNodeAndPostEvent(node, zorv::proto::Event::DELETED);
    postWork([node] {
        auto lock = node->operationLock();
        try {
            node->resetBackends();
            auto unmounted = node->unmount();
            if (!unmounted) throw unmounted.error();
        } catch (...) {
            // The caller has its answer already and the node is gone from the provider, so the
            // failure ends here and does not escape into the worker.
            zorv::lippincott();
        }
    });
    return {};
}
