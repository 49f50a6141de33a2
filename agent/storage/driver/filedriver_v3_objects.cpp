// Format 3 data: one file per object in the object store, blocks appended to the delta's
// data stream in the block store, and the hash-index entries that say where each lies.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/crypto/ciphersuite.h"
#include "storage/blockbuffers.h"
#include "storage/dataio.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/hashio.h"

namespace zorv::storage::v3 {

namespace {

constexpr char kMagic[4] = {'p', 'q', 'o', '3'};
constexpr std::int64_t kHeadSize = 8;
constexpr std::int64_t kRecordSize = 24;
constexpr std::int64_t kMaxBlocks = 64;
constexpr std::int64_t kHeadLimit = kHeadSize + kMaxBlocks * kRecordSize;  // 1544
constexpr std::size_t kHashField = 16;
constexpr std::size_t kObjectEntry = 52;
constexpr std::size_t kBlockEntry = 32;
constexpr std::int64_t kGapLimit = 32768;

void putBig(char* p, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t getBig(char const* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<std::uint8_t>(p[i]);
    return value;
}

void putId(char* p, UUID const& id) { std::memcpy(p, id.data(), 16); }

UUID getId(char const* p) {
    unsigned char bytes[16];
    std::memcpy(bytes, p, 16);
    return UUID::fromSystem(bytes);
}

Error failure(proto::errc code, std::string const& message) {
    return Error(make_error_code(code), message, proto::Error::SEV_ERROR);
}

std::int32_t suiteOf(Image const& image) {
    auto suite = image.cipherSuite();
    return suite ? static_cast<std::int32_t>(suite->toProto()) : 1;
}

// Some four block numbers in a row are all set.
bool hasRunOfFour(std::uint64_t bits) { return (bits & (bits >> 1) & (bits >> 2) & (bits >> 3)) != 0; }

}  // namespace

ex::expected<ObjectIndirect> FileStorageDriver::saveObject(Image& image, Object const& object) {
    std::int64_t const n = static_cast<std::int64_t>(object.blocks.size());
    if (n > kMaxBlocks) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Object has too many blocks");
        error.details().imageId(image.id()).objectIndex(object.index).add("value", n);
        return error;
    }
    std::int64_t const head = kHeadSize + kRecordSize * n;
    std::string records(static_cast<std::size_t>(head), '\0');
    std::memcpy(records.data(), kMagic, 4);
    records[4] = static_cast<char>(n);
    records[5] = static_cast<char>(image.compression());
    records[6] = static_cast<char>(object.cipher);
    records[7] = 3;
    std::uint64_t mask = 0;
    std::int64_t total = head;
    for (std::int64_t i = 0; i < n; ++i) {
        auto const& block = object.blocks[static_cast<std::size_t>(i)];
        auto const stored = static_cast<std::int64_t>(block.data.size());
        if (!block.data.empty() && block.type != 1) {
            Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Invalid block state");
            error.details().imageId(image.id()).size(stored).add("state", std::int64_t{block.type});
            return error;
        }
        // A record holds at most 16 hash bytes, and a reader refuses blocks above the block
        // size: storing either would report success for data that cannot be read back.
        if (block.hash.size() > kHashField) {
            Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Invalid block hash size");
            error.details().imageId(image.id()).blockIndex(i).add("hash_size", static_cast<std::int64_t>(block.hash.size()));
            return error;
        }
        if (stored > image.blockSize()) {
            Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Invalid block data size");
            error.details().imageId(image.id()).blockIndex(i).size(stored);
            return error;
        }
        char* record = records.data() + kHeadSize + kRecordSize * i;
        record[0] = static_cast<char>(block.type);
        record[1] = block.corrupt ? 1 : 0;
        record[3] = static_cast<char>(block.hash.size());
        std::memcpy(record + 4, block.hash.data(), block.hash.size());
        putBig(record + 20, static_cast<std::uint64_t>(stored), 4);
        if (block.type != 0) mask |= std::uint64_t{1} << i;
        total += stored;
    }
    ImageWriteState* state = nullptr;
    try {
        state = &image.writeState();
    } catch (...) {
        return lippincott(NoLog{});
    }
    if (!state->dataIO) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no data writer");
        error.details().imageId(image.id());
        return error;
    }
    DataIO::WriteRanges ranges;
    ranges.reserve(static_cast<std::size_t>(n) + 1);
    ranges.emplace_back(0, std::span<char const>(records.data(), records.size()));
    long offset = static_cast<long>(head);
    for (auto const& block : object.blocks) {
        if (block.data.empty()) continue;
        ranges.emplace_back(offset, std::span<char const>(block.data.data(), block.data.size()));
        offset += static_cast<long>(block.data.size());
    }
    auto written = state->dataIO->writeObject(object.index, ranges);
    if (!written) return written.error();
    return ObjectIndirect{mask, object.index, image.id(), image.parentId(), total, *written};
}

