/*
 * Keeps a set of byte ranges as a bitmap with one bit per block, for a block size picked at run
 * time. Byte intervals are first rounded to whole blocks, then cut into 32-bit words by
 * segment_apply, which passes each piece to a combining step such as add_ or subtract_. Words live
 * in an interval map where a run of equal words shares an entry and a zero word is not stored. Two
 * maps of different block sizes are combined by turning the right one into byte intervals and
 * rebuilding it at the left one's size.
 */
#include "vfs/dynamic_blockmap.h"

#include <stdexcept>
#include <vector>

namespace vfs {

namespace {

constexpr long kSizes[] = {512, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288,
                           1048576, 2097152, 4194304, 16777216, 33554432, 67108864};

// Accepts just the listed sizes, so being a power of two is not enough: 1024 is refused.
void checkSize(long b) {
    for (long s : kSizes)
        if (s == b) return;
    throw std::runtime_error("invalid block size");
}

// The blocks wholly inside the interval.
ByteInterval span(long b, ByteInterval const& i) {
    checkSize(b);
    // The start rounds up and the end rounds down. With 4096-byte blocks, [100, 9000) gives first
    // 1 and end 2, so [4096, 8192). A range that holds no whole block comes back as the empty [0,
    // 0), which callers test for.
    long first = i.lower() / b + (i.lower() % b != 0 ? 1 : 0);
    long end = i.upper() / b;
    if (first < end) return ByteInterval(first * b, end * b);
    return ByteInterval(0, 0);
}

// The blocks that share a byte with the interval.
ByteInterval hull(long b, ByteInterval const& i) {
    checkSize(b);
    if (i.lower() >= i.upper()) return ByteInterval(0, 0);
    // The end is rounded through its last byte, so an end already on a block edge does not pull in
    // the next block: with 4096-byte blocks [100, 4096) gives [0, 4096), and [100, 4097) gives [0,
    // 8192).
    return ByteInterval(i.lower() / b * b, ((i.upper() - 1) / b + 1) * b);
}

// Turns the run-time size into a compile-time type by trying the variant's alternatives in order;
// running past the last one throws.
template <size_t I = 0>
DynamicBlockmap::Blocks makeBlockmap(long size, ByteIntervals const& intervals) {
    if constexpr (I < std::variant_size_v<DynamicBlockmap::Blocks>) {
        using Alternative = std::variant_alternative_t<I, DynamicBlockmap::Blocks>;
        if (Alternative::BlockSize == size) return DynamicBlockmap::Blocks(std::in_place_index<I>, Alternative(intervals));
        return makeBlockmap<I + 1>(size, intervals);
    } else {
        throw std::runtime_error("invalid block size");
    }
}

// The bitmap of the variant's active alternative.
Bitmap& bitmap(DynamicBlockmap::Blocks& blocks) {
    return std::visit([](auto& b) -> Bitmap& { return b; }, blocks);
}
Bitmap const& bitmap(DynamicBlockmap::Blocks const& blocks) {
    return std::visit([](auto const& b) -> Bitmap const& { return b; }, blocks);
}

// The right operand's bits at the left's block size, rounded outward.
Bitmap converted(DynamicBlockmap::Blocks const& left, DynamicBlockmap const& right) {
    // The same alternative means the same block size, so the words are copied as they stand. The
    // result is a copy in either case, so combining a map with itself does not walk the words it
    // is changing.
    if (left.index() == right.blocks().index()) return bitmap(right.blocks());
    return std::visit(
        [&](auto const& l) -> Bitmap {
            using L = std::decay_t<decltype(l)>;
            return L(right.intervals());
        },
        left);
}

}  // namespace

// Applies op to every word in [lo, up), counting absent words as 0. If only word 1 is stored,
// rewriting [0, 4) yields the pieces [0, 1) and [2, 4) from op(0) and [1, 2) from op of the stored
// word.
template <typename Op>
void Bitmap::rewrite(long lo, long up, Op op) {
    if (lo >= up) return;
    ByteInterval range(lo, up);
    std::vector<std::pair<ByteInterval, unsigned int>> pieces;
    long cursor = lo;
    auto [first, last] = words_.equal_range(range);
    for (auto it = first; it != last; ++it) {
        long a = std::max(lo, it->first.lower());
        long b = std::min(up, it->first.upper());
        if (cursor < a) pieces.emplace_back(ByteInterval(cursor, a), op(0u));
        pieces.emplace_back(ByteInterval(a, b), op(it->second.word));
        cursor = b;
    }
    if (cursor < up) pieces.emplace_back(ByteInterval(cursor, up), op(0u));
    // The pieces are complete before this erase, which invalidates the iterators used above.
    // Erasing also makes the adds below store new words instead of merging them with the old ones.
    words_.erase(range);
    for (auto const& [interval, word] : pieces)
        if (word != 0) words_.add(std::make_pair(interval, Word(word)));
}

void Bitmap::add_(long lo, long up, Word bits) {
    if (lo >= up || bits.word == 0) return;
    words_.add(std::make_pair(ByteInterval(lo, up), bits));
}

void Bitmap::subtract_(long lo, long up, Word bits) {
    if (lo >= up || bits.word == 0) return;
    auto [first, last] = words_.equal_range(ByteInterval(lo, up));
    if (first == last) return;
    // Absent words stay absent: only stored ones are rewritten.
    std::vector<std::pair<ByteInterval, unsigned int>> pieces;
    // Pieces are clipped to [lo, up), so the part of a stored run that sticks out keeps its bits.
    // They are collected first because the erase below would break this walk.
    for (auto it = first; it != last; ++it)
        pieces.emplace_back(ByteInterval(std::max(lo, it->first.lower()), std::min(up, it->first.upper())),
                            it->second.word & ~bits.word);
    for (auto const& [interval, word] : pieces) {
        words_.erase(interval);
        if (word != 0) words_.add(std::make_pair(interval, Word(word)));
    }
}

void Bitmap::flip_(long lo, long up, Word bits) {
    if (bits.word == 0) return;
    // Flipping must go through rewrite, since an absent word is 0 and becomes bits.
    rewrite(lo, up, [&](unsigned int w) { return w ^ bits.word; });
}

// Unlike the other combining steps this one also affects words outside [lo, up): the map is
// replaced by what was kept, so they are dropped, and an empty range clears everything.
void Bitmap::intersect_(long lo, long up, Word bits) {
    Map kept;
    if (lo < up) {
        auto [first, last] = words_.equal_range(ByteInterval(lo, up));
        for (auto it = first; it != last; ++it) {
            unsigned int w = it->second.word & bits.word;
            if (w != 0)
                kept.add(std::make_pair(
                    ByteInterval(std::max(lo, it->first.lower()), std::min(up, it->first.upper())), Word(w)));
        }
    }
    words_.swap(kept);
}

// Cuts the block numbers [b, f) into a partial first word, a last word and full words between. For
// [5, 70), g is 0 and h is 2: word 0 gets bits 5 to 31, word 2 gets bits 0 to 5, and word 1 gets
// AllOnes.
void Bitmap::segment_apply(void (Bitmap::*combine)(long, long, Word), ByteInterval const& elements) {
    long b = elements.lower(), f = elements.upper();
    if (b >= f) return;
    long g = b >> 5, h = (f - 1) >> 5;
    unsigned int lowMask = AllOnes << (b & 31);
    // When f is a multiple of 32 the last word is full; the shift formula would give an empty mask
    // there.
    unsigned int highMask = (f & 31) == 0 ? AllOnes : ((1u << (f & 31)) - 1);
    if (g == h) {
        (this->*combine)(g, g + 1, Word(lowMask & highMask));
        return;
    }
    long start = g;
    if ((b & 31) != 0) {
        (this->*combine)(g, g + 1, Word(lowMask));
        start = g + 1;
    }
    (this->*combine)(h, h + 1, Word(highMask));
    if (start < h) (this->*combine)(start, h, Word(AllOnes));
}

ByteIntervals Bitmap::intervals(int blockSize) const {
    ByteIntervals out;
    long bs = blockSize;
    for (auto const& [interval, bits] : words_) {
        // A run of full words becomes one interval without a scan of its bits.
        if (bits.word == AllOnes) {
            out.add(ByteInterval(interval.lower() * 32 * bs, interval.upper() * 32 * bs));
            continue;
        }
        for (long w = interval.lower(); w < interval.upper(); ++w) {
            unsigned int rest = bits.word;
            while (rest != 0) {
                // Peels off one run of set bits per pass: s is its lowest bit, n its length. For
                // the word 108 (bits 2, 3, 5 and 6) the first pass gives s 2 and n 2, the second s
                // 5 and n 2. In word 1 the first run is blocks 34 and 35.
                int s = __builtin_ctz(rest);
                unsigned int shifted = rest >> s;
                // The AllOnes test keeps __builtin_ctz from receiving 0, for which its result is
                // undefined.
                int n = shifted == AllOnes ? 32 : __builtin_ctz(~shifted);
                out.add(ByteInterval((32 * w + s) * bs, (32 * w + s + n) * bs));
                rest = (s + n >= 32) ? 0 : rest & ~((n == 32 ? AllOnes : ((1u << n) - 1)) << s);
            }
        }
    }
    return out;
}

Bitmap& Bitmap::operator+=(Bitmap const& other) {
    for (auto const& [interval, bits] : other.words_) add_(interval.lower(), interval.upper(), bits);
    return *this;
}

Bitmap& Bitmap::operator&=(Bitmap const& other) {
    Map result;
    for (auto const& [interval, bits] : other.words_) {
        // Only stretches stored on both sides can survive, so each overlap is clipped to both runs
        // and words found on one side alone vanish.
        auto [first, last] = words_.equal_range(interval);
        for (auto it = first; it != last; ++it) {
            unsigned int w = it->second.word & bits.word;
            if (w != 0)
                result.add(std::make_pair(ByteInterval(std::max(interval.lower(), it->first.lower()),
                                                       std::min(interval.upper(), it->first.upper())),
                                          Word(w)));
        }
    }
    words_.swap(result);
    return *this;
}

Bitmap& Bitmap::operator-=(Bitmap const& other) {
    for (auto const& [interval, bits] : other.words_) subtract_(interval.lower(), interval.upper(), bits);
    return *this;
}

Bitmap& Bitmap::operator^=(Bitmap const& other) {
    for (auto const& [interval, bits] : other.words_) flip_(interval.lower(), interval.upper(), bits);
    return *this;
}

DynamicBlockmap::DynamicBlockmap(long blockSize, ByteIntervals const& intervals)
    : blockSize_(blockSize), blocks_(makeBlockmap(blockSize, intervals)) {}

void DynamicBlockmap::setBlockSize(long blockSize) {
    if (blockSize == blockSize_) return;
    // The old bits are read out as bytes before blocks_ is replaced. An invalid size throws here,
    // leaving both the bits and blockSize_ as they were.
    blocks_ = makeBlockmap(blockSize, intervals());
    blockSize_ = blockSize;
}

ByteIntervals DynamicBlockmap::intervals() const {
    return std::visit([](auto const& b) { return b.intervals(); }, blocks_);
}

DynamicBlockmap& DynamicBlockmap::operator+=(ByteInterval const& interval) {
    // Adding rounds outward and subtracting inward, so a block counts as set once any byte of it
    // is added and is cleared only when wholly covered. With 4096-byte blocks, adding [100, 200)
    // sets block 0, and subtracting [100, 200) changes nothing.
    auto r = hull(blockSize_, interval);
    if (r.lower() < r.upper())
        bitmap(blocks_).segment_apply(&Bitmap::add_, ByteInterval(r.lower() / blockSize_, r.upper() / blockSize_));
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator|=(ByteInterval const& interval) { return *this += interval; }

DynamicBlockmap& DynamicBlockmap::operator&=(ByteInterval const& interval) {
    auto r = hull(blockSize_, interval);
    if (r.lower() >= r.upper()) return *this;
    long b = r.lower() / blockSize_, f = r.upper() / blockSize_;
    Bitmap& bits = bitmap(blocks_);
    // The mask holds block numbers, not bytes, hence the size 1. It is built whole and intersected
    // once: passing intersect_ to segment_apply would let each piece wipe out the words of the
    // others.
    Blockmap<1> keep;
    keep.segment_apply(&Bitmap::add_, ByteInterval(b, f));
    bits &= keep;
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator-=(ByteInterval const& interval) {
    auto r = span(blockSize_, interval);
    if (r.lower() < r.upper())
        bitmap(blocks_).segment_apply(&Bitmap::subtract_,
                                      ByteInterval(r.lower() / blockSize_, r.upper() / blockSize_));
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator^=(ByteInterval const& interval) {
    // Rounds inward like subtraction, so a partly covered block is not flipped.
    auto r = span(blockSize_, interval);
    if (r.lower() < r.upper())
        bitmap(blocks_).segment_apply(&Bitmap::flip_, ByteInterval(r.lower() / blockSize_, r.upper() / blockSize_));
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator+=(DynamicBlockmap const& other) {
    bitmap(blocks_) += converted(blocks_, other);
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator|=(DynamicBlockmap const& other) { return *this += other; }

DynamicBlockmap& DynamicBlockmap::operator&=(DynamicBlockmap const& other) {
    bitmap(blocks_) &= converted(blocks_, other);
    return *this;
}

namespace {
// The right blocks must be a multiple of the left ones, so that their edges fall on left block
// edges and conversion needs no rounding. Left 4096 with right 65536 passes, each right block
// being 16 left ones; the reverse throws, before any bit changes.
void checkAlignable(long left, long right) {
    if (right < left || right % left != 0) throw std::runtime_error("unalignable block sizes");
}
}  // namespace

DynamicBlockmap& DynamicBlockmap::operator-=(DynamicBlockmap const& other) {
    checkAlignable(blockSize_, other.blockSize_);
    bitmap(blocks_) -= converted(blocks_, other);
    return *this;
}

DynamicBlockmap& DynamicBlockmap::operator^=(DynamicBlockmap const& other) {
    checkAlignable(blockSize_, other.blockSize_);
    bitmap(blocks_) ^= converted(blocks_, other);
    return *this;
}

// These work on a copy, so neither operand changes; the difference and the symmetric difference
// throw on unalignable sizes just as their assigning forms do.
DynamicBlockmap DynamicBlockmap::operator+(DynamicBlockmap const& other) const { auto c = *this; return c += other; }
DynamicBlockmap DynamicBlockmap::operator|(DynamicBlockmap const& other) const { auto c = *this; return c |= other; }
DynamicBlockmap DynamicBlockmap::operator&(DynamicBlockmap const& other) const { auto c = *this; return c &= other; }
DynamicBlockmap DynamicBlockmap::operator-(DynamicBlockmap const& other) const { auto c = *this; return c -= other; }
DynamicBlockmap DynamicBlockmap::operator^(DynamicBlockmap const& other) const { auto c = *this; return c ^= other; }

// Compares the bytes covered, not the block sizes: block 0 at size 65536 equals blocks 0 to 15 at
// size 4096.
bool DynamicBlockmap::operator==(DynamicBlockmap const& other) const {
    ByteIntervals theirs = other.intervals();
    ByteIntervals ours = intervals();
    // Equal counts let the loop advance both iterators while testing only one for its end.
    if (boost::icl::interval_count(theirs) != boost::icl::interval_count(ours)) return false;
    auto a = ours.begin();
    for (auto b = theirs.begin(); b != theirs.end(); ++a, ++b)
        if (a->lower() != b->lower() || a->upper() != b->upper()) return false;
    return true;
}

}  // namespace vfs
