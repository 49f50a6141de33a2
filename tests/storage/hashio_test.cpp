// The hash index: layouts, round trips under every suite, page protection and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/ciphersuite.h"
#include "helpers.h"
#include "os/crypto/crypto.h"
#include "storageencryption.pb.h"
#include "storage/hashio.h"

namespace zorv::storage {
namespace {

using Suite = proto::storageencryption::CipherSuite;
using test::TempDir;

// Writes entries through writableIndex, closes the index and reads them back through loadIndex,
// checking both the returned spans and the raw bytes on disk. Entries are gathered in a page in
// memory, and the page is stored when writing moves on to the next one or when the index closes;
// many tests pick their counts around that boundary. The fixture keeps one path and one key per
// test, so a second HashIO can open what the first wrote. Damage is made by rewriting the file
// between the two.
encryption::CipherSuitePtr makeSuite(Suite suite) {
    if (suite == proto::storageencryption::UNSPECIFIED) return nullptr;
    return encryption::CipherSuite::createCipherSuite(suite, 65536);
}

// Each byte lies between 1 and 255, so a written entry cannot be mistaken for the zeros of an
// unwritten one. Entry 0 starts 1, 2, 3 and entry 1 starts 8, 9, 10. The pattern repeats every 255
// entries, but entries one page of 1024 apart still differ, so reading the wrong page is noticed.
std::string entryBytes(long n, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((n * 7 + static_cast<long>(i)) % 255 + 1);
    return s;
}

class HashIOTest : public ::testing::Test {
protected:
    // A null fs selects the local file system; tests that inject faults pass their own. min is the
    // smallest entry size a reader accepts from an existing file when it differs from entrySize.
    std::unique_ptr<HashIO> make(HashIO::Version version, int entrySize, Suite suite,
                                 std::optional<int> min = std::nullopt, vfs::FileSystem const* fs = nullptr) {
        return std::make_unique<HashIO>(version, fs ? *fs : local, file, entrySize, makeSuite(suite),
                                        std::string_view(key.data(), key.size()), min);
    }

    // The span points into the page held by the index, so the memcpy is the write itself and no
    // call commits an entry. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    void fill(HashIO& index, long count) {
        for (long n = 0; n < count; ++n) {
            auto span = index.writableIndex(n);
            ASSERT_TRUE(span) << n;
            auto bytes = entryBytes(n, span->size());
            std::memcpy(span->data(), bytes.data(), bytes.size());
        }
    }

    // The expected bytes are built from the size of the returned span, so this also serves a
    // reader whose own entry size is larger than the one in the file.
    void verify(HashIO& index, long count) {
        for (long n = 0; n < count; ++n) {
            auto span = index.loadIndex(n);
            ASSERT_TRUE(span) << n;
            ASSERT_EQ(std::string(span->data(), span->size()), entryBytes(n, span->size())) << n;
        }
    }

    TempDir dir;
    vfs::FileSystem local = vfs::local::filesystem();
    // Initialized from dir, which must therefore stay declared above it.
    std::filesystem::path file = dir / "hashes";
    secure_string key = crypt::generateKey().value();
};

// pageSize is the size of one page in the file including its tag, and headerSize is what precedes
// the first page.
struct RoundTrip {
    HashIO::Version version;
    int entrySize;
    Suite suite;
    std::uint64_t pageSize;
    std::uint64_t headerSize;
};

class HashIORoundTrip : public HashIOTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(HashIORoundTrip, WritesAndReadsBack) {
    auto const& p = GetParam();
    // Not a multiple of any page capacity used below, so the last page is always partly filled: 9
    // pages of 1024, 3 of 4096 or 2 of 8192 entries. The check for unused entries at the end
    // relies on this.
    long count = 9000;
    {
        auto index = make(p.version, p.entrySize, p.suite);
        ASSERT_TRUE(index->open(true));
        fill(*index, count);
        EXPECT_EQ(index->nextIndex(), count);
        ASSERT_TRUE(index->close());
        EXPECT_FALSE(index->isOpen());
    }
    // V1 fits as many entries as it can into 65536 bytes, while V3 always holds 1024. Entries of
    // size 0 take no page at all, and the test for 0 also avoids a division by zero.
    std::uint64_t perPage = p.entrySize == 0 ? 0 : (p.version == HashIO::Version::V1 ? 65536 / p.entrySize : 1024);
    std::uint64_t pages = perPage == 0 ? 0 : (count + perPage - 1) / perPage;
    // Whole pages are stored even when the last is partly used. For V3 with 32-byte entries under
    // GCM this is 52 + 9 * 65552 = 590020 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), p.headerSize + pages * p.pageSize);