ex::expected<std::int64_t> FileStorageDriver::saveObjectIndirect(HashIO& hashes, ObjectIndirect const& entry) {
    try {
        std::lock_guard lock(hashes.mutex);
        long const e = hashes.nextIndex();
        auto span = hashes.writableIndex(e);
        if (!span) return span.error();
        if (span->size() < kObjectEntry) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Hash index entry is too short");
            error.details().path(hashes.filename()).size(static_cast<std::int64_t>(span->size()));
            return error;
        }
        char* p = span->data();
        putBig(p, entry.blockMask, 8);
        putBig(p + 8, static_cast<std::uint64_t>(entry.objectIndex), 8);
        putId(p + 16, entry.imageId);
        putId(p + 32, entry.parentId);
        putBig(p + 48, static_cast<std::uint64_t>(entry.size) & 0xffffffffu, 4);
        if (span->size() > kObjectEntry) putBig(p + 52, static_cast<std::uint64_t>(entry.generation), 8);
        return static_cast<std::int64_t>(e);
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<ObjectIndirect> FileStorageDriver::loadObjectIndirect(HashIO& hashes, std::int64_t e) {
    try {
        std::lock_guard lock(hashes.mutex);
        auto span = hashes.loadIndex(static_cast<long>(e));
        if (!span) return span.error();
        if (span->size() < kObjectEntry) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Hash index entry is too short");
            error.details().path(hashes.filename()).blockIndex(e).size(static_cast<std::int64_t>(span->size()));
            return error;
        }
        char const* p = span->data();
        ObjectIndirect entry;
        entry.blockMask = getBig(p, 8);
        entry.objectIndex = static_cast<std::int64_t>(getBig(p + 8, 8));
        entry.imageId = getId(p + 16);
        entry.parentId = getId(p + 32);
        entry.size = static_cast<std::int64_t>(getBig(p + 48, 4));
        entry.generation = span->size() > kObjectEntry ? static_cast<std::int64_t>(getBig(p + 52, 8)) : -1;
        return entry;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<void> FileStorageDriver::loadObject(Image& image, ObjectIndirect const& entry, Object& object,
                                                 std::uint64_t wanted) {
    auto fail = [&](proto::errc code, std::string const& message) {
        Error error = failure(code, message);
        error.details().objectIndex(entry.objectIndex).imageId(entry.imageId).parentId(entry.parentId);
        return error;
    };
    std::int64_t const size = entry.size;
    std::int64_t const blockSize = image.blockSize();
    if (size < kHeadSize) {
        Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has bad size");
        error.details().size(size);
        return error;
    }
    // The size comes from the index and sizes the read buffer: no object holds more than a
    // head and its blocks, each at most a block long.
    std::int64_t const blocks = blockSize > 0 ? std::min(image.objectSize() / blockSize, kMaxBlocks) : 0;
    std::int64_t const largest = kHeadSize + blocks * (kRecordSize + blockSize);
    if (size > largest) {
        Error error = fail(proto::errc::DATA_CORRUPTION, "Object is larger than its blocks allow");
        error.details().size(size).expected(static_cast<std::uint64_t>(largest));
        return error;
    }
    std::uint64_t const q = wanted & entry.blockMask;
    enum class Mode { Meta, Whole, Prefix, TwoPass, Direct } mode = Mode::Whole;
    std::int64_t length = size;
    if (q != 0 && q == entry.blockMask && size > kHeadLimit) {
        // Every stored block is wanted: the records first, then each block's bytes straight
        // into its own buffer, without a whole-object buffer to fill and copy out of.
        mode = Mode::Direct;
        length = kHeadLimit;
    } else if (wanted == 0) {
        mode = Mode::Meta;
        length = std::min(size, kHeadLimit);
    } else if (q == 0) {
        return {};
    } else if (q != entry.blockMask && size > 4 * blockSize && hasRunOfFour(entry.blockMask & ~q)) {
        int const highest = 63 - std::countl_zero(q);
        std::uint64_t const upTo = highest == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (highest + 1)) - 1;
        int const c = std::popcount(entry.blockMask & upTo);
        if (c <= 4) {
            mode = Mode::Prefix;
            length = std::min(size, c * blockSize + kHeadLimit);
        } else {
            mode = Mode::TwoPass;
            length = std::min(size, kHeadLimit);
        }
    }

    if (!image.readIO) {
        Error error = fail(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no data reader");
        return error;
    }
    std::string buffer(static_cast<std::size_t>(length), '\0');
    auto read = image.readIO->readObject(entry.objectIndex, entry.imageId, entry.parentId,
                                         {{0, std::span<char>(buffer.data(), buffer.size())}}, mode == Mode::Direct);
    if (!read) return read.error();
    // Fewer bytes than the entry names: the file lost its tail.
    if (*read < length) {
        Error error = fail(proto::errc::DATA_CORRUPTION, "Object file is truncated");
        error.details().size(size).actual(std::to_string(*read));
        return error;
    }

    if (std::memcmp(buffer.data(), kMagic, 4) != 0) {
        Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has bad magic");
        error.details().add("value", std::int64_t{static_cast<std::int32_t>(getBig(buffer.data(), 4))});
        return error;
    }
    object.cipher = static_cast<std::uint8_t>(buffer[6]);
    if (object.cipher != suiteOf(image)) {
        Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object uses unsupported encryption");
        error.details().add("value", std::int64_t{object.cipher});
        return error;
    }
    std::int64_t const n = static_cast<std::uint8_t>(buffer[4]);
    std::int64_t const perObject = blockSize > 0 ? image.objectSize() / blockSize : 0;
    if (kHeadSize + kRecordSize * n > size || n > perObject || n > kMaxBlocks ||
        n > static_cast<std::int64_t>(object.blocks.size())) {
        Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has too many blocks");
        error.details().add("value", n).size(size);
        return error;
    }
    auto const compression = static_cast<std::uint8_t>(buffer[5]);
    bool const single = mode != Mode::TwoPass && mode != Mode::Direct;

    std::int64_t offset = kHeadSize + kRecordSize * n;
    for (std::int64_t i = 0; i < n; ++i) {
        char const* record = buffer.data() + kHeadSize + kRecordSize * i;
        auto& block = object.blocks[static_cast<std::size_t>(i)];
        std::int32_t const state = static_cast<std::uint8_t>(record[0]);
        auto const stored = static_cast<std::int64_t>(getBig(record + 20, 4));
        block.compression = stored == blockSize ? std::int32_t{proto::storageencoding::COMPRESS_OFF} : std::int32_t{compression};
        block.storedSize = stored;
        block.type = state;
        block.cipher = object.cipher;
        // Stored bytes under a state that holds none mean a damaged record; reading it as a
        // trim or zero block would return zeros as good data.
        if (stored != 0 && state != 1) {
            Error error = fail(proto::errc::DATA_CORRUPTION, "Object has block in unknown state");
            error.details().blockIndex(i).add("value", std::int64_t{state});
            return error;
        }
        if ((stored != 0 || state != 0) && (state < 1 || state > 3)) {
            Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has block in unknown state");
            error.details().blockIndex(i).add("value", std::int64_t{state});
            return error;
        }
        std::size_t const hashLength = static_cast<std::uint8_t>(record[3]);
        if (hashLength > kHashField) {
            Error error = fail(proto::errc::DATA_CORRUPTION, "Invalid block hash size");
            error.details().blockIndex(i).add("hash_size", static_cast<std::int64_t>(hashLength));
            return error;
        }
        block.corrupt = (record[1] & 1) != 0;
        block.hash.assign(record + 4, hashLength);
        if (stored > blockSize) {
            Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has too-large block");
            error.details().blockIndex(i).add("value", stored);
            return error;
        }
        if (offset + stored > size) {
            Error error = fail(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Object has block that exceeds object data");
            error.details().blockIndex(i).size(stored);
            return error;
        }
        if (single && (q >> i & 1)) {
            if (offset + stored > length) {
                Error error = fail(proto::errc::DATA_CORRUPTION, "Invalid block offset");
                error.details().offset(offset).size(size);
                return error;
            }
            block.data.assign(buffer.data() + offset, static_cast<std::size_t>(stored));
        }
        offset += stored;
    }
    if (offset != size) {
        Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block offset");
        error.details().objectIndex(entry.objectIndex).imageId(entry.imageId).offset(offset).size(size);
        return error;
    }
    if (single) return {};

    if (mode == Mode::Direct) {
        DataIO::ReadRanges requests;
        std::int64_t total = 0;
        std::int64_t at = kHeadSize + kRecordSize * n;
        for (std::int64_t i = 0; i < n; ++i) {
            auto& block = object.blocks[static_cast<std::size_t>(i)];
            std::int64_t const stored = block.storedSize;
            if (stored > 0 && (q >> i & 1)) {
                // Every byte is read over, or the read fails and the data is dropped.
                block.data = BlockBuffers::shared().take(static_cast<std::size_t>(stored));
                requests.emplace_back(static_cast<long>(at), std::span<char>(block.data.data(), block.data.size()));
                total += stored;
            }
            at += stored;
        }
        if (requests.empty()) return {};
        auto blocks = image.readIO->readObject(entry.objectIndex, entry.imageId, entry.parentId, requests);
        if (!blocks) return blocks.error();
        if (*blocks < total) {
            for (auto& block : object.blocks) block.data.clear();
            Error error = fail(proto::errc::DATA_CORRUPTION, "Object file is truncated");
            error.details().size(size).actual(std::to_string(*blocks + (kHeadSize + kRecordSize * n)));
            return error;
        }
        return {};
    }

    // Second pass: only the wanted blocks, bridging short gaps so that few ranges remain.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<bool> fetched(static_cast<std::size_t>(n), false);
    auto add = [&](std::int64_t start, std::int64_t count) {
        if (count <= 0) return;
        if (!ranges.empty() && ranges.back().first + ranges.back().second == start) {
            ranges.back().second += count;
        } else {
            ranges.emplace_back(start, count);
        }
    };
    std::int64_t p = kHeadSize + kRecordSize * n;
    std::int64_t gap = 0;
    std::vector<std::int64_t> skipped;
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t const stored = object.blocks[static_cast<std::size_t>(i)].storedSize;
        if (q >> i & 1) {
            if (!ranges.empty() && gap <= kGapLimit) {
                add(p - gap, gap);
                for (auto s : skipped) fetched[static_cast<std::size_t>(s)] = true;
            }
            add(p, stored);
            fetched[static_cast<std::size_t>(i)] = true;
            gap = 0;
            skipped.clear();
        } else {
            gap += stored;
            skipped.push_back(i);
        }
        p += stored;
    }
    std::int64_t total = 0;
    for (auto const& range : ranges) total += range.second;
    std::string data(static_cast<std::size_t>(total), '\0');
    DataIO::ReadRanges requests;
    std::int64_t place = 0;
    for (auto const& [start, count] : ranges) {
        requests.emplace_back(static_cast<long>(start), std::span<char>(data.data() + place, static_cast<std::size_t>(count)));
        place += count;
    }
    auto second = image.readIO->readObject(entry.objectIndex, entry.imageId, entry.parentId, requests);
    if (!second) return second.error();
    if (*second < total) {
        Error error = fail(proto::errc::DATA_CORRUPTION, "Object file is truncated");
        error.details().size(size).actual(std::to_string(*second));
        return error;
    }
    std::int64_t cursor = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!fetched[static_cast<std::size_t>(i)]) continue;
        auto& block = object.blocks[static_cast<std::size_t>(i)];
        if (cursor + block.storedSize > total) break;
        if (q >> i & 1) block.data.assign(data.data() + cursor, static_cast<std::size_t>(block.storedSize));
        cursor += block.storedSize;
    }
    if (cursor != total) return fail(proto::errc::DATA_CORRUPTION, "Inconsistency during vectorized read");
    return {};
}

