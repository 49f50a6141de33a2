#include "provider/storage/node/smbnode.h"

#include "provider/storage/node/remoteseam.h"

using zorv::Error;

SMBNode::SMBNode(StorageProvider& provider, Node const& message, bool allowInsecure)
    : SingleBackendNode(provider, NodeType::SMB, message), m_allowInsecure(allowInsecure) {
    SMBNode::update(message);
}

SMBNode::~SMBNode() = default;

void SMBNode::update(Node const& message) {
    auto operation = operationLock();
    auto const& smb = message.smb();
    connectWith(Texts{smb.domain(), smb.version(), smb.username(),
                      zorv::secure_string(smb.password().begin(), smb.password().end())});
}

// The four texts of the share, all taken again.
bool SMBNode::updateTakes(std::string const& field) const { return field.starts_with("smb."); }

void SMBNode::connect() {
    auto operation = operationLock();
    Texts texts;
    {
        std::lock_guard lock(fieldMutex());
        texts = m_texts;
    }
    connectWith(std::move(texts));
}

void SMBNode::connectWith(Texts texts) {
    resolveIPAddress();
    auto target = this->target().string();
    std::replace(target.begin(), target.end(), '\\', '/');
    auto slash = target.find('/');
    auto const share = target.substr(0, slash);
    auto const path = slash == std::string::npos ? std::string("/") : target.substr(slash);
    auto fileSystem = zorv::provider::remoteseam::connectSmb(server().string(), share, path, texts.username,
                                                              texts.domain, texts.password, m_allowInsecure);
    // Only a connect that worked changes the node: a failed one leaves it on its old share.
    // The connected file system starts at the path inside the share, so the repository is
    // at its root (the path again below it would name a directory that is not there).
    setStoragePath("/");
    setMountPath("/");
    std::lock_guard lock(fieldMutex());
    m_texts = std::move(texts);
    m_fileSystem = std::move(fileSystem);
}

StorageNode::MountParams SMBNode::prepareMount() {
    connect();
    return {};
}

vfs::FileSystem SMBNode::filesystem() {
    std::lock_guard lock(fieldMutex());
    if (!m_fileSystem)
        throw Error(zorv::proto::make_error_code(zorv::proto::errc::STORAGE_NOT_PROVISIONED), "SMB share not connected");
    return *m_fileSystem;
}

StorageNode::Node SMBNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto* smb = message.mutable_smb();
    std::lock_guard lock(fieldMutex());
    smb->set_version(m_texts.version);
    smb->set_domain(m_texts.domain);
    smb->set_username(m_texts.username);
    smb->set_password(std::string(m_texts.password.begin(), m_texts.password.end()));
    return message;
}
