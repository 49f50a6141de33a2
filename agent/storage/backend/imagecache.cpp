/*
 * Shares images, recovery points and recovery chains between callers and loads absent ones through
 * the storage and repository drivers. Images are handed out with a deleter that leads back into
 * the cache: the last release decides whether the image is still needed and otherwise deletes it
 * from storage. As that deleter takes locks and does I/O, evicted pointers are moved out and let
 * go after imageMutex is unlocked. Points and chains have a mutex each, and removalMutex covers
 * the decision to delete. prune() and flush() evict, stop() cancels writes and empties the caches,
 * and the destructor waits for deleters still running.
 */
#include "storage/backend/imagecache.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include "common/config/config.h"
#include "os/log/log.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/backend/keptimages.h"
#include "storage/driver/filedriver.h"
#include "storage/repository/filerepositorydriver.h"
#include "zorvex/terminate.h"

namespace zorv::storage {

namespace {

// Passed to pruneCache() it means that the size limit does not hold any image back.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
constexpr auto kDrainTimeout = std::chrono::seconds(30);

// "2027-01-02T06:44:48Z"
std::string utcText(kept::Clock::time_point t) {
    auto const seconds = kept::Clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The text takes 20 characters and a terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Error nullImage() {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "The null image was specified.",
                 proto::Error::SEV_ERROR);
}

Error noRepositoryDriver() {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                 "Recovery points need a repository driver, and this backend has none.", proto::Error::SEV_ERROR);
}

// A cached point that the existence check could not confirm; `check` is the check's own
// failure, if it had one.
Error pointNotFound(UUID const& id, Error const& check) {
    if (check) {
        Error error(check, proto::errc::RECOVERY_POINT_NOT_FOUND, source_location::current(),
                    "Unable to validate recovery point.");
        error.setSeverity(proto::Error::SEV_INFO);
        error.details().recoveryPointId(id);
        return error;
    }
    Error error(proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND), "RecoveryPoint does not exist.",
                proto::Error::SEV_INFO);
    error.details().recoveryPointId(id);
    return error;
}

}  // namespace

// A null repositoryDriver is accepted: images still load, but loaded ones are not collected, and
// calls that have to ask the repository return noRepositoryDriver(). cacheSize is a function
// called at each prune, so the limit may change while the cache lives.
ImageCache::ImageCache(std::function<int()> cacheSize, std::shared_ptr<FileStorageDriverBase> storageDriver,
                       std::shared_ptr<FileRepositoryDriverBase> repositoryDriver)
    : link(std::make_shared<Link>()), storageDriver(std::move(storageDriver)),
      repositoryDriver(std::move(repositoryDriver)), cacheSize(std::move(cacheSize)) {
    link->cache = this;
    if (auto* config = StartupConfig::instance()) {
        idleSeconds = config->valueFromConfigKnobKey<int>(config->storageOpts, "image_idle_seconds", 7200,
                                                          "Image idle seconds");
    }
}

// Clearing link->cache first makes every later release of an image take the plain delete path.
// Deleters that had already picked the pointer up are counted in running and still use the
// drivers, so the members may go only once that count is zero. For the same reason the cache must
// not be destroyed from within a deleter.
ImageCache::~ImageCache() {
    std::unique_lock lock(link->mutex);
    link->cache = nullptr;
    link->idle.wait(lock, [&] { return link->running == 0; });
}

// Images.

ex::expected<std::shared_ptr<Image>> ImageCache::image(UUID const& id) {
    // An entry pushed out of the map lands here and is let go only after imageMutex is unlocked,
    // since its deleter may need that mutex and do storage I/O.
    std::shared_ptr<Image> released;
    std::unique_lock lock(imageMutex);
    auto result = imageLocked(id, released);
    lock.unlock();
    return result;
}

