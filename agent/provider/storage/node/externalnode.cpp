#include "provider/storage/node/externalnode.h"

#include "os/disk_linux.h"
#include "os/log/log.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/node/diskidentity.h"
#include "provider/storage/storageprovider.h"

namespace fs = std::filesystem;
using zorv::Error;

ExternalNode::ExternalNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::External, message),
      m_deviceBus(message.external().device_bus().empty() ? "unknown" : message.external().device_bus()),
      m_filesystem(message.external().filesystem().empty() ? "unknown" : message.external().filesystem()),
      m_userAction(message.user_action()) {
    ExternalNode::update(message);
}

ExternalNode::~ExternalNode() = default;

zorv::UUID ExternalNode::generateNodeID(Node const& message) {
    Node copy = message;
    if (!copy.has_external()) copy.mutable_external();
    return StorageNode::generateNodeID(copy);
}

void ExternalNode::update(Node const&) {}

StorageNode::Node ExternalNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    std::lock_guard lock(fieldMutex());
    message.mutable_external()->set_device_bus(m_deviceBus);
    message.mutable_external()->set_filesystem(m_filesystem);
    message.set_user_action(m_userAction);
    return message;
}

StorageNode::Node::UserAction ExternalNode::userAction() const {
    std::lock_guard lock(fieldMutex());
    return m_userAction;
}

void ExternalNode::adoptFinishedWipe() {
    // The saved list loses the wipe request before the disk is written, and learns the new
    // partition only after the wipe: an agent that died in between left the whole disk as the
    // target with no file system known. A disk whose partition the wipe had finished (ours,
    // with our file system and label) is taken as it stands; nothing is written to it, and a
    // disk the wipe left half made, or never reached, is left to a new request.
    std::string filesystem;
    {
        std::lock_guard lock(fieldMutex());
        filesystem = m_filesystem;
    }
    if (filesystem != "unknown") return;
    auto const disk = zorv::disk::devicePath(target().string());
    std::error_code ec;
    auto const own = fs::canonical(target(), ec);
    if (ec || own != fs::path(disk)) return;
    auto const expected = backingMediaSerial();
    auto found = zorv::storage::filesystem::diskIdentity(disk);
    if (expected.empty() || !found || (*found != expected && *found != makePrettyName(expected))) return;
    auto probed = zorv::storage::filesystem::probeDevice(disk);
    if (!probed || !probed->first) return;
    zorv::log::impl(4, false, "Using the partition of a disk wipe that ended before it was recorded", "device", disk,
                    "part", probed->second.string());
    setTarget(probed->second);
    std::lock_guard lock(fieldMutex());
    m_filesystem = zorv::storage::filesystem::Names::FS;
}

void ExternalNode::prepareFilesystemIfUserRequested() {
    auto operation = operationLock();
    if (userAction() != Node::PROVISION_WIPE) {
        adoptFinishedWipe();
        return;
    }
    // The wipe request names a disk by its identity: whatever else sits at the node's path
    // now (another disk under the same kernel name) is never wiped, nor is any disk of a
    // node that has no identity recorded.
    auto const disk = zorv::disk::devicePath(target().string());
    auto const expected = backingMediaSerial();
    auto found = zorv::storage::filesystem::diskIdentity(disk);
    if (expected.empty() || !found || (*found != expected && *found != makePrettyName(expected))) {
        Error error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                    expected.empty() ? "Refusing to wipe a disk without the node's recorded disk identity"
                                     : "Refusing to wipe a disk whose identity differs from the node's",
                    zorv::proto::Error::SEV_ERROR);
        error.details().device(disk);
        error.details().expected(expected);
        error.details().actual(found ? *found : std::string());
        if (!found) error.details().why(found.error().what());
        throw error;
    }
    // The request is dropped from the saved node list before anything is written: a crash
    // during the wipe never brings it back at the next start.
    {
        std::lock_guard lock(fieldMutex());
        m_userAction = Node::NO_USER_ACTION;
    }
    if (auto saved = provider().saveNodeList(); !saved) {
        std::lock_guard lock(fieldMutex());
        m_userAction = Node::PROVISION_WIPE;
        throw saved.error();
    }
    zorv::log::impl(4, false, "User Action is set to wipe filesystem! Proceeding...", "device", disk, "identity",
                    *found);
    auto partition = zorv::storage::filesystem::prepareDevice(disk);
    if (!partition) throw partition.error();
    setTarget(*partition);
    std::lock_guard lock(fieldMutex());
    m_filesystem = zorv::storage::filesystem::Names::FS;
}

StorageNode::MountParams ExternalNode::prepareMount() {
    prepareFilesystemIfUserRequested();
    auto source = target().string();
    std::lock_guard lock(fieldMutex());
    return MountParams{m_filesystem, source, ""};
}
