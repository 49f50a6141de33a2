// The in-memory model of one image: its metadata, the map of where its written ranges are
// stored, its keys, and the write progress of an image that is being written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/icl/interval_map.hpp>
#include <boost/icl/interval_set.hpp>

#include "common.pb.h"
#include "os/crypto/crypto.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storageencoding.pb.h"
#include "vfs.pb.h"
#include "vfs/file.h"

namespace zorv::encryption {
class CipherSuite;
}
namespace zorv::proto::storage {
class Image;
}

namespace zorv::storage {

class DataIO;
class HashIO;
class Image;
class WriteBehind;
struct ImageExtents;

enum class ImageState : std::int32_t {
    Foreign = 0,
    Writable = 1,
    Readable = 2,
    Finished = 3,
    Aborted = 4,
    Invalid = 5,
};

struct ImageInfo {
    UUID id;
    UUID volumeId;
    UUID parentId;
    std::set<UUID> deltaIds;
    std::set<UUID> children;
    std::set<UUID> recoveryPointRefs;
    proto::Attributes attributes;
    std::int64_t size = 0;
    std::int32_t blockSize = 0;
    std::int64_t objectSize = 0;
    std::int64_t generation = 0;
    ImageState state = ImageState::Invalid;
    crypt::SymmetricKey imageKey;
    crypt::SymmetricKey metaKey;
    proto::storageencoding::Compression compression = proto::storageencoding::COMPRESS_UNSPECIFIED;
    bool consolidating = false;
    std::optional<proto::vfs::Volume> foreignVolume;

    static ImageInfo makeWritable(UUID const& id, std::int64_t generation, UUID const& parentId,
                                  UUID const& volumeId, std::int64_t size, std::int32_t blockSize);
    static ImageInfo makeReadable(UUID const& id, std::int64_t generation, std::set<UUID> const& deltaIds,
                                  UUID const& volumeId, std::int64_t size, std::int32_t blockSize);
    static ImageInfo makeForeign(UUID const& id, std::int64_t generation, proto::vfs::Volume const& volume);
};

// Result of adding or dropping a recovery point reference.
enum class RefChange : std::int32_t {
    NotReferenced = 0,
    Added = 2,
    Dropped = 3,
    DroppedLast = 4,
    AlreadyPresent = 5,
};

class Object {
public:
    struct Block {
        std::int32_t type = 0;  // 0 sparse, 1 data, 2 trim, 3 zero
        boost::icl::interval_set<std::int64_t> written;
        bool filled = false;
        bool corrupt = false;
        std::int64_t index = 0;
        std::optional<std::uint32_t> keyIndex;
        std::string hash;
        std::int32_t compression = proto::storageencoding::COMPRESS_OFF;
        std::int32_t cipher = 1;  // NULL_CIPHER
        std::int64_t storedSize = 0;
        std::string data;
    };

    Object() = default;
    Object(Image const& image, std::int64_t index);

    // Sum of the data lengths of the blocks.
    std::int64_t size() const;

    std::int64_t index = 0;
    std::int64_t objectSize = 0;
    std::int64_t blockSize = 0;
    std::int32_t cipher = 1;
    std::vector<Block> blocks;
    bool sparsenessFilled = false;
};

// The stored place of one block in a delta's data stream.
struct BlockIndirect {
    std::int32_t state = 0;
    bool corrupt = false;
    std::string hash;
    std::int64_t offset = 0;
    std::int32_t size = 0;
};

// The stored place of one object file.
struct ObjectIndirect {
    std::uint64_t blockMask = 0;
    std::int64_t objectIndex = 0;
    UUID imageId;
    UUID parentId;
    std::int64_t size = 0;
    std::int64_t generation = -1;
};

class ImageWriteState {
public:
    ImageWriteState();
    ~ImageWriteState();
    ImageWriteState(ImageWriteState const&) = delete;
    ImageWriteState& operator=(ImageWriteState const&) = delete;

