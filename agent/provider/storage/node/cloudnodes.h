#pragma once

// The kinds whose repository lives at the root of a cloud object store: an Azure blob
// container, a Google Cloud Storage bucket reached with the machine's default credentials, and
// an S3 bucket. Nothing is mounted; the store is opened when the node is built.

#include "os/zallocator.h"
#include "provider/storage/node/singlebackendnode.h"

class CloudNode : public SingleBackendNode {
public:
    CloudNode(StorageProvider& provider, NodeType type, Node const& message);
    void update(Node const&) override {}
    bool requiresMount() const override { return false; }
    MountParams prepareMount() override { return {}; }
    bool isCloudNode() const override { return true; }
    vfs::FileSystem filesystem() override;

protected:
    void setFileSystem(vfs::FileSystem fileSystem);

private:
    std::optional<vfs::FileSystem> m_fileSystem;
};

class AzureStorageNode : public CloudNode {
public:
    AzureStorageNode(StorageProvider& provider, Node const& message);
    ~AzureStorageNode() override;
    Node toMessage() const override;
    std::string debugString() const override;

private:
    zorv::secure_string m_connectionString;
    std::string m_containerName;
};

class BucketNode : public CloudNode {
public:
    BucketNode(StorageProvider& provider, Node const& message);
    ~BucketNode() override;
    Node toMessage() const override;

private:
    std::string m_bucket;
};

class S3StorageNode : public CloudNode {
public:
    S3StorageNode(StorageProvider& provider, Node const& message);
    ~S3StorageNode() override;
    Node toMessage() const override;
    std::string debugString() const override;

private:
    zorv::proto::storagenode::S3Node::Provider m_provider;
    std::string m_accessId;
    zorv::secure_string m_secretKey;
    std::string m_regionName;
    std::string m_bucketName;
};
