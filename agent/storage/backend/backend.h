#pragma once

// The storage engine's front object for one repository: set-up and credentials, image
// writing and reading through projections, recovery points and chains, chain consolidation,
// and measuring and verifying. Operations return expected results; internal steps throw.
//
// The members are implemented in several files, one per concern:
//   backend.cpp              set-up, credentials, pass-through, stop
//   backend_read.cpp         projections and reading, retryProjection
//   backend_write.cpp        image creation, writing, object encoding and image completion
//   backend_points.cpp       recovery points and chains, image lookups, the Refresh report
//   backend_consolidate.cpp  chain consolidation
//   backend_verify.cpp       measuring and verifying projections

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/timestamp.pb.h>
#include <gsl/span>

#include "common.pb.h"
#include "common/crypto/storageencryption.h"
#include "os/crypto/crypto.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "repository.pb.h"
#include "storage.pb.h"
#include "storage/backend/blockpool.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/backend/imagecache.h"
#include "storage/backend/imageprojection.h"
#include "storage/backend/writebehind.h"
#include "storage/driver/filedriver.h"
#include "storage/driver/presets.h"
#include "storage/engine/image.h"
#include "storage/repository/filerepositorydriver.h"
#include "storage/repository/recoverypoint.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "vfs/vfs.h"

namespace zorv::encryption {
class CipherUtils;
}

class StorageNode;

namespace zorv::storage {

class Scanner;
struct ReadAheads;
std::shared_ptr<ReadAheads> makeReadAheads();
void forgetReadAheads(ReadAheads& readAheads);
// Held while a consolidation gives an image its new delta: that closes and removes the files
// the image's stored reads use, and those reads hold it shared.
[[nodiscard]] std::unique_lock<std::shared_mutex> repointingImages(ReadAheads& readAheads);
[[nodiscard]] std::shared_lock<std::shared_mutex> readingImages(ReadAheads& readAheads);

// Byte counts of a projection (measureProjection).
struct ProjectionMeasurement {
    std::int64_t mergedBytes = 0;
    std::int64_t badBytes = 0;
    std::int64_t mergedStoredBytes = 0;
    std::int64_t chainBytes = 0;
    std::int64_t chainStoredBytes = 0;
};

namespace MerkleTree {
struct Node {
    std::int64_t index = 0;
    std::int32_t depth = 0;
    std::int32_t fanOut = 1;
};
}  // namespace MerkleTree

// Options of createImage that only trusted local callers set.
struct CreateImageOptions {
    // A foreign image opens the path or bucket its base names; a remote caller must never be
    // able to make a storage node do that.
    bool allowForeign = false;
    // The set the image is written for. A cached unfinished image of the same id made for
    // another set, or for another volume, is refused and left as it is.
    std::optional<UUID> endpointId;
    // Set to true when the call resumed an unfinished image instead of making one.
    bool* resumed = nullptr;
    // The run of the job that writes the image, when the Create names one: the image is that
    // run's, and the call is a sign of its life (see kept::renewed).
    std::optional<UUID> writerId;
};

// An image of the Backend's that was not finished, and what it keeps on storage.
struct UnfinishedImage {
    UUID id;
    // What its stores put on storage so far, as encoded.
    std::int64_t storedBytes = 0;
    // Still writable: a Create naming its set and volume resumes it and keeps what it stored.
    // Otherwise a store of its failed and the engine gave it up: its files go once the image
    // cache lets it go, at the latest when the next image is created.
    bool resumable = false;
};

class Backend {
public:
    using Drivers = std::pair<std::shared_ptr<FileStorageDriverBase>, std::shared_ptr<FileRepositoryDriverBase>>;
    using Visitor = std::function<void(UUID const&)>;
    using Hashes = google::protobuf::RepeatedPtrField<std::string>;
    using BadBlocks = google::protobuf::RepeatedPtrField<proto::storage::ExtentData_BadBlock>;
    // (object, block position, image or empty) -> where the block's plain bytes go; empty: not decoded.
    using BufferCallback = std::function<gsl::span<char>(Object&, std::int32_t, std::shared_ptr<Image> const&)>;
    using DoneCallback = std::function<void(std::int32_t)>;
    using BlockCallback = std::function<void(proto::storage::Block&)>;
    // (node, stored hash or empty, image id or nil, block offset or 0)
    using VerificationCallback = std::function<void(MerkleTree::Node const&, std::string const&, UUID const&,
                                                    std::int64_t)>;

