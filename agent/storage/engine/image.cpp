/*
 * Holds the in-memory state of an image: its description, the map from byte ranges to the delta
 * and key that store them, and the progress of its writer. A Writable image owns an
 * ImageWriteState, which finishWrites releases when the image becomes Readable; references from
 * points or children then make it Finished. Extent locators refer to keys by their index in
 * m_keys, so the map and the key list have to change together. m_rwLock guards this state and is
 * not recursive, so methods that hold it must not call others on the same image that take it.
 */
#include "storage/engine/image.h"

#include <openssl/crypto.h>

#include "common/crypto/ciphersuite.h"
#include "storage.pb.h"
#include "storage/dataio.h"
#include "storage/hashio.h"
#include "storage/backend/writebehind.h"

namespace zorv::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Two empty strings compare equal, so callers have to rule out empty keys themselves.
bool sameBytes(std::string_view a, std::string_view b) {
    // Examines every byte of the shorter length so that timing tells nothing of the key.
    std::size_t n = std::min(a.size(), b.size());
    bool equal = n == 0 || CRYPTO_memcmp(a.data(), b.data(), n) == 0;
    // The lengths are compared as well, so that "abc" does not match "abcd" on its first three
    // bytes.
    return equal && a.size() == b.size();
}

}  // namespace

// The parent is also the first entry of deltaIds, even when it is null. An object starts out as
// large as one block.
ImageInfo ImageInfo::makeWritable(UUID const& id, std::int64_t generation, UUID const& parentId,
                                  UUID const& volumeId, std::int64_t size, std::int32_t blockSize) {
    ImageInfo info;
    info.id = id;
    info.generation = generation;
    info.parentId = parentId;
    info.deltaIds = {parentId};
    info.volumeId = volumeId;
    info.size = size;
    info.blockSize = blockSize;
    info.objectSize = blockSize;
    info.state = ImageState::Writable;
    return info;
}

// The parent is the smallest id in deltaIds, as the set is ordered, or null when the set is empty.
// The state is Finished, not Readable.
ImageInfo ImageInfo::makeReadable(UUID const& id, std::int64_t generation, std::set<UUID> const& deltaIds,
                                  UUID const& volumeId, std::int64_t size, std::int32_t blockSize) {
    ImageInfo info;
    info.id = id;
    info.generation = generation;
    info.deltaIds = deltaIds;
    info.parentId = deltaIds.empty() ? UUID::null : *deltaIds.begin();
    info.volumeId = volumeId;
    info.size = size;
    info.blockSize = blockSize;
    info.objectSize = blockSize;
    info.state = ImageState::Finished;
    return info;
}

ImageInfo ImageInfo::makeForeign(UUID const& id, std::int64_t generation, proto::vfs::Volume const& volume) {
    ImageInfo info;
    info.id = id;
    info.generation = generation;
    info.foreignVolume = volume;
    info.state = ImageState::Foreign;
    return info;
}

// Numbers the blocks across the whole image: with 4 blocks to an object, object 3 holds blocks 12
// to 15. The key index is read once, so all blocks of the object start with the same key. A block
// size of 0 gives an object without blocks.
Object::Object(Image const& image, std::int64_t index)
    : index(index), objectSize(image.objectSize()), blockSize(image.blockSize()) {
    auto suite = image.cipherSuite();
    cipher = suite ? static_cast<std::int32_t>(suite->toProto()) : 1;
    std::int64_t perObject = blockSize > 0 ? objectSize / blockSize : 0;
    auto keyIndex = image.currentKeyIndex();
    blocks.resize(static_cast<std::size_t>(perObject));
    for (std::int64_t i = 0; i < perObject; ++i) {
        blocks[i].index = index * perObject + i;
        blocks[i].keyIndex = keyIndex;
    }
}

// Counts the bytes held by the blocks at present, which may be fewer than objectSize.
std::int64_t Object::size() const {
    std::int64_t total = 0;
    for (auto const& block : blocks) total += static_cast<std::int64_t>(block.data.size());
    return total;
}

