#include "storage/backend/scanner.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/crypto/ciphersuite.h"
#include "os/errors/details.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/backend/keptimages.h"
#include "storage/driver/filedriver.h"
#include "storage/repository/filerepositorydriver.h"
#include "storage/repository/refsrecord.h"

namespace zorv::storage {

namespace {

// The lowest level at which each kind of change is made.
constexpr Scanner::FSCheckLevel kDeleteLevel = 1;
constexpr Scanner::FSCheckLevel kRepairLevel = 2;
constexpr Scanner::FSCheckLevel kQueueLevel = 3;

// Whether this process has yet to sweep the locks of the repository; `claim` records the sweep.
bool firstSweep(UUID const& repositoryId, bool claim) {
    static std::mutex mutex;
    static std::set<UUID> swept;
    std::lock_guard lock(mutex);
    if (swept.contains(repositoryId)) return false;
    if (claim) swept.insert(repositoryId);
    return true;
}

// Whether a failure says that a record was read but does not parse, or holds values no record
// we write holds: the record is damaged, and no retry or other credentials would read it.
bool unparsable(Error const& error) {
    return error.code() == make_error_code(proto::errc::DATA_CORRUPTION) ||
           error.code() == make_error_code(proto::errc::INVALID_BLOCK_ALIGNMENT);
}

std::string idList(std::set<UUID> const& ids) {
    std::string text;
    for (auto const& id : ids) text += (text.empty() ? "" : ",") + to_string(id);
    return text;
}

bool endsWith(std::string const& text, std::string const& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Scanner::Scanner(std::shared_ptr<FileStorageDriverBase> storage, std::shared_ptr<FileRepositoryDriverBase> repository,
                 ConsolidationManager* manager, LockSweep sweep)
    : storage(std::move(storage)), repository(std::move(repository)), manager(manager), sweep(sweep) {}

void Scanner::scan() {
    if (!detail::consolidationManagerConfigKnobEnabledFor("startup_fs_check", "Startup file system checks", 1)) {
        log::impl(6, false, "Startup file system checks disabled.");
        return;
    }
    (void)performFileSystemChecks(kQueueLevel);
    // What the checks queued is consolidated without waiting for its age.
    if (manager) manager->flush();
}

void Scanner::stop() { stopRequested.exchange(true); }

void Scanner::checkStop() const {
    if (stopRequested) throw Error(make_error_code(proto::errc::SERVICE_SHUTTING_DOWN), "", proto::Error::SEV_ERROR);
}

Scanner::FSCheckStats Scanner::performFileSystemChecks(FSCheckLevel level) {
    FSCheckStats stats;
    badImages.clear();
    badPoints.clear();
    uninspected.clear();
    if (!storage) {
        log::impl(4, false, "Filesystem checks only work with v1 or v2 storage");
        return stats;
    }
    std::string const driver = to_string(storage->id());
    log::impl(6, false, "Performing filesystem checks", "driver", driver);
    // Only a run that removes locks uses up the process's one sweep of the repository.
    sweepLocks = sweep == LockSweep::EveryRun || firstSweep(storage->id(), level >= kRepairLevel);
    if (!sweepLocks)
        log::impl(6, false, "Recovery-point locks are kept: the repository was checked before in this process",
                  "driver", driver);

    // What waits for its writer's point and has not gone its grace period untouched: a dry run
    // counts it as kept too.
    keptForPoints = kept::recorded(storage->id());
    keptClaimed.clear();
    keptUnknown = false;
    if (auto unknown = kept::unknownRecord(storage->id())) {
        keptUnknown = true;
        log::impl(4, false,
                  "No readable record says which finished images wait for their writers' points; those of no point "
                  "younger than the grace period by their files' time are kept",
                  "driver", driver, "path", unknown->string(), "grace_seconds",
                  static_cast<long>(kept::gracePeriod().count()));
    }

    std::set<UUID> pending;
    for (auto it = storage->imageIds(); it != PathIdIterator(); ++it) {
        checkStop();
        pending.insert(*it);
    }

    // Which images each point lists, so that an image a point lists is never judged by its own
    // references alone.
    points.clear();
    listedBy.clear();
    chains.clear();
    namedPoints.clear();
    imageUnread = false;
    for (auto it = storage->pointIds(); it != PathIdIterator(); ++it) {
        checkStop();
        auto const& state = pointState(*it);
        // A point that the checks roll back keeps none of its images.
        if (state.kind == PointState::Kind::Unchained) continue;
        for (auto const& image : state.images) listedBy[image].insert(*it);
    }
    surveyed = true;

    // A stale parent is sent back through the pending set once per (parent, child) pair: that
    // re-inspects a parent whose last child went earlier in the run, yet ends on stale parents
    // that name each other.
    std::set<std::pair<UUID, UUID>> requeued;
    std::list<UUID> parents;
    while (!pending.empty()) {
        checkStop();
        UUID const id = *pending.begin();
        pending.erase(pending.begin());
        ++stats[FSCheckStat::ImagesScanned];
        auto const verdict = inspectImage(id, level, parents);
        ++stats[verdict];
        if (verdict == FSCheckStat::UnknownError) uninspected.insert(id);
        // The points such an image names may not be known.
        if (verdict == FSCheckStat::UnknownError || verdict == FSCheckStat::Malformed) imageUnread = true;
        for (auto const& parent : parents) {
            if (requeued.emplace(parent, id).second) pending.insert(parent);
        }
        switch (verdict) {
            case FSCheckStat::Mutable:
            case FSCheckStat::Unreferenced:
                ++stats[FSCheckStat::Garbage];
                break;
            case FSCheckStat::Referenced:
            case FSCheckStat::Malformed:
            case FSCheckStat::UnknownError:
                ++stats[FSCheckStat::Retained];
                break;
            default:
                break;
        }
    }

    for (auto it = storage->pointIds(); it != PathIdIterator(); ++it) {
        checkStop();
        ++stats[FSCheckStat::PointsScanned];
        inspectPoint(*it, level, stats);
    }

    surveyed = false;
    points.clear();
    listedBy.clear();
    chains.clear();
    // Kept images that a point references already (made before a crash cut the record's update
    // short) wait for nothing more.
    if (level >= kDeleteLevel && !keptClaimed.empty()) kept::claimed(storage->id(), keptClaimed);

    for (std::int32_t i = 0; i <= static_cast<std::int32_t>(FSCheckStat::LocksRemoved); ++i)
        stats.try_emplace(static_cast<FSCheckStat>(i), 0);

    log::impl(6, false, "Finished performing filesystem checks", "driver", driver, "images_scanned",
              stats[FSCheckStat::ImagesScanned], "points_scanned", stats[FSCheckStat::PointsScanned], "retained",
              stats[FSCheckStat::Retained], "garbage", stats[FSCheckStat::Garbage], "referenced",
              stats[FSCheckStat::Referenced], "mutable", stats[FSCheckStat::Mutable], "repaired",
              stats[FSCheckStat::Repaired], "malformed", stats[FSCheckStat::Malformed], "unreferenced",
              stats[FSCheckStat::Unreferenced], "unknown_error", stats[FSCheckStat::UnknownError], "locks_removed",
              stats[FSCheckStat::LocksRemoved]);
    if (!badImages.empty() || !badPoints.empty()) {
        log::impl(3, false, "Filesystem checks found records that do not parse", "driver", driver, "image_ids",
                  idList(badImages), "point_ids", idList(badPoints));
    }
    return stats;
}

bool Scanner::childMissing(UUID const& childId) {
    auto exists = storage->imageExists(childId);
    if (!exists) return false;
    if (*exists) return false;
    // A child without metadata may still be an image whose metadata the checks rebuild; only
    // a child whose directory is gone is a dangling reference.
    auto refs = storage->imageRefs(childId);
    if (refs) return false;
    return refs.error().code() == make_error_code(proto::errc::IMAGE_NOT_FOUND);
}

bool Scanner::childStale(UUID const& imageId, UUID const& childId) {
    // A child without metadata is left to the rebuild, which takes its parent from the child.
    auto exists = storage->imageExists(childId);
    if (!exists || !*exists) return false;
    auto refs = storage->imageRefs(childId);
    if (!refs || refs->parents.empty()) return false;
    if (!refs->parents.contains(imageId)) return true;
    // A consolidation stopped after its new delta was committed leaves the old delta and the
    // old parent's reference behind: the child lives on the parent it resolves to.
    if (refs->parents.size() < 2) return false;
    auto resolved = storage->resolveParent(childId, refs->parents);
    return resolved && *resolved != imageId;
}

Scanner::PointState Scanner::classifyPoint(UUID const& pointId) {
    using Kind = PointState::Kind;
    PointState state;
    auto exists = repository->recoveryPointExists(pointId);
    if (!exists) return state;
    if (!*exists) {
        state.kind = Kind::Gone;
        return state;
    }
    auto point = [&]() -> ex::expected<std::shared_ptr<RecoveryPoint>> {
        try {
            return repository->recoveryPoint(pointId);
        } catch (...) {
            return lippincott(NoPost{});
        }
    }();
    if (point) {
        state.images = (*point)->images;
        state.chainId = (*point)->chainId;
        state.kind = state.images.empty() ? Kind::Empty : Kind::Listed;
        if (state.kind != Kind::Listed) return state;
        // A later check in this process may run while a service of it is between making a point
        // and chaining it: only a check that no such call can precede rolls points back.
        if (!sweepLocks) return state;
        // Points are listed through their chains: one that its chain does not name was cut
        // short between its creation and the chain step, and no client ever learnt of it.
        UUID const chainId = state.chainId != UUID::null ? state.chainId : (*point)->info.endpointId;
        if (chainId == UUID::null) return state;
        auto const& members = chainMembers(chainId);
        if (!members || members->contains(pointId) || holdsKeptLock(pointId)) return state;
        state.kind = Kind::Unchained;
        return state;
    }
    auto info = repository->recoveryPointInfo(pointId);
    if (!info) {
        if (refsrecord::notFound(info.error())) state.kind = Kind::NoMeta;
        state.malformed = unparsable(info.error());
    } else if (refsrecord::notFound(point.error())) {
        // Its record is there but its "refs" record is not: no image was ever listed.
        state.kind = Kind::Empty;
    } else {
        state.malformed = unparsable(point.error());
    }
    if (state.malformed) {
        log::impl(3, false, "Inspected recovery point has records that do not parse", "point_id", to_string(pointId),
                  "error", info ? point.error().what() : info.error().what());
    }
    return state;
}

std::optional<std::set<UUID>> const& Scanner::chainMembers(UUID const& chainId) {
    auto found = chains.find(chainId);
    if (found != chains.end()) return found->second;
    std::set<UUID> members;
    auto read = repository->recoveryChain(chainId, [&](UUID const& pointId) { members.insert(pointId); });
    std::optional<std::set<UUID>> result = members;
    if (!read) {
        auto const& error = read.error();
        // A chain never created, or created but never extended, names no point.
        bool const absent = error.code() == make_error_code(proto::errc::MACHINE_NOT_FOUND) ||
                            refsrecord::notFound(error);
        if (absent) {
            result = std::set<UUID>{};
        } else {
            error.log("");
            result = std::nullopt;
        }
    }
    return chains.emplace(chainId, std::move(result)).first->second;
}

bool Scanner::holdsKeptLock(UUID const& pointId) {
    auto locks = repository->recoveryPointLocks(pointId);
    if (!locks) {
        locks.error().log("");
        return true;
    }
    for (auto const& lock : *locks) {
        UUID const lockId(lock.id());
        if (!sweepLocks || lockId == RecoveryPointLock::LockIDs::seedDrive ||
            lockId == RecoveryPointLock::LockIDs::virtualBoot)
            return true;
    }
    return false;
}

Scanner::PointState& Scanner::pointState(UUID const& pointId) {
    auto found = points.find(pointId);
    if (found != points.end()) return found->second;
    return points.emplace(pointId, classifyPoint(pointId)).first->second;
}

std::set<UUID> Scanner::livePoints(UUID const& imageId, std::set<UUID> const& referenced, FSCheckLevel level) {
    using Kind = PointState::Kind;
    std::set<UUID> live;
    // A point lists its images only after every one of them references it, so a point that
    // lists any image was referenced in full: an image it misses is added to it.
    auto complete = [&](UUID const& pointId, char const* message) {
        log::impl(6, false, message, "image_id", to_string(imageId), "point_id", to_string(pointId));
        live.insert(pointId);
        if (level < kDeleteLevel) return;
        auto added = repository->addRecoveryPointReference({imageId}, pointId);
        if (!added) {
            added.error().log("");
            return;
        }
        pointState(pointId).images.insert(imageId);
        listedBy[imageId].insert(pointId);
    };
    for (auto const& pointId : referenced) {
        namedPoints.insert(pointId);
        auto const& state = pointState(pointId);
        switch (state.kind) {
            case Kind::Listed:
                if (state.images.contains(imageId)) {
                    live.insert(pointId);
                } else {
                    complete(pointId, "Inspected image is missing from its recovery point");
                }
                break;
            case Kind::Unchained:
            case Kind::Empty:
            case Kind::Gone:
                // A point that does not exist, or one whose creation stopped before it listed
                // any image or before its chain named it; the checks remove the latter two.
                log::impl(6, false,
                          state.kind == Kind::Unchained
                              ? "Inspected image references a recovery point that no chain names"
                              : "Inspected image references a recovery point that does not exist",
                          "image_id", to_string(imageId), "point_id", to_string(pointId));
                if (level >= kDeleteLevel) {
                    auto removed = repository->deleteRecoveryPointReference(imageId, pointId);
                    if (!removed) removed.error().log("");
                }
                break;
            case Kind::NoMeta:
            case Kind::Unknown:
                live.insert(pointId);
                break;
        }
    }
    if (surveyed) {
        auto listing = listedBy.find(imageId);
        if (listing != listedBy.end()) {
            for (auto const& pointId : listing->second) {
                if (!referenced.contains(pointId))
                    complete(pointId, "Inspected image is listed by a recovery point it does not reference");
            }
        }
    }
    return live;
}

Scanner::FSCheckStat Scanner::inspectImage(UUID const& imageId, FSCheckLevel level, std::list<UUID>& parents) {
    log::impl(7, false, "Inspecting image", "image_id", to_string(imageId));
    parents.clear();

    auto malformed = [&](Error const& error) {
        log::impl(3, false, "Inspected image has records that do not parse", "image_id", to_string(imageId), "error",
                  error.what());
        badImages.insert(imageId);
        return FSCheckStat::Malformed;
    };
    auto refs = storage->imageRefs(imageId);
    if (!refs) {
        // A parent sent back through the run may have gone as garbage earlier in it.
        if (refs.error().code() == make_error_code(proto::errc::IMAGE_NOT_FOUND)) {
            log::impl(6, false, "Inspected image is gone", "image_id", to_string(imageId));
            return FSCheckStat::Garbage;
        }
        if (unparsable(refs.error())) return malformed(refs.error());
        refs.error().log("");
        return FSCheckStat::UnknownError;
    }
    auto resolved = storage->resolveParent(imageId, refs->parents);
    if (!resolved) {
        resolved.error().log("");
        return FSCheckStat::UnknownError;
    }
    UUID const parentId = *resolved;
    for (auto const& candidate : refs->parents) {
        if (candidate != UUID::null && candidate != parentId) parents.push_back(candidate);
    }
    auto referenced = repository->recoveryPointRefs(imageId);
    if (!referenced) {
        if (unparsable(referenced.error())) return malformed(referenced.error());
        referenced.error().log("");
        return FSCheckStat::UnknownError;
    }
    auto const live = livePoints(imageId, *referenced, level);
    auto const* points = &live;
    if (!points->empty() && keptForPoints.contains(imageId)) keptClaimed.insert(imageId);

    if (points->empty() && refs->children.empty() && refs->hasMeta && keptForPoints.contains(imageId)) {
        // Finished for a writer whose point has not come yet (the agent stopped or crashed in
        // between, or the writer failed and is run again), within its grace period.
        log::impl(6, false, "Inspected image is finished and claimed by no point yet; kept for its writer's point",
                  "image_id", to_string(imageId));
        return FSCheckStat::Retained;
    }
    if (points->empty() && refs->children.empty() && refs->hasMeta && keptByItsAge(imageId)) {
        log::impl(6, false,
                  "Inspected image is finished and claimed by no point yet, younger than the grace period; kept for "
                  "its writer's point",
                  "image_id", to_string(imageId));
        return FSCheckStat::Retained;
    }
    if (points->empty() && refs->children.empty()) {
        log::impl(6, false, "Inspected image is unreferenced", "image_id", to_string(imageId));
        if (level >= kDeleteLevel) storage->deleteImage(imageId, parentId);
        return FSCheckStat::Unreferenced;
    }

    if (refs->consolidating != UUID::null) {
        log::impl(6, false, "Inspected image contains uncompleted consolidation", "image_id", to_string(imageId));
        if (level >= kDeleteLevel) storage->deleteDelta(imageId, refs->consolidating);
    }

    auto children = refs->children;
    for (auto const& child : refs->children) {
        if (!childMissing(child)) continue;
        log::impl(6, false, "Inspected image has dangling reference", "image_id", to_string(imageId), "child_id",
                  to_string(child));
        if (level >= kDeleteLevel) storage->deleteParentRef(child, imageId);
        children.erase(child);
    }
    for (auto const& child : refs->children) {
        if (!children.contains(child) || !childStale(imageId, child)) continue;
        log::impl(6, false, "Inspected image has stale child reference", "image_id", to_string(imageId), "child_id",
                  to_string(child));
        if (level >= kDeleteLevel) storage->deleteParentRef(child, imageId);
        children.erase(child);
    }

    if (refs->hasMeta && points->empty() && children.empty() && !refs->children.empty()) {
        // Its last children were references to drop: nothing uses it any more.
        log::impl(6, false, "Inspected image is unreferenced", "image_id", to_string(imageId));
        if (level >= kDeleteLevel) storage->deleteImage(imageId, parentId);
        return FSCheckStat::Unreferenced;
    }

    if (refs->hasMeta) {
        // Kept for its points or its children, it has to load: one whose records do not parse
        // is neither healthy nor a parent to consolidate.
        if (auto failed = loadFailure(imageId)) {
            if (unparsable(*failed)) return malformed(*failed);
            // Read again by whoever uses it; the checks keep to their verdict.
            failed->log("");
        }
        if (!points->empty()) {
            log::impl(7, false, "Inspected image is healthy and referenced", "image_id", to_string(imageId));
            return FSCheckStat::Referenced;
        }
        if (level >= kQueueLevel && manager) {
            for (auto const& child : children) manager->queue(parentId, imageId, child);
        }
        log::impl(6, false, "Inspected image has no recovery point", "image_id", to_string(imageId));
        return FSCheckStat::Unreferenced;
    }

    if (!children.empty()) return rebuildMeta(imageId, parentId, *children.begin(), level);

    log::impl(6, false, "Inspected image is mutable", "image_id", to_string(imageId));
    if (level >= kDeleteLevel) storage->deleteImage(imageId, parentId);
    return FSCheckStat::Mutable;
}

bool Scanner::keptByItsAge(UUID const& imageId) {
    if (!keptUnknown) return false;
    auto const written = storage->imageRecordTime(imageId);
    // An age that cannot be told keeps it: it may well wait for its point.
    if (!written) {
        written.error().log("");
        return true;
    }
    return kept::withinGrace(*written);
}

std::optional<Error> Scanner::loadFailure(UUID const& imageId) {
    auto loaded = [&]() -> ex::expected<std::unique_ptr<Image>> {
        // A foreign image whose volume does not open throws from its constructor.
        try {
            return storage->image(imageId);
        } catch (...) {
            return lippincott(NoPost{});
        }
    }();
    if (loaded) return std::nullopt;
    return loaded.error();
}

Scanner::FSCheckStat Scanner::rebuildMeta(UUID const& imageId, UUID const& parentId, UUID const& childId,
                                          FSCheckLevel level) {
    auto child = storage->image(childId);
    if (!child) {
        Error error(make_error_code(proto::errc::SKIPPING_CORRUPT_IMAGE_MISSING_ATTRIBUTES), "",
                    proto::Error::SEV_ERROR);
        error.details().why("Image and parent are both unloadable").imageId(childId).parentId(imageId);
        error.log("");
        badImages.insert(imageId);
        return FSCheckStat::Malformed;
    }
    {
        Error error(make_error_code(proto::errc::REPAIRING_CORRUPT_IMAGE), "", proto::Error::SEV_ERROR);
        error.details().why("Image is missing metadata").imageId(imageId);
        error.log("");
    }

    auto const childInfo = (*child)->info();
    // A parent is older than its child: image creation gives a child its parent's generation plus one.
    auto info = ImageInfo::makeReadable(imageId, childInfo.generation - 1, {parentId}, childInfo.volumeId,
                                        childInfo.size, childInfo.blockSize);
    info.objectSize = childInfo.objectSize;
    info.compression = childInfo.compression;
    info.imageKey = childInfo.imageKey;
    info.metaKey = childInfo.metaKey;
    info.attributes = childInfo.attributes;
    auto& attributes = *info.attributes.mutable_attributes();
    attributes["fsck"] = "synthesized-meta";
    attributes.erase("hypervisor_change_id");
    attributes.erase("vmware.change_id");
    for (auto it = attributes.begin(); it != attributes.end();) {
        if (endsWith(it->first, "file_id") || endsWith(it->first, "cbt_generation")) {
            it = attributes.erase(it);
        } else {
            ++it;
        }
    }

    Image image(info);
    if (level >= kRepairLevel) {
        auto saved = storage->saveImage(image.info());
        if (!saved) {
            log::impl(4, false, "Failed to save repaired meta", "image_id", to_string(imageId), "error",
                      saved.error().what());
            badImages.insert(imageId);
            return FSCheckStat::Malformed;
        }
    }

    Image::IntervalSet bad;
    auto const suite = (*child)->cipherSuite();
    if (suite && suite->supportsEncryption()) {
        // The data was enciphered under this image's own key, which went with its metadata.
        bad.insert(boost::icl::interval<std::int64_t>::right_open(0, childInfo.size));
    } else {
        auto reloaded = storage->image(imageId);
        if (reloaded) {
            log::impl(6, false, "Repaired image", "image_id", to_string(imageId));
        } else {
            log::impl(4, false, "Failed to reload repaired meta; marking all extents bad", "image_id",
                      to_string(imageId), "error", reloaded.error().what());
            bad.insert(boost::icl::interval<std::int64_t>::right_open(0, childInfo.size));
        }
    }
    if (level >= kRepairLevel) (void)storage->badExtents(imageId, parentId, bad);
    return FSCheckStat::Repaired;
}

void Scanner::inspectPoint(UUID const& pointId, FSCheckLevel level, FSCheckStats& stats) {
    // Whether the point keeps a lock after this run: such a point stays whatever it is.
    bool pinned = false;
    if (auto locks = repository->recoveryPointLocks(pointId)) {
        for (auto const& lock : *locks) {
            UUID const lockId(lock.id());
            if (lockId == RecoveryPointLock::LockIDs::seedDrive || lockId == RecoveryPointLock::LockIDs::virtualBoot) {
                pinned = true;
                continue;
            }
            if (!sweepLocks) {
                // A job of this process may hold it.
                pinned = true;
                continue;
            }
            if (level >= kRepairLevel) (void)repository->removeRecoveryPointLock(pointId, lockId);
            ++stats[FSCheckStat::LocksRemoved];
        }
    }

    // A point the driver would never create: one whose creation stopped before it listed any
    // image. The images still naming it are released as naming a point that does not exist.
    using Kind = PointState::Kind;
    auto const state = surveyed ? pointState(pointId) : classifyPoint(pointId);
    if (state.malformed) {
        ++stats[FSCheckStat::Malformed];
        badPoints.insert(pointId);
    }
    bool const halfMade = state.kind == Kind::Empty || state.kind == Kind::Unchained ||
                          (state.kind == Kind::NoMeta && surveyed && !imageUnread && !namedPoints.contains(pointId));
    if (!halfMade || pinned) return;
    if (state.kind == Kind::Unchained) {
        log::impl(6, false, "Inspected recovery point is named by no chain", "point_id", to_string(pointId));
    } else {
        log::impl(6, false, "Inspected recovery point lists no image", "point_id", to_string(pointId));
    }
    if (level < kDeleteLevel) return;
    if (state.chainId != UUID::null) {
        auto detached = repository->deleteRecoveryPointFromChain(state.chainId, pointId);
        if (!detached) {
            detached.error().log("");
            return;
        }
    }
    auto removed = repository->deleteRecoveryPoint(pointId);
    if (!removed) removed.error().log("");
}

}  // namespace zorv::storage
