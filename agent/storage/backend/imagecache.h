#pragma once

// The open images of one repository, shared by every user of an image id, with the
// repository's recently used recovery points and chains. Releasing the last reference to an
// image that nothing references deletes it from storage.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storage/backend/repositorycache.h"
#include "storage/engine/image.h"
#include "storage/repository/recoverypoint.h"

namespace zorv::storage {

class FileStorageDriverBase;
class FileRepositoryDriverBase;

class ImageCache {
public:
    using Deleter = std::function<void(Image*)>;
    using Visitor = std::function<void(UUID const&)>;

    // The repository driver may be empty: images then load without their point references.
    ImageCache(std::function<int()> cacheSize, std::shared_ptr<FileStorageDriverBase> storageDriver,
               std::shared_ptr<FileRepositoryDriverBase> repositoryDriver);
    ~ImageCache();
    ImageCache(ImageCache const&) = delete;
    ImageCache& operator=(ImageCache const&) = delete;

    // Images.
    ex::expected<std::shared_ptr<Image>> image(UUID const& id);
    ex::expected<std::shared_ptr<Image>> refresh(UUID const& id);
    std::shared_ptr<Image> cacheInsert(std::unique_ptr<Image> image);
    std::shared_ptr<Image> cachedImage(UUID const& id) const;
    std::vector<std::shared_ptr<Image>> activeImages() const;
    // The writable images and those whose write failed and that are still held here: what a
    // full node's space went to, beside its finished images.
    std::vector<std::shared_ptr<Image>> unfinishedImages() const;
    // Whether an unfinished image of this id was given up (its write failed or was cancelled)
    // and has since left the cache for removal, with no image of the id loaded again: a Delete
    // of it finds it gone already. Only the latest kGivenUpKept such ids are known.
    bool givenUpAndReleased(UUID const& id) const;
    void invalidate(UUID const& id);
    // (removed, remaining)
    std::pair<std::int64_t, std::int64_t> prune();
    std::pair<std::int64_t, std::int64_t> flush();
    // Lets go of the finished images that were kept for their writers' points and have gone
    // their grace period untouched (see kept::): each is removed as unreferenced once its last
    // holder lets it go, unless a point or a child took it meanwhile. Runs with each pruning, and
    // from the consolidation manager's idle turns, so that a long-running agent frees them too.
    void collectExpiredKept();
    // Removes a finished image that no point and no child holds, from storage before it
    // returns, and its keep for a point (see Backend::deleteImage); READ_ONLY for one that a
    // point or a child holds. A Delete of it asked again finds it gone (givenUpAndReleased).
    ex::expected<void> removeFinished(UUID const& id);
    // Whether a finished image of no point stays because no record says whether it waits for
    // its point (see kept::unknownRecord) and its files are younger than the grace period.
    bool keptByItsAge(UUID const& id);
    void stop();
    // For a reader of a repository that another process writes: images that leave memory are
    // only freed, never removed from storage, and a Writable one is no fault of ours.
    void setReadOnly() { readOnly = true; }

    // Recovery points.
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPoint(UUID const& id) const;
    // The caller holds pointMutex through `lock`; the call may release it.
    ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPointWithLock(std::unique_lock<std::mutex>& lock,
                                                                       UUID const& id) const;
    void pointCacheInsert(UUID const& id, std::shared_ptr<RecoveryPoint> point);
    void pointCacheRemove(UUID const& id);
    bool pointCacheValidate(UUID const& id) const;
    // Whether the point is cached but not valid: being created, or being deleted.
    bool pointPending(UUID const& id) const;
    bool validateRecoveryPointExistsOnStorage(UUID const& id, Error& error) const;

    // Recovery chains.
    ex::expected<void> recoveryChain(UUID const& chainId, Visitor const& visitor) const;
    std::optional<std::shared_ptr<RecoveryChain>> cachedRecoveryChain(UUID const& chainId) const;
    ex::expected<void> recoveryChainFromStorage(UUID const& chainId, Visitor const& visitor) const;
    ex::expected<void> validateRecoveryChainCache(std::shared_ptr<RecoveryChain> const& chain,
                                                  Visitor const& visitor) const;
    ex::expected<void> updateRecoveryChain(UUID const& chainId, std::shared_ptr<RecoveryPoint> point);
    ex::expected<void> deleteRecoveryPointFromChain(UUID const& chainId, UUID const& pointId);
    ex::expected<bool> recoveryChainExists(UUID const& chainId);
    ex::expected<std::vector<UUID>> allRecoveryChains() const;

    // Guards pointCache; the Backend locks it itself to look a point up and invalidate it.
    mutable std::mutex pointMutex;
    // Held while an unreferenced image is checked against storage and deleted, and by the
    // Backend while it records a new point's references, so that a point is never committed on
    // an image being deleted. Recursive: a removal may release the last copy of another image.
    std::recursive_mutex removalMutex;

private:
    using Usage = boost::multi_index_container<
        UUID, boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                             boost::multi_index::hashed_unique<boost::multi_index::identity<UUID>>>>;

    // Callers hold imageMutex.
    ex::expected<std::shared_ptr<Image>> imageLocked(UUID const& id, std::shared_ptr<Image>& released);
    ex::expected<std::shared_ptr<Image>> refreshLocked(UUID const& id, std::shared_ptr<Image>& released);
    std::shared_ptr<Image> cachedImageLocked(UUID const& id) const;
    void cacheInsertLocked(std::shared_ptr<Image> const& image, std::shared_ptr<Image>& released);
    void invalidateLocked(UUID const& id, std::shared_ptr<Image>& released);
    void updateImageCacheExpiration(UUID const& id) const;
    // Callers hold imageMutex.
    void noteGivenUp(Image const& image);
    void forgetGivenUp(UUID const& id);

    std::pair<std::int64_t, std::int64_t> pruneCache(std::int64_t extra);
    // At the stop, under imageMutex: logs the finished images that no point claims yet and the
    // record keeps for their writers' points (see kept::), each once, with the end of its grace
    // period.
    void keepForTheirPoints();
    // `collect` false: the image's point references could not be loaded, so it may be in use
    // by points we never saw and must stay on storage when it leaves memory.
    Deleter imageDeleter(bool collect = true);
    void imageRemovedFromCache(Image* image, bool collect);

    // How an image's deleter reaches its cache: an image may be let go after the cache is
    // gone, and is then only freed. The destructor waits for deleters already running.
    struct Link {
        std::mutex mutex;
        std::condition_variable idle;
        ImageCache* cache = nullptr;
        int running = 0;
    };
    std::shared_ptr<Link> link;

    std::shared_ptr<FileStorageDriverBase> storageDriver;
    std::shared_ptr<FileRepositoryDriverBase> repositoryDriver;
    std::atomic<bool> stopping{false};
    std::atomic<bool> readOnly{false};
    // The stop said what it keeps: a second stop (the Backend's destructor) says nothing again.
    bool keptReported = false;
    mutable std::mutex imageMutex;
    mutable std::mutex chainMutex;
    mutable zorv::detail::RepositoryCache<std::shared_ptr<RecoveryPoint>> pointCache{64};
    mutable zorv::detail::RepositoryCache<std::shared_ptr<RecoveryChain>> chainCache{64};
    std::function<int()> cacheSize;
    mutable Usage imageUsage;
    std::map<UUID, std::shared_ptr<Image>> images;
    // The ids of givenUpAndReleased, oldest first; bounded, since every failed write adds one.
    static constexpr std::size_t kGivenUpKept = 1024;
    std::deque<UUID> givenUp;
    std::int64_t idleSeconds = 7200;
};

}  // namespace zorv::storage
