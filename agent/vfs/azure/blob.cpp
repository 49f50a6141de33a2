/*
 * Presents a flat blob container as a directory tree. Paths become blob names, and a directory is
 * represented by a marker blob beneath its name, which type, createDirectory and removeDirectory
 * consult and children hides. Operations that reach the service run inside azsError, which turns
 * storage exceptions into zorv errors carrying the container name and path; zorv errors raised
 * inside pass through unchanged. Listings go through one paging helper, and open hands the blob
 * reference and the shared context to a Reader or Writer.
 */
#include <chrono>

#include "os/log/log.h"
#include "vfs/azure/detail.h"

#define AZ_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::azure {

namespace storage = ::azure::storage;

namespace {

// For "/a" the marker is "a/$$$.$$$"; for the root it is "$$$.$$$" at the top of the container.
std::string markerOf(Path const& path) {
    if (path == "/") return azure_virtual_directory_placeholder;
    return objectName(path / azure_virtual_directory_placeholder);
}

zorv::Details at(Path const& path) { return zorv::Details().path(path); }

// The name of a blob the path stands for. The root has none, and a request for the empty name
// would address the container itself (or, on the service, a blob of its root container).
std::string blobName(Path const& path) {
    std::string name = objectName(path);
    if (name.empty())
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER), "Empty object name",
                          zorv::proto::Error::SEV_ERROR, AZ_HERE("vfs::azure::objectName"));
    return name;
}

}  // namespace

// The container name goes into the handler's details once, so every error mapped by this object
// names it. The context is shared because readers and writers opened here keep it and may outlive
// the file system.
AzureBlob::AzureBlob(std::string const& name, storage::cloud_blob_client client, storage::cloud_blob_container container,
                     std::shared_ptr<storage::operation_context const> context)
    : name_(name), client_(std::move(client)), container_(std::move(container)), context_(std::move(context)) {
    details_.name(name_);
}

// Answers without a request; the container was checked before this object was built by open or
// create.
bool AzureBlob::isValid() const { return true; }
int AzureBlob::type() const { return FileSystemKind::Azure; }
int AzureBlob::category() const { return 1; }
bool AzureBlob::isCloud() const { return true; }
// Must accept the same values as open: 1 for reading and 15 for writing.
bool AzureBlob::checkFlags(Flags flags) const { return flags == 1 || flags == 15; }

// Calls visit for each item of every page, in the order the service returns them.
template <typename Visit>
void AzureBlob::list(std::string const& prefix, bool flat, Visit&& visit) const {
    std::string marker;
    do {
        auto segment = container_.list_blobs_segmented(prefix, flat, marker, pageSize, *context_);
        for (auto const& item : segment.items) visit(item);
        // The service ends a listing with an empty marker, not with an empty page: a page may hold
        // no items and still have a successor. The first request also sends an empty marker, hence
        // the do-while.
        marker = segment.next_marker;
    } while (!marker.empty());
}

std::vector<Child> AzureBlob::children(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // The trailing slash keeps siblings out: the children of "a" are sought under "a/", so
            // "ab" does not match. The root uses an empty prefix.
            std::string const prefix = path == "/" ? std::string() : objectName(path) + "/";
            std::vector<Child> out;
            // Taken once before listing, so all blobs of one call carry the same time. It is the
            // time of the listing, not of the last change; lastWriteTime asks for that.
            auto const now = std::chrono::system_clock::now();
            Time const listed = fileTime(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
            list(prefix, false, [&](storage::list_blob_item const& item) {
                // substr would throw for a name shorter than the prefix.
                if (item.name.size() < prefix.size()) return;
                std::string rest = item.name.substr(prefix.size());
                Status status;
                if (item.is_blob) {
                    // The directory's own marker is bookkeeping and not a child.
                    if (rest == azure_virtual_directory_placeholder) return;
                    status.type = FileType::regular;
                    status.size = static_cast<uint64_t>(item.content_length);
                    status.lastWriteTime = listed;
                } else {
                    // The non-flat listing folds deeper blobs into prefixes: under "a/", the blob
                    // "a/b/c" appears as "a/b/", which becomes the child "b".
                    if (rest.ends_with("/")) rest.pop_back();
                    status.type = FileType::directory;
                    // A prefix has no modification time of its own, so directories show the epoch.
                    status.lastWriteTime = fileTime(0);
                }
                out.emplace_back(rest, status);
            });
            return out;
        },
        AZ_HERE("children"));
}