ex::expected<std::shared_ptr<Image>> ImageCache::imageLocked(UUID const& id, std::shared_ptr<Image>& released) {
    if (id == UUID::null) return nullImage();
    if (auto cached = cachedImageLocked(id)) return cached;

    ex::expected<std::unique_ptr<Image>> loaded = [&]() -> decltype(storageDriver->image(id)) {
        // A foreign image whose volume does not open throws from its constructor.
        try {
            return storageDriver->image(id);
        } catch (...) {
            return lippincott();
        }
    }();
    if (!loaded) return loaded.error();
    // Without a repository no one can tell whether a point needs the image, so its deleter must
    // not remove it from storage.
    bool const collect = repositoryDriver != nullptr;
    if (repositoryDriver) {
        // The references are added before the image is shared; published without them it could
        // look unreferenced and be collected. If they cannot be read the load fails, and the
        // unique_ptr frees the object without touching storage.
        auto refs = repositoryDriver->recoveryPointRefs(id);
        if (!refs) return refs.error();
        for (auto const& pointId : *refs) (*loaded)->addRpRef(pointId);
    }
    std::shared_ptr<Image> image(loaded->release(), imageDeleter(collect));
    // The id is in use again, so givenUpAndReleased() must no longer answer for an earlier
    // attempt.
    forgetGivenUp(id);
    auto& slot = images[id];
    if (slot) released = std::move(slot);
    slot = image;
    updateImageCacheExpiration(id);
    return image;
}

ex::expected<std::shared_ptr<Image>> ImageCache::refresh(UUID const& id) {
    std::shared_ptr<Image> released;
    std::unique_lock lock(imageMutex);
    auto result = refreshLocked(id, released);
    lock.unlock();
    return result;
}

ex::expected<std::shared_ptr<Image>> ImageCache::refreshLocked(UUID const& id, std::shared_ptr<Image>& released) {
    if (id == UUID::null) return nullImage();
    if (auto cached = cachedImageLocked(id)) {
        // Only an immutable image is replaced by a fresh copy; in any other state the cached
        // object itself is returned.
        if (!cached->immutable()) return cached;
        // Its holders keep the old object; when they let it go it is only freed, since the
        // image lives on in the copy loaded below.
        if (auto* deleter = std::get_deleter<Deleter>(cached)) {
            *deleter = std::default_delete<Image>();
        } else {
            log::impl(3, true, "Deleter not found when refreshing image", "image_id", to_string(id));
        }
        invalidateLocked(id, released);
    }
    return imageLocked(id, released);
}

std::shared_ptr<Image> ImageCache::cacheInsert(std::unique_ptr<Image> image) {
    std::shared_ptr<Image> shared(image.release(), imageDeleter());
    std::shared_ptr<Image> released;
    std::unique_lock lock(imageMutex);
    cacheInsertLocked(shared, released);
    lock.unlock();
    return shared;
}

void ImageCache::cacheInsertLocked(std::shared_ptr<Image> const& image, std::shared_ptr<Image>& released) {
    forgetGivenUp(image->id());
    auto& slot = images[image->id()];
    // Inserting the object that is already cached only renews its usage; a different object under
    // the same id is pushed out to released.
    if (slot && slot != image) released = std::move(slot);
    slot = image;
    updateImageCacheExpiration(image->id());
}

std::shared_ptr<Image> ImageCache::cachedImage(UUID const& id) const {
    std::lock_guard lock(imageMutex);
    return cachedImageLocked(id);
}

std::shared_ptr<Image> ImageCache::cachedImageLocked(UUID const& id) const {
    // The caller holds imageMutex. A hit counts as a use and moves the id to the recent end of
    // imageUsage, although the method is const.
    auto it = images.find(id);
    if (it == images.end()) return nullptr;
    updateImageCacheExpiration(id);
    return it->second;
}

std::vector<std::shared_ptr<Image>> ImageCache::activeImages() const {
    // The returned pointers raise use_count, so pruneCache() passes these images over for as long
    // as the caller keeps them.
    std::vector<std::shared_ptr<Image>> active;
    std::lock_guard lock(imageMutex);
    for (auto const& [id, image] : images)
        if (image->writable()) active.push_back(image);
    return active;
}

std::vector<std::shared_ptr<Image>> ImageCache::unfinishedImages() const {
    std::vector<std::shared_ptr<Image>> unfinished;
    std::lock_guard lock(imageMutex);
    for (auto const& [id, image] : images)
        if (image->writable() || image->aborted()) unfinished.push_back(image);
    return unfinished;
}

bool ImageCache::givenUpAndReleased(UUID const& id) const {
    std::lock_guard lock(imageMutex);
    // Both conditions matter: an aborted image that is still cached has not been released yet. The
    // list is bounded, so false can also mean that the id was pushed out by newer ones.
    return images.find(id) == images.end() && std::find(givenUp.begin(), givenUp.end(), id) != givenUp.end();
}