    // --- set-up, credentials and life cycle (backend.cpp)
    Backend(std::function<int()> cacheSize, Drivers drivers);
    Backend(std::function<int()> cacheSize, vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
            std::string const& redirect);
    ~Backend();
    Backend(Backend const&) = delete;
    Backend& operator=(Backend const&) = delete;

    ex::expected<void> provision(UUID const& storageNodeId, encryption::AtRestCredentials const& credentials,
                                 proto::storageencryption::CipherSuite suite, Presets presets);
    // Opens or creates the node's repository from its id, credentials and cipher suite, with the
    // cloud presets for a cloud node; a failure is logged and recorded on the node. Defined
    // with the nodes (agent/provider/node), so only programs that have nodes link it.
    ex::expected<void> provision(::StorageNode& node);
    ex::expected<void> open(encryption::AtRestCredentials const& credentials);
    ex::expected<void> changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                   encryption::AtRestCredentials const& newCredentials);
    ex::expected<void> addCreds(encryption::AtRestCredentials const& authorising,
                                encryption::AtRestCredentials const& newCredentials, std::string const& label);
    ex::expected<void> deleteCreds(encryption::AtRestCredentials const& credentials);
    ex::expected<void> testCreds(encryption::AtRestCredentials const& credentials);
    ex::expected<DiskUsage> diskUsage();
    UUID backendID() const;
    ex::expected<void> setCompression(proto::storageencoding::Compression compression);
    proto::storageencoding::Compression compression() const;
    bool linearOnlyChains() const;
    std::vector<std::shared_ptr<Image>> activeImages() const;
    // The unfinished images held in memory, the most stored first.
    std::vector<UnfinishedImage> unfinishedImages() const;
    ex::expected<std::shared_ptr<Image>> image(UUID const& id);
    ex::expected<std::shared_ptr<Image>> refresh(UUID const& id);
    void setSyncDataPeriod(std::chrono::seconds period) { syncDataPeriod = period; }
    std::chrono::seconds syncDataPeriodValue() const { return syncDataPeriod; }
    ConsolidationManager& consolidationManager() { return m_consolidationManager; }
    std::shared_ptr<Scanner> scanner();
    void stop();
    void detachFromStorage() { stop(); }
    UUID const& storageNodeId() const { return m_storageNodeId; }
    std::shared_ptr<encryption::CipherUtils> cipherUtils() const { return m_cipherUtils; }
    std::shared_ptr<FileStorageDriverBase> const& storageDriver() const { return m_storageDriver; }
    std::shared_ptr<FileRepositoryDriverBase> const& repositoryDriver() const { return m_repositoryDriver; }
    std::shared_ptr<ImageCache> const& imageCache() const { return m_imageCache; }

