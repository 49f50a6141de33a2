// The storage driver interface through which the engine keeps the images of one repository,
// and its base for repositories kept as a directory tree on a vfs::FileSystem.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto/storageencryption.h"
#include "os/crypto/crypto.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storage/driver/header.h"
#include "storage/driver/presets.h"
#include "storage/driver/references.h"
#include "storage/driver/weakobjects.h"
#include "storage/engine/image.h"
#include "storage/repository/pathiditerator.h"
#include "storage/retryio.h"
#include "storage/storagepaths.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "vfs/vfs.h"

namespace zorv::proto::storagebackend::v2 {
class ExtentMap;
class Image;
}  // namespace zorv::proto::storagebackend::v2

namespace zorv::encryption {
class CipherUtils;
}

namespace zorv::storage {

class DataIOStream;
class HashIO;

struct DiskUsage {
    std::int64_t available = 0;
    std::int64_t total = 0;
};

class StorageDriver {
public:
    virtual ~StorageDriver() = default;

    virtual ex::expected<DiskUsage> diskUsage() = 0;
    virtual ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) = 0;
    virtual ex::expected<std::shared_ptr<encryption::CipherUtils>> open(
        encryption::AtRestCredentials const& credentials) = 0;
    virtual UUID id() = 0;
    virtual bool supportsCompression() const = 0;
    virtual ex::expected<void> setCompression(proto::storageencoding::Compression compression) = 0;
    virtual proto::storageencoding::Compression compression() const = 0;
    virtual bool linearOnlyChains() const = 0;
    virtual ex::expected<void> changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                           encryption::AtRestCredentials const& newCredentials) = 0;
    virtual ex::expected<void> addCreds(encryption::AtRestCredentials const& authorising,
                                        encryption::AtRestCredentials const& newCredentials,
                                        std::string const& label) = 0;
    virtual ex::expected<void> deleteCreds(encryption::AtRestCredentials const& credentials) = 0;
    virtual ex::expected<void> testCreds(encryption::AtRestCredentials const& credentials) = 0;
    virtual ex::expected<Object> readMeta(Image& image, std::int64_t objectIndex,
                                          Image::ExtentLocator const& locator) = 0;
    virtual ex::expected<Object> read(Image& image, std::int64_t objectIndex, Image::ExtentLocator const& locator,
                                      std::uint64_t wanted) = 0;
    virtual ex::expected<Image::ExtentLocator> splice(Image& source, std::int64_t objectIndex,
                                                      Image::ExtentLocator const& locator, Image& target) = 0;
    virtual ex::expected<void> write(std::shared_ptr<Image> image, std::unique_ptr<Object> object) = 0;
    virtual ex::expected<void> finishWrites(Image& image) = 0;
    virtual ex::expected<void> syncData(Image& image) = 0;
    virtual ex::expected<void> closeIO(Image& image) = 0;
};

class FileStorageDriverBase : public StorageDriver {
public:
    FileStorageDriverBase(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);
    ~FileStorageDriverBase() override;
    FileStorageDriverBase(FileStorageDriverBase const&) = delete;
    FileStorageDriverBase& operator=(FileStorageDriverBase const&) = delete;

