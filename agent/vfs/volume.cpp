/*
 * Assembles one flat file from files placed at offsets, using an interval map whose segments name
 * a backing file and its origin. Placing a file updates the map and stores its handle; reads,
 * extents and size are then answered from the map. The map holds raw pointers, so the stored
 * handles are what keep the backing files alive.
 */
#include "vfs/volume.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace vfs {

VirtualFile::VirtualFile(std::string name, FileType type, int alignment)
    : alignment_(alignment), name_(std::move(name)), type_(type) {}

void VirtualFile::set(int64_t offset, File file) {
    int64_t s = file.size();
    // The raw pointer is taken before the handle is moved into files_ below. An empty file gets no
    // segment.
    if (s > 0) pieces_.set(std::make_pair(Interval(offset, offset + s), Piece{file.impl().get(), offset}));
    files_.push_back(std::move(file));
}

int VirtualFile::read(int64_t offset, ReadSpan span) {
    int64_t length = std::min<int64_t>({static_cast<int64_t>(span.size()), size() - offset, INT_MAX});
    if (length <= 0 || offset < 0) return 0;
    std::memset(span.data(), 0, static_cast<size_t>(length));
    Interval const request(offset, offset + length);
    auto range = pieces_.equal_range(request);
    for (auto it = range.first; it != range.second; ++it) {
        auto part = it->first & request;
        if (boost::icl::is_empty(part)) continue;
        File piece(it->second.impl->shared_from_this());
        // Subtracting the origin gives the piece's own offset: with a piece placed at 4096, a
        // request at 5000 reads it from 904.
        piece.read(part.lower() - it->second.origin,
                   span.subspan(static_cast<size_t>(part.lower() - offset), static_cast<size_t>(boost::icl::length(part))));
    }
    return static_cast<int>(length);
}

int VirtualFile::alignment() const { return alignment_; }

Extents VirtualFile::extents() const {
    Extents result;
    for (auto const& [range, piece] : pieces_) {
        // A piece's data counts only where it is still placed.
        Extents shifted;
        for (auto const& e : piece.impl->extents()) shifted.add(Interval(e.lower() + piece.origin, e.upper() + piece.origin));
        result += clip(shifted, range);
    }
    return result;
}

std::string VirtualFile::name() const { return name_; }

int64_t VirtualFile::size() const { return pieces_.empty() ? 0 : boost::icl::upper(pieces_); }

FileType VirtualFile::type() const { return type_; }

}  // namespace vfs