    auto index = make(p.version, p.entrySize, p.suite);
    ASSERT_TRUE(index->open(false));
    EXPECT_EQ(index->infoSize(), p.entrySize);
    verify(*index, count);
    if (p.entrySize == 0) {
        // Entries without bytes have no end of file to run past: any index gives an empty span.
        EXPECT_EQ(index->loadIndex(1'000'000)->size(), 0u);
    } else {
        // The first entry of the page after the last, 9216 for V3.
        auto past = index->loadIndex(static_cast<long>(pages * perPage));
        ASSERT_FALSE(past);
        EXPECT_STREQ(past.error().what(), "Attempted to read hash past end of file");
        EXPECT_FALSE(index->index());
        // Entries never written in the last page read as zeros.
        auto unused = index->loadIndex(count);
        ASSERT_TRUE(unused);
        EXPECT_EQ(std::string(unused->data(), unused->size()), std::string(p.entrySize, '\0'));
    }
    EXPECT_TRUE(index->close());
}

// A V3 page takes 1024 * (entry size + 32) bytes plus the tag: 1024 * 84 + 16 = 86032 for 52-byte
// entries under GMAC, and 1024 * 92 + 8 = 94216 for 60-byte entries under XX_HASH_V1. NULL_CIPHER
// adds no tag.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HashIORoundTrip,
    ::testing::Values(RoundTrip{HashIO::Version::V1, 16, proto::storageencryption::UNSPECIFIED, 65536, 0},
                      RoundTrip{HashIO::Version::V1, 8, proto::storageencryption::UNSPECIFIED, 65536, 0},
                      RoundTrip{HashIO::Version::V1, 0, proto::storageencryption::UNSPECIFIED, 0, 0},
                      RoundTrip{HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1, 65552, 52},
                      RoundTrip{HashIO::Version::V3, 52, proto::storageencryption::AES_256_GMAC_V1, 86032, 52},
                      RoundTrip{HashIO::Version::V3, 60, proto::storageencryption::XX_HASH_V1, 94216, 52},
                      RoundTrip{HashIO::Version::V3, 32, proto::storageencryption::NULL_CIPHER, 65536, 52}));

TEST_F(HashIOTest, V3HeaderAndEncryptedPages) {
    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(index->open(true));
    // Read before any entry is written: open(true) alone has to put the header on disk.
    std::string header = test::readAll(file);
    ASSERT_EQ(header.size(), 52u);
    EXPECT_EQ(header.substr(0, 16), std::string(reinterpret_cast<char const*>(HashIOHeaderSerialized::HashIOv3.data()), 16));
    // Five big-endian 32-bit fields follow the magic: header size 52, entry size 32, hash size 32,
    // 1024 entries per page and tag size 16. The explicit length 20 is needed because the literal
    // contains zero bytes.
    EXPECT_EQ(header.substr(16, 20), std::string("\0\0\0\x34\0\0\0\x20\0\0\0\x20\0\0\x04\0\0\0\0\x10", 20));
    // One entry more than a page holds, so that a second page is written.
    fill(*index, 1025);
    ASSERT_TRUE(index->close());
    std::string bytes = test::readAll(file);
    ASSERT_EQ(bytes.size(), 52u + 2 * 65552);
    // Stored pages are ciphertext.
    EXPECT_NE(bytes.substr(52 + 65552, 32), entryBytes(1024, 32));

    // The same entries under the same metadata key give other bytes in another file: each
    // file seals its pages under a key of its own.
    auto other = std::make_unique<HashIO>(HashIO::Version::V3, local, dir / "other", 32,
                                          makeSuite(proto::storageencryption::AES_256_GCM_V1),
                                          std::string_view(key.data(), key.size()));
    ASSERT_TRUE(other->open(true));
    fill(*other, 1025);
    ASSERT_TRUE(other->close());
    std::string otherBytes = test::readAll(dir / "other");
    // Bytes 36 to 51 hold the salt, which differs from file to file.
    EXPECT_NE(otherBytes.substr(36, 16), bytes.substr(36, 16));
    EXPECT_NE(otherBytes.substr(52, 65552), bytes.substr(52, 65552));
}