    ex::expected<DiskUsage> diskUsage() override;
    UUID id() override { return m_id; }
    bool supportsCompression() const override { return false; }
    ex::expected<void> setCompression(proto::storageencoding::Compression) override { return {}; }
    proto::storageencoding::Compression compression() const override { return m_compression; }
    bool linearOnlyChains() const override { return m_objectStore; }
    ex::expected<void> changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                   encryption::AtRestCredentials const& newCredentials) override;
    ex::expected<void> addCreds(encryption::AtRestCredentials const& authorising,
                                encryption::AtRestCredentials const& newCredentials,
                                std::string const& label) override;
    ex::expected<void> deleteCreds(encryption::AtRestCredentials const& credentials) override;
    ex::expected<void> testCreds(encryption::AtRestCredentials const& credentials) override;

    // One object of an image as stored; only the wanted blocks carry data (object stores).
    ex::expected<Object> readMeta(Image& image, std::int64_t objectIndex,
                                  Image::ExtentLocator const& locator) override;
    ex::expected<Object> read(Image& image, std::int64_t objectIndex, Image::ExtentLocator const& locator,
                              std::uint64_t wanted) override;
    // Makes a stored object or block of the source delta part of the target delta without
    // decoding it; returns where the target finds it.
    ex::expected<Image::ExtentLocator> splice(Image& source, std::int64_t objectIndex,
                                              Image::ExtentLocator const& locator, Image& target) override;

    // Block repositories store an object at once on the caller's thread; object stores queue
    // it on the I/O pool, holding the caller while the image has too many bytes queued.
    ex::expected<void> write(std::shared_ptr<Image> image, std::unique_ptr<Object> object) override;
    ex::expected<void> finishWrites(Image& image) override;
    // syncData() with the hash index synced beside it.
    ex::expected<void> syncSideBySide(Image& image);
    ex::expected<void> syncData(Image& image) override;
    // Waits for the image's queued writes, reports the first failed one, and closes its I/O.
    ex::expected<void> closeIO(Image& image) override;

    // Life cycle of images and of the deltas that consolidation builds.
    ex::expected<std::unique_ptr<Image>> createImage(ImageInfo info);
    ex::expected<std::unique_ptr<Image>> createDelta(ImageInfo info);
    // Moves the finished delta into place as the image's delta on its new parent and drops
    // the old delta.
    ex::expected<void> commitDelta(Image& image, Image& delta);
    // Makes the directory entries of a finished image durable.
    ex::expected<void> syncImageDirs(Image const& image);
    ex::expected<std::unique_ptr<Image>> image(UUID const& imageId);
    ex::expected<bool> imageExists(UUID const& imageId);
    // When the image's record was last written (its finish, for a finished image): the age a
    // reader goes by when no record of kept images says whether it waits for its point.
    ex::expected<std::chrono::system_clock::time_point> imageRecordTime(UUID const& imageId);
    // Single-pass walks over the ids of the image and recovery-point trees.
    PathIdIterator imageIds() const { return makePathIdIterator(m_fs, m_paths.image()); }
    // Whether the repository is in a cloud bucket (which no start-up check looks through).
    bool isCloud() const { return m_fs.isCloud(); }
    PathIdIterator pointIds() const { return makePathIdIterator(m_fs, m_paths.point()); }
    ex::expected<void> badExtents(UUID const& imageId, UUID const& parentId,
                                  boost::icl::interval_set<std::int64_t> const& extents);
    // The bad ranges of a delta not yet committed, stored with it so that they arrive with it.
    ex::expected<void> badExtents(Image const& delta, boost::icl::interval_set<std::int64_t> const& extents);

    // Format hooks.
    virtual ex::expected<std::optional<Header>> loadHeader() const = 0;
    virtual ex::expected<void> saveHeader(Header const& header) = 0;
    virtual ex::expected<crypt::SymmetricKey> metaKey(UUID const& imageId);
    virtual std::unique_ptr<HashIO> createHashIO(std::string_view key, std::filesystem::path const& path) = 0;
    // Writes the delta's extent map; formats without one of their own fail.
    virtual ex::expected<std::string> saveExtents(Image const& image) const;
    // Image records and extent maps; formats without them of their own fail.
    virtual ex::expected<ImageInfo> image(UUID const& imageId, ImageRefs const& refs) const;
    virtual ex::expected<void> saveImage(ImageInfo const& info) const;
    virtual ex::expected<ImageExtents> extents(std::shared_ptr<encryption::CipherSuite> const& suite,
                                               ImageInfo const& info) const;
    // The extent map of formats 2 and 3 with its delta record beside it; `key` makes an entry
    // of the key list from its stored form, which the formats keep differently.
    ex::expected<ImageExtents> loadExtentMap(std::shared_ptr<encryption::CipherSuite> const& suite,
                                             ImageInfo const& info,
                                             std::function<crypt::SymmetricKey(std::string const&)> const& key) const;
    // The best valid candidate parent seen so far, as the format orders them.
    struct ResolveParentContext {
        std::optional<UUID> parent;
        std::int64_t generation = 0;
        // A valid candidate: the lowest generation wins.
        void offer(UUID const& candidate, std::int64_t candidateGeneration) {
            if (!parent || candidateGeneration < generation) {
                parent = candidate;
                generation = candidateGeneration;
            }
        }
    };
    // Leaves the context as it is when the candidate is no valid parent.
    virtual void resolveParentInner(UUID const& imageId, UUID const& candidate, ResolveParentContext& context) const;
    // Formats 2 and 3: a candidate is valid when the image's delta record on it and its own
    // image record read.
    void offerFinishedCandidate(UUID const& imageId, UUID const& candidate, ResolveParentContext& context) const;
    // The image records of formats 2 and 3: the inner record, enciphered under the image's
    // metadata key, gives the attributes; the metadata key is unwrapped into `info`.
    ex::expected<void> readInnerRecord(proto::storagebackend::v2::Image& record, ImageInfo& info) const;
    // Fills the fields the two formats share (the format's own are set already), enciphers the
    // inner record and saves the record.
    ex::expected<void> saveImageRecord(proto::storagebackend::v2::Image& record, ImageInfo const& info) const;
    // Saves the extent map of formats 2 and 3 (its key list filled as the format keeps keys),
    // then the delta record naming its hash; returns the hash.
    ex::expected<std::string> saveExtentMap(Image const& image, proto::storagebackend::v2::ExtentMap& map) const;
    ex::expected<UUID> resolveParent(UUID const& imageId, std::set<UUID> const& candidates) const;
    // Every writer names the image in its record: a record without that name (what is left of
    // an emptied file parses as one) is damaged.
    ex::expected<void> checkRecordId(UUID const& imageId, bool present, std::string const& stored) const;
    // Stored blocks lie within the volume: writes end at its size, and a consolidation takes
    // whole objects of its sources, so nothing lies past the object that holds the last byte.
    static ex::expected<void> checkExtents(ImageInfo const& info, ImageExtents const& extents,
                                           std::filesystem::path const& path);
    // What every format's image record gives alike: a foreign image, or a readable one whose
    // parent is the best of its delta candidates (the record's own parent field goes stale
    // after consolidation; the references are current), and the children.
    template <typename Record>
    ex::expected<ImageInfo> infoFromRecord(UUID const& imageId, Record const& record, ImageRefs const& refs) const {
        auto named = checkRecordId(imageId, record.has_id(), record.id().value());
        if (!named) return named.error();
        ImageInfo info;
        if (record.has_foreign_volume()) {
            info = ImageInfo::makeForeign(imageId, record.generation(), record.foreign_volume());
            info.blockSize = record.block_size();
        } else {
            info = ImageInfo::makeReadable(imageId, record.generation(), refs.parents, UUID(record.volume_id()),
                                           record.size(), record.block_size());
            auto parent = resolveParent(imageId, info.deltaIds);
            if (!parent) return parent.error();
            info.parentId = *parent;
        }
        info.children = refs.children;
        return info;
    }
    // Block storage in the delta's data stream; formats without it fail.
    virtual ex::expected<BlockIndirect> loadBlockIndirect(Image& image, std::int64_t entry);
    virtual ex::expected<std::int64_t> saveBlockIndirect(Image& image, BlockIndirect const& entry);
    virtual ex::expected<void> loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block);
    virtual ex::expected<BlockIndirect> saveBlock(Image& image, Object::Block const& block);
    // Object files; only formats with an object store have them.
    virtual ex::expected<ObjectIndirect> loadObjectIndirect(HashIO& hashes, std::int64_t entry);
    virtual ex::expected<std::int64_t> saveObjectIndirect(HashIO& hashes, ObjectIndirect const& entry);
    virtual ex::expected<void> loadObject(Image& image, ObjectIndirect const& entry, Object& object,
                                          std::uint64_t wanted);
    virtual ex::expected<ObjectIndirect> saveObject(Image& image, Object const& object);

    std::filesystem::path deltaMetaPath(Image const& image) const;
    std::filesystem::path deltaHashesPath(Image const& image) const;
    std::filesystem::path deltaExtentsPath(Image const& image) const;
    // The advisory lock beside the header that serialises header changes across processes on
    // a local root, held while the result lives; empty where the root is not local. A lock
    // file that does not open fails: going on without it would lose another's change.
    // Another holder is waited for at most `headerLockWait()`: header changes are short, so
    // one held past it belongs to a process that is stuck, and the change fails naming the file.
    ex::expected<std::shared_ptr<void>> lockHeaderFile();
    static std::chrono::milliseconds headerLockWait();
    static void setHeaderLockWait(std::chrono::milliseconds wait);
    void makeWriteIO(Image& image);
    void makeReadIO(Image& image);
    ex::expected<void> makeHashIO(Image& image, bool writable);
    ex::expected<void> provisionDirs();
    ex::expected<void> checkHealth() const;
    ex::expected<void> validateImageInfo(ImageInfo& info) const;

    // References between images: marker files, or "refs" records when m_refFiles is false.
    ex::expected<ImageRefs> imageRefs(UUID const& imageId);
    ex::expected<ImageRefs> loadImageRefsFromFiles(UUID const& imageId);
    ex::expected<ImageRefs> loadImageRefsFromProto(UUID const& imageId);
    ex::expected<void> saveImageRefsToProto(UUID const& imageId, ImageInfo const& info);
    ex::expected<void> addParentRef(UUID const& imageId, UUID const& parentId);
    ex::expected<void> addParentRefAsFile(UUID const& imageId, UUID const& parentId);
    ex::expected<void> addParentRefToProto(UUID const& imageId, UUID const& parentId);
    ex::expected<void> setParentRefInProto(UUID const& imageId, UUID const& parentId);
    ex::expected<void> setParentInProto(UUID const& imageId, UUID const& parentId);
    void deleteParentRef(UUID const& imageId, UUID const& parentId);

    // Removal of deltas and images. Never fails towards the caller: what stays behind is
    // logged and left as garbage. Called on an I/O pool thread, the work moves to a thread
    // of its own, since it waits for removals that the pool carries out.
    void deleteDelta(UUID const& imageId, UUID const& parentId);
    void deleteImage(UUID const& imageId, UUID const& parentId);
    void deleteImage(Image& image);
    void removeImage(UUID const& imageId, std::unique_ptr<HashIO> hashes);
    void removeDelta(UUID const& imageId, UUID const& parentId, bool consolidating, std::unique_ptr<HashIO> hashes);
    void removeDeltaObjects(UUID const& imageId, UUID const& parentId, HashIO& hashes);
    // Waits for removals handed off by I/O pool threads; format drivers call it before stopPool.
    void joinRemovals();
    // Images whose files a block store is still emptying in the background: their space is
    // not back yet.
    std::vector<UUID> removalsUnderWay() const;
    // Objects of the given owner deltas that live deltas other than `removed` still name.
    ex::expected<std::set<std::pair<std::pair<UUID, UUID>, std::int64_t>>> objectsNamedElsewhere(
        std::pair<UUID, UUID> const& removed, std::set<std::pair<UUID, UUID>> const& owners);

    std::int32_t blockSize() const { return m_blockSize; }
    std::int64_t objectSize() const { return m_objectSize; }
    std::int64_t chunkSize() const { return m_chunkSize; }
    bool objectStore() const { return m_objectStore; }
    bool refFiles() const { return m_refFiles; }
    std::int64_t maxImageUploadBytes() const { return m_maxImageUploadBytes; }
    std::int32_t instance() const { return m_instance; }
    StoragePaths const& paths() const { return m_paths; }
    std::shared_ptr<encryption::CipherUtils> cipherUtils() const { return m_cipherUtils; }
    WeakObjects& weakObjects() { return m_weakObjects; }
    // Threads of the I/O pool right now.
    std::int32_t poolSize();

