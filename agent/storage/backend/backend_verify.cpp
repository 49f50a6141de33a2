// Measuring what a projection's images store and what its merged view still needs, and
// verifying every data block of a projection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "storage/backend/backend.h"

namespace zorv::storage {

namespace {

// Walks a projection in two ways. The measuring pass visits each object that has data, adds up
// what the images of the chain hold for it, then overlays the same block headers to find what a
// reader of the merged view still needs. The verifying pass reads the whole range through a buffer
// of this size and reports block by block to a callback, marking bad ranges on the image
// concerned. Measuring works from block headers alone, while verifying reads the data itself.
constexpr std::size_t kVerifyBuffer = 1048576;

// Data (1) and zero (3) blocks count towards the totals; sparse (0) and trim (2) blocks do not.
bool counted(std::int32_t type) { return type == 1 || type == 3; }

}  // namespace

ex::expected<ProjectionMeasurement> Backend::measureProjection(ImageProjection const& projection) {
    try {
        auto const& start = projection.imageSet->at(projection.startId);
        std::int64_t const blockSize = start->blockSize();
        std::int64_t const objectSize = start->objectSize();
        std::int64_t const size = start->size();
        ProjectionMeasurement measurement;
        for (auto const& range : projection.badExtentSet) {
            // The difference of the half-open bounds is the length: an extent over bytes 4096 to
            // 8191 adds 8192 - 4096 = 4096.
            measurement.badBytes += boost::icl::last_next(range) - boost::icl::first(range);
        }

        // Block headers read for the chain totals, reused for the merged view.
        std::vector<std::pair<Image const*, Object>> metas;
        std::int64_t offset = 0;
        while ((offset = projection.nextObjectWithData(offset, size, objectSize)) >= 0) {
            std::int64_t const k = offset / objectSize;
            // No consolidation closes the handles these reads use while they run.
            auto reading = readingImages(*m_readAheads);

            metas.clear();
            for (auto it = projection.images(); it != ImageProjection::end(); ++it) {
                auto const locator = (*it)->findObject(offset);
                // A negative fileDelta means this image has no such object, so there is no header
                // to read.
                if (locator.fileDelta < 0) continue;
                auto meta = m_storageDriver->readMeta(**it, k, locator);
                if (!meta) return meta.error();
                for (auto const& block : meta->blocks) {
                    if (!counted(block.type)) continue;
                    measurement.chainBytes += blockSize;
                    measurement.chainStoredBytes += block.storedSize;
                }
                metas.emplace_back((*it).get(), std::move(*meta));
            }

            Object merged(*start, k);
            // Slots still undecided. At zero no further image can change the result, so the
            // remaining headers need not be looked up or read.
            std::size_t sparse = merged.blocks.size();
            for (auto const& image : objectProjection(projection, offset).first) {
                if (sparse == 0) break;
                Object const* meta = nullptr;
                for (auto const& [owner, object] : metas) {
                    if (owner == image.get()) meta = &object;
                }
                // Declared outside the branch below because meta may point into it until the
                // overlay is done.
                std::optional<Object> loaded;
                if (!meta) {
                    auto read = m_storageDriver->readMeta(*image, k, image->findObject(offset));
                    if (!read) return read.error();
                    loaded = std::move(*read);
                    meta = &*loaded;
                }
                for (std::size_t i = 0; i < merged.blocks.size() && i < meta->blocks.size(); ++i) {
                    // The first image listed with a non-sparse block wins. If two images hold data
                    // at one block of 4096 bytes, stored as 100 and then 300 bytes, the chain
                    // gains 8192 and 400, the merged view 4096 and 100. A trim block also takes
                    // its slot, hiding later data although it is not counted itself.
                    if (merged.blocks[i].type != 0 || meta->blocks[i].type == 0) continue;
                    merged.blocks[i].type = meta->blocks[i].type;
                    merged.blocks[i].storedSize = meta->blocks[i].storedSize;
                    --sparse;
                }
            }
            for (auto const& block : merged.blocks) {
                if (!counted(block.type)) continue;
                measurement.mergedBytes += blockSize;
                measurement.mergedStoredBytes += block.storedSize;
            }
            offset += objectSize;
        }
        return measurement;
    } catch (...) {
        return lippincott();
    }
}

ex::expected<void> Backend::verifyBlocks(ImageProjection const& projection, VerificationCallback const& callback) {
    auto const& start = projection.imageSet->at(projection.startId);
    std::int64_t const blockSize = start->blockSize();
    std::int64_t const size = start->size();
    std::string buffer(kVerifyBuffer, '\0');
    BadBlocks badBlocks;
    std::int64_t offset = 0;
    while (offset < size) {
        std::int64_t const before = offset;
        auto n = read(projection, offset, gsl::span<char>(buffer.data(), buffer.size()), badBlocks);
        if (!n) return n.error();
        // An empty read ends the loop only if offset did not move; otherwise reading goes on from
        // the new offset.
        if (*n == 0 && offset == before) break;
        for (std::int64_t pos = offset; pos < offset + *n; pos += blockSize) {
            // The node is numbered by block position in the image: with 65536-byte blocks, pos
            // 131072 gives 2.
            MerkleTree::Node const node{pos / blockSize, 0, 1};
            proto::storage::ExtentData_BadBlock const* bad = nullptr;
            for (auto const& entry : badBlocks) {
                if (entry.offset() == pos) {
                    bad = &entry;
                    break;
                }
            }
            if (!bad) {
                // A good block is still reported, with an empty hash and the null id, so the
                // callback sees every block read.
                callback(node, std::string(), UUID::null, 0);
                continue;
            }
            callback(node, bad->hash(), projection.startId, pos);
            std::int64_t length = bad->length();
            // The extent goes to the image found for pos, which may differ from the start image
            // named to the callback. Its end uses length as it stands after the lookup.
            if (auto image = projection.findNextImage(pos, length)) image->addBadExtent(pos, pos + length);
        }
        offset += *n;
    }
    return {};
}

ex::expected<void> Backend::verifyProjection(ImageProjection const& projection, VerificationCallback const& callback) {
    return verifyBlocks(projection, callback);
}

}  // namespace zorv::storage
