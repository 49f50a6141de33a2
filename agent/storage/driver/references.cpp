// The parent and child references of images, kept by the storage driver.
#include <mutex>

#include "os/log/log.h"
#include "storage/driver/filedriver.h"
#include "storage/fileio.h"
#include "storage/repository/refsrecord.h"
#include "storage/util.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {

namespace {

namespace pb = proto::storagebackend::v2;

// Takes the error by value, so the caller's own object keeps its details and only the returned
// copy gains the new ones.
Error withDetails(Error error, Details const& details) {
    error.details() += details;
    return error;
}

// The condition may sit in either of the error's two codes, so both are compared.
bool noSuchFile(Error const& error) {
    return error.systemCode() == std::errc::no_such_file_or_directory ||
           error.code() == std::errc::no_such_file_or_directory;
}

// One read-change-write of an image's "refs" record. The record is shared with the repository
// driver, which records points in it, so both take the same per-path mutex; a write refused
// because the record changed since it was read is redone from a fresh read. `change` returns
// false when nothing needs writing.
template <typename Change>
ex::expected<void> updateRefs(vfs::FileSystem const& fileSystem, std::filesystem::path const& path,
                              bool missingIsError, Change&& change) {
    // Held over all attempts and while `change` runs. The mutex is not recursive, so `change` must
    // not call updateRefs for the same path.
    std::lock_guard<std::mutex> lock(refsrecord::mutexFor(path));
    // Each attempt starts from an empty record and a fresh load, so `change` may run several
    // times. It must work from the record it is given and not count on running once.
    for (int attempt = 1;; ++attempt) {
        pb::ImageRefs record;
        std::int64_t generation = 0;
        auto loaded = loadProtoFromFile(record, fileSystem, path);
        if (loaded) {
            generation = *loaded;
        } else if (!missingIsError && refsrecord::notFound(loaded.error())) {
            record.Clear();
        } else {
            return loaded.error();
        }
        ex::expected<bool> write = change(record);
        if (!write) return write.error();
        if (!*write) return {};
        auto saved = saveProtoToFile(record, fileSystem, path, generation, nullptr, {});
        // Only a failed precondition is worth another round. If kMaxAttempts were 3, such a
        // failure on attempts 1 and 2 would loop, and the result of attempt 3 would be returned
        // whatever it is.
        if (saved || attempt >= refsrecord::kMaxAttempts || !refsrecord::preconditionFailed(saved.error()))
            return saved;
    }
}

bool listsChild(pb::ImageRefs const& record, UUID const& id) {
    for (auto const& child : record.child_id())
        if (UUID(child) == id) return true;
    return false;
}

}  // namespace

// m_refFiles picks one of two layouts: references as marker files in image directories, or as one
// record per image. Reading, adding and deleting all branch on the same flag, so they agree on
// where a reference lives.
ex::expected<ImageRefs> FileStorageDriverBase::imageRefs(UUID const& imageId) {
    return m_refFiles ? loadImageRefsFromFiles(imageId) : loadImageRefsFromProto(imageId);
}