protected:
    // Records the root's device so that checkHealth can tell an unmount; every format's open
    // and provision calls it.
    ex::expected<void> recordRootDevice();
    // Lets the pool run out of work and joins its threads. Format drivers call it first in
    // their destructors, so that queued writes never reach a half-destroyed driver.
    void stopPool();

    std::shared_ptr<encryption::CipherUtils> m_cipherUtils;
    // The images of removalsUnderWay, each as often as its removals run. Shared with the
    // removals' completions, which may run as the driver goes.
    struct Removing {
        std::mutex mutex;
        std::multiset<UUID> images;
    };
    std::shared_ptr<Removing> m_removing = std::make_shared<Removing>();
    std::int32_t m_blockSize = 65536;
    std::int64_t m_objectSize = 65536;
    std::int64_t m_chunkSize = INT64_MAX;
    bool m_objectStore = false;
    std::int64_t m_maxImageUploadBytes = 16777216;
    bool m_refFiles = true;
    proto::storageencoding::Compression m_compression = proto::storageencoding::COMPRESS_OFF;
    vfs::FileSystem m_fs;
    StoragePaths m_paths;
    boost::asio::io_context m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    std::mutex m_threadsMutex;
    std::int32_t m_threadCount = 0;
    std::vector<std::thread::id> m_exitedThreads;
    std::unique_ptr<RetryIO> m_retryIO;
    std::mutex m_removalsMutex;
    std::vector<std::thread> m_removals;
    std::int32_t m_instance = 0;
    UUID m_id;
    std::optional<std::uint64_t> m_rootDevice;
    std::mutex m_headerMutex;
    WeakObjects m_weakObjects;

    static std::atomic<std::int32_t> m_instancesCreated;