// The sync time starts at creation, so timeSinceSync has a sensible value before the first sync.
ImageWriteState::ImageWriteState() : behind(std::make_shared<WriteBehind>()), syncTime(Clock::now()) {}

// Whoever releases the last reference to the image may be a store behind its writer: what is
// still queued is dropped here, without waiting.
ImageWriteState::~ImageWriteState() { behind->abandon(); }

std::int64_t ImageWriteState::expectedOffset() const {
    std::lock_guard lock(m_offsetMutex);
    return m_expectedOffset;
}

std::int64_t ImageWriteState::resumeOffset() const {
    std::lock_guard lock(m_offsetMutex);
    return m_resumeOffset;
}

// Data may be handed on before it is stored. With a resume offset of 100 and data handed on up to
// 300, the next append belongs at 300.
std::int64_t ImageWriteState::appendOffset() const {
    std::lock_guard lock(m_offsetMutex);
    return std::max(m_resumeOffset, m_handedOn);
}

// Only moves forward, so a late call with a smaller end changes nothing.
void ImageWriteState::setHandedOn(std::int64_t end) {
    std::lock_guard lock(m_offsetMutex);
    m_handedOn = std::max(m_handedOn, end);
}

void ImageWriteState::setExpectedOffset(std::int64_t offset) {
    std::lock_guard lock(m_offsetMutex);
    m_expectedOffset = std::max(m_expectedOffset, offset);
}

// This offset may go back, as when abort sets it to 0. The expected offset is only ever raised
// here: if it is 300, a resume offset of 100 leaves it at 300, and one of 400 makes both 400.
void ImageWriteState::setResumeOffset(std::int64_t offset) {
    std::lock_guard lock(m_offsetMutex);
    m_resumeOffset = offset;
    if (m_expectedOffset < offset) m_expectedOffset = offset;
}

// Takes the writer back to what is known to be stored. With a resume offset of 100, an expected
// offset of 300 and data handed on up to 300, all three become 100, and the object held so far is
// dropped because its data is sent again.
void ImageWriteState::resume() {
    std::lock_guard lock(m_offsetMutex);
    // What was handed on is stored by now, or failed and is sent again.
    m_handedOn = m_resumeOffset;
    m_expectedOffset = m_resumeOffset;
    object.reset();
}

// Settles the queue first and then waits until no write is in flight. Whoever empties inFlight has
// to signal writeDone, or this wait does not end. A store's failure is returned as an exception
// pointer, as the function itself may not throw.
std::exception_ptr ImageWriteState::settleStores() noexcept {
    auto failed = behind->settle();
    std::unique_lock lock(writeMutex);
    writeDone.wait(lock, [&] { return inFlight.empty(); });
    return failed;
}

void ImageWriteState::setSyncTime() { syncTime = Clock::now(); }

// Whole seconds, rounded down: 1.9 seconds give 1. The steady clock keeps changes of the system
// time out of the result.
std::int64_t ImageWriteState::timeSinceSync() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - syncTime).count();
}

namespace {

// A static inside a function is built on first use, so an opener can be installed even while other
// files' static objects are being initialized.
std::mutex& openerMutex() {
    static std::mutex mutex;
    return mutex;
}

ForeignVolumeOpener& foreignOpener() {
    static ForeignVolumeOpener opener;
    return opener;
}

// Returns a copy, so the opener runs without the mutex and a slow open does not hold up
// setForeignVolumeOpener.
ForeignVolumeOpener currentForeignOpener() {
    std::lock_guard lock(openerMutex());
    return foreignOpener();
}

}  // namespace

void setForeignVolumeOpener(ForeignVolumeOpener opener) {
    std::lock_guard lock(openerMutex());
    foreignOpener() = std::move(opener);
}