TEST_F(HashIOTest, ReaderAndWriterShareOneIndex) {
    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(index->open(true));
    fill(*index, 1024 + 10);  // page 0 stored, page 1 held
    // Reading a stored page does not evict the write page.
    auto early = index->loadIndex(5);
    ASSERT_TRUE(early);
    EXPECT_EQ(std::string(early->data(), 32), entryBytes(5, 32));
    // Entry 1027 is on the page not yet stored, so it has to come from memory.
    auto pending = index->loadIndex(1024 + 3);
    ASSERT_TRUE(pending);
    EXPECT_EQ(std::string(pending->data(), 32), entryBytes(1024 + 3, 32));
    for (long n = 1024 + 10; n < 2048 + 5; ++n) {
        auto span = index->writableIndex(n);
        ASSERT_TRUE(span);
        auto bytes = entryBytes(n, 32);
        std::memcpy(span->data(), bytes.data(), 32);
        // For n from 1100 to 2000 this loads entries 76 to 976, all on stored page 0, while page 1
        // is being filled. Loads in between must not disturb the pending writes.
        if (n % 100 == 0) {
            ASSERT_TRUE(index->loadIndex(n % 1024));
        }
    }
    // A page already stored is never sealed again.
    auto refused = index->writableIndex(7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errors::BAD_PARAMETER));
    ASSERT_TRUE(index->close());

    auto reader = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(reader->open(false));
    verify(*reader, 2048 + 5);
}

TEST_F(HashIOTest, OutOfOrderEntriesInOnePage) {
    auto index = make(HashIO::Version::V1, 16, proto::storageencryption::UNSPECIFIED);
    ASSERT_TRUE(index->open(true));
    // V1 has no header, so a newly created file is empty.
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    std::memcpy(index->writableIndex(5)->data(), entryBytes(5, 16).data(), 16);
    std::memcpy(index->writableIndex(2)->data(), entryBytes(2, 16).data(), 16);
    // One past the highest index handed out, not past the latest: writing 5 and then 2 gives 6.
    EXPECT_EQ(index->nextIndex(), 6);
    // With 65536 / 16 = 4096 entries per page, this is the first entry of the second page, and
    // asking for it stores the first.
    std::memcpy(index->writableIndex(4096)->data(), entryBytes(4096, 16).data(), 16);
    ASSERT_TRUE(index->close());
    std::string bytes = test::readAll(file);
    ASSERT_EQ(bytes.size(), 2u * 65536);
    EXPECT_EQ(bytes.substr(2 * 16, 16), entryBytes(2, 16));
    EXPECT_EQ(bytes.substr(5 * 16, 16), entryBytes(5, 16));
    EXPECT_EQ(bytes.substr(65536, 16), entryBytes(4096, 16));
}

class HashIOTamper : public HashIOTest, public ::testing::WithParamInterface<Suite> {};

TEST_P(HashIOTamper, DamagedPageIsDataCorruption) {
    {
        auto index = make(HashIO::Version::V3, 32, GetParam());
        ASSERT_TRUE(index->open(true));
        fill(*index, 3000);
        ASSERT_TRUE(index->close());
    }
    std::string bytes = test::readAll(file);
    std::uint64_t pageSize = 65536 + makeSuite(GetParam())->hashSize();
    // Flips a bit at byte 100 of the second page, inside entry 1027. The load below asks for entry
    // 1025 and must fail all the same, because the tag covers the page as a whole.
    bytes[52 + pageSize + 100] ^= 1;
    test::writeAll(file, bytes);

    auto index = make(HashIO::Version::V3, 32, GetParam());
    ASSERT_TRUE(index->open(false));
    // A page that fails its check throws Error, unlike a read past the end, which returns one.
    try {
        (void)index->loadIndex(1024 + 1);
        FAIL() << "a damaged page was accepted";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errors::DATA_CORRUPTION));
        // The detail gives the first entry of the damaged page, not the entry 1025 that was asked
        // for.
        EXPECT_EQ(e.details().at("block_index"), "1024");
    }
    EXPECT_FALSE(index->index());
    // The damage stays confined to its page: the pages before and after it still load through the
    // same object.
    verify(*index, 1024);
    auto later = index->loadIndex(2048);
    ASSERT_TRUE(later);
}