    // --- image creation and writing, object encoding and completion (backend_write.cpp)
    ex::expected<std::shared_ptr<Image>> createImage(proto::storage::Image const& message,
                                                     std::optional<crypt::SymmetricKey> key,
                                                     CreateImageOptions options = {});
    ex::expected<std::int64_t> write(std::shared_ptr<Image> const& image, std::int64_t offset,
                                     gsl::span<char const> data, bool differential, Hashes const& hashes,
                                     BadBlocks const& badBlocks);
    ex::expected<std::int64_t> write(std::shared_ptr<Image> const& image, proto::storage::ExtentData& extent,
                                     bool differential);
    // The same, with the data in pieces, in order (the buffers a message arrived in): the
    // blocks are filled from them, with no copy of the whole first.
    ex::expected<std::int64_t> write(std::shared_ptr<Image> const& image, std::int64_t offset,
                                     gsl::span<std::string_view const> pieces, bool differential,
                                     Hashes const& hashes, BadBlocks const& badBlocks);
    ex::expected<void> writeBlock(std::shared_ptr<Image> const& image, proto::storage::Block const& block);
    // Objects finished by one write call and not yet handed on: small objects are encoded
    // together, so that their blocks spread over the pool as the blocks of a large one do.
    // Each batch goes to the image's write-behind, which encodes it on the pool at once and
    // stores the batches in order behind the writer; once one fails, none after it is stored.
    using ObjectBatch = std::vector<std::unique_ptr<Object>>;
    struct PendingObjects {
        ObjectBatch batch;
    };
    void nextObject(std::shared_ptr<Image> const& image, std::int64_t offset, PendingObjects& pending);
    // The write calls' common body over a source of bytes (backend_write.cpp).
    template <typename Source>
    ex::expected<std::int64_t> writeFrom(std::shared_ptr<Image> const& image, std::int64_t offset,
                                         Source const& data, bool differential, Hashes const& hashes,
                                         BadBlocks const& badBlocks);
    void finishObject(std::shared_ptr<Image> const& image, std::int64_t offset, PendingObjects& pending);
    // Settles the batch's encoding and hands it to the image's write-behind; empties the batch.
    void flushObjects(std::shared_ptr<Image> const& image, PendingObjects& pending);
    // Hands on what a failing call finished before it failed; throws nothing.
    void flushBeforeThrowing(std::shared_ptr<Image> const& image, PendingObjects& pending) noexcept;
    // Waits until what the image's writer handed on is stored; throws the failure of a store.
    void settleWrites(Image const& image);
    void fillObjectSparseness(std::shared_ptr<Image> const& image, Object& object);
    bool finishDifferential(std::shared_ptr<Image> const& image, Object& object);
    void encodeObject(std::shared_ptr<Image> const& image, Object& object);
    // The objects in ascending order, all with the same data key.
    void encodeObjects(std::shared_ptr<Image> const& image, std::vector<Object*> const& objects);
    // Settles the key the objects' blocks take; what it returns encodes them, on any thread.
    std::function<void()> prepareEncoding(std::shared_ptr<Image> const& image, std::vector<Object*> const& objects);
    void commitObject(std::shared_ptr<Image> const& image, std::unique_ptr<Object> object);
    std::int64_t finishDelta(std::shared_ptr<Image> const& image);
    ex::expected<void> finishImage(std::shared_ptr<Image> const& image);
    // finishImage for a writer in another process, which asks for its point in a call of its
    // own, perhaps after a stop or crash of this agent or in a run of its own again: the image
    // is recorded as kept until then (see kept::) before it is finished. A record that cannot be
    // written fails the finish, the image left unfinished, so that the writer asking again
    // finishes it once the record can be written.
    ex::expected<void> finishForItsPoint(std::shared_ptr<Image> const& image);
    // The image's writer asked for it (a Query): one kept for its point stays a grace period
    // longer, and so does every other image kept for the same writer (see kept::).
    void askedForByItsWriter(Image const& image);
    // A sign of life of the image's writer (a message of its write stream): the images kept
    // for that writer's point stay a grace period longer. Nothing for an image without one.
    void writerAlive(Image const& image);
    // Aborts an unfinished image (its queued stores dropped) and lets it go for removal.
    // IMAGE_NOT_FOUND for an id not held as unfinished, READ_ONLY for a finished image; one
    // that was given up and let go already (by an earlier cancel's pruning, say) is no error.
    ex::expected<void> cancelWritableImage(UUID const& id);
    // What a writer's Delete of its image does: an unfinished image as cancelWritableImage; a
    // finished one that no point and no child holds (a failed or cancelled job's) is removed
    // from storage before this returns, its keep for a point with it. A finished image that a
    // point or a child holds is refused (READ_ONLY), and so is a foreign one. An image removed
    // this way and asked again answers as done.
    ex::expected<void> deleteImage(UUID const& id);

