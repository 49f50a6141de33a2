#include "storage/repository/fixedslots.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/crypto/ciphersuite.h"
#include "storage/dataio.h"
#include "storage/engine/cipherutils.h"
#include "storage/hashio.h"

namespace zorv::storage::fixedslots {

namespace {

Error invalid(Image const& image, std::string const& message) {
    Error error(proto::make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER), message, proto::Error::SEV_ERROR);
    error.details().imageId(image.id());
    return error;
}

}  // namespace

ex::expected<BlockIndirect> saveBlock(Image& image, Object::Block const& block, Layout const& layout,
                                      bool zeroHashWhenCorrupt) {
    // Refused before anything is written: a block of another kind or length would shift
    // every later slot, and a longer hash would not fit its entry.
    if (block.type != 1) {
        Error error = invalid(image, "Invalid block state");
        error.details().state(block.type);
        return error;
    }
    if (block.data.size() != static_cast<std::size_t>(layout.blockSize)) {
        Error error = invalid(image, "Invalid block data size");
        error.details().size(static_cast<std::int64_t>(block.data.size()));
        return error;
    }
    if (block.hash.size() > static_cast<std::size_t>(layout.entrySize)) {
        Error error = invalid(image, "Block hash is longer than its index entry");
        error.details().size(static_cast<std::int64_t>(block.hash.size()));
        return error;
    }
    auto* state = image.writeStateNoThrow();
    if (!state || !state->dataIO) return invalid(image, "Image has no open data stream");
    std::int64_t position = state->dataIO->bytesWritten();
    auto written = state->dataIO->writeStream(position / layout.chunkSize, position % layout.chunkSize,
                                              std::span<char const>(block.data.data(), block.data.size()));
    if (!written) return written.error();
    BlockIndirect result;
    result.state = block.type;
    result.corrupt = false;
    result.hash = zeroHashWhenCorrupt && block.corrupt ? std::string(block.hash.size(), '\0') : block.hash;
    result.offset = position;
    result.size = static_cast<std::int32_t>(block.data.size());
    return result;
}

ex::expected<std::int64_t> saveBlockIndirect(Image& image, BlockIndirect const& entry) {
    if (!image.hashIO) return invalid(image, "Image has no open hash index");
    auto& hashes = *image.hashIO;
    if (entry.hash.size() > static_cast<std::size_t>(hashes.infoSize())) {
        Error error = invalid(image, "Block hash is longer than its index entry");
        error.details().size(static_cast<std::int64_t>(entry.hash.size()));
        return error;
    }
    try {
        long index = hashes.nextIndex();
        auto span = hashes.writableIndex(index);
        if (!span) return span.error();
        std::fill(span->begin(), span->end(), '\0');
        std::memcpy(span->data(), entry.hash.data(), entry.hash.size());
        return static_cast<std::int64_t>(index);
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<BlockIndirect> loadBlockIndirect(Image& image, std::int64_t entry, Layout const& layout) {
    if (!image.hashIO) return invalid(image, "Image has no open hash index");
    auto& hashes = *image.hashIO;
    try {
        std::lock_guard lock(hashes.mutex);
        auto span = hashes.loadIndex(static_cast<long>(entry));
        if (!span) return span.error();
        BlockIndirect result;
        result.state = 1;
        result.corrupt = false;
        result.hash.assign(span->data(), span->size());
        result.offset = entry * static_cast<std::int64_t>(layout.blockSize);
        result.size = layout.blockSize;
        return result;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<void> loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block, Layout const& layout,
                             bool setCipher) {
    if (entry.state != 1) return {};
    if (!image.readIO) return invalid(image, "Image has no open data stream");
    block.type = 1;
    block.hash = entry.hash;
    block.data.resize(static_cast<std::size_t>(entry.size));
    auto read = image.readIO->readStream(entry.offset / layout.chunkSize, entry.offset % layout.chunkSize,
                                         std::span<char>(block.data.data(), block.data.size()));
    if (!read) return read.error();
    if (setCipher) {
        auto suite = image.cipherSuite();
        if (suite) block.cipher = suite->toProto();
    }
    return {};
}

Layout Driver::layout() const {
    auto suite = m_cipherUtils ? m_cipherUtils->cipherSuite() : nullptr;
    return {m_blockSize, m_chunkSize, suite ? suite->hashSize() : 0};
}

ex::expected<BlockIndirect> Driver::saveBlock(Image& image, Object::Block const& block) {
    return fixedslots::saveBlock(image, block, layout(), m_format2);
}

ex::expected<std::int64_t> Driver::saveBlockIndirect(Image& image, BlockIndirect const& entry) {
    return fixedslots::saveBlockIndirect(image, entry);
}

ex::expected<BlockIndirect> Driver::loadBlockIndirect(Image& image, std::int64_t entry) {
    return fixedslots::loadBlockIndirect(image, entry, layout());
}

ex::expected<void> Driver::loadBlock(Image& image, BlockIndirect const& entry, Object::Block& block) {
    return fixedslots::loadBlock(image, entry, block, layout(), m_format2);
}

}  // namespace zorv::storage::fixedslots
