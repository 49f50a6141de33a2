/*
 * Carries the NFS version in the node message and builds the kernel mount request from server,
 * target and address.
 */
#include "provider/storage/node/nfsnode.h"

NFSNode::NFSNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::NFS, message), m_version(message.nfs().version()) {}

NFSNode::~NFSNode() = default;

StorageNode::Node NFSNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    message.mutable_nfs()->set_version(m_version);
    return message;
}

StorageNode::MountParams NFSNode::prepareMount() {
    resolveIPAddress();
    // Server "nas" and target "vol1" give "nas:/vol1".
    auto source = server().string() + ":/" + target().string();
    // timeo counts tenths of a second, so 3000 is 300 s; soft makes a request fail after its
    // retries instead of hanging.
    auto options = versionToMountParam(m_version) + "addr=" + address() +
                   ",soft,noacl,lookupcache=none,local_lock=all,timeo=3000,rsize=524288,wsize=524288," + kShareSafetyOptions;
    return MountParams{"nfs", source, options};
}