void ImageCache::noteGivenUp(Image const& image) {
    if (!image.aborted()) return;
    // Removing an earlier entry first keeps the ids unique and makes this one the newest. At
    // kGivenUpKept entries the oldest id drops out. The caller holds imageMutex.
    forgetGivenUp(image.id());
    if (givenUp.size() >= kGivenUpKept) givenUp.pop_front();
    givenUp.push_back(image.id());
}

void ImageCache::forgetGivenUp(UUID const& id) {
    if (auto it = std::find(givenUp.begin(), givenUp.end(), id); it != givenUp.end()) givenUp.erase(it);
}

void ImageCache::invalidate(UUID const& id) {
    std::shared_ptr<Image> released;
    std::unique_lock lock(imageMutex);
    invalidateLocked(id, released);
    lock.unlock();
}

void ImageCache::invalidateLocked(UUID const& id, std::shared_ptr<Image>& released) {
    auto& byId = imageUsage.get<1>();
    byId.erase(id);
    auto it = images.find(id);
    if (it == images.end()) return;
    noteGivenUp(*it->second);
    released = std::move(it->second);
    images.erase(it);
}

void ImageCache::updateImageCacheExpiration(UUID const& id) const {
    auto& byId = imageUsage.get<1>();
    auto& byUse = imageUsage.get<0>();
    auto it = byId.find(id);
    if (it == byId.end()) {
        byUse.push_back(id);
        return;
    }
    // imageUsage holds an id once under two indexes: index 1 finds it by id, index 0 keeps the
    // order of use with the longest unused in front. project() turns the iterator of the one into
    // that of the other, so the entry can move to the back.
    byUse.relocate(byUse.end(), imageUsage.project<0>(it));
}

// The extra 1 makes room for one more image than is cached now.
std::pair<std::int64_t, std::int64_t> ImageCache::prune() { return pruneCache(1); }

std::pair<std::int64_t, std::int64_t> ImageCache::flush() { return pruneCache(kUnlimited); }

std::pair<std::int64_t, std::int64_t> ImageCache::pruneCache(std::int64_t extra) {
    std::vector<std::shared_ptr<Image>> aborted;
    std::vector<std::shared_ptr<Image>> others;
    std::int64_t removed = 0;
    std::int64_t remaining = 0;
    {
        std::lock_guard lock(imageMutex);
        auto const cached = static_cast<std::int64_t>(images.size());
        // How many images have to go. With a limit of 8 and 10 cached, prune() gets 1 + 10 - 8 = 3
        // and leaves 7, room for one more; with 5 cached it gets -2 and the limit removes nothing.
        // The first branch keeps the sum from overflowing when flush() passes kUnlimited.
        std::int64_t const excess = extra >= kUnlimited - cached ? kUnlimited : extra + cached - cacheSize();
        auto const now = std::chrono::steady_clock::now();
        auto const idle = std::chrono::seconds(idleSeconds);

        auto& byUse = imageUsage.get<0>();
        for (auto it = byUse.begin(); it != byUse.end();) {
            auto found = images.find(*it);
            // A count of 1 means that only the map holds the image, and lookups need imageMutex,
            // so no one can pick it up meanwhile. Images in use stay, even when the cache is over
            // its limit.
            if (found == images.end() || found->second.use_count() != 1) {
                ++it;
                continue;
            }
            auto const& image = found->second;
            bool remove = false;
            // An image open for writing or reading stays. Of the others the longest unused go
            // first until the excess is met; past that point only unreferenced ones go, so these
            // leave even a cache that is below its limit.
            if (!image->writable() && !image->readable()) remove = removed < excess || !image->isReferenced();
            if (!remove) {
                // An image that stays cached but saw no I/O for idleSeconds has its I/O closed;
                // the object itself remains.
                if (image->immutable() && image->ioTime() + idle < now) (void)storageDriver->closeIO(*image);
                ++it;
                continue;
            }
            // Read before the move below, after which the reference image points at an emptied map
            // entry.
            bool const wasAborted = image->aborted();
            // Noted before it is let go: a Delete of it meanwhile finds it gone, not unknown.
            noteGivenUp(*image);
            image->invalidate();
            (wasAborted ? aborted : others).push_back(std::move(found->second));
            images.erase(found);
            it = byUse.erase(it);
            ++removed;
        }
        // Counted before the deleters run. These may load a parent, and collectExpiredKept() may
        // load images too, so the number describes the cache at the end of the eviction only.
        remaining = static_cast<std::int64_t>(images.size());
    }
    // Done without imageMutex, because closeIO waits for posted writes and those may need the
    // mutex to finish.
    for (auto const& image : aborted) (void)storageDriver->closeIO(*image);
    // The last references: the removal logic runs for each here, with no cache lock held.
    aborted.clear();
    others.clear();
    collectExpiredKept();
    return {removed, remaining};
}