FileType AzureBlob::type(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // Only an answer of 404 means absent: any other failure leaves as an error, so that a
            // probe never takes a repository for an empty container.
            std::string const name = objectName(path);
            // A blob of that exact name wins over a directory marker. The root has an empty name
            // and goes straight to its marker.
            if (!name.empty() && container_.get_block_blob_reference(name).exists(*context_)) return FileType::regular;
            if (container_.get_block_blob_reference(markerOf(path)).exists(*context_)) return FileType::directory;
            return FileType::not_found;
        },
        AZ_HERE("type"));
}

bool AzureBlob::createDirectory(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // Succeeds whether or not the directory existed, and leaves an existing marker alone.
            // Markers for parent directories are not created.
            auto marker = container_.get_block_blob_reference(markerOf(path));
            if (!marker.exists(*context_)) marker.upload("", *context_);
            return true;
        },
        AZ_HERE("createDirectory"));
}

// A directory is only its marker blob: once the marker is gone, so is the directory.
bool AzureBlob::removeDirectory(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // An absent marker also counts as success. Blobs under the directory are not touched;
            // removeAll deletes those.
            auto marker = container_.get_block_blob_reference(markerOf(path));
            if (marker.exists(*context_)) marker.delete_blob(*context_);
            return true;
        },
        AZ_HERE("removeDirectory"));
}

Time AzureBlob::lastWriteTime(Path const& path) {
    return azsError(
        at(path),
        [&] {
            std::string const name = objectName(path);
            // The root stands for no blob, so there is no time to ask for.
            if (name.empty())
                throw zorv::Error(std::make_error_code(std::errc::no_such_file_or_directory), "",
                                  zorv::proto::Error::SEV_ERROR, AZ_HERE("lastWriteTime"));
            auto properties = container_.get_block_blob_reference(name).download_attributes(*context_);
            if (!properties.last_modified)
                throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                                  "Azure did not return a modification time", zorv::proto::Error::SEV_ERROR,
                                  AZ_HERE("lastWriteTime"));
            return fileTime(*properties.last_modified);
        },
        AZ_HERE("lastWriteTime"));
}

bool AzureBlob::remove(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // Unlike removeDirectory there is no check for existence first, so the service's
            // answer for a missing blob reaches the caller as an error.
            container_.get_block_blob_reference(blobName(path)).delete_blob(*context_);
            return true;
        },
        AZ_HERE("remove"));
}

uint64_t AzureBlob::removeAll(Path const& path) {
    return azsError(
        at(path),
        [&] {
            // Empty for the root, which then selects every blob in the container.
            std::string const n = objectName(path);
            // The whole listing first: deleting while following markers could skip blobs.
            std::vector<std::string> doomed;
            list(n, true, [&](storage::list_blob_item const& item) {
                // The service matches plain prefixes, so names are checked again. For "a", the
                // blobs "a", "a/x" and "a/$$$.$$$" are taken, while "ab" is not. The length test
                // keeps the index within the name.
                if (n.empty() || item.name == n || (item.name.size() > n.size() && item.name.starts_with(n) &&
                                                     item.name[n.size()] == '/'))
                    doomed.push_back(item.name);
            });
            // Counts blobs, markers included. If a deletion fails, the error replaces the count
            // and the blobs already deleted stay deleted.
            uint64_t removed = 0;
            for (auto const& name : doomed) {
                // The connection's own context, so its trust settings hold for deletions too.
                container_.get_block_blob_reference(name).delete_blob(*context_);
                ++removed;
            }
            return removed;
        },
        AZ_HERE("removeAll"));
}

// The generation argument is ignored. A Reader fetches the blob's attributes while being
// constructed, so opening a missing blob for reading fails here; constructing a Writer sends
// nothing, so its failures appear on write or close.
File AzureBlob::open(Path const& path, Flags flags, int64_t) {
    return azsError(
        at(path),
        [&]() -> File {
            std::string const name = blobName(path);
            if (flags == 15)
                return File(std::make_shared<Writer>(name, container_.get_block_blob_reference(name), context_));
            if (flags == 1)
                return File(std::make_shared<Reader>(name, container_.get_block_blob_reference(name), context_));
            throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER),
                              "Invalid flags for vfs::azure::open", zorv::proto::Error::SEV_ERROR, AZ_HERE("open"));
        },
        AZ_HERE("open"));
}

}  // namespace vfs::azure
