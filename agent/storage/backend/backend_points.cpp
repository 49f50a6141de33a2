// Recovery points over images, recovery chains, the image lookups that points and services
// need, and the report of an updated point to the director's Refresh service.

#include <chrono>
#include <sstream>

#include "client/refresh/refreshclient.h"
#include "os/errors/error.h"
#include "os/crashpoint.h"
#include "os/log/log.h"
#include "storage/backend/backend.h"
#include "storage/backend/keptimages.h"

namespace zorv::storage {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t wholeSeconds(Clock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

std::string joinIds(std::vector<std::shared_ptr<Image>> const& images) {
    std::ostringstream os;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (i > 0) os << ',';
        os << to_string(images[i]->id());
    }
    return os.str();
}

void logDeletingMutable(UUID const& requested, UUID const& deleted) {
    log::impl(6, false, "Linearizing chain by deleting mutable image", "requested_id", to_string(requested), "id",
              to_string(deleted));
}

}  // namespace

ex::expected<std::shared_ptr<RecoveryPoint>> Backend::createRecoveryPoint(proto::UUID const& pointId,
                                                                          std::set<UUID> const& imageIds,
                                                                          proto::UUID const& endpointId,
                                                                          google::protobuf::Timestamp const& createTime,
                                                                          proto::Attributes const& attributes) {
    UUID const id(pointId);
    auto found = images(imageIds);
    if (!found) return found.error();
    auto const& pointImages = *found;

    // Checked before any image is finished, so that a repeated request changes nothing. A
    // point another request is creating right now is not visible yet, but it exists.
    if (recoveryPoint(id) || m_imageCache->pointPending(id)) {
        Error error(make_error_code(proto::errc::EXISTS), "Recovery point already exists.", proto::Error::SEV_ERROR);
        error.details().backendId(m_storageDriver->id()).recoveryPointId(id);
        return error;
    }

    for (auto const& image : pointImages) {
        if (image->immutable()) continue;
        if (image->foreign()) {
            Error error(make_error_code(proto::errc::BAD_PARAMETER),
                        "Foreign images cannot be added to a recovery point.", proto::Error::SEV_ERROR);
            error.details().backendId(m_storageDriver->id()).recoveryPointId(id).imageId(image->id());
            return error;
        }
        auto finished = finishImage(image);
        if (!finished) return finished.error();
    }

    RecoveryPointInfo info;
    info.id = id;
    info.endpointId = UUID(endpointId);
    info.createTime = createTime;
    info.attributes = attributes;
    auto point = std::make_shared<RecoveryPoint>(info);
    point->images = imageIds;

    // Invalid until stored and referenced: readers that honour the flag skip it meanwhile.
    auto const lockStart = Clock::now();
    m_imageCache->pointCacheInsert(id, point);
    auto const lockSeconds = wholeSeconds(Clock::now() - lockStart);

    try {
        auto const createStart = Clock::now();
        auto created = m_repositoryDriver->createRecoveryPoint(point);
        if (!created) throw created.error();
        auto const createSeconds = wholeSeconds(Clock::now() - createStart);

        auto const refStart = Clock::now();
        {
            // An image with no point left may be being deleted as garbage right now: its
            // references are recorded only while it is known to be still there.
            std::lock_guard removal(m_imageCache->removalMutex);
            for (auto const& image : pointImages) {
                auto exists = m_storageDriver->imageExists(image->id());
                if (exists && *exists) continue;
                (void)m_repositoryDriver->deleteRecoveryPoint(id);
                if (!exists) throw exists.error();
                Error error(make_error_code(proto::errc::IMAGE_NOT_FOUND),
                            "Image was removed before the recovery point could reference it.",
                            proto::Error::SEV_ERROR);
                error.details().backendId(m_storageDriver->id()).recoveryPointId(id).imageId(image->id());
                throw error;
            }
            auto referenced = m_repositoryDriver->addRecoveryPointReference(imageIds, id);
            if (!referenced) {
                (void)m_repositoryDriver->deleteRecoveryPoint(id);
                throw referenced.error();
            }
        }
        auto const refSeconds = wholeSeconds(Clock::now() - refStart);

        for (auto const& image : pointImages) image->addRpRef(id);

        log::impl(6, false, "Recovery point created.", "backend_id", to_string(m_storageDriver->id()), "point_id",
                  to_string(id), "image_ids", joinIds(pointImages), "repo_lock_wait_seconds", lockSeconds,
                  "repo_create_rp_seconds", createSeconds, "repo_add_ref_seconds", refSeconds);
        point->setIsValid(true);
        return point;
    } catch (Error const& error) {
        m_imageCache->pointCacheRemove(id);
        return error;
    }
}