void ImageCache::stop() {
    // Set before anything is released: from here on collectExpiredKept() does nothing and a
    // deleter no longer loads a parent that is not cached.
    stopping = true;
    std::vector<std::shared_ptr<Image>> pending;
    {
        std::lock_guard lock(imageMutex);
        for (auto const& [id, image] : images) {
            if (image->writable() && !readOnly) {
                log::impl(4, false, "Storage is going away; cancelling writes", "backend_id",
                          to_string(storageDriver->id()), "image_id", to_string(id));
                image->abort();
            }
            if (image->aborted()) pending.push_back(image);
        }
    }
    // No posted write may outlive the cache; closeIO waits for them. The pool may need the
    // image mutex to finish a write, so it is not held here.
    for (auto const& image : pending) (void)storageDriver->closeIO(*image);
    pending.clear();

    auto const start = std::chrono::steady_clock::now();
    for (;;) {
        // Removing an image drops its parent's dependency on it, which can leave the parent
        // unreferenced for the next round. A chain therefore goes from its child end over several
        // rounds, and the loop ends when a round removes nothing.
        auto [removed, remaining] = prune();
        if (removed == 0) break;
        // Asks systemd for ten more seconds, given in microseconds, after each round that made
        // progress, so that a long drain is not cut off by the service timeout.
        sd_notify(0, "EXTEND_TIMEOUT_USEC=10000000");
        // Tested after a round, so the drain may exceed the 30 seconds by the length of one round.
        if (std::chrono::steady_clock::now() - start > kDrainTimeout) {
            log::impl(4, false, "Timed out garbage collecting images; will scan on startup");
            break;
        }
    }

    std::map<UUID, std::shared_ptr<Image>> dropped;
    {
        std::unique_lock points(pointMutex, std::defer_lock);
        std::unique_lock chains(chainMutex, std::defer_lock);
        std::unique_lock imagesLock(imageMutex, std::defer_lock);
        // std::lock acquires all three without risking a deadlock with a thread that holds one of
        // them and wants another.
        std::lock(points, chains, imagesLock);
        // The exchange makes the report appear once, even if stop() is called again.
        if (!readOnly && !std::exchange(keptReported, true)) keepForTheirPoints();
        pointCache.clear();
        chainCache.clear();
        for (auto const& [id, image] : images) image->invalidate();
        // dropped outlives the locks, so the deleters run after all three are released. The cache
        // is still linked at this point, so imageRemovedFromCache() decides for each image as
        // usual.
        dropped.swap(images);
        imageUsage.clear();
    }
    dropped.clear();
}

void ImageCache::keepForTheirPoints() {
    // Recorded as each was finished (see kept::); the stop only says what it keeps.
    for (auto const& [id, until] : kept::awaiting(storageDriver->id()))
        log::impl(6, false, "Finished image claimed by no point yet is kept for its writer's point", "backend_id",
                  to_string(storageDriver->id()), "image_id", to_string(id), "kept_until", utcText(until));
}

void ImageCache::collectExpiredKept() {
    if (readOnly || stopping) return;
    for (auto const& id : kept::expired(storageDriver->id())) {
        // Loaded (or found) and let go: the last holder's release runs the collection.
        auto held = image(id);
        // The state is looked at again after loading: an image that is unfinished or has gained a
        // reference is left alone.
        if (!held || !(*held)->immutable() || (*held)->isReferenced()) continue;
        log::impl(6, false, "Finished image kept for its writer's point went its grace period untouched; collected",
                  "backend_id", to_string(storageDriver->id()), "image_id", to_string(id));
        // This drops the cache's reference. held goes at the end of the pass and, unless another
        // caller has the image, is the last one, so the deleter runs without imageMutex.
        invalidate(id);
    }
}

