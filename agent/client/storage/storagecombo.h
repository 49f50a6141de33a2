#pragma once

// The one object through which jobs, tools and the recovery-point journal reach a storage
// node: one channel to the Storage service of the agent that serves the node (another agent,
// this agent through its in-process channel, or the cloud storage service), the Storage,
// Repository and StorageNode clients on it, and for cloud nodes the cloud client. Every image
// and recovery-point operation forwards to a client with the node id added; the combination
// never opens a repository itself. Include only where gRPC is used.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "client/repository/repositoryclient.h"
#include "common/recoverypointlock.h"
#include "client/storage/cloudseam.h"
#include "client/storage/storageclient.h"
#include "client/storage/streamwriter.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/seed/imagewrapping.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "os/zallocator.h"
#include "storage.pb.h"
#include "storagenode.pb.h"

namespace grpc {
class ChannelArguments;
}



namespace zorv::storage {
// The image password hash that finished uploads of Google Cloud Storage nodes carry: the
// setting GCS_IMAGE_PASSWORD_HASH when it has the hash's 77-character form, else the built-in
// default. Never logged.
secure_string gcsImagePasswordHash();
} // namespace zorv::storage

// Names a node kind for messages ("SMB", "GCS", ...; "Unknown" for the rest).
std::string toString(zorv::proto::storagenode::Node::InfoCase kind);

class StorageCombo;

namespace zorv {
// Runs query on a combination built from node under the cloud retry policy, retrying every
// failure (a combination whose channel shut down is rebuilt first). Instances exist for the
// listings' result types.
template <typename T>
ex::expected<T> getWithRetry(proto::storage::StorageNode const& node,
                             std::function<bool()> canceled,
                             std::function<ex::expected<T>(StorageCombo&)> query);
} // namespace zorv

// A job keeps a point locked through its combination (RecoveryPointLock).
class StorageCombo : public RecoveryPointLocker {
public:
    using RecoveryPoint = zorv::proto::repository::RecoveryPoint;

    // Throws zorv::Error: BAD_PARAMETER without a target, or what the cloud client throws.
    explicit StorageCombo(zorv::proto::storage::StorageNode const& description);
    ~StorageCombo() override;
    StorageCombo(StorageCombo const&) = delete;
    StorageCombo& operator=(StorageCombo const&) = delete;

    StorageNodeClient* node();
    std::shared_ptr<grpc::ChannelInterface> channel() const;
    // A channel to the same service on a TCP connection of its own, for one of several large
    // streams at once: streams that share a connection share its one socket and its thread.
    // The in-process channel itself where that is the channel. A receive window above 0 fixes
    // how much of its stream gRPC takes off the socket ahead of the reader (no window grown by
    // bandwidth probes): what a reader that waits for its disk leaves in memory.
    std::shared_ptr<grpc::ChannelInterface> ownConnection(int receiveWindowBytes = 0) const;
    // The channel of reader() and blockReader(): a connection of its own with a memory quota
    // (streams::readerChannelArguments), made at the first read and kept. The in-process
    // channel itself where that is the channel.
    std::shared_ptr<grpc::ChannelInterface> readerChannel();
    zorv::UUID nodeID() const;
    // "host:port" of the channel; empty for the in-process channel.
    std::string address() const;
    // The node is served by the agent on this machine: the in-process channel, or a loopback
    // address at the agent's own port.
    bool servedHere() const;
    // "ZORV Cloud" for the cloud storage service, else the queried node's name.
    std::string name() const;
    std::shared_ptr<zorv::cloud::seam::Brannock> brannock();
    std::shared_ptr<zorv::cloud::seam::Halvern> halvern();
    void setDiagnostic(std::function<void(zorv::Error const&)> diagnostic);

    // The node as the StorageNode service reported it at construction (empty when unknown).
    zorv::proto::storagenode::Node const& queriedNode() const { return m_node; }
    bool seedDrive() const { return m_seedDrive; }
    // Whether image keys in the clear may cross this combination's channel: this agent's own
    // in-process channel, or a private channel on which this agent shows its certificate to a
    // peer it verifies (mutual TLS). Never an insecure or a cloud channel.
    bool carriesImageKeys() const { return m_carriesImageKeys; }
    std::string const& userName() const { return m_userName; }
    std::string const& machineURL() const { return m_machineUrl; }

