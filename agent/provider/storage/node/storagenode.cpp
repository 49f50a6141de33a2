#include "provider/storage/node/storagenode.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <regex>

#include <fmt/format.h>

#include "common/config/config.h"
#include "common/proto/secrets.h"
#include "os/errors/categories.h"
#include "os/filename.h"
#include "os/log/log.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/node/marlodenode.h"
#include "provider/storage/storageprovider.h"
#include "storage/backend/backend.h"

namespace fs = std::filesystem;
namespace pb = zorv::proto::storagenode;
using zorv::Error;
using zorv::UUID;
namespace errc = zorv::proto;

namespace {

Error protoError(zorv::proto::errc code, std::string const& message,
                 zorv::source_location where = zorv::source_location::current()) {
    return Error(zorv::proto::make_error_code(code), message, Error::kDefaultSeverity, where);
}

}  // namespace

std::string toString(StorageNode::NodeType type) {
    using T = StorageNode::NodeType;
    switch (type) {
        case T::SMB: return "SMB";
        case T::NFS: return "NFS";
        case T::iSCSI: return "iSCSI";
        case T::Marlode: return "Marlode";
        case T::Local: return "Local";
        case T::NTFS: return "NTFS";
        case T::External: return "External";
        case T::GCS: return "GCS";
        case T::Bucket: return "Bucket";
        case T::LocalDirectory: return "LocalDirectory";
        case T::Azure: return "Azure";
        case T::S3: return "S3";
        default: return "Unknown";
    }
}

std::string versionToMountParam(std::string const& version) {
    if (version.empty()) return {};
    std::string doubled;
    for (char c : version) {
        doubled += c;
        if (c == ',') doubled += ',';
    }
    return "vers=" + doubled + ",";
}

StorageNode::StorageNode(StorageProvider& provider, NodeType type, Node const& message)
    : m_id(message.id()),
      m_type(type),
      m_server(message.server()),
      m_target(message.target()),
      m_name(message.name()),
      m_credentials(zorv::encryption::fromProto(message.encryption().creds())),
      m_cipherSuite(message.has_encryption() ? message.encryption().cipher_suite()
                                             : zorv::proto::storageencryption::UNSPECIFIED),
      m_compression(message.compression()),
      m_backingMediaSerial(message.has_backing_media_info() ? message.backing_media_info().serial() : ""),
      m_seedDrive(message.has_seed_info()),
      m_additionalOptions(message.additional_options()),
      m_provider(provider) {}

StorageNode::StorageNode(StorageProvider& provider)
    : m_id(UUID::random()),
      m_type(NodeType::Unknown),
      m_cipherSuite(zorv::proto::storageencryption::AES_256_GMAC_V1),
      m_compression(zorv::proto::storageencoding::COMPRESS_UNSPECIFIED),
      m_provider(provider) {}

StorageNode::~StorageNode() = default;

bool StorageNode::updateTakes(std::string const&) const { return false; }

StorageNode::NodeType StorageNode::nodeTypeFromProto(Node const& message) {
    switch (message.info_case()) {
        case Node::kSmb:
        case Node::kNfs:
        case Node::kIscsi:
        case Node::kMarlode:
        case Node::kLocal:
        case Node::kExternal:
        case Node::kGcs:
        case Node::kBucket:
        case Node::kLocalDirectory:
        case Node::kAzure:
        case Node::kS3:
            return static_cast<NodeType>(message.info_case());
        default:
            throw protoError(errc::errc::BAD_PARAMETER, "Unknown node type");
    }
}

UUID StorageNode::generateNodeID(Node const& message) {
    switch (nodeTypeFromProto(message)) {
        case NodeType::Local:
            return LocalNode::generateNodeID(message);
        case NodeType::External:
            return UUID::named(zorv::detail::ExternalNodeIDNamespace,
                               fmt::format("{}-{}", zorv::to_string(zorv::StartupConfig::instance()->serviceNodeId),
                                           message.backing_media_info().serial()));
        default:
            return UUID::random();
    }
}

