#pragma once

// Start-up checks of one repository: sorts every image into a verdict, removes what nothing
// needs and the leftovers of interrupted work, rebuilds lost image metadata from a child, and
// queues images that only children still use for consolidation.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/lockids.h"
#include "os/errors/error.h"
#include "os/uuid.h"

namespace zorv::storage {

class ConsolidationManager;
class FileStorageDriverBase;
class FileRepositoryDriverBase;

struct RecoveryPointLock {
    // Locks that other services hold for as long as they need the point; the checks never remove them.
    using LockIDs = RecoveryPointLockIDs;
};

class Scanner {
public:
    // How far the checks may change the repository; each level includes those below.
    //   0 inspect and count only
    //   1 delete unreferenced and mutable images, leftover consolidation deltas, dangling and stale child
    //     references, references to points that do not exist, and points left without images; complete
    //     the references of a point whose creation was cut short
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

    // When stray recovery-point locks go. A node checks its repository again when it is
    // provisioned again, re-adopted or reclaimed, while jobs of this process may hold locks on
    // it: the node's checks remove locks only at the repository's first check in the process,
    // when no holder through this process can exist yet.
    enum class LockSweep {
        EveryRun,
        FirstRunInProcess,
    };

    Scanner(std::shared_ptr<FileStorageDriverBase> storage, std::shared_ptr<FileRepositoryDriverBase> repository,
            ConsolidationManager* manager, LockSweep sweep = LockSweep::EveryRun);

    // The start-up entry point: the full checks when the knob allows, then a flush of the manager.
    void scan();
    // Ends a running scan at its next check point; callable from any thread.
    void stop();
    FSCheckStats performFileSystemChecks(FSCheckLevel level);
    // Fills `parents` (emptied first) with images that must be inspected as well.
    FSCheckStat inspectImage(UUID const& imageId, FSCheckLevel level, std::list<UUID>& parents);
    void inspectPoint(UUID const& pointId, FSCheckLevel level, FSCheckStats& stats);

    // Of the last run: the images and recovery points counted malformed, whose records do not
    // parse (or, for an image, whose missing metadata could not be rebuilt). They are kept:
    // nothing readable says what they are.
    std::set<UUID> const& malformedImages() const { return badImages; }
    std::set<UUID> const& malformedPoints() const { return badPoints; }
    // Of the last run: the images counted unknown_error, which the checks could not inspect.
    std::set<UUID> const& uninspectedImages() const { return uninspected; }

private:
    // What the checks know of one recovery point.
    struct PointState {
        enum class Kind {
            Listed,     // lists images
            Unchained,  // lists images, and its chain reads fine without it: its creation stopped
                        // before the chain named it, so no listing ever showed it
            Empty,      // stored, lists no image: its creation stopped before the point side was written
            NoMeta,   // the directory without its record: its creation stopped earlier still
            Gone,     // does not exist
            Unknown,  // a query failed
        };
        Kind kind = Kind::Unknown;
        std::set<UUID> images;
        UUID chainId;
        // Whether a record of the point does not parse (then its kind is Unknown).
        bool malformed = false;
    };

    void checkStop() const;
    // Whether a child reference names an image that is gone; a failed query counts as present.
    bool childMissing(UUID const& childId);
    // Whether a child reference names an image that holds no delta on this image any more (a
    // consolidation cut short after re-pointing the child); a failed query counts as current.
    bool childStale(UUID const& imageId, UUID const& childId);
    PointState classifyPoint(UUID const& pointId);
    // The points a chain names; empty for a chain that does not exist, none when it cannot be read.
    std::optional<std::set<UUID>> const& chainMembers(UUID const& chainId);
    // Whether the point holds a lock that this run keeps; a lock list that cannot be read counts
    // as holding one.
    bool holdsKeptLock(UUID const& pointId);
    PointState& pointState(UUID const& pointId);
    // The points an image is kept for: its references to points that list it or may (a point
    // whose state is unknown), completed where a point lists it on one side only.
    std::set<UUID> livePoints(UUID const& imageId, std::set<UUID> const& referenced, FSCheckLevel level);
    // Why the image does not load; nullopt when it does.
    std::optional<Error> loadFailure(UUID const& imageId);
    FSCheckStat rebuildMeta(UUID const& imageId, UUID const& parentId, UUID const& childId, FSCheckLevel level);

    std::shared_ptr<FileStorageDriverBase> storage;
    std::shared_ptr<FileRepositoryDriverBase> repository;
    ConsolidationManager* manager;
    LockSweep sweep;
    std::atomic<bool> stopRequested{false};
    // Of one run: whether it removes the locks that are neither seed-drive nor virtual-boot locks.
    bool sweepLocks = true;

    // Of one run: the points seen so far, and for each image the points that list it (filled
    // before the images are inspected, when `surveyed` is set).
    std::map<UUID, PointState> points;
    std::map<UUID, std::set<UUID>> listedBy;
    std::map<UUID, std::optional<std::set<UUID>>> chains;
    bool surveyed = false;
    // Points that some image's references name, and whether an image could not be inspected;
    // a point without its record is removed only when every image was seen and none names it.
    std::set<UUID> namedPoints;
    bool imageUnread = false;
    std::set<UUID> badImages;
    std::set<UUID> badPoints;
    std::set<UUID> uninspected;
    // Of one run: the finished images kept for their writers' points (see kept::); no point
    // claiming them, they stay through this check. Those of them that a point references.
    std::set<UUID> keptForPoints;
    std::set<UUID> keptClaimed;
    // Of one run: no record says what is kept (see kept::unknownRecord); finished images of no
    // point younger than the grace period by their files' time are kept then.
    bool keptUnknown = false;
    // Whether such an image is kept by its age.
    bool keptByItsAge(UUID const& imageId);
};

}  // namespace zorv::storage