// Opens the foreign volume, if there is one, before anything else is set up. A failed open throws,
// so no image without its volume comes into being.
Image::Image(ImageInfo const& info) : m_info(info) {
    if (m_info.foreignVolume) {
        auto opener = currentForeignOpener();
        if (!opener) {
            // Refuse instead of yielding an image that reads nothing.
            Error error(make_error_code(proto::errc::UNIMPLEMENTED),
                        "Foreign images are not supported: no volume opener is installed", proto::Error::SEV_ERROR);
            error.details().imageId(m_info.id);
            throw error;
        }
        try {
            m_foreignFile = opener(*m_info.foreignVolume);
        } catch (Error& error) {
            // The error is caught by reference, so the added image id travels on with `throw;`,
            // and the code and message stay those of the opener.
            error.details().imageId(m_info.id);
            throw;
        } catch (std::exception const& e) {
            Error error(make_error_code(proto::errc::BAD_PARAMETER), e.what(), proto::Error::SEV_ERROR);
            error.details().imageId(m_info.id);
            throw error;
        }
    }
    if (m_info.state == ImageState::Writable) m_writeState = std::make_unique<ImageWriteState>();
    setIOTime();
    // The image's own key takes index 0 and becomes the current key, which new objects copy into
    // their blocks. An image without a wrapped key starts with an empty list.
    if (!m_info.imageKey.wrapped.empty()) {
        m_keys.push_back(m_info.imageKey);
        m_currentKeyIndex = 0;
    }
}

Image::~Image() = default;

// The caller gets a copy that it can read without a lock, but it does not follow later changes.
ImageInfo Image::info() const {
    std::shared_lock lock(m_rwLock);
    return m_info;
}

proto::storageencoding::Compression Image::compression() const {
    std::shared_lock lock(m_rwLock);
    return m_info.compression;
}

bool Image::consolidating() const {
    std::shared_lock lock(m_rwLock);
    return m_info.consolidating;
}

void Image::setConsolidating(bool value) {
    std::unique_lock lock(m_rwLock);
    m_info.consolidating = value;
}

std::set<UUID> Image::deltaIds() const {
    std::shared_lock lock(m_rwLock);
    return m_info.deltaIds;
}

UUID Image::parentId() const {
    std::shared_lock lock(m_rwLock);
    return m_info.parentId;
}

std::set<UUID> Image::children() const {
    std::shared_lock lock(m_rwLock);
    return m_info.children;
}

std::set<UUID> Image::recoveryPointRefs() const {
    std::shared_lock lock(m_rwLock);
    return m_info.recoveryPointRefs;
}

Image::ExtentMap Image::extents() const {
    std::shared_lock lock(m_rwLock);
    return m_extentMap;
}

Image::IntervalSet Image::badExtents() const {
    std::shared_lock lock(m_rwLock);
    return m_badExtents;
}

bool Image::hasBadExtents() const {
    std::shared_lock lock(m_rwLock);
    return !m_badExtents.empty();
}

std::vector<crypt::SymmetricKey> Image::extentKeys() const {
    std::shared_lock lock(m_rwLock);
    return m_keys;
}

// No index means no key and gives an empty one. An index beyond the list throws std::out_of_range.
crypt::SymmetricKey Image::key(std::optional<std::uint32_t> index) const {
    if (!index) return {};
    std::shared_lock lock(m_rwLock);
    return m_keys.at(*index);
}

crypt::SymmetricKey Image::key(Object::Block const& block) const {
    std::shared_lock lock(m_rwLock);
    std::int64_t offset = static_cast<std::int64_t>(m_info.blockSize) * block.index;
    // The first range that ends after the offset.
    auto it = m_extentMap.lower_bound(Interval::right_open(offset, offset + 1));
    // The range found may lie wholly behind the block, so its start is checked too. With 4096-byte
    // blocks, block 2 covers [8192, 12288): a range starting at 10000 counts, one starting at
    // 12288 does not.
    if (it != m_extentMap.end() && it->first.lower() < offset + m_info.blockSize && it->second.keyIndex) {
        return m_keys.at(*it->second.keyIndex);
    }
    return {};
}