ex::expected<BlockIndirect> FileStorageDriver::saveBlock(Image& image, Object::Block const& block) {
    ImageWriteState* writer = nullptr;
    try {
        writer = &image.writeState();
    } catch (...) {
        return lippincott(NoLog{});
    }
    if (!writer->dataIO || m_chunkSize <= 0) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no data stream writer");
        error.details().imageId(image.id());
        return error;
    }
    auto& state = *writer;
    std::int64_t const p = state.dataIO->bytesWritten();
    if (block.type == 1) {
        if (static_cast<std::int64_t>(block.data.size()) > image.blockSize()) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block data size");
            error.details().imageId(image.id()).size(static_cast<std::int64_t>(block.data.size()));
            return error;
        }
        auto written = state.dataIO->writeStream(p / m_chunkSize, p % m_chunkSize,
                                                 std::span<char const>(block.data.data(), block.data.size()));
        if (!written) return written.error();
    } else if (block.type != 2 && block.type != 3) {
        Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block state");
        error.details().imageId(image.id()).add("state", std::int64_t{block.type});
        return error;
    }
    return BlockIndirect{block.type, block.corrupt, block.hash, p, static_cast<std::int32_t>(block.data.size())};
}

ex::expected<std::int64_t> FileStorageDriver::saveBlockIndirect(Image& image, BlockIndirect const& entry) {
    if (!image.hashIO) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no open hash index");
        error.details().imageId(image.id());
        return error;
    }
    HashIO& hashes = *image.hashIO;
    try {
        std::lock_guard lock(hashes.mutex);
        long const e = hashes.nextIndex();
        // Checked before the entry is taken, so a refused block leaves no hole in the index.
        if (entry.hash.size() > kHashField) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block hash size");
            error.details().imageId(image.id()).blockIndex(e).add("hash_size", static_cast<std::int64_t>(entry.hash.size()));
            return error;
        }
        auto span = hashes.writableIndex(e);
        if (!span) return span.error();
        if (span->size() < kBlockEntry) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Hash index entry is too short");
            error.details().imageId(image.id()).size(static_cast<std::int64_t>(span->size()));
            return error;
        }
        char* p = span->data();
        std::memset(p, 0, kBlockEntry);
        p[0] = static_cast<char>(entry.state);
        p[1] = entry.corrupt ? 1 : 0;
        p[3] = static_cast<char>(entry.hash.size());
        std::memcpy(p + 4, entry.hash.data(), entry.hash.size());
        putBig(p + 20, static_cast<std::uint64_t>(entry.offset), 8);
        putBig(p + 28, static_cast<std::uint32_t>(entry.size), 4);
        return static_cast<std::int64_t>(e);
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<BlockIndirect> FileStorageDriver::loadBlockIndirect(Image& image, std::int64_t e) {
    if (!image.hashIO) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no open hash index");
        error.details().imageId(image.id());
        return error;
    }
    HashIO& hashes = *image.hashIO;
    try {
        std::lock_guard lock(hashes.mutex);
        auto span = hashes.loadIndex(static_cast<long>(e));
        if (!span) return span.error();
        if (span->size() < kBlockEntry) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Hash index entry is too short");
            error.details().imageId(image.id()).blockIndex(e).size(static_cast<std::int64_t>(span->size()));
            return error;
        }
        char const* p = span->data();
        std::int32_t const state = static_cast<std::uint8_t>(p[0]);
        auto const size = static_cast<std::int32_t>(getBig(p + 28, 4));
        auto unknown = [&] {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Indirect block in unknown state");
            error.details().imageId(image.id()).blockIndex(e).add("state", std::int64_t{state});
            return error;
        };
        if (state == 0) {
            if (size != 0) return unknown();
            return BlockIndirect{};
        }
        if (state == 2 || state == 3) return BlockIndirect{state, false, {}, 0, 0};
        if (state != 1) return unknown();
        std::size_t const hashLength = static_cast<std::uint8_t>(p[3]);
        if (hashLength > kHashField) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block hash size");
            error.details().imageId(image.id()).blockIndex(e).add("hash_size", static_cast<std::int64_t>(hashLength));
            return error;
        }
        return BlockIndirect{1, (p[1] & 1) != 0, std::string(p + 4, hashLength),
                             static_cast<std::int64_t>(getBig(p + 20, 8)), size};
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<void> FileStorageDriver::loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block) {
    block.type = entry.state;
    if (entry.state == 0 || entry.state == 2 || entry.state == 3) return {};
    if (entry.state != 1) {
        Error error = failure(proto::errc::DATA_CORRUPTION, "Indirect block in unknown state");
        error.details().imageId(image.id()).add("state", std::int64_t{entry.state});
        return error;
    }
    // The size comes from the index and sizes the buffer: a stored block is at most a block long.
    if (entry.size < 0 || entry.size > image.blockSize()) {
        Error error = failure(proto::errc::DATA_CORRUPTION, "Invalid block data size");
        error.details().imageId(image.id()).offset(entry.offset).size(entry.size);
        return error;
    }
    if (!image.readIO || m_chunkSize <= 0) {
        Error error = failure(proto::errc::INVALID_OR_MISSING_PARAMETER, "Image has no data stream reader");
        error.details().imageId(image.id());
        return error;
    }
    block.corrupt = entry.corrupt;
    block.hash = entry.hash;
    // The stream read fills every byte or fails, and a failed block is dropped with its object.
    block.data = BlockBuffers::shared().take(static_cast<std::size_t>(entry.size));
    auto read = image.readIO->readStream(entry.offset / m_chunkSize, entry.offset % m_chunkSize,
                                         std::span<char>(block.data.data(), block.data.size()));
    if (!read) return read.error();
    block.compression =
        entry.size == image.blockSize() ? proto::storageencoding::COMPRESS_OFF : image.compression();
    block.cipher = suiteOf(image);
    block.storedSize = entry.size;
    return {};
}

}  // namespace zorv::storage::v3