bool ImageCache::keptByItsAge(UUID const& id) {
    // The age counts only when the kept record is reported as unknown; otherwise kept::held()
    // alone decides.
    if (!kept::unknownRecord(storageDriver->id())) return false;
    auto const written = storageDriver->imageRecordTime(id);
    // An age that cannot be told keeps it: it may well wait for its point.
    return !written || kept::withinGrace(*written);
}

ex::expected<void> ImageCache::removeFinished(UUID const& id) {
    // The removal is refused while a point, a child image or a reference in memory needs the
    // image. A question the drivers cannot answer ends the call with their error, before anything
    // has been changed.
    auto refuse = [&](std::string const& why) {
        Error error(proto::make_error_code(proto::errc::READ_ONLY), why, proto::Error::SEV_INFO);
        error.details().backendId(storageDriver->id()).imageId(id);
        return error;
    };
    if (readOnly) return refuse("This process only reads the repository");
    if (!repositoryDriver) return noRepositoryDriver();
    // Under the removal lock a point's references cannot be recorded on the image meanwhile.
    std::lock_guard removal(removalMutex);
    auto points = repositoryDriver->recoveryPointRefs(id);
    if (!points) return points.error();
    if (!points->empty()) return refuse("The finished image belongs to a recovery point; delete the point instead");
    auto refs = storageDriver->imageRefs(id);
    if (!refs) return refs.error();
    if (!refs->children.empty()) return refuse("The finished image is the parent of other images");
    auto loaded = image(id);
    if (!loaded) return loaded.error();
    auto held = std::move(*loaded);
    // Storage was asked above; this tests the loaded object, which may be unfinished or carry
    // references of its own.
    if (!held->immutable() || held->isReferenced())
        return refuse("The image is not a finished image of no point");
    kept::removed(storageDriver->id(), id);
    // Everything up to here only asked questions; from now on the image is taken apart. The cache
    // entry goes first, so that no new caller gets the image while its storage is removed.
    UUID const parentId = held->parentId();
    {
        // Declared before the lock and so destroyed after it. held still owns the image, so this
        // release does not run the deleter.
        std::shared_ptr<Image> released;
        std::lock_guard lock(imageMutex);
        invalidateLocked(id, released);
        // Recorded directly, since noteGivenUp() takes aborted images only and this one is
        // finished. givenUpAndReleased() then answers true for it.
        if (givenUp.size() >= kGivenUpKept) givenUp.pop_front();
        forgetGivenUp(id);
        givenUp.push_back(id);
        // Its last release (ours, below) finds it gone from storage already.
        held->invalidate();
    }
    // The parent is loaded if need be, so that its dependency on this image is dropped and a later
    // prune can take it when nothing else refers to it. If it cannot be loaded, the removal goes
    // on without this step.
    if (parentId != UUID::null) {
        auto parent = cachedImage(parentId);
        if (!parent) {
            auto again = image(parentId);
            if (again) parent = *again;
        }
        if (parent) parent->dropImageDep(id);
    }
    storageDriver->deleteImage(*held);
    log::impl(6, false, "Finished image of no point removed at its writer's Delete", "backend_id",
              to_string(storageDriver->id()), "image_id", to_string(id));
    return {};
}

ImageCache::Deleter ImageCache::imageDeleter(bool collect) {
    // The deleter holds the link, not the cache, so images may outlive the cache: the link stays
    // alive as long as a deleter refers to it.
    return [link = link, collect](Image* image) {
        ImageCache* cache = nullptr;
        {
            // The pointer is read and the run counted under one lock. The destructor therefore
            // either sees this run and waits for it, or has cleared the pointer already.
            std::lock_guard lock(link->mutex);
            cache = link->cache;
            if (cache) ++link->running;
        }
        if (!cache) {
            // The cache and its drivers are gone; an unreferenced image is left on storage
            // for the start-up checks.
            delete image;
            return;
        }
        // A destructor counts down, so the count is right even if the call below throws; a missed
        // decrement would leave ~ImageCache() waiting forever.
        struct Done {
            Link& link;
            ~Done() {
                std::lock_guard lock(link.mutex);
                if (--link.running == 0) link.idle.notify_all();
            }
        } done{*link};
        cache->imageRemovedFromCache(image, collect);
    };
}

