// The read side of the Backend: building projections over an image and its ancestors, and
// reading data out of them by object, by byte range, by block and as a list of data ranges.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/compression.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "storage/backend/backend.h"
#include "storage/backend/blockpool.h"
#include "storage/blockbuffers.h"

namespace zorv::storage {

namespace {

// What a Backend holds of objects read ahead, over all its readers, and how long one waits
// for its read before it is dropped.
constexpr std::int64_t kReadAheadBytes = std::int64_t{32} << 20;
constexpr auto kReadAheadLife = std::chrono::seconds(5);
// Objects read ahead of a sequential reader, so that the disk has more than one to work on.
constexpr std::int64_t kReadAheadDepth = 2;
// Whole-object reads remembered to tell a sequential reader.
constexpr std::size_t kRecentReads = 32;

Error failure(proto::errc code, std::string const& message) {
    return Error(make_error_code(code), message, proto::Error::SEV_ERROR);
}

std::optional<vfs::File> foreignFileOf(Image const& image) { return image.foreignFile(); }

std::int64_t generationOf(Image const& image) { return image.info().generation; }

// A reader of an image being written reads what is stored: the stores queued behind its
// writer land first, and so do the object writes they queued in the driver. A failed one is
// its writer's to report; the reader reads what is there.
void settleStores(Image const& image) {
    if (auto* state = image.writeStateNoThrow()) (void)state->settleStores();
}

// An unfinished image reads only below what it has stored, the offset a resumed writer goes on
// from: its bytes there are fixed (writes below it are refused), those above are not yet.
bool readable(Image const& image, std::int64_t offset, std::int64_t length) {
    if (image.immutable() || image.foreign()) return true;
    auto const* state = image.writable() ? image.writeStateNoThrow() : nullptr;
    return state && offset >= 0 && length > 0 && offset + length <= state->resumeOffset();
}

std::uint64_t blockRange(std::int64_t first, std::int64_t last) {
    // Bits first..last inclusive; callers keep both below 64.
    std::uint64_t const upTo = last >= 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
    return upTo & ~((std::uint64_t{1} << first) - 1);
}

void appendBadBlock(Backend::BadBlocks& badBlocks, Object::Block const& block, std::int64_t blockSize,
                    std::string const& hash) {
    auto* bad = badBlocks.Add();
    bad->set_offset(block.index * blockSize);
    bad->set_length(blockSize);
    bad->set_hash(hash);
}

// The start image of a read; a projection without it throws std::out_of_range.
std::shared_ptr<Image> const& startImage(ImageProjection const& projection) {
    return projection.imageSet->at(projection.startId);
}

// A projection that starts at a foreign image reads its volume as it is: holes are zeros.
std::int64_t readForeignStart(ImageProjection const& projection, std::int64_t offset, gsl::span<char> destination) {
    std::int64_t done = 0;
    auto const total = static_cast<std::int64_t>(destination.size());
    if (projection.foreignFile) {
        auto const& file = *projection.foreignFile;
        while (done < total) {
            auto const chunk = std::min<std::int64_t>(total - done, 1 << 30);
            int const got =
                file.read(offset + done, std::span<char>(destination.data() + done, static_cast<std::size_t>(chunk)));
            if (got <= 0) break;
            done += got;
        }
    }
    std::fill(destination.begin() + done, destination.end(), '\0');
    return total;
}

// What is readable of an image that is not finished: what its writer made durable so far.
Error notReadable(UUID const& backendId, Image const& image, std::optional<std::int64_t> offset = std::nullopt,
                  std::int64_t length = 0) {
    std::string text = "The image is not finished";
    std::optional<std::int64_t> held;
    if (auto const* state = image.writable() ? image.writeStateNoThrow() : nullptr) held = state->resumeOffset();
    if (held) {
        text = "The image is unfinished and holds " + std::to_string(*held) + " bytes so far";
        if (offset) text += "; the read asks for " + std::to_string(length) + " bytes at offset " +
                            std::to_string(*offset);
    } else if (!image.writable()) {
        text = "The image is not readable in its state (" + image.state() + ")";
    }
    Error error = failure(proto::errc::IMAGE_NOT_READABLE, text);
    error.details().backendId(backendId).imageId(image.id()).imageState(image.state());
    if (held) error.details()["stored_bytes"] = std::to_string(*held);
    if (offset) error.details().offset(*offset).length(length);
    return error;
}

// The stored form of one object of its newest image, read on the pool ahead of the read that
// wants it (readExtent).
struct StoredAhead {
    // Whose read it is for: the projection's start image and the object.
    std::weak_ptr<Image> start;
    std::int64_t index = 0;
    // What was read: the image's stored object for these blocks, at this locator.
    std::weak_ptr<Image> image;
    std::uint64_t wanted = 0;
    // Taken before the locator: a consolidation that re-points the image while the read is
    // under way changes the parent, even where the new delta's locator looks the same.
    UUID parent;
    Image::ExtentLocator locator;
    std::int64_t bytes = 0;
    std::chrono::steady_clock::time_point started;
    std::optional<ex::expected<Object>> stored;
    // Last, so that it goes first: a read still running ends before the rest goes.
    std::optional<PooledJob> job;
};

// Starts reading the object at offset ahead; nothing for objects of one block, which stay on
// the plain path, for objects too large to hold an extra one of, or where the object has no
// stored data to read.
std::unique_ptr<StoredAhead> readAhead(Backend& backend, std::shared_mutex& repointing,
                                       ImageProjection const& projection, std::shared_ptr<Image> const& start,
                                       std::int64_t offset, std::uint64_t mask) {
    std::int64_t const objectSize = start->objectSize();
    std::int64_t const blockSize = start->blockSize();
    if (blockSize <= 0 || objectSize / blockSize <= 1 || objectSize > kReadAheadBytes) return nullptr;
    auto const count = std::min<std::int64_t>(objectSize / blockSize, 64);
    if (count < 64) mask &= (std::uint64_t{1} << count) - 1;
    if (mask == 0) return nullptr;
    auto images = backend.objectProjection(projection, offset).first;
    if (images.empty()) return nullptr;
    auto ahead = std::make_unique<StoredAhead>();
    ahead->start = start;
    ahead->index = offset / objectSize;
    ahead->image = images.front();
    ahead->wanted = mask;
    ahead->parent = images.front()->parentId();
    ahead->locator = images.front()->findObject(offset);
    ahead->bytes = objectSize;
    ahead->started = std::chrono::steady_clock::now();
    // The job holds the image and driver only while it is queued or running.
    ahead->job.emplace([slot = ahead.get(), &repointing, driver = backend.storageDriver(), image = images.front(),
                        index = ahead->index, locator = ahead->locator, mask] {
        std::shared_lock lock(repointing);
        slot->stored = driver->read(*image, index, locator, mask);
    });
    return ahead;
}

// Decodes one stored data block into the caller's buffer: a block stored whole is deciphered
// straight into it, a compressed one in place and then decompressed into it. A block failing its integrity check is flagged corrupt; one that does not
// decompress reads as zeros and is flagged corrupt.
void decodeBlock(Image const& image, encryption::CipherSuite& suite, Object::Block& block, Object::Block& target,
                 gsl::span<char> dst, std::int64_t blockSize) {
    // Never more than one block, and never past the caller's buffer.
    auto out = dst.first(std::min<std::size_t>(dst.size(), static_cast<std::size_t>(blockSize)));
    // A block stored as it is deciphers straight into the caller's buffer.
    bool const whole = static_cast<std::int64_t>(block.data.size()) == blockSize &&
                       static_cast<std::int64_t>(out.size()) == blockSize;
    {
        // The key's memory is cleared when it goes out of scope, right after use.
        auto const key = image.key(block);
        gsl::span<gsl::byte> bytes(reinterpret_cast<gsl::byte*>(block.data.data()), block.data.size());
        auto const index = static_cast<std::uint64_t>(block.index);
        auto decrypted = whole ? suite.decryptBlockInto(key.key, index, bytes,
                                                        gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(out.data()),
                                                                             out.size()),
                                                        block.hash)
                               : suite.decryptBlock(key.key, index, bytes, block.hash);
        if (!decrypted) {
            if (decrypted.error().code() != make_error_code(proto::errc::DATA_CORRUPTION)) {
                Error error(decrypted.error(), proto::errc::DATA_CORRUPTION);
                error.details().imageId(image.id()).blockIndex(block.index).what("Failed to decrypt block");
                throw error;
            }
            block.corrupt = true;
        }
    }
    target.corrupt = target.corrupt || block.corrupt;
    if (whole) return;
    try {
        if (static_cast<std::int64_t>(block.data.size()) == blockSize) {
            std::memcpy(out.data(), block.data.data(), out.size());
        } else {
            // A short block stored without compression is damaged; the decompressor refuses it
            // rather than copying it.
            decompressBlock(gsl::span<char const>(block.data.data(), block.data.size()), out,
                            static_cast<proto::storageencoding::Compression>(block.compression), block.index);
        }
    } catch (...) {
        lippincott();
        std::memset(dst.data(), 0, dst.size());
        target.corrupt = true;
    }
}

// readObjectProjection, taking the newest image's stored object from ahead when it was read
// there for the same blocks.
void readObject(Backend& backend, std::shared_mutex& repointing, ImageProjection const& projection, Object& object,
                std::uint64_t mask, Backend::BufferCallback const& buffer, Backend::DoneCallback const& done,
                StoredAhead* ahead) {
    auto const& driver = backend.storageDriver();
    std::int64_t const offset = object.index * object.objectSize;
    std::int64_t const blockSize = object.blockSize;
    auto const count = static_cast<std::int32_t>(std::min<std::size_t>(object.blocks.size(), 64));
    // Blocks the caller's object has no room for are never asked for.
    if (count < 64) mask &= (std::uint64_t{1} << count) - 1;
    auto [images, incomplete] = backend.objectProjection(projection, offset);
    (void)incomplete;
    std::uint64_t remaining = mask;
    if (!images.empty() && mask == 0) return;

    for (auto const& image : images) {
        if (remaining == 0) break;
        std::optional<ex::expected<Object>> read;
        bool const fromAhead = ahead && ahead->job && ahead->index == object.index &&
                               ahead->image.lock() == image && ahead->wanted == remaining;
        // Ended before the lock is taken: the read ahead takes it itself.
        if (fromAhead) ahead->job->wait();
        // The locator, the files it points into and the keys that decode what was read are
        // taken while no consolidation can re-point the image.
        std::shared_lock lock(repointing);
        if (fromAhead) {
            // A failed read ahead is done again here, so that what fails is what fails now.
            if (ahead->locator == image->findObject(offset) && ahead->parent == image->parentId() &&
                ahead->stored && *ahead->stored) {
                read = std::move(ahead->stored);
            }
            ahead = nullptr;
        }
        if (!read) read = driver->read(*image, object.index, image->findObject(offset), remaining);
        auto& stored = *read;
        if (!stored) throw stored.error();
        auto& blocks = stored->blocks;
        std::uint64_t present = 0;
        for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(blocks.size()); ++i) {
            if ((remaining >> i & 1) && blocks[static_cast<std::size_t>(i)].type != 0) present |= std::uint64_t{1} << i;
        }
        remaining &= ~present;

        // Where each block goes is asked in ascending order on this thread; the data blocks
        // then decode in parallel, and the blocks are done in ascending order again.
        std::array<gsl::span<char>, 64> destinations{};
        std::array<std::int32_t, 64> decoding{};
        std::size_t decodes = 0;
        for (std::uint64_t bits = present; bits != 0; bits &= bits - 1) {
            auto const i = static_cast<std::int32_t>(std::countr_zero(bits));
            auto const& block = blocks[static_cast<std::size_t>(i)];
            object.blocks[static_cast<std::size_t>(i)].type = block.type;
            gsl::span<char> dst = buffer(*stored, i, image);
            destinations[static_cast<std::size_t>(i)] = dst;
            if (dst.empty()) continue;
            if (block.type == 1) {
                decoding[decodes++] = i;
            } else {
                std::memset(dst.data(), 0, dst.size());
            }
        }
        auto const suite = image->cipherSuite();
        std::array<std::exception_ptr, 64> failures{};
        if (suite) {
            runBlocks(decodes, [&](std::size_t k) {
                auto const i = static_cast<std::size_t>(decoding[k]);
                try {
                    decodeBlock(*image, *suite, blocks[i], object.blocks[i], destinations[i], blockSize);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        }
        for (std::uint64_t bits = present; bits != 0; bits &= bits - 1) {
            auto const i = static_cast<std::int32_t>(std::countr_zero(bits));
            auto const& block = blocks[static_cast<std::size_t>(i)];
            if (!destinations[static_cast<std::size_t>(i)].empty() && block.type == 1) {
                if (!suite) {
                    Error error = failure(proto::errc::DATA_CORRUPTION, {});
                    error.details().imageId(image->id()).blockIndex(block.index).what("Image has no cipher suite");
                    throw error;
                }
                if (auto const& failed = failures[static_cast<std::size_t>(i)]) std::rethrow_exception(failed);
            }
            done(i);
        }
        // The stored bytes are spent: their buffers go to the next read.
        for (auto& block : blocks) BlockBuffers::shared().give(std::move(block.data));
    }

    for (std::uint64_t bits = remaining; bits != 0; bits &= bits - 1) {
        auto const i = static_cast<std::int32_t>(std::countr_zero(bits));
        auto& target = object.blocks[static_cast<std::size_t>(i)];
        target.type = projection.foreignFile ? 1 : 0;
        gsl::span<char> dst = buffer(object, i, {});
        if (!dst.empty()) {
            if (target.type == 1 && static_cast<std::int64_t>(dst.size()) == blockSize) {
                int const n =
                    projection.foreignFile->read(offset + i * blockSize, std::span<char>(dst.data(), dst.size()));
                if (n <= 0) {
                    std::memset(dst.data(), 0, dst.size());
                    target.type = 0;
                    target.data.clear();
                } else if (static_cast<std::size_t>(n) < dst.size()) {
                    std::memset(dst.data() + n, 0, dst.size() - static_cast<std::size_t>(n));
                }
            } else {
                std::memset(dst.data(), 0, dst.size());
            }
        }
        done(i);
    }
}

}  // namespace

// Objects read ahead for sequential readers, parked until the read they are for takes them.
// A reader that reads objects one call at a time gets the next one read while it deals with
// this one; readers jumping about get nothing read ahead.
struct ReadAheads {
    // Shared by stored reads, exclusive while a consolidation re-points an image (repointingImages).
    std::shared_mutex repointing;
    std::mutex mutex;
    // Oldest first.
    std::deque<std::unique_ptr<StoredAhead>> parked;
    std::int64_t parkedBytes = 0;
    // The last whole objects read, by start image.
    std::array<std::pair<Image const*, std::int64_t>, kRecentReads> recent{};
    std::size_t nextRecent = 0;

    // The parked read for this object of this start image, if any; notes the read.
    std::unique_ptr<StoredAhead> take(std::shared_ptr<Image> const& start, std::int64_t index, bool& sequential) {
        std::unique_ptr<StoredAhead> taken;
        // Declared before the lock, so that they go after it: one still running is waited for.
        std::vector<std::unique_ptr<StoredAhead>> dropped;
        std::lock_guard lock(mutex);
        std::pair<Image const*, std::int64_t> const previous(start.get(), index - 1);
        sequential = std::find(recent.begin(), recent.end(), previous) != recent.end();
        recent[nextRecent] = {start.get(), index};
        nextRecent = (nextRecent + 1) % recent.size();
        auto const now = std::chrono::steady_clock::now();
        for (auto it = parked.begin(); it != parked.end();) {
            auto& ahead = *it;
            bool const mine = !taken && ahead->index == index && ahead->start.lock() == start;
            if (!mine && now - ahead->started < kReadAheadLife) {
                ++it;
                continue;
            }
            parkedBytes -= ahead->bytes;
            (mine ? taken : dropped.emplace_back()) = std::move(ahead);
            it = parked.erase(it);
        }
        if (taken) sequential = true;
        return taken;
    }

    bool has(std::shared_ptr<Image> const& start, std::int64_t index) {
        std::lock_guard lock(mutex);
        return std::any_of(parked.begin(), parked.end(), [&](auto const& ahead) {
            return ahead->index == index && ahead->start.lock() == start;
        });
    }

    void park(std::unique_ptr<StoredAhead> ahead) {
        std::vector<std::unique_ptr<StoredAhead>> dropped;
        std::lock_guard lock(mutex);
        parkedBytes += ahead->bytes;
        parked.push_back(std::move(ahead));
        while (parkedBytes > kReadAheadBytes) {
            parkedBytes -= parked.front()->bytes;
            dropped.push_back(std::move(parked.front()));
            parked.pop_front();
        }
    }

    // Everything read ahead: an image whose stored objects were replaced (a consolidation
    // re-pointed it) must not be served what was read from its old delta.
    void clear() {
        std::deque<std::unique_ptr<StoredAhead>> dropped;
        std::lock_guard lock(mutex);
        dropped.swap(parked);
        parkedBytes = 0;
        recent = {};
    }

    void forget(std::set<Image const*> const& images) {
        std::vector<std::unique_ptr<StoredAhead>> dropped;
        std::lock_guard lock(mutex);
        for (auto it = parked.begin(); it != parked.end();) {
            auto start = (*it)->start.lock();
            if (start && !images.count(start.get())) {
                ++it;
                continue;
            }
            parkedBytes -= (*it)->bytes;
            dropped.push_back(std::move(*it));
            it = parked.erase(it);
        }
        for (auto& read : recent) {
            if (images.count(read.first)) read = {};
        }
    }
};

std::shared_ptr<ReadAheads> makeReadAheads() { return std::make_shared<ReadAheads>(); }

void forgetReadAheads(ReadAheads& readAheads) { readAheads.clear(); }

std::unique_lock<std::shared_mutex> repointingImages(ReadAheads& readAheads) {
    return std::unique_lock(readAheads.repointing);
}

std::shared_lock<std::shared_mutex> readingImages(ReadAheads& readAheads) {
    return std::shared_lock(readAheads.repointing);
}

ex::expected<ImageProjection> Backend::imageProjection(std::shared_ptr<Image> const& image, UUID const& stopId,
                                                       std::int64_t offset, std::int64_t length,
                                                       Visitor const& visitor) {
    try {
        settleStores(*image);
        ImageProjection projection(image, offset, length);
        return extendImageProjection(projection, image, stopId, visitor);
    } catch (...) {
        return lippincott();
    }
}

ex::expected<ImageProjection> Backend::imageProjection(UUID const& imageId, UUID const& stopId, std::int64_t offset,
                                                       std::int64_t length, Visitor const& visitor) {
    try {
        if (visitor) visitor(imageId);
        auto found = image(imageId);
        if (!found) return found.error();
        settleStores(**found);
        ImageProjection projection(*found, offset, length);
        return extendImageProjection(projection, *found, stopId, visitor);
    } catch (...) {
        return lippincott();
    }
}

ex::expected<ImageProjection> Backend::imageProjection(UUID const& imageId, std::int64_t stopGeneration,
                                                       std::int64_t offset, std::int64_t length,
                                                       Visitor const& visitor) {
    try {
        if (visitor) visitor(imageId);
        auto found = image(imageId);
        if (!found) return found.error();
        std::shared_ptr<Image> current = *found;
        settleStores(*current);
        std::int64_t const generation = generationOf(*current);
        if (generation < stopGeneration) {
            Error error = failure(proto::errc::IMAGE_NOT_FOUND,
                                  "ImageProjection requested stop generation greater than image provided.");
            error.details()
                .backendId(m_storageDriver->id())
                .imageId(imageId)
                .add("image_generation", generation)
                .add("stop_generation", stopGeneration);
            return error;
        }
        ImageProjection projection(current, offset, length);
        for (;;) {
            if (generationOf(*current) < stopGeneration) break;
            bool const more = projection.push_back(current);
            if (!more || current->foreign()) break;
            UUID const parent = current->parentId();
            if (parent == UUID::null) break;
            if (visitor) visitor(parent);
            auto next = image(parent);
            if (!next) return next.error();
            current = *next;
        }
        if (current->foreign()) projection.foreignFile = foreignFileOf(*current);
        return projection;
    } catch (...) {
        return lippincott();
    }
}

ex::expected<ImageProjection> Backend::extendImageProjection(ImageProjection& projection,
                                                             std::shared_ptr<Image> image, UUID const& stopId,
                                                             Visitor const& visitor) {
    try {
        if (projection.startId == stopId) return projection;
        for (;;) {
            if (image->foreign()) {
                projection.foreignFile = foreignFileOf(*image);
                // A foreign start image is not pushed, but the reads find it as their start.
                if (image->id() == projection.startId) projection.imageSet->emplace(image->id(), image);
                break;
            }
            if (!projection.push_back(image)) break;
            UUID const parent = projection.nextParentId;
            if (parent == stopId) break;
            if (parent == UUID::null) {
                Error error = failure(proto::errc::IMAGE_NOT_FOUND, "ImageProjection did not find image with stop ID.");
                error.details()
                    .backendId(m_storageDriver->id())
                    .add("projection_start_id", projection.startId)
                    .add("projection_stop_id", stopId)
                    .parentId(parent);
                return error;
            }
            if (visitor) visitor(parent);
            auto next = this->image(parent);
            if (!next) return next.error();
            image = *next;
        }
        return projection;
    } catch (...) {
        return lippincott();
    }
}

std::pair<std::vector<std::shared_ptr<Image>>, bool> Backend::objectProjection(ImageProjection const& projection,
                                                                               std::int64_t offset) {
    auto const& start = startImage(projection);
    if (start->foreign()) return {{}, true};
    std::int64_t const objectSize = start->objectSize();
    std::int64_t const blockSize = start->blockSize();
    if (blockSize > 0 && objectSize / blockSize == 1) {
        auto image = projection.at(offset);
        if (!image) return {{}, true};
        return {{image}, false};
    }
    std::vector<std::shared_ptr<Image>> result;
    Image::IntervalSet uncovered;
    uncovered.insert(Image::Interval::right_open(offset, offset + objectSize));
    for (auto it = projection.images(); it != ImageProjection::end() && !uncovered.empty(); ++it) {
        auto const lower = boost::icl::first(*uncovered.begin());
        auto const upper = boost::icl::last_next(*uncovered.rbegin());
        auto extents = (*it)->getExtentsInInterval(Image::Interval::right_open(lower, upper));
        if (extents.empty()) continue;
        uncovered -= extents;
        result.push_back(*it);
    }
    return {std::move(result), !uncovered.empty()};
}

void Backend::readObjectProjection(ImageProjection const& projection, Object& object, std::uint64_t mask,
                                   BufferCallback const& buffer, DoneCallback const& done) {
    readObject(*this, m_readAheads->repointing, projection, object, mask, buffer, done, nullptr);
}

void Backend::readFragment(ImageProjection const& projection, std::int64_t offset, gsl::span<char> destination,
                           BadBlocks& badBlocks) {
    auto const& start = startImage(projection);
    std::int64_t const b = start->blockSize();
    std::int64_t const s = start->objectSize();
    auto const length = static_cast<std::int64_t>(destination.size());
    if (length == 0) return;
    std::int64_t const r = offset % s;
    if (offset < 0 || b <= 0 || r + length > s) {
        Error error = failure(proto::errc::BAD_PARAMETER, "Fragment crosses an object boundary.");
        error.details().backendId(m_storageDriver->id()).imageId(start->id()).offset(offset).length(length);
        throw error;
    }
    std::int64_t const first = r / b;
    std::int64_t const skip = r % b;
    std::int64_t const last = (r + length - 1) / b;
    std::int64_t const tail = (r + length) % b;

    bool const headScratch = skip != 0 || (first == last && tail != 0);
    bool const tailScratch = last != first && tail != 0;
    std::string head(headScratch ? static_cast<std::size_t>(b) : 0, '\0');
    std::string tailBuffer(tailScratch ? static_cast<std::size_t>(b) : 0, '\0');

    Object object(*start, offset / s);
    Object const* source = &object;
    auto buffer = [&](Object& from, std::int32_t i, std::shared_ptr<Image> const&) -> gsl::span<char> {
        source = &from;
        if (i == first && headScratch) return {head.data(), head.size()};
        if (i == last && tailScratch) return {tailBuffer.data(), tailBuffer.size()};
        return destination.subspan(static_cast<std::size_t>((i - first) * b - skip), static_cast<std::size_t>(b));
    };
    auto done = [&](std::int32_t i) {
        auto const& block = object.blocks[static_cast<std::size_t>(i)];
        if (block.corrupt) appendBadBlock(badBlocks, block, b, source->blocks[static_cast<std::size_t>(i)].hash);
    };
    readObjectProjection(projection, object, blockRange(first, last), buffer, done);

    if (first != last) {
        if (skip != 0) std::memcpy(destination.data(), head.data() + skip, static_cast<std::size_t>(b - skip));
        if (tail != 0) {
            std::memcpy(destination.data() + length - tail, tailBuffer.data(), static_cast<std::size_t>(tail));
        }
    } else if (skip != 0 || tail != 0) {
        std::memcpy(destination.data(), head.data() + skip, static_cast<std::size_t>(length));
    }
}

ex::expected<std::int64_t> Backend::readExtent(ImageProjection const& projection, std::int64_t offset,
                                               gsl::span<char> destination, BadBlocks& badBlocks) {
    auto const& start = startImage(projection);
    if (!readable(*start, offset, static_cast<std::int64_t>(destination.size())))
        return notReadable(m_storageDriver->id(), *start, offset, static_cast<std::int64_t>(destination.size()));
    if (offset < 0) {
        Error error = failure(proto::errc::BAD_PARAMETER, "Invalid image offset.");
        error.details().backendId(m_storageDriver->id()).imageId(start->id()).offset(offset);
        return error;
    }
    start->setIOTime();
    if (start->foreign()) {
        try {
            return readForeignStart(projection, offset, destination);
        } catch (...) {
            return lippincott();
        }
    }
    try {
        std::int64_t const s = start->objectSize();
        std::int64_t const b = start->blockSize();
        auto const size = static_cast<std::int64_t>(destination.size());
        std::int64_t const end = offset + size;
        std::int64_t pos = offset;
        if (pos % s != 0) {
            std::int64_t const n = std::min(s - pos % s, end - pos);
            readFragment(projection, pos, destination.first(static_cast<std::size_t>(n)), badBlocks);
            pos += n;
        }
        std::uint64_t const mask = start->blockMask();
        // Objects of one block stay on the plain path. An unfinished image reads nothing ahead:
        // its objects above the resume offset are not stored yet, and a read parked for them
        // would outlive their store.
        bool const readsAhead = start->immutable() && b > 0 && s / b > 1 && s <= kReadAheadBytes;
        if (b > 0 && s == b && end - pos >= 2 * s) {
            // Objects of one block (the block store) are read and decoded side by side: one at
            // a time, a reader gets no more than one core's worth of deciphering. Each goes to
            // its own part of the destination; bad blocks are reported in order afterwards.
            std::int64_t const count = (end - pos) / s;
            struct Bad {
                bool corrupt = false;
                Object::Block block;
                std::string hash;
            };
            std::vector<Bad> bad(static_cast<std::size_t>(count));
            runBlocks(static_cast<std::size_t>(count), [&](std::size_t k) {
                std::int64_t const at = pos + static_cast<std::int64_t>(k) * s;
                Object object(*start, at / s);
                Object const* source = &object;
                auto const base = static_cast<std::size_t>(at - offset);
                auto buffer = [&](Object& from, std::int32_t i, std::shared_ptr<Image> const&) -> gsl::span<char> {
                    source = &from;
                    return destination.subspan(base + static_cast<std::size_t>(i * b), static_cast<std::size_t>(b));
                };
                auto done = [&](std::int32_t i) {
                    auto const& block = object.blocks[static_cast<std::size_t>(i)];
                    if (!block.corrupt) return;
                    auto& slot = bad[k];
                    slot.corrupt = true;
                    slot.block.index = block.index;
                    slot.hash = source->blocks[static_cast<std::size_t>(i)].hash;
                };
                readObject(*this, m_readAheads->repointing, projection, object, mask, buffer, done, nullptr);
            });
            for (auto const& slot : bad) {
                if (slot.corrupt) appendBadBlock(badBlocks, slot.block, b, slot.hash);
            }
            pos += count * s;
        }
        while (end - pos >= s) {
            // A sequential reader has the next whole objects read on the pool while this one
            // decodes, and while it deals with what it got when they are for its next calls.
            bool sequential = false;
            auto current = readsAhead ? m_readAheads->take(start, pos / s, sequential) : nullptr;
            for (std::int64_t k = 1; readsAhead && k <= kReadAheadDepth; ++k) {
                std::int64_t const at = pos + k * s;
                if (end - at < s && !(sequential && at + s <= start->size())) break;
                if (m_readAheads->has(start, at / s)) continue;
                if (auto ahead = readAhead(*this, m_readAheads->repointing, projection, start, at, mask)) {
                    m_readAheads->park(std::move(ahead));
                }
            }
            Object object(*start, pos / s);
            Object const* source = &object;
            auto const base = static_cast<std::size_t>(pos - offset);
            auto buffer = [&](Object& from, std::int32_t i, std::shared_ptr<Image> const&) -> gsl::span<char> {
                source = &from;
                return destination.subspan(base + static_cast<std::size_t>(i * b), static_cast<std::size_t>(b));
            };
            auto done = [&](std::int32_t i) {
                auto const& block = object.blocks[static_cast<std::size_t>(i)];
                if (block.corrupt) {
                    appendBadBlock(badBlocks, block, b, source->blocks[static_cast<std::size_t>(i)].hash);
                }
            };
            readObject(*this, m_readAheads->repointing, projection, object, mask, buffer, done, current.get());
            pos += s;
        }
        if (pos < end) {
            readFragment(projection, pos, destination.subspan(static_cast<std::size_t>(pos - offset)), badBlocks);
        }
        return size;
    } catch (...) {
        return lippincott();
    }
}

ex::expected<std::int64_t> Backend::read(ImageProjection const& projection, std::int64_t& offset,
                                         gsl::span<char> destination, BadBlocks& badBlocks) {
    auto const& start = startImage(projection);
    if (!readable(*start, offset, static_cast<std::int64_t>(destination.size())))
        return notReadable(m_storageDriver->id(), *start, offset, static_cast<std::int64_t>(destination.size()));
    if (offset < 0) {
        Error error = failure(proto::errc::BAD_PARAMETER, "Invalid image offset.");
        error.details().backendId(m_storageDriver->id()).imageId(start->id()).offset(offset);
        return error;
    }
    badBlocks.Clear();
    if (destination.empty()) return 0;
    if (start->foreign()) {
        try {
            // The volume's own end bounds the read; the projection's window holds it.
            std::int64_t len = static_cast<std::int64_t>(destination.size());
            std::int64_t const end = projection.uncovered.empty() ? 0 : projection.uncovered.rbegin()->upper();
            len = std::max<std::int64_t>(0, std::min(len, end - offset));
            if (len == 0) return 0;
            return readForeignStart(projection, offset, destination.first(static_cast<std::size_t>(len)));
        } catch (...) {
            return lippincott();
        }
    }
    try {
        std::int64_t cur = offset;
        std::int64_t total = 0;
        auto window = static_cast<std::int64_t>(destination.size());
        do {
            std::int64_t len = offset + window - cur;
            bool const data = projection.findNextExtent(cur, len);
            if (len == 0) return total;
            if (!data) {
                // Reading stops at the first hole after data; a leading hole moves the offset.
                if (total > 0) return total;
                offset += len;
                if (len >= window) return 0;
                window -= len;
                cur += len;
            } else {
                std::int64_t const n = std::min(len, window - total);
                auto got = readExtent(projection, offset + total,
                                      destination.subspan(static_cast<std::size_t>(total), static_cast<std::size_t>(n)),
                                      badBlocks);
                if (!got) return got.error();
                total += *got;
                cur += *got;
            }
        } while (cur < offset + window);
        return total;
    } catch (...) {
        return lippincott();
    }
}

ex::expected<void> Backend::readBlocks(ImageProjection const& projection, std::int64_t offset, std::int64_t length,
                                       bool decoded, BlockCallback const& deliver) {
    auto const& start = startImage(projection);
    if (!start->immutable()) return notReadable(m_storageDriver->id(), *start);
    std::int64_t const b = start->blockSize();
    if (offset < 0 || b <= 0 || offset % b != 0 || length % b != 0) {
        Error error = failure(proto::errc::BAD_PARAMETER, "Invalid alignment.");
        error.details().backendId(m_storageDriver->id()).imageId(start->id()).offset(offset);
        return error;
    }
    try {
        std::int64_t const s = start->objectSize();
        std::int64_t const end = offset + length;
        std::vector<proto::storage::Block> messages(static_cast<std::size_t>(std::min<std::int64_t>(s / b, 64)));
        auto buffer = [&](Object& from, std::int32_t i, std::shared_ptr<Image> const& image) -> gsl::span<char> {
            auto& message = messages[static_cast<std::size_t>(i)];
            auto& block = from.blocks[static_cast<std::size_t>(i)];
            message.set_offset(block.index * b);
            switch (block.type) {
            case 1: {
                auto* data = message.mutable_data();
                data->set_hash(block.hash);
                data->set_corrupt(block.corrupt);
                auto* encoding = data->mutable_encoding();
                if (decoded || !image) {
                    encoding->set_cipher(proto::storageencryption::NULL_CIPHER);
                    encoding->set_compression(proto::storageencoding::COMPRESS_OFF);
                    auto* bytes = data->mutable_data();
                    bytes->resize(static_cast<std::size_t>(b));
                    return {bytes->data(), bytes->size()};
                }
                encoding->set_cipher(static_cast<proto::storageencryption::CipherSuite>(block.cipher));
                encoding->set_compression(static_cast<proto::storageencoding::Compression>(block.compression));
                auto const key = image->key(block);
                encoding->set_unwrapped_image_key(std::string(key.key.data(), key.key.size()));
                data->set_data(std::move(block.data));
                return {};
            }
            case 2:
                message.mutable_trim();
                return {};
            case 3:
                message.mutable_zero();
                return {};
            default:
                return {};
            }
        };
        Object* current = nullptr;
        auto done = [&](std::int32_t i) {
            auto const& block = current->blocks[static_cast<std::size_t>(i)];
            if (block.type == 1 && block.corrupt) {
                messages[static_cast<std::size_t>(i)].mutable_data()->set_corrupt(true);
            }
        };
        while (offset < end) {
            std::int64_t len = end - offset;
            // Holes over a foreign volume are delivered from it.
            if (!projection.findNextExtent(offset, len) && !projection.foreignFile) {
                if (len == 0) return {};
                offset += len;
                continue;
            }
            std::int64_t const o = offset - offset % s;
            std::int64_t const e = std::min(o + s, end);
            std::uint64_t const mask = blockRange((offset - o) / b, (e - o - 1) / b);
            for (auto& message : messages) message.Clear();
            Object object(*start, o / s);
            current = &object;
            readObjectProjection(projection, object, mask, buffer, done);
            for (auto& message : messages) {
                if (message.block_case() != proto::storage::Block::BLOCK_NOT_SET) deliver(message);
            }
            offset = e;
        }
        return {};
    } catch (...) {
        return lippincott();
    }
}

ex::expected<proto::storage::ListExtentsResponse> Backend::listExtents(ImageProjection const& projection,
                                                                       std::int64_t offset, std::int64_t length) {
    proto::storage::ListExtentsResponse response;
    forEachExtent(projection, offset, length, [&](std::int64_t at, std::int64_t len) {
        auto* extent = response.add_extents();
        extent->set_offset(at);
        extent->set_length(len);
    });
    return response;
}

void Backend::forEachExtent(ImageProjection const& projection, std::int64_t offset, std::int64_t length,
                            std::function<void(std::int64_t offset, std::int64_t length)> const& visit) {
    std::int64_t cur = offset;
    std::int64_t len = 1;
    while (cur < offset + length && len > 0) {
        len = offset + length - cur;
        if (projection.findNextExtent(cur, len)) visit(cur, len);
        cur += len;
    }
}

void Backend::invalidate(ImageProjection const& projection) {
    std::vector<UUID> ids;
    std::set<Image const*> images;
    for (auto it = projection.images(); it != ImageProjection::end(); ++it) {
        ids.push_back((*it)->id());
        images.insert((*it).get());
    }
    m_readAheads->forget(images);
    for (auto const& id : ids) m_imageCache->invalidate(id);
}

}  // namespace zorv::storage