INSTANTIATE_TEST_SUITE_P(Suites, HashIOTamper,
                         ::testing::Values(proto::storageencryption::AES_256_GCM_V1,
                                           proto::storageencryption::AES_256_GMAC_V1,
                                           proto::storageencryption::XX_HASH_V1));

TEST_F(HashIOTest, DamagedAndIncompatibleHeaders) {
    {
        auto index = make(HashIO::Version::V3, 52, proto::storageencryption::AES_256_GCM_V1);
        ASSERT_TRUE(index->open(true));
        fill(*index, 10);
        ASSERT_TRUE(index->close());
    }
    std::string good = test::readAll(file);
    // Overwrites one big-endian header field in a copy of the good file. Offset 16 is the header
    // size, 20 the entry size, 24 the hash size, 28 the entries per page and 32 the tag size.
    auto patched = [&](std::size_t offset, std::uint32_t value) {
        std::string s = good;
        for (int i = 0; i < 4; ++i) s[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
        return s;
    };
    auto corruption = proto::make_error_code(proto::errors::DATA_CORRUPTION);
    auto incompatible = proto::make_error_code(proto::errors::INCOMPATIBLE_STORAGE_ENCRYPTION);
    // Values that make no sense in themselves count as corruption, while a sound header that does
    // not suit this reader counts as incompatible: entry size 60 against 52, or tag size 8 against
    // 16. A file of 20 bytes cannot hold the fixed fields; one of 40 bytes holds them, but they
    // announce a 52-byte header.
    struct Row {
        std::string content;
        std::error_code code;
        std::string message;
    } rows[] = {
        {"", incompatible, "Hash file is too small to be v3"},
        {good.substr(0, 20), incompatible, "Hash file is too small to be v3"},
        {good.substr(0, 40), corruption, "Invalid hashes header"},  // torn: the salt is missing
        {std::string(16, 'x') + good.substr(16), incompatible, "Incompatible hashes version"},
        {patched(16, 40), corruption, "Invalid hashes header"},
        {patched(16, 20), corruption, "Invalid hashes header"},
        {patched(20, 0), corruption, "Invalid hashes header"},
        {patched(24, 0xffffffff), corruption, "Invalid hashes header"},
        {patched(28, 0), corruption, "Invalid hashes header"},
        {patched(28, 100000), corruption, "Invalid hashes header"},
        {patched(20, 60), incompatible, "Entry size incompatible with v3"},
        {patched(32, 8), incompatible, "HMAC size incompatible with v3"},
    };
    for (auto const& row : rows) {
        test::writeAll(file, row.content);
        auto index = make(HashIO::Version::V3, 52, proto::storageencryption::AES_256_GCM_V1);
        auto opened = index->open(false);
        ASSERT_FALSE(opened) << row.message;
        EXPECT_EQ(opened.error().code(), row.code) << row.message;
        EXPECT_STREQ(opened.error().what(), row.message.c_str());
    }

    // A V1 file of any length opens.
    test::writeAll(file, "");
    EXPECT_TRUE(make(HashIO::Version::V1, 16, proto::storageencryption::UNSPECIFIED)->open(false));
}

TEST_F(HashIOTest, EntrySizeAndTagCompatibility) {
    {
        auto index = make(HashIO::Version::V3, 52, proto::storageencryption::NULL_CIPHER);
        ASSERT_TRUE(index->open(true));
        fill(*index, 5);
        ASSERT_TRUE(index->close());
    }
    // Built for 60-byte entries with a minimum of 52, so the older file opens, and infoSize() then
    // follows the file rather than the constructor.
    auto wider = make(HashIO::Version::V3, 60, proto::storageencryption::NULL_CIPHER, 52);
    ASSERT_TRUE(wider->open(false));
    EXPECT_EQ(wider->infoSize(), 52);
    verify(*wider, 5);

    // Written without tags: readable under a suite that keeps nothing secret, not under GCM.
    EXPECT_TRUE(make(HashIO::Version::V3, 52, proto::storageencryption::AES_256_GMAC_V1)->open(false));
    EXPECT_TRUE(make(HashIO::Version::V3, 52, proto::storageencryption::XX_HASH_V1)->open(false));
    auto gcm = make(HashIO::Version::V3, 52, proto::storageencryption::AES_256_GCM_V1)->open(false);
    ASSERT_FALSE(gcm);
    EXPECT_STREQ(gcm.error().what(), "HMAC size incompatible with v3");
    // Expected is the tag size of the reader's suite, actual the one recorded in the file.
    EXPECT_EQ(gcm.error().details().at("expected"), "16");
    EXPECT_EQ(gcm.error().details().at("actual"), "0");

    {
        auto index = make(HashIO::Version::V3, 60, proto::storageencryption::NULL_CIPHER);
        // No entry is needed, since the entry size is already in the header written by open.
        ASSERT_TRUE(index->open(true));
        ASSERT_TRUE(index->close());
    }
    auto narrower = make(HashIO::Version::V3, 52, proto::storageencryption::NULL_CIPHER)->open(false);
    ASSERT_FALSE(narrower);
    EXPECT_STREQ(narrower.error().what(), "Entry size incompatible with v3");
    EXPECT_EQ(narrower.error().details().at("expected"), "52");
    EXPECT_EQ(narrower.error().details().at("actual"), "60");
}

// The 36-byte header of an older writer: 32-byte entries and hashes, 1024 entries a page and
// 16-byte page tags.
HashIOHeaderSerialized legacyHeader() {
    HashIOHeaderSerialized header;
    header.magic = HashIOHeaderSerialized::HashIOv3;
    // 16 bytes of magic and five 4-byte fields make 36, which leaves no room for a salt.
    header.header_size = 36;
    header.entry_size = 32;
    header.hash_size = 32;
    header.entries_per_page = 1024;
    header.hmac_size = 16;
    return header;
}

TEST_F(HashIOTest, LegacyHeaderPagesUnderTheMetadataKey) {
    // A 36-byte header of an older writer; its pages are sealed under the metadata key.
    auto suite = makeSuite(proto::storageencryption::AES_256_GCM_V1);
    auto const header = legacyHeader();
    std::string page(65536, '\0');
    // Entry n starts at byte n * 32 of the page, so entry 3 starts at byte 96.
    std::memcpy(page.data() + 3 * 32, entryBytes(3, 32).data(), 32);
    // Enciphers the page in place and returns the tag separately; on disk the tag follows the
    // ciphertext.
    auto tag = suite->encryptBlock(key, 0, gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(page.data()), page.size()));
    ASSERT_TRUE(tag);
    test::writeAll(file, header.serialize() + page + *tag);

    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(index->open(false));
    auto entry = index->loadIndex(3);
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(entry->data(), 32), entryBytes(3, 32));
}