void ImageCache::imageRemovedFromCache(Image* image, bool collect) {
    // Owns the object from the first line, so each return below frees the memory. The early
    // returns differ from the full path only in that the image stays on storage.
    std::unique_ptr<Image> owned(image);
    if (readOnly) return;
    if (image->writable()) {
        log::impl(3, true, "Fatal error! We should never delete an image pointer that is still writable.",
                  "image_id", to_string(image->id()));
        dbg::terminate("Fatal error! We should never delete an image pointer that is still writable.");
    }
    // The cheap test on the object itself comes first and spares the questions to storage for an
    // image that is referenced.
    if (!collect || image->isReferenced()) return;
    // Finished for a writer that asks for its point in a call of its own, in this run or an
    // earlier one: whoever loaded and dropped it meanwhile, it stays for that point. An
    // unfinished image of the same id (its writer starting it again after a crash that cut its
    // finish short) is not what the record keeps.
    if (kept::held(storageDriver->id(), image->id()) || keptByItsAge(image->id())) {
        // hasMeta tells a finished image from an unfinished one. If storage cannot answer, the
        // image is kept as well.
        auto refs = storageDriver->imageRefs(image->id());
        if (!refs || refs->hasMeta) return;
    }
    // This runs from a shared_ptr release, where an escaping exception would end the process, so
    // failures of the removal stop here.
    try {
        // A copy dropped from the cache (invalidate, refresh, a projection retry) may be
        // released after a newer copy was loaded and given a point or a child: only what
        // the cache and storage say now decides, never a stale copy's own references.
        if (auto current = cachedImage(image->id()); current && current.get() != image) return;
        // Held from the questions to the deletion, so that the answers still apply when the image
        // is deleted. removeFinished() takes the same mutex. Both questions err on the side of
        // keeping: a failed answer counts like a reference found.
        std::lock_guard removal(removalMutex);
        auto points = repositoryDriver->recoveryPointRefs(image->id());
        if (!points || !points->empty()) return;
        auto refs = storageDriver->imageRefs(image->id());
        if (!refs || !refs->children.empty()) return;
        UUID const parentId = image->parentId();
        if (parentId != UUID::null) {
            auto parent = cachedImage(parentId);
            // During stop() an uncached parent is not loaded, since that would put a new entry
            // into the cache being emptied.
            if (!parent && !stopping) {
                auto loaded = this->image(parentId);
                if (loaded) parent = *loaded;
            }
            if (parent) parent->dropImageDep(image->id());
        }
        // On an I/O pool thread the driver hands the removal to a thread of its own.
        storageDriver->deleteImage(*image);
    } catch (...) {
        (void)lippincott();
    }
}

// Recovery points.

bool ImageCache::validateRecoveryPointExistsOnStorage(UUID const& id, Error& error) const {
    // False with error left clear means that storage does not have the point; false with error set
    // means that the check itself failed. Callers rely on this difference.
    error.clear();
    // For a driver without linearOnlyChains() no lookup is made and the cached record decides.
    if (!storageDriver->linearOnlyChains()) return true;
    if (!repositoryDriver) {
        error = noRepositoryDriver();
        return false;
    }
    auto exists = repositoryDriver->recoveryPointExists(id);
    if (!exists) {
        error = exists.error();
        return false;
    }
    return *exists;
}

ex::expected<std::shared_ptr<RecoveryPoint>> ImageCache::recoveryPoint(UUID const& id) const {
    std::optional<std::shared_ptr<RecoveryPoint>> cached;
    {
        // The mutex covers only the lookup, so the storage check below does not hold up other
        // callers.
        std::lock_guard lock(pointMutex);
        cached = pointCache.get(id);
    }
    if (cached) {
        // A point still being created (or being deleted) is cached before it is stored and
        // referenced: it is not there until it is valid.
        if (!(*cached)->isValid()) return pointNotFound(id, Error());
        Error error;
        if (validateRecoveryPointExistsOnStorage(id, error)) return *cached;
        {
            // Dropped whether the point is missing or the check failed; the next call then loads
            // it afresh.
            std::lock_guard lock(pointMutex);
            pointCache.erase(id);
        }
        return pointNotFound(id, error);
    }
    if (!repositoryDriver) return noRepositoryDriver();
    auto loaded = repositoryDriver->recoveryPoint(id);
    if (!loaded) return loaded.error();
    // The record came from storage, so it is marked valid before it enters the cache: lookups turn
    // a cached point away until it is.
    std::lock_guard lock(pointMutex);
    (*loaded)->setIsValid(true);
    if (!pointCache.insert(id, *loaded)) {
        // Another thread cached it first; everyone shares that record, once it is valid.
        if (auto first = pointCache.get(id)) {
            if (!(*first)->isValid()) return pointNotFound(id, Error());
            return *first;
        }
    }
    return *loaded;
}

