// Sections of module files in place, and files that are no sound 64-bit ELF refused by name.

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "os/elffile.h"
#include "os/errors/error.h"
#include "tempdir.h"

namespace zorv {
namespace {

std::filesystem::path const kModules = ZORV_ZORVVSM_MODULES;

std::string bytesOf(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfFile, FindsModinfoInPlace) {
    ElfFile file(kModules / "zorvvsm-1.1.ko", true);
    auto s = file.findSection(".modinfo");
    ASSERT_TRUE(s);
    std::string text(reinterpret_cast<char const*>(s->data), s->size);
    EXPECT_EQ(text, std::string("license=GPL\0version=1.1.0\0vermagic=RELEASE SMP mod_unload\0", 58));
    // The bytes are the file's own at the section's offset.
    EXPECT_EQ(bytesOf(kModules / "zorvvsm-1.1.ko").substr(s->offset, s->size), text);
    EXPECT_FALSE(file.findSection(".nothing"));
    EXPECT_FALSE(file.findSection(".modinf"));
}

TEST(ElfFile, NotesTwinNamesAndIndexes) {
    ElfFile file(kModules / "notes.o", true);
    auto gnu = file.findSection(".note.gnu4");
    ASSERT_TRUE(gnu);
    EXPECT_EQ(gnu->noteData, gnu->data + 16);  // name "GNU" and its NUL: 4 bytes
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(gnu->noteData), gnu->noteSize), "abcdefgh");
    auto six = file.findSection(".note.zorv6");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->noteData, six->data + 20);  // "zorv1" and its NUL, padded to 8
    EXPECT_EQ(six->noteSize, 4u);

    // Two sections of one name: the lower index wins.
    std::vector<int> indexes;
    for (int i = 0; i < file.sectionCount(); ++i)
        if (file.section(i).name == ".twice") indexes.push_back(i);
    ASSERT_EQ(indexes.size(), 2u);
    auto twice = file.findSection(".twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->data, file.section(indexes[0]).data);
    EXPECT_NE(twice->data, file.section(indexes[1]).data);

    EXPECT_THROW(file.section(file.sectionCount()), std::out_of_range);
    EXPECT_THROW(file.section(-1), std::out_of_range);
    try {
        file.section(file.sectionCount());
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "section index out of range");
    }
}

// Damaged copies of a good module file: each refused with ELF_READ_ERROR naming the path.
TEST(ElfFile, DamagedFilesAreRefused) {
    test::TempDir dir;
    std::string const good = bytesOf(kModules / "zorvvsm-1.0.ko");
    auto u64 = [&](std::string const& b, std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, b.data() + at, 8);
        return v;
    };
    auto setU64 = [](std::string& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    auto setU16 = [](std::string& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
    std::uint64_t shoff = u64(good, 40);
    // The .modinfo header, found through the reader itself on the good file.
    int modinfo = -1;
    {
        ElfFile file(kModules / "zorvvsm-1.0.ko", true);
        for (int i = 0; i < file.sectionCount(); ++i)
            if (file.section(i).name == ".modinfo") modinfo = i;
    }
    ASSERT_GE(modinfo, 0);
    std::size_t header = shoff + 64 * static_cast<std::size_t>(modinfo);

    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
        bool atOpen;  // refused when opened, else when the section is read
    };
    std::vector<Case> cases{
        {"empty", [](std::string& b) { b.clear(); }, true},
        {"not-elf", [](std::string& b) { b[1] = 'X'; }, true},
        {"32-bit", [](std::string& b) { b[4] = 1; }, true},
        {"big-endian", [](std::string& b) { b[5] = 2; }, true},
        {"truncated-table", [&](std::string& b) { b.resize(shoff + 10); }, true},
        {"table-past-end", [&](std::string& b) { setU64(b, 40, b.size() - 32); }, true},
        {"name-table-index", [&](std::string& b) { setU16(b, 62, 0x7fff); }, true},
        {"section-past-end", [&](std::string& b) { setU64(b, header + 32, 1u << 30); }, false},
        {"section-offset-wraps", [&](std::string& b) { setU64(b, header + 24, ~std::uint64_t(0) - 4); }, false},
        {"name-past-table", [&](std::string& b) {
             std::uint32_t far = 0x7fffffff;
             std::memcpy(b.data() + header, &far, 4);
         }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.damage(bytes);
        auto path = dir.write(c.name + ".ko", bytes);
        auto check = [&](Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::ELF_READ_ERROR));
            EXPECT_EQ(e.details().at("path"), path.string());
        };
        try {
            ElfFile file(path, true);
            EXPECT_FALSE(c.atOpen) << "opened";
            (void)file.findSection(".modinfo");
            ADD_FAILURE() << "read";
        } catch (Error const& e) {
            check(e);
        }
    }

    auto missing = dir / "missing.ko";
    try {
        ElfFile file(missing, true);
        ADD_FAILURE();
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::ELF_READ_ERROR));
        EXPECT_EQ(e.systemCode(), std::error_code(ENOENT, std::system_category()));
        EXPECT_EQ(e.details().at("path"), missing.string());
    }
}

TEST(ElfFile, NoSectionHeadersIsNoSection) {
    test::TempDir dir;
    std::string bytes = bytesOf(kModules / "zorvvsm-1.0.ko");
    std::uint16_t zero = 0;
    std::memcpy(bytes.data() + 60, &zero, 2);
    ElfFile file(dir.write("none.ko", bytes), true);
    EXPECT_EQ(file.sectionCount(), 0);
    EXPECT_FALSE(file.findSection(".modinfo"));
}

}  // namespace
}  // namespace zorv