// Pages are written whole, so a tagged page read short is damage whatever the lost bytes held:
// not even a page that lost only a tag byte of 0x00 (which zero-filling would restore) reads.
TEST_F(HashIOTest, ShortTaggedPageIsDataCorruption) {
    auto suite = makeSuite(proto::storageencryption::AES_256_GCM_V1);
    auto const header = legacyHeader();
    std::string sealed;
    // The last tag byte is zero for about one page in 256, so the loop usually ends after a few
    // hundred tries. The counter is written just after the first entry to give each try a
    // different plaintext and so a different tag.
    for (long attempt = 0; attempt < 100000; ++attempt) {
        std::string page(65536, '\0');
        std::memcpy(page.data(), entryBytes(1, 32).data(), 32);
        std::memcpy(page.data() + 32, &attempt, sizeof attempt);
        auto tag = suite->encryptBlock(key, 0, gsl::span<gsl::byte>(reinterpret_cast<gsl::byte*>(page.data()), page.size()));
        ASSERT_TRUE(tag);
        if (tag->back() != '\0') continue;
        sealed = page + *tag;
        break;
    }
    ASSERT_FALSE(sealed.empty()) << "no page whose tag ends in a zero byte";
    std::string const stored = header.serialize() + sealed;

    // The first cut loses only the zero tag byte; the second leaves just 100 bytes of the page
    // after the 36-byte header.
    for (std::size_t keep : {stored.size() - 1, std::size_t{36 + 100}}) {
        SCOPED_TRACE("cut to " + std::to_string(keep) + " bytes");
        test::writeAll(file, stored.substr(0, keep));
        auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
        ASSERT_TRUE(index->open(false));
        // In the shorter file the bytes of entry 0 are still present, while entry 1000 at byte
        // 32000 of the page is gone. Both must be refused.
        for (long n : {0L, 1000L}) {
            auto entry = index->loadIndex(n);
            ASSERT_FALSE(entry) << "entry " << n << " of a short page was read";
            EXPECT_EQ(entry.error().code(), proto::make_error_code(proto::errors::DATA_CORRUPTION));
            EXPECT_EQ(entry.error().details().at("path"), file.string());
            EXPECT_EQ(entry.error().details().at("page"), "0");
            EXPECT_FALSE(index->index());
        }
    }
    // Whole, the same page reads.
    test::writeAll(file, stored);
    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(index->open(false));
    ASSERT_TRUE(index->loadIndex(0));
}

