// Reading stored objects and blocks back, and splicing them into another delta.
#include <algorithm>

#include "storage/dataio.h"
#include "storage/driver/filedriver.h"
#include "storage/hashio.h"

namespace zorv::storage {

namespace {

constexpr std::int64_t kCopyBuffer = 1048576;

Error missing(char const* message, Image const& image) {
    Error error(make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER), message, proto::Error::SEV_ERROR);
    error.details().imageId(image.id());
    return error;
}

}  // namespace

ex::expected<std::int64_t> FileStorageDriverBase::openForRead(Image& image, std::int64_t objectIndex,
                                                               Image::ExtentLocator const& locator) {
    makeReadIO(image);
    auto hashes = makeHashIO(image, false);
    if (!hashes) return hashes.error();
    if (image.objectSize() <= 0) return missing("Image has no object size", image);
    return objectIndex - locator.fileDelta / image.objectSize();
}

ex::expected<Object> FileStorageDriverBase::read(Image& image, std::int64_t objectIndex,
                                                 Image::ExtentLocator const& locator, std::uint64_t wanted) {
    try {
        auto e = openForRead(image, objectIndex, locator);
        if (!e) return e.error();
        Object object(image, objectIndex);
        if (m_objectStore) {
            auto entry = loadObjectIndirect(*image.hashIO, *e);
            if (!entry) return entry.error();
            auto loaded = loadObject(image, *entry, object, wanted);
            if (!loaded) return loaded.error();
            return object;
        }
        if (object.blocks.empty()) return missing("Object has no blocks", image);
        auto entry = loadBlockIndirect(image, *e);
        if (!entry) return entry.error();
        auto loaded = loadBlock(image, *entry, object.blocks.front());
        if (!loaded) return loaded.error();
        return object;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<Object> FileStorageDriverBase::readMeta(Image& image, std::int64_t objectIndex,
                                                     Image::ExtentLocator const& locator) {
    try {
        auto e = openForRead(image, objectIndex, locator);
        if (!e) return e.error();
        Object object(image, objectIndex);
        if (m_objectStore) {
            auto entry = loadObjectIndirect(*image.hashIO, *e);
            if (!entry) return entry.error();
            auto loaded = loadObject(image, *entry, object, 0);
            if (!loaded) return loaded.error();
            return object;
        }
        if (object.blocks.empty()) return missing("Object has no blocks", image);
        auto entry = loadBlockIndirect(image, *e);
        if (!entry) return entry.error();
        auto& block = object.blocks.front();
        block.type = entry->state;
        block.hash = entry->hash;
        block.corrupt = entry->corrupt;
        block.storedSize = entry->size;
        return object;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<Image::ExtentLocator> FileStorageDriverBase::splice(Image& source, std::int64_t objectIndex,
                                                                 Image::ExtentLocator const& locator, Image& target) {
    try {
        auto e = openForRead(source, objectIndex, locator);
        if (!e) return e.error();
        std::int64_t taken = 0;
        if (m_objectStore) {
            if (!target.hashIO) return missing("Image has no open hash index", target);
            auto entry = loadObjectIndirect(*source.hashIO, *e);
            if (!entry) return entry.error();
            // Only the entry moves: it still names the source delta's object file.
            auto saved = saveObjectIndirect(*target.hashIO, *entry);
            if (!saved) return saved.error();
            m_weakObjects.pendingTransfer({source.id(), source.parentId()}, objectIndex);
            taken = *saved;
        } else {
            auto entry = loadBlockIndirect(source, *e);
            if (!entry) return entry.error();
            if (entry->state == 1) {
                auto* from = dynamic_cast<DataIOStream*>(source.readIO.get());
                auto* to = dynamic_cast<DataIOStream*>(target.writeState().dataIO.get());
                if (!from) return missing("Image has no data stream reader", source);
                if (!to) return missing("Image has no data stream writer", target);
                std::int64_t const p = to->bytesWritten();
                auto copied = spliceBlocks(*from, entry->offset, *to, p, entry->size);
                if (!copied) return copied.error();
                entry->offset = p;
            }
            auto saved = saveBlockIndirect(target, *entry);
            if (!saved) return saved.error();
            taken = *saved;
        }
        Image::ExtentLocator result = locator;
        result.fileDelta = (objectIndex - taken) * source.objectSize();
        return result;
    } catch (...) {
        return lippincott(NoLog{});
    }
}

ex::expected<void> spliceBlocks(DataIOStream& source, std::int64_t sourceOffset, DataIOStream& target,
                                std::int64_t targetOffset, std::int64_t length) {
    if (length <= 0) return {};
    auto spliced = target.splice(source, sourceOffset, targetOffset, length);
    // A refused or short in-kernel copy is redone in full through memory.
    if (spliced && *spliced == length) return {};
    std::string buffer(static_cast<std::size_t>(std::min(length, kCopyBuffer)), '\0');
    while (length > 0) {
        std::int64_t const n = std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size()));
        std::span<char> piece(buffer.data(), static_cast<std::size_t>(n));
        auto read = source.read(sourceOffset, piece);
        if (!read) return read.error();
        auto written = target.write(targetOffset, std::span<char const>(piece.data(), piece.size()));
        if (!written) return written.error();
        sourceOffset += n;
        targetOffset += n;
        length -= n;
    }
    return {};
}

}  // namespace zorv::storage