    // Image operations, forwarded with nodeID().
    std::unique_ptr<ExtentReader> reader(zorv::UUID const& image, long offset, long length,
                                         long stopGeneration);
    std::unique_ptr<BlockReader> blockReader(zorv::UUID const& image, long offset, long length,
                                             long stopGeneration,
                                             zorv::proto::storage::ReadBlocksRequest_Flags flags);
    zorv::ex::expected<zorv::proto::storage::DeleteResponse> DeleteImage(zorv::UUID const& image);
    zorv::ex::expected<zorv::proto::storage::QueryResponse> QueryImage(zorv::UUID const& image);
    zorv::ex::expected<void> VerifyImage(
        zorv::UUID const& image, std::function<void(zorv::proto::storage::VerifyResponse&)> onMessage);
    zorv::ex::expected<zorv::proto::storage::ListExtentsResponse> ListExtents(
        zorv::UUID const& image, long stopGeneration, long offset, long length);
    zorv::ex::expected<std::int64_t> GetImageSize(zorv::UUID const& image, long stopGeneration,
                                                  long offset, long length);
    std::unique_ptr<ExtentWriter> extentWriter(
        zorv::UUID const& image, long size, long resumeOffset, long blockSize,
        std::shared_ptr<zorv::encryption::CipherSuite> suite, std::string_view key,
        std::function<void()> onFinish);

    // Recovery-point operations, forwarded with nodeID().
    // A nil point id is replaced by a random one.
    zorv::ex::expected<RecoveryPoint> CreateRecoveryPoint(
        zorv::UUID const& endpoint, std::vector<zorv::UUID> const& images,
        std::map<std::string, std::string> const& attributes,
        google::protobuf::Timestamp const& snapshotTime, zorv::UUID const& point = zorv::UUID::null);
    // The same point asked for again, by the id its first try gave, after a try whose answer
    // was lost: an EXISTS for that id is that try's success when the point names exactly these
    // images of this endpoint, and the point is answered. An EXISTS for a point that names
    // anything else stays the error; one still being made answers RETRY_LATER.
    zorv::ex::expected<RecoveryPoint> CreateRecoveryPointAgain(
        zorv::UUID const& endpoint, std::vector<zorv::UUID> const& images,
        std::map<std::string, std::string> const& attributes,
        google::protobuf::Timestamp const& snapshotTime, zorv::UUID const& point);
    // The point by `point`, the id its writer chose once before the first try (never nil),
    // asked again by that id (CreateRecoveryPointAgain) after each retryable failure (the answer
    // lost, the agent away, restarting or still provisioning the node, RETRY_LATER) at most
    // `retries` more times, each after awaitAgent's wait (streams::firstRetryDelay, then
    // nextRetryDelay). `firstAsAgain`: the first try is asked as a retry too, for an id that
    // another writer of the same point may have used already (a replication keeps its source
    // point's id). Any other failure is the answer.
    zorv::ex::expected<RecoveryPoint> CreateRecoveryPointRetried(
        zorv::UUID const& endpoint, std::vector<zorv::UUID> const& images,
        std::map<std::string, std::string> const& attributes,
        google::protobuf::Timestamp const& snapshotTime, zorv::UUID const& point, int retries,
        bool firstAsAgain = false);
    zorv::ex::expected<zorv::proto::repository::DeleteResponse> DeleteRecoveryPoint(
        zorv::UUID const& point);
    zorv::ex::expected<zorv::proto::repository::DeleteResponse> DeleteAllRecoveryPoints(
        zorv::UUID const& endpoint);
    zorv::ex::expected<zorv::proto::repository::RecoveryPointLock> LockRecoveryPoint(
        zorv::UUID const& point, zorv::UUID const& lock) override;
    zorv::ex::expected<void> UnlockRecoveryPoint(zorv::UUID const& point, zorv::UUID const& lock) override;
    zorv::ex::expected<zorv::proto::repository::QueryResponse> QueryRecoveryPoint(
        zorv::UUID const& point);
    zorv::ex::expected<bool> SetExists(zorv::UUID const& endpoint);
    zorv::ex::expected<void> InspectSet(zorv::UUID const& endpoint, bool fix);
    zorv::ex::expected<std::vector<zorv::UUID>> ListRecoverySets();
    zorv::ex::expected<std::vector<RecoveryPoint>> ListRecoveryPoints(
        zorv::UUID const& endpoint, std::optional<google::protobuf::FieldMask> const& mask,
        RepositoryClient::PointListSort sort);

