// Creating, loading and committing images and the deltas that consolidation builds.
#include <future>

#include "common/crypto/ciphersuite.h"
#include "os/log/log.h"
#include "storage/dataio.h"
#include "storage/driver/filedriver.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"
#include "storage/util.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {

namespace {

// Gives the failure of the file system call a message and the image and path it concerns; `cause`
// goes into util::error() as the underlying error.
Error directoryError(Error const& cause, UUID const& imageId, std::filesystem::path const& path) {
    Error error = util::error(cause, "Failed to create directory.");
    error.details().imageId(imageId).path(path);
    return error;
}

// Runs the undo on every exit unless the operation completed.
template <typename Undo>
class Undo_ {
public:
    // The undo usually captures locals by reference, so declare the guard after everything the
    // undo reads; locals are destroyed in reverse order.
    explicit Undo_(Undo undo) : m_undo(std::move(undo)) {}
    // Runs on early returns and while an exception unwinds. A destructor is noexcept by default,
    // so an undo that throws here would end the process.
    ~Undo_() {
        if (m_armed) m_undo();
    }
    void complete() { m_armed = false; }

private:
    Undo m_undo;
    bool m_armed = true;
};

}  // namespace

// Builds the directories first, then the keys and sizes, then the Image, and last the parent
// reference. `info` is taken by value because keys, compression and sizes are filled in on the
// way; the caller reads the final values from the returned image.
ex::expected<std::unique_ptr<Image>> FileStorageDriverBase::createImage(ImageInfo info) {
    auto healthy = checkHealth();
    if (!healthy) return healthy.error();
    UUID const imageId = info.id;
    {
        Error error;
        m_fs.createDirectories(m_paths.image(imageId), error);
        if (error) return directoryError(error, imageId, m_paths.image(imageId));
    }
    // Armed only once the image's directory exists. Every later return before complete() removes
    // the image again, including the delta directories and references made by then.
    Undo_ undo([&] { removeImage(imageId, nullptr); });

    for (auto const& deltaId : info.deltaIds) {
        auto dir = m_paths.imageParentDep(imageId, deltaId);
        Error error;
        m_fs.createDirectory(dir, error);
        if (error) return directoryError(error, imageId, dir);
    }

    // Three cases: a wrapped key is kept as given, a plain key alone is wrapped here, and with
    // neither a new data key is generated. The metadata key below is always new, whatever the
    // caller passed.
    if (info.imageKey.wrapped.empty()) {
        if (!info.imageKey.key.empty()) {
            auto wrapped = m_cipherUtils->dataKeyWrap(info.imageKey.key);
            if (!wrapped) throw wrapped.error();
            info.imageKey.wrapped = *wrapped;
        } else {
            auto key = m_cipherUtils->generateDataKey();
            if (!key) return key.error();
            info.imageKey = *key;
        }
    }
    auto metaKey = m_cipherUtils->generateMetaKey();
    if (!metaKey) return metaKey.error();
    info.metaKey = *metaKey;

    info.compression = m_compression;
    // Has to come before the division below, which a block size of zero would break.
    if (info.blockSize <= 0) info.blockSize = m_blockSize;
    std::int64_t const block = info.blockSize;
    // Rounds the driver's object size down to whole blocks: 1000000 with blocks of 65536 gives 15
    // blocks, 983040. A block larger than the object size gives 0, and the image then falls back
    // to objects of one block.
    std::int64_t const fitted = m_objectSize / block * block;
    if (m_objectStore && fitted >= block) {
        // At most 64 blocks go into one object: with blocks of 4096 the limit is 262144, so a
        // driver object size of 1 MiB is cut to that.
        info.objectSize = std::min(fitted, 64 * block);
    } else {
        info.objectSize = block;
    }

    // Takes `info` by reference and so must run after the sizes are set and before the Image is
    // built from it.
    auto valid = validateImageInfo(info);
    if (!valid) return valid.error();

    auto image = std::make_unique<Image>(info);
    image->setCipherSuite(encryption::CipherSuite::createCipherSuite(m_cipherUtils->suite(), block));

    auto referenced = m_objectStore ? setParentRefInProto(imageId, info.parentId) : addParentRef(imageId, info.parentId);
    if (!referenced) return referenced.error();
    if (!m_refFiles) {
        auto saved = saveImageRefsToProto(imageId, info);
        if (!saved) return saved.error();
    }

    // An image in another state is returned without a hash index or write stream.
    if (info.state == ImageState::Writable) {
        auto hashes = makeHashIO(*image, true);
        if (!hashes) return hashes.error();
        makeWriteIO(*image);
    }
    // Nothing after this can fail. A new step that can fail belongs above it, or its error would
    // leave a half-made image behind.
    undo.complete();
    return image;
}

