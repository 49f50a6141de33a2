#include "provider/storage/node/smbkernelnode.h"

namespace {

std::string doubleCommas(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

}  // namespace

SMBKernelNode::SMBKernelNode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::SMB, message) {
    SMBKernelNode::update(message);
}

SMBKernelNode::~SMBKernelNode() = default;

void SMBKernelNode::update(Node const& message) {
    auto operation = operationLock();
    std::lock_guard lock(fieldMutex());
    m_domain = message.smb().domain();
    m_version = message.smb().version();
    m_username = message.smb().username();
    m_password.assign(message.smb().password().begin(), message.smb().password().end());
}

bool SMBKernelNode::updateTakes(std::string const& field) const { return field.starts_with("smb."); }

StorageNode::Node SMBKernelNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto* smb = message.mutable_smb();
    std::lock_guard lock(fieldMutex());
    smb->set_version(m_version);
    smb->set_domain(m_domain);
    smb->set_username(m_username);
    smb->set_password(std::string(m_password.begin(), m_password.end()));
    return message;
}

StorageNode::MountParams SMBKernelNode::prepareMount() {
    resolveIPAddress();
    auto const host = server().string();
    auto const share = target().string();
    std::string source = "//" + host;
    if (!host.empty() && host.back() != '/' && !share.empty() && share.front() != '/') source += "/";
    source += share;
    auto const ip = address();
    std::lock_guard lock(fieldMutex());
    std::string options = versionToMountParam(m_version);
    options += "user=" + doubleCommas(m_username) + ",";
    options += "password=" + doubleCommas(std::string_view(m_password.data(), m_password.size())) + ",";
    options += "ip=" + ip + ",";
    options += "noacl,soft,cache=none,rsize=524288,wsize=524288,vers=2.1,";
    if (!m_domain.empty()) options += "domain=" + doubleCommas(m_domain) + ",";
    options += kShareSafetyOptions;
    return MountParams{"cifs", source, options};
}
