/*
 * Works out which image in a chain of parents supplies each part of a range, as seen from a start
 * image. The constructor leaves the range uncovered, and push_back then takes images from newest
 * to oldest, each claiming what it holds of the ranges still uncovered. The lookups read the
 * resulting range map and treat unclaimed ranges as holes. The start image must be pushed before
 * any lookup or iteration, since both fetch it from the set with at(), which throws if it is
 * missing.
 */
#include "storage/backend/imageprojection.h"

#include <algorithm>
#include <utility>

namespace zorv::storage {

// The lookup goes through the member because map_ has been moved from, so map must be initialised
// before current.
ImageProjectionIterator::ImageProjectionIterator(std::shared_ptr<ImageMap const> map_,
                                                 UUID const& id)
    : map(std::move(map_)), current(map->at(id)) {}

void ImageProjectionIterator::increment() {
    if (!current) return;
    auto it = map->find(current->parentId());
    if (it == map->end()) {
        // With no current image, this iterator equals any other that has ended.
        map.reset();
        current.reset();
        return;
    }
    current = it->second;
}

bool ImageProjectionIterator::equal(ImageProjectionIterator const& other) const {
    if (!current || !other.current) return !current && !other.current;
    return current->id() == other.current->id();
}

ImageProjection::ImageProjection(std::shared_ptr<Image> const& start, std::int64_t offset,
                                 std::int64_t length)
    : startId(start->id()),
      nextParentId(start->parentId()),
      imageSet(std::make_shared<ImageMap>()) {
    // A foreign image records no size of its own: its volume's size is what it reads.
    auto const& volume = start->foreignFile();
    auto const size = start->foreign() && volume ? volume->size() : start->size();
    // The range is cut at the image's size; an offset at or past it leaves nothing uncovered.
    auto end = std::min(offset + length, size);
    if (offset < end) uncovered.insert(Image::Interval::right_open(offset, end));
}

bool ImageProjection::push_back(std::shared_ptr<Image> const& image) {
    auto const& id = image->id();
    imageSet->emplace(id, image);

    Image::IntervalSet claimed;
    for (auto const& range : uncovered) {
        for (auto const& written : image->getExtentsInInterval(range)) {
            // Extents under the null id are claimed but not mapped, so lookups see a hole there
            // and no older image is asked about them.
            if (id != UUID::null) rangeMap.set(std::make_pair(written, id));
            claimed.insert(written);
        }
    }
    // Subtracted only after the loop, which is still iterating over uncovered. If [20,40) of
    // [0,100) is claimed, the next image is asked only about [0,20) and [40,100).
    uncovered -= claimed;
    // A bad range counts only where its own image supplies the data: a newer image's data
    // hides an ancestor's bad range, and an older image never cancels a newer one's.
    badExtentSet += image->badExtents() & claimed;
    nextParentId = image->parentId();
    return !uncovered.empty();
}

std::shared_ptr<Image> ImageProjection::image() const { return imageSet->at(startId); }

ImageProjectionIterator ImageProjection::images() const { return {imageSet, startId}; }

std::shared_ptr<Image> ImageProjection::at(std::int64_t offset) const {
    std::int64_t block = imageSet->at(startId)->blockSize();
    // With 4096-byte blocks, offset 5000 searches from 4096 up to 8192.
    auto start = block > 0 ? offset - offset % block : offset;
    auto size = std::max<std::int64_t>(block, 1);
    // Only the first range that touches the block counts.
    auto it = rangeMap.lower_bound(Image::Interval::right_open(start, start + 1));
    if (it == rangeMap.end() || boost::icl::first(it->first) >= start + size) return {};
    return imageSet->at(it->second);
}

std::shared_ptr<Image> ImageProjection::findNextImage(std::int64_t offset,
                                                      std::int64_t& length) const {
    auto const& start = imageSet->at(startId);
    auto n = std::min(length, start->size() - offset);
    if (n < 1) {
        length = 0;
        return {};
    }
    auto it = rangeMap.lower_bound(Image::Interval::right_open(offset, offset + 1));
    if (it != rangeMap.end()) {
        auto lower = boost::icl::first(it->first);
        auto upper = boost::icl::last_next(it->first);
        if (lower < offset + n) {
            if (lower <= offset) {
                length = std::min(offset + n, upper) - offset;
                return imageSet->at(it->second);
            }
            // The hole ends where the next mapped range begins: offset 50 with data from 100 gives
            // length 50.
            length = lower - offset;
            return {};
        }
    }
    length = n;
    return {};
}

bool ImageProjection::findNextExtent(std::int64_t offset, std::int64_t& length) const {
    if (length < 1) {
        length = 0;
        return false;
    }
    std::int64_t total = 0;
    auto remaining = length;
    while (remaining > 0) {
        auto run = remaining;
        if (!findNextImage(offset, run)) {
            // A hole after data ends the extent, while a leading hole is reported with its own
            // length. Adjacent runs from different images are joined.
            if (total > 0) break;
            length = run;
            return false;
        }
        total += run;
        offset += run;
        remaining -= run;
    }
    length = total;
    return true;
}

std::int64_t ImageProjection::nextObjectWithData(std::int64_t offset, std::int64_t size,
                                                 std::int64_t objectSize) const {
    while (offset < size) {
        std::int64_t length = size - offset;
        if (findNextExtent(offset, length)) return offset;
        if (length >= objectSize) {
            // Skips whole objects only: with 100-byte objects and data first at 250, offset 0
            // moves to 200, whose object holds that data.
            offset += length - length % objectSize;
            continue;
        }
        // A hole shorter than an object: the object still holds data after it, unless the
        // hole runs to the end.
        return offset + length >= size ? -1 : offset;
    }
    return -1;
}

} // namespace zorv::storage