// Opens a second delta for an existing image, to be filled by the caller and then handed to
// commitDelta. The block size is used as given, without the default that createImage puts in, so
// `info` has to carry the image's real one.
ex::expected<std::unique_ptr<Image>> FileStorageDriverBase::createDelta(ImageInfo info) {
    // This state belongs to the driver and not to the delta: the reset here and commitTransfers()
    // in commitDelta enclose one consolidation.
    m_weakObjects.reset();
    // A delta built beside the committed one is moved into place by a rename, which cloud
    // object stores do not have; only object stores build their deltas in place.
    if (m_fs.isCloud() && !m_objectStore) {
        Error error(make_error_code(proto::errc::UNIMPLEMENTED),
                    "Consolidation is not supported for data streams on cloud storage", proto::Error::SEV_ERROR);
        error.details().imageId(info.id).parentId(info.parentId);
        return error;
    }
    // An object store writes straight into the final directory; a block repository writes into a
    // separate one that commitDelta renames.
    auto dir = m_objectStore ? m_paths.imageParentDep(info.id, info.parentId)
                             : m_paths.imageConsolidating(info.id, info.parentId);
    {
        Error error;
        m_fs.createDirectory(dir, error);
        if (error) return directoryError(error, info.id, dir);
    }
    auto delta = std::make_unique<Image>(info);
    delta->setCipherSuite(encryption::CipherSuite::createCipherSuite(m_cipherUtils->suite(), info.blockSize));
    auto hashes = makeHashIO(*delta, true);
    if (!hashes) return hashes.error();
    makeWriteIO(*delta);
    return delta;
}

