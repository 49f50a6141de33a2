/*
 * Implements what a storage driver needs around images kept under one file system root.
 * provisionDirs prepares the root and notes its device, which checkHealth later compares. The make
 * functions attach data and hash readers or writers to an image on first use, under the image's
 * ioMutex, choosing between one file per object and numbered chunk files by m_objectStore.
 * Credential calls all go through changeHeader, which loads the header, edits it and, for a
 * change, saves it under a lock shared with other processes. loadExtentMap and the check functions
 * turn stored records into typed data or into errors that name the image.
 */
#include "storage/driver/filedriver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "storage/dataio.h"
#include "storage/dataioobject.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/hashio.h"
#include "storage/util.h"
#include "storagebackend_v2.pb.h"

namespace zorv::storage {

std::atomic<std::int32_t> FileStorageDriverBase::m_instancesCreated{0};

namespace {

// A plain cast would turn a value above INT64_MAX negative: the all-ones value that
// std::filesystem uses for an unknown size would read as -1 bytes free.
std::int64_t clampToInt64(std::uintmax_t value) {
    return value > static_cast<std::uintmax_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

}  // namespace

// The work guard keeps a thread that runs m_ioContext from returning while nothing is queued.
FileStorageDriverBase::FileStorageDriverBase(vfs::FileSystem const& fileSystem, std::filesystem::path const& root)
    : m_fs(fileSystem), m_paths(root), m_work(boost::asio::make_work_guard(m_ioContext)) {
    m_retryIO = std::make_unique<RetryIO>(m_fs, m_ioContext, 5, 1000);
    // fetch_add returns the count before the addition, so the first driver of the process is
    // instance 0.
    m_instance = m_instancesCreated.fetch_add(1);
    auto* config = StartupConfig::instance();
    // Without a startup config, m_maxImageUploadBytes keeps the value it was declared with.
    if (config) {
        m_maxImageUploadBytes = config->valueFromConfigKnobKey<long>(
            config->storageOpts, "max_image_upload_bytes", 16777216, "Maximum bytes per image pending upload to cloud");
    }
    std::lock_guard lock(m_threadsMutex);
    createNewThread();
}

// The order matters: removals are joined while the pool still runs, and RetryIO, which was given
// m_ioContext, is released only once the pool has stopped and while the context still exists.
FileStorageDriverBase::~FileStorageDriverBase() {
    joinRemovals();
    stopPool();
    m_retryIO.reset();
}

ex::expected<DiskUsage> FileStorageDriverBase::diskUsage() {
    Error error;
    auto space = m_fs.space(m_paths.root(), error);
    if (error) return error;
    return DiskUsage{clampToInt64(space.available), clampToInt64(space.capacity)};
}

ex::expected<crypt::SymmetricKey> FileStorageDriverBase::metaKey(UUID const&) { return crypt::SymmetricKey{}; }

std::filesystem::path FileStorageDriverBase::deltaMetaPath(Image const& image) const {
    if (image.consolidating() && !m_objectStore) return m_paths.imageConsolidating(image.id(), image.parentId()) / "meta";
    return m_paths.imageDepMeta(image.id(), image.parentId());
}

std::filesystem::path FileStorageDriverBase::deltaHashesPath(Image const& image) const {
    if (image.consolidating() && !m_objectStore) {
        return m_paths.imageConsolidating(image.id(), image.parentId()) / "hashes";
    }
    return m_paths.hashes(image.id(), image.parentId());
}

std::filesystem::path FileStorageDriverBase::deltaExtentsPath(Image const& image) const {
    if (image.consolidating() && !m_objectStore) {
        return m_paths.imageConsolidating(image.id(), image.parentId()) / "extents";
    }
    return m_paths.extents(image.id(), image.parentId());
}

// The test and the creation share ioMutex, so two threads cannot each make a writer for one image;
// a second call keeps the first writer.
void FileStorageDriverBase::makeWriteIO(Image& image) {
    std::lock_guard lock(image.ioMutex);
    auto& state = image.writeState();
    if (state.dataIO) return;
    if (m_objectStore) {
        state.dataIO = std::make_unique<DataIOObject>(m_fs, m_paths, image.id(), image.parentId(), image.objectSize(),
                                                      DataIO::Type::Write);
    } else {
        // Consolidating still counts as writing: DataIOStream treats each type but Read as a
        // writer.
        auto type = image.consolidating() ? DataIO::Type::Consolidating : DataIO::Type::Write;
        state.dataIO = std::make_unique<DataIOStream>(m_fs, m_paths, image.id(), image.parentId(), m_chunkSize, type);
    }
}

// The reader is held apart from the write state, so an image can have both at once.
void FileStorageDriverBase::makeReadIO(Image& image) {
    std::lock_guard lock(image.ioMutex);
    if (image.readIO) return;
    if (m_objectStore) {
        image.readIO = std::make_unique<DataIOObject>(m_fs, m_paths, image.id(), image.parentId(), image.objectSize(),
                                                      DataIO::Type::Read);
    } else {
        image.readIO = std::make_unique<DataIOStream>(m_fs, m_paths, image.id(), image.parentId(), m_chunkSize,
                                                      DataIO::Type::Read);
    }
}

// info().metaKey must be filled in before the call. A hash file already open is kept, and
// `writable` is then not looked at.
ex::expected<void> FileStorageDriverBase::makeHashIO(Image& image, bool writable) {
    std::lock_guard lock(image.ioMutex);
    if (image.hashIO && image.hashIO->isOpen()) return {};
    auto key = image.info().metaKey.key;
    auto hashIO = createHashIO(std::string_view(key.data(), key.size()), deltaHashesPath(image));
    auto opened = hashIO->open(writable);
    if (!opened) return opened.error();
    // Attached only after the open succeeded, so a failed open leaves the image as it was and a
    // later call tries again.
    image.hashIO = std::move(hashIO);
    return {};
}

// checkHealth compares against the device number kept here, so on a local file system this must
// succeed before a health check can pass.
ex::expected<void> FileStorageDriverBase::recordRootDevice() {
    if (!m_fs.isLocal()) return {};
    struct stat status {};
    if (::stat(m_paths.root().c_str(), &status) != 0) {
        Error error = util::error(std::error_code(errno, std::system_category()), "Root directory is unreadable.");
        error.details().path(m_paths.root());
        return error;
    }
    m_rootDevice = static_cast<std::uint64_t>(status.st_dev);
    return {};
}

// Can run again on a root already in use: directories that exist are kept and only the contents of
// gc are dropped. A failure to drop garbage is logged and does not stop the start; a failure to
// create or sync a directory does.
ex::expected<void> FileStorageDriverBase::provisionDirs() {
    auto const root = m_paths.root();
    if (m_fs.isLocal()) {
        Error error;
        bool exists = m_fs.exists(root, error);
        if (!exists) {
            // exists can answer false without an error, so a plainly missing root is given
            // no_such_file_or_directory as its cause.
            Error failure = util::error(error ? error : Error(std::errc::no_such_file_or_directory, ""),
                                        "Root directory does not exist.");
            failure.details().path(root);
            return failure;
        }
        // Recorded before anything is created, so a root that cannot be read gets no new
        // directories.
        auto recorded = recordRootDevice();
        if (!recorded) return recorded;
    }
    if (!m_fs.isCloud()) {
        // What lies below the directory is garbage, not the directory itself: the count and the
        // line say what went.
        auto const gc = m_paths.gc();
        Error error;
        auto entries = m_fs.children(gc, error);
        std::uint64_t removed = 0;
        // No gc directory is normal on a new root and is not logged. This is settled before the
        // loop, so a removal that itself fails with "no such file" still is.
        bool const missing = error && (error.code() == std::errc::no_such_file_or_directory ||
                                       error.systemCode() == std::errc::no_such_file_or_directory);
        if (!error) {
            for (auto const& entry : entries) {
                auto const count = m_fs.removeAll(gc / entry.name, error);
                // The first failure ends the clean-up; what is left waits for the next start.
                if (error) break;
                removed += count;
            }
        }
        if (error && !missing) {
            log::impl(3, false, "Failed to drop garbage.", "path", gc.string(), "error", error.what());
        } else if (removed > 0) {
            log::impl(6, false, "Deleted garbage.", "file_count", removed);
        }
    }
    util::DirtyDirectories dirty(m_fs);
    for (auto const& dir : {m_paths.image(), m_paths.object(), m_paths.gc()}) {
        Error error;
        // `made` is false for a directory that was there already, so a root provisioned earlier
        // adds nothing to sync.
        bool made = m_fs.createDirectory(dir, error);
        if (error) {
            Error failure = util::error(error, "Failed to create directory.");
            failure.details().path(dir);
            return failure;
        }
        // Every image and object is named under these: their own entries must last.
        if (made) dirty.add(root / "");
    }
    if (Error error = dirty.sync()) {
        Error failure = util::error(error, "Failed to create directory.");
        failure.details().path(root);
        return failure;
    }
    return {};
}

// After an unmount the mount point usually still exists as a plain directory of the disk beneath,
// so a stat that succeeds proves nothing by itself; the device number then differs from the
// recorded one. With no device recorded the check fails too, and testing m_rootDevice first keeps
// the dereference valid.
ex::expected<void> FileStorageDriverBase::checkHealth() const {
    if (!m_fs.isLocal()) return {};
    struct stat status {};
    bool ok = ::stat(m_paths.root().c_str(), &status) == 0 && m_rootDevice &&
              static_cast<std::uint64_t>(status.st_dev) == *m_rootDevice;
    if (ok) return {};
    Error error(make_error_code(proto::errc::DEVICE_UNMOUNTED), "Device is unmounted", proto::Error::SEV_ERROR);
    error.details().path(m_paths.root()).id(to_string(m_id));
    return error;
}

// Only asks that the record was found to hold an id that is not empty; the id's value is not
// compared with imageId.
ex::expected<void> FileStorageDriverBase::checkRecordId(UUID const& imageId, bool present,
                                                       std::string const& stored) const {
    if (present && !stored.empty()) return {};
    Error error(make_error_code(proto::errc::DATA_CORRUPTION), "Image record lacks the image's id",
                proto::Error::SEV_ERROR);
    error.details().imageId(imageId).path(m_paths.imageMeta(imageId));
    return error;
}

// Rejects a map with an extent outside the volume, where the volume's end is first rounded up to a
// whole object or block, since the last one may reach past the size.
ex::expected<void> FileStorageDriverBase::checkExtents(ImageInfo const& info, ImageExtents const& extents,
                                                       std::filesystem::path const& path) {
    // At least 1, so the rounding below cannot divide by zero when both sizes are unset.
    std::int64_t const unit = std::max<std::int64_t>({info.objectSize, info.blockSize, 1});
    std::int64_t const size = std::max<std::int64_t>(info.size, 0);
    // With size 10 and unit 4 this gives (10 + 3) / 4 * 4 = 12. A size so near INT64_MAX that the
    // sum would overflow takes INT64_MAX as its limit.
    std::int64_t const limit = size > INT64_MAX - unit ? INT64_MAX : (size + unit - 1) / unit * unit;
    for (auto const& extent : extents.extents) {
        // offset + length could overflow, so the length is held against the room left after the
        // offset; the earlier tests keep that room from being negative. With limit 12 and offset
        // 8, length 4 passes and length 5 fails.
        bool const inside = extent.offset >= 0 && extent.length >= 0 && extent.offset <= limit &&
                            extent.length <= limit - extent.offset;
        if (inside) continue;
        Error error(make_error_code(proto::errc::DATA_CORRUPTION), "Image holds blocks beyond its volume",
                    proto::Error::SEV_ERROR);
        error.details().imageId(info.id).path(path);
        error.details().add("size", info.size);
        error.details().add("extent_offset", extent.offset);
        error.details().add("extent_length", extent.length);
        return error;
    }
    return {};
}

// Changes its argument: an unspecified compression becomes COMPRESS_OFF, even if the sizes are
// then refused. Foreign images are passed over untouched.
ex::expected<void> FileStorageDriverBase::validateImageInfo(ImageInfo& info) const {
    if (info.state == ImageState::Foreign) return {};
    if (info.compression == proto::storageencoding::COMPRESS_UNSPECIFIED) {
        info.compression = proto::storageencoding::COMPRESS_OFF;
    }
    std::int64_t block = info.blockSize;
    std::int64_t object = info.objectSize;
    char const* message = nullptr;
    // The order of the tests matters: a zero block size must be caught before the division. An
    // object of 4 MiB in 64 KiB blocks gives 64 and passes; in 32 KiB blocks it gives 128 and is
    // refused.
    if (block < object && !m_objectStore) {
        message = "Object store is required for multi-block objects";
    } else if (block == 0) {
        message = "Image block size is set to zero";
    } else if (object / block > 64) {
        message = "Max of 64 blocks per object";
    }
    if (!message) return {};
    Error error(make_error_code(proto::errc::INVALID_BLOCK_ALIGNMENT), message, proto::Error::SEV_ERROR);
    error.details().imageId(info.id).add("block_size", block);
    error.details().add("object_size", object);
    return error;
}

namespace {
// Two minutes, shared by the drivers of the process. A new value applies to waits that start after
// it is set; one under way keeps its deadline.
std::atomic<std::int64_t> g_headerLockWaitMs{120000};
} // namespace

std::chrono::milliseconds FileStorageDriverBase::headerLockWait() {
    return std::chrono::milliseconds(g_headerLockWaitMs.load());
}

void FileStorageDriverBase::setHeaderLockWait(std::chrono::milliseconds wait) { g_headerLockWaitMs = wait.count(); }

// Takes an exclusive flock on a file in the root and returns a handle that holds it until the last
// copy is gone. Other file systems get an empty pointer as a success, so callers must test the
// result for an error and not the pointer for null. The lock file stays in place after release.
// O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the lock.
ex::expected<std::shared_ptr<void>> FileStorageDriverBase::lockHeaderFile() {
    if (!m_fs.isLocal()) return std::shared_ptr<void>();
    auto path = m_paths.root() / ".qyre.storage.lock";
    // Reads errno, so it has to run before any call that may change it.
    auto fail = [&](char const* message) {
        Error error = util::error(Error(std::error_code(errno, std::system_category()), message), message);
        error.details().path(path);
        return error;
    };
    // Never a link: on a share, one placed there would have root create or lock a file elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Failed to open the storage lock file");
    auto const deadline = std::chrono::steady_clock::now() + headerLockWait();
    // A blocking flock has no time limit, so the lock is tried every 10 ms until the deadline. A
    // signal only leads to another try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Only a lock still held at the deadline gets here with EWOULDBLOCK; other failures keep
        // their own errno and the general message.
        if (errno == EWOULDBLOCK) errno = ETIMEDOUT;
        // Built before the close below, which could overwrite errno.
        Error error = errno == ETIMEDOUT ? fail("Another process holds the storage lock file past the wait for it")
                                         : fail("Failed to lock the storage lock file");
        ::close(fd);
        return error;
    }
    // Closing the descriptor releases the lock.
    return std::shared_ptr<void>(new int(fd), [](void* held) {
        // The number travels in a heap int because the returned pointer hides its type; the int is
        // freed along with the descriptor.
        auto* descriptor = static_cast<int*>(held);
        ::close(*descriptor);
        delete descriptor;
    });
}

// Runs `change` on a freshly loaded header. When saving, both locks are held from before the load
// until after the save; otherwise a change another process made in between would be overwritten by
// this older copy. m_headerMutex orders the threads using this driver, the file lock orders
// processes.
template <typename Change>
ex::expected<void> FileStorageDriverBase::changeHeader(bool save, Change&& change) {
    std::lock_guard lock(m_headerMutex);
    // Declared outside the block below so that the lock lasts until the function returns.
    std::shared_ptr<void> fileLock;
    if (save) {
        auto locked = lockHeaderFile();
        if (!locked) return locked.error();
        fileLock = std::move(*locked);
    }
    auto loaded = loadHeader();
    if (!loaded) return loaded.error();
    // Loading can succeed and still find no header, which is reported apart from a failed load.
    if (!*loaded) {
        Error error(make_error_code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND), "Missing header",
                    proto::Error::SEV_ERROR);
        error.details().path(m_paths.root());
        return error;
    }
    Header header = std::move(**loaded);
    ex::expected<void> changed;
    try {
        changed = change(header.header);
    } catch (...) {
        // Has to be called inside the handler, where the exception in flight can still be examined
        // and turned into an error.
        return lippincott();
    }
    // A refused change returns before the save, so the stored header stays as it was.
    if (!changed) return changed;
    if (!save) return {};
    return saveHeader(header);
}