StorageNode::Node StorageNode::toMessage() const {
    Node message;
    {
        std::lock_guard lock(m_fieldMutex);
        *message.mutable_id() = m_id;
        message.set_name(m_name);
        message.set_server(m_server.string());
        message.set_target(m_target.string());
        if (m_seedDrive) message.mutable_seed_info();
        if (!m_backingMediaSerial.empty()) message.mutable_backing_media_info()->set_serial(m_backingMediaSerial);
        auto* encryption = message.mutable_encryption();
        encryption->set_cipher_suite(m_cipherSuite);
        encryption->set_is_encrypted(m_cipherSuite == zorv::proto::storageencryption::AES_256_GCM_V1);
        auto* creds = encryption->mutable_creds();
        if (m_credentials.password) {
            creds->mutable_symmetric()->set_password(std::string(m_credentials.password->begin(),
                                                                 m_credentials.password->end()));
        } else if (m_credentials.publicKey || m_credentials.privateKey) {
            auto* asymmetric = creds->mutable_asymmetric();
            if (m_credentials.publicKey)
                asymmetric->set_public_key(std::string(m_credentials.publicKey->begin(), m_credentials.publicKey->end()));
            if (m_credentials.privateKey)
                asymmetric->set_private_key(
                    std::string(m_credentials.privateKey->begin(), m_credentials.privateKey->end()));
        }
        message.set_additional_options(m_additionalOptions);
    }
    // Outside the field lock: the provider takes the usage mutex and may ask the backend.
    auto self = std::const_pointer_cast<StorageNode>(shared_from_this());
    if (auto usage = m_provider.diskUsage(self)) {
        message.set_size(usage->total);
        message.set_free(usage->available);
    }
    return message;
}

StorageNode::Node StorageNode::toRedactedMessage() const {
    auto message = toMessage();
    zorv::proto::maskSecrets(message);
    return message;
}

fs::path StorageNode::mountpointPrefix(fs::path const& base) const {
    auto element = sanitizeMountpointPath(target().filename());
    auto text = base.string();
    auto name = element.string();
    if (!text.empty() && text.back() != '/' && !(name.starts_with("/"))) text += "/";
    return fs::path(text + name);
}

std::string StorageNode::debugString() const {
    std::lock_guard lock(m_fieldMutex);
    return fmt::format("name:{} target:{} server:{} node_id:{} type:{}", m_name,
                       m_target.empty() ? "N/A" : m_target.string(), m_server.empty() ? "N/A" : m_server.string(),
                       zorv::to_string(m_id), toString(m_type));
}

zorv::ex::expected<void> StorageNode::inspectSet(UUID const&, bool) { return {}; }

zorv::ex::expected<void> StorageNode::listRecoveryPointIDs(UUID const& setId, RecoveryPointCallback const& callback) {
    auto backend = backendBySet(setId);
    if (!backend) {
        if (backend.error().code() == zorv::proto::make_error_code(errc::errc::OBJECT_NOT_FOUND)) return {};
        throw backend.error();
    }
    auto walked = (*backend)->recoveryChain(setId, [&](UUID const& point) { callback(*backend, point); });
    if (!walked) {
        if (walked.error().code() == zorv::proto::make_error_code(errc::errc::MACHINE_NOT_FOUND)) return {};
        auto error = walked.error();
        error.details().endpointId(setId);
        return error;
    }
    return {};
}

void StorageNode::setError(Error const& error) {
    auto operation = operationLock();
    Error copy = error;
    zorv::Details id;
    id.id(zorv::to_string(this->id()));
    copy.details() += id;
    std::lock_guard lock(m_fieldMutex);
    m_lastError = std::move(copy);
    if (!m_target.empty()) m_lastError->details()["target"] = m_storagePath.string();
    if (m_mountParams && !m_mountParams->source.empty()) m_lastError->details()["source"] = m_mountParams->source;
}