ex::expected<void> Backend::deleteRecoveryPoint(UUID const& pointId) {
    log::impl(6, false, "Deleting recovery point.", "backend_id", to_string(m_storageDriver->id()), "point_id",
              to_string(pointId));
    std::shared_ptr<RecoveryPoint> point;
    {
        std::unique_lock lock(m_imageCache->pointMutex);
        auto found = m_imageCache->recoveryPointWithLock(lock, pointId);
        if (!found) return found.error();
        point = *found;
        point->setIsValid(false);
    }

    // Invalid while it is deleted, so that lookups pass it over. A deletion that stops half-way
    // drops the cached copy instead: the next lookup reads from storage whatever is left.
    auto stopped = [&](Error const& error) -> ex::expected<void> {
        m_imageCache->pointCacheRemove(pointId);
        return error;
    };
    if (point->chainId != UUID::null) {
        auto detached = m_imageCache->deleteRecoveryPointFromChain(point->chainId, pointId);
        if (!detached) return stopped(detached.error());
    }
    auto deleted = m_repositoryDriver->deleteRecoveryPoint(pointId);
    if (!deleted) return stopped(deleted.error());
    auto released = removeRecoveryPointReferenceFromImages(pointId, point->images);
    if (!released) return stopped(released.error());
    m_imageCache->pointCacheRemove(pointId);
    return {};
}

ex::expected<void> Backend::removeRecoveryPointReferenceFromImages(UUID const& pointId,
                                                                   std::set<UUID> const& imageIds) {
    bool queued = false;
    for (auto const& imageId : imageIds) {
        auto found = image(imageId);
        auto removed = m_repositoryDriver->deleteRecoveryPointReference(imageId, pointId);
        if (!removed) return removed.error();
        if (found && (*found)->dropRpRef(pointId) == RefChange::DroppedLast) {
            m_consolidationManager.queue(*found);
            queued = true;
        }
    }
    if (queued) m_imageCache->prune();
    return {};
}

ex::expected<void> Backend::updateRecoveryChain(UUID const& chainId, std::shared_ptr<RecoveryPoint> point) {
    crashPoint("__ZORV_TEST_POINT_KILL_AT", "chain");
    auto const images = point ? point->images : std::set<UUID>{};
    auto chained = m_imageCache->updateRecoveryChain(chainId, std::move(point));
    // Until its chain names the point, a crash has the start-up check roll it back: its images
    // stay kept for the point asked again.
    if (chained) kept::claimed(m_storageDriver->id(), images);
    return chained;
}

void Backend::postRecoveryPointUpdated(proto::repository::RecoveryPoint const& point) const {
    if (!RefreshClient::directorConfigured()) {
        log::impl(7, false, "No director address: updated recovery point not posted", "storage_node_id",
                  to_string(m_storageNodeId), "recovery_point_id", to_string(point.id()));
        return;
    }
    auto warn = [&](Error const& error) {
        log::impl(4, false, "Failed to post updated recovery point", "storage_node_id", to_string(m_storageNodeId),
                  "recovery_point_id", to_string(point.id()), "error", error);
    };
    try {
        RefreshClient client;
        auto posted = client.SetStorageNodeRecoveryPoints(m_storageNodeId, {point}, RefreshClient::Action::Update);
        if (!posted) warn(posted.error());
    } catch (...) {
        // A client that cannot even be made (no configuration, say) is one more failed report.
        warn(lippincott(NoLog{}));
    }
}

ex::expected<std::shared_ptr<Image>> Backend::linearizeChain(std::shared_ptr<Image> image) {
    if (!image) {
        return Error(make_error_code(proto::errc::BAD_PARAMETER), "No image to linearize the chain on.",
                     proto::Error::SEV_ERROR);
    }
    UUID const requested = image->id();
    // Only the ids are kept across a deletion: a reference held here would keep the image.
    image.reset();
    std::shared_ptr<Image> current;
    {
        auto reloaded = refresh(requested);
        if (!reloaded) return reloaded.error();
        current = std::move(*reloaded);
    }

    if (current->writable() || current->aborted()) {
        UUID const parentId = current->parentId();
        if (parentId == UUID::null) {
            logDeletingMutable(requested, requested);
            current.reset();
            (void)cancelWritableImage(requested);
            return std::shared_ptr<Image>{};
        }
        auto parent = refresh(parentId);
        if (!parent) return parent.error();
        current = *parent;
    }

    for (;;) {
        auto children = current->children();
        if (children.empty()) return current;
        UUID const childId = *children.begin();
        auto child = refresh(childId);
        if (!child) {
            if (child.error().code() == make_error_code(proto::errc::IMAGE_NOT_FOUND)) return current;
            return child.error();
        }
        if ((*child)->immutable()) {
            current = *child;
            continue;
        }
        logDeletingMutable(requested, childId);
        *child = nullptr;
        (void)cancelWritableImage(childId);
        return current;
    }
}

