#pragma once

// The merged view of an image and as many of its ancestors as a byte window needs: which
// image supplies each range, which ranges nobody supplies (holes) and which are known bad.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/icl/interval_map.hpp>

#include "os/uuid.h"
#include "storage/engine/image.h"
#include "vfs/file.h"

namespace zorv::storage {

using ImageMap = std::map<UUID, std::shared_ptr<Image>>;

// Walks a projection's images from the start image along parent ids.
class ImageProjectionIterator {
public:
    ImageProjectionIterator() = default;
    // Throws std::out_of_range when the id is not in the map.
    ImageProjectionIterator(std::shared_ptr<ImageMap const> map, UUID const& id);

    void increment();
    std::shared_ptr<Image> const& dereference() const { return current; }
    bool equal(ImageProjectionIterator const& other) const;

    ImageProjectionIterator& operator++() {
        increment();
        return *this;
    }
    std::shared_ptr<Image> const& operator*() const { return current; }
    Image* operator->() const { return current.get(); }
    bool operator==(ImageProjectionIterator const& other) const { return equal(other); }
    bool operator!=(ImageProjectionIterator const& other) const { return !equal(other); }

private:
    std::shared_ptr<ImageMap const> map;
    std::shared_ptr<Image> current;
};

class ImageProjection {
public:
    // Ranges map to the image that supplies them; neighbours of one image join and the null
    // id is never stored. Ranges are only ever set, never combined.
    using RangeMap = boost::icl::interval_map<std::int64_t, UUID, boost::icl::partial_absorber,
                                              std::less, boost::icl::inplace_identity,
                                              boost::icl::inter_section, Image::Interval>;

    ImageProjection(std::shared_ptr<Image> const& start, std::int64_t offset, std::int64_t length);

    // Newest image first; true while some range of the window is still unsupplied.
    bool push_back(std::shared_ptr<Image> const& image);

    // These throw std::out_of_range when the start image was never pushed.
    std::shared_ptr<Image> image() const;
    ImageProjectionIterator images() const;
    static ImageProjectionIterator end() { return {}; }
    std::shared_ptr<Image> at(std::int64_t offset) const;
    std::shared_ptr<Image> findNextImage(std::int64_t offset, std::int64_t& length) const;
    bool findNextExtent(std::int64_t offset, std::int64_t& length) const;
    // The start of the next object at or after `offset` (an object start) that holds data,
    // whole objects of hole skipped; -1 when none is left below `size`.
    std::int64_t nextObjectWithData(std::int64_t offset, std::int64_t size, std::int64_t objectSize) const;

    RangeMap rangeMap;
    std::optional<vfs::File> foreignFile;
    Image::IntervalSet uncovered;
    Image::IntervalSet badExtentSet;
    UUID startId;
    UUID nextParentId;
    std::shared_ptr<ImageMap> imageSet;
};

} // namespace zorv::storage
