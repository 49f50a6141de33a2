/*
 * Keeps recovery points, the images they use and the chains they belong to as directories under
 * one root, with the links between them in one of two forms chosen by m_refFiles: marker files
 * whose names carry the ids, or protobuf refs records edited through refsrecord::change. A point
 * and an image each name the other, so adding a link writes both sides in a fixed order. open
 * comes before createRecoveryPoint, which makes the directory that references, locks and chain
 * links are later written into. In the marker form the changed directories are synced before a
 * change is reported as done.
 */
#include "storage/repository/filerepositorydriver.h"

#include "os/crashpoint.h"
#include "os/log/log.h"
#include "storage/fileio.h"
#include "storage/repository/refsrecord.h"
#include "storage/util.h"
#include "storagebackend_v2.pb.h"
#include "storage/engine/cipherutils.h"

namespace zorv::storage {

namespace {

Error withDetails(Error error, Details const& details) {
    error.details() += details;
    return error;
}

// Copies the entries to keep into a new list and swaps it in, which keeps their order and drops
// every duplicate of the id: A, B, A without A becomes B. An id that is not in the list changes
// nothing.
template <typename Ids>
void removeAll(Ids& ids, UUID const& id) {
    Ids kept;
    for (auto const& entry : ids)
        if (UUID(entry) != id) *kept.Add() = entry;
    ids.Swap(&kept);
}

}  // namespace

FileRepositoryDriverBase::FileRepositoryDriverBase(vfs::FileSystem const& fileSystem,
                                                   std::filesystem::path const& root)
    : m_fs(fileSystem), m_paths(root) {}

ex::expected<void> FileRepositoryDriverBase::provisionDirs() {
    util::DirtyDirectories dirty(m_fs);
    for (auto const& dir : {m_paths.chain(), m_paths.point(), m_paths.image()}) {
        Error error;
        // A false result without an error means the directory was already there. Only directories
        // made by this call mark the root for syncing, so opening a complete repository again adds
        // nothing to sync.
        bool made = m_fs.createDirectory(dir, error);
        if (!made && error)
            return withDetails(util::error(error, "Failed to create directory."), Details().path(dir));
        // Every point and image is named under these: their own entries must last.
        if (made) dirty.add(m_paths.root() / "");
    }
    if (Error error = dirty.sync())
        return withDetails(util::error(error, "Failed to create directory."), Details().path(m_paths.root()));
    return {};
}

ex::expected<void> FileRepositoryDriverBase::open(std::shared_ptr<encryption::CipherUtils> cipherUtils) {
    // The utilities are stored before the directories are made. createRecoveryPoint refuses to
    // finish without them, as it takes the point's metadata key from there.
    m_cipherUtils = std::move(cipherUtils);
    return provisionDirs();
}

// Asks only whether the point's directory exists, not whether its metadata can be read. A creation
// that was killed halfway therefore still counts as an existing point until it is deleted.
ex::expected<bool> FileRepositoryDriverBase::recoveryPointExists(UUID const& pointId) {
    Error error;
    auto dir = m_paths.point(pointId);
    bool exists = m_fs.exists(dir, error);
    if (error) {
        return withDetails(Error(error.code(), "Failed to query recovery point."),
                           Details().path(dir).why(std::string(error.what())));
    }
    return exists;
}

// Goes from checks to directory to key to metadata, and each step relies on the one before: the
// directory must exist before the metadata is saved in it. The images are only tested for being
// present; their references are written separately by addRecoveryPointReference.
ex::expected<void> FileRepositoryDriverBase::createRecoveryPoint(std::shared_ptr<RecoveryPoint> point) {
    auto const& id = point->info.id;
    // Refused before anything is touched on disk, so this failure leaves nothing to clean up.
    if (point->images.empty()) {
        return withDetails(Error(proto::make_error_code(proto::errors::RECOVERY_POINT_HAS_NO_IMAGES),
                                 "Cannot create a RecoveryPoint with no images"),
                           Details().recoveryPointId(id));
    }
    auto exists = recoveryPointExists(id);
    if (!exists) {
        return withDetails(Error(exists.error(), proto::errors::EXISTS, source_location::current(),
                                 "Failed to query recovery point existence."),
                           Details().recoveryPointId(id));
    }
    if (*exists) {
        return withDetails(Error(proto::make_error_code(proto::errors::EXISTS), "Recovery point already exists"),
                           Details().recoveryPointId(id));
    }
    Error error;
    // createDirectories also returns false when there was nothing to create, so only false
    // together with an error is a failure. The same test is used wherever this code makes
    // directories.
    if (!m_fs.createDirectories(m_paths.point(id), error) && error)
        return withDetails(util::error(error, "Failed to create recovery point directory"),
                           Details().recoveryPointId(id));
    if (!m_cipherUtils)
        return Error(proto::make_error_code(proto::errors::BAD_PARAMETER), "Repository driver is not open");
    // Every point gets a metadata key of its own. The clear and the wrapped form are both handed
    // to the point before its info is saved.
    auto key = m_cipherUtils->generateMetaKey();
    if (!key) return key.error();
    point->setKeys(key->key, key->wrapped);
    // Placed where the directory exists but the metadata does not, which is the half-made state
    // that deleteRecoveryPoint has to cope with.
    crashPoint("__ZORV_TEST_POINT_KILL_AT", "save");
    auto saved = saveRecoveryPoint(point->info);
    if (!saved) {
        // A point whose metadata could not be written (the disk full, say) is no point: what its
        // try left would answer every later Create of the id EXISTS while no Query finds it.
        Error removeError;
        m_fs.removeAll(m_paths.point(id), removeError);
        if (!removeError) {
            util::DirtyDirectories dirty(m_fs);
            // The removal changes the parent's entries, so it is the parent that is synced;
            // otherwise the directory could be back after a power loss.
            dirty.add(m_paths.point(id).parent_path());
            removeError = dirty.sync();
        }
        // Only logged, since the caller needs the error of the save, which is what gets returned
        // below.
        if (removeError)
            log::impl(3, false, "What a failed recovery point creation left could not be removed", "point_id",
                      to_string(id), "error", std::string(removeError.what()));
    }
    return saved;
}

// Removes the point's own directory and nothing else: references held by images and chains are
// taken away by deleteRecoveryPointReference and deleteRecoveryPointFromChain.
ex::expected<void> FileRepositoryDriverBase::deleteRecoveryPoint(UUID const& pointId) {
    auto details = Details().recoveryPointId(pointId);
    Error error;
    // A deletion is reported only once the point's name is gone for good.
    auto commit = [&]() -> ex::expected<void> {
        util::DirtyDirectories dirty(m_fs);
        dirty.add(m_paths.point(pointId).parent_path());
        if (Error synced = dirty.sync()) return withDetails(util::error(synced, "Failed to remove point"), details);
        return {};
    };
    // With marker files the directory holds an entry for each image, lock and chain link, so the
    // whole tree is removed at once. Having removed nothing takes the failure path too, so a
    // second deletion of the same point does not report success.
    if (m_refFiles) {
        auto removed = m_fs.removeAll(m_paths.point(pointId), error);
        if (error || removed == 0 || removed == static_cast<std::uint64_t>(-1))
            return withDetails(util::error(error, "Failed to remove point"), details);
        return commit();
    }
    // A point whose creation stopped before its meta or refs record was written can still be
    // deleted: only a failure, not a missing file, stops the removal.
    for (auto const& file : {m_paths.pointMeta(pointId), m_paths.pointRefs(pointId)}) {
        m_fs.remove(file, error);
        if (error && !refsrecord::notFound(error))
            return withDetails(util::error(error, "Failed to remove point"), details);
    }
    // Comes after the loop because the records lie in this directory and have to be gone before it
    // can be removed as a plain directory.
    if (!m_fs.removeDirectory(m_paths.point(pointId), error))
        return withDetails(util::error(error, "Failed to remove point"), details);
    return commit();
}

// Gives the point without its links: images and chainId are not filled in here, which is what
// recoveryPoint adds. Whatever stops recoveryPointInfo is wrapped with RECOVERY_POINT_NOT_FOUND,
// and the first error is passed along as the cause.
ex::expected<std::shared_ptr<RecoveryPoint>> FileRepositoryDriverBase::recoveryPointMetadata(UUID const& pointId) {
    auto info = recoveryPointInfo(pointId);
    if (!info) {
        return withDetails(Error(info.error(), proto::errors::RECOVERY_POINT_NOT_FOUND, source_location::current(),
                                 "Failed to read recovery point metadata"),
                           Details().recoveryPointId(pointId));
    }
    return std::make_shared<RecoveryPoint>(*info);
}

ex::expected<std::shared_ptr<RecoveryPoint>> FileRepositoryDriverBase::recoveryPoint(UUID const& pointId) {
    auto point = recoveryPointMetadata(pointId);
    if (!point) return point;
    auto& result = *point;
    if (m_refFiles) {
        // A listing failure escapes as an exception, as callers of this form expect.
        auto dir = m_paths.point(pointId);
        for (auto const& child : m_fs.children(dir)) {
            auto parsed = StoragePaths::parse(dir / child.name);
            // The directory also holds files that are not references, so a name that does not
            // parse, or parses as another kind such as a lock, is passed over.
            if (!parsed) continue;
            if (parsed->isChainReference()) result->chainId = parsed->id;
            else if (parsed->isImageDependent()) result->images.insert(parsed->id);
        }
        return point;
    }
    proto::storagebackend::v2::PointRefs refs;
    auto loaded = loadProtoFromFile(refs, m_fs, m_paths.pointRefs(pointId));
    if (!loaded) return loaded.error();
    for (auto const& image : refs.image_id()) result->images.insert(UUID(image));
    // A point has room for one chain id. If the record lists A and then B, chainId ends as B.
    for (auto const& chain : refs.set_id()) result->chainId = UUID(chain);
    return point;
}

// References between images and points.

ex::expected<std::set<UUID>> FileRepositoryDriverBase::recoveryPointRefs(UUID const& imageId) {
    std::set<UUID> points;
    // Reads the image's side of the links, not the points' side. With markers the answer comes
    // from file names alone; with records it comes from one file, and a record that fails to load
    // is an error rather than an empty set.
    if (m_refFiles) {
        Error error;
        auto dir = m_paths.image(imageId);
        auto entries = m_fs.children(dir, error);
        if (error) return withDetails(util::error(error, "Opening image directory"), Details().imageId(imageId));
        for (auto const& child : entries) {
            auto parsed = StoragePaths::parse(dir / child.name);
            if (parsed && parsed->isPointReference()) points.insert(parsed->id);
        }
        return points;
    }
    proto::storagebackend::v2::ImageRefs refs;
    auto loaded = loadProtoFromFile(refs, m_fs, m_paths.imageRefs(imageId));
    if (!loaded) return loaded.error();
    for (auto const& point : refs.point_id()) points.insert(UUID(point));
    return points;
}

// With images A and B, the sides are written as A to point, B to point, then point to A and point
// to B. Running it again for the same point is allowed: a marker is simply made again, and addOnce
// skips ids that are already in a record.
ex::expected<void> FileRepositoryDriverBase::addRecoveryPointReference(std::set<UUID> const& images,
                                                                       UUID const& pointId) {
    // Every image side is written before any point side: a kill in between then leaves a point
    // that lists only images that reference it (the start-up checks complete it) or none at all
    // (they remove it), never one whose listed images do not know it.
    std::vector<UUID> undo;
    // Takes back the image side for each image begun so far and returns the first error. Failures
    // of the undo itself are dropped, because the caller has to learn what went wrong originally.
    auto fail = [&](Error const& error) -> ex::expected<void> {
        // Only the image side is undone; the point side goes with the point.
        for (auto const& image : undo) (void)this->deleteRecoveryPointReference(image, pointId);
        return error;
    };
    auto makeImageDir = [&](UUID const& image) -> Error {
        Error error;
        if (!m_fs.createDirectories(m_paths.image(image), error) && error)
            return withDetails(util::error(error, "Couldn't create image directory"),
                               Details().imageId(image).recoveryPointId(pointId));
        return Error();
    };
    // The file name alone carries the link, so the marker needs no content and making it a second
    // time does no harm.
    auto makeMarker = [&](UUID const& image, std::filesystem::path const& marker) -> Error {
        if (auto error = util::truncFile(m_fs, marker))
            return withDetails(util::error(error, "Could not create recovery point reference."),
                               Details().recoveryPointId(pointId).imageId(image).path(marker));
        return Error();
    };
    // A reference already there is not added twice, so that the checks may complete a point.
    auto addOnce = [](auto& ids, UUID const& id) {
        for (auto const& entry : ids)
            if (UUID(entry) == id) return;
        *ids.Add() = id;
    };
    if (m_refFiles) {
        for (auto const& image : images) {
            if (auto error = makeImageDir(image)) return fail(error);
            // Noted before the marker is written, so that an attempt that fails partway is undone
            // as well. Undoing a marker that was never made is no problem, since
            // deleteRecoveryPointReference accepts that the file is not there.
            undo.push_back(image);
            if (auto error = makeMarker(image, m_paths.imagePointRef(pointId, image))) return fail(error);
        }
        for (auto const& image : images) {
            if (auto error = makeMarker(image, m_paths.pointImageDep(pointId, image))) return fail(error);
        }
        return syncReferences(images, pointId);
    }
    for (auto const& image : images) {
        if (auto error = makeImageDir(image)) return fail(error);
        undo.push_back(image);
        auto imageSide = refsrecord::change<proto::storagebackend::v2::ImageRefs>(
            m_fs, m_paths.imageRefs(image), [&](auto& refs) { addOnce(*refs.mutable_point_id(), pointId); });
        if (!imageSide) return fail(imageSide.error());
    }
    // All images go into the point's record in a single change, so the record is not rewritten
    // once per image, and it is reached only after every image's record has been changed.
    auto pointSide = refsrecord::change<proto::storagebackend::v2::PointRefs>(
        m_fs, m_paths.pointRefs(pointId), [&](auto& refs) {
            for (auto const& image : images) addOnce(*refs.mutable_image_id(), image);
        });
    if (!pointSide) return fail(pointSide.error());
    return syncReferences(images, pointId);
}

ex::expected<void> FileRepositoryDriverBase::syncReferences(std::set<UUID> const& images, UUID const& pointId) {
    // This is the point's commit: its markers, the images' markers, the point's own directory
    // and the fan-out directory that names it all have to survive a power loss.
    util::DirtyDirectories dirty(m_fs);
    for (auto const& image : images) dirty.add(m_paths.image(image));
    dirty.add(m_paths.point(pointId), true);
    dirty.add(m_paths.point(pointId).parent_path(), true);
    if (Error error = dirty.sync())
        return withDetails(util::error(error, "Could not create recovery point reference."),
                           Details().recoveryPointId(pointId));
    return {};
}

// Removes only the image's side of the link. A marker that is already gone counts as success, so
// the call can be repeated after a failure and can be used as the undo step of
// addRecoveryPointReference.
ex::expected<void> FileRepositoryDriverBase::deleteRecoveryPointReference(UUID const& imageId, UUID const& pointId) {
    if (m_refFiles) {
        Error error;
        auto marker = m_paths.imagePointRef(pointId, imageId);
        m_fs.remove(marker, error);
        if (error && !refsrecord::notFound(error))
            return withDetails(util::error(error, "Failed to remove recoveryPoint reference"),
                               Details().recoveryPointId(pointId).imageId(imageId).path(marker));
        util::DirtyDirectories dirty(m_fs);
        // Synced even if the marker was already gone: an earlier call may have removed it and then
        // failed to sync, and the repeat makes that removal last.
        dirty.add(m_paths.image(imageId));
        if (Error synced = dirty.sync())
            return withDetails(util::error(synced, "Failed to remove recoveryPoint reference"),
                               Details().recoveryPointId(pointId).imageId(imageId).path(marker));
        return {};
    }
    return refsrecord::change<proto::storagebackend::v2::ImageRefs>(
        m_fs, m_paths.imageRefs(imageId), [&](auto& refs) { removeAll(*refs.mutable_point_id(), pointId); });
}

// Locks.

ex::expected<UUID> FileRepositoryDriverBase::createRecoveryPointLock(UUID const& pointId, UUID const& lockId) {
    // A null lock id asks for a new random one. Callers must keep the returned id, as it is the
    // only handle for removing the lock later.
    UUID id = lockId == UUID::null ? UUID::random() : lockId;
    if (m_refFiles) {
        auto marker = m_paths.pointLock(pointId, id);
        if (auto error = util::truncFile(m_fs, marker))
            return withDetails(util::error(error, "Failed to create lock file."),
                               Details().recoveryPointId(pointId).path(marker));
        util::DirtyDirectories dirty(m_fs);
        dirty.add(m_paths.point(pointId));
        if (Error error = dirty.sync())
            return withDetails(util::error(error, "Failed to create lock file."),
                               Details().recoveryPointId(pointId).path(marker));
        return id;
    }
    // Several locks can be held on one point; each adds its id to the list, and none of them
    // excludes another.
    auto changed = refsrecord::change<proto::storagebackend::v2::PointRefs>(
        m_fs, m_paths.pointRefs(pointId), [&](auto& refs) { *refs.add_lock_id() = id; });
    if (!changed) return changed.error();
    return id;
}

ex::expected<void> FileRepositoryDriverBase::removeRecoveryPointLock(UUID const& pointId, UUID const& lockId) {
    if (m_refFiles) {
        Error error;
        m_fs.remove(m_paths.pointLock(pointId, lockId), error);
        // A lock that is not there is treated as removed, so releasing it twice is no error.
        if (error && !refsrecord::notFound(error)) {
            return withDetails(Error(proto::errors::FAILED_TO_REMOVE_RECOVERY_POINT_LOCK, error.code(), ""),
                               Details().recoveryPointId(pointId).id(lockId));
        }
        util::DirtyDirectories dirty(m_fs);
        dirty.add(m_paths.point(pointId));
        if (Error synced = dirty.sync())
            return withDetails(Error(proto::errors::FAILED_TO_REMOVE_RECOVERY_POINT_LOCK, synced.code(), ""),
                               Details().recoveryPointId(pointId).id(lockId));
        return {};
    }
    // removeAll drops every copy of the id, so a lock id that was added twice is gone after one
    // removal.
    return refsrecord::change<proto::storagebackend::v2::PointRefs>(
        m_fs, m_paths.pointRefs(pointId), [&](auto& refs) { removeAll(*refs.mutable_lock_id(), lockId); });
}

// Builds the lock messages from ids alone, in either form: the id comes from the marker's name or
// the record, and the point id is the one asked for. A listing or load failure is returned, so an
// empty result means that no lock was found.
ex::expected<RepositoryDriver::Locks> FileRepositoryDriverBase::recoveryPointLocks(UUID const& pointId) {
    Locks locks;
    auto add = [&](UUID const& lockId) {
        auto* lock = locks.Add();
        *lock->mutable_id() = lockId;
        *lock->mutable_recovery_point_id() = pointId;
    };
    if (m_refFiles) {
        Error error;
        auto dir = m_paths.point(pointId);
        auto entries = m_fs.children(dir, error);
        if (error) return withDetails(util::error(error, "Listing locks"), Details().recoveryPointId(pointId));
        for (auto const& child : entries) {
            auto parsed = StoragePaths::parse(dir / child.name);
            if (parsed && parsed->isLock()) add(parsed->id);
        }
        return locks;
    }
    proto::storagebackend::v2::PointRefs refs;
    auto loaded = loadProtoFromFile(refs, m_fs, m_paths.pointRefs(pointId));
    if (!loaded) return loaded.error();
    for (auto const& lockId : refs.lock_id()) add(UUID(lockId));
    return locks;
}

// Chains.

ex::expected<bool> FileRepositoryDriverBase::recoveryChainExists(UUID const& chainId) {
    Error error;
    bool exists = m_fs.exists(m_paths.chain(chainId), error);
    // Tested before the result is used, because false together with an error says nothing about
    // whether the chain is there.
    if (error) {
        return withDetails(Error(proto::make_error_code(proto::errors::STORAGE_IO_ERROR),
                                 "Error while checking for RecoveryChain existence."),
                           Details().chainId(chainId).why(std::string(error.what())));
    }
    return exists;
}

// Makes an empty chain; members come later through continueRecoveryChain. A chain that already
// exists is accepted, and its parent directory is synced all the same, so a repeat also makes an
// earlier unsynced creation last.
ex::expected<void> FileRepositoryDriverBase::createRecoveryChain(UUID const& chainId) {
    Error error;
    auto dir = m_paths.chain(chainId);
    if (!m_fs.createDirectories(dir, error) && error)
        return withDetails(util::error(error, "Failed to create directory."), Details().chainId(chainId).path(dir));
    util::DirtyDirectories dirty(m_fs);
    dirty.add(dir.parent_path(), true);
    if (Error synced = dirty.sync())
        return withDetails(util::error(synced, "Failed to create directory."), Details().chainId(chainId).path(dir));
    return {};
}

ex::expected<void> FileRepositoryDriverBase::continueRecoveryChain(UUID const& chainId, UUID const& pointId) {
    if (m_refFiles) {
        // Two markers make one link: one in the chain's directory, from which recoveryChain lists
        // the members, and one in the point's directory, from which recoveryPoint learns the chain
        // id. Both directories are synced together afterwards.
        for (auto const& marker : {m_paths.chainPointDep(chainId, pointId), m_paths.pointChainRef(chainId, pointId)}) {
            if (auto error = util::truncFile(m_fs, marker))
                return withDetails(util::error(error, "Could not create references for a recovery chain."),
                                   Details().recoveryPointId(pointId).chainId(chainId).path(marker));
        }
        util::DirtyDirectories dirty(m_fs);
        dirty.add(m_paths.chain(chainId));
        dirty.add(m_paths.point(pointId));
        if (Error error = dirty.sync())
            return withDetails(util::error(error, "Could not create references for a recovery chain."),
                               Details().recoveryPointId(pointId).chainId(chainId));
    } else {
        // The point's record is changed first. If the work stops between the two changes, the
        // chain does not list a point whose own record fails to name the chain.
        auto pointSide = refsrecord::change<proto::storagebackend::v2::PointRefs>(
            m_fs, m_paths.pointRefs(pointId), [&](auto& refs) { *refs.add_set_id() = chainId; });
        if (!pointSide) return pointSide;
        auto chainSide = refsrecord::change<proto::storagebackend::v2::SetRefs>(
            m_fs, m_paths.chainRefs(chainId), [&](auto& refs) { *refs.add_point_id() = pointId; });
        if (!chainSide) return chainSide;
    }
    log::impl(6, false, "Extend recovery chain", "chain_id", chainId, "point_id", pointId);
    return {};
}

// Clears only the chain's side of the link. The chain reference kept with the point stays until
// the point itself is deleted, so recoveryPoint can still report the chain id after this call.
ex::expected<void> FileRepositoryDriverBase::deleteRecoveryPointFromChain(UUID const& chainId, UUID const& pointId) {
    if (m_refFiles) {
        Error error;
        m_fs.remove(m_paths.chainPointDep(chainId, pointId), error);
        if (error && !refsrecord::notFound(error))
            return withDetails(util::error(error, "Failed to remove point ref from chain"),
                               Details().chainId(chainId).recoveryPointId(pointId));
        util::DirtyDirectories dirty(m_fs);
        dirty.add(m_paths.chain(chainId));
        if (Error synced = dirty.sync())
            return withDetails(util::error(synced, "Failed to remove point ref from chain"),
                               Details().chainId(chainId).recoveryPointId(pointId));
        return {};
    }
    return refsrecord::change<proto::storagebackend::v2::SetRefs>(
        m_fs, m_paths.chainRefs(chainId), [&](auto& refs) { removeAll(*refs.mutable_point_id(), pointId); });
}

// Calls visit once for each member listed, in the order of the listing or the record, which need
// not be the order of creation. visit reports trouble by throwing an Error; any but
// RECOVERY_POINT_NOT_FOUND ends the walk and is returned, while exceptions of other types pass
// through to the caller.
ex::expected<void> FileRepositoryDriverBase::recoveryChain(UUID const& chainId,
                                                           std::function<void(UUID const&)> visit) {
    auto dir = m_paths.chain(chainId);
    Error error;
    // Only a clear "no" means that the chain does not exist. If the check itself failed, the work
    // goes on to the read below, which has error handling of its own.
    if (!m_fs.exists(dir, error) && !error) {
        return withDetails(Error(proto::make_error_code(proto::errors::MACHINE_NOT_FOUND),
                                 "Recovery chain does not exist."),
                           Details().chainId(chainId));
    }
    if (m_refFiles) {
        Error listing;
        auto entries = m_fs.children(dir, listing);
        for (auto const& child : entries) {
            auto parsed = StoragePaths::parse(dir / child.name);
            if (!parsed || !parsed->isPointDependent()) continue;
            try {
                visit(parsed->id);
            } catch (Error const& e) {
                // A member that vanished since it was listed is passed over.
                if (e.code() != proto::make_error_code(proto::errors::RECOVERY_POINT_NOT_FOUND)) return e;
            }
        }
        // Looked at after the walk, so the entries that were listed have been visited by then. A
        // caller that collects ids in visit must discard them when an error comes back.
        if (listing)
            return withDetails(util::error(listing, "Discover recovery chains"),
                               Details().chainId(chainId).path(dir).why(std::string(listing.what())));
        return {};
    }
    proto::storagebackend::v2::SetRefs refs;
    auto loaded = loadProtoFromFile(refs, m_fs, m_paths.chainRefs(chainId));
    // The directory is made before the first point's record is written: until then the
    // chain has no members, which is no failure of the listing.
    if (!loaded && refsrecord::notFound(loaded.error())) return {};
    if (!loaded) return loaded.error();
    for (auto const& point : refs.point_id()) {
        try {
            visit(UUID(point));
        } catch (Error const& e) {
            // A member deleted since the record was read is passed over, as in the other form.
            if (e.code() != proto::make_error_code(proto::errors::RECOVERY_POINT_NOT_FOUND)) return e;
        }
    }
    return {};
}

ex::expected<std::vector<UUID>> FileRepositoryDriverBase::allRecoveryChains() {
    auto root = m_paths.chain();
    Error error;
    // An absent chain directory is an error here, unlike an existing one without chains, which
    // gives an empty list. The directory is made by provisionDirs.
    if (!m_fs.exists(root, error) && !error) {
        return Error(proto::make_error_code(proto::errors::MACHINE_NOT_FOUND),
                     "Recovery chain directory does not exist.");
    }
    std::vector<UUID> chains;
    Error listing;
    auto fanOut = m_fs.children(root, listing);
    for (auto const& top : fanOut) {
        // Both levels of the walk report into the same variable, so a failure in one fan-out
        // directory stops the loop at its next round, and one in the last directory is still
        // caught after the loop.
        if (listing) break;
        // A stray file among the fan-out directories is passed over, not the end of the walk.
        if (top.status.type != vfs::FileType::directory) continue;
        auto dir = root / top.name;
        auto entries = m_fs.children(dir, listing);
        for (auto const& child : entries) {
            try {
                // The extension is cut off before the name is read as an id, so an entry named
                // X.ext gives X. A name that is no valid id is logged with its directory and
                // skipped, and the other chains are still returned.
                chains.emplace_back(std::filesystem::path(child.name).stem().string());
            } catch (Error& e) {
                e.details().path(dir);
                e.log(NoPost{}, "Recovery chain file appears to be invalid");
            }
        }
    }
    // A partial list is not returned: chains gathered before the failure are dropped, so that a
    // caller does not take an incomplete list for the full one.
    if (listing)
        return Error(proto::errors::FAILED_TO_PARSE_STORAGE_ID, listing.code(),
                     "Failed to iterate through chain directories.");
    return chains;
}

}  // namespace zorv::storage