    std::int64_t expectedOffset() const;
    // What is stored: a resumed writer goes on from here.
    std::int64_t resumeOffset() const;
    // Writes below this are refused: the resume offset, or the end of the objects handed on to
    // be stored behind the writer, whichever is further.
    std::int64_t appendOffset() const;
    void setHandedOn(std::int64_t end);
    void setExpectedOffset(std::int64_t offset);
    void setResumeOffset(std::int64_t offset);
    void resume();
    // Waits for the stores behind the writer and for the object writes they queued in the
    // driver, which move the resume offset as they land; the failure of a store behind the
    // writer, or null.
    std::exception_ptr settleStores() noexcept;
    void setSyncTime();
    std::int64_t timeSinceSync() const;

    std::unique_ptr<DataIO> dataIO;
    std::unique_ptr<Object> object;
    // The objects the writer finished, stored behind it in order; anything that needs what is
    // stored waits for it first.
    std::shared_ptr<WriteBehind> const behind;
    std::mutex writeMutex;
    std::condition_variable writeDone;
    std::set<std::int64_t> inFlight;
    std::map<std::int64_t, Error> writeErrors;
    std::int64_t bytesInFlight = 0;
    std::int64_t bytesStored = 0;
    std::chrono::steady_clock::time_point syncTime;
    // End of the furthest object enciphered under the image's current key; only the writer's
    // thread uses it (the block index is the nonce, so going back below it needs a new key).
    std::int64_t encipheredEnd = 0;

private:
    mutable std::mutex m_offsetMutex;
    std::int64_t m_expectedOffset = 0;
    std::int64_t m_resumeOffset = 0;
    std::int64_t m_handedOn = 0;
};

// Opens the outside volume of a foreign image. The engine does not know how targets open
// (target opening builds on the engine), so the layer above hands it this function.
using ForeignVolumeOpener = std::function<vfs::File(proto::vfs::Volume const&)>;
// Replaces the process-wide opener; an empty one makes foreign images unloadable again.
void setForeignVolumeOpener(ForeignVolumeOpener opener);

class Image {
public:
    struct ExtentLocator {
        std::int64_t fileDelta = -1;
        std::optional<std::uint32_t> keyIndex;

        bool operator==(ExtentLocator const&) const = default;
        // The extent map replaces on overlap; it never sums locators.
        ExtentLocator& operator+=(ExtentLocator const& other) {
            *this = other;
            return *this;
        }
    };

    using ExtentMap = boost::icl::interval_map<std::int64_t, ExtentLocator, boost::icl::partial_absorber>;
    using Interval = boost::icl::interval<std::int64_t>::type;
    using IntervalSet = boost::icl::interval_set<std::int64_t>;

    explicit Image(ImageInfo const& info);
    ~Image();
    Image(Image const&) = delete;
    Image& operator=(Image const&) = delete;

    bool operator==(UUID const& id) const { return m_info.id == id; }
    bool operator<(Image const& other) const { return m_info.id < other.m_info.id; }

    // The record the image was built from, with its current state and references.
    ImageInfo info() const;
    UUID const& id() const { return m_info.id; }
    std::int64_t size() const { return m_info.size; }
    std::int32_t blockSize() const { return m_info.blockSize; }
    std::int64_t objectSize() const { return m_info.objectSize; }
    // The fields a writer needs for every block, without copying the whole record.
    proto::storageencoding::Compression compression() const;
    bool consolidating() const;
    void setConsolidating(bool value);

    std::set<UUID> deltaIds() const;
    UUID parentId() const;
    std::set<UUID> children() const;
    std::set<UUID> recoveryPointRefs() const;
    ExtentMap extents() const;
    IntervalSet badExtents() const;
    bool hasBadExtents() const;
    std::vector<crypt::SymmetricKey> extentKeys() const;
    crypt::SymmetricKey key(std::optional<std::uint32_t> index) const;
    crypt::SymmetricKey key(Object::Block const& block) const;
    std::optional<std::uint32_t> addKey(crypt::SymmetricKey const& key);
    // addKey() of the image's own key.
    std::optional<std::uint32_t> addImageKey();
    // Distinct keys that a writer's blocks may name for one image: the image key, a seed
    // drive's key, a key per resume of a client that brings its own. One more is refused.
    static constexpr std::size_t kMaxNamedKeys = 8;
    // A key named by a block that came encoded: its index in the key list, or BAD_PARAMETER
    // when the image's blocks already named kMaxNamedKeys others.
    ex::expected<std::uint32_t> addNamedKey(crypt::SymmetricKey const& key);
    bool matchesImageKey(crypt::SymmetricKey const& key) const;
    std::optional<std::uint32_t> currentKeyIndex() const;
    // New blocks take the key at this index of the key list from now on.
    void setCurrentKeyIndex(std::uint32_t index) {
        std::unique_lock lock(m_rwLock);
        m_currentKeyIndex = index;
    }
    std::int64_t bytesWritten() const;