// Returns the index of a key that a caller names for a block, and limits how many distinct keys
// can be named. Keys are told apart by their wrapped form. A key that is in m_keys for another
// reason counts against the limit only once it is named.
ex::expected<std::uint32_t> Image::addNamedKey(crypt::SymmetricKey const& key) {
    std::unique_lock lock(m_rwLock);
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i].wrapped != key.wrapped) continue;
        auto const index = static_cast<std::uint32_t>(i);
        if (m_namedKeys.count(index) == 0) {
            // Leaves the loop for the limit error below. If the limit were 2 and indexes 0 and 1
            // were named, a key found at index 5 would be refused, while the key at index 1 would
            // still be returned.
            if (m_namedKeys.size() >= kMaxNamedKeys) break;
            m_namedKeys.insert(index);
        }
        return index;
    }
    if (m_namedKeys.size() >= kMaxNamedKeys) {
        Error error(make_error_code(proto::errc::BAD_PARAMETER), "Too many distinct block keys for one image.",
                    proto::Error::SEV_ERROR);
        error.details().imageId(m_info.id);
        error.details()["limit"] = std::to_string(kMaxNamedKeys);
        return error;
    }
    m_keys.push_back(key);
    auto const index = static_cast<std::uint32_t>(m_keys.size() - 1);
    m_namedKeys.insert(index);
    return index;
}

// Unlike addNamedKey this has no limit and leaves m_namedKeys alone. A key that is already listed
// keeps its index, so adding it twice is harmless.
std::optional<std::uint32_t> Image::addKey(crypt::SymmetricKey const& key) {
    if (key.wrapped.empty()) return std::nullopt;
    std::unique_lock lock(m_rwLock);
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i].wrapped == key.wrapped) return static_cast<std::uint32_t>(i);
    }
    m_keys.push_back(key);
    return static_cast<std::uint32_t>(m_keys.size() - 1);
}

// Repeats the search of addKey instead of calling it, because m_info.imageKey is read under the
// lock that addKey would take again.
std::optional<std::uint32_t> Image::addImageKey() {
    std::unique_lock lock(m_rwLock);
    auto const& key = m_info.imageKey;
    if (key.wrapped.empty()) return std::nullopt;
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i].wrapped == key.wrapped) return static_cast<std::uint32_t>(i);
    }
    m_keys.push_back(key);
    return static_cast<std::uint32_t>(m_keys.size() - 1);
}

// Either form of the key is enough for a match. The tests for emptiness matter because two empty
// strings compare equal: without them an empty key would match an image that has none.
bool Image::matchesImageKey(crypt::SymmetricKey const& key) const {
    if (!key.key.empty() && sameBytes({key.key.data(), key.key.size()},
                                      {m_info.imageKey.key.data(), m_info.imageKey.key.size()})) {
        return true;
    }
    return !key.wrapped.empty() && sameBytes(key.wrapped, m_info.imageKey.wrapped);
}

std::optional<std::uint32_t> Image::currentKeyIndex() const {
    std::shared_lock lock(m_rwLock);
    return m_currentKeyIndex;
}

std::int64_t Image::bytesWritten() const {
    std::shared_lock lock(m_rwLock);
    return m_bytesWritten;
}

std::optional<UUID> Image::endpointId() const {
    std::shared_lock lock(m_rwLock);
    return m_endpointId;
}

void Image::setEndpointId(UUID const& id) {
    std::unique_lock lock(m_rwLock);
    m_endpointId = id;
}

std::optional<UUID> Image::writerId() const {
    std::shared_lock lock(m_rwLock);
    return m_writerId;
}

void Image::setWriterId(std::optional<UUID> const& id) {
    std::unique_lock lock(m_rwLock);
    m_writerId = id;
}

bool Image::foreign() const {
    std::shared_lock lock(m_rwLock);
    return m_info.state == ImageState::Foreign;
}

bool Image::writable() const {
    std::shared_lock lock(m_rwLock);
    return m_info.state == ImageState::Writable;
}

bool Image::readable() const {
    std::shared_lock lock(m_rwLock);
    return m_info.state == ImageState::Readable;
}

bool Image::aborted() const {
    std::shared_lock lock(m_rwLock);
    return m_info.state == ImageState::Aborted;
}

