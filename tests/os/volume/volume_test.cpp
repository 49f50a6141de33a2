// Partition-table probes over hand-made head sectors, file-system names, and the descriptor
// operations on files and pipes.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/volume.h"
#include "tempdir.h"

namespace {

namespace volume = zorv::volume;
using volume::MBRTableType;

struct HeadCase {
    char const* name;
    bool signature;
    std::vector<std::pair<int, int>> entryTypes;   // entry 1..4, type byte
    bool gptAt512;
    bool gptAt4096;
    bool mbr;
    MBRTableType type;
    std::uint32_t sectorSize;
    bool gpt;
};

volume::HeadSectors makeHead(HeadCase const& c) {
    volume::HeadSectors head{};
    if (c.signature) {
        head[510] = std::byte{0x55};
        head[511] = std::byte{0xAA};
    }
    for (auto [entry, type] : c.entryTypes) head[450 + 16 * (entry - 1)] = std::byte(type);
    if (c.gptAt512) std::memcpy(head.data() + 512, "EFI PART", 8);
    if (c.gptAt4096) std::memcpy(head.data() + 4096, "EFI PART", 8);
    return head;
}

TEST(VolumeHead, TableTypesAndGptHeaders) {
    HeadCase const cases[] = {
        {"zeros", false, {}, false, false, false, MBRTableType::NONE, 0, false},
        {"gpt 512", true, {{1, 0xEE}}, true, false, true, MBRTableType::GPT, 512, true},
        {"gpt 4096", true, {{1, 0xEE}}, false, true, true, MBRTableType::GPT, 4096, true},
        {"gpt both", true, {{1, 0xEE}}, true, true, true, MBRTableType::GPT, 512, true},
        {"hybrid", true, {{1, 0x07}, {2, 0x07}, {3, 0x07}, {4, 0xEE}}, true, false, true,
         MBRTableType::HYBRID, 512, true},
        {"protective without header", true, {{1, 0xEE}}, false, false, true, MBRTableType::GPT, 0,
         false},
        {"mbr with stray header", true, {{1, 0x83}}, true, false, true, MBRTableType::MBR, 512,
         false},
        {"empty mbr", true, {}, false, false, true, MBRTableType::MBR, 0, false},
        {"protective entry, no signature", false, {{1, 0xEE}}, true, false, false,
         MBRTableType::NONE, 512, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = makeHead(c);
        EXPECT_EQ(volume::hasMBR(head), c.mbr);
        EXPECT_EQ(volume::mbrTableType(head), c.type);
        EXPECT_EQ(volume::gptSectorSize(head), c.sectorSize);
        EXPECT_EQ(volume::hasGPT(head), c.gpt);
    }
}

TEST(VolumeNames, FileSystemTypes) {
    EXPECT_EQ(volume::to_string(volume::FSType::UNKNOWN), "unknown");
    EXPECT_EQ(volume::to_string(static_cast<volume::FSType>(14)), "unknown");
    EXPECT_EQ(volume::to_string(volume::FSType::NWFS), "nwfs");
    EXPECT_EQ(volume::to_string(volume::FSType::EXT), "ext");
    EXPECT_EQ(volume::fsTypeFromString("ExFAT"), volume::FSType::EXFAT);
    EXPECT_EQ(volume::fsTypeFromString("NTFS"), volume::FSType::NTFS);
    EXPECT_EQ(volume::fsTypeFromString(""), volume::FSType::UNKNOWN);
    EXPECT_EQ(volume::fsTypeFromString("ext4"), volume::FSType::UNKNOWN);
    for (std::uint32_t v = 1; v <= 13; ++v) {
        auto type = static_cast<volume::FSType>(v);
        EXPECT_EQ(volume::fsTypeFromString(volume::to_string(type)), type) << v;
    }
}

TEST(VolumeDescriptors, ReadStopsAtTheEndAndShortHeadsFail) {
    zorv::test::TempDir dir;
    auto file = dir.write("small", std::string(4096, 'x'));
    int fd = volume::open(file.string(), volume::READ_ONLY).value();
    std::vector<char> buffer(8192, 0);
    EXPECT_EQ(volume::read(fd, buffer.data(), 8192, 0), 4096u);
    EXPECT_EQ(buffer[4095], 'x');
    EXPECT_EQ(volume::read(fd, buffer.data(), 100, 4000), 96u);
    EXPECT_EQ(volume::read(-1, buffer.data(), 0, 0), 0u);   // size 0: no system call
    try {
        volume::read(-1, buffer.data(), 10, 77);
        ADD_FAILURE() << "read of a bad descriptor succeeded";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errors::DISK_READ_ERROR));
        EXPECT_EQ(e.systemCode().value(), EBADF);
        EXPECT_EQ(e.details().at("offset"), "77");
    }
    volume::close(fd);
    EXPECT_EQ(fd, -1);

    volume::Device device(file);
    try {
        device.readMBR(false);
        ADD_FAILURE() << "a 4096-byte device has no 8192-byte head";
    } catch (zorv::Error const& e) {
        EXPECT_NE(std::string(e.what()).find("Error reading MBR"), std::string::npos);
    }
}

TEST(VolumeDescriptors, OpenAndCloseFailures) {
    zorv::test::TempDir dir;
    auto missing = (dir / "missing").string();
    try {
        (void)volume::open(missing, volume::READ_WRITE);
        ADD_FAILURE() << "opened a missing path";
    } catch (zorv::Error const& e) {
        EXPECT_NE(std::string(e.what()).find("open(" + missing + ")"), std::string::npos);
        EXPECT_EQ(e.systemCode().value(), ENOENT);
    }

    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    int fd = pipes[0];
    try {
        volume::close(fd);   // a pipe cannot be synced
        ADD_FAILURE() << "fsync of a pipe succeeded";
    } catch (zorv::Error const& e) {
        EXPECT_NE(std::string(e.what()).find("fsync volume"), std::string::npos);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(::fcntl(pipes[0], F_GETFD), -1);   // closed all the same
    ::close(pipes[1]);

    try {
        (void)volume::enumMountPoints(missing);
        ADD_FAILURE() << "mount points of a missing path";
    } catch (zorv::Error const& e) {
        EXPECT_NE(std::string(e.what()).find("stat(" + missing + ")"), std::string::npos);
    }
    EXPECT_TRUE(volume::enumMountPoints((dir / "..").string()).empty());   // not a device
    EXPECT_TRUE(volume::enumerateDeviceInfo({}).value().empty());
}

TEST(VolumeDescriptors, AutoHandleClosesOnceAfterAMove) {
    zorv::test::TempDir dir;
    auto file = dir.write("f", "data");
    int fd = volume::open(file.string(), volume::READ_ONLY).value();
    {
        volume::AutoHandle first(fd);
        volume::AutoHandle second(std::move(first));
        EXPECT_FALSE(first.isValid());
        EXPECT_TRUE(second.isValid());
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

} // namespace