    // --- projections and reading (backend_read.cpp)
    ex::expected<ImageProjection> imageProjection(std::shared_ptr<Image> const& image, UUID const& stopId,
                                                  std::int64_t offset, std::int64_t length,
                                                  Visitor const& visitor = {});
    ex::expected<ImageProjection> imageProjection(UUID const& imageId, UUID const& stopId, std::int64_t offset,
                                                  std::int64_t length, Visitor const& visitor = {});
    ex::expected<ImageProjection> imageProjection(UUID const& imageId, std::int64_t stopGeneration,
                                                  std::int64_t offset, std::int64_t length,
                                                  Visitor const& visitor = {});
    ex::expected<ImageProjection> extendImageProjection(ImageProjection& projection,
                                                        std::shared_ptr<Image> image, UUID const& stopId,
                                                        Visitor const& visitor = {});
    // (images newest first, incomplete)
    std::pair<std::vector<std::shared_ptr<Image>>, bool> objectProjection(ImageProjection const& projection,
                                                                          std::int64_t offset);
    void readObjectProjection(ImageProjection const& projection, Object& object, std::uint64_t mask,
                              BufferCallback const& buffer, DoneCallback const& done);
    void readFragment(ImageProjection const& projection, std::int64_t offset, gsl::span<char> destination,
                      BadBlocks& badBlocks);
    ex::expected<std::int64_t> readExtent(ImageProjection const& projection, std::int64_t offset,
                                          gsl::span<char> destination, BadBlocks& badBlocks);
    ex::expected<std::int64_t> read(ImageProjection const& projection, std::int64_t& offset,
                                    gsl::span<char> destination, BadBlocks& badBlocks);
    ex::expected<void> readBlocks(ImageProjection const& projection, std::int64_t offset, std::int64_t length,
                                  bool decoded, BlockCallback const& deliver);
    ex::expected<proto::storage::ListExtentsResponse> listExtents(ImageProjection const& projection,
                                                                  std::int64_t offset, std::int64_t length);
    // The data ranges of [offset, offset + length) in ascending order, one call each, without
    // building a list; what the visitor throws ends the walk and goes on.
    void forEachExtent(ImageProjection const& projection, std::int64_t offset, std::int64_t length,
                       std::function<void(std::int64_t offset, std::int64_t length)> const& visit);
    void invalidate(ImageProjection const& projection);

    // --- recovery points and chains (backend_points.cpp)
    ex::expected<std::shared_ptr<RecoveryPoint>> createRecoveryPoint(proto::UUID const& pointId,
                                                                     std::set<UUID> const& imageIds,
                                                                     proto::UUID const& endpointId,
                                                                     google::protobuf::Timestamp const& createTime,
                                                                     proto::Attributes const& attributes);
    ex::expected<void> deleteRecoveryPoint(UUID const& pointId);
    // The deletion for everyone outside the engine, which never deletes a locked point: under
    // the point's guard (which createRecoveryPointLock takes too) it reads the point and its
    // locks, refuses a locked point (RECOVERY_POINT_HAS_LOCKS), runs beforeDelete with the
    // point (what it throws ends the call with nothing deleted) and deletes the point. The
    // point as read is the result. deleteRecoveryPoint stays for rollback and repair.
    using BeforeDelete = std::function<void(RecoveryPoint const&)>;
    ex::expected<std::shared_ptr<RecoveryPoint>> deleteUnlockedRecoveryPoint(UUID const& pointId,
                                                                             BeforeDelete const& beforeDelete = {});
    ex::expected<void> removeRecoveryPointReferenceFromImages(UUID const& pointId, std::set<UUID> const& imageIds);
    ex::expected<void> updateRecoveryChain(UUID const& chainId, std::shared_ptr<RecoveryPoint> point);
    void postRecoveryPointUpdated(proto::repository::RecoveryPoint const& point) const;
    ex::expected<std::shared_ptr<Image>> linearizeChain(std::shared_ptr<Image> image);
    ex::expected<std::vector<std::shared_ptr<Image>>> images(std::set<UUID> const& imageIds);
    ex::expected<bool> imageExists(UUID const& id);
    ex::expected<bool> readableImageExists(UUID const& id);
    ex::expected<std::vector<UUID>> recoveryChain(UUID const& chainId) const;
    ex::expected<void> recoveryChain(UUID const& chainId, Visitor const& visitor) const;
    ex::expected<std::vector<UUID>> allRecoveryChains() const;
    ex::expected<bool> recoveryChainExists(UUID const& chainId);
    // Under the point's guard: a point that is gone (or being deleted) gets no lock.
    ex::expected<UUID> createRecoveryPointLock(UUID const& pointId, UUID const& lockId);
    ex::expected<void> removeRecoveryPointLock(UUID const& pointId, UUID const& lockId);
    ex::expected<RepositoryDriver::Locks> recoveryPointLocks(UUID const& pointId);
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPointMetadata(UUID const& pointId) const;
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPoint(UUID const& pointId) const;