    // The set (endpoint) a writable image was created for, when its creator named one; kept
    // in memory only, for the checks of a resume.
    std::optional<UUID> endpointId() const;
    void setEndpointId(UUID const& id);
    // The run of a job that made (or last resumed) a writable image, when its Create named one;
    // kept in memory only: its signs of life keep its finished images waiting for their point.
    std::optional<UUID> writerId() const;
    void setWriterId(std::optional<UUID> const& id);

    bool foreign() const;
    // The opened outside volume of a foreign image; empty for every other image.
    std::optional<vfs::File> const& foreignFile() const { return m_foreignFile; }
    bool writable() const;
    bool readable() const;
    bool aborted() const;
    bool immutable() const;
    std::string state() const;
    static std::string state(ImageState state);

    void finish();
    void invalidate();
    void abort();
    void finishWrites();
    ImageWriteState& writeState();
    ImageWriteState const& writeState() const;
    ImageWriteState* writeStateNoThrow() const;

    bool isReferenced() const;
    RefChange addRpRef(UUID const& pointId);
    RefChange dropRpRef(UUID const& pointId);
    void addImageDep(UUID const& childId);
    void dropImageDep(UUID const& childId);
    void setBadExtents(IntervalSet const& extents);
    void addBadExtent(std::int64_t lower, std::int64_t upper);

    IntervalSet getExtentsInInterval(Interval const& interval);
    ExtentLocator findObject(std::int64_t offset);
    void track(Object const& object, ExtentLocator const& locator);
    void spliceExtents(Image const& source, std::int64_t offset, std::int64_t length, ExtentLocator const& locator);
    void setExtentsFromStorage(ImageExtents const& extents);
    void reparent(Image* oldParent, Image* newParent, Image& source, IntervalSet const& badExtents);
    std::uint64_t blockMask() const;

    std::shared_ptr<encryption::CipherSuite> cipherSuite() const;
    void setCipherSuite(std::shared_ptr<encryption::CipherSuite> suite);
    void setIOTime();
    std::chrono::steady_clock::time_point ioTime() const;

    proto::storage::Image toMessage() const;

    // Guards the lazily made read handle and hash index.
    std::mutex ioMutex;
    std::mutex finishMutex;
    std::unique_ptr<DataIO> readIO;
    std::unique_ptr<HashIO> hashIO;

private:
    Error notWritable() const;

    ImageInfo m_info;
    std::optional<vfs::File> m_foreignFile;
    std::unique_ptr<ImageWriteState> m_writeState;
    ExtentMap m_extentMap;
    std::vector<crypt::SymmetricKey> m_keys;
    IntervalSet m_badExtents;
    std::optional<std::uint32_t> m_currentKeyIndex;
    // Indexes of the keys that written blocks named (addNamedKey).
    std::set<std::uint32_t> m_namedKeys;
    std::optional<UUID> m_endpointId;
    std::optional<UUID> m_writerId;
    std::int64_t m_bytesWritten = 0;
    std::shared_ptr<encryption::CipherSuite> m_suite;
    std::atomic<std::chrono::steady_clock::rep> m_ioTime{0};
    mutable std::shared_mutex m_rwLock;
};

struct ImageExtent {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    Image::ExtentLocator locator;
};

struct ImageExtents {
    std::vector<ImageExtent> extents;
    std::vector<crypt::SymmetricKey> keys;
};

}  // namespace zorv::storage
