// Allocation bitmaps of disk images: which blocks hold data, at a block size chosen at run
// time, spoken to in byte intervals. Bits are stored as runs of equal 32-bit words, so long
// stretches of used or free blocks cost one segment each.
#pragma once

#include <cstdint>
#include <variant>

#include <boost/icl/interval_map.hpp>
#include <boost/icl/interval_set.hpp>
#include <boost/icl/right_open_interval.hpp>

namespace vfs {

using ByteInterval = boost::icl::right_open_interval<long, std::less>;
using ByteIntervals = boost::icl::interval_set<long, std::less, ByteInterval, std::allocator>;

// One word of flags; bit k of word w stands for element 32·w + k.
template <typename Word>
struct Bits {
    Word word = 0;

    Bits() = default;
    explicit Bits(Word w) : word(w) {}

    Bits& operator|=(Bits const& o) { word |= o.word; return *this; }
    Bits& operator&=(Bits const& o) { word &= o.word; return *this; }
    Bits& operator^=(Bits const& o) { word ^= o.word; return *this; }
    Bits& operator-=(Bits const& o) { word &= ~o.word; return *this; }
    Bits& operator+=(Bits const& o) { word |= o.word; return *this; }
    Bits operator~() const { return Bits(static_cast<Word>(~word)); }
    bool operator==(Bits const& o) const { return word == o.word; }
    bool operator<(Bits const& o) const { return word < o.word; }
};

class Bitmap {
public:
    using Word = Bits<unsigned int>;
    using Map = boost::icl::interval_map<long, Word, boost::icl::partial_absorber, std::less, boost::icl::inplace_bit_add,
                                         boost::icl::inplace_bit_and, ByteInterval>;
    static constexpr unsigned int AllOnes = 0xFFFFFFFFu;

    // Word operations over the word indexes [lo, up); words that become 0 are removed.
    void add_(long lo, long up, Word bits);
    void subtract_(long lo, long up, Word bits);
    void flip_(long lo, long up, Word bits);
    void intersect_(long lo, long up, Word bits);

    // Applies a word operation to the element range, split into partial first word, partial
    // last word and the full words between.
    void segment_apply(void (Bitmap::*combine)(long, long, Word), ByteInterval const& elements);

    ByteIntervals intervals(int blockSize) const;

    Bitmap& operator+=(Bitmap const& other);
    Bitmap& operator&=(Bitmap const& other);
    Bitmap& operator-=(Bitmap const& other);
    Bitmap& operator^=(Bitmap const& other);

    Map const& words() const { return words_; }
    bool operator==(Bitmap const& other) const { return words_ == other.words_; }

private:
    // Replaces the words of [lo, up) by what the operation makes of them (absent counts as 0).
    template <typename Op>
    void rewrite(long lo, long up, Op op);

    Map words_;
};

template <long N>
class Blockmap : public Bitmap {
public:
    static constexpr long BlockSize = N;

    Blockmap() = default;
    // Every block that shares at least one byte with one of the ranges.
    explicit Blockmap(ByteIntervals const& ranges) {
        for (auto const& range : ranges) {
            if (range.lower() >= range.upper()) continue;
            segment_apply(&Bitmap::add_, ByteInterval(range.lower() / N, (range.upper() - 1) / N + 1));
        }
    }

    ByteIntervals intervals() const { return Bitmap::intervals(static_cast<int>(N)); }
};

class DynamicBlockmap {
public:
    using Blocks = std::variant<Blockmap<512>, Blockmap<4096>, Blockmap<8192>, Blockmap<16384>, Blockmap<32768>,
                                Blockmap<65536>, Blockmap<131072>, Blockmap<262144>, Blockmap<524288>,
                                Blockmap<1048576>, Blockmap<2097152>, Blockmap<4194304>, Blockmap<16777216>,
                                Blockmap<33554432>, Blockmap<67108864>>;

    DynamicBlockmap(long blockSize, ByteIntervals const& intervals);

    long blockSize() const { return blockSize_; }
    void setBlockSize(long blockSize);
    ByteIntervals intervals() const;

    DynamicBlockmap& operator+=(ByteInterval const& interval);
    DynamicBlockmap& operator|=(ByteInterval const& interval);
    DynamicBlockmap& operator&=(ByteInterval const& interval);
    DynamicBlockmap& operator-=(ByteInterval const& interval);
    DynamicBlockmap& operator^=(ByteInterval const& interval);

    DynamicBlockmap& operator+=(DynamicBlockmap const& other);
    DynamicBlockmap& operator|=(DynamicBlockmap const& other);
    DynamicBlockmap& operator&=(DynamicBlockmap const& other);
    DynamicBlockmap& operator-=(DynamicBlockmap const& other);
    DynamicBlockmap& operator^=(DynamicBlockmap const& other);

    DynamicBlockmap operator+(DynamicBlockmap const& other) const;
    DynamicBlockmap operator|(DynamicBlockmap const& other) const;
    DynamicBlockmap operator&(DynamicBlockmap const& other) const;
    DynamicBlockmap operator-(DynamicBlockmap const& other) const;
    DynamicBlockmap operator^(DynamicBlockmap const& other) const;

    // Equal when both mark the same bytes, whatever their block sizes.
    bool operator==(DynamicBlockmap const& other) const;

    Blocks const& blocks() const { return blocks_; }

private:
    long blockSize_;
    Blocks blocks_;
};

}  // namespace vfs
