// Single zbk images from the test writer: header variants, second header and partition
// table, every codec and cipher, zero, overlapping and out-of-order chunks, the extent
// readers, and every damage switch with its error.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "helpers.h"
#include "os/command.h"
#include "vfs/local.h"

namespace vfs::zbk::test {
namespace {

// The tests mainly set up an ImageWriter, build the file bytes, open them as an Image and compare
// the result with the writer's model: volume for bytes, held for extents, chunkOffsets for places
// in the file. Faults come from a damage switch, from patching built bytes or from cutting the
// file. Errors are compared as text through failure, where "" means nothing was thrown. Faults in
// the header, tail or chunk list must show on opening, those in a chunk only once chunks are
// needed. Runs pair a byte offset with a sector count.
constexpr long S = 512;

// A volume of 256 sectors with two chunks: one with runs at sectors 0 to 7 and 16 to 19, one with
// sectors 40 to 55. Several tests patch or damage this layout and rely on its offsets, so changing
// it affects them too.
ImageWriter basic() {
    ImageWriter w;
    w.volumeBytes = 256 * S;
    w.add({{0, 8}, {16 * S, 4}}, 1);
    w.add({{40 * S, 16}}, 2, false);
    return w;
}

TEST(ZbkImage, HeaderFieldsAndVariants) {
    // The rows fix where the machine name comes from: the second header if present, else the
    // record's "RECORDED", else "Machine". An empty name in the second header stays empty and does
    // not fall back. The additional checksum counts as valid when there is no second header, but
    // not when there is one and no record to check it against. The 190-character comment ends at
    // 114 + 191 * 2 = 496, leaving 16 bytes of the first sector, too few for the record.
    struct Case {
        char const* name;
        std::function<void(ImageWriter&)> setup;
        bool headerCrc;
        bool additionalCrc;
        std::string machine;
    } const cases[] = {
        {"record and second header", [](ImageWriter&) {}, true, true, "host"},
        {"no record", [](ImageWriter& w) { w.record = false; }, false, false, "host"},
        {"no record, no second header", [](ImageWriter& w) { w.record = false; w.secondHeader = false; }, false, true,
         "Machine"},
        {"record only", [](ImageWriter& w) { w.secondHeader = false; }, true, true, "RECORDED"},
        {"comment pushes the record out", [](ImageWriter& w) { w.comment = std::u16string(190, u'c'); w.secondHeader = false; },
         false, true, "Machine"},
        {"short comment", [](ImageWriter& w) { w.comment = u"a comment"; }, true, true, "host"},
        {"header checksum wrong", [](ImageWriter& w) { w.damage = Damage::HeaderCrc; }, false, true, "host"},
        {"additional checksum wrong", [](ImageWriter& w) { w.damage = Damage::AdditionalCrc; }, true, false, "host"},
        {"empty machine name", [](ImageWriter& w) { w.machine = ""; }, true, true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = basic();
        c.setup(w);
        auto image = open(w);
        EXPECT_EQ(image->isHeaderCRCValid(), c.headerCrc);
        EXPECT_EQ(image->isAdditionalCRCValid(), c.additionalCrc);
        EXPECT_EQ(image->machineName(), c.machine);
        EXPECT_EQ(image->size(), 256 * S);
        EXPECT_EQ(image->alignment(), 512);
        EXPECT_EQ(image->type(), FileType::block);
        EXPECT_EQ(image->header().generation, 1u);
        EXPECT_TRUE(image->isLastFile());
        // The volume must read correctly in every row, so a wrong or absent checksum is reported
        // by the accessors and does not stop reading.
        EXPECT_EQ(readAll(*image, 0, 256 * S), w.volume);
    }
}

TEST(ZbkImage, GoldenHeaderOffsets) {
    auto w = basic();
    // Four different byte values make a wrong byte order visible: the file must hold 04 03 02 01.
    w.generation = 0x01020304;
    std::string bytes = w.build();
    auto image = std::make_unique<Image>(memory(bytes), secure_string());
    auto const& h = image->header();
    EXPECT_EQ(std::string(h.magic, 4), "ZBKI");
    EXPECT_EQ(std::string(bytes.data() + 88, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(h.generation, 0x01020304u);
    // The chain id fills bytes 72 to 87, right before the generation at 88.
    EXPECT_EQ(std::memcmp(bytes.data() + 72, &h.chain_id, 16), 0);
    EXPECT_EQ(bytes[72], 1);
    EXPECT_EQ(h.volume_bytes, static_cast<uint64_t>(256 * S));
    EXPECT_EQ(std::memcmp(bytes.data() + 12, &h.volume_bytes, 8), 0);
    // The record starts after key data (none) and the empty comment's zero unit, at 116.
    EXPECT_EQ(std::memcmp(bytes.data() + 116 + 96, u"RECORDED", 16), 0);
    EXPECT_EQ(image->extension().qvrun_version.major, 6u);
    EXPECT_EQ(image->extension().qvrun_version.minor, 5u);
}

TEST(ZbkImage, SecondHeaderAndPartitionTable) {
    {
        auto w = basic();
        // The empty middle entry must survive, so mount points cannot be split in a way that skips
        // empty strings.
        w.mounts = {"C:\\", "", "D:\\mnt"};
        w.partitionStyle = 1;
        w.partitionNumber = 2;
        w.partitionTableSectors = 1;
        // Partition numbers count from 1, so number 2 picks the start 2048, and 2048 * 512 gives
        // the offset 1048576 checked below.
        w.partitionStarts = {63, 2048};
        auto image = open(w);
        EXPECT_EQ(image->mountPoints(), (std::vector<std::string>{"C:\\", "", "D:\\mnt"}));
        EXPECT_EQ(image->partitionTableType(), 2);
        EXPECT_EQ(image->partitionOffset(), 1048576);
        using Sig = std::array<char, 4>;
        EXPECT_EQ(std::get<Sig>(image->signature()), (Sig{'S', 'I', 'G', '!'}));
        std::vector<char> table;
        image->loadPartitionTable(table);
        ASSERT_EQ(table.size(), 512u);
        // The first byte of the boot signature that ends an MBR sector, which shows that the right
        // sector was loaded.
        EXPECT_EQ(static_cast<unsigned char>(table[510]), 0x55);
        EXPECT_EQ(image->secondHeader().size(), 512u);
    }
    // Neither 0 nor -1 names a partition, so the offset is 0 even though the table has an entry at
    // 2048.
    for (int32_t number : {0, -1}) {
        auto w = basic();
        w.partitionStyle = 1;
        w.partitionNumber = number;
        w.partitionTableSectors = 1;
        w.partitionStarts = {2048};
        EXPECT_EQ(open(w)->partitionOffset(), 0);
    }
    {
        auto w = basic();
        w.gptMark = true;
        // No mounts at all come back as one empty string. An image without a second header gives
        // an empty list instead, as the next block checks.
        w.mounts = {};
        auto image = open(w);
        EXPECT_EQ(image->partitionTableType(), 3);
        EXPECT_EQ(std::get<zorv::win32::UUID>(image->signature()), zorv::win32::UUID());
        EXPECT_EQ(image->mountPoints(), std::vector<std::string>{""});
    }
    {
        auto w = basic();
        // Without a second header each accessor gives its empty value and none throws.
        w.secondHeader = false;
        auto image = open(w);
        EXPECT_TRUE(image->secondHeader().empty());
        EXPECT_TRUE(image->mountPoints().empty());
        EXPECT_EQ(image->partitionTableType(), 0);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(image->signature()));
    }
    {
        // The named MBR, or the table sectors, must lie inside the protected sectors.
        auto w = basic();
        // An MBR style with no table sectors to hold the MBR fails while opening.
        w.partitionStyle = 1;
        EXPECT_EQ(failure([&] { open(w); }), "corrupt partition table");
        auto v = basic();
        v.partitionTableSectors = 1;
        // An oversized table sector count is noticed only when the table is loaded, so the open
        // below must succeed.
        v.damage = Damage::PartitionTableSectors;
        auto image = open(v);
        std::vector<char> table;
        EXPECT_EQ(failure([&] { image->loadPartitionTable(table); }), "corrupt partition table");
    }
}

TEST(ZbkImage, SecondHeaderBuilder) {
    // Builds the sector alone, with no image around it. The strings start at byte 54 as UTF-16
    // units ending in a zero unit, so an empty first string puts the 'p' of the next one at 56.
    auto sector = Image::secondHeader(512, "pc", {});
    uint32_t number;
    std::memcpy(&number, sector.data() + 24, 4);
    EXPECT_EQ(number, 0xFFFFFFFFu);
    // "" then "pc", then the version, then "MPLIST=" alone.
    EXPECT_EQ(sector[54], 0);
    EXPECT_EQ(sector[56], 'p');
    std::string text;
    // Takes the low byte of each UTF-16 unit and writes '|' for a zero unit, so terminators show
    // up in the search text. The bound i + 1 keeps the walk to whole units.
    for (size_t i = 54; i + 1 < sector.size(); i += 2) text += sector[i] ? sector[i] : '|';
    EXPECT_NE(text.find("|pc|qyre-"), std::string::npos);
    EXPECT_NE(text.find("|MPLIST=|"), std::string::npos);
    // The name has 400 units but only (512 - 56) / 2 = 228 fit, so it is cut at the sector's end
    // with its last unit at byte 510, and nothing is written past it.
    auto cut = Image::secondHeader(512, std::string(400, 'm'), {"C:"});
    EXPECT_EQ(cut[510], 'm');
    EXPECT_EQ(std::string(cut.data() + 56, 1), "m");
}

// Every codec and cipher, over text-like, noisy and all-zero chunks.
TEST(ZbkImage, EveryCodecAndCipherReadsTheModel) {
    // Compression types 1 and 2 are missing here because they have no codec;
    // CodecTypesWithoutCodec covers them.
    for (uint32_t compression : {0u, 3u, 4u, 5u, 6u}) {
        for (uint32_t encryption : {0u, 1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << " encryption " << encryption);
            ImageWriter w;
            w.volumeBytes = 1 << 20;
            w.compression = compression;
            w.encryption = encryption;
            w.password = encryption ? "s3cret" : "";
            w.add({{0, 64}}, 1, true);
            // Two separate runs share one chunk, so its data must be split between sectors 64 to
            // 95 and 200 to 207.
            w.add({{64 * S, 32}, {200 * S, 8}}, 2, false);
            w.add({{512 * S, 128}}, 3, true);
            w.chunks.push_back({{{1024 * S, 16}}, std::string(16 * S, '\0'), false, false});
            // A zero chunk still counts as held data: its range must appear in the extents, unlike
            // a hole that merely reads as zeros.
            w.addZero({{1100 * S, 8}});
            auto image = open(w, w.password);
            EXPECT_EQ(readAll(*image, 0, 1 << 20), w.volume);
            EXPECT_EQ(image->extents(), w.held);
            // Unaligned pieces read the same bytes.
            EXPECT_EQ(readAll(*image, 1000, 70000), w.volume.substr(1000, 70000));
            // A missing password is refused for every cipher type, type 1 included.
            if (encryption) {
                EXPECT_EQ(failure([&] { open(w, ""); }), "No password for encrypted image");
            }
            // Types 2 to 4 have key data that can be validated, so a wrong password is caught on
            // opening. Type 1 is left out of this check.
            if (encryption > 1) {
                EXPECT_EQ(failure([&] { open(w, "wrong"); }), "key data failed validation");
            }
        }
    }
}

// Where chunks overlap, the one later in the file wins, but only over the sectors its runs really
// hold.
TEST(ZbkImage, ChunkOrderOverlapsAndZeros) {
    ImageWriter w;
    w.volumeBytes = 128 * S;
    w.add({{0, 16}}, 1);                 // older data at [0, 16)
    w.add({{8 * S, 4}}, 2);               // newer, inside it
    w.add({{40 * S, 8}}, 3);
    w.add({{20 * S, 4}}, 4);              // out of order: lower volume offset later in the file
    w.addZero({{2 * S, 2}});              // newer zeros over older data
    w.add({{64 * S, 4}}, 5);              // runs on both sides of an older chunk ...
    w.add({{60 * S, 2}, {80 * S, 2}}, 6); // ... whose hull covers it but whose runs do not
    w.add({{66 * S, 0}}, 7);              // an empty run adds nothing
    auto image = open(w);
    EXPECT_EQ(readAll(*image, 0, 128 * S), w.volume);
    // Sectors 2 and 3 lie inside the first chunk, so its old bytes would show here if zero chunks
    // were ignored.
    EXPECT_EQ(readAll(*image, 2 * S, 2 * S), std::string(2 * S, '\0'));
    // Index 5 is the chunk at sector 64, counting the zero chunk too. The next chunk spans sectors
    // 60 to 81 from first to last run, so a map built from that span alone would lose these four
    // sectors.
    EXPECT_EQ(readAll(*image, 64 * S, 4 * S), w.chunks[5].data);
    EXPECT_EQ(image->extents(), w.held);
    // Reads are cut at the volume's end; bytes no chunk holds are zero.
    EXPECT_EQ(readAll(*image, 126 * S, 10 * S).size(), size_t(2 * S));
    // A read that starts at the volume's end returns 0 bytes and is no error.
    EXPECT_EQ(readAll(*image, 128 * S, S).size(), 0u);
    EXPECT_EQ(readAll(*image, 100 * S, S), std::string(S, '\0'));
}

TEST(ZbkImage, EmptyChunkListAndHeaderOnly) {
    ImageWriter w;
    w.volumeBytes = 64 * S;
    auto image = open(w);
    EXPECT_TRUE(image->extents().empty());
    EXPECT_EQ(readAll(*image, 0, 64 * S), std::string(64 * S, '\0'));
    // With nothing stored, the first reader already equals the default-built one, which serves as
    // the end.
    EXPECT_EQ(image->reader(std::nullopt), ExtentReader());
    // Given maps: the chunk list is never read.
    auto given = std::make_unique<Image>(memory(basic().build()), ChunkMap(), DynamicBlockmap(512, {}), secure_string());
    // The file does hold chunks, so empty extents show that the supplied maps were used.
    EXPECT_TRUE(given->extents().empty());
}

// Copies each piece to its volume offset in reader order, so a later piece overwrites an earlier
// one. The base must be long enough for every piece, as nothing is checked here.
std::string collect(Image& image, std::optional<Interval> range, std::string base) {
    for (auto it = image.reader(range); it != ExtentReader(); ++it)
        std::memcpy(base.data() + it->first, it->second.data(), it->second.size());
    return base;
}

TEST(ZbkImage, ExtentReaders) {
    ImageWriter w;
    w.volumeBytes = 128 * S;
    w.add({{32 * S, 8}}, 1);
    // The chunk's first run lies below the range used later while its second reaches into it, so a
    // reader that judges the chunk by its first run would miss data.
    w.add({{0, 4}, {60 * S, 8}}, 2);  // first run low, a later run inside the range
    w.addZero({{100 * S, 2}});
    auto image = open(w);
    std::string zeros(128 * S, '\0');
    // Without a range every run in file order; here no chunks overlap, so it is the volume.
    EXPECT_EQ(collect(*image, std::nullopt, zeros), w.volume);
    // With a range: every chunk's runs clipped to it, as the default reader clips extents.
    Interval range(34 * S + 7, 64 * S);
    std::string expected = zeros;
    std::memcpy(expected.data() + range.lower(), w.volume.data() + range.lower(), range.upper() - range.lower());
    std::string got(128 * S, '\0');
    long total = 0;
    for (auto it = image->reader(range); it != ExtentReader(); ++it) {
        EXPECT_GE(it->first, range.lower());
        EXPECT_LE(it->first + long(it->second.size()), range.upper());
        std::memcpy(got.data() + it->first, it->second.data(), it->second.size());
        total += long(it->second.size());
    }
    EXPECT_EQ(got, expected);
    // Sectors 34 to 39 less the 7 skipped bytes, plus sectors 60 to 63, make 5113 bytes. The sum
    // also catches a piece delivered twice, which the copy above would hide.
    EXPECT_EQ(total, 6 * S - 7 + 4 * S);
    // A range wholly past the 128-sector volume gives the end at once.
    EXPECT_EQ(image->reader(Interval(200 * S, 300 * S)), ExtentReader());
}

TEST(ZbkImage, CodecTypesWithoutCodec) {
    auto w = basic();
    std::string bytes = w.build();
    // A raw chunk made to claim compression: its stored sectors differ from its data sectors.
    auto patched = [&](uint32_t type) {
        std::string b = bytes;
        // Only the type field is overwritten, so the header no longer matches its checksum. The
        // image still opens, as HeaderFieldsAndVariants shows for a wrong checksum.
        std::memcpy(b.data() + 104, &type, 4);
        long chunk = w.chunkOffsets[0];
        uint32_t dataSectors;
        std::memcpy(&dataSectors, b.data() + chunk + 4, 4);
        // A chunk with equal stored and data counts is taken as raw; adding one makes the reader
        // turn to the codec.
        ++dataSectors;
        std::memcpy(b.data() + chunk + 4, &dataSectors, 4);
        return std::make_unique<Image>(memory(b), secure_string());
    };
    for (uint32_t type : {1u, 2u}) {
        auto image = patched(type);
        EXPECT_EQ(failure([&] { readAll(*image, 0, 8 * S); }), "decompress failed");
        // The second chunk's counts were left equal, so it must read without any codec even under
        // an unusable type.
        EXPECT_EQ(readAll(*image, 40 * S, 16 * S), w.volume.substr(40 * S, 16 * S));
    }
    // Type 7 also opens and fails only on reading, but with a message different from that of types
    // 1 and 2.
    auto image = patched(7);
    EXPECT_EQ(failure([&] { readAll(*image, 0, 8 * S); }), "uninitialized decompressor");
    EXPECT_EQ(readAll(*image, 40 * S, 16 * S), w.volume.substr(40 * S, 16 * S));
}

TEST(ZbkImage, DamageGivesItsError) {
    // An empty string in onOpen or onRead means that step must succeed. Rows marked codec damage
    // compressed data, so they are skipped for compression 0.
    struct Case {
        Damage damage;
        bool codec;  // needs compressed chunks
        char const* onOpen;
        char const* onRead;
    } const cases[] = {
        {Damage::Magic, false, "Invalid ZBK magic", ""},
        {Damage::SectorSizeZero, false, "corrupt image header", ""},
        {Damage::SectorSizeOdd, false, "corrupt image header", ""},
        {Damage::SectorSizeHuge, false, "corrupt image header", ""},
        {Damage::HeaderSectorsZero, false, "corrupt image header", ""},
        {Damage::ProtectedPastFile, false, "corrupt image header", ""},
        {Damage::KeyDataLength, false, "corrupt image header", ""},
        {Damage::TailMarker, false, "corrupt file tail", ""},
        {Damage::TailPointerPastEnd, false, "corrupt file tail", ""},
        {Damage::TailRecordShort, false, "corrupt file tail", ""},
        {Damage::ChunkListPastEnd, false, "corrupt chunk list", ""},
        {Damage::ChunkPastEnd, false, "", "corrupt chunk header"},
        {Damage::StoredPastEnd, false, "", "corrupt chunk header"},
        {Damage::RunDataHuge, false, "", "corrupt chunk header"},
        {Damage::RunOutside, false, "", "corrupt chunk run list"},
        {Damage::StoredShort, false, "", "corrupt chunk run list"},
        {Damage::CompressedLength, true, "", "corrupt chunk data"},
        {Damage::CodecStream, true, "", "decompress failed"},
    };
    // Every damage under every codec and cipher gives the same clear error.
    for (uint32_t compression : {0u, 3u, 4u, 5u, 6u}) {
        for (uint32_t encryption : {0u, 1u, 2u, 3u, 4u}) {
            for (auto const& c : cases) {
                bool compressed = compression != 0;
                if (c.codec && !compressed) continue;
                // A short raw chunk in a compressed image reads as a compressed one.
                if (c.damage == Damage::StoredShort && compressed) continue;
                SCOPED_TRACE(testing::Message() << "damage " << int(c.damage) << " codec " << compression
                                                << " cipher " << encryption);
                ImageWriter w;
                w.volumeBytes = 256 * S;
                w.compression = compression;
                w.encryption = encryption;
                w.password = encryption ? "pw" : "";
                w.add({{0, 64}}, 1);
                w.add({{100 * S, 8}}, 2);
                w.damage = c.damage;
                std::string bytes = w.build();
                std::unique_ptr<Image> image;
                // The image is built inside the call so its error can be compared. If that throws,
                // the pointer stays null and the read check is skipped.
                EXPECT_EQ(failure([&] { image = std::make_unique<Image>(memory(bytes), secret(w.password)); }),
                          c.onOpen);
                if (!image) continue;
                // Reading the whole volume touches both chunks, so the damage is met whichever one
                // carries it.
                EXPECT_EQ(failure([&] { readAll(*image, 0, 256 * S); }), c.onRead);
            }
        }
    }
    // Key data whose encrypted check block was changed, for every validated type.
    for (uint32_t type : {2u, 3u, 4u}) {
        auto w = basic();
        w.encryption = type;
        w.password = "pw";
        // The password is right here, yet the message is the one a wrong password gives.
        w.damage = Damage::CheckBlock;
        EXPECT_EQ(failure([&] { open(w, "pw"); }), "key data failed validation");
    }
}

TEST(ZbkImage, TruncatedFileNeverOpensEmpty) {
    auto w = basic();
    std::string bytes = w.build();
    // The cuts run from an empty file, through one shorter than the magic and one ending inside
    // the header, to a file that lacks only its last byte.
    for (size_t cut : {size_t(0), size_t(3), size_t(100), size_t(512), size_t(1024), bytes.size() / 2, bytes.size() - 512,
                       bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        // Opening and reading share one call because a cut may be noticed at either step; what
        // must not happen is that both succeed.
        std::string error = failure([&] {
            Image image(memory(bytes.substr(0, cut)), secure_string());
            readAll(image, 0, image.size());
        });
        EXPECT_NE(error, "");
    }
}

TEST(ZbkImage, FailedMapLoadLoadsAgain) {
    vfs::test::TempDir dir;
    auto w = basic();
    std::string good = w.build();
    w.damage = Damage::StoredPastEnd;
    // Building again from the same writer gives the same content with just the damage added, so
    // w.volume still describes the good file.
    std::string bad = w.build();
    auto path = dir / "img.zbk";
    vfs::test::writeFile(path, bad);
    // A real file is used so its bytes can change under the open image. This damage lets the open
    // succeed and appears first when the chunks are mapped.
    Image image(vfs::local::open(path, vfs::Read), secure_string());
    EXPECT_EQ(failure([&] { image.extents(); }), "corrupt chunk header");
    EXPECT_EQ(failure([&] { readAll(image, 0, 16); }), "corrupt chunk header");
    vfs::test::writeFile(path, good);
    // The same object must now read correctly: a failed load may leave neither a cached error nor
    // a half-filled map.
    EXPECT_EQ(readAll(image, 0, 256 * S), w.volume);
}

TEST(ZbkImage, ThreadsReadOneCompressedEncryptedImage) {
    ImageWriter w;
    w.volumeBytes = 4 << 20;
    w.compression = 5;
    w.encryption = 4;
    w.password = "pw";
    // The 32 chunks of 128 sectors fill the first 2 MiB, and the other half of the volume is a
    // hole. Every third chunk, from 0 on, is made with the flag off, so differing chunk kinds are
    // read side by side.
    for (int i = 0; i < 32; ++i) w.add({{long(i) * 128 * S, 128}}, static_cast<uint32_t>(i), i % 3 != 0);
    auto image = open(w, "pw");
    // The threads only count mismatches; the expectation is checked once, after all have joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Spreads the reads over the volume and rounds down to a sector: for t = 1 and i =
                // 1 the sum 112648 becomes 112640. The length is then cut so the read ends within
                // the volume.
                long at = ((t * 7919L + i * 104729L) % (4L << 20)) & ~511L;
                long n = std::min<long>(200000, (4L << 20) - at);
                if (readAll(*image, at, n) != w.volume.substr(at, n)) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

// The stored data of an AES-256 chunk is plain CBC from the chunk's IV: openssl's own tool
// decrypts it with the image key.
TEST(ZbkImage, OpensslEncDecryptsAChunk) {
    auto key = std::string(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 7 + 1);
    Aes256 cipher(secret(key));
    // 4096 bytes is a multiple of the 16-byte AES block, which CBC without padding needs.
    std::string plain = fill(4096, 3);
    std::string data = plain;
    auto iv = ivAt(40 * S);
    cipher.encrypt(data, iv);
    vfs::test::TempDir dir;
    vfs::test::writeFile(dir / "chunk", data);
    // The cast to unsigned char matters: a byte of 0x80 or more could otherwise be widened as a
    // negative number and print the wrong digits.
    auto hexOf = [](std::string const& s, size_t n) {
        std::string out;
        char b[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s[i]));
            out += b;
        }
        return out;
    };
    // The IV is derived again from the offset because the earlier variable was already handed to
    // encrypt.
    std::string ivText = hexOf(std::string(ivAt(40 * S).data(), 16), 16);
    auto result = zorv::runCommand(std::filesystem::path("/usr/bin/openssl"), "enc", "-d", "-aes-256-cbc", "-nopad",
                                   "-K", hexOf(key, 32), "-iv", ivText, "-in", dir / "chunk", "-out", dir / "plain");
    ASSERT_TRUE(result.has_value());
    // The command's output is attached to the failure, so an openssl error can be read in the test
    // log.
    ASSERT_EQ(result.value().second, 0) << result.value().first;
    std::ifstream in(dir / "plain", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, plain);
}

}  // namespace
}  // namespace vfs::zbk::test

namespace vfs::zbk::test {
namespace {

// The format's own example: two header sectors and a first chunk stored raw and full put the
// second chunk at file offset 1048576, and the chunk list starts (0, 1024), (1047040, 1047552).
TEST(ZbkImage, GoldenChunkListAndRecordOffsets) {
    ImageWriter w;
    w.volumeBytes = 4 << 20;
    // One run of 2045 sectors gives a chunk of 2046, as both counts below show. From 1024, 2046 *
    // 512 bytes lead to 1048576, where the second chunk must start.
    w.add({{0, 2045}}, 1, false);
    w.add({{1047040, 8}}, 2);
    std::string bytes = w.build();
    EXPECT_EQ(w.chunkOffsets, (std::vector<long>{1024, 1048576}));
    uint32_t stored, data;
    std::memcpy(&stored, bytes.data() + 1024, 4);
    std::memcpy(&data, bytes.data() + 1028, 4);
    EXPECT_EQ(stored, 2046u);
    EXPECT_EQ(data, 2046u);
    // The list begins 16 bytes after tailOffset, a value the writer sets while building, so build
    // must run first.
    std::string list = bytes.substr(static_cast<size_t>(w.tailOffset) + 16, 21);
    // The lengths are passed explicitly because the literals contain zero bytes, at which a plain
    // conversion to string would stop.
    std::string expected = std::string("\0\0\0\0\0\0\0\0\x00\x04\0\0", 12) + std::string("\x1B\x00\xFA\x0F\x00\xF8\x0F", 7) + "\xFF";
    EXPECT_EQ(list.substr(0, 20), expected);
    EXPECT_EQ(readAll(*std::make_unique<Image>(memory(bytes), secure_string()), 0, 4 << 20), w.volume);

    // With 48 bytes of key data and an empty comment the record begins at 164.
    auto e = basic();
    e.encryption = 2;
    e.password = "pw";
    std::string enc = e.build();
    // The 48 bytes of key data move the record from 116 to 164, and the machine name keeps its
    // place 96 bytes into it.
    EXPECT_EQ(std::memcmp(enc.data() + 164 + 96, u"RECORDED", 16), 0);
    EXPECT_EQ(open(e, "pw")->machineName(), "host");
}

}  // namespace
}  // namespace vfs::zbk::test