    // --- chain consolidation (backend_consolidate.cpp)
    ex::expected<void> consolidate(UUID const& child, UUID const& parent);
    ex::expected<void> consolidateSegment(UUID const& child, UUID const& parent);
    std::shared_ptr<Image> consolidateProjection(ImageProjection const& projection, UUID const& newParent);
    void consolidateObjectProjection(std::shared_ptr<Image> const& delta,
                                     std::vector<std::shared_ptr<Image>> const& sources, Object& object);

    // --- measuring and verifying (backend_verify.cpp)
    ex::expected<ProjectionMeasurement> measureProjection(ImageProjection const& projection);
    ex::expected<void> verifyBlocks(ImageProjection const& projection, VerificationCallback const& callback);
    ex::expected<void> verifyProjection(ImageProjection const& projection, VerificationCallback const& callback);

private:
    std::shared_ptr<encryption::CipherUtils> m_cipherUtils;
    std::shared_ptr<FileStorageDriverBase> m_storageDriver;
    std::shared_ptr<FileRepositoryDriverBase> m_repositoryDriver;
    std::shared_ptr<ImageCache> m_imageCache;
    ConsolidationManager m_consolidationManager;
    std::chrono::seconds syncDataPeriod{0};
    UUID m_storageNodeId;
    // One consolidation at a time per Backend, whichever manager asked for it; recursive, since
    // consolidate holds it around consolidateSegment, which callers may also use directly.
    std::recursive_mutex m_consolidateMutex;
    // The per-point guard of a lock test with its deletion, against a lock taken meanwhile;
    // points share the guards by hash, which only ever serialises a few more calls.
    std::array<std::mutex, 64> m_pointGuards;
    std::mutex& pointGuard(UUID const& pointId);
    // The write-behinds this Backend stored through: stopping cancels them, so that no store
    // runs on a Backend that is going.
    std::mutex m_writeBehindsMutex;
    std::vector<std::weak_ptr<WriteBehind>> m_writeBehinds;
    void noteWriteBehind(std::shared_ptr<WriteBehind> const& behind);
    // Objects read ahead for sequential readers (backend_read.cpp); last, so that reads still
    // running end before the rest goes.
    std::shared_ptr<ReadAheads> m_readAheads = makeReadAheads();
};

// Runs fn(backend, visitor) again after IMAGE_NOT_FOUND or GCS_FILE_LOST, evicting the images
// the failed attempt visited, as long as each attempt visits another list of images.
template <typename Fn>
auto retryProjection(Backend& backend, Fn&& fn) -> decltype(fn(backend, Backend::Visitor{}));
template <typename Fn>
auto retryProjection(std::shared_ptr<Backend> const& backend, Fn&& fn) {
    return retryProjection(*backend, std::forward<Fn>(fn));
}

}  // namespace zorv::storage

#include "storage/backend/retryprojection.h"
