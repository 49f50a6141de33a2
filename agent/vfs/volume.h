// An assembled file: one flat file made of other files placed at offsets, as a volume is
// assembled from its backing targets.
#pragma once

#include <vector>

#include <boost/icl/interval_map.hpp>

#include "vfs/file.h"

namespace vfs {

class VirtualFile : public detail::FileBase {
public:
    // Where a range of the assembled file comes from: the piece, and the assembled offset at
    // which the piece's byte 0 lies. Only ranges contiguous in one piece are equal, and so
    // only they merge.
    struct Piece {
        detail::FileBase* impl = nullptr;
        int64_t origin = 0;

        bool operator==(Piece const&) const = default;
        // Required by the map's combiner; a set() never adds values.
        Piece& operator+=(Piece const& other) {
            *this = other;
            return *this;
        }
    };
    using PieceMap = boost::icl::interval_map<int64_t, Piece, boost::icl::partial_absorber, std::less,
                                              boost::icl::inplace_plus, boost::icl::inter_section, Interval>;

    VirtualFile(std::string name, FileType type, int alignment);

    // Places the whole of the file at the offset; what it covers of earlier pieces is
    // replaced, and earlier pieces keep reading at their own offsets outside it.
    void set(int64_t offset, File file);

    // Holes, and bytes that a short piece did not deliver, read as zeros inside the file.
    int read(int64_t offset, ReadSpan span) override;
    int alignment() const override;
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    PieceMap const& pieces() const { return pieces_; }

private:
    PieceMap pieces_;
    std::vector<File> files_;
    int alignment_;
    std::string name_;
    FileType type_;
};

}  // namespace vfs