ex::expected<std::shared_ptr<RecoveryPoint>> ImageCache::recoveryPointWithLock(std::unique_lock<std::mutex>& lock,
                                                                               UUID const& id) const {
    // The caller passes lock held on pointMutex, as the cache is read here without locking. When a
    // valid cached point is found it comes back unlocked, whatever the check then says; on the
    // other paths it is still held, also during the load. Test owns_lock() before relying on it.
    if (auto cached = pointCache.get(id)) {
        if (!(*cached)->isValid()) return pointNotFound(id, Error());
        lock.unlock();
        Error error;
        if (validateRecoveryPointExistsOnStorage(id, error)) return *cached;
        return pointNotFound(id, error);
    }
    if (!repositoryDriver) return noRepositoryDriver();
    auto loaded = repositoryDriver->recoveryPoint(id);
    if (!loaded) return loaded.error();
    (*loaded)->setIsValid(true);
    pointCache.insert(id, *loaded);
    return *loaded;
}

void ImageCache::pointCacheInsert(UUID const& id, std::shared_ptr<RecoveryPoint> point) {
    std::lock_guard lock(pointMutex);
    pointCache.insert(id, point);
}

void ImageCache::pointCacheRemove(UUID const& id) {
    std::lock_guard lock(pointMutex);
    pointCache.erase(id);
}

bool ImageCache::pointPending(UUID const& id) const {
    std::lock_guard lock(pointMutex);
    auto cached = pointCache.get(id);
    // True only for a point that is cached and not valid yet; an unknown id gives false.
    return cached && !(*cached)->isValid();
}

bool ImageCache::pointCacheValidate(UUID const& id) const {
    std::optional<std::shared_ptr<RecoveryPoint>> cached;
    {
        std::lock_guard lock(pointMutex);
        cached = pointCache.get(id);
    }
    if (!cached) {
        if (!repositoryDriver) return false;
        auto exists = repositoryDriver->recoveryPointExists(id);
        // A lookup that failed counts as a point that does not exist.
        return exists && *exists;
    }
    if ((*cached)->isValid()) {
        Error error;
        if (!validateRecoveryPointExistsOnStorage(id, error)) {
            if (error) {
                log::impl(3, false, "Failed to validate point on storage. Assuming it does not exist.", "point_id",
                          to_string(id), "error", error.what());
            }
            std::lock_guard lock(pointMutex);
            pointCache.erase(id);
            return false;
        }
    }
    // Read again, because the check ran without pointMutex and the point's state may have changed
    // meanwhile. A pending point comes straight here and gives false.
    return (*cached)->isValid();
}

// Recovery chains.

ex::expected<void> ImageCache::recoveryChain(UUID const& chainId, Visitor const& visitor) const {
    // The cached list is checked point by point while it is visited; a chain read from storage is
    // passed on as it comes.
    if (auto cached = cachedRecoveryChain(chainId)) return validateRecoveryChainCache(*cached, visitor);
    return recoveryChainFromStorage(chainId, visitor);
}

std::optional<std::shared_ptr<RecoveryChain>> ImageCache::cachedRecoveryChain(UUID const& chainId) const {
    std::lock_guard lock(chainMutex);
    return chainCache.get(chainId);
}

ex::expected<void> ImageCache::recoveryChainFromStorage(UUID const& chainId, Visitor const& visitor) const {
    if (!repositoryDriver) return noRepositoryDriver();
    auto chain = std::make_shared<RecoveryChain>();
    chain->id = chainId;
    // The visitor sees each point while the chain is being read, so it may have been called for
    // some points even when an error is returned. Only a chain read to its end is cached.
    auto read = repositoryDriver->recoveryChain(chainId, [&](UUID const& pointId) {
        if (visitor) visitor(pointId);
        chain->points.push_back(pointId);
    });
    if (!read) return read.error();
    std::lock_guard lock(chainMutex);
    chainCache.insert(chainId, chain);
    return {};
}