// Foreign and Aborted images are not writable either, but they do not count as immutable.
bool Image::immutable() const {
    std::shared_lock lock(m_rwLock);
    return m_info.state == ImageState::Readable || m_info.state == ImageState::Finished;
}

std::string Image::state() const {
    std::unique_lock lock(m_rwLock);
    return state(m_info.state);
}

std::string Image::state(ImageState state) {
    switch (state) {
    case ImageState::Foreign: return "Foreign";
    case ImageState::Writable: return "Writable";
    case ImageState::Readable: return "Readable";
    case ImageState::Finished: return "Finished";
    case ImageState::Aborted: return "Aborted";
    case ImageState::Invalid: return "Invalid";
    }
    return "Unknown";
}

void Image::finish() {
    std::unique_lock lock(m_rwLock);
    m_info.state = ImageState::Finished;
}

void Image::invalidate() {
    std::unique_lock lock(m_rwLock);
    m_info.state = ImageState::Invalid;
}

// Does nothing unless the image is Writable. The write state is kept, so writeStateNoThrow still
// finds it, while writeState throws from now on. m_offsetMutex is taken under m_rwLock here, so
// code holding the former must not ask for the latter.
void Image::abort() {
    std::unique_lock lock(m_rwLock);
    if (m_info.state != ImageState::Writable) return;
    m_writeState->setResumeOffset(0);
    m_info.state = ImageState::Aborted;
}

void Image::finishWrites() {
    // Declared outside the locked block so that the write state is destroyed after m_rwLock is
    // released; its destructor abandons the queued stores. References obtained from writeState are
    // invalid after that.
    std::unique_ptr<ImageWriteState> released;
    {
        std::unique_lock lock(m_rwLock);
        if (m_info.state != ImageState::Writable) throw notWritable();
        released = std::move(m_writeState);
        m_info.state = ImageState::Readable;
    }
}

// The caller must hold m_rwLock, as m_info is read here. The state overload with an argument is
// used because the one without would take the lock again.
Error Image::notWritable() const {
    Error error(make_error_code(proto::errc::IMAGE_NOT_WRITABLE), "", proto::Error::SEV_ERROR);
    error.details().imageId(m_info.id).imageState(state(m_info.state));
    return error;
}

ImageWriteState& Image::writeState() {
    std::shared_lock lock(m_rwLock);
    if (m_info.state != ImageState::Writable) throw notWritable();
    return *m_writeState;
}

ImageWriteState const& Image::writeState() const {
    std::shared_lock lock(m_rwLock);
    if (m_info.state != ImageState::Writable) throw notWritable();
    return *m_writeState;
}

// Null for an image that was not created Writable or whose writes are finished. The pointer is not
// owned by the caller and ends with the write state.
ImageWriteState* Image::writeStateNoThrow() const {
    std::shared_lock lock(m_rwLock);
    return m_writeState.get();
}

bool Image::isReferenced() const {
    std::shared_lock lock(m_rwLock);
    return !m_info.recoveryPointRefs.empty() || !m_info.children.empty();
}

// A recovery point pins the image, so its state becomes Finished. Adding the same point twice
// gives AlreadyPresent and keeps one entry.
RefChange Image::addRpRef(UUID const& pointId) {
    std::unique_lock lock(m_rwLock);
    m_info.state = ImageState::Finished;
    return m_info.recoveryPointRefs.insert(pointId).second ? RefChange::Added : RefChange::AlreadyPresent;
}

// DroppedLast speaks of recovery points only; children may still hold the image, which
// isReferenced checks. The state does not go back from Finished.
RefChange Image::dropRpRef(UUID const& pointId) {
    std::unique_lock lock(m_rwLock);
    if (m_info.recoveryPointRefs.erase(pointId) == 0) return RefChange::NotReferenced;
    return m_info.recoveryPointRefs.empty() ? RefChange::DroppedLast : RefChange::Dropped;
}

void Image::addImageDep(UUID const& childId) {
    std::unique_lock lock(m_rwLock);
    // A Foreign image keeps its state, since foreign() is answered from it.
    if (m_info.state != ImageState::Foreign) m_info.state = ImageState::Finished;
    m_info.children.insert(childId);
}

