#pragma once

// Copies one recovery point of one endpoint from a source storage node to a destination node
// and makes it a recovery point there with the same id, creation time and attributes. Both
// nodes are reached only through storage combinations, so the job runs alike whichever agents
// serve them. The source point stays locked from construction until the run ends (or, for a
// job that never ran, until it is destroyed). Unfinished destination images are resumed from
// where the destination stands, and only the data above the newest image both nodes hold
// complete is sent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <google/protobuf/timestamp.pb.h>

#include "client/storage/streamwriter.h"
#include "common/seed/imagewrapping.h"
#include "job.pb.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "replication.pb.h"
#include "repository.pb.h"
#include "storage.pb.h"

class StorageCombo;
class StreamReader;
class BlockWriter;
class RecoveryPointLock;

namespace zorv::seed {
class SeedDrive;
}

// The queue order: the earlier recovery point first; of equal times the smaller job id, its
// bytes compared one by one as unsigned values.
bool replicationJobBefore(google::protobuf::Timestamp const& a, zorv::UUID const& aId,
                          google::protobuf::Timestamp const& b, zorv::UUID const& bId);

class ReplicationJob : public zorv::Job {
public:
    // The copy plan of one image that the destination does not hold complete.
    struct ImageInfo {
        zorv::UUID imageId;
        // The common parent on the destination; nil when there is none.
        zorv::UUID parentId;
        // The parent's generation on the source; -1 without parent.
        std::int64_t baseGeneration = -1;
        std::int64_t bytesToCopy = 0;
        std::int64_t imageSize = 0;
        bool existsOnDestination = false;
        StorageComparison comparisonMode = StorageComparison::None;
        std::optional<zorv::seed::ImageWrapping> seedWrapping;
        std::optional<zorv::seed::ImageWrapping> sourceWrapping;
    };
    using UpdateCallback = std::function<bool(zorv::proto::job::Job const&)>;

    // Throws when the source point cannot be locked.
    ReplicationJob(zorv::proto::replication::StartRequest const& request,
                   zorv::proto::repository::RecoveryPoint const& point,
                   zorv::proto::job::UpdateConfig const& updateConfig);
    ~ReplicationJob() override;

    void cancel() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;
    zorv::ex::expected<void> run() override;
    void postEvent() override;

    // Every later job message also goes to the callback (a Replicate stream); set before run.
    void setUpdateCallback(UpdateCallback callback);

    zorv::UUID endpointID() const;
    zorv::UUID sourceID() const;
    zorv::UUID destinationID() const;
    zorv::UUID recoveryPointID() const;
    bool isSeed() const;
    zorv::proto::repository::RecoveryPoint const& recoveryPoint() const { return m_point; }

    // Oldest recovery point first; equal times by job id, byte by byte unsigned.
    bool operator<(ReplicationJob const& other) const;

    // The image-copy steps, public for their tests.
    std::int64_t prepareImage(zorv::proto::storage::Image const& image);
    zorv::UUID findCommonParent(zorv::UUID const& image, std::int64_t& generation);
    zorv::seed::ImageWrapping sourceWrap(zorv::UUID const& image, bool existsOnDestination);
    // Copies the image; a destination that lost the unfinished image with its agent's restart
    // while the copy was under way (its writer had lost the connection) is written again from
    // what it holds, within NETWORK_RETRY_COUNT passes. An image that another writer holds (a
    // second runner of the replication) is waited for: finished by it, it is taken as
    // transferred (the same size and volume); given up, it is written again, within the same
    // passes.
    void copyImage(zorv::proto::storage::Image const& image);
    void updateImageInfoForNewParent(ImageInfo& info);
    void copyExtents(zorv::proto::storage::Image const& image, long startOffset, long stopGeneration,
                     StreamWriter* writer, StorageComparison comparison);
    void copyBlocks(zorv::proto::storage::Image const& image, long startOffset, long stopGeneration,
                    BlockWriter* writer);
    std::map<zorv::UUID, ImageInfo> const& imageInfos() const { return m_imageInfos; }
    // Whether the source's image keys may pass between the nodes: both channels carry keys
    // (StorageCombo::carriesImageKeys). Without it the key is withheld and blocks are read
    // decoded, for encoded blocks would be stored under a key the destination does not hold.
    bool keysMayPass() const;
    // Whether the destination node seals its images with the suite, as its node record says.
    bool destinationSuiteIs(zorv::proto::storageencryption::CipherSuite suite) const;

private:
    // A publication of the copy's progress found the stream gone: the job cancels as Job::cancel
    // does, under the job mutex the publication holds.
    void streamGoneLocked();
    // Replaces the reader of the copy in progress under the job mutex; a job cancelled
    // meanwhile cancels the new reader at once.
    void installReader(std::unique_ptr<StreamReader> reader);
    // Makes the writer of the copy in progress the one a cancel cuts (null: none), under the
    // job mutex; a job cancelled meanwhile cancels it at once.
    void installWriter(StreamWriter* writer);
    // One pass of copyImage; `nodeLost`: its writer lost the destination's connection first.
    void copyImagePass(zorv::proto::storage::Image const& image, ImageInfo& entry, bool& nodeLost);
    // Watches the destination image that another writer holds until that writer finished it
    // (true; a different image under the id is refused with EXISTS), or let it go or left it
    // standing still for kOtherWriterStill (false: the job writes it again). The job's cancel
    // ends the wait.
    bool awaitOtherWriter(zorv::proto::storage::Image const& image);
    // Where what the destination holds under the image's id first differs from the source's
    // image in [begin, end), as the offset of its block; none when it is the source's. A finished
    // destination image is compared by the stored blocks' hashes where both nodes store the
    // blocks alike (the same suite, compression and image key; only where keys may pass), and
    // by the bytes where a hash says nothing; an unfinished one by the bytes below its offset.
    // What neither stores reads as zeros, as a restore writes it.
    std::optional<std::int64_t> firstDifferentBlock(zorv::proto::storage::Image const& image, std::int64_t begin,
                                                    std::int64_t end, bool finishedThere);
    // Throws EXISTS naming the image and its first different block unless the destination's
    // image holds the source's bytes in [begin, end): another writer's bytes under the id would
    // end up in this job's point.
    void expectSourceBytes(zorv::proto::storage::Image const& image, std::int64_t begin, std::int64_t end,
                           bool finishedThere);
    // Waits a retry's delay, ended early once the destination's agent connects again; the
    // job's cancel checked meanwhile.
    void waitToRetry(std::int64_t delayMs);
    void startRetention();

    zorv::proto::replication::StartRequest m_request;
    zorv::proto::repository::RecoveryPoint m_point;
    std::shared_ptr<StorageCombo> m_sourceCombo;
    std::shared_ptr<StorageCombo> m_destinationCombo;
    // Guarded by the job mutex.
    std::unique_ptr<StreamReader> m_currentReader;
    // Guarded by the job mutex; owned by the image copy, which clears it before the writer goes.
    StreamWriter* m_currentWriter = nullptr;
    std::unique_ptr<RecoveryPointLock> m_pointLock;
    std::map<zorv::UUID, ImageInfo> m_imageInfos;
    zorv::seed::SeedDrive* m_seedDrive = nullptr;
    UpdateCallback m_updateCallback;
    // This run's writer id, on every Create it sends to the destination: the destination keeps
    // the run's finished images for its point as long as the run writes or asks for any of them.
    zorv::UUID m_writerId;
};