ex::expected<void> ImageCache::validateRecoveryChainCache(std::shared_ptr<RecoveryChain> const& chain,
                                                          Visitor const& visitor) const {
    std::vector<UUID> points;
    {
        std::lock_guard lock(chainMutex);
        // Copied because updateRecoveryChain() and deleteRecoveryPointFromChain() change the list
        // in place. The walk then needs no lock while it asks storage and calls the visitor.
        points = chain->points;
    }
    for (auto const& pointId : points) {
        try {
            // The visitor must be callable here, whereas recoveryChainFromStorage() also takes an
            // empty one.
            if (pointCacheValidate(pointId)) visitor(pointId);
        } catch (Error const& e) {
            // A point reported as not found, also by the visitor, is skipped; any other Error ends
            // the walk and is returned.
            if (e.code() == proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND)) continue;
            return e;
        }
    }
    return {};
}

ex::expected<void> ImageCache::updateRecoveryChain(UUID const& chainId, std::shared_ptr<RecoveryPoint> point) {
    // A point belongs to at most one chain. Attaching it to the same chain again succeeds without
    // doing anything; another chain is an error that names both.
    if (point->chainId != UUID::null) {
        if (point->chainId == chainId) return {};
        Error error(proto::make_error_code(proto::errc::RECOVERY_POINT_ALREADY_ATTACHED_TO_CHAIN), "",
                    proto::Error::SEV_ERROR);
        error.details()
            .backendId(storageDriver->id())
            .recoveryPointId(point->info.id)
            .add("previous_chain_id", point->chainId)
            .add("new_chain_id", chainId);
        return error;
    }
    if (!repositoryDriver) return noRepositoryDriver();
    // The chain is brought into the cache before the point is added to storage. Read afterwards,
    // the list would already contain the point, and the push_back below would enter it twice.
    if (!cachedRecoveryChain(chainId)) {
        auto exists = repositoryDriver->recoveryChainExists(chainId);
        if (!exists) return exists.error();
        if (*exists) {
            auto read = recoveryChainFromStorage(chainId, {});
            if (!read) return read.error();
        } else {
            log::impl(6, false, "Create recovery chain.", "backend_id", to_string(storageDriver->id()), "chain_id",
                      to_string(chainId));
            auto created = repositoryDriver->createRecoveryChain(chainId);
            if (!created) return created.error();
            auto chain = std::make_shared<RecoveryChain>();
            chain->id = chainId;
            std::lock_guard lock(chainMutex);
            chainCache.insert(chainId, chain);
        }
    }
    // Held over the storage call and the change of the cached list, so that points enter both in
    // the same order.
    std::lock_guard lock(chainMutex);
    auto continued = repositoryDriver->continueRecoveryChain(chainId, point->info.id);
    if (!continued) return continued.error();
    if (auto cached = chainCache.get(chainId)) (*cached)->points.push_back(point->info.id);
    // Set last, so a failure above leaves the point unattached and the call can be repeated.
    point->chainId = chainId;
    return {};
}

ex::expected<void> ImageCache::deleteRecoveryPointFromChain(UUID const& chainId, UUID const& pointId) {
    if (!repositoryDriver) return noRepositoryDriver();
    std::lock_guard lock(chainMutex);
    auto deleted = repositoryDriver->deleteRecoveryPointFromChain(chainId, pointId);
    // Storage goes first: when it fails, the cached list still matches it.
    if (!deleted) return deleted.error();
    if (auto cached = chainCache.get(chainId)) {
        auto& points = (*cached)->points;
        auto it = std::find(points.begin(), points.end(), pointId);
        if (it != points.end()) points.erase(it);
    }
    return {};
}

ex::expected<bool> ImageCache::recoveryChainExists(UUID const& chainId) {
    {
        std::lock_guard lock(chainMutex);
        // A cached chain answers without asking storage, even when its list of points is empty.
        if (chainCache.get(chainId)) return true;
    }
    if (!repositoryDriver) return noRepositoryDriver();
    return repositoryDriver->recoveryChainExists(chainId);
}

ex::expected<std::vector<UUID>> ImageCache::allRecoveryChains() const {
    if (!repositoryDriver) return noRepositoryDriver();
    return repositoryDriver->allRecoveryChains();
}

}  // namespace zorv::storage