void StorageNode::clearLastError() {
    auto operation = operationLock();
    std::lock_guard lock(m_fieldMutex);
    m_lastError.reset();
}

zorv::Details StorageNode::details() const {
    zorv::Details details;
    std::lock_guard lock(m_fieldMutex);
    details.nodeId(m_id);
    details.name(m_name);
    details["type"] = toString(m_type);
    details.server(m_server.string());
    details["target"] = m_target.string();
    return details;
}

zorv::ex::expected<StorageNode::MountParams> StorageNode::performPrepareMount() {
    {
        std::lock_guard lock(m_fieldMutex);
        if (m_mountParams) return *m_mountParams;
        m_lastError.reset();
    }
    try {
        auto params = prepareMount();
        std::lock_guard lock(m_fieldMutex);
        params.options += m_additionalOptions;
        m_mountParams = params;
        return params;
    } catch (Error const& error) {
        setError(error);
        return error;
    }
}

zorv::ex::expected<void> StorageNode::performPostUnmount() {
    std::optional<Error> result;
    try {
        postUnmount();
    } catch (Error const& error) {
        setError(error);
        result = error;
    }
    {
        std::lock_guard lock(m_fieldMutex);
        m_mountParams.reset();
    }
    if (result) return *result;
    return {};
}

bool StorageNode::isIPAddress(std::string const& text) {
    in6_addr buffer{};
    return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

void StorageNode::resolveIPAddress() {
    auto const host = server().string();
    if (host.empty()) return;
    if (isIPAddress(host)) {
        std::lock_guard lock(m_fieldMutex);
        m_address = host;
        return;
    }
    addrinfo* results = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, nullptr, &results);
    if (rc != 0) {
        Error error(errc::errc::HOST_NAME_RESOLUTION_FAILED, rc, zorv::getaddrinfo::errorCategory(),
                    "Unable to discover IP");
        error.details().id(zorv::to_string(id()));
        error.details().host(host);
        throw error;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(results, &::freeaddrinfo);
    for (auto* entry = results; entry; entry = entry->ai_next) {
        char text[46] = {};
        void const* where = nullptr;
        if (entry->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
        if (entry->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (where && ::inet_ntop(entry->ai_family, where, text, sizeof(text))) {
            std::lock_guard lock(m_fieldMutex);
            m_address = text;
            return;
        }
    }
}

std::optional<StorageNode::MountParams> StorageNode::mountParams() const {
    std::lock_guard lock(m_fieldMutex);
    return m_mountParams;
}

std::string StorageNode::sourcePath() const {
    std::lock_guard lock(m_fieldMutex);
    return m_mountParams ? m_mountParams->source : std::string();
}

fs::path StorageNode::claimFilePath() const {
    std::lock_guard lock(m_fieldMutex);
    return (m_seedDrive ? m_mountPath : m_storagePath) / ".qyre.claim";
}

fs::path StorageNode::sanitizeMountpointPath(fs::path const& element) {
    auto clean = zorv::filename::sanitize(element.string(), "_");
    if (!clean) throw clean.error();
    static std::regex const blanks(R"([\s\\/])");
    return fs::path(std::regex_replace(*clean, blanks, "_"));
}

std::string StorageNode::makePrettyName(std::string const& text) {
    std::string spaced;
    spaced.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        spaced += (byte <= 0x1f || byte == 0x80 || byte == 0x9f || c == '_') ? ' ' : c;
    }
    static std::regex const runs(R"([\s]+)");
    spaced = std::regex_replace(spaced, runs, " ");
    auto first = spaced.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    auto last = spaced.find_last_not_of(" \t\n\v\f\r");
    return spaced.substr(first, last - first + 1);
}

std::vector<StorageNode::Node> StorageNode::discoverAutoProvisionNodes() {
    auto nodes = LocalNode::discover();
    auto appliance = MarlodeNode::discover();
    nodes.insert(nodes.end(), appliance.begin(), appliance.end());
    return nodes;
}

// --- fields

UUID StorageNode::id() const {
    std::lock_guard lock(m_fieldMutex);
    return m_id;
}
void StorageNode::setId(UUID const& id) {
    std::lock_guard lock(m_fieldMutex);
    m_id = id;
}
std::string StorageNode::name() const {
    std::lock_guard lock(m_fieldMutex);
    return m_name;
}
void StorageNode::setName(std::string const& name) {
    std::lock_guard lock(m_fieldMutex);
    m_name = name;
}
fs::path StorageNode::server() const {
    std::lock_guard lock(m_fieldMutex);
    return m_server;
}
fs::path StorageNode::target() const {
    std::lock_guard lock(m_fieldMutex);
    return m_target;
}
void StorageNode::setTarget(fs::path const& target) {
    std::lock_guard lock(m_fieldMutex);
    m_target = target;
}
fs::path StorageNode::storagePath() const {
    std::lock_guard lock(m_fieldMutex);
    return m_storagePath;
}
void StorageNode::setStoragePath(fs::path const& path) {
    std::lock_guard lock(m_fieldMutex);
    m_storagePath = path;
}
fs::path StorageNode::mountPath() const {
    std::lock_guard lock(m_fieldMutex);
    return m_mountPath;
}
void StorageNode::setMountPath(fs::path const& path) {
    std::lock_guard lock(m_fieldMutex);
    m_mountPath = path;
}
zorv::encryption::AtRestCredentials StorageNode::credentials() const {
    std::lock_guard lock(m_fieldMutex);
    return m_credentials;
}
void StorageNode::editCredentials(std::function<void(zorv::encryption::AtRestCredentials&)> const& edit) {
    std::lock_guard lock(m_fieldMutex);
    edit(m_credentials);
}
zorv::proto::storageencryption::CipherSuite StorageNode::cipherSuite() const {
    std::lock_guard lock(m_fieldMutex);
    return m_cipherSuite;
}
void StorageNode::setCipherSuite(zorv::proto::storageencryption::CipherSuite suite) {
    std::lock_guard lock(m_fieldMutex);
    m_cipherSuite = suite;
}
zorv::proto::storageencoding::Compression StorageNode::compression() const {
    std::lock_guard lock(m_fieldMutex);
    return m_compression;
}
void StorageNode::setCompressionField(zorv::proto::storageencoding::Compression compression) {
    std::lock_guard lock(m_fieldMutex);
    m_compression = compression;
}
std::string StorageNode::backingMediaSerial() const {
    std::lock_guard lock(m_fieldMutex);
    return m_backingMediaSerial;
}
void StorageNode::setBackingMediaSerial(std::string const& serial) {
    std::lock_guard lock(m_fieldMutex);
    m_backingMediaSerial = serial;
}
bool StorageNode::isSeedDrive() const {
    std::lock_guard lock(m_fieldMutex);
    return m_seedDrive;
}
void StorageNode::setSeedDrive(bool seed) {
    std::lock_guard lock(m_fieldMutex);
    m_seedDrive = seed;
}
std::string StorageNode::address() const {
    std::lock_guard lock(m_fieldMutex);
    return m_address;
}
std::string StorageNode::additionalOptions() const {
    std::lock_guard lock(m_fieldMutex);
    return m_additionalOptions;
}
std::optional<Error> StorageNode::lastError() const {
    std::lock_guard lock(m_fieldMutex);
    return m_lastError;
}
std::string StorageNode::claimId() const {
    std::lock_guard lock(m_fieldMutex);
    return m_claimId;
}
void StorageNode::setClaimId(std::string const& id) {
    std::lock_guard lock(m_fieldMutex);
    m_claimId = id;
}
