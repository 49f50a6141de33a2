// Removal of deltas and images. Object stores and cloud file systems remove file by file;
// block stores elsewhere move the directory into gc with one rename and empty it in the
// background. Nothing here fails towards the caller: leftovers are garbage for a later pass.
#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>

#include "os/log/log.h"
#include "storage/driver/filedriver.h"
#include "storage/hashio.h"

namespace zorv::storage {

namespace {

using Delta = std::pair<UUID, UUID>;

bool noSuchFile(Error const& error) {
    return error.systemCode() == std::errc::no_such_file_or_directory ||
           error.code() == std::errc::no_such_file_or_directory;
}

std::string describe(Error const& error) { return error.what(); }

// The entries of a hash index in order. Only the end of the file or an all-zero entry ends
// the walk: any other failure (a damaged page, an I/O error) is handed on, since the pages
// not read may name any object.
template <typename Load>
ex::expected<std::vector<ObjectIndirect>> walkEntries(Load&& load) {
    std::vector<ObjectIndirect> entries;
    for (std::int64_t e = 0;; ++e) {
        ex::expected<ObjectIndirect> entry = load(e);
        if (!entry) {
            if (entry.error().code() == std::errc::invalid_seek) break;
            return entry.error();
        }
        if (entry->objectIndex == 0 && entry->size == 0) break;
        entries.push_back(*entry);
    }
    return entries;
}

bool imageNotFound(Error const& error) {
    return noSuchFile(error) || error.code() == proto::make_error_code(proto::errc::IMAGE_NOT_FOUND);
}

}  // namespace

void FileStorageDriverBase::joinRemovals() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_removalsMutex);
            threads.swap(m_removals);
        }
        if (threads.empty()) return;
        for (auto& thread : threads) thread.join();
    }
}

namespace {

// Removal waits for completions that run on the I/O pool, so a pool thread must not do it.
bool onPoolThread(std::mutex& mutex, std::vector<std::thread> const& threads) {
    std::lock_guard lock(mutex);
    auto const self = std::this_thread::get_id();
    for (auto const& thread : threads)
        if (thread.get_id() == self) return true;
    return false;
}

}  // namespace

void FileStorageDriverBase::deleteDelta(UUID const& imageId, UUID const& parentId) {
    if (onPoolThread(m_threadsMutex, m_threads)) {
        std::lock_guard lock(m_removalsMutex);
        m_removals.emplace_back([this, imageId, parentId] { removeDelta(imageId, parentId, true, nullptr); });
        return;
    }
    removeDelta(imageId, parentId, true, nullptr);
}

void FileStorageDriverBase::deleteImage(UUID const& imageId, UUID const& parentId) {
    auto work = [this, imageId, parentId] {
        deleteParentRef(imageId, parentId);
        removeImage(imageId, nullptr);
    };
    if (onPoolThread(m_threadsMutex, m_threads)) {
        std::lock_guard lock(m_removalsMutex);
        m_removals.emplace_back(work);
        return;
    }
    work();
}

