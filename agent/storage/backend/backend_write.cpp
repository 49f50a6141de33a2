// Creating and resuming images, taking data into them, and encoding, storing and finishing
// the objects the writer leaves behind.
//
// Keys and nonces: the GCM suite derives a block's key from the image key (and the block's
// position) and uses the block index as the nonce. Enciphering other bytes at a block index
// that the current image key already enciphered would reuse a (key, nonce) pair, which gives
// away the XOR of the two plaintexts and the tag key. Whenever the writer may go back over
// block indexes it enciphered before (a resumed writer, a rewrite below the furthest object
// enciphered, a block deciphered under the current key to be encoded again), new blocks take
// a fresh data key first; the image's key list keeps the old ones for what was stored.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/crypto/ciphersuite.h"
#include "common/crypto/compression.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage/backend/backend.h"
#include "storage/backend/blockpool.h"
#include "storage/backend/consolidationmanager.h"
#include "storage/backend/keptimages.h"
#include "storage/engine/cipherutils.h"
#include "vfs.pb.h"

namespace zorv::storage {

namespace {

constexpr std::int32_t kNoCompression = proto::storageencoding::COMPRESS_OFF;
constexpr std::int32_t kNullCipher = 1;  // NULL_CIPHER
// A batch of smaller objects is encoded, and stored, once it holds this many blocks: enough to
// spread over the pool, few enough that storing one overlaps taking in the next. The image's
// write-behind holds four such batches, or one large object, behind the one being stored.
constexpr std::size_t kBatchBlocks = 16;
static_assert(WriteBehind::kBlocksAhead >= kBatchBlocks);
// Blocks one thread encodes at least: batches encode side by side, so a batch need not wake
// a worker for every block (a small batch then encodes on fewer threads, a large object on
// as many as the pool has).
constexpr std::size_t kBlocksPerEncoder = 4;

Error badParameter(std::string const& message, source_location where = source_location::current()) {
    return Error(make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR, where);
}

bool isDirty(Object const& object) {
    return std::any_of(object.blocks.begin(), object.blocks.end(), [](auto const& block) { return block.type != 0; });
}

bool allZero(char const* bytes, std::size_t n) {
    return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

gsl::span<gsl::byte> bytesOf(std::string& data) {
    return {reinterpret_cast<gsl::byte*>(data.data()), data.size()};
}

// The bytes of one write call: contiguous, or in the pieces a message arrived in. `at` gives
// n contiguous bytes from `from` on (copied into `scratch` only when they span pieces);
// `assign` sets a block's buffer to them with one copy.
struct ContiguousBytes {
    gsl::span<char const> data;
    std::int64_t size() const { return static_cast<std::int64_t>(data.size()); }
    char const* at(std::size_t from, std::size_t, std::string&) const { return data.data() + from; }
    void assign(std::string& out, std::size_t from, std::size_t n) const { out.assign(data.data() + from, n); }
};

class PieceBytes {
public:
    explicit PieceBytes(gsl::span<std::string_view const> pieces) : m_pieces(pieces) {
        m_starts.reserve(pieces.size() + 1);
        std::size_t start = 0;
        for (auto const piece : pieces) {
            m_starts.push_back(start);
            start += piece.size();
        }
        m_starts.push_back(start);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(m_starts.back()); }
    char const* at(std::size_t from, std::size_t n, std::string& scratch) const {
        if (n == 0) return scratch.data();
        std::size_t k = piece(from);
        std::size_t const inPiece = from - m_starts[k];
        if (n <= m_pieces[k].size() - inPiece) return m_pieces[k].data() + inPiece;
        assign(scratch, from, n);
        return scratch.data();
    }
    void assign(std::string& out, std::size_t from, std::size_t n) const {
        if (n == 0) {
            out.clear();
            return;
        }
        std::size_t k = piece(from);
        std::size_t inPiece = from - m_starts[k];
        if (n <= m_pieces[k].size() - inPiece) {
            out.assign(m_pieces[k].data() + inPiece, n);
            return;
        }
        out.clear();
        out.reserve(n);
        while (n > 0) {
            std::size_t const run = std::min(n, m_pieces[k].size() - inPiece);
            out.append(m_pieces[k].data() + inPiece, run);
            n -= run;
            inPiece = 0;
            ++k;
        }
    }

private:
    // The piece that holds byte `from` (from < size()).
    std::size_t piece(std::size_t from) const {
        auto const next = std::upper_bound(m_starts.begin(), m_starts.end(), from);
        auto k = static_cast<std::size_t>(next - m_starts.begin()) - 1;
        // Empty pieces start where the next one does: pass over them.
        while (m_pieces[k].empty()) ++k;
        return k;
    }

    gsl::span<std::string_view const> m_pieces;
    std::vector<std::size_t> m_starts;
};

// One batch handed to the write-behind; its encoding ends (or is dropped) before its objects go.
struct EncodingBatch {
    Backend::ObjectBatch objects;
    std::unique_ptr<PooledJob> encoding;
};

// A store behind an earlier call failed: this call reports that error, as the call that handed
// the store on would have. A failed store may abort the image before its error is recorded, so
// for an image no longer writable the stores under way end first.
void throwStoreFailure(Image const& image) {
    auto* writing = image.writeStateNoThrow();
    if (!writing) return;
    auto failed = writing->behind->failure();
    if (!failed && !image.writable()) failed = writing->behind->settle();
    if (failed) std::rethrow_exception(failed);
}

// In a write call's handler: a failed store behind the writer may abort the image while the
// call runs, which the call sees as "not writable"; the store's own error is what it reports.
Error storeFailureOr(Image const& image) {
    if (!image.writable()) {
        try {
            throwStoreFailure(image);
        } catch (...) {
            return lippincott();
        }
    }
    return lippincott();
}

Image::Interval wholeBlock(std::int64_t blockSize) { return Image::Interval::right_open(0, blockSize); }

// New blocks of the image take a fresh data key from here on (see the note at the top).
void takeFreshDataKey(encryption::CipherUtils& cipherUtils, Image& image) {
    auto suite = image.cipherSuite();
    if (!suite || !suite->supportsEncryption()) return;
    auto key = cipherUtils.generateDataKey();
    if (!key) throw key.error();
    auto index = image.addKey(*key);
    if (!index) throw Error(make_error_code(proto::errc::STORAGE_ENCRYPTION_ERROR), "Failed to add a data key",
                            proto::Error::SEV_ERROR);
    image.setCurrentKeyIndex(*index);
    if (auto* state = image.writeStateNoThrow()) state->encipheredEnd = 0;
}

// Brings an encoded block back to one block of plain bytes.
void decodeToPlain(encryption::CipherUtils& cipherUtils, Image& image, Object::Block& block) {
    if (block.cipher != kNullCipher) {
        auto const keyIndex = block.keyIndex;
        auto const key = image.key(keyIndex);
        auto deciphered = image.cipherSuite()->decryptBlock(key.key, static_cast<std::uint64_t>(block.index),
                                                            bytesOf(block.data), block.hash);
        if (!deciphered) throw deciphered.error();
        block.hash.clear();
        block.cipher = kNullCipher;
        // The bytes are enciphered again at the same block index, most likely in another form.
        if (keyIndex && keyIndex == image.currentKeyIndex()) takeFreshDataKey(cipherUtils, image);
    }
    auto const blockSize = static_cast<std::size_t>(image.blockSize());
    if (block.data.size() != blockSize) {
        std::string plain(blockSize, '\0');
        decompressBlock(gsl::span<char const>(block.data.data(), block.data.size()),
                        gsl::span<char>(plain.data(), plain.size()),
                        static_cast<proto::storageencoding::Compression>(block.compression), block.index);
        block.data = std::move(plain);
    }
    block.compression = kNoCompression;
}

}  // namespace

// ---- creating an image

ex::expected<std::shared_ptr<Image>> Backend::createImage(proto::storage::Image const& message,
                                                          std::optional<crypt::SymmetricKey> key,
                                                          CreateImageOptions options) {
    UUID const id(message.id());
    UUID const requestedParent = message.has_parent_id() ? UUID(message.parent_id()) : UUID::null;
    auto fail = [&](proto::errc code, std::string const& text, source_location where = source_location::current()) {
        Error error(make_error_code(code), text, proto::Error::SEV_ERROR, where);
        error.details().backendId(m_storageDriver->id()).imageId(id);
        return error;
    };
    try {
        if (message.size() < 0) return fail(proto::errc::BAD_PARAMETER, "Invalid image size.");
        // Refused before anything changes: a foreign image opens whatever its base names.
        if (message.has_foreign() && !options.allowForeign) {
            return fail(proto::errc::BAD_PARAMETER, "Foreign images are refused for this caller.");
        }

        // A sign of its writer's life, before the pruning below collects what waits too long.
        if (options.writerId) kept::renewed(m_storageDriver->id(), *options.writerId);

        if (auto cached = m_imageCache->cachedImage(id)) {
            std::lock_guard lock(cached->finishMutex);
            // An unfinished image is its own set's and volume's: a request that names another
            // neither resumes it nor replaces it (an image id is no secret between agents).
            if (cached->writable()) {
                UUID const volumeId = message.has_volume_id() ? UUID(message.volume_id()) : UUID::null;
                auto const endpoint = cached->endpointId();
                bool const otherSet = options.endpointId && endpoint && *endpoint != *options.endpointId;
                if (otherSet || cached->info().volumeId != volumeId) {
                    Error error = fail(proto::errc::IMAGE_NOT_WRITABLE,
                                       "The unfinished image belongs to another set or volume.");
                    error.details()["endpoint_id"] = to_string(options.endpointId.value_or(UUID::null));
                    error.details()["volume_id"] = to_string(volumeId);
                    return error;
                }
                // Resumed at its offset for a Create of another size, the image would take another
                // file's bytes above what it stored: only its own writer, asking for its size, goes on.
                if (cached->size() != message.size()) {
                    return fail(proto::errc::BAD_PARAMETER,
                                "Image " + to_string(id) + " is unfinished with " + std::to_string(cached->size()) +
                                    " bytes; this Create asks for " + std::to_string(message.size()));
                }
            }
            // The resume offset is what is stored: the stores behind the old writer land first,
            // and so do the object writes they queued in the driver, which would otherwise move
            // the resume offset past what this answers once they land. One that failed stays the
            // old writer's; the new one goes on from what was stored.
            auto* writing = cached->writeStateNoThrow();
            if (writing) (void)writing->settleStores();
            if (cached->writable() && cached->parentId() == requestedParent) {
                if (key && !cached->matchesImageKey(*key)) {
                    return fail(proto::errc::BAD_PARAMETER, "Inconsistent encryption keys for resume.");
                }
                log::impl(6, false, "Resuming image", "backend_id", to_string(m_storageDriver->id()), "image_id",
                          to_string(id), "parent_id", to_string(requestedParent));
                if (writing) writing->behind->clearFailure();
                cached->writeState().resume();
                cached->setWriterId(options.writerId);
                // Objects from the resume offset on may have been stored before, with other bytes.
                takeFreshDataKey(*m_cipherUtils, *cached);
                if (options.resumed) *options.resumed = true;
                return cached;
            }
        }

        (void)cancelWritableImage(id);

        auto exists = readableImageExists(id);
        if (exists && *exists) {
            // What a writer run again asks first: an image kept for its point stays longer.
            kept::touched(m_storageDriver->id(), id, options.writerId);
            return fail(proto::errc::EXISTS, "Image already exists.");
        }

        if (message.has_foreign()) {
            proto::vfs::Volume volume;
            if (!message.foreign().UnpackTo(&volume)) {
                return fail(proto::errc::BAD_PARAMETER, "Unparsable foreign image base.");
            }
            log::impl(6, false, "Creating foreign image", "image_id", to_string(id), "generation",
                      message.generation());
            auto made = m_storageDriver->createImage(ImageInfo::makeForeign(id, message.generation(), volume));
            if (!made) return made.error();
            auto saved = m_storageDriver->saveImage((*made)->info());
            if (!saved) return saved.error();
            return m_imageCache->cacheInsert(std::move(*made));
        }

        std::int64_t generation = message.generation();
        std::int32_t blockSize = message.block_size();
        std::shared_ptr<Image> parent;
        if (requestedParent != UUID::null) {
            auto loaded = image(requestedParent);
            if (!loaded) return loaded.error();
            parent = *loaded;
            if (linearOnlyChains()) {
                auto linear = linearizeChain(parent);
                if (!linear) return linear.error();
                parent = *linear;
                log::impl(6, false, "Linearized chain", "image_id", to_string(id), "requested_id",
                          to_string(requestedParent), "parent_id", to_string(parent ? parent->id() : UUID::null));
            }
            generation = 0;
            if (parent) {
                generation = parent->info().generation + 1;
                bool const foreignParent = parent->foreign();
                if (!foreignParent && !parent->immutable()) {
                    Error error = fail(proto::errc::IMAGE_NOT_READABLE, "Parent image is not in a readable state");
                    error.details().parentId(parent->id()).imageState(parent->state());
                    return error;
                }
                if (!foreignParent) blockSize = parent->blockSize();
            }
        }

        m_imageCache->prune();

        UUID const parentId = parent ? parent->id() : UUID::null;
        UUID const volumeId = message.has_volume_id() ? UUID(message.volume_id()) : UUID::null;
        auto info = ImageInfo::makeWritable(id, generation, parentId, volumeId, message.size(), blockSize);
        info.attributes = message.attributes();
        if (key) {
            if (!key->key.empty()) {
                // The driver wraps the raw key under this repository's data key; a wrapped form
                // made elsewhere would not unwrap here once the image is loaded again.
                info.imageKey.key = key->key;
            } else if (!key->wrapped.empty()) {
                auto raw = m_cipherUtils->dataKeyUnwrap(key->wrapped);
                if (!raw) {
                    return fail(proto::errc::BAD_PARAMETER,
                                "The image key does not unwrap with this repository's data key.");
                }
                info.imageKey = crypt::SymmetricKey{std::move(*raw), key->wrapped};
            }
        }

        log::impl(6, false, "Creating image", "backend_id", to_string(m_storageDriver->id()), "image_id",
                  to_string(id), "parent_id", to_string(parentId));
        bool const keyGiven = key.has_value();
        auto made = m_storageDriver->createImage(std::move(info));
        if (!made) return made.error();
        // A key handed in may be handed to other images too (a caller reusing one key, an
        // abandoned image made again under its id); blocks this writer enciphers take a key
        // of their own, so no two images ever share a (key, block index) pair. The given key
        // stays at its index for the blocks that arrive enciphered under it.
        if (keyGiven) takeFreshDataKey(*m_cipherUtils, **made);
        if (options.endpointId) (*made)->setEndpointId(*options.endpointId);
        (*made)->setWriterId(options.writerId);
        if (parent) parent->addImageDep(id);
        return m_imageCache->cacheInsert(std::move(*made));
    } catch (...) {
        return lippincott();
    }
}

// ---- taking data

void Backend::nextObject(std::shared_ptr<Image> const& image, std::int64_t offset, PendingObjects& pending) {
    finishObject(image, offset, pending);
    auto& state = image->writeState();
    std::int64_t const index = offset / image->objectSize();
    if ((!state.object || state.object->index != index) && offset < image->size()) {
        state.object = std::make_unique<Object>(*image, index);
    }
}

ex::expected<std::int64_t> Backend::write(std::shared_ptr<Image> const& image, std::int64_t offset,
                                          gsl::span<char const> data, bool differential, Hashes const& hashes,
                                          BadBlocks const& badBlocks) {
    return writeFrom(image, offset, ContiguousBytes{data}, differential, hashes, badBlocks);
}

ex::expected<std::int64_t> Backend::write(std::shared_ptr<Image> const& image, std::int64_t offset,
                                          gsl::span<std::string_view const> pieces, bool differential,
                                          Hashes const& hashes, BadBlocks const& badBlocks) {
    return writeFrom(image, offset, PieceBytes(pieces), differential, hashes, badBlocks);
}

template <typename Source>
ex::expected<std::int64_t> Backend::writeFrom(std::shared_ptr<Image> const& image, std::int64_t offset,
                                              Source const& data, bool differential, Hashes const& hashes,
                                              BadBlocks const& badBlocks) {
    try {
        throwStoreFailure(*image);
        auto& state = image->writeState();
        auto const len = data.size();
        std::int64_t const B = image->blockSize();
        std::int64_t const O = image->objectSize();
        std::int64_t const resumeOffset = state.appendOffset();
        if (offset < resumeOffset) {
            Error error = badParameter("Images are append only.");
            error.details().imageId(image->id()).offset(offset).resumeOffset(resumeOffset);
            return error;
        }
        if (offset < 0 || offset + len > (image->size() + B - 1) / B * B) {
            Error error = badParameter("Offset not within range.");
            error.details().imageId(image->id()).offset(offset).length(len).size(image->size());
            return error;
        }
        if ((offset % B != 0 || len % B != 0) && (!hashes.empty() || !badBlocks.empty())) {
            Error error = badParameter("Writes must be block-aligned to pass block metadata.");
            error.details().imageId(image->id()).offset(offset).length(len);
            return error;
        }
        // Nothing to take; an empty write must not turn a block into data.
        if (len == 0) return 0;
        if (differential && image->parentId() == UUID::null) differential = false;

        std::int64_t const first = offset % O;
        std::int64_t objectStart = offset - first;
        std::int64_t const objects = (first + len - 1 + O) / O;
        PendingObjects pending;
        // A block's bytes when they span two pieces of the source.
        std::string spanning;
        try {
            for (std::int64_t k = 0; k < objects; ++k) {
                nextObject(image, objectStart, pending);
                Object* object = state.object.get();
                if (!object) break;
                if (differential && !object->sparsenessFilled) {
                    fillObjectSparseness(image, *object);
                    object->sparsenessFilled = true;
                }
                std::int64_t const base = objectStart;
                objectStart += O;
                state.setExpectedOffset(std::min(offset + len, objectStart));

                std::int64_t const firstBlock = k == 0 ? first / B : 0;
                std::int64_t const endBlock = std::min(O, first + len - 1 + B - k * O) / B;
                for (std::int64_t p = firstBlock; p < endBlock; ++p) {
                    std::int64_t const blockStart = base + p * B;
                    auto& block = object->blocks[static_cast<std::size_t>(p)];
                    bool const corruptNow = std::any_of(badBlocks.begin(), badBlocks.end(),
                                                        [&](auto const& bad) { return bad.offset() == blockStart; });
                    std::int64_t const dataStart = std::max(offset, blockStart);
                    std::int64_t const dataEnd = std::min(offset + len, blockStart + B);
                    auto const n = static_cast<std::size_t>(dataEnd - dataStart);
                    auto const inBlock = static_cast<std::size_t>(dataStart - blockStart);
                    auto const from = static_cast<std::size_t>(dataStart - offset);
                    std::int64_t const h = (dataStart - offset) / B;
                    if (h < hashes.size()) block.hash = hashes[static_cast<int>(h)];

                    // A block that writeBlock took whole is known in full: partial bytes go over it,
                    // not over the ancestors' bytes.
                    if (block.type != 0 && block.written.empty() && !block.filled) {
                        if (block.type == 1) {
                            decodeToPlain(*m_cipherUtils, *image, block);
                        } else {
                            block.data.assign(static_cast<std::size_t>(B), '\0');
                        }
                        block.written += wholeBlock(B);
                    }

                    if (differential) {
                        char const* bytes = data.at(from, n, spanning);
                        if (block.type == 1 && !block.corrupt && block.data.size() >= inBlock + n &&
                            std::memcmp(block.data.data() + inBlock, bytes, n) == 0) {
                            continue;
                        }
                        if (block.type == 3 && allZero(bytes, n)) continue;
                    }
                    if (inBlock == 0 && n == static_cast<std::size_t>(B)) {
                        // A whole block: nothing of what it held stays, so nothing to clear first.
                        data.assign(block.data, from, n);
                    } else {
                        block.data.resize(static_cast<std::size_t>(B), '\0');
                        std::memcpy(block.data.data() + inBlock, data.at(from, n, spanning), n);
                    }
                    block.corrupt = block.corrupt || corruptNow;
                    block.type = 1;
                    block.filled = false;
                    block.written += object->sparsenessFilled
                                         ? wholeBlock(B)
                                         : Image::Interval::right_open(static_cast<std::int64_t>(inBlock),
                                                                       static_cast<std::int64_t>(inBlock + n));
                }
            }
            finishObject(image, offset + len, pending);
            flushObjects(image, pending);
        } catch (...) {
            flushBeforeThrowing(image, pending);
            throw;
        }
        return len;
    } catch (...) {
        return storeFailureOr(*image);
    }
}

ex::expected<std::int64_t> Backend::write(std::shared_ptr<Image> const& image, proto::storage::ExtentData& extent,
                                          bool differential) {
    return write(image, extent.offset(), gsl::span<char const>(extent.data().data(), extent.data().size()),
                 differential, extent.hashes(), extent.bad_blocks());
}

ex::expected<void> Backend::writeBlock(std::shared_ptr<Image> const& image, proto::storage::Block const& message) {
    PendingObjects pending;
    try {
        throwStoreFailure(*image);
        auto& state = image->writeState();
        std::int64_t const B = image->blockSize();
        std::int64_t const O = image->objectSize();
        std::int64_t const offset = message.offset();
        std::int64_t const resumeOffset = state.appendOffset();
        if (offset < resumeOffset) {
            Error error = badParameter("Images are append only.");
            error.details().imageId(image->id()).offset(offset).resumeOffset(resumeOffset);
            return error;
        }
        if (offset < 0 || offset + B > (image->size() + B - 1) / B * B) {
            Error error = badParameter("Offset not within range.");
            error.details().imageId(image->id()).offset(offset).length(B).size(image->size());
            return error;
        }
        if (offset % B != 0) {
            Error error = badParameter("Block writes must be block-aligned.");
            error.details().imageId(image->id()).offset(offset).length(B);
            return error;
        }
        nextObject(image, offset - offset % O, pending);
        auto& target = state.object->blocks[static_cast<std::size_t>((offset % O) / B)];

        // Whatever the block held before is replaced whole: no stale bytes, no completion from
        // the ancestors, and nothing that could be dropped as the ancestors' own.
        auto replace = [&](std::int32_t type) {
            target.type = type;
            target.filled = false;
            target.written.clear();
            std::string().swap(target.data);
        };
        switch (message.block_case()) {
        case proto::storage::Block::kSparse: replace(0); break;
        case proto::storage::Block::kTrim: replace(2); break;
        case proto::storage::Block::kZero: replace(3); break;
        case proto::storage::Block::kData: {
            auto const& block = message.data();
            auto const& encoding = block.encoding();
            auto suite = image->cipherSuite();
            if (encoding.cipher() == 0) throw badParameter("Encryption algorithm must be specified.");
            crypt::SymmetricKey key;
            if (encoding.cipher() != kNullCipher) {
                if (encoding.cipher() != suite->toProto()) {
                    throw badParameter("The pre-encrypted block uses an unexpected algorithm.");
                }
                if (block.hash().size() != static_cast<std::size_t>(suite->hashSize())) {
                    throw badParameter("The pre-encrypted block included an incorrectly sized hash.");
                }
                // The data-key wrap adds one integrity block to the key; a wrapped key is taken
                // only when it unwraps here, so that the block can be deciphered again.
                auto const& wrapped = encoding.wrapped_image_key();
                auto const& unwrapped = encoding.unwrapped_image_key();
                if (!wrapped.empty()) {
                    if (wrapped.size() != static_cast<std::size_t>(suite->keySize() + crypt::kKeyWrapOverhead)) {
                        throw badParameter("The pre-encrypted block uses an incorrectly sized key.");
                    }
                    auto raw = m_cipherUtils->dataKeyUnwrap(wrapped);
                    if (!raw) {
                        throw badParameter(
                            "The pre-encrypted block's key does not unwrap with this repository's data key.");
                    }
                    if (!unwrapped.empty() && std::string_view(raw->data(), raw->size()) != unwrapped) {
                        throw badParameter("The pre-encrypted block's wrapped and unwrapped keys differ.");
                    }
                    key = crypt::SymmetricKey{std::move(*raw), wrapped};
                } else if (!unwrapped.empty()) {
                    if (unwrapped.size() != static_cast<std::size_t>(suite->keySize())) {
                        throw badParameter("The pre-encrypted block uses an incorrectly sized key.");
                    }
                    key.key = secure_string(unwrapped.begin(), unwrapped.end());
                    auto rewrapped = m_cipherUtils->dataKeyWrap(key.key);
                    if (!rewrapped) throw rewrapped.error();
                    key.wrapped = std::move(*rewrapped);
                }
            }
            if (encoding.compression() == 0) throw badParameter("Compression algorithm must be specified.");
            if (block.data().size() > static_cast<std::size_t>(B)) throw badParameter("Data block is too large.");
            if (block.data().size() < static_cast<std::size_t>(B) && encoding.compression() == kNoCompression) {
                throw badParameter("Short data block with no compression.");
            }

            std::optional<std::uint32_t> keyIndex;
            if (encoding.cipher() != kNullCipher) {
                if (!key.wrapped.empty()) {
                    // Refused before the block changes: a writer naming a new key per block
                    // would grow the image's record without bound.
                    auto named = image->addNamedKey(key);
                    if (!named) {
                        Error error = named.error();
                        error.details().offset(offset);
                        throw error;
                    }
                    keyIndex = *named;
                } else {
                    // No key named: the block is under the image's own key, which is not always
                    // the current one (a resumed image takes fresh keys for its own blocks).
                    keyIndex = image->addImageKey();
                }
            }

            replace(1);
            target.corrupt = block.corrupt();
            if (encoding.cipher() != kNullCipher) {
                target.cipher = encoding.cipher();
                target.hash = block.hash();
                target.keyIndex = keyIndex;
            } else {
                target.cipher = kNullCipher;
                target.hash.clear();
            }
            target.data = block.data();
            target.compression = encoding.compression();
            if (target.compression != kNoCompression && target.compression != image->compression()) {
                decodeToPlain(*m_cipherUtils, *image, target);
            }
            break;
        }
        default: throw badParameter("Unknown block type.");
        }
        state.setExpectedOffset(offset + B);
        finishObject(image, offset + B, pending);
        flushObjects(image, pending);
        return {};
    } catch (...) {
        flushBeforeThrowing(image, pending);
        return storeFailureOr(*image);
    }
}

// ---- finishing, encoding and storing objects

void Backend::finishObject(std::shared_ptr<Image> const& image, std::int64_t offset, PendingObjects& pending) {
    auto& state = image->writeState();
    if (!state.object) return;
    std::int64_t const O = image->objectSize();
    if (offset / O == state.object->index && offset < image->size()) return;
    std::unique_ptr<Object> object = std::move(state.object);
    if (!isDirty(*object)) return;
    std::int64_t const resumeOffset = state.appendOffset();
    if (object->index * O < resumeOffset) {
        Error error = badParameter("Images are append only.");
        error.details().imageId(image->id()).offset(object->index * O).resumeOffset(resumeOffset);
        throw error;
    }
    bool const dropped = finishDifferential(image, *object);
    if (dropped && !isDirty(*object)) return;
    pending.batch.push_back(std::move(object));
    std::size_t blocks = 0;
    for (auto const& held : pending.batch) blocks += held->blocks.size();
    if (blocks >= kBatchBlocks) flushObjects(image, pending);
}

void Backend::flushObjects(std::shared_ptr<Image> const& image, PendingObjects& pending) {
    if (pending.batch.empty()) return;
    auto const& behind = image->writeState().behind;
    if (behind->firstUse()) noteWriteBehind(behind);
    // Nothing is stored after a batch that failed: it would leave a gap below what it stores.
    if (auto failed = behind->failure()) {
        pending.batch.clear();
        std::rethrow_exception(failed);
    }
    auto batch = std::make_shared<EncodingBatch>();
    batch->objects.swap(pending.batch);
    std::vector<Object*> encoding;
    encoding.reserve(batch->objects.size());
    std::size_t blocks = 0;
    for (auto const& object : batch->objects) {
        encoding.push_back(object.get());
        blocks += object->blocks.size();
    }
    // What the blocks share is settled here, in order; the encoding goes to the pool at once,
    // beside the batches before it, and the batch is stored behind them. Nothing below its
    // end may be written again meanwhile, as if it were stored already.
    batch->encoding = std::make_unique<PooledJob>(prepareEncoding(image, encoding));
    std::int64_t const O = image->objectSize();
    image->writeState().setHandedOn(std::min(image->size(), (batch->objects.back()->index + 1) * O));
    behind->push(image, blocks, [this, batch](std::shared_ptr<Image> const& target) {
        // Runs the encoding here when no worker has started it yet.
        batch->encoding->wait();
        for (auto& object : batch->objects) commitObject(target, std::move(object));
    });
}

void Backend::flushBeforeThrowing(std::shared_ptr<Image> const& image, PendingObjects& pending) noexcept {
    // What a call finished is stored even when a later part of it fails, as it was when each
    // object was stored as soon as it was finished; after a failed store, nothing more is.
    try {
        auto* state = image->writeStateNoThrow();
        if (!pending.batch.empty() && state && !state->behind->failure()) flushObjects(image, pending);
    } catch (...) {
        lippincott();
    }
    pending.batch.clear();
}

void Backend::settleWrites(Image const& image) {
    if (auto* state = image.writeStateNoThrow()) state->behind->drain();
}

void Backend::noteWriteBehind(std::shared_ptr<WriteBehind> const& behind) {
    std::lock_guard lock(m_writeBehindsMutex);
    std::erase_if(m_writeBehinds, [](auto const& noted) { return noted.expired(); });
    m_writeBehinds.push_back(behind);
}

bool Backend::finishDifferential(std::shared_ptr<Image> const& image, Object& object) {
    UUID const parentId = image->parentId();
    if (parentId == UUID::null) return false;
    std::int64_t const B = image->blockSize();
    std::int64_t const O = image->objectSize();
    std::int64_t const n = B > 0 ? O / B : 0;
    if (n == 0) return false;

    bool dropped = false;
    std::uint64_t mask = 0;
    for (std::int64_t p = 0; p < n && p < 64; ++p) {
        auto& block = object.blocks[static_cast<std::size_t>(p)];
        if (block.type == 0) continue;
        if (block.filled) {
            block.type = 0;
            std::string().swap(block.data);
            dropped = true;
        } else if (block.type == 1 && block.compression == kNoCompression && !block.written.empty()) {
            bool const whole = block.written.iterative_size() == 1 &&
                               *block.written.begin() == wholeBlock(B);
            if (!whole) mask |= std::uint64_t{1} << p;
        }
    }
    if (mask == 0) return dropped;

    retryProjection(*this, [&](Backend& backend, Visitor const& visitor) {
        auto projection = backend.imageProjection(parentId, std::int64_t{0}, object.index * O, O, visitor);
        if (!projection) throw projection.error();
        Object scratch(*image, object.index);
        backend.readObjectProjection(
            *projection, scratch, mask,
            [&](Object&, std::int32_t p, std::shared_ptr<Image> const&) -> gsl::span<char> {
                auto& block = scratch.blocks[static_cast<std::size_t>(p)];
                if (block.type != 1) return {};
                block.data.resize(static_cast<std::size_t>(B));
                return {block.data.data(), block.data.size()};
            },
            [&](std::int32_t p) {
                auto& block = object.blocks[static_cast<std::size_t>(p)];
                auto const& source = scratch.blocks[static_cast<std::size_t>(p)];
                bool const sourceData = source.type == 1 && source.data.size() == static_cast<std::size_t>(B);
                Image::IntervalSet gaps;
                gaps += wholeBlock(B);
                gaps -= block.written;
                block.data.resize(static_cast<std::size_t>(B), '\0');
                for (auto const& gap : gaps) {
                    auto const at = static_cast<std::size_t>(gap.lower());
                    auto const length = static_cast<std::size_t>(gap.upper() - gap.lower());
                    if (sourceData) {
                        std::memcpy(block.data.data() + at, source.data.data() + at, length);
                    } else {
                        std::memset(block.data.data() + at, 0, length);
                    }
                }
            });
    });
    return dropped;
}

void Backend::fillObjectSparseness(std::shared_ptr<Image> const& image, Object& object) {
    std::uint64_t mask = 0;
    for (std::size_t p = 0; p < object.blocks.size() && p < 64; ++p) {
        if (object.blocks[p].type == 0) mask |= std::uint64_t{1} << p;
    }
    mask &= image->blockMask();
    if (mask == 0) return;
    UUID const parentId = image->parentId();
    std::int64_t const B = image->blockSize();
    std::int64_t const O = image->objectSize();
    retryProjection(*this, [&](Backend& backend, Visitor const& visitor) {
        auto projection = backend.imageProjection(parentId, std::int64_t{0}, object.index * O, O, visitor);
        if (!projection) throw projection.error();
        backend.readObjectProjection(
            *projection, object, mask,
            [&](Object&, std::int32_t p, std::shared_ptr<Image> const&) -> gsl::span<char> {
                auto& block = object.blocks[static_cast<std::size_t>(p)];
                block.filled = true;
                if (block.type != 1) return {};
                block.data.resize(static_cast<std::size_t>(B));
                return {block.data.data(), block.data.size()};
            },
            [](std::int32_t) {});
    });
}

void Backend::encodeObject(std::shared_ptr<Image> const& image, Object& object) { encodeObjects(image, {&object}); }

void Backend::encodeObjects(std::shared_ptr<Image> const& image, std::vector<Object*> const& objects) {
    prepareEncoding(image, objects)();
}

std::function<void()> Backend::prepareEncoding(std::shared_ptr<Image> const& image,
                                               std::vector<Object*> const& objects) {
    if (objects.empty()) return [] {};
    bool const compressing = m_storageDriver->supportsCompression();
    auto const compression = image->compression();
    auto suite = image->cipherSuite();
    std::int64_t const B = image->blockSize();
    std::int64_t const O = image->objectSize();

    // Drivers without compression keep only data blocks: zero and trim blocks go as zeros.
    if (!compressing) {
        for (auto* object : objects) {
            for (auto& block : object->blocks) {
                if (block.type != 2 && block.type != 3) continue;
                block.type = 1;
                block.data.assign(static_cast<std::size_t>(B), '\0');
                block.compression = kNoCompression;
                block.cipher = kNullCipher;
                block.hash.clear();
            }
        }
    }

    ImageWriteState* state = image->writeStateNoThrow();
    auto enciphers = [](Object const& object) {
        return std::any_of(object.blocks.begin(), object.blocks.end(), [](auto const& block) {
            return block.type == 1 && block.cipher == kNullCipher;
        });
    };
    // The objects ascend, so only the first that enciphers can go back below what this key
    // enciphered already; the ones after it start where it ends or later.
    auto const firstEnciphering = std::find_if(objects.begin(), objects.end(), [&](Object* o) { return enciphers(*o); });
    if (firstEnciphering != objects.end() && state && (*firstEnciphering)->index * O < state->encipheredEnd) {
        takeFreshDataKey(*m_cipherUtils, *image);
    }
    auto const keyIndex = image->currentKeyIndex();
    auto key = image->key(keyIndex);
    // Counted as enciphered before they are, so that the encoding may run elsewhere: an object
    // that ends up with no block enciphered only costs a fresh key should it be written again.
    if (state) {
        for (auto* object : objects) {
            if (enciphers(*object)) state->encipheredEnd = std::max(state->encipheredEnd, object->index * O + O);
        }
    }

    // The blocks are encoded in parallel, each on its own: everything they share (the key and
    // its index above) is settled here first.
    auto pending = std::make_shared<std::vector<Object::Block*>>();
    for (auto* object : objects) {
        for (auto& block : object->blocks) {
            if (block.type == 1) pending->push_back(&block);
        }
    }
    return [pending, compressing, compression, suite = std::move(suite), key = std::move(key), keyIndex] {
        runBlocks(pending->size(), [&](std::size_t k) {
            auto& block = *(*pending)[k];
            // A block that came enciphered is stored as it came: compressing or zero-testing
            // its ciphertext would store something no reader can decode.
            if (compressing && block.compression == kNoCompression && block.cipher == kNullCipher) {
                if (!block.corrupt && !block.data.empty() && allZero(block.data.data(), block.data.size())) {
                    block.type = 3;
                    std::string().swap(block.data);
                    return;
                }
                if (compression != kNoCompression) {
                    thread_local std::string buffer;
                    gsl::span<char const> input(block.data.data(), block.data.size());
                    buffer.resize(static_cast<std::size_t>(compressBound(input, compression)));
                    auto const n = compressBlock(input, gsl::span<char>(buffer.data(), buffer.size()), compression,
                                                 block.index);
                    block.compression = compression;
                    if (n < static_cast<std::int64_t>(block.data.size())) block.data.assign(buffer.data(), n);
                }
            }
            if (block.cipher == kNullCipher) {
                auto hash = suite->encryptBlock(key.key, static_cast<std::uint64_t>(block.index), bytesOf(block.data));
                if (!hash) throw hash.error();
                block.hash = std::move(*hash);
                block.keyIndex = keyIndex;
                block.cipher = suite->toProto();
            }
        }, kBlocksPerEncoder);
    };
}

void Backend::commitObject(std::shared_ptr<Image> const& image, std::unique_ptr<Object> object) {
    image->setIOTime();
    auto written = m_storageDriver->write(image, std::move(object));
    if (!written) throw written.error();
    if (syncDataPeriod.count() == 0) return;
    ImageWriteState* state = image->writeStateNoThrow();
    if (!state || state->timeSinceSync() < syncDataPeriod.count()) return;
    state->setSyncTime();
    auto synced = m_storageDriver->syncData(*image);
    if (!synced) throw synced.error();
}

// ---- finishing an image

std::int64_t Backend::finishDelta(std::shared_ptr<Image> const& image) {
    // A store behind the writer that failed fails the finish with its own error.
    settleWrites(*image);
    PendingObjects pending;
    finishObject(image, image->size(), pending);
    flushObjects(image, pending);
    settleWrites(*image);
    try {
        auto finished = m_storageDriver->finishWrites(*image);
        if (!finished) throw finished.error();
        auto recorded = m_storageDriver->badExtents(image->id(), image->parentId(), image->badExtents());
        if (!recorded) throw recorded.error();
        auto& state = image->writeState();
        std::int64_t stored = 0;
        {
            std::lock_guard lock(state.writeMutex);
            stored = state.bytesStored;
        }
        image->finishWrites();
        return stored;
    } catch (Error const&) {
        image->abort();
        throw;
    }
}

ex::expected<void> Backend::finishImage(std::shared_ptr<Image> const& image) {
    using Clock = std::chrono::system_clock;
    std::lock_guard lock(image->finishMutex);
    if (image->immutable()) return {};
    try {
        auto const t0 = Clock::now();
        std::int64_t const stored = finishDelta(image);
        auto const writesSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
        auto const t1 = Clock::now();
        auto saved = m_storageDriver->saveImage(image->info());
        if (!saved) throw saved.error();
        auto synced = m_storageDriver->syncImageDirs(*image);
        if (!synced) throw synced.error();
        auto const metaSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t1).count();
        log::impl(6, false, "Image creation complete.", "backend_id", to_string(m_storageDriver->id()), "image_id",
                  to_string(image->id()), "parent_id", to_string(image->parentId()), "size", image->size(),
                  "backup_size", image->bytesWritten(), "compressed_size", stored, "final_finish_writes_seconds",
                  writesSeconds, "final_finish_meta_seconds", metaSeconds);
        return {};
    } catch (...) {
        return lippincott();
    }
}

ex::expected<void> Backend::finishForItsPoint(std::shared_ptr<Image> const& image) {
    // Only a start-up check removes what is kept, if nobody claims it: where none runs, nothing
    // is kept past the run.
    bool const keeps =
        !image->immutable() && !image->isReferenced() && !m_storageDriver->isCloud() &&
        detail::consolidationManagerConfigKnobEnabledFor("startup_fs_check", "Startup file system checks", 1);
    if (keeps) {
        auto recorded = kept::finished(m_storageDriver->id(), image->id(), image->writerId());
        if (!recorded) return recorded.error();
    }
    auto done = finishImage(image);
    if (!done && keeps && !image->immutable()) kept::unfinished(m_storageDriver->id(), image->id());
    return done;
}

void Backend::askedForByItsWriter(Image const& image) {
    auto const repositoryId = m_storageDriver->id();
    kept::touched(repositoryId, image.id());
    // A finished image knows its writer from its keep, an unfinished one from its Create.
    auto writer = image.writerId();
    if (!writer && image.immutable()) writer = kept::writerOf(repositoryId, image.id());
    if (writer) kept::renewed(repositoryId, *writer);
}

void Backend::writerAlive(Image const& image) {
    if (auto writer = image.writerId()) kept::renewed(m_storageDriver->id(), *writer);
}

ex::expected<void> Backend::deleteImage(UUID const& id) {
    try {
        bool unfinished = false;
        {
            // Let go before the cancel: its pruning frees only images that nobody else holds.
            auto cached = m_imageCache->cachedImage(id);
            unfinished = (cached && !cached->immutable()) || (!cached && m_imageCache->givenUpAndReleased(id));
        }
        // Unfinished, or given up already: the cancel's answer, as ever.
        if (unfinished) return cancelWritableImage(id);
        auto exists = readableImageExists(id);
        if (!exists) return exists.error();
        if (!*exists) return cancelWritableImage(id);
        return m_imageCache->removeFinished(id);
    } catch (...) {
        return lippincott();
    }
}

ex::expected<void> Backend::cancelWritableImage(UUID const& id) {
    try {
        auto image = m_imageCache->cachedImage(id);
        if (!image && m_imageCache->givenUpAndReleased(id)) {
            // Given up and let go already (pruned along with another one's cancel, or by the
            // next Create): what the caller asked for is done. An id the cache never held as
            // unfinished stays unknown.
            log::impl(6, false, "Unfinished image already given up and released", "backend_id",
                      to_string(m_storageDriver->id()), "image_id", to_string(id));
            return {};
        }
        if (!image) {
            Error error(make_error_code(proto::errc::IMAGE_NOT_FOUND), "Writable image does not exist",
                        proto::Error::SEV_ERROR);
            error.details().backendId(m_storageDriver->id()).imageId(id);
            return error;
        }
        if (image->writable()) {
            log::impl(6, false, "Attempting to cancel writes", "backend_id", to_string(m_storageDriver->id()),
                      "image_id", to_string(id));
            image->abort();
        }
        // The stores queued behind the writer are dropped; one under way ends first.
        if (auto* state = image->writeStateNoThrow()) state->behind->cancel();
        if (!image->immutable() && !image->foreign()) {
            image.reset();
            m_imageCache->prune();
            return {};
        }
        Error error(make_error_code(proto::errc::READ_ONLY), "Image created before it could be canceled",
                    proto::Error::SEV_INFO);
        error.details().backendId(m_storageDriver->id()).imageId(id);
        return error;
    } catch (...) {
        return lippincott();
    }
}

}  // namespace zorv::storage