// Builds the references from the file names in the image's directory alone; no marker is opened.
// Names that StoragePaths::parse does not know are passed over.
ex::expected<ImageRefs> FileStorageDriverBase::loadImageRefsFromFiles(UUID const& imageId) {
    auto dir = m_paths.image(imageId);
    auto notFound = [&](std::error_code const& code) {
        Error missing(proto::errc::IMAGE_NOT_FOUND, code, "Image directory not found");
        missing.details().path(dir);
        return missing;
    };
    // A directory not there yet is told without listing it: the listing would throw for it.
    if (detail::surelyMissing(m_fs, dir)) return notFound(std::make_error_code(std::errc::no_such_file_or_directory));
    Error error;
    auto entries = m_fs.children(dir, error);
    if (error) {
        // The directory can vanish between the check above and the listing; that is reported as
        // IMAGE_NOT_FOUND too, not as an I/O failure.
        if (noSuchFile(error)) return notFound(error.code());
        return withDetails(util::error(error, "Iterating image directory"), Details().imageId(imageId));
    }
    ImageRefs refs;
    for (auto const& entry : entries) {
        auto parsed = StoragePaths::parse(dir / entry.name);
        if (!parsed) continue;
        // The kind of marker decides what its id means: a parent this image depends on, a child
        // that references it, or the parent of a delta still being built.
        if (parsed->isImageDependent()) {
            refs.parents.insert(parsed->id);
        } else if (parsed->isImageReference()) {
            refs.children.insert(parsed->id);
        } else if (parsed->isConsolidation()) {
            refs.consolidating = parsed->id;
        }
    }
    // A query that fails is returned as an error, so that it is not mistaken for an image without
    // metadata.
    refs.hasMeta = m_fs.exists(m_paths.imageMeta(imageId), error);
    if (error) return withDetails(util::error(error, "Querying metadata file"), Details().imageId(imageId));
    return refs;
}

// In this layout a record holds at most one parent, and consolidating stays null because the
// record is not read for it. hasMeta is set without a query once the record has loaded.
ex::expected<ImageRefs> FileStorageDriverBase::loadImageRefsFromProto(UUID const& imageId) {
    auto path = m_paths.imageRefs(imageId);
    pb::ImageRefs record;
    auto loaded = loadProtoFromFile(record, m_fs, path);
    if (!loaded) {
        auto const& failure = loaded.error();
        // Only an absent record means that the image is not found; other failures are passed on
        // unchanged, so a read error does not look like a deleted image.
        if (failure.systemCode() == std::errc::no_such_file_or_directory) {
            Error missing(proto::errc::IMAGE_NOT_FOUND, failure.systemCode(), "Image refs proto not found");
            missing.details().path(path);
            return missing;
        }
        return failure;
    }
    ImageRefs refs;
    if (record.has_parent_id()) refs.parents.insert(UUID(record.parent_id()));
    for (auto const& child : record.child_id()) refs.children.insert(UUID(child));
    refs.hasMeta = true;
    return refs;
}

// Writes the whole record from info without reading the stored one, so children missing from
// info.children are lost. A Foreign image gets no parent_id, and loadImageRefsFromProto then
// leaves its parents empty.
ex::expected<void> FileStorageDriverBase::saveImageRefsToProto(UUID const& imageId, ImageInfo const& info) {
    pb::ImageRefs record;
    if (info.state != ImageState::Foreign) *record.mutable_parent_id() = info.parentId;
    for (auto const& child : info.children) *record.add_child_id() = child;
    return saveProtoToFile(record, m_fs, m_paths.imageRefs(imageId), -1, nullptr, {});
}

ex::expected<void> FileStorageDriverBase::addParentRef(UUID const& imageId, UUID const& parentId) {
    return m_refFiles ? addParentRefAsFile(imageId, parentId) : addParentRefToProto(imageId, parentId);
}

// Creates the marker and, on a local file system, syncs the parent's directory so that the new
// name itself is on disk before success is reported. A null parent means there is nothing to
// reference, which counts as success.
ex::expected<void> FileStorageDriverBase::addParentRefAsFile(UUID const& imageId, UUID const& parentId) {
    if (parentId == UUID::null) return {};
    log::impl(6, false, "Reference parent", "image_id", to_string(imageId), "parent_id", to_string(parentId));
    auto marker = m_paths.parentImageRef(imageId, parentId);
    if (auto error = util::truncFile(m_fs, marker))
        return withDetails(util::error(error, "Failed to create image ref on parent."),
                           Details().imageId(imageId).parentId(parentId).path(marker));
    // The parent's listing of its children is what keeps the child's data from being collected.
    if (Error error = m_fs.isLocal() ? util::syncDirectory(m_fs, m_paths.image(parentId) / "") : Error())
        return withDetails(util::error(error, "Failed to create image ref on parent."),
                           Details().imageId(imageId).parentId(parentId).path(marker));
    return {};
}