void FileStorageDriverBase::deleteImage(Image& image) {
    bool const pool = onPoolThread(m_threadsMutex, m_threads);
    // The objects an unfinished image may have stored, all numbered below what its writer
    // handed on or what it tracked. Its index names them only as far as its pages were written:
    // on a full disk the last flush fails, and the objects those pages named would stay as
    // garbage (the space the deletion was to give back) until the next start-up check.
    // Only an image that still has its write state was never finished (a finished one lets go
    // of it; one that leaves the cache is marked invalid first, finished or not).
    std::int64_t unfinishedObjects = 0;
    auto const* state = image.writeStateNoThrow();
    if (state && m_objectStore && m_fs.isLocal() && image.objectSize() > 0) {
        std::int64_t end = state->appendOffset();
        auto const extents = image.extents();
        if (!extents.empty()) end = std::max(end, extents.rbegin()->first.upper());
        unfinishedObjects = (end + image.objectSize() - 1) / image.objectSize();
    }
    // A pool thread may be running one of the image's own writes; waiting for them there
    // would never end. The handler that releases the last reference has none left pending.
    if (!pool) (void)closeIO(image);
    UUID const id = image.id();
    UUID const parent = image.parentId();
    std::unique_ptr<HashIO> hashes;
    if (m_objectStore) {
        auto const& key = image.info().metaKey.key;
        hashes = createHashIO(std::string_view(key.data(), key.size()), m_paths.hashes(id, parent));
    }
    // Works on ids only: the image may be gone by the time a handed-off removal runs.
    auto work = [this, id, parent, hashes = std::move(hashes), unfinishedObjects]() mutable {
        deleteParentRef(id, parent);
        removeImage(id, std::move(hashes));
        // No other delta names an unfinished image's objects (it has no children and was never
        // consolidated); those its index named are gone already.
        for (std::int64_t number = 0; number < unfinishedObjects; ++number) {
            Error error;
            m_fs.remove(m_paths.object(static_cast<long>(number), id, parent), error);
            if (error && !noSuchFile(error))
                log::impl(4, false, "Failed to remove an unfinished image's object.", "image_id", to_string(id),
                          "object", number, "error", describe(error));
        }
    };
    if (pool) {
        std::lock_guard lock(m_removalsMutex);
        m_removals.emplace_back(std::move(work));
        return;
    }
    work();
}

std::vector<UUID> FileStorageDriverBase::removalsUnderWay() const {
    std::lock_guard lock(m_removing->mutex);
    std::set<UUID> const distinct(m_removing->images.begin(), m_removing->images.end());
    return {distinct.begin(), distinct.end()};
}

void FileStorageDriverBase::removeImage(UUID const& imageId, std::unique_ptr<HashIO> hashes) {
    if (!m_objectStore) {
        auto target = m_paths.imageDeleting(imageId, UUID::random());
        Error error;
        m_fs.rename(m_paths.image(imageId), target, error);
        {
            std::lock_guard lock(m_removing->mutex);
            m_removing->images.insert(imageId);
        }
        // Runs once, also for a removal dropped as the driver goes.
        auto done = [removing = m_removing, imageId](Error&) {
            std::lock_guard lock(removing->mutex);
            if (auto it = removing->images.find(imageId); it != removing->images.end()) removing->images.erase(it);
        };
        if (error) {
            log::impl(4, false, "Failed to move image to gc.", "image_id", to_string(imageId));
            m_retryIO->queuedRemoveAll(m_paths.image(imageId), done);
        } else {
            m_retryIO->queuedRemoveAll(target, done);
        }
        return;
    }
    // References and the metadata key are read before the meta record goes, since without it
    // the deltas' indexes cannot be opened: with marker files the references are the delta
    // directories, with records the "refs" record.
    auto refs = imageRefs(imageId);
    std::optional<crypt::SymmetricKey> key;
    if (refs) {
        auto loaded = metaKey(imageId);
        if (loaded) key = std::move(*loaded);
    }
    m_retryIO->remove(m_paths.imageMeta(imageId), {});
    if (refs) {
        std::set<UUID> parents = refs->parents;
        if (parents.empty() && !m_refFiles) parents.insert(UUID::null);
        for (auto const& parent : parents) {
            std::unique_ptr<HashIO> index;
            auto path = m_paths.hashes(imageId, parent);
            if (hashes && hashes->filename() == path.string()) {
                index = std::move(hashes);
            } else if (key) {
                index = createHashIO(std::string_view(key->key.data(), key->key.size()), path);
            }
            removeDelta(imageId, parent, false, std::move(index));
        }
    }
    m_retryIO->remove(m_paths.imageRefs(imageId), {});
    m_retryIO->removeDirectory(m_paths.image(imageId), {});
    log::impl(7, false, "Deleted image.", "image_id", to_string(imageId));
}