TEST_F(HashIOTest, FailedPageWriteIsRetriedWithTheSameBytes) {
    test::Faulty faulty;
    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1, std::nullopt, &faulty.fs);
    ASSERT_TRUE(index->open(true));
    // Fills page 0 exactly. It is still only in memory, so the write fails later, when entry 1024
    // asks for the next page.
    fill(*index, 1024);
    faulty.impl->failWrites = 1;
    auto moved = index->writableIndex(1024);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), proto::make_error_code(proto::errors::INSUFFICIENT_SPACE));
    EXPECT_STREQ(moved.error().what(), "An error occurred while writing image hashes file.");
    // The sealed page is final: no other content goes under its nonce.
    EXPECT_FALSE(index->writableIndex(1000));
    // Asking again first stores the sealed page 0 and only then hands out page 1, so the caller
    // recovers by repeating the same call.
    auto retried = index->writableIndex(1024);
    ASSERT_TRUE(retried);
    std::memcpy(retried->data(), entryBytes(1024, 32).data(), 32);
    ASSERT_TRUE(index->close());

    auto reader = make(HashIO::Version::V3, 32, proto::storageencryption::AES_256_GCM_V1);
    ASSERT_TRUE(reader->open(false));
    verify(*reader, 1025);
}

TEST_F(HashIOTest, CloseReportsAFailedWriteAndStillCloses) {
    test::Faulty faulty;
    auto index = make(HashIO::Version::V3, 32, proto::storageencryption::XX_HASH_V1, std::nullopt, &faulty.fs);
    ASSERT_TRUE(index->open(true));
    // Ten entries do not fill a page, so nothing but the header is written until close(), which is
    // where the short write shows.
    fill(*index, 10);
    faulty.impl->shortWrites = true;
    auto closed = index->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), proto::make_error_code(proto::errors::STORAGE_IO_ERROR));
    // The index counts as closed even after the error, so the result of close() is the only sign
    // that entries were lost.
    EXPECT_FALSE(index->isOpen());
}

TEST_F(HashIOTest, EncryptingSuiteNeedsAFullKey) {
    // AES-256 needs a 32-byte key and this one has 5 bytes. The constructor accepts it, and open()
    // reports the error.
    auto index = std::make_unique<HashIO>(HashIO::Version::V3, local, file, 32,
                                          makeSuite(proto::storageencryption::AES_256_GCM_V1), "short");
    auto opened = index->open(true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), proto::make_error_code(proto::errors::BAD_PARAMETER));
}

}  // namespace
}  // namespace zorv::storage
