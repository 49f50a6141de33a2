// The driver's control interface byte for byte: every request's record as the driver receives
// it, the replies as the agent reads them, and the errors of a missing or refusing driver.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include <gtest/gtest.h>

#include "provider/localbackup/vsnap_linux.h"
#include "provider/localbackup/vsnapfixture.h"
#include "provider/localbackup/zorvvsmfixture.h"
#include "tempdir.h"

namespace zorv {
namespace {

using test::RecordedRequest;
using test::RecordingDriver;
using test::TempDir;

using Bytes = std::vector<std::uint8_t>;

// Text-order bytes 0 to 15.
UUID const kCounting("00010203-0405-0607-0809-0a0b0c0d0e0f");
// The first three fields are byte-reversed and the last eight bytes keep their order: 00010203
// becomes 3 2 1 0, 0405 becomes 5 4 and 0607 becomes 7 6.
Bytes const kCountingGuid{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes slice(Bytes const& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Copies the value as it lies in memory, so the order is the host's: on a little-endian machine
// le<std::uint32_t>(5) gives 5 0 0 0. The type sets the field's width, so name it at the call.
template <typename T>
Bytes le(T v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

TEST(DriverGuid, CrossesInMixedEndianOrderAndBack) {
    std::uint8_t out[16];
    vsnap::toDriverGuid(kCounting, out);
    EXPECT_EQ(Bytes(out, out + 16), kCountingGuid);
    EXPECT_EQ(vsnap::fromDriverGuid(kCountingGuid.data()), kCounting);
}

TEST(DriverInterface, NoDriverIsNoSnapshotDriverAndLogsNothing) {
    // No stand-in named: the real control device, which no kernel here has.
    ::unsetenv(vsnap::kStandInVariable);
    ASSERT_FALSE(std::filesystem::exists("/dev/zorvvsmctl"));
    test::VSnapLogCapture log;
    VSnap driver;
    for (auto const& result : {driver.snapTheSet(UUID::random()), driver.unsnapTheSet(UUID::random())}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
        EXPECT_STREQ(result.error().what(), "zorvvsm.ko is not loaded");
    }
    EXPECT_EQ(log.text(), "");
}

TEST(DriverInterface, AVolumeThatIsNoBlockDeviceSendsNothing) {
    TempDir dir;
    ::setenv(vsnap::kStandInVariable, (dir / "standin").c_str(), 1);
    auto file = dir.write("plain", "x");
    auto missing = dir / "missing";
    VSnap driver;
    auto info = driver.changeInfo(file.string());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code(), std::errc::invalid_argument);
    auto gone = driver.enableChange(missing.string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), std::error_code(ENOENT, std::system_category()));
    ::unsetenv(vsnap::kStandInVariable);
}

// The rest speaks to a recording driver on the stand-in's socket (root: its checks want a
// root-owned directory, socket and peer) about a loop device of its own.
class RecordedRequests : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !std::filesystem::exists("/dev/loop-control")) GTEST_SKIP() << "needs root and loop devices";
        driverDir = dir / "standin";
        recorder = std::make_unique<RecordingDriver>(driverDir);
        ::setenv(vsnap::kStandInVariable, driverDir.c_str(), 1);
        disk = std::make_unique<test::ZorvvsmLoopDisk>(dir / "disk.img", 1 << 20);
        struct stat st {};
        ASSERT_EQ(::stat(disk->device().c_str(), &st), 0);
        // st_rdev is the device the node stands for, not the one its file system lies on. Major
        // and minor take four bytes each: 7:3 gives 7 0 0 0 3 0 0 0.
        volume = le<std::uint32_t>(::major(st.st_rdev));
        auto minor = le<std::uint32_t>(::minor(st.st_rdev));
        volume.insert(volume.end(), minor.begin(), minor.end());
    }
    void TearDown() override { ::unsetenv(vsnap::kStandInVariable); }

    // Empties the list after reading it, so that cases within one test do not add up. With nothing
    // recorded it returns a default record, whose number 0 fails the caller's comparison where
    // front() would read an empty vector.
    RecordedRequest only() {
        auto all = recorder->requests();
        EXPECT_EQ(all.size(), 1u);
        recorder->clear();
        return all.empty() ? RecordedRequest{} : all.front();
    }