void FileStorageDriverBase::removeDelta(UUID const& imageId, UUID const& parentId, bool consolidating,
                                        std::unique_ptr<HashIO> hashes) {
    if (!m_objectStore && !m_fs.isCloud()) {
        auto source = consolidating ? m_paths.imageConsolidating(imageId, parentId)
                                    : m_paths.imageParentDep(imageId, parentId);
        auto target = m_paths.imageDeleting(imageId, parentId);
        Error error;
        m_fs.rename(source, target, error);
        if (error) {
            log::impl(4, false, "Failed to move delta to gc.", "image_id", to_string(imageId), "parent_id",
                      to_string(parentId), "error", describe(error));
            m_retryIO->queuedRemoveAll(source, {});
        } else {
            m_retryIO->queuedRemoveAll(target, {});
        }
        return;
    }
    if (m_objectStore) {
        bool usable = true;
        if (!hashes) {
            auto key = metaKey(imageId);
            if (!key) {
                log::impl(4, false, "Failed to completely remove objects.", "what", "loading metadata key", "image_id",
                          to_string(imageId), "error", describe(key.error()));
                usable = false;
            } else {
                hashes = createHashIO(std::string_view(key->key.data(), key->key.size()),
                                      m_paths.hashes(imageId, parentId));
            }
        }
        if (usable) {
            auto opened = hashes->open(false);
            if (!opened) {
                log::impl(4, false, "Failed to completely remove objects.", "what", "opening indirect", "image_id",
                          to_string(imageId), "error", describe(opened.error()));
            } else {
                removeDeltaObjects(imageId, parentId, *hashes);
            }
        }
        if (hashes && hashes->isOpen()) (void)hashes->close();
        hashes.reset();
    } else {
        for (long j = 0;; ++j) {
            auto path = m_paths.data(imageId, parentId, j);
            Error error;
            bool const removed = m_fs.remove(path, error);
            // A file system may report a missing file by removing nothing, without an error.
            if (!error && removed) continue;
            if (!error || noSuchFile(error)) break;
            m_retryIO->remove(path, {});
        }
    }
    m_retryIO->remove(m_paths.extents(imageId, parentId), {});
    m_retryIO->remove(m_paths.badExtents(imageId, parentId), {});
    m_retryIO->remove(m_paths.hashes(imageId, parentId), {});
    m_retryIO->remove(m_paths.imageDepMeta(imageId, parentId), {});
    m_retryIO->removeDirectory(m_paths.imageParentDep(imageId, parentId), {});
    log::impl(7, false, "Deleted delta.", "image_id", to_string(imageId), "parent_id", to_string(parentId));
}

ex::expected<std::set<std::pair<std::pair<UUID, UUID>, std::int64_t>>> FileStorageDriverBase::objectsNamedElsewhere(
    Delta const& removed, std::set<Delta> const& owners) {
    std::set<std::pair<Delta, std::int64_t>> named;
    Error error;
    auto prefixes = m_fs.children(m_paths.image(), error);
    if (error) {
        if (noSuchFile(error)) return named;
        return error;
    }
    for (auto const& prefix : prefixes) {
        auto images = m_fs.children(m_paths.image() / prefix.name, error);
        if (error) return error;
        for (auto const& entry : images) {
            if (!UUID::isValid(entry.name)) continue;
            UUID const imageId(entry.name);
            auto dir = m_paths.image(imageId);
            auto children = m_fs.children(dir, error);
            if (error) {
                // Gone since the listing: removed meanwhile.
                if (noSuchFile(error)) {
                    error = Error();
                    continue;
                }
                return error;
            }
            std::set<UUID> parents;
            for (auto const& child : children) {
                auto parsed = StoragePaths::parse(dir / child.name);
                if (parsed && (parsed->isImageDependent() || parsed->isConsolidation())) parents.insert(parsed->id);
            }
            if (parents.empty()) continue;
            if (parents.size() == 1 && Delta(imageId, *parents.begin()) == removed) continue;
            auto key = metaKey(imageId);
            if (!key) {
                // An image without its meta record is being written (it names only its own
                // objects) or being removed itself.
                if (imageNotFound(key.error())) continue;
                return key.error();
            }
            for (auto const& parent : parents) {
                Delta const delta(imageId, parent);
                if (delta == removed) continue;
                auto path = m_paths.hashes(imageId, parent);
                bool exists = m_fs.exists(path, error);
                if (error) return error;
                if (!exists) continue;
                auto index = createHashIO(std::string_view(key->key.data(), key->key.size()), path);
                auto opened = index->open(false);
                if (!opened) {
                    if (noSuchFile(opened.error())) continue;
                    return opened.error();
                }
                auto walked = walkEntries([&](std::int64_t n) { return loadObjectIndirect(*index, n); });
                (void)index->close();
                if (!walked) {
                    walked.error().details().path(path);
                    return walked.error();
                }
                for (auto const& e : *walked) {
                    Delta owner(e.imageId, e.parentId);
                    if (owners.count(owner)) named.emplace(owner, e.objectIndex);
                }
            }
        }
    }
    return named;
}

