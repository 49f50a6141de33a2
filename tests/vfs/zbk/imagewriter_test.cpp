// The zbk writer read back through the image reader: volumes of text, noise and zeros in both
// sector sizes, with and without password and additional sectors, early chunk flushes, a long
// tail, a chain of two written images; the checksums; refusals at construction; and images
// left unfinished when a write failed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "../../tempdir.h"
#include "helpers.h"
#include "os/crypto/hasher.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/chain.h"
#include "vfs/zbk/imagewriter.h"

namespace vfs::zbk::test {
namespace {

using zorv::test::TempDir;

// Gives a complete plain header that a test can adjust before handing it over. The Writer fills in
// what depends on its other arguments: header_sectors stays 1 here, yet an image with two
// additional sectors reads back as 3.
detail::Header header(uint32_t sectorSize, uint64_t volume, uint32_t compression = QV_COMPRESS_QVLZH) {
    detail::Header h{};
    std::memcpy(h.magic, detail::Magic, 4);
    // Zeroing first leaves the encryption type and key length at 0, so the nonzero values
    // RoundTripsTextNoiseAndZeros reads back for a password can only come from the Writer.
    h.sector_size = sectorSize;
    h.header_sectors = 1;
    h.volume_bytes = volume;
    h.flags = detail::ExtensionFlag;
    h.creation_time = 133000000000000000ull;
    std::memset(static_cast<void*>(&h.file_id), 0x11, 16);
    std::memset(static_cast<void*>(&h.chain_id), 0x22, 16);
    h.generation = 1;
    h.next_generation = 2;
    h.compression_type = compression;
    return h;
}

std::string fileBytes(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string md5Hex(std::string const& bytes) {
    MD5Hash h;
    h.update(gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(bytes.data()), bytes.size()));
    std::string d = h.digest(), out;
    char buf[3];
    // The loop variable is unsigned because a plain char may be negative: 0x80 would widen to
    // FFFFFF80, and the three-byte buffer would keep "FF" of it. The digits are upper case, as in
    // the Writer's own md5().
    for (unsigned char c : d) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

File create(std::filesystem::path const& p) { return vfs::local::open(p, Flags::Read | Flags::Write | Flags::Exclusive); }

// Holds the bytes read from disk after close beside the digest the Writer reported, so that a test
// can hash the first and compare it with the second.
struct Written {
    std::string file;
    std::string md5;
};

// Writes the pieces (volume offset, bytes) in order, then finalizes.
Written writeImage(std::filesystem::path const& p, detail::Header const& h, std::vector<std::pair<long, std::string>> const& pieces,
                   std::string const& password = "", std::string const& additional = "", bool syncEach = false) {
    // The Writer is shared between w and the File built from it: writes and syncs go through the
    // general file interface, while md5() and close() are called on the Writer itself.
    auto w = std::make_shared<Writer>(create(p), secret(password), h, detail::defaultExtension(),
                                      std::span<char const>(additional.data(), additional.size()));
    File f(w);
    for (auto const& [at, bytes] : pieces) {
        EXPECT_EQ(f.write(at, std::span<char const>(bytes.data(), bytes.size())), static_cast<int>(bytes.size()));
        if (syncEach) f.sync();
    }
    // The digest must be refused while the image is unfinished, because the tail and the pointer
    // sector are still to be written. Only after close() are both the file and its md5 read.
    EXPECT_NE(failure([&] { w->md5(); }), "");
    w->close();
    return {fileBytes(p), w->md5()};
}

std::string volumeOf(long size, std::vector<std::pair<long, std::string>> const& pieces) {
    // Starting from zeros makes each hole read as zeros, and a later piece overrides an earlier
    // one where they overlap. Pieces must lie inside the volume: replace would lengthen the string
    // for one that runs past the end, and throws if it starts beyond it.
    std::string v(static_cast<size_t>(size), '\0');
    for (auto const& [at, bytes] : pieces) v.replace(static_cast<size_t>(at), bytes.size(), bytes);
    return v;
}

struct Case {
    char const* name;
    uint32_t sectorSize;
    std::string password;
    int additionalSectors;
};

TEST(ZbkWriter, RoundTripsTextNoiseAndZeros) {
    Case const cases[] = {
        {"plain512", 512, "", 0},
        {"plain4096", 4096, "", 0},
        {"password512", 512, "s3cret", 0},
        {"additional512", 512, "", 2},
        {"passwordAdditional4096", 4096, "pw", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The volume is 6 MiB. Two ranges are never written: the 8192 bytes from 5 MiB on, and all
        // that follows the last piece, which ends 72 KiB after 5 MiB. The gap of 8192 is a whole
        // number of sectors in both sizes, 16 of 512 or 2 of 4096.
        long const volume = 6L << 20;
        // Text (compressed), noise (raw), zeros (no data), a hole, and an unaligned-to-chunk tail.
        std::vector<std::pair<long, std::string>> pieces{
            {0, fill(3 << 20, 1, true)},
            {3L << 20, fill(1 << 20, 2, false)},
            {4L << 20, std::string(1 << 20, '\0')},
            {(5L << 20) + 8192, fill(64 * 1024, 3, false)},
        };
        // The reader takes the first additional sector for the second header.
        std::string additional;
        // The second header fills one sector and noise fills the others: two sectors of 512 give
        // 512 bytes of header and 512 of noise, while one sector of 4096 gives no noise at all.
        if (c.additionalSectors) {
            auto second = Image::secondHeader(int(c.sectorSize), "host", {"C:\\"});
            additional.assign(second.begin(), second.end());
            additional += fill(size_t(c.additionalSectors - 1) * c.sectorSize, 9, false);
        }
        auto written = writeImage(dir / "i.zbk", header(c.sectorSize, volume), pieces, c.password, additional);
        EXPECT_EQ(written.md5, md5Hex(written.file));

        Image image(memory(written.file), secret(c.password));
        EXPECT_TRUE(image.isHeaderCRCValid());
        EXPECT_TRUE(image.isAdditionalCRCValid());
        EXPECT_EQ(image.header().header_sectors, 1u + c.additionalSectors);
        // The header passed in asks for no encryption, so the password alone makes the Writer
        // choose AES-256 and add key data.
        EXPECT_EQ(image.header().encryption_type, c.password.empty() ? 0u : uint32_t(ENCRYPT_AES_256));
        EXPECT_EQ(image.header().key_data_length == 0, c.password.empty());
        EXPECT_EQ(image.size(), volume);
        EXPECT_EQ(readAll(image, 0, volume), volumeOf(volume, pieces));
        Extents expected;
        // The piece of zeros counts as an extent although it stores no data. The hole does not, so
        // a reader can tell zeros that were written from sectors that never were.
        for (auto const& [at, bytes] : pieces) expected.add(Interval(at, at + long(bytes.size())));
        EXPECT_EQ(image.extents(), expected);
        if (c.additionalSectors) {
            std::vector<char> prot;
            // The additional sectors come back byte for byte, the second header included.
            image.loadProtectedSectors(prot);
            EXPECT_EQ(std::string(prot.begin(), prot.end()), additional);
        }
        // The tail's volume CRC covers every byte passed to write, in order.
        std::string all;
        for (auto const& [at, bytes] : pieces) all += bytes;
        // The last sector of the file begins with the offset of the tail, and the CRC lies four
        // bytes into the tail. Both are copied with memcpy, since the position in the string
        // promises no alignment.
        uint64_t tailAt;
        std::memcpy(&tailAt, written.file.data() + written.file.size() - c.sectorSize, 8);
        uint32_t crc;
        std::memcpy(&crc, written.file.data() + tailAt + 4, 4);
        // The sum is over the data before compression and encryption. It takes in the megabyte of
        // zeros but not the hole: 5 MiB + 64 KiB, or 5308416 bytes.
        EXPECT_EQ(crc, detail::crc32(all.data(), all.size()));
        if (!c.password.empty()) {
            // A wrong password has to fail while the Image is constructed, not at the first read.
            EXPECT_NE(failure([&] { Image(memory(written.file), secret("wrong")); }), "");
        }
    }
}

TEST(ZbkWriter, ChunkForms) {
    TempDir dir;
    long const s = 512;
    // With no additional sectors the header area is a single sector, so the first chunk starts at
    // byte 512.
    long const area = s;
    auto firstChunk = [&](std::string const& name, std::string const& data) {
        auto written = writeImage(dir / name, header(s, 1 << 20), {{0, data}});
        return Image::Chunk(memory(written.file), area, s);
    };
    // Text compresses, noise stays raw, zeros store nothing, one sector is never compressed.
    auto text = firstChunk("text", fill(256 * 1024, 4, true));
    EXPECT_LT(text.storedBytes, text.dataBytes);
    auto noise = firstChunk("noise", fill(256 * 1024, 5, false));
    EXPECT_EQ(noise.storedBytes, noise.dataBytes);
    auto zeros = firstChunk("zeros", std::string(256 * 1024, '\0'));
    // Only the map sector is stored, while dataBytes counts the map and the data it stands for:
    // 262144 + 512 = 262656.
    EXPECT_EQ(zeros.storedBytes, s);
    EXPECT_EQ(zeros.dataBytes, 256 * 1024 + s);
    auto single = firstChunk("single", std::string(512, 'a'));
    // 1024 bytes stored: the map sector and the data sector as it is, although 512 equal letters
    // would compress well.
    EXPECT_EQ(single.storedBytes, 2 * s);

    // Nothing written: header, one empty tail sector with CRC 0, the pointer sector.
    auto empty = writeImage(dir / "empty", header(s, 1 << 20), {});
    // 3 * 512 = 1536 bytes. The tail therefore begins at byte 512, and its CRC is read at 516.
    ASSERT_EQ(empty.file.size(), size_t(3 * s));
    uint32_t crc;
    std::memcpy(&crc, empty.file.data() + s + 4, 4);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(readAll(*std::make_shared<Image>(memory(empty.file), secret("")), 0, 1 << 20), std::string(1 << 20, '\0'));
}

TEST(ZbkWriter, EarlyFlushAndLongTail) {
    TempDir dir;
    long const s = 512;
    // 400 one-sector runs two sectors apart: the first map sector fills long before its data area.
    std::vector<std::pair<long, std::string>> scattered;
    // The runs start at 0, 1536, 3072 and so on, so no two touch and each needs its own map entry.
    // Each has its own seed, which exposes a run stored or read back at the wrong place.
    for (int i = 0; i < 400; ++i) scattered.emplace_back(long(i) * 3 * s, fill(s, 100 + i, false));
    auto a = writeImage(dir / "scattered", header(s, 400 * 3 * s), scattered);
    Image::Chunk first(memory(a.file), s, s);
    // The data is only 400 * 512 = 204800 bytes, so it is the map that ends the first chunk. The
    // lower bound of 50 catches a flush that comes far too early.
    EXPECT_LT(first.runs.size(), 400u);
    EXPECT_GT(first.runs.size(), 50u);
    Image ia(memory(a.file), secret(""));
    EXPECT_EQ(readAll(ia, 0, 400 * 3 * s), volumeOf(400 * 3 * s, scattered));

    // A chunk per write: 300 tail entries need more than one tail sector.
    std::vector<std::pair<long, std::string>> pieces;
    for (int i = 0; i < 300; ++i) pieces.emplace_back(long(i) * 5 * s, fill(s, 1000 + i, false));
    auto b = writeImage(dir / "synced", header(s, 300 * 5 * s), pieces, "", "", true);
    uint64_t tailAt;
    // The tail lies between the offset in the pointer sector and the pointer sector itself, so its
    // length is the file size less one sector less that offset. It must be more than one sector
    // and a whole number of them.
    std::memcpy(&tailAt, b.file.data() + b.file.size() - s, 8);
    EXPECT_GT(long(b.file.size() - s - tailAt), s);
    EXPECT_EQ((b.file.size() - s - tailAt) % s, 0u);
    Image ib(memory(b.file), secret(""));
    EXPECT_EQ(readAll(ib, 0, 300 * 5 * s), volumeOf(300 * 5 * s, pieces));
}

TEST(ZbkWriter, ChainOfFullAndIncremental) {
    TempDir dir;
    long const volume = 3L << 20;
    std::vector<std::pair<long, std::string>> full{{0, fill(volume, 7, true)}};
    // The second piece writes zeros over text of the full image. If the increment dropped them as
    // having no data, the older text would show through.
    std::vector<std::pair<long, std::string>> incremental{{4096, fill(8192, 8, false)}, {2L << 20, std::string(1 << 20, '\0')}};
    auto h1 = header(512, volume);
    auto h2 = header(512, volume);
    std::memset(static_cast<void*>(&h2.file_id), 0x33, 16);
    // The parent link and the higher generation tie the second image to the first. Both keep the
    // same chain id from header().
    h2.parent_id = h1.file_id;
    h2.generation = 2;
    auto a = writeImage(dir / "full.zbk", h1, full, "pw");
    auto b = writeImage(dir / "incr.zbk", h2, incremental, "pw");
    auto chain = vfs::zbk::open(std::vector<File>{memory(a.file, "full.zbk"), memory(b.file, "incr.zbk")}, secret("pw"));
    std::string expected = volumeOf(volume, full);
    for (auto const& [at, bytes] : incremental) expected.replace(size_t(at), bytes.size(), bytes);
    // The buffer starts as 0x5A and not as zeros, so that a range the chain leaves unfilled can't
    // pass for the zeros expected there.
    std::string got(size_t(volume), '\x5A');
    ASSERT_EQ(chain.read(0, std::span<char>(got.data(), got.size())), volume);
    EXPECT_EQ(got, expected);
}

TEST(ZbkWriter, ChecksumsAndMd5OfTheFile) {
    std::string text = "123456789";
    // This is the value for the usual check string when the CRC-32 takes the highest bit of a byte
    // first. The bit-reflected form, as in zlib, gives 0xCBF43926.
    EXPECT_EQ(detail::crc32(text.data(), text.size()), 0xFC891918u);
    TempDir dir;
    auto written = writeImage(dir / "m.zbk", header(4096, 1 << 20), {{0, fill(1 << 20, 3)}});
    EXPECT_EQ(written.md5, md5Hex(fileBytes(dir / "m.zbk")));
    // 16 digest bytes at two hex digits each.
    EXPECT_EQ(written.md5.size(), 32u);
}

TEST(ZbkWriter, RefusesBeforeWriting) {
    TempDir dir;
    struct Refusal {
        uint32_t sectorSize;
        long additional;
        char const* text;
    };
    // The additional field is in bytes. Sectors of 262144 and of 512 are accepted elsewhere in
    // these tests, so rows five and six are refused for their amount of additional data, and the
    // last one because 100 is no multiple of 512.
    Refusal const refusals[] = {
        {1024, 0, "invalid block size"},
        {2048, 0, "invalid block size"},
        {524288, 0, "invalid block size"},
        {1048576, 0, "invalid block size"},
        {262144, 2 * 262144, "invalid block size"},
        {512, 2046L * 512, "invalid block size"},
        {512, 100, "additional sectors must be aligned to the image sector size"},
    };
    int i = 0;
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.sectorSize);
        // Each row gets a new file, because the size check below needs one that nothing has
        // written to.
        auto p = dir / std::to_string(i++);
        std::string additional(size_t(r.additional), 'x');
        std::string what;
        try {
            Writer w(create(p), secret(""), header(r.sectorSize, 1 << 20), detail::defaultExtension(), additional);
        } catch (zorv::Error const& e) {
            // This handler comes first to reach details(), which std::exception lacks.
            what = e.what();
            // True for the two rows with too much additional data. The row with 100 bytes is below
            // its sector size and is compared by its message only.
            if (r.additional >= r.sectorSize) {
                EXPECT_EQ(e.details().at("additional_bytes"), std::to_string(r.additional));
            }
        } catch (std::exception const& e) {
            what = e.what();
        }
        // The string stays empty if nothing was thrown, so an accepted Writer fails here too.
        EXPECT_EQ(what, r.text);
        // The checks run before the first write. A constructor that throws also leaves no
        // destructor to run, so nothing finishes the file afterwards.
        EXPECT_EQ(std::filesystem::file_size(p), 0u);
    }
    // The largest accepted size still holds data.
    auto w = writeImage(dir / "big", header(262144, 1 << 20), {{0, fill(1 << 20, 1, false)}}, "", std::string(262144, 'x'));
    // Header area, two raw chunks of 256 KiB and 512 KiB with their maps, tail, pointer.
    EXPECT_EQ(w.file.size(), size_t(262144) * (2 + (1 + 1) + (1 + 3) + 1 + 1));
}

TEST(ZbkWriter, WriteErrors) {
    TempDir dir;
    auto w = std::make_shared<Writer>(create(dir / "e"), secret(""), header(512, 1 << 20), detail::defaultExtension(),
                                      std::span<char const>());
    std::string bytes(512, 'a');
    // The length is a whole sector, so the offset of 100 alone causes the refusal. The refusal
    // doesn't spoil the Writer: finalize still succeeds below.
    EXPECT_EQ(failure([&] { w->write(100, std::span<char const>(bytes.data(), 512)); }), "ZBK writes must be aligned");
    w->finalize();
    auto size = w->size();
    // A second finalize and the close after it must add nothing, which the comparison of the file
    // size with the earlier size() confirms.
    w->finalize();
    w->close();
    EXPECT_EQ(std::filesystem::file_size(dir / "e"), uint64_t(size));
    EXPECT_EQ(failure([&] { w->write(0, std::span<char const>(bytes.data(), 512)); }), "can't write to a finalized image");

    // No compressor for the type: the first flush fails; an empty image still finalizes.
    auto none = std::make_shared<Writer>(create(dir / "n"), secret(""), header(512, 1 << 20, QV_UNCOMPRESSED),
                                         detail::defaultExtension(), std::span<char const>());
    // Nothing was written before this sync, so a flush without data already needs the compressor.
    // Closing the unused Writer below doesn't.
    EXPECT_EQ(failure([&] { none->sync(Sync::Data); }), "unintialized compressor");
    auto empty = std::make_shared<Writer>(create(dir / "m"), secret(""), header(512, 1 << 20, QV_UNCOMPRESSED),
                                          detail::defaultExtension(), std::span<char const>());
    empty->close();
    EXPECT_NO_THROW(Image(vfs::local::open(dir / "m", Flags::Read), secret("")));
}

// A sink that fails every write after the first `limit` bytes.
class FailingFile : public vfs::detail::FileBase {
public:
    explicit FailingFile(long limit) : limit_(limit) {}
    int write(int64_t offset, WriteSpan span) override {
        // The test is on where a write would end, not on a running total, and a refused write
        // stores nothing. With a limit of 1048576, 512 bytes at 1048064 pass and 512 at 1048576
        // throw, while earlier offsets can still be rewritten after a failure.
        if (offset + long(span.size()) > limit_) throw std::runtime_error("disk full");
        // The buffer grows only when a write ends beyond it, so rewriting an earlier part, such as
        // a header, keeps what follows.
        if (bytes.size() < size_t(offset) + span.size()) bytes.resize(size_t(offset) + span.size());
        std::memcpy(bytes.data() + offset, span.data(), span.size());
        return int(span.size());
    }
    std::string name() const override { return "failing"; }
    int64_t size() const override { return long(bytes.size()); }
    FileType type() const override { return FileType::regular; }
    std::string bytes;

private:
    long limit_;
};

TEST(ZbkWriter, DestructorFinishesOnlyAnImageWithoutFailures) {
    // Noise is stored raw, so 2 MiB of data must run into the 1 MiB limit of the second case. Text
    // might compress to less and never fail.
    std::string data = fill(2 << 20, 5, false);
    {
        // Dropped without close: still a complete image.
        auto sink = std::make_shared<FailingFile>(1L << 30);
        { Writer w(File(sink), secret(""), header(512, 2 << 20), detail::defaultExtension(), {}); w.write(0, data); }
        // The inner block has ended, so the Writer's destructor has run. The sink is still held
        // here, which keeps its bytes readable.
        Image image(memory(sink->bytes), secret(""));
        EXPECT_EQ(readAll(image, 0, 2 << 20), data);
    }
    {
        // A write failed half way: no tail and no pointer sector, so the reader refuses it.
        auto sink = std::make_shared<FailingFile>(1L << 20);
        {
            Writer w(File(sink), secret(""), header(512, 2 << 20), detail::defaultExtension(), {});
            EXPECT_EQ(failure([&] { w.write(0, data); }), "disk full");
        }
        EXPECT_LE(sink->bytes.size(), size_t(1 << 20));
        EXPECT_NE(failure([&] { Image(memory(sink->bytes), secret("")); }), "");
    }
    {
        // Abandoned by its caller: left as it is.
        auto sink = std::make_shared<FailingFile>(1L << 30);
        {
            Writer w(File(sink), secret(""), header(512, 2 << 20), detail::defaultExtension(), {});
            w.write(0, data);
            // Every write succeeded and the sink has room for more, so only this call keeps the
            // destructor from completing the image as it did in the first case.
            w.abandon();
        }
        EXPECT_NE(failure([&] { Image(memory(sink->bytes), secret("")); }), "");
    }
}

}  // namespace
}  // namespace vfs::zbk::test