void Image::dropImageDep(UUID const& childId) {
    std::unique_lock lock(m_rwLock);
    m_info.children.erase(childId);
}

void Image::setBadExtents(IntervalSet const& extents) {
    std::unique_lock lock(m_rwLock);
    m_badExtents = extents;
}

void Image::addBadExtent(std::int64_t lower, std::int64_t upper) {
    // An empty or reversed range is ignored, so hasBadExtents does not turn true for it.
    if (lower >= upper) return;
    std::unique_lock lock(m_rwLock);
    m_badExtents += Interval::right_open(lower, upper);
}

Image::IntervalSet Image::getExtentsInInterval(Interval const& interval) {
    std::unique_lock lock(m_rwLock);
    IntervalSet result;
    auto range = m_extentMap.equal_range(interval);
    // Ranges that reach over the edge are cut: [0, 100) and [200, 300) asked for within [50, 250)
    // give [50, 100) and [200, 250).
    for (auto it = range.first; it != range.second; ++it) result += it->first & interval;
    return result;
}

Image::ExtentLocator Image::findObject(std::int64_t offset) {
    std::unique_lock lock(m_rwLock);
    // Rounds down to the start of the object: with 65536-byte objects, offset 150000 gives 131072.
    // The first extent that touches [131072, 196608) supplies the locator, even if it does not
    // cover the offset itself; with none there, the result is a default locator.
    std::int64_t start = offset - (m_info.objectSize > 0 ? offset % m_info.objectSize : 0);
    auto it = m_extentMap.lower_bound(Interval::right_open(start, start + 1));
    if (it == m_extentMap.end() || it->first.lower() >= start + m_info.objectSize) return {};
    return it->second;
}

void Image::track(Object const& object, ExtentLocator const& locator) {
    std::unique_lock lock(m_rwLock);
    for (auto const& block : object.blocks) {
        // Blocks of type 0 leave the map as it was, so whatever it held for their range stays.
        if (block.type == 0) continue;
        std::int64_t start = static_cast<std::int64_t>(m_info.blockSize) * block.index;
        if (start >= m_info.size) continue;
        // The last block is cut at the end of the image: with a size of 100000 and 65536-byte
        // blocks, block 1 covers [65536, 100000) and counts 34464 bytes.
        std::int64_t end = std::min(start + m_info.blockSize, m_info.size);
        if (block.type != 2) m_bytesWritten += end - start;
        // set replaces what the map held for this range, so a block stored again points to its
        // latest delta and key.
        m_extentMap.set(std::make_pair(Interval::right_open(start, end), ExtentLocator{locator.fileDelta, block.keyIndex}));
    }
}

// Takes over the part of the source's extents that lies in the given range, under the delta of the
// given locator. For offset 65536 and length 65536, a source extent [0, 100000) contributes
// [65536, 100000).
void Image::spliceExtents(Image const& source, std::int64_t offset, std::int64_t length,
                          ExtentLocator const& locator) {
    auto range = Interval::right_open(offset, offset + length);
    auto sourceExtents = source.extents();
    // Keys are only ever appended, so an index taken here still holds when the map is changed.
    std::vector<std::pair<Interval, std::optional<std::uint32_t>>> parts;
    for (auto const& [interval, sourceLocator] : sourceExtents) {
        auto part = interval & range;
        if (boost::icl::is_empty(part)) continue;
        // Key indexes count within one image's list, so the key itself is looked up in the source
        // and added here, which yields this image's index for it. addKey locks m_rwLock, so this
        // has to happen before the lock below.
        parts.emplace_back(part, addKey(source.key(sourceLocator.keyIndex)));
    }
    // The I/O pool tracks stored objects in the same map meanwhile.
    std::unique_lock lock(m_rwLock);
    // insert fills only ranges that the map does not hold yet, so objects tracked in the meantime
    // keep their newer locators.
    for (auto const& [part, index] : parts) m_extentMap.insert(std::make_pair(part, ExtentLocator{locator.fileDelta, index}));
}