    // Declared first and so destroyed last: the recorder's socket and the disk's image lie in this
    // directory and must be given up before it goes.
    TempDir dir;
    std::filesystem::path driverDir;
    std::unique_ptr<RecordingDriver> recorder;
    std::unique_ptr<test::ZorvvsmLoopDisk> disk;
    Bytes volume;  // the loop device's _MAJOR_MINOR
    VSnap driver;
};

TEST_F(RecordedRequests, EveryRecordAsTheDriverReceivesIt) {
    std::string const dev = disk->device();
    // Building the handle must send no request, or only() would count two in the first case.
    VSnap::Handle handle(dev);
    UUID const file("f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");

    struct Case {
        std::string name;
        std::function<bool()> call;
        // An ioctl number as Linux packs it, with the record size from bit 16 up: 0xC040CCB0 holds
        // 0x40, the 64 bytes of addVolumeToSet.
        std::uint32_t number;
        Bytes expected;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes fileGuid{0xf3, 0xf2, 0xf1, 0xf0, 0xf5, 0xf4, 0xf7, 0xf6, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    // The lambdas refer to the locals above, so the list must not outlive this body.
    // addVolumeToSet carries the volume, then the cow volume or 8 zeros, which with 1 + 15 + 16 +
    // 16 makes 64 bytes. resetChange and reanimateChange share a number; the word after the volume
    // tells them apart, 0 against 2.
    std::vector<Case> cases{
        {"unsnapVolume", [&] { return bool(driver.unsnapVolume(dev)); }, 0x4008CCA1, volume},
        {"addVolumeToSet", [&] { return bool(driver.addVolumeToSet(dev, kCounting, {dev})); }, 0xC040CCB0,
         cat({volume, volume, {1}, Bytes(15, 0), kCountingGuid, Bytes(16, 0)})},
        {"addVolumeToSet without cow", [&] { return bool(driver.addVolumeToSet(dev, kCounting, {})); }, 0xC040CCB0,
         cat({volume, Bytes(8, 0), {1}, Bytes(15, 0), kCountingGuid, Bytes(16, 0)})},
        {"snapTheSet", [&] { return bool(driver.snapTheSet(kCounting)); }, 0xC010CCB1, kCountingGuid},
        {"unsnapTheSet", [&] { return bool(driver.unsnapTheSet(kCounting)); }, 0xC010CCB5, kCountingGuid},
        {"resetChange", [&] { return bool(driver.resetChange(handle)); }, 0x4030CCC2, cat({volume, Bytes(40, 0)})},
        {"reanimateChange", [&] { return bool(driver.reanimateChange(dev, kCounting, file, 5)); }, 0x4030CCC2,
         cat({volume, le<std::uint32_t>(2), kCountingGuid, fileGuid, le<std::uint32_t>(5)})},
        {"setChangeFileGuid", [&] { return bool(driver.setChangeFileGuid(handle, kCounting)); }, 0x4018CCCA,
         cat({volume, kCountingGuid})},
        {"getSnapshotName", [&] { return bool(driver.getSnapshotName(dev)); }, 0xC02CCCD1,
         cat({volume, le<std::uint32_t>(32), Bytes(32, 0)})},
        {"changeInfo", [&] { return bool(driver.changeInfo(dev)); }, 0xC040CCC9, cat({volume, Bytes(64, 0)})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No answer function is set, so the recorder echoes each record with both errors 0 and the
        // call succeeds.
        EXPECT_TRUE(c.call());
        auto r = only();
        EXPECT_EQ(r.number, c.number);
        EXPECT_EQ(r.record, c.expected);
    }

    // enableChange: the volume and a fresh version-4 id in driver form.
    ASSERT_TRUE(driver.enableChange(dev).value());
    auto r = only();
    EXPECT_EQ(r.number, 0x4018CCC0u);
    ASSERT_EQ(r.record.size(), 24u);
    EXPECT_EQ(slice(r.record, 0, 8), volume);
    EXPECT_EQ(r.record[8 + 7] >> 4, 4);  // text byte 6 (version) sits at driver byte 7
    EXPECT_NE(slice(r.record, 8, 16), Bytes(16, 0));
}

TEST_F(RecordedRequests, RepliesAreReadAtTheirOffsets) {
    recorder->answer([](std::uint32_t number, Bytes& r) -> std::pair<int, int> {
        if (number == vsnap::request::kChangeInfo) {
            r[8] = 1;
            std::uint32_t sectorSize = 4096;
            std::uint64_t value = 0x1122334455667788ull, count = 12345;
            std::uint32_t generation = 9;
            std::memcpy(&r[12], &sectorSize, 4);
            std::memcpy(&r[16], &value, 8);
            std::memcpy(&r[24], &count, 8);
            std::memcpy(&r[32], kCountingGuid.data(), 16);
            // Bytes 15 down to 0 in driver order: reversing the first three fields gives 0c0d0e0f,
            // 0a0b and 0809, and the last eight stay as they are, 07 down to 00.
            for (int i = 0; i < 16; ++i) r[48 + i] = static_cast<std::uint8_t>(15 - i);
            std::memcpy(&r[64], &generation, 4);
        }
        // The name field fills the record to its end, 12 + 32 = 44 bytes, so the reader must stop
        // at the field's length and not rely on a terminator.
        if (number == vsnap::request::kGetSnapshotName) std::memset(&r[12], 'a', 32);  // no NUL
        return {0, 0};
    });
    auto info = driver.changeInfo(disk->device()).value();
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.sectorSize, 4096u);
    EXPECT_EQ(info.driverValue, 0x1122334455667788ull);
    EXPECT_EQ(info.sectorCount, 12345u);
    EXPECT_EQ(info.chainId, kCounting);
    EXPECT_EQ(to_string(info.fileId), "0c0d0e0f-0a0b-0809-0706-050403020100");
    EXPECT_EQ(info.generation, 9u);
    EXPECT_EQ(driver.getSnapshotName(disk->device()).value(), "/dev/" + std::string(32, 'a'));
}

TEST_F(RecordedRequests, RefusalsCarryTheCommandAndAreLogged) {
    // Opening succeeds and the ioctl fails. For enableChange, EEXIST is an ordinary false result
    // and not an error, yet it is logged: with the two EBUSY refusals that makes the three lines
    // counted below.
    recorder->answer([](std::uint32_t number, Bytes&) -> std::pair<int, int> {
        return {0, number == vsnap::request::kEnableChange ? EEXIST : EBUSY};
    });
    test::VSnapLogCapture log;
    EXPECT_FALSE(driver.enableChange(disk->device()).value());  // tracking runs already
    auto added = driver.addVolumeToSet(disk->device(), kCounting, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), std::error_code(EBUSY, std::system_category()));
    EXPECT_STREQ(added.error().what(), "zorvvsm ioctl failed");
    EXPECT_EQ(added.error().details().at("command"), "-1069495120");  // 0xC040CCB0 as signed
    auto unsnap = driver.unsnapVolume(disk->device());
    ASSERT_FALSE(unsnap);
    EXPECT_EQ(unsnap.error().details().at("command"), "1074318497");  // 0x4008CCA1
    EXPECT_EQ(log.count("zorvvsm ioctl failed"), 3);

    // The control device not opening for want of the module: NO_SNAPSHOT_DRIVER, unlogged.
    recorder->answer([](std::uint32_t, Bytes&) -> std::pair<int, int> { return {ENODEV, 0}; });
    auto none = driver.snapTheSet(kCounting);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
    EXPECT_EQ(log.count("zorvvsm ioctl failed"), 3);
}

TEST_F(RecordedRequests, ChangeRunsAreCutCountedAndNeverStall) {
    // Runs of one sector alternating; a reply of `count` past the end where asked.
    std::uint32_t count = 1;
    recorder->answer([&](std::uint32_t, Bytes& r) -> std::pair<int, int> {
        std::uint64_t start;
        std::memcpy(&start, &r[8], 8);
        std::memcpy(&r[16], &count, 4);
        r[20] = start % 2;
        return {0, 0};
    });
    VSnap::Handle handle(disk->device());
    // One-sector runs over 5000 sectors would need 5000 requests. The call stops at 1024 runs, one
    // request for each, so the result covers only sectors 0 to 1023.
    auto many = driver.changeRanges(handle, 0, 5000).value();
    EXPECT_EQ(many.size(), 1024u);
    EXPECT_TRUE(many[1].changed);
    EXPECT_FALSE(many[2].changed);
    EXPECT_EQ(recorder->requests().size(), 1024u);
    recorder->clear();

    test::VSnapLogCapture log;
    count = 100;
    // 10 + 100 = 110 lies past the end at 40, so the run is cut to 40 - 10 = 30 sectors and the
    // excess is logged.
    auto cut = driver.changeRanges(handle, 10, 40).value();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].count, 30u);
    EXPECT_EQ(log.count("zorvvsm bug end_sector:40, start:10, number:100"), 1);

    // The driver still answers 100, which is cut to 40 - 40 = 0. An empty range thus gives one run
    // of 0 sectors, neither an error nor an empty list.
    auto atEnd = driver.changeRanges(handle, 40, 40).value();  // still asks once
    ASSERT_EQ(atEnd.size(), 1u);
    EXPECT_EQ(atEnd[0].count, 0u);

    recorder->clear();
    count = 0;
    // A run of 0 before the end would leave the position at 7 for ever, so the first one ends the
    // call with an error naming device and sector.
    auto stalled = driver.changeRanges(handle, 7, 40);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().details().at("device"), disk->device());
    EXPECT_EQ(stalled.error().details().at("sector"), "7");
    EXPECT_EQ(recorder->requests().size(), 1u);
}

