// A full zbk image and its incrementals read as one volume: for every byte range the newest
// image that holds data supplies it, and ranges no image holds read as zeros.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/icl/interval_map.hpp>

#include "vfs/zbk/image.h"

namespace vfs::zbk {

// Orders images by generation; the null pointer is the map's identity and is never stored.
class ImagePtr {
public:
    ImagePtr() = default;
    explicit ImagePtr(Image const* image) : image_(image) {}

    Image const* get() const { return image_; }
    Image const* operator->() const { return image_; }

    bool operator==(ImagePtr const& other) const { return image_ == other.image_; }
    bool operator<(ImagePtr const& other) const {
        uint32_t a = image_ ? image_->header().generation : 0;
        uint32_t b = other.image_ ? other.image_->header().generation : 0;
        if (!image_ || !other.image_) return image_ == nullptr && other.image_ != nullptr;
        return a < b;
    }

private:
    Image const* image_ = nullptr;
};

using ExtentMap = boost::icl::interval_map<long, ImagePtr, boost::icl::partial_absorber, std::less,
                                           boost::icl::inplace_max, boost::icl::inter_section, ByteInterval>;

class Chain : public vfs::detail::FileBase {
public:
    explicit Chain(std::vector<std::unique_ptr<Image>> images);
    Chain(std::vector<File> const& files, secure_string const& password);
    ~Chain() override;

    int read(int64_t offset, ReadSpan buffer) override;
    int alignment() const override;
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    zorv::win32::UUID id() const;
    ExtentMap const& extentMap() const { return extentMap_; }
    std::vector<std::unique_ptr<Image>> const& images() const { return images_; }

private:
    void build();

    std::vector<std::unique_ptr<Image>> images_;
    ExtentMap extentMap_;
};

}  // namespace vfs::zbk

namespace vfs {

// The parts of the interval each value of the map supplies, keyed by value.
template <typename Map>
std::map<typename Map::codomain_type, ByteIntervals> gather(ByteInterval const& interval, Map const& map) {
    std::map<typename Map::codomain_type, ByteIntervals> pieces;
    auto [first, last] = map.equal_range(interval);
    for (auto it = first; it != last; ++it)
        pieces[it->second].add(ByteInterval(std::max(interval.lower(), it->first.lower()),
                                            std::min(interval.upper(), it->first.upper())));
    return pieces;
}

}  // namespace vfs