ex::expected<void> FileStorageDriverBase::changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                                      encryption::AtRestCredentials const& newCredentials) {
    // The storage:: prefix is needed: inside the class the bare name would find this member
    // function, not the free function that edits the header.
    return changeHeader(true, [&](auto& header) { return storage::changeCreds(header, oldCredentials, newCredentials); });
}

ex::expected<void> FileStorageDriverBase::addCreds(encryption::AtRestCredentials const& authorising,
                                                   encryption::AtRestCredentials const& newCredentials,
                                                   std::string const& label) {
    return changeHeader(true,
                        [&](auto& header) { return storage::addCreds(header, authorising, newCredentials, label); });
}

ex::expected<void> FileStorageDriverBase::deleteCreds(encryption::AtRestCredentials const& credentials) {
    return changeHeader(true, [&](auto& header) { return storage::deleteCreds(header, credentials); });
}

ex::expected<void> FileStorageDriverBase::testCreds(encryption::AtRestCredentials const& credentials) {
    // Passing false means no lock file is taken and nothing is saved; whatever the test does to
    // the loaded header is dropped with it.
    return changeHeader(false, [&](auto& header) { return storage::testCreds(header, credentials); });
}

// Loads a delta's extent map together with the hash its delta record holds for it. `key` turns
// each stored data key into a usable one. Offsets and lengths are returned as stored; holding them
// to the volume is the work of checkExtents.
ex::expected<ImageExtents> FileStorageDriverBase::loadExtentMap(
    std::shared_ptr<encryption::CipherSuite> const& suite, ImageInfo const& info,
    std::function<crypt::SymmetricKey(std::string const&)> const& key) const {
    namespace pb = proto::storagebackend;
    vfs::FileSystem fileSystem = m_fs;
    auto path = m_paths.extents(info.id, info.parentId);
    auto depPath = m_paths.imageDepMeta(info.id, info.parentId);
    // The delta record is read beside the map, so a cloud load waits for one access time; the
    // future joins its thread when released, on every return below.
    auto hash = std::async(std::launch::async, [fileSystem, depPath]() -> ex::expected<std::string> {
        pb::v2::ImageDep dep;
        auto loaded = loadProtoFromFile(dep, fileSystem, depPath);
        if (!loaded) return loaded.error();
        return dep.cipher().extent_hash();
    });
    pb::v2::ExtentMap map;
    // The future is handed over unread, so waiting for the delta record does not hold up the start
    // of this call.
    auto loaded = loadEncryptedProtoFromVfs(map, fileSystem, path, suite, info.metaKey.key, hash);
    if (!loaded) return loaded.error();

    int count = map.offsets_size();
    // The four arrays are read by one index below, so a shorter one would be read past its end.
    if (map.lengths_size() != count || map.file_deltas_size() != count || map.key_indexes_size() != count) {
        Error error(make_error_code(proto::errc::DATA_CORRUPTION), "Extent map arrays differ in length",
                    proto::Error::SEV_ERROR);
        error.details().path(path).imageId(info.id);
        return error;
    }
    ImageExtents result;
    // Stored order is kept because key_indexes refer to positions in this list.
    for (auto const& stored : map.data_encryption_keys()) result.keys.push_back(key(stored));
    result.extents.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ImageExtent extent;
        extent.offset = map.offsets(i);
        extent.length = map.lengths(i);
        extent.locator.fileDelta = map.file_deltas(i);
        // With two keys, indexes 0 and 1 are taken over; an index of 2 or more leaves keyIndex at
        // its default.
        if (map.key_indexes(i) < result.keys.size()) extent.locator.keyIndex = map.key_indexes(i);
        result.extents.push_back(std::move(extent));
    }
    return result;
}

}  // namespace zorv::storage
