// Creating, changing and deleting storage nodes, and the node events.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/crypto/storageencryption.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/storage/storageprovider.h"

using google::protobuf::FieldMask;
using google::protobuf::util::FieldMaskUtil;
using Node = zorv::proto::storagenode::Node;
using Strategy = StorageNode::RemoteMountStrategy;

namespace {

constexpr std::chrono::seconds kNodeEventTTL{300};

zorv::Error nodeError(zorv::proto::errc code, std::string const& message) {
    return zorv::Error(zorv::proto::make_error_code(code), message, zorv::proto::Error::SEV_ERROR);
}

bool inMask(FieldMask const& mask, std::string const& path) {
    for (auto const& p : mask.paths())
        if (p == path) return true;
    return false;
}

// The single fields at or below a mask path: "smb" stands for "smb.version", "smb.domain", ...
void leafFields(google::protobuf::Descriptor const* type, std::string const& path, int depth,
                std::vector<std::string>& out) {
    using google::protobuf::FieldDescriptor;
    auto const* const root = type;
    FieldDescriptor const* field = nullptr;
    std::string::size_type start = 0;
    for (;;) {
        auto const dot = path.find('.', start);
        field = type->FindFieldByName(path.substr(start, dot == std::string::npos ? dot : dot - start));
        if (!field) return;
        if (dot == std::string::npos) break;
        type = field->message_type();
        if (!type) return;
        start = dot + 1;
    }
    auto const* sub = field->message_type();
    if (!sub || field->is_repeated() || sub->field_count() == 0 || depth > 4) {
        out.push_back(path);
        return;
    }
    // The deeper paths are walked from the top again.
    for (int i = 0; i < sub->field_count(); ++i) leafFields(root, path + "." + sub->field(i)->name(), depth + 1, out);
}

bool sameAt(Node a, Node b, std::string const& path) {
    FieldMask one;
    one.add_paths(path);
    FieldMaskUtil::TrimMessage(one, &a);
    FieldMaskUtil::TrimMessage(one, &b);
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

zorv::Error fieldRefused(std::string const& message, std::string const& field) {
    auto e = nodeError(zorv::proto::errc::BAD_PARAMETER, message);
    e.details()["field"] = field;
    return e;
}

FieldMaskUtil::MergeOptions mergeOptions() {
    FieldMaskUtil::MergeOptions options;
    options.set_replace_repeated_fields(true);
    return options;
}

// Fields that describe the node's condition rather than configure it: a caller sending a whole
// node with its mask carries the values it last saw, which are no request for a change.
bool reportsCondition(std::string const& leaf) {
    auto const top = leaf.substr(0, leaf.find('.'));
    for (char const* name : {"state", "error", "size", "free", "zorv_used", "capacity", "seed_info",
                             "backing_media_info", "user_action"})
        if (top == name) return true;
    return false;
}

// Refuses, before anything changes, a mask naming an unknown field or one that would change a
// field the node's kind cannot take (its kind, its server, ...): such a
// change would otherwise be answered OK, announced and then lost. Fields set to the values the
// node already has change nothing and pass.
zorv::ex::expected<void> checkChangeableFields(StorageNode const& node, Node const& message, FieldMask const& mask) {
    for (auto const& path : mask.paths()) {
        FieldMask one;
        one.add_paths(path);
        if (!FieldMaskUtil::IsValidFieldMask<Node>(one))
            return fieldRefused("Unknown field in update mask", path);
    }
    // Taken on their own: the name, the compression and the credentials (a whole "encryption"
    // or "encryption.creds").
    FieldMask checked;
    for (auto const& path : mask.paths())
        if (path != "name" && path != "compression" && path != "encryption" && path != "encryption.creds")
            checked.add_paths(path);
    if (checked.paths_size() == 0) return {};

    auto const current = node.toMessage();
    auto merged = current;
    FieldMaskUtil::MergeMessageTo(message, checked, mergeOptions(), &merged);
    if (merged.info_case() != current.info_case()) {
        auto const* kind = Node::descriptor()->FindFieldByNumber(static_cast<int>(merged.info_case()));
        return fieldRefused("The kind of a storage node cannot be changed", kind ? kind->name() : "info");
    }
    std::vector<std::string> leaves;
    for (auto const& path : checked.paths()) leafFields(Node::descriptor(), path, 0, leaves);
    for (auto const& leaf : leaves)
        if (!reportsCondition(leaf) && !sameAt(current, merged, leaf) && !node.updateTakes(leaf))
            return fieldRefused("Field cannot be changed on this storage node", leaf);
    return {};
}

void postNodeEvent(Node const& message, zorv::proto::Event::EventType type, std::int32_t priority) {
    auto event = zorv::event::make(kNodeEventTTL, type, priority, "");
    event.mutable_detail()->PackFrom(message);
    zorv::event::enqueue(event);
}

} // namespace

void StorageProvider::removePathInFieldMask(std::string const& path, FieldMask& mask) {
    FieldMask removed;
    FieldMaskUtil::FromString(path, &removed);
    FieldMask left;
    FieldMaskUtil::Subtract<Node>(mask, removed, &left);
    mask = std::move(left);
}

void StorageProvider::postAwaitingProvisionEvent(std::shared_ptr<StorageNode> const& node) {
    auto message = node->toRedactedMessage();
    message.set_state(Node::AWAITING_USER_ACTION);
    postNodeEvent(message, zorv::proto::Event::INFO, 4);
}

void StorageProvider::postDeletedEvent(std::shared_ptr<StorageNode> const& node) {
    postNodeEvent(node->toRedactedMessage(), zorv::proto::Event::DELETED, 0);
}

zorv::ex::expected<zorv::UUID> StorageProvider::createNode(Node const& message) {
    if (auto savable = nodeListSavable(); !savable) return savable.error();
    // An auto-provisioned disk may be erased when it is first mounted: only the whitelist's
    // discovery, which records the disk's identity, makes one.
    if (message.has_local() && message.local().auto_provisioned()) {
        auto e = nodeError(zorv::proto::errc::BAD_PARAMETER,
                           "Auto-provisioned storage nodes come only from the auto-provision whitelist");
        e.details()["field"] = "local.auto_provisioned";
        return e;
    }
    zorv::UUID id = message.has_id() ? zorv::UUID(message.id()) : zorv::UUID();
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

zorv::ex::expected<void> StorageProvider::updateNode(Node const& message, FieldMask const& mask,
                                                     zorv::encryption::AtRestCredentials const& oldCreds) {
    if (auto savable = nodeListSavable(); !savable) return savable.error();
    FieldMask m;
    FieldMaskUtil::ToCanonicalForm(mask, &m);
    if (!inMask(m, "id")) return nodeError(zorv::proto::errc::BAD_PARAMETER, "Node id must be set in update mask");
    auto found = storageNode(zorv::UUID(message.id()));
    if (!found) throw found.error();
    auto node = *found;

    removePathInFieldMask("id", m);
    if (auto checked = checkChangeableFields(*node, message, m); !checked) return checked.error();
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

    // "encryption.creds" names the credentials alone: they are tested or changed like those of
    // a whole "encryption", never stored untested (a wrong one would lose the working one).
    bool const wholeEncryption = inMask(m, "encryption");
    bool const credsInMask = wholeEncryption || inMask(m, "encryption.creds");
    auto const credsPath = wholeEncryption ? "encryption" : "encryption.creds";
    if (credsInMask) {
        auto creds = zorv::encryption::fromProto(message.encryption().creds());
        auto store = [&] { node->editCredentials([&](zorv::encryption::AtRestCredentials& c) { c = creds; }); };
        if (node->testCreds(creds)) {
            removePathInFieldMask(credsPath, m);
            store();
        } else {
            auto changed = node->changeCreds(oldCreds, creds);
            if (changed) {
                removePathInFieldMask(credsPath, m);
                store();
            } else if (changed.error().code() ==
                       zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_PROVISIONED)) {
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
        FieldMaskUtil::MergeMessageTo(message, m, mergeOptions(), &merged);
        {
            auto lock = node->operationLock();
            node->update(merged);
            // The kinds read the target for their storage path; the definition that is saved
            // and compared at start keeps it too.
            if (inMask(m, "target")) node->setTarget(merged.target());
        }
        persistNodeAndPostEvent(node, zorv::proto::Event::CHANGED);
        postWork([this, node] {
            auto lock = node->operationLock();
            try {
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
    if (auto savable = nodeListSavable(); !savable) return savable.error();
    auto found = storageNode(id);
    if (!found) return found.error();
    auto node = *found;
    removeNode(node);
    persistNodeAndPostEvent(node, zorv::proto::Event::DELETED);
    postWork([node] {
        auto lock = node->operationLock();
        try {
            node->resetBackends();
            auto unmounted = node->unmount();
            if (!unmounted) throw unmounted.error();
        } catch (...) {
            zorv::lippincott();
        }
    });
    return {};
}