    // Listings that never throw: every failure comes back as the error.
    zorv::ex::expected<std::vector<RecoveryPoint>> getRecoveryPoints(
        zorv::UUID const& endpoint, google::protobuf::FieldMask mask,
        RepositoryClient::PointListSort sort);
    zorv::ex::expected<std::vector<zorv::UUID>> getRecoveryPointIDs(
        zorv::UUID const& endpoint, RepositoryClient::PointListSort sort);
    zorv::ex::expected<bool> recoveryChainExists(zorv::UUID const& endpoint);

    // The listings above under the cloud retry policy, each run on a combination built from
    // the description (rebuilt when its channel shut down). canceled is asked after every run
    // and, while the listing waits for its next run, about ten times a second; once it answers
    // true the listing ends with boost::system::system_error(ECANCELED). The points of an
    // agent's node (a server, not the cloud) are asked again instead as a job asks that agent:
    // after each retryable failure, once the agent serves (awaitAgent), within
    // NETWORK_RETRY_COUNT retries; canceled is asked about four times a second meanwhile.
    static zorv::ex::expected<std::vector<zorv::UUID>> getRecoveryPointIDsWithRetry(
        zorv::proto::storage::StorageNode const& node, zorv::UUID const& endpoint,
        std::function<bool()> canceled,
        RepositoryClient::PointListSort sort = RepositoryClient::PointListSort::None);
    static zorv::ex::expected<std::vector<RecoveryPoint>> getRecoveryPointsWithRetry(
        zorv::proto::storage::StorageNode const& node, zorv::UUID const& endpoint,
        google::protobuf::FieldMask mask, std::function<bool()> canceled,
        RepositoryClient::PointListSort sort = RepositoryClient::PointListSort::None);

    // Creates the image and returns its writer and the parent the node chose; resumeOffset
    // becomes the offset from which the node expects data. The node's refusal and the cloud
    // calls' failures are thrown; encoding mismatches are returned (377).
    zorv::ex::expected<std::pair<std::unique_ptr<StreamWriter>, zorv::UUID>> StartImage(
        zorv::proto::storage::CreateRequest const& request, std::string const& machineName,
        long& resumeOffset, std::optional<long> uploadSize,
        std::optional<zorv::seed::ImageWrapping> wrapping, StorageComparison comparison);
    // A retry's wait for the agent of this combination: `delay`, ended early once a channel
    // that was not connected, or lost its connection meanwhile, connects again
    // (streams::waitForAgent); the plain wait on the in-process channel. The calling thread's
    // Interruptible is checked about four times a second: a cancel ends the wait with
    // Interruptible::Exception.
    void awaitAgent(std::chrono::milliseconds delay);
    // The finished parent image, queried up to four times while the failure is retryable.
    zorv::ex::expected<zorv::proto::storage::Image> queryForParentImage(zorv::UUID const& parent);
    // The point to restore; a cloud point without images gets a snapshot first.
    zorv::ex::expected<RecoveryPoint> StartRestore(zorv::UUID const& point);

private:
    void initPrivateChannel(zorv::proto::Server const& server);
    void initCloudChannel();
    void initSecureChannelWithTargetNameOverride(std::string const& name);
    grpc::ChannelArguments storageChannelArgs() const;
    std::shared_ptr<grpc::ChannelInterface> secureChannel(std::string const& name, grpc::ChannelArguments args) const;

    std::unique_ptr<StorageClient> m_storageClient;
    std::unique_ptr<RepositoryClient> m_repositoryClient;
    std::unique_ptr<StorageNodeClient> m_nodeClient;
    std::shared_ptr<grpc::ChannelInterface> m_channel;
    // Makes another channel like m_channel with the given arguments; empty for the in-process one.
    std::function<std::shared_ptr<grpc::ChannelInterface>(grpc::ChannelArguments const&)> m_connect;
    std::mutex m_readerChannelMutex;
    std::shared_ptr<grpc::ChannelInterface> m_readerChannel;
    std::shared_ptr<zorv::cloud::seam::Client> m_cloudClient;
    zorv::proto::storage::StorageNode m_description;
    std::string m_address;
    zorv::proto::storagenode::Node m_node;
    zorv::secure_string m_imagePasswordHash;
    std::string m_userName;
    std::string m_machineUrl;
    bool m_seedDrive = false;
    bool m_carriesImageKeys = false;
};