// Works in an order that keeps a loadable delta on disk: reference the new parent, record it,
// rename, sync, and only then drop the old delta. Of `image` itself only the open I/O is changed;
// its parent and extents in memory stay as they were.
ex::expected<void> FileStorageDriverBase::commitDelta(Image& image, Image& delta) {
    UUID const imageId = image.id();
    UUID const newParent = delta.parentId();
    UUID const oldParent = image.parentId();
    auto target = m_paths.imageParentDep(imageId, newParent);
    auto source = m_objectStore ? target : m_paths.imageConsolidating(imageId, newParent);
    bool const cloud = m_fs.isCloud();
    if (cloud && !m_objectStore) {
        Error error(make_error_code(proto::errc::UNIMPLEMENTED),
                    "Consolidation is not supported for data streams on cloud storage", proto::Error::SEV_ERROR);
        error.details().imageId(imageId).parentId(newParent);
        return error;
    }
    {
        // The open streams belong to the old delta, whose files are about to go. They are closed
        // under the I/O mutex so that no reader holding it is using them.
        std::lock_guard lock(image.ioMutex);
        image.readIO.reset();
        image.hashIO.reset();
    }
    log::impl(6, false, "Reference new parent", "image_id", to_string(imageId), "new_parent_id", to_string(newParent));
    auto referenced = addParentRef(imageId, newParent);
    if (!referenced) return referenced;
    bool parentRecorded = false;
    // Captures by reference, so it sees the value `parentRecorded` has on exit: the old parent is
    // written back only if the record had been changed.
    Undo_ undo([&] {
        deleteParentRef(imageId, newParent);
        if (parentRecorded) (void)setParentInProto(imageId, oldParent);
    });

    // The image's own record names its parent whenever references live in records; the
    // record must follow the delta, or the image no longer loads after a restart.
    if (!m_refFiles) {
        auto recorded = setParentInProto(imageId, newParent);
        if (!recorded) return recorded;
        parentRecorded = true;
    }
    // On a cloud root only object stores get this far, and their delta is already in place. For an
    // object store on a local root source and target are the same path, and the rename changes
    // nothing.
    if (!cloud) {
        Error error;
        m_fs.rename(source, target, error);
        if (error) {
            Error failure(error.code(), "Failed to rename consolidation into place", proto::Error::SEV_ERROR);
            failure.details().source(source.native());
            failure.details()["target"] = target.native();
            return failure;
        }
    }
    // From here the image stands on its new parent and is not rolled back. If the sync below
    // fails, the error is returned with the old delta and its reference still there.
    undo.complete();
    m_weakObjects.commitTransfers();

    // The new delta's name has to be durable before the old parent lets go and the old delta
    // goes: a power loss that kept those and lost the rename would leave the image with no
    // delta at all.
    util::DirtyDirectories dirty(m_fs);
    dirty.add(target);
    dirty.add(m_paths.image(imageId));
    if (Error error = dirty.sync()) {
        Error failure = util::error(error, "Failed to sync image directory.");
        failure.details().imageId(imageId).parentId(newParent);
        return failure;
    }

    log::impl(6, false, "Unreference old parent", "image_id", to_string(imageId), "old_parent_id",
              to_string(oldParent));
    // With an unchanged parent, the old reference and delta directory are the ones just committed,
    // and removing them would destroy the new delta.
    if (oldParent != newParent) {
        deleteParentRef(imageId, oldParent);
        removeDelta(imageId, oldParent, false, nullptr);
    }
    return {};
}

// An error means that a power loss may still take the names away, even though the contents of the
// files were synced.
ex::expected<void> FileStorageDriverBase::syncImageDirs(Image const& image) {
    // The files of the delta are synced as they are committed; what names them is not: the
    // delta's directory, the image's directory, and the fan-out directory that holds it.
    util::DirtyDirectories dirty(m_fs);
    dirty.add(m_paths.imageParentDep(image.id(), image.parentId()));
    dirty.add(m_paths.image(image.id()), true);
    dirty.add(m_paths.image(image.id()).parent_path(), true);
    if (Error error = dirty.sync()) {
        Error failure = util::error(error, "Failed to sync image directory.");
        failure.details().imageId(image.id());
        return failure;
    }
    return {};
}

// The references are read first because the format's record loader chooses the parent from them.
// The parent then decides which delta's extent map and bad ranges are loaded.
ex::expected<std::unique_ptr<Image>> FileStorageDriverBase::image(UUID const& imageId) {
    auto refs = imageRefs(imageId);
    if (!refs) return refs.error();
    auto info = image(imageId, *refs);
    if (!info) return info.error();
    auto valid = validateImageInfo(*info);
    if (!valid) return valid.error();
    auto image = std::make_unique<Image>(*info);
    auto suite = encryption::CipherSuite::createCipherSuite(m_cipherUtils->suite(), info->blockSize);
    image->setCipherSuite(suite);
    // A foreign image is complete at this point: no extent map or bad ranges are read for it.
    if (image->foreign()) return image;

    auto badPath = m_paths.badExtents(imageId, info->parentId);
    // The task gets its own copies of the file system and path, and runs while this thread loads
    // the extent map.
    vfs::FileSystem fileSystem = m_fs;
    // Only a missing record means no bad ranges: one that does not load would leave unreadable
    // ranges counting as good.
    auto bad = std::async(std::launch::async,
                          [fileSystem, badPath]() -> ex::expected<std::optional<proto::storagebackend::v2::BadExtents>> {
        proto::storagebackend::v2::BadExtents record;
        auto loaded = loadProtoFromFile(record, fileSystem, badPath);
        if (loaded) return std::optional(std::move(record));
        auto const& error = loaded.error();
        // Either code means that the record is absent. Any other failure is passed on and stops
        // the image from loading.
        if (error.systemCode() == std::errc::no_such_file_or_directory ||
            error.systemCode() == proto::make_error_code(proto::errors::OBJECT_NOT_FOUND)) {
            return std::nullopt;
        }
        return error;
    });
    auto extentMap = extents(suite, *info);
    if (!extentMap) {
        bad.wait();
        return extentMap.error();
    }
    // A record whose size was cut below what its image stored is damaged.
    if (auto within = checkExtents(*info, *extentMap, m_paths.imageMeta(imageId)); !within) {
        bad.wait();
        return within.error();
    }
    image->setExtentsFromStorage(*extentMap);
    auto record = bad.get();
    if (!record) {
        Error error = record.error();
        error.details().imageId(imageId).path(badPath);
        return error;
    }
    if (*record) {
        // The record holds offset and length, while addBadExtent takes start and end: offset 65536
        // with length 131072 becomes 65536 to 196608.
        for (auto const& extent : (*record)->extents()) image->addBadExtent(extent.offset(), extent.offset() + extent.length());
    }
    return image;
}

