#pragma once

// Start-up checks of one repository: sorts every image into a verdict, removes what nothing
// needs and the leftovers of interrupted work, rebuilds lost image metadata from a child, and
// queues images that only children still use for consolidation.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "os/uuid.h"

namespace zorv::storage {

class ConsolidationManager;
class FileStorageDriverBase;
class FileRepositoryDriverBase;

struct RecoveryPointLock {
    // Locks that other services hold for as long as they need the point; the checks never remove them.
    struct LockIDs {
        static UUID const seedDrive;
        static UUID const virtualBoot;
    };
};

class Scanner {
public:
    // How far the checks may change the repository; each level includes those below.
    //   0 inspect and count only
    //   1 delete unreferenced and mutable images, leftover consolidation deltas, dangling child references
    //   2 save rebuilt image metadata and bad extents; remove recovery-point locks
    //   3 queue images that have children but no recovery point for consolidation
    using FSCheckLevel = std::int32_t;

    enum class FSCheckStat : std::int32_t {
        ImagesScanned = 0,
        Retained = 1,
        Garbage = 2,
        Referenced = 3,
        Mutable = 4,
        Malformed = 5,
        Repaired = 6,
        Unreferenced = 7,
        UnknownError = 8,
        PointsScanned = 9,
        LocksRemoved = 10,
    };
    using FSCheckStats = std::map<FSCheckStat, std::int64_t>;

    Scanner(std::shared_ptr<FileStorageDriverBase> storage, std::shared_ptr<FileRepositoryDriverBase> repository,
            ConsolidationManager* manager);

    // The start-up entry point: the full checks when the knob allows, then a flush of the manager.
    void scan();
    // Ends a running scan at its next check point; callable from any thread.
    void stop();
    FSCheckStats performFileSystemChecks(FSCheckLevel level);
    // Fills `parents` (emptied first) with images that must be inspected as well.
    FSCheckStat inspectImage(UUID const& imageId, FSCheckLevel level, std::list<UUID>& parents);
    void inspectPoint(UUID const& pointId, FSCheckLevel level, FSCheckStats& stats);

private:
    void checkStop() const;
    // Whether a child reference names an image that is gone; a failed query counts as present.
    bool childMissing(UUID const& childId);
    FSCheckStat rebuildMeta(UUID const& imageId, UUID const& parentId, UUID const& childId, FSCheckLevel level);

    std::shared_ptr<FileStorageDriverBase> storage;
    std::shared_ptr<FileRepositoryDriverBase> repository;
    ConsolidationManager* manager;
    std::atomic<bool> stopRequested{false};
};

}  // namespace zorv::storage