private:
    // One load-change-save cycle of the header, serialised in this process by the header
    // mutex and across processes on a local root by an advisory lock file.
    template <typename Change>
    ex::expected<void> changeHeader(bool save, Change&& change);
    ex::expected<void> saveBadExtents(std::filesystem::path const& path,
                                      boost::icl::interval_set<std::int64_t> const& extents);
    // The caller holds m_threadsMutex (or is the constructor).
    void createNewThread();
    void ioContextThreadFunc();
    ex::expected<void> writeBlock(Image& image, ImageWriteState& state, Object& object, std::int64_t size);
    ex::expected<void> storeObject(Image& image, Object& object);
    void runPostedWrite(std::shared_ptr<Image> const& image, Object& object, std::int64_t size);
    // Opens the image's read I/O and hash index; gives the entry number of the object.
    ex::expected<std::int64_t> openForRead(Image& image, std::int64_t objectIndex,
                                           Image::ExtentLocator const& locator);
};

// Copies length bytes between two data streams: inside the kernel where the file system
// allows it, else through one buffer of at most 1 MiB.
ex::expected<void> spliceBlocks(DataIOStream& source, std::int64_t sourceOffset, DataIOStream& target,
                                std::int64_t targetOffset, std::int64_t length);

}  // namespace zorv::storage