// Here the parent's record must exist already: a missing one is an error, unlike in
// setParentRefInProto.
ex::expected<void> FileStorageDriverBase::addParentRefToProto(UUID const& imageId, UUID const& parentId) {
    if (parentId == UUID::null) return {};
    log::impl(6, false, "Reference parent", "image_id", to_string(imageId), "parent_id", to_string(parentId));
    return updateRefs(m_fs, m_paths.imageRefs(parentId), true, [&](pb::ImageRefs& record) -> ex::expected<bool> {
        // Returning false skips the write, so adding the same child twice leaves one entry.
        if (listsChild(record, imageId)) return false;
        *record.add_child_id() = imageId;
        return true;
    });
}

// Makes imageId the one child listed in the parent's record and creates the record if it is
// absent. For example, a list holding A becomes a list holding imageId if A's metadata is gone,
// but the call fails with BAD_PARAMETER while A's metadata exists.
ex::expected<void> FileStorageDriverBase::setParentRefInProto(UUID const& imageId, UUID const& parentId) {
    if (parentId == UUID::null) return {};
    log::impl(6, false, "Reference parent", "image_id", to_string(imageId), "parent_id", to_string(parentId));
    return updateRefs(m_fs, m_paths.imageRefs(parentId), false, [&](pb::ImageRefs& record) -> ex::expected<bool> {
        // On object storage a chain may not fork: a child that still exists keeps its place.
        for (auto const& listed : record.child_id()) {
            UUID child(listed);
            auto meta = m_paths.imageMeta(child);
            Error error;
            bool exists = m_fs.exists(meta, error);
            // An unanswered query must not pass for a missing child, since the list is cleared
            // below.
            if (error)
                return withDetails(util::error(error, "Failed to query image."), Details().imageId(child).path(meta));
            if (exists) {
                Error fork(make_error_code(proto::errc::BAD_PARAMETER), "Cannot fork chain in object storage",
                           proto::Error::SEV_ERROR);
                fork.details().imageId(imageId).add("child_id", child).parentId(parentId);
                return fork;
            }
        }
        // Reached only when no listed child has metadata any more, so just stale entries are
        // dropped.
        record.clear_child_id();
        *record.add_child_id() = imageId;
        return true;
    });
}

// Changes the image's own record and keeps its child list. The new parent's record is not touched;
// setParentRefInProto does that side.
ex::expected<void> FileStorageDriverBase::setParentInProto(UUID const& imageId, UUID const& parentId) {
    log::impl(6, false, "Set new parent", "image_id", to_string(imageId), "parent_id", to_string(parentId));
    return updateRefs(m_fs, m_paths.imageRefs(imageId), false, [&](pb::ImageRefs& record) -> ex::expected<bool> {
        *record.mutable_parent_id() = parentId;
        return true;
    });
}

// Returns nothing, so a caller does not learn whether the reference was really removed.
void FileStorageDriverBase::deleteParentRef(UUID const& imageId, UUID const& parentId) {
    if (parentId == UUID::null) return;
    if (m_refFiles) {
        m_retryIO->remove(m_paths.parentImageRef(imageId, parentId), {});
        return;
    }
    (void)updateRefs(m_fs, m_paths.imageRefs(parentId), false, [&](pb::ImageRefs& record) -> ex::expected<bool> {
        auto& children = *record.mutable_child_id();
        pb::ImageRefs kept;
        // Copies the other children in their order and leaves out every entry equal to imageId, so
        // repeated entries go as well.
        for (auto const& child : children)
            if (UUID(child) != imageId) *kept.add_child_id() = child;
        children.Swap(kept.mutable_child_id());
        return true;
    });
}

}  // namespace zorv::storage