void Image::setExtentsFromStorage(ImageExtents const& extents) {
    // The stored locators index this very list, so it replaces the present keys instead of being
    // appended to them.
    m_keys = extents.keys;
    for (auto const& extent : extents.extents) {
        m_extentMap.insert(std::make_pair(Interval::right_open(extent.offset, extent.offset + extent.length), extent.locator));
        m_bytesWritten += extent.length;
    }
}

// Moves the image to a new parent and takes over the extents and keys that source has built for
// it. This image's lock is held while the parents and source take theirs, so none of them may be
// this image itself.
void Image::reparent(Image* oldParent, Image* newParent, Image& source, IntervalSet const& badExtents) {
    std::unique_lock lock(m_rwLock);
    // Dropping comes before adding, so that when both parents are the same image the child is
    // still listed at the end.
    if (oldParent) oldParent->dropImageDep(m_info.id);
    if (newParent) {
        newParent->addImageDep(m_info.id);
        m_info.parentId = newParent->id();
    } else {
        m_info.parentId = UUID::null;
    }
    // The new parent is added to the older entries of deltaIds, which stay.
    m_info.deltaIds.insert(m_info.parentId);
    m_extentMap = source.extents();
    m_bytesWritten = 0;
    // The count is rebuilt from the new map: extents [0, 100) and [200, 250) give 150.
    for (auto const& [interval, locator] : m_extentMap) m_bytesWritten += interval.upper() - interval.lower();
    // The locators just copied hold indexes into the source's list, so its keys have to replace
    // the ones here.
    m_keys = source.extentKeys();
    m_badExtents = badExtents;
    source.setConsolidating(false);
}

// One bit for each block of an object: 4 blocks give binary 1111, which is 15. From 64 blocks on
// all bits are set, because shifting a 64-bit value by 64 is undefined.
std::uint64_t Image::blockMask() const {
    std::int64_t n = m_info.blockSize > 0 ? m_info.objectSize / m_info.blockSize : 0;
    if (n >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << n) - 1;
}

std::shared_ptr<encryption::CipherSuite> Image::cipherSuite() const { return m_suite; }

void Image::setCipherSuite(std::shared_ptr<encryption::CipherSuite> suite) { m_suite = std::move(suite); }

// The time is kept as an atomic tick count, so it can be noted without taking m_rwLock; ioTime
// turns the ticks back into a time point.
void Image::setIOTime() { m_ioTime = Clock::now().time_since_epoch().count(); }

std::chrono::steady_clock::time_point Image::ioTime() const {
    return Clock::time_point(Clock::duration(m_ioTime.load()));
}

proto::storage::Image Image::toMessage() const {
    proto::storage::Image message;
    auto info = this->info();
    *message.mutable_id() = info.id;
    *message.mutable_parent_id() = info.parentId;
    message.set_generation(info.generation);
    *message.mutable_volume_id() = info.volumeId;
    message.set_size(info.size);
    message.set_bytes_written(bytesWritten());
    // An image without a writer reports its full size as the last offset; only a Writable one has
    // it replaced below.
    std::int64_t last = info.size;
    std::shared_ptr<WriteBehind> behind;
    {
        // Taken under the lock: a finish releases the write state meanwhile.
        std::shared_lock lock(m_rwLock);
        // The shared pointer keeps the queue alive after the lock is released. Waiting with the
        // lock held could block for good, as a store that calls track needs it exclusively.
        if (m_info.state == ImageState::Writable && m_writeState) behind = m_writeState->behind;
    }
    if (behind) {
        // What the stores queued behind the writer hold counts as written, as a resume sees it.
        (void)behind->settleQueued();
        try {
            // The image may have been finished or aborted during the wait. writeState then throws,
            // and last keeps the full size.
            last = writeState().resumeOffset();
        } catch (Error const&) {
        }
    }
    message.set_last_image_offset(last);
    *message.mutable_attributes() = info.attributes;
    message.set_block_size(info.blockSize);
    message.set_immutable(immutable());
    message.set_corrupt(hasBadExtents());
    return message;
}

}  // namespace zorv::storage