void FileStorageDriverBase::removeDeltaObjects(UUID const& imageId, UUID const& parentId, HashIO& hashes) {
    Delta const delta(imageId, parentId);
    auto walked = walkEntries([&](std::int64_t e) { return loadObjectIndirect(hashes, e); });
    std::vector<ObjectIndirect> entries;
    if (!walked) {
        // What the pages not read name is unknown: every object stays, as garbage for later.
        log::impl(4, false, "Failed to completely remove objects.", "what", "reading indirect", "image_id",
                  to_string(imageId), "error", describe(walked.error()));
    } else {
        entries = std::move(*walked);
    }
    std::set<Delta> owners;
    for (auto const& entry : entries) owners.emplace(entry.imageId, entry.parentId);

    // Consolidation copies index entries, not files, so an object file may be named by
    // several deltas; the in-memory transfer record is lost on restart, so the other live
    // deltas' indexes decide. When they cannot be read, every object stays.
    std::set<std::pair<Delta, std::int64_t>> named;
    if (!entries.empty()) {
        auto elsewhere = objectsNamedElsewhere(delta, owners);
        if (!elsewhere) {
            log::impl(4, false, "Failed to completely remove objects.", "what", "checking other deltas", "image_id",
                      to_string(imageId), "error", describe(elsewhere.error()));
            entries.clear();
        } else {
            named = std::move(*elsewhere);
        }
    }

    // Completions of removals that are not waited for run after this returns.
    struct Progress {
        std::mutex mutex;
        std::condition_variable done;
        std::int64_t finished = 0;
    };
    auto progress = std::make_shared<Progress>();
    std::int64_t awaited = 0;
    for (auto const& entry : entries) {
        if (m_weakObjects.isTransferred(delta, entry.objectIndex)) continue;
        if (named.count({Delta(entry.imageId, entry.parentId), entry.objectIndex})) continue;
        auto path = m_paths.object(static_cast<long>(entry.objectIndex), entry.imageId, entry.parentId);
        bool const wait = entry.generation == -1;
        if (wait) ++awaited;
        m_retryIO->queuedRemoveIf(path, static_cast<long>(entry.generation), [progress, wait, path](Error& error) {
            if (error)
                log::impl(4, false, "Failed to completely remove object.", "path", path.string(), "error",
                          describe(error));
            if (!wait) return;
            std::lock_guard lock(progress->mutex);
            ++progress->finished;
            progress->done.notify_all();
        });
    }
    {
        std::unique_lock lock(progress->mutex);
        progress->done.wait(lock, [&] { return progress->finished == awaited; });
    }
    m_weakObjects.erase(delta);
}

}  // namespace zorv::storage
