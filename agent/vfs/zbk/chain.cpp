/*
 * Presents the images of one chain as a single block file. Construction checks that they belong
 * together, merges their block maps into one extent map from volume range to image, and puts the
 * highest generation first; that front image then answers for size, name, alignment and id. Reads
 * look up the extent map, ask each image found there for its ranges, and leave unmapped bytes
 * zero.
 */
#include "vfs/zbk/chain.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace vfs::zbk {

namespace {

std::vector<std::unique_ptr<Image>> openAll(std::vector<File> const& files, secure_string const& password) {
    std::vector<std::unique_ptr<Image>> images;
    images.reserve(files.size());
    for (auto const& file : files) images.push_back(std::make_unique<Image>(file, password));
    return images;
}

}  // namespace

Chain::Chain(std::vector<std::unique_ptr<Image>> images) : images_(std::move(images)) { build(); }

Chain::Chain(std::vector<File> const& files, secure_string const& password) : images_(openAll(files, password)) {
    build();
}

Chain::~Chain() = default;

void Chain::build() {
    if (images_.empty()) return;
    auto const& chainId = images_.front()->header().chain_id;
    // One codec per compression type: each type decodes with its own, never another's.
    std::unordered_map<uint32_t, detail::Decompressor> codecs;
    for (auto const& image : images_) {
        if (std::memcmp(&image->header().chain_id, &chainId, sizeof(chainId)) != 0)
            throw std::runtime_error("chain ID mismatch");
        uint32_t type = image->header().compression_type;
        if (type != 0) {
            // The first image of a type lends its decompressor to later ones: with types 1, 1, 2
            // the second image takes the first's and the third keeps its own.
            auto [found, added] = codecs.emplace(type, image->decompressor());
            if (!added) image->setDecompressor(found->second);
        }
        ImagePtr ptr(image.get());
        for (auto const& range : image->blockmap().intervals()) extentMap_ += std::make_pair(range, ptr);
    }
    // Generations 0, 2, 1 become 2, 1, 0. Only the unique_ptrs move, so the image pointers already
    // in the extent map stay valid.
    std::stable_sort(images_.begin(), images_.end(), [](auto const& a, auto const& b) {
        return a->header().generation > b->header().generation;
    });
}

int Chain::read(int64_t offset, ReadSpan buffer) {
    long len = std::min<long>(static_cast<long>(buffer.size()), size() - offset);
    len = std::min<long>(len, INT_MAX);
    if (len <= 0 || offset < 0) return 0;
    std::memset(buffer.data(), 0, static_cast<size_t>(len));
    // Gathered by image, not by generation: each image writes only the pieces the extent map
    // gives it, so no two images write the same byte.
    std::map<Image const*, ByteIntervals> pieces;
    auto [first, last] = extentMap_.equal_range(ByteInterval(offset, offset + len));
    // Segments can reach past the request, so they are trimmed: 500 bytes at 1000 against a
    // segment from 1200 to 2000 asks for 1200 to 1500.
    for (auto it = first; it != last; ++it)
        pieces[it->second.get()].add(
            ByteInterval(std::max<long>(offset, it->first.lower()), std::min<long>(offset + len, it->first.upper())));
    for (auto const& [image, wanted] : pieces) image->readInto(wanted, offset, buffer.first(static_cast<size_t>(len)));
    return static_cast<int>(len);
}

int Chain::alignment() const { return images_.empty() ? 0 : images_.front()->alignment(); }

Extents Chain::extents() const {
    Extents out;
    // Nothing past the volume's end, within whose last sector it may end.
    for (auto const& [range, image] : extentMap_) {
        // With size 1000, a range from 512 to 1024 is reported as 512 to 1000; a size of 0 leaves
        // ranges unclipped.
        int64_t const end = size() > 0 ? std::min<int64_t>(range.upper(), size()) : range.upper();
        if (range.lower() < end) out.add(Interval(range.lower(), end));
    }
    return out;
}

std::string Chain::name() const { return images_.empty() ? std::string() : images_.front()->name(); }

int64_t Chain::size() const { return images_.empty() ? 0 : images_.front()->size(); }

FileType Chain::type() const { return FileType::block; }

// Throws on an empty chain, where size, alignment and name return 0 or an empty string.
zorv::win32::UUID Chain::id() const { return images_.at(0)->header().file_id; }

}  // namespace vfs::zbk
