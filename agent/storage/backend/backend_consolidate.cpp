// Chain consolidation: folding a run of images into the image below it, so that the child's
// delta is rebuilt against the image above the run (or against nothing, for a base run).
//
// Keys and nonces: spliced objects and copied blocks keep their stored bytes and the key of
// the image that enciphered them (added to the delta's key list), so nothing is enciphered
// again. An object that must be re-encoded is enciphered at the child's own block indexes;
// under the child's key those indexes already sealed other bytes, so re-encoded blocks take
// a data key of their own that no block was ever sealed under.

#include <bit>
#include <cstdint>
#include <limits>
#include <map>

#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "common/crypto/ciphersuite.h"
#include "storage/backend/backend.h"
#include "storage/dataio.h"
#include "storage/engine/cipherutils.h"
#include "storage/hashio.h"

namespace zorv::storage {

namespace {

std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// The images between the child and the new parent must still be what the run was queued as:
// referenced by no recovery point and by no image but the one below them. One that gained a
// point or a second child since must keep its own data, so the run is not folded.
ex::expected<void> checkRun(Backend& backend, std::shared_ptr<Image> const& child, UUID const& newParent) {
    UUID current = child->parentId();
    UUID below = child->id();
    while (current != UUID::null && current != newParent) {
        auto found = backend.image(current);
        if (!found) return found.error();
        auto const& image = *found;
        auto children = image->children();
        bool pointed = !image->recoveryPointRefs().empty();
        if (!pointed) {
            // The stored side changes first when a point is made; it shows a point in the making.
            auto stored = backend.repositoryDriver()->recoveryPointRefs(current);
            pointed = stored && !stored->empty();
        }
        bool const shared = children.size() > 1 || (children.size() == 1 && *children.begin() != below);
        if (pointed || shared) {
            Error error(make_error_code(proto::errc::PRE_CONDITION_FAILED),
                        "Consolidation run changed since it was queued.", proto::Error::SEV_ERROR);
            error.details().imageId(child->id()).parentId(newParent);
            error.details().add("run_image_id", current);
            error.details().why(pointed ? "recovery point" : "child");
            return error;
        }
        below = current;
        current = image->parentId();
    }
    return {};
}

}  // namespace

ex::expected<void> Backend::consolidate(UUID const& child, UUID const& parent) {
    std::lock_guard lock(m_consolidateMutex);
    auto done = consolidateSegment(child, parent);
    if (!done) return done.error();
    // Each pass deletes the images that the previous one left unreferenced.
    while (m_imageCache->prune().first > 0) {
    }
    return {};
}

ex::expected<void> Backend::consolidateSegment(UUID const& child, UUID const& parent) {
    std::lock_guard lock(m_consolidateMutex);
    std::shared_ptr<Image> parentImage;
    if (parent != UUID::null) {
        auto found = image(parent);
        if (!found) return found.error();
        parentImage = *found;
    }

    auto projection = imageProjection(child, parent, 0, std::numeric_limits<std::int64_t>::max());
    if (!projection) return projection.error();

    std::shared_ptr<Image> start;
    if (auto it = projection->imageSet->find(projection->startId); it != projection->imageSet->end()) {
        start = it->second;
    } else {
        auto found = image(child);
        if (!found) return found.error();
        start = *found;
    }
    if (!start->immutable()) {
        Error error(make_error_code(proto::errc::WRITE_ONLY), "Consolidation cannot run until the image is finished.",
                    proto::Error::SEV_ERROR);
        error.details().imageId(child).parentId(parent).imageState(start->state());
        return error;
    }

    auto unchanged = checkRun(*this, start, parent);
    if (!unchanged) return unchanged.error();

    UUID const oldParentId = start->parentId();
    if (oldParentId == parent) {
        // No run between them: the delta would be built over the child's own committed one.
        Error error(make_error_code(proto::errc::BAD_PARAMETER), "Nothing to consolidate: the image is on that parent.",
                    proto::Error::SEV_ERROR);
        error.details().imageId(child).parentId(parent);
        return error;
    }
    std::shared_ptr<Image> oldParent;
    if (oldParentId != UUID::null) {
        auto found = image(oldParentId);
        if (!found) return found.error();
        oldParent = *found;
    }

    log::impl(6, false, "Consolidating image", "image_id", to_string(child), "old_parent_id", to_string(oldParentId),
              "new_parent_id", to_string(parent));
    std::shared_ptr<Image> delta;
    try {
        delta = consolidateProjection(*projection, parent);
    } catch (...) {
        return lippincott();
    }

    log::impl(6, false, "Committing consolidated image", "image_id", to_string(child), "old_parent_id",
              to_string(oldParentId), "new_parent_id", to_string(parent));
    // Looked at again: a point or a child may have come to the run while the delta was built.
    unchanged = checkRun(*this, start, parent);
    if (!unchanged) return unchanged.error();

    // The bad ranges of the run's deltas go with them: the new delta carries them in before
    // anything is committed, or unreadable ranges would later count as good.
    if (!projection->badExtentSet.empty()) {
        auto recorded = m_storageDriver->badExtents(*delta, projection->badExtentSet);
        if (!recorded) {
            recorded.error().log("Failed to record bad extents of consolidated delta");
            return recorded.error();
        }
    }

    // The driver's commit takes the child's I/O lock itself to drop its handles; the lock is
    // taken again right after, and handles opened in between (on the old delta) are dropped too.
    // No stored read of any image runs meanwhile: the commit closes and removes the files the
    // child's reads use, and a read must see the old delta and locators or the new ones.
    {
        auto repointing = repointingImages(*m_readAheads);
        auto committed = m_storageDriver->commitDelta(*start, *delta);
        if (!committed) {
            committed.error().log("Failed to commit consolidated delta");
            return committed.error();
        }
        std::lock_guard io(start->ioMutex);
        start->readIO.reset();
        start->hashIO.reset();
        delta->finish();
        start->reparent(oldParent.get(), parentImage.get(), *delta, projection->badExtentSet);
    }
    // Objects read ahead from the old delta would no longer match the child's keys.
    forgetReadAheads(*m_readAheads);
    for (auto const& pointId : start->recoveryPointRefs()) {
        log::impl(6, false, "Updating recovery point size", "backend_id", to_string(m_storageDriver->id()),
                  "point_id", to_string(pointId));
        auto point = recoveryPoint(pointId);
        if (!point) {
            point.error().log("");
            continue;
        }
        auto message = (*point)->toMessage();
        for (auto& entry : *message.mutable_images()) {
            auto loaded = image(UUID(entry.id()));
            if (!loaded) continue;
            auto full = (*loaded)->toMessage();
            proto::storage::Image reduced;
            *reduced.mutable_id() = full.id();
            reduced.set_bytes_written(full.bytes_written());
            entry = std::move(reduced);
        }
        postRecoveryPointUpdated(message);
    }
    return {};
}

std::shared_ptr<Image> Backend::consolidateProjection(ImageProjection const& projection, UUID const& newParent) {
    auto const& source = projection.imageSet->at(projection.startId);

    ImageInfo info = source->info();
    info.parentId = newParent;
    info.state = ImageState::Writable;
    info.consolidating = true;
    auto made = m_storageDriver->createDelta(info);
    if (!made) throw made.error();
    // Until the child adopts it, releasing the delta removes its files.
    std::shared_ptr<Image> delta(made->release(), [driver = m_storageDriver](Image* image) {
        if (image->consolidating()) {
            (void)driver->closeIO(*image);
            driver->deleteDelta(image->id(), image->parentId());
        }
        delete image;
    });

    auto const compression = delta->info().compression;
    std::map<UUID, proto::storageencoding::Compression> compressions;
    for (auto it = projection.images(); it != ImageProjection::end(); ++it) {
        compressions[(*it)->id()] = (*it)->info().compression;
    }
    bool freshKey = false;

    std::int64_t const objectSize = source->objectSize();
    std::int64_t const size = source->size();
    std::int64_t const blockSize = delta->blockSize();
    std::int64_t offset = 0;
    for (;;) {
        Interruptible::checkpoint(offset, size);
        // Over a foreign volume every object holds data: what no image wrote comes from it.
        bool const foreignBase = projection.foreignFile.has_value();
        offset = foreignBase ? (offset < size ? offset : -1) : projection.nextObjectWithData(offset, size, objectSize);
        if (offset < 0) break;

        std::int64_t const n = offset / objectSize;
        auto [sources, incomplete] = objectProjection(projection, offset);
        if (sources.empty() && !foreignBase) {
            offset += objectSize;
            continue;
        }
        bool reencode = foreignBase && (incomplete || sources.empty());
        for (auto const& image : sources) {
            auto it = compressions.find(image->id());
            auto const imageCompression = it != compressions.end() ? it->second : image->info().compression;
            if (imageCompression != compression) reencode = true;
        }

        if (reencode) {
            if (!freshKey) {
                // The first re-encoded object switches the delta to a new data key.
                auto suite = delta->cipherSuite();
                if (suite && suite->supportsEncryption()) {
                    auto key = m_cipherUtils->generateDataKey();
                    if (!key) throw key.error();
                    auto index = delta->addKey(*key);
                    if (!index) {
                        throw Error(make_error_code(proto::errc::STORAGE_ENCRYPTION_ERROR),
                                    "Failed to add a data key", proto::Error::SEV_ERROR);
                    }
                    delta->setCurrentKeyIndex(*index);
                }
                freshKey = true;
            }
            auto object = std::make_unique<Object>(*delta, n);
            Object& target = *object;
            readObjectProjection(
                projection, target, delta->blockMask(),
                [&](Object& stored, std::int32_t i, std::shared_ptr<Image> const&) -> gsl::span<char> {
                    if (stored.blocks[static_cast<std::size_t>(i)].type != 1) return {};
                    auto& data = target.blocks[static_cast<std::size_t>(i)].data;
                    data.resize(static_cast<std::size_t>(blockSize), '\0');
                    return {data.data(), data.size()};
                },
                [](std::int32_t) {});
            encodeObject(delta, target);
            commitObject(delta, std::move(object));
        } else if (sources.size() == 1) {
            auto const& from = sources.front();
            auto locator = from->findObject(offset);
            auto spliced = m_storageDriver->splice(*from, n, locator, *delta);
            if (!spliced) throw spliced.error();
            delta->spliceExtents(*from, offset, objectSize, *spliced);
        } else {
            auto object = std::make_unique<Object>(*delta, n);
            consolidateObjectProjection(delta, sources, *object);
            commitObject(delta, std::move(object));
        }
        offset += objectSize;
    }
    Interruptible::checkpoint(size, size);

    std::int64_t const compressed = finishDelta(delta);
    log::impl(6, false, "Consolidation creation complete.", "backend_id", to_string(m_storageDriver->id()),
              "image_id", to_string(delta->id()), "parent_id", to_string(delta->parentId()), "size", size,
              "backup_size", delta->bytesWritten(), "compressed_size", compressed);
    return delta;
}

void Backend::consolidateObjectProjection(std::shared_ptr<Image> const& delta,
                                          std::vector<std::shared_ptr<Image>> const& sources, Object& object) {
    std::int64_t const offset = object.index * object.objectSize;
    std::size_t const count = std::min<std::size_t>(object.blocks.size(), 64);
    for (auto const& source : sources) {
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (object.blocks[i].type == 0) missing |= bit(i);
        }
        if (missing == 0) break;
        if (count < 64) missing |= ~(bit(count) - 1);

        auto stored = m_storageDriver->read(*source, object.index, source->findObject(offset), missing);
        if (!stored) throw stored.error();
        auto& blocks = stored->blocks;
        for (std::size_t i = 0; i < count && i < blocks.size(); ++i) {
            auto& block = blocks[i];
            if (block.type == 0 || !(missing & bit(i))) continue;
            // Stored bytes move unchanged, so they stay under the key that sealed them.
            auto index = delta->addKey(source->key(block));
            object.blocks[i] = std::move(block);
            object.blocks[i].keyIndex = index;
        }
    }
}

}  // namespace zorv::storage
