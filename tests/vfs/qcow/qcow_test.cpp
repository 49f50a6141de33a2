// The QCOW2 reader against images that qemu makes: every image it accepts reads exactly as
// qemu-img's raw conversion of it, every other one fails with its reason, and damaged or
// truncated files fail with the structure and offset that is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/command.h"
#include "os/errors/error.h"
#include "tempdir.h"
#include "vfs/file.h"
#include "vfs/qcow/qcow.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zorv::test::TempDir;

// The units are 64-bit so that products such as 1200 * GiB (about 1.3e12) do not overflow a 32-bit
// int.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;

// Reads in binary so that no byte is translated. A file that cannot be opened yields an empty
// string rather than an error.
std::string slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file, so a shorter image written over a longer one leaves no old tail behind.
// The stream closes on return, so the bytes can be read by path right afterwards.
void spill(fs::path const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a qemu tool; a failure stops the test with its output.
void qemu(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements;
    elements.push_back({"/usr/bin/" + args.front(), true});
    for (size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    // qemu times its own key derivation before making a LUKS image and gives up when the
    // thread's CPU clock has not moved yet; that is qemu's flake, so it gets another go.
    for (int attempt = 0;; ++attempt) {
        auto result = zorv::detail::runCommand(elements);
        // Two kinds of failure are told apart: a result without a value means the command gave no
        // outcome at all, while a non-zero `second` is the tool's own exit status, with its output
        // in `first`. ASSERT macros return from the enclosing function, which therefore has to be
        // void.
        ASSERT_TRUE(result.has_value()) << args.front() << ": " << result.error().code().message();
        // Retries need both a failing status and this exact text, so other errors are reported at
        // once. Attempts 0 to 19 may loop again; attempt 20, the 21st run, falls through to the
        // assertion below.
        if (result->second != 0 && attempt < 20 &&
            result->first.find("Unable to get accurate CPU usage") != std::string::npos)
            continue;
        ASSERT_EQ(result->second, 0) << ::testing::PrintToString(args) << "\n" << result->first;
        return;
    }
}

// Disk-like content: runs of data of different kinds between zero stretches that a
// conversion leaves unallocated, and a size that is no multiple of any cluster size.
std::string diskData(int64_t size) {
    std::string s(static_cast<size_t>(size), '\0');
    // A fixed xorshift seed: the same size gives the same bytes on each run, so a failure can be
    // repeated.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int64_t block = 0; block * 32 * KiB < size; ++block) {
        // Blocks 2, 3, 7, 10, 12 and so on stay zero. Blocks 2 and 3 together cover 64 to 128 KiB,
        // exactly one 64 KiB cluster, which gives the image a hole at L2 entry 1.
        if (block % 5 == 2 || block % 7 == 3) continue;
        int64_t const begin = block * 32 * KiB;
        // Each third block holds just 4 KiB of data, so a cluster can be part data and part zeros.
        // The minimum keeps the last block inside the disk: at 5 MiB + 3584 bytes, block 160
        // starts at 5 MiB and gets 3584 bytes instead of 4096.
        int64_t const end = std::min(size, begin + (block % 3 == 1 ? 4 * KiB : 32 * KiB));
        for (int64_t i = begin; i < end; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Letters depend on the offset modulo 26, so they repeat; the other blocks take the
            // low byte of the generator, which may itself be zero.
            s[static_cast<size_t>(i)] = block % 4 == 0 ? static_cast<char>('a' + i % 26) : static_cast<char>(x);
        }
    }
    return s;
}

// Reads the whole virtual disk in pieces that straddle cluster and run boundaries.
std::string readAll(vfs::File const& file, int64_t piece = 100003) {
    // Filled with a non-zero byte, so that a range the reader reports as read but does not write
    // differs from the expected zeros.
    std::string out(static_cast<size_t>(file.size()), '\x55');
    for (int64_t at = 0; at < file.size(); at += piece) {
        // The last piece is clipped to what is left. A disk of 5246464 bytes takes 52 full pieces
        // of 100003 and one of 46308. An empty disk takes no read at all.
        int64_t const want = std::min(piece, file.size() - at);
        // EXPECT rather than ASSERT, because this function returns a value; a short read is
        // recorded with its offset and the loop goes on.
        EXPECT_EQ(file.read(at, {out.data() + at, static_cast<size_t>(want)}), want) << at;
    }
    return out;
}

// Fixture that uses qemu itself as the reference: tests build images in `dir`, and
// expectSameAsQemu compares the reader's bytes and extents with qemu's raw conversion. GoogleTest
// constructs a new fixture for each test, so file names need to be unique only within one test.
class QCowTest : public ::testing::Test {
protected:
    // The default size, 5 MiB + 3584 bytes, is a whole number of 512-byte sectors but ends inside
    // a 64 KiB or 2 MiB cluster, so the last cluster is cut by the disk's end. A second call in
    // the same test would overwrite source.raw.
    fs::path raw(int64_t size = 5 * MiB + 7 * 512) {
        auto p = dir / "source.raw";
        spill(p, diskData(size));
        return p;
    }

    // What qemu itself reads from the image.
    std::string qemuRaw(fs::path const& image) {
        // The suffix is added to the full file name, so v2-64k.qcow2 becomes v2-64k.qcow2.raw and
        // several images in one test do not share an output.
        auto out = dir / (image.filename().string() + ".raw");
        qemu({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", image.string(), out.string()});
        return slurp(out);
    }

    void expectSameAsQemu(fs::path const& image) {
        auto file = vfs::qcow::open(image);
        std::string const expected = qemuRaw(image);
        // The sizes must agree before the contents are compared, since the gap check below uses
        // offsets from the reader as positions in `expected`.
        ASSERT_EQ(file.size(), static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(readAll(file) == expected) << image;
        // A piece of 2 MiB + 512 bytes is longer than the largest cluster tested, so each full
        // piece has to be put together from at least two clusters. EXPECT_TRUE on the comparison
        // keeps a mismatch from printing megabytes.
        EXPECT_TRUE(readAll(file, 2 * MiB + 512) == expected) << image;
        // Whatever lies outside the extents reads as zeros.
        vfs::Extents outside;
        // The gaps are the whole disk minus the mapped extents, as half-open intervals.
        outside.add(vfs::Interval(0, file.size()));
        outside -= file.extents();
        // The first non-zero byte at or after the gap's start must lie at or past its end. When
        // none follows, the search gives npos, the largest size_t, which passes too. Zeros inside
        // an extent are allowed; data outside one is not.
        for (auto const& gap : outside)
            EXPECT_EQ(expected.find_first_not_of('\0', static_cast<size_t>(gap.lower())) >=
                          static_cast<size_t>(gap.upper()),
                      true)
                << image << " gap at " << gap.lower();
    }

    TempDir dir;
};

// Varies format version, cluster size, compression type and refcount mode over the same source, so
// a difference between cases comes from the image layout and not from the data.
TEST_F(QCowTest, QemuImagesReadAsTheirRawConversion) {
    auto const source = raw();
    struct Case {
        char const* name;
        std::vector<std::string> options;
    };
    std::vector<Case> const cases = {
        {"v2-64k", {"-o", "compat=0.10"}},
        {"v3-64k", {"-o", "compat=1.1"}},
        {"v2-2m", {"-o", "compat=0.10,cluster_size=2M"}},
        {"v3-2m", {"-o", "compat=1.1,cluster_size=2M"}},
        // 32 KiB per L2 table: many tables, runs that end at table boundaries.
        {"v3-512", {"-o", "cluster_size=512"}},
        {"v3-zstd", {"-o", "compression_type=zstd"}},
        {"v3-lazy", {"-o", "lazy_refcounts=on"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = dir / (std::string(c.name) + ".qcow2");
        std::vector<std::string> args = {"qemu-img", "convert", "-f", "raw", "-O", "qcow2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(source.string());
        args.push_back(image.string());
        qemu(args);
        expectSameAsQemu(image);
        // The source has data from byte 0 on, so an image of it must map something.
        EXPECT_FALSE(vfs::qcow::open(image).extents().empty());
    }
}

TEST_F(QCowTest, QemuWritesZeroClustersAndPreallocation) {
    // A 3000K disk takes 47 clusters of 64 KiB; the last starts at 2944K and has just 56 KiB
    // inside the disk. The write at 300001 ends at 370001 and so touches parts of clusters 4 and
    // 5.
    for (std::string compat : {"0.10", "1.1"}) {
        SCOPED_TRACE(compat);
        auto image = dir / ("z-" + compat + ".qcow2");
        qemu({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=" + compat, image.string(), "3000K"});
        // Unaligned writes, one into the last cluster, which the disk's end cuts short.
        qemu({"qemu-io", "-f", "qcow2", "-c", "write -P 0x11 0 256K", "-c", "write -P 0x22 300001 70000",
              "-c", "write -P 0x33 2999K 1K",
              // The zero flag over an allocated cluster keeps its offset; -u drops it.
              "-c", "write -z 64K 64K", "-c", "write -z -u 128K 64K", image.string()});
        expectSameAsQemu(image);
        auto const extents = vfs::qcow::open(image).extents();
        // Clusters 1 and 2 carry the zero flag and must not count as data, even where a host
        // offset remains. Version 2 entries have no such flag, so nothing is required of the
        // extents there.
        if (compat == "1.1") {
            EXPECT_FALSE(boost::icl::intersects(extents, vfs::Interval(64 * KiB, 192 * KiB))) << extents;
        }
        // The 1 KiB written at the very end must be mapped although its cluster reaches past the
        // disk.
        EXPECT_TRUE(boost::icl::contains(extents, vfs::Interval(2999 * KiB, 3000 * KiB))) << extents;
    }
    auto prealloc = dir / "prealloc.qcow2";
    // Metadata preallocation sets up the mapping before any data is written. After one small write
    // the reader must still agree with qemu about all the bytes nobody wrote.
    qemu({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "preallocation=metadata", prealloc.string(), "5M"});
    qemu({"qemu-io", "-f", "qcow2", "-c", "write -P 0x44 1M 1000", prealloc.string()});
    expectSameAsQemu(prealloc);
}

TEST_F(QCowTest, LargeClustersMapEveryL1Entry) {
    // With 2 MiB clusters one L1 entry covers 2^39 bytes; data far past the first entry must
    // land at its own virtual offset.
    auto image = dir / "wide.qcow2";
    // An L2 table of 2 MiB holds 262144 entries of 8 bytes, each mapping 2 MiB, hence 512 GiB per
    // L1 entry. The write at 1100G therefore falls under L1 entry 2, 76 GiB into its range.
    qemu({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=2M", image.string(), "1200G"});
    qemu({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 1100G 3M", "-c", "write -P 0x6b 4M 1M",
          image.string()});
    auto file = vfs::qcow::open(image);
    // The header's values are read from the implementation behind the File, so the cast has to be
    // checked before it is dereferenced.
    auto const* qcow = dynamic_cast<vfs::qcow::QCow const*>(file.impl().get());
    ASSERT_NE(qcow, nullptr);
    EXPECT_EQ(qcow->clusterSize(), 2 * MiB);
    EXPECT_EQ(qcow->headerVersion(), 3u);
    EXPECT_EQ(qcow->encryption(), 0u);
    EXPECT_EQ(file.size(), 1200 * GiB);
    EXPECT_EQ(file.type(), vfs::FileType::block);

    vfs::Extents expected;
    // Extents are whole clusters: 1 MiB written at 4M maps 4 to 6 MiB, and 3 MiB written at 1100G
    // maps two clusters, 4 MiB.
    expected.add(vfs::Interval(4 * MiB, 6 * MiB));
    expected.add(vfs::Interval(1100 * GiB, 1100 * GiB + 4 * MiB));
    EXPECT_EQ(file.extents(), expected);

    std::string buffer(2 * MiB, '\x55');
    // Starts 1 MiB before the data, so one read joins an unmapped stretch with a mapped cluster.
    ASSERT_EQ(file.read(1100 * GiB - MiB, buffer), 2 * MiB);
    EXPECT_EQ(buffer, std::string(MiB, '\0') + std::string(MiB, '\x5a'));
    // The second cluster is half written: its first MiB is the end of the 3 MiB write, and the
    // rest must read as zeros although it is mapped.
    ASSERT_EQ(file.read(1100 * GiB + 2 * MiB, buffer), 2 * MiB);
    EXPECT_EQ(buffer, std::string(MiB, '\x5a') + std::string(MiB, '\0'));
    ASSERT_EQ(file.read(4 * MiB - 1, {buffer.data(), 3}), 3);
    // The length is given because the literal starts with a NUL, at which a plain conversion to
    // std::string would stop.
    EXPECT_EQ(buffer.substr(0, 3), std::string("\0\x6b\x6b", 3));
}

TEST_F(QCowTest, ReadsAreCutAtTheEndOfTheDisk) {
    auto image = dir / "small.qcow2";
    qemu({"qemu-img", "create", "-q", "-f", "qcow2", image.string(), "1M"});
    qemu({"qemu-io", "-f", "qcow2", "-c", "write -P 0x77 960K 64K", image.string()});
    auto file = vfs::qcow::open(image);
    std::string buffer(256 * KiB, '\x55');
    // Only 1000 bytes remain from here to the end, so the count is 1000 although the buffer holds
    // 256 KiB.
    EXPECT_EQ(file.read(MiB - 1000, buffer), 1000);
    EXPECT_EQ(buffer.substr(0, 1000), std::string(1000, '\x77'));
    EXPECT_EQ(buffer[1000], '\x55') << "bytes past the end are left alone";
    // Reading at or past the end is not an error and returns 0; a negative offset throws.
    EXPECT_EQ(file.read(MiB, buffer), 0);
    EXPECT_EQ(file.read(5 * MiB, buffer), 0);
    EXPECT_THROW(file.read(-1, buffer), zorv::Error);
    // Unallocated bytes come back as zeros whatever the buffer held.
    EXPECT_EQ(file.read(0, buffer), 256 * KiB);
    EXPECT_EQ(buffer, std::string(256 * KiB, '\0'));
    EXPECT_EQ(file.read().size(), static_cast<size_t>(MiB));
}

// These images are intact but use features the reader refuses, so the error must be
// operation_not_supported, whereas damage to the structure gives invalid_argument in
// DamagedImagesFailWithWhatIsWrong.
TEST_F(QCowTest, QemuImagesOutsideTheReadPartFailWithTheirReason) {
    auto const source = raw(MiB);
    // Has to exist before the backing case runs: that command gives no size, so qemu-img takes it
    // from this file.
    auto base = dir / "base.qcow2";
    qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", source.string(), base.string()});
    struct Case {
        char const* name;
        std::vector<std::string> make;
        char const* message;
    };
    auto const at = [&](char const* name) { return (dir / name).string(); };
    std::vector<Case> const cases = {
        {"compressed", {"qemu-img", "convert", "-c", "-f", "raw", "-O", "qcow2", source.string(), at("c.qcow2")},
         "Compressed qcow2 is currently not supported"},
        {"compressed-v2",
         {"qemu-img", "convert", "-c", "-o", "compat=0.10", "-f", "raw", "-O", "qcow2", source.string(),
          at("c2.qcow2")},
         "Compressed qcow2 is currently not supported"},
        {"backing",
         {"qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", at("b.qcow2")},
         "backing file \"base.qcow2\""},
        {"extended-l2", {"qemu-img", "create", "-q", "-f", "qcow2", "-o", "extended_l2=on", at("x.qcow2"), "1M"},
         "extended L2 entries are not supported"},
        {"data-file",
         {"qemu-img", "create", "-q", "-f", "qcow2", "-o", "data_file=" + at("x.data"), at("d.qcow2"), "1M"},
         "external data file are not supported"},
        {"luks",
         {"qemu-img", "create", "-q", "-f", "qcow2", "--object", "secret,id=sec0,data=not-a-real-password", "-o",
          "encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10", at("e.qcow2"), "1M"},
         "Encrypted qcow2 files are not supported"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        qemu(c.make);
        // The image is the last argument unless the command ends with the size "1M", in which case
        // it is the one before.
        fs::path const image = c.make[c.make.size() - (c.make.back() == "1M" ? 2 : 1)];
        try {
            vfs::qcow::open(image);
            ADD_FAILURE() << "opened";
        } catch (zorv::Error const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_EQ(e.code(), std::errc::operation_not_supported);
            EXPECT_EQ(e.details().at("path"), image.string());
        }
    }
}

namespace damage {

// QCOW2 stores its numbers big-endian. The cast to unsigned char matters: where char is signed, a
// byte such as 0x80 would otherwise be sign-extended and set all the higher bits.
uint32_t get32(std::string const& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
uint64_t get64(std::string const& s, size_t at) { return (uint64_t(get32(s, at)) << 32) | get32(s, at + 4); }
void put32(std::string& s, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put64(std::string& s, size_t at, uint64_t v) {
    put32(s, at, static_cast<uint32_t>(v >> 32));
    put32(s, at + 4, static_cast<uint32_t>(v));
}

// Keeps bits 9 to 55 of an L1 or L2 entry, the host offset, and drops the flags around them. An
// offset misaligned by 512 still survives the mask, which the unaligned cases rely on.
constexpr uint64_t Mask = 0x00fffffffffffe00ULL;

}  // namespace damage

// Each case patches a copy of one good image, so that the reported error can be traced to that
// change. All of them must fail in open, before any data is read.
TEST_F(QCowTest, DamagedImagesFailWithWhatIsWrong) {
    using namespace damage;
    auto const source = raw(3 * MiB);
    auto good = dir / "good.qcow2";
    qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", source.string(), good.string()});
    std::string const image = slurp(good);
    std::string const expected = slurp(source);

    // Where the first table and data cluster of the image lie.
    uint64_t const l1 = get64(image, 40);
    uint64_t const l2 = get64(image, l1) & Mask;
    ASSERT_NE(l2, 0u);
    size_t firstData = 0;
    uint64_t lastData = 0;
    // A 64 KiB table has 8192 entries, enough for 512 MiB. The 3 MiB disk uses the first 48; the
    // others are zero and are skipped.
    for (size_t j = 0; j < 8192; ++j) {
        uint64_t const offset = get64(image, l2 + 8 * j) & Mask;
        // Zero also stands for "not found yet", so entry 0 cannot be kept here although it is
        // mapped. Entry 1 is the hole left by diskData, which makes entry 2 the one chosen.
        if (offset && !firstData) firstData = j;
        lastData = std::max(lastData, offset);
    }
    ASSERT_NE(firstData, 0u) << "the source starts with data, so some later entry must be the first";
    // With the last data cluster behind the L2 table, cutting the file inside that cluster leaves
    // the table whole.
    ASSERT_GT(lastData, l2);
    uint64_t const firstEntry = l2 + 8 * firstData;
    uint64_t const fileSize = image.size();
    // Rounds the file size up to a cluster and adds one more, so the offset is aligned and fails
    // for lying outside alone. A size of 3000000 would give 3014656 + 65536 = 3080192.
    uint64_t const beyond = (fileSize + 65535) / 65536 * 65536 + 65536;

    using Patch = std::function<void(std::string&)>;
    struct Case {
        char const* name;
        Patch patch;
        std::errc condition;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"103 bytes", [](std::string& s) { s.resize(103); }, std::errc::invalid_argument,
         "File is smaller than qcow2 header"},
        {"magic tested before encryption",
         [](std::string& s) {
             // Both the magic and the encryption method are wrong here; the expected message shows
             // which check comes first.
             put32(s, 0, 0x514649fa);
             put32(s, 32, 1);
         },
         std::errc::invalid_argument, "Invalid qcow magic"},
        {"version 1", [](std::string& s) { put32(s, 4, 1); }, std::errc::operation_not_supported,
         "Unsupported qcow2 version 1"},
        {"version 4", [](std::string& s) { put32(s, 4, 4); }, std::errc::operation_not_supported,
         "Unsupported qcow2 version 4"},
        {"aes", [](std::string& s) { put32(s, 32, 1); }, std::errc::operation_not_supported,
         "Encrypted qcow2 files are not supported"},
        {"corrupt flag", [](std::string& s) { put64(s, 72, 2); }, std::errc::invalid_argument,
         "marked corrupt"},
        {"unknown feature", [](std::string& s) { put64(s, 72, 1 | 8 | 32); }, std::errc::operation_not_supported,
         "incompatible features 0x20"},
        {"short v3 header", [](std::string& s) { put32(s, 100, 72); }, std::errc::invalid_argument,
         "header length 72"},
        {"cluster_bits 8", [](std::string& s) { put32(s, 20, 8); }, std::errc::invalid_argument, "cluster_bits 8"},
        {"cluster_bits 22", [](std::string& s) { put32(s, 20, 22); }, std::errc::invalid_argument,
         "cluster_bits 22"},
        {"cluster_bits 64", [](std::string& s) { put32(s, 20, 64); }, std::errc::invalid_argument,
         "cluster_bits 64"},
        {"size above 2^63", [](std::string& s) { put64(s, 24, 1ULL << 63); }, std::errc::invalid_argument,
         "virtual size"},
        {"size past the L1 table", [](std::string& s) { put64(s, 24, 600 * GiB); }, std::errc::invalid_argument,
         "does not cover the virtual size"},
        {"no L1 table", [](std::string& s) { put32(s, 36, 0); }, std::errc::invalid_argument,
         "L1 table of 0 entries does not cover"},
        {"huge L1 table", [](std::string& s) { put32(s, 36, 0xffffffff); }, std::errc::invalid_argument,
         "too large"},
        {"L1 table past the end", [&](std::string& s) { put32(s, 36, 500000); }, std::errc::invalid_argument,
         "lies outside the file"},
        {"unaligned L1 table", [&](std::string& s) { put64(s, 40, l1 + 512); }, std::errc::invalid_argument,
         "L1 table offset " + std::to_string(l1 + 512) + " is not cluster-aligned"},
        {"L1 table outside", [&](std::string& s) { put64(s, 40, beyond); }, std::errc::invalid_argument,
         "L1 table at offset " + std::to_string(beyond) + " (1 entries) lies outside the file"},
        {"L2 table outside", [&](std::string& s) { put64(s, l1, get64(s, l1) - l2 + beyond); },
         std::errc::invalid_argument, "L2 table offset " + std::to_string(beyond) + " (L1 entry 0) is outside"},
        {"unaligned L2 table", [&](std::string& s) { put64(s, l1, get64(s, l1) + 512); },
         std::errc::invalid_argument, "L2 table offset " + std::to_string(l2 + 512) + " (L1 entry 0) is not"},
        {"data outside",
         [&](std::string& s) { put64(s, firstEntry, get64(s, firstEntry) - (get64(s, firstEntry) & Mask) + beyond); },
         std::errc::invalid_argument, "data cluster offset " + std::to_string(beyond) + " (virtual offset"},
        {"unaligned data", [&](std::string& s) { put64(s, firstEntry, get64(s, firstEntry) + 4096); },
         std::errc::invalid_argument, "is not cluster-aligned"},
        {"data cut off", [&](std::string& s) { s.resize(lastData + 1000); }, std::errc::invalid_argument,
         "data cluster offset " + std::to_string(lastData)},
        {"backing name outside",
         [&](std::string& s) {
             put64(s, 8, beyond);
             put32(s, 16, 10);
         },
         std::errc::invalid_argument, "Invalid qcow2 backing file name at offset " + std::to_string(beyond)},
        {"backing name too long",
         [&](std::string& s) {
             // Offset 512 plus 100000 bytes still lies inside the file, so it is the length of the
             // name that must be refused.
             put64(s, 8, 512);
             put32(s, 16, 100000);
         },
         std::errc::invalid_argument, "backing file name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = image;
        c.patch(bytes);
        auto path = dir / "damaged.qcow2";
        spill(path, bytes);
        try {
            vfs::qcow::open(path);
            ADD_FAILURE() << "opened";
        } catch (zorv::Error const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_EQ(e.code(), c.condition) << e.what();
            EXPECT_EQ(e.details().at("path"), path.string());
        }
    }

    // Still readable: the dirty flag only marks stale refcounts.
    std::string dirty = image;
    // Sets bit 0 of the incompatible features, which must not be rejected like the corrupt or
    // unknown bits above.
    put64(dirty, 72, 1);
    spill(dir / "dirty.qcow2", dirty);
    EXPECT_TRUE(readAll(vfs::qcow::open(dir / "dirty.qcow2")) == expected);

    // The smallest image: a bare header of an empty disk.
    std::string bare = image.substr(0, 104);
    put64(bare, 24, 0);
    put32(bare, 36, 0);
    spill(dir / "bare.qcow2", bare);
    auto file = vfs::qcow::open(dir / "bare.qcow2");
    EXPECT_EQ(file.size(), 0);
    EXPECT_TRUE(file.extents().empty());
    std::string buffer(10, 'x');
    EXPECT_EQ(file.read(0, buffer), 0);
}

TEST_F(QCowTest, DataCutAfterOpeningFailsTheReadWithItsOffset) {
    using namespace damage;
    auto const source = raw(3 * MiB);
    auto image = dir / "cut.qcow2";
    qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", source.string(), image.string()});
    // Opened while the file is still whole; cut earlier, it would already be refused by open, as
    // in the "data cut off" case.
    auto file = vfs::qcow::open(image);
    std::string const bytes = slurp(image);
    uint64_t const l2 = get64(bytes, get64(bytes, 40)) & Mask;
    uint64_t lastData = 0;
    int64_t lastVirtual = 0;
    for (size_t j = 0; j < 8192; ++j) {
        uint64_t const offset = get64(bytes, l2 + 8 * j) & Mask;
        // Tracks the highest host offset together with the virtual offset it serves: entry j maps
        // j * 64 KiB, so entry 2 stands for 131072. Unmapped entries are zero and cannot win.
        if (offset > lastData) {
            lastData = offset;
            lastVirtual = static_cast<int64_t>(j) * 64 * KiB;
        }
    }
    // Leaves 100 bytes of the last data cluster, so the read below gets some data but not all it
    // needs.
    fs::resize_file(image, lastData + 100);
    std::string buffer(64 * KiB, '\x55');
    try {
        // The read starts at the cluster's first byte, so the offset in the error must equal
        // `lastData`, a position in the image file and not on the virtual disk.
        file.read(lastVirtual, buffer);
        ADD_FAILURE() << "read a cut cluster";
    } catch (zorv::Error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("Short read of qcow2 data at offset " + std::to_string(lastData)));
        EXPECT_EQ(e.details().at("offset"), std::to_string(lastData));
    }
}

}  // namespace
