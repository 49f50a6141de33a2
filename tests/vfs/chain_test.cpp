/*
 * Checks how several files are laid over each other and read as one. Each member covers certain
 * extents, and where they overlap the member listed later wins. Reads are split by the member that
 * holds each range, and ranges held by none read as zeros up to the size of the chain.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "vfs/chain.h"

namespace vfs::test {
namespace {

// The seed sets both the content and the name, so the bytes of a read show which member they came
// from.
std::shared_ptr<MemoryFile> member(size_t size, size_t seed, std::optional<Extents> extents = std::nullopt) {
    auto file = std::make_shared<MemoryFile>(pattern(size, seed), 0, "member" + std::to_string(seed));
    file->extents_ = std::move(extents);
    return file;
}

std::string readAt(File const& file, int64_t offset, size_t length, int* count) {
    std::string buffer(length, 'x');
    *count = file.read(offset, ReadSpan(buffer.data(), buffer.size()));
    return buffer;
}

TEST(Chain, NewestMemberWinsAndDeltasAreReadInChainSpace) {
    int64_t const K = 64 * 1024;
    auto base = member(1 << 20, 1);
    // The delta covers only the second 64 KiB. Its bytes are taken at the same offset as in the
    // chain, so the expected middle part is d from K on, not from 0.
    auto delta = member(1 << 20, 2, Extents(Interval(K, 2 * K)));
    File chain(std::make_shared<Chain>(std::vector<File>{File(base), File(delta)}));

    int n = 0;
    std::string got = readAt(chain, 0, 3 * K, &n);
    EXPECT_EQ(n, 3 * K);
    std::string const b = pattern(1 << 20, 1), d = pattern(1 << 20, 2);
    EXPECT_EQ(got, b.substr(0, K) + d.substr(K, K) + b.substr(2 * K, K));
    EXPECT_EQ(chain.name(), "member2");
    EXPECT_EQ(chain.type(), FileType::block);

    // Listed first, the delta loses every overlap.
    File reversed(std::make_shared<Chain>(std::vector<File>{File(delta), File(base)}));
    EXPECT_EQ(readAt(reversed, 0, 3 * K, &n), b.substr(0, 3 * K));
}

TEST(Chain, UncoveredBytesReadAsZerosWithinTheSize) {
    Extents sparse(Interval(0, 100));
    sparse.add(Interval(4000, 4096));
    auto small = member(100, 1);
    auto big = member(4096, 2, sparse);
    auto chain = std::make_shared<Chain>(std::vector<File>{File(small), File(big)});
    EXPECT_EQ(chain->size(), 4096);
    Extents expected(Interval(0, 100));
    expected.add(Interval(4000, 4096));
    EXPECT_EQ(chain->extents(), expected);

    int n = 0;
    // The read is cut at the size: 4096 - 3990 = 106 bytes. The first 10, up to 4000, lie in no
    // extent and read as zeros; the other 96 come from the big member.
    std::string got = readAt(File(chain), 3990, 200, &n);
    EXPECT_EQ(n, 106);
    EXPECT_EQ(got.substr(0, 10), std::string(10, '\0'));
    EXPECT_EQ(got.substr(10, 96), pattern(4096, 2).substr(4000, 96));
    readAt(File(chain), 4096, 10, &n);
    EXPECT_EQ(n, 0);

    // Extents beyond every member's size still count.
    auto wide = member(10, 3, Extents(Interval(0, 5000)));
    // The member has 10 bytes, but its extent ends at 5000, and the larger of the two sets the
    // size.
    EXPECT_EQ(Chain(std::vector<File>{File(wide)}).size(), 5000);
}

TEST(Chain, EmptyChain) {
    // Size and read treat an empty chain as an empty file, while newest and extents have no member
    // to answer from and throw.
    Chain chain(std::vector<File>{});
    EXPECT_FALSE(chain.isValid());
    EXPECT_EQ(chain.size(), 0);
    char buffer[10];
    EXPECT_EQ(chain.read(0, ReadSpan(buffer)), 0);
    EXPECT_THROW(chain.newest(), std::runtime_error);
    EXPECT_THROW(chain.extents(), std::runtime_error);
}

TEST(Chain, GatherSplitsByHolder) {
    ExtentMap map;
    OrderedFile a(member(10, 1), 0), b(member(10, 2), 1);
    map += std::make_pair(Interval(0, 100), a);
    // The later entry takes 50 to 70 away from the first. The query from 40 to 80 is then clipped
    // at both ends, leaving the first file with two separate pieces.
    map += std::make_pair(Interval(50, 70), b);
    auto gathered = gather(Interval(40, 80), map);
    ASSERT_EQ(gathered.size(), 2u);
    Extents fromA(Interval(40, 50));
    fromA.add(Interval(70, 80));
    EXPECT_EQ(gathered.at(a), fromA);
    EXPECT_EQ(gathered.at(b), Extents(Interval(50, 70)));
}

}  // namespace
}  // namespace vfs::test