TEST_F(RecordedRequests, AStandInNotSafelyOwnedIsRefused) {
    std::filesystem::permissions(driverDir, std::filesystem::perms(0777));
    auto open = driver.snapTheSet(kCounting);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code(), std::errc::permission_denied);
    EXPECT_EQ(open.error().details().at("why"), "writable by others");
    EXPECT_TRUE(recorder->requests().empty());

    // A directory without a socket is a driver that is not loaded.
    std::filesystem::permissions(driverDir, std::filesystem::perms(0755));
    // With the mode back at 0755 the ownership check passes and the missing socket is what is met.
    // Only the name goes; the recorder keeps its open socket.
    std::filesystem::remove(driverDir / "dev/zorvvsmctl");
    auto gone = driver.snapTheSet(kCounting);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// The loader's driver-information request: the buffer grown once to the size the driver asks
// for, and a string list that claims more than the buffer holds read only within it.
TEST_F(RecordedRequests, DriverInformationGrowsOnceAndStaysInItsBuffer) {
    auto modules = dir.write("proc/modules", "zorvvsm 24576 0\n");  // too short for an address
    auto& sources = detail::vsnapSources();
    sources.procModules = modules;
    sources.procKallsyms = dir / "proc/kallsyms";
    sources.libModules = dir / "lib/modules";
    sources.modprobe = dir / "no-modprobe";
    sources.rmmod = dir / "no-rmmod";
    recorder->answer([](std::uint32_t number, Bytes& r) -> std::pair<int, int> {
        if (number != vsnap::request::kDriverInfo) return {0, ENOTTY};
        std::uint32_t size;
        std::memcpy(&size, r.data(), 4);
        // The record's first word is its own size. The first try, 1052 bytes, is below 3000, so
        // only the needed size is written back; the second comes with 3000 and is filled.
        if (size < 3000) {
            std::uint32_t need = 3000;
            std::memcpy(r.data(), &need, 4);
            return {0, 0};
        }
        std::string list = std::string("junk\0version=2.5.1\0vermagic=0.0.1-elsewhere SMP\0", 48);
        // The offset counts from the end of the 28-byte header: 3000 - 28 - 48 = 2924, so the list
        // takes bytes 2952 to 2999 and ends exactly with the buffer.
        std::uint32_t offset = 3000 - 28 - static_cast<std::uint32_t>(list.size());
        std::uint32_t length = 100000;  // far past the buffer
        std::uint32_t major = 2, minor = 5;
        std::memcpy(&r[4], &offset, 4);
        std::memcpy(&r[8], &length, 4);
        std::memcpy(&r[12], &major, 4);
        std::memcpy(&r[16], &minor, 4);
        std::memcpy(&r[28 + offset], list.data(), list.size());
        return {0, 0};
    });
    test::VSnapLogCapture log;
    ASSERT_TRUE(reloadZorvvsm());
    auto requests = recorder->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].record.size(), 1052u);
    EXPECT_EQ(requests[1].record.size(), 3000u);
    // 2.5.1 stands only in the string list, as the number fields say just 2 and 5, so this text
    // shows that the list was read. The address is 0 because the modules line has none.
    EXPECT_NE(log.text().find("zorvvsm.ko already loaded version:2.5.1, address:0"), std::string::npos) << log.text();
    // Built for another kernel: a weak module, no module file of the running one installed.
    EXPECT_NE(log.text().find("zorvvsm.ko is a weak-module; install a 'kmod-zorvvsm' package"), std::string::npos);
}

}  // namespace
}  // namespace zorv