ex::expected<std::vector<std::shared_ptr<Image>>> Backend::images(std::set<UUID> const& imageIds) {
    std::vector<std::shared_ptr<Image>> result;
    result.reserve(imageIds.size());
    for (auto const& id : imageIds) {
        auto found = image(id);
        if (!found) return found.error();
        result.push_back(std::move(*found));
    }
    return result;
}

ex::expected<bool> Backend::imageExists(UUID const& id) {
    if (auto cached = m_imageCache->cachedImage(id); cached && !cached->immutable()) return true;
    return m_storageDriver->imageExists(id);
}

ex::expected<bool> Backend::readableImageExists(UUID const& id) {
    if (auto cached = m_imageCache->cachedImage(id)) return cached->immutable();
    // An image not stored (a new one, most often) is not loaded to find that out: the load
    // fails on its missing records. A failed query counts as absent, as a failed load would.
    if (auto stored = m_storageDriver->imageExists(id); !stored || !*stored) return false;
    auto loaded = m_imageCache->image(id);
    if (!loaded) return loaded.error();
    return (*loaded)->immutable();
}

ex::expected<std::vector<UUID>> Backend::recoveryChain(UUID const& chainId) const {
    std::vector<UUID> ids;
    auto visited = m_imageCache->recoveryChain(chainId, [&](UUID const& id) { ids.push_back(id); });
    if (!visited) return visited.error();
    return ids;
}

ex::expected<void> Backend::recoveryChain(UUID const& chainId, Visitor const& visitor) const {
    return m_imageCache->recoveryChain(chainId, visitor);
}

ex::expected<std::vector<UUID>> Backend::allRecoveryChains() const { return m_imageCache->allRecoveryChains(); }

ex::expected<bool> Backend::recoveryChainExists(UUID const& chainId) {
    return m_imageCache->recoveryChainExists(chainId);
}

std::mutex& Backend::pointGuard(UUID const& pointId) {
    return m_pointGuards[std::hash<UUID>{}(pointId) % m_pointGuards.size()];
}

ex::expected<std::shared_ptr<RecoveryPoint>> Backend::deleteUnlockedRecoveryPoint(UUID const& pointId,
                                                                                  BeforeDelete const& beforeDelete) {
    std::lock_guard guard(pointGuard(pointId));
    auto point = recoveryPoint(pointId);
    if (!point) return point.error();
    auto locks = recoveryPointLocks(pointId);
    if (!locks) return locks.error();
    if (!locks->empty()) {
        Error error(proto::make_error_code(proto::errc::RECOVERY_POINT_HAS_LOCKS), "", proto::Error::SEV_WARNING);
        error.details()["recovery_point_id"] = to_string(pointId);
        return error;
    }
    try {
        if (beforeDelete) beforeDelete(**point);
    } catch (...) {
        return lippincott(NoLog{});
    }
    auto deleted = deleteRecoveryPoint(pointId);
    if (!deleted) {
        auto error = deleted.error();
        error.details()["recovery_point_id"] = to_string(pointId);
        return error;
    }
    return *point;
}

ex::expected<UUID> Backend::createRecoveryPointLock(UUID const& pointId, UUID const& lockId) {
    std::lock_guard guard(pointGuard(pointId));
    auto point = recoveryPoint(pointId);
    if (!point) return point.error();
    return m_repositoryDriver->createRecoveryPointLock(pointId, lockId);
}

ex::expected<void> Backend::removeRecoveryPointLock(UUID const& pointId, UUID const& lockId) {
    std::lock_guard guard(pointGuard(pointId));
    // A point that is gone holds no lock: the driver would fail on its missing directory, or
    // write a record for it.
    auto point = recoveryPoint(pointId);
    if (!point && point.error().code() == make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND)) return point.error();
    return m_repositoryDriver->removeRecoveryPointLock(pointId, lockId);
}

ex::expected<RepositoryDriver::Locks> Backend::recoveryPointLocks(UUID const& pointId) {
    return m_repositoryDriver->recoveryPointLocks(pointId);
}

ex::expected<std::shared_ptr<RecoveryPoint>> Backend::recoveryPointMetadata(UUID const& pointId) const {
    return m_repositoryDriver->recoveryPointMetadata(pointId);
}

ex::expected<std::shared_ptr<RecoveryPoint>> Backend::recoveryPoint(UUID const& pointId) const {
    return m_imageCache->recoveryPoint(pointId);
}

}  // namespace zorv::storage
