/*
 * Builds nodes over three kinds of object store, each opened through a remoteseam function. A
 * constructor copies its settings from the protobuf message, opens the store and passes the handle
 * to setFileSystem; filesystem() later hands out copies of it. toMessage() goes the other way and
 * writes the settings over the base class's message. The handle is shared state, guarded by the
 * inherited fieldMutex().
 */
#include "provider/storage/node/cloudnodes.h"

#include <fmt/format.h>

#include "provider/storage/node/remoteseam.h"

namespace seam = zorv::provider::remoteseam;
using zorv::Error;

namespace {

zorv::secure_string secure(std::string const& s) { return zorv::secure_string(s.begin(), s.end()); }

}  // namespace

CloudNode::CloudNode(StorageProvider& provider, NodeType type, Node const& message)
    : SingleBackendNode(provider, type, message) {
    setStoragePath("/");
}

vfs::FileSystem CloudNode::filesystem() {
    // The handle is copied out under the lock, so a caller's copy does not depend on a later
    // setFileSystem call. The dereference needs a filled optional; each derived constructor here
    // fills it before it ends.
    std::lock_guard lock(fieldMutex());
    return *m_fileSystem;
}

void CloudNode::setFileSystem(vfs::FileSystem fileSystem) {
    std::lock_guard lock(fieldMutex());
    m_fileSystem = std::move(fileSystem);
}

AzureStorageNode::AzureStorageNode(StorageProvider& provider, Node const& message)
    : CloudNode(provider, NodeType::Azure, message),
      m_connectionString(secure(message.azure().connection_string())),
      m_containerName(message.azure().container_name()) {
    setFileSystem(seam::openAzure(message.azure().connection_string(), m_containerName));
}

AzureStorageNode::~AzureStorageNode() = default;

StorageNode::Node AzureStorageNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto* azure = message.mutable_azure();
    // The whole connection string goes into the message, because the constructor reads it back
    // from there. debugString() prints only the container name.
    azure->set_connection_string(std::string(m_connectionString.begin(), m_connectionString.end()));
    azure->set_container_name(m_containerName);
    return message;
}

std::string AzureStorageNode::debugString() const {
    return fmt::format("{} container:{}", StorageNode::debugString(), m_containerName);
}

BucketNode::BucketNode(StorageProvider& provider, Node const& message)
    : CloudNode(provider, NodeType::Bucket, message), m_bucket(message.bucket().bucket()) {
    setFileSystem(seam::openBucket(m_bucket));
}

BucketNode::~BucketNode() = default;

StorageNode::Node BucketNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    message.mutable_bucket()->set_bucket(m_bucket);
    return message;
}

S3StorageNode::S3StorageNode(StorageProvider& provider, Node const& message)
    : CloudNode(provider, NodeType::S3, message),
      m_provider(message.s3().provider()),
      m_accessId(message.s3().access_id()),
      m_secretKey(secure(message.s3().secret_key())),
      m_regionName(message.s3().region_name()),
      m_bucketName(message.s3().bucket_name()) {
    using P = zorv::proto::storagenode::S3Node;
    // Checked before openS3, so a provider outside these three ends construction with
    // BAD_PARAMETER and no store is opened.
    if (m_provider != P::AMAZON && m_provider != P::WASABI && m_provider != P::LOCALHOST)
        throw Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), "Unknown S3 endpoint provider");
    setFileSystem(seam::openS3(m_provider, m_accessId, m_secretKey, m_regionName, m_bucketName));
}

S3StorageNode::~S3StorageNode() = default;

StorageNode::Node S3StorageNode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto* s3 = message.mutable_s3();
    s3->set_provider(m_provider);
    s3->set_access_id(m_accessId);
    // The types differ, so the key is copied character by character into a plain string for the
    // protobuf setter.
    s3->set_secret_key(std::string(m_secretKey.begin(), m_secretKey.end()));
    s3->set_region_name(m_regionName);
    s3->set_bucket_name(m_bucketName);
    return message;
}

std::string S3StorageNode::debugString() const {
    return fmt::format("{} provider:{} region: {} bucket:{} ", StorageNode::debugString(),
                       zorv::proto::storagenode::S3Node::Provider_Name(m_provider), m_regionName, m_bucketName);
}