// Goes by the image record alone, so a directory without one counts as no image. A failed query is
// an error and not a "no".
ex::expected<bool> FileStorageDriverBase::imageExists(UUID const& imageId) {
    auto path = m_paths.imageMeta(imageId);
    Error error;
    bool exists = m_fs.exists(path, error);
    if (error) {
        Error failure = util::error(error, "Failed to query image.");
        failure.details().imageId(imageId).path(path);
        return failure;
    }
    return exists;
}

ex::expected<std::chrono::system_clock::time_point> FileStorageDriverBase::imageRecordTime(UUID const& imageId) {
    auto path = m_paths.imageMeta(imageId);
    Error error;
    auto const written = m_fs.lastWriteTime(path, error);
    if (error) {
        Error failure = util::error(error, "Failed to query image.");
        failure.details().imageId(imageId).path(path);
        return failure;
    }
    // File times count on a clock with its own epoch, so they have to be converted before they can
    // be compared with system time.
    return std::chrono::file_clock::to_sys(written);
}

ex::expected<void> FileStorageDriverBase::badExtents(UUID const& imageId, UUID const& parentId,
                                                     boost::icl::interval_set<std::int64_t> const& extents) {
    return saveBadExtents(m_paths.badExtents(imageId, parentId), extents);
}

ex::expected<void> FileStorageDriverBase::badExtents(Image const& delta,
                                                     boost::icl::interval_set<std::int64_t> const& extents) {
    // Lies beside the delta's extent map, so the rename in commitDelta carries it along. After
    // that, image() finds it only if this file name matches the one m_paths.badExtents() gives.
    return saveBadExtents(deltaExtentsPath(delta).parent_path() / "extents.bad", extents);
}

ex::expected<void> FileStorageDriverBase::saveBadExtents(std::filesystem::path const& path,
                                                         boost::icl::interval_set<std::int64_t> const& extents) {
    // With no ranges and no file there is nothing to write. An existing file is overwritten with
    // an empty record, so that old ranges do not live on; if the query fails, the record is
    // written as well.
    if (extents.empty()) {
        Error error;
        bool exists = m_fs.exists(path, error);
        if (!exists && !error) return {};
    }
    proto::storagebackend::v2::BadExtents record;
    for (auto const& interval : extents) {
        auto* extent = record.add_extents();
        // The set joins touching ranges, so 0 to 65536 and 65536 to 131072 are stored as one
        // extent with offset 0 and length 131072.
        extent->set_offset(boost::icl::first(interval));
        extent->set_length(boost::icl::length(interval));
    }
    return saveProtoToFile(record, m_fs, path, -1, nullptr, {});
}

}  // namespace zorv::storage
