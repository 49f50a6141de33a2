/*
 * Keeps an external disk as a storage node with one backend, and wipes it on the way to a mount
 * when the user has asked for that. prepareMount leads: it first runs a pending wipe, which
 * replaces the target and the filesystem name, and then builds the mount parameters from those
 * values. The filesystem and the pending action are read and changed under the field mutex, while
 * the operation lock spans the whole wipe.
 */
#include "provider/node/externalnode.h"

#include <libudev.h>
#include <sys/stat.h>

#include "os/disk_linux.h"
#include "os/log/log.h"
#include "provider/node/devicepreparation.h"

namespace fs = std::filesystem;
using zorv::Error;

namespace {

// The serial udev reports for the whole disk of a device; empty when udev knows none.
std::string udevSerial(std::string const& device) {
    // stat follows symbolic links, so st_rdev is the number of the device a link leads to, not of
    // the link.
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) return {};
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) return {};
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> found(
        udev_device_new_from_devnum(context.get(), 'b', info.st_rdev), &udev_device_unref);
    if (!found) return {};
    return zorv::disk::UDevDeviceInfo(found.get()).serial;
}

}  // namespace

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
    // mutable_external() creates an empty submessage, so the base class sees an external node even
    // when the message names no bus or filesystem.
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

void ExternalNode::prepareFilesystemIfUserRequested() {
    auto operation = operationLock();
    // Read under the operation lock: of two mounts that arrive together, the second finds
    // NO_USER_ACTION and leaves the fresh filesystem alone. A throw further down keeps the action
    // set, so the next mount tries again.
    if (userAction() != Node::PROVISION_WIPE) return;
    auto const device = target().string();
    // A disk swapped for another under the same name must never be wiped.
    if (auto expected = backingMediaSerial(); !expected.empty()) {
        auto const disk = zorv::disk::devicePath(device);
        auto actual = makePrettyName(udevSerial(disk));
        if (actual != makePrettyName(expected)) {
            Error error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                        "Refusing to wipe a disk whose serial differs from the node's");
            error.details().device(disk);
            error.details().expected(makePrettyName(expected));
            error.details().actual(actual);
            throw error;
        }
    }
    zorv::log::impl(4, false, "User Action is set to wipe filesystem! Proceeding...");
    auto partition = zorv::storage::filesystem::prepareDevice(device);
    if (!partition) throw partition.error();
    setTarget(*partition);
    // Taken only now, so that toMessage() and userAction() are not blocked during a long wipe.
    std::lock_guard lock(fieldMutex());
    m_filesystem = zorv::storage::filesystem::Names::FS;
    // Done once: a later mount of this node mounts what the wipe made.
    m_userAction = Node::NO_USER_ACTION;
}

StorageNode::MountParams ExternalNode::prepareMount() {
    prepareFilesystemIfUserRequested();
    // Read after the preparation, because a wipe moves the target to the new partition.
    auto source = target().string();
    std::lock_guard lock(fieldMutex());
    return MountParams{m_filesystem, source, ""};
}
