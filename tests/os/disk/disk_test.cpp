#include "os/disk_linux.h"

#include <umockdev.h>

#include "umockdev_env.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "os/errors/error.h"
#include "tempdir.h"

namespace {

namespace disk = zorv::disk;
using zorv::proto::errc;
using zorv::proto::make_error_code;

// ---- lshw report ---------------------------------------------------------------------------

class LshwReport : public testing::Test {
protected:
    void SetUp() override { m_saved = disk::detail::sources(); }
    void TearDown() override { disk::detail::sources() = m_saved; }

    // An lshw stand-in printing `json` on standard output and a warning on standard error.
    void lshw(std::string const& json, int exitCode = 0) {
        auto report = dir.write("report.json", json);
        auto script = dir.write("lshw", "#!/bin/sh\n[ \"$*\" = \"-class disk -json -quiet\" ] || exit 99\n"
                                        "echo 'WARNING: you should run this program as super-user.' >&2\n"
                                        "cat '" + report.string() + "'\nexit " +
                                            std::to_string(exitCode) + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        disk::detail::sources().lshwCandidates = {dir / "absent-lshw", script};
    }

    zorv::test::TempDir dir;

private:
    disk::detail::Sources m_saved;
};

TEST_F(LshwReport, ListsDisksAndSkipsTheRest) {
    std::ifstream in(std::string(ZORV_TEST_DATA) + "/lshw-disks.json");
    lshw(std::string(std::istreambuf_iterator<char>(in), {}), 1);
    auto disks = disk::enumerateDeviceInfo().value();
    ASSERT_EQ(disks.size(), 3u);
    auto const& sda = disks.at("/dev/sda");
    EXPECT_EQ(sda.model, "Samsung SSD 870");
    EXPECT_EQ(sda.serial, "S5Y1NG0R-123");
    EXPECT_EQ(sda.size, 500107862016);
    EXPECT_EQ(sda.deviceNumber, 2048u);
    auto const& nvme = disks.at("/dev/nvme0n1");
    EXPECT_EQ(nvme.model, "NVMe disk");
    EXPECT_EQ(nvme.serial, "");
    EXPECT_EQ(nvme.deviceNumber, 66304u);
    EXPECT_EQ(disks.at("/dev/sdx").deviceNumber, 2348u);
}

TEST_F(LshwReport, MalformedOutput) {
    lshw("");
    auto empty = disk::enumerateDeviceInfo();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), make_error_code(errc::MALFORMED_JSON));
    EXPECT_STREQ(empty.error().what(), "Failed to parse lwhw JSON output");
    EXPECT_TRUE(empty.error().details().has("why"));

    lshw("{ \"logicalname\" : \"/dev/sda\" }");
    auto object = disk::enumerateDeviceInfo();
    ASSERT_FALSE(object);
    EXPECT_STREQ(object.error().what(), "Expected JSON array");
    EXPECT_EQ(object.error().details().at("json"), "{\"logicalname\":\"/dev/sda\"}");

    lshw("[] trailing");
    EXPECT_FALSE(disk::enumerateDeviceInfo());

    lshw("[]");
    EXPECT_TRUE(disk::enumerateDeviceInfo().value().empty());

    // A device number that does not decode fails the whole listing.
    lshw("[{\"logicalname\":\"/dev/sda\",\"dev\":\"8\",\"size\":1}]");
    auto badDev = disk::enumerateDeviceInfo();
    ASSERT_FALSE(badDev);
    EXPECT_EQ(badDev.error().code(), make_error_code(errc::BAD_PARAMETER));
}

// After the product's own paths lshw is looked for in the system's directories (Debian has it
// in /usr/bin), then along PATH (absolute entries only); found nowhere, the error names it and
// where it was looked for.
TEST_F(LshwReport, ProgramIsFoundWhereTheSystemPutItOrNamedAsMissing) {
    lshw("[{\"logicalname\":\"/dev/sdq\",\"size\":7}]");
    auto& sources = disk::detail::sources();
    sources.lshwCandidates = {dir / "absent-lshw"};
    sources.lshwDirectories = {dir / "no-sbin", dir.path()};
    sources.lshwAlongPath = false;
    auto inDirectory = disk::enumerateDeviceInfo();
    ASSERT_TRUE(inDirectory) << inDirectory.error().what();
    EXPECT_EQ(inDirectory.value().count("/dev/sdq"), 1u);

    sources.lshwDirectories = {dir / "no-sbin"};
    sources.lshwAlongPath = true;
    char const* saved = std::getenv("PATH");
    std::string const path = saved ? saved : "";
    ::setenv("PATH", ("relative:" + dir.path().string() + ":" + path).c_str(), 1);
    auto alongPath = disk::enumerateDeviceInfo();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(alongPath) << alongPath.error().what();
    EXPECT_EQ(alongPath.value().count("/dev/sdq"), 1u);

    sources.lshwAlongPath = false;
    auto missing = disk::enumerateDeviceInfo();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_NE(std::string(missing.error().what()).find("lshw is not installed"), std::string::npos)
        << missing.error().what();
    EXPECT_EQ(missing.error().details()["searched"], (dir / "absent-lshw").string() + ", " + (dir / "no-sbin").string());
}

// ---- text helpers --------------------------------------------------------------------------

TEST(DeviceNumber, Parse) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(disk::parseDeviceNumberString("8:1").value(), P(8, 1));
    EXPECT_EQ(disk::parseDeviceNumberString("259:0").value(), P(259, 0));
    EXPECT_EQ(disk::parseDeviceNumberString("8x:1").value(), P(8, 1));
    EXPECT_EQ(disk::parseDeviceNumberString("4294967295:0").value(), P(4294967295u, 0));
    for (auto bad : {"8:", ":1", "-1:0", " 8:1", "8: 1"})
        EXPECT_EQ(disk::parseDeviceNumberString(bad).error().code(),
                  std::make_error_code(std::errc::invalid_argument)) << bad;
    EXPECT_EQ(disk::parseDeviceNumberString("4294967296:0").error().code(),
              std::make_error_code(std::errc::result_out_of_range));
    for (auto bad : {"8", "8:1:2", ""}) {
        auto r = disk::parseDeviceNumberString(bad);
        EXPECT_EQ(r.error().code(), make_error_code(errc::BAD_PARAMETER)) << bad;
        EXPECT_STREQ(r.error().what(), "Invalid device number string");
    }
}

TEST(MakePretty, DecodesEscapesAndTrims) {
    EXPECT_EQ(disk::makePretty("\\x20WD\\x20123\\x20 "), "WD 123");
    EXPECT_EQ(disk::makePretty("a\\xZZb"), "a\\xZZb");
    EXPECT_EQ(disk::makePretty("plain"), "plain");
    EXPECT_EQ(disk::makePretty("\\x5cx41"), "A");  // a decoded backslash starts a new escape
    EXPECT_EQ(disk::makePretty("\t\n"), "");
}

TEST(Unimplemented, DiskNumbers) {
    EXPECT_EQ(disk::parseDiskNumber("1").error().code(), make_error_code(errc::UNIMPLEMENTED));
    EXPECT_THROW(disk::getDiskNameFromNumber(1), zorv::Error);
}

// ---- partition paths, from a fixture partition list and sysfs tree -------------------------

class PartitionPath : public testing::Test {
protected:
    void SetUp() override {
        m_saved = disk::detail::sources();
        disk::detail::sources().procPartitions = dir / "partitions";
        disk::detail::sources().sysClassBlock = dir / "block";
    }
    void TearDown() override { disk::detail::sources() = m_saved; }

    // The kernel's list and sysfs for disks with the given partitions.
    void devices(std::vector<std::pair<std::string, std::vector<std::string>>> const& disks) {
        std::string list = "major minor  #blocks  name\n\n";
        int minor = 0;
        for (auto const& [name, parts] : disks) {
            list += "   8     " + std::to_string(minor++) + "   1000 " + name + "\n";
            std::filesystem::create_directories(dir / "block" / name);
            for (auto const& p : parts) {
                std::string part = name + p;
                list += "   8     " + std::to_string(minor++) + "    100 " + part + "\n";
                std::size_t i = p.find_first_of("0123456789");
                dir.write("block/" + name + "/" + part + "/partition", p.substr(i) + "\n");
            }
        }
        dir.write("partitions", list);
    }

    void expectNoSuch(std::string const& d, int n) {
        auto r = disk::partitionPath(d, n);
        ASSERT_FALSE(r) << d << " " << n << " gave " << r.value();
        EXPECT_EQ(r.error().code(), make_error_code(errc::STORAGE_IO_ERROR));
        EXPECT_STREQ(r.error().what(), "No such partition");
        EXPECT_EQ(r.error().details().at("device"), d);
        EXPECT_EQ(r.error().details().at("partition"), std::to_string(n));
    }

    zorv::test::TempDir dir;

private:
    disk::detail::Sources m_saved;
};

TEST_F(PartitionPath, ExactNameConfirmedInSysfs) {
    devices({{"sda", {"1", "2"}}, {"sdaa", {"1"}}, {"sdb", {"1", "5"}}, {"nvme0n1", {"p1", "p2"}}});
    EXPECT_EQ(disk::partitionPath("sda", 2).value(), "/dev/sda2");
    EXPECT_EQ(disk::partitionPath("/dev/sda", 1).value(), "/dev/sda1");
    EXPECT_EQ(disk::partitionPath("/dev/nvme0n1", 2).value(), "/dev/nvme0n1p2");
    EXPECT_EQ(disk::partitionPath("sdb", 5).value(), "/dev/sdb5");
    expectNoSuch("sda", 3);
    expectNoSuch("/dev/sda", 3);
    expectNoSuch("sdb", 2);  // partitions 1 and 5 only
    expectNoSuch("sda", 0);
    expectNoSuch("sda", -1);
    expectNoSuch("sdc", 1);
}

TEST_F(PartitionPath, NeverAnotherDisk) {
    // sdaa follows sda in the list, and sda's second partition does not exist.
    devices({{"sda", {"1"}}, {"sdaa", {"1"}}});
    expectNoSuch("sda", 2);
    // Listed by the kernel but not under the disk in sysfs: not confirmed.
    dir.write("partitions", "major minor  #blocks  name\n 8 0 1 sda\n 8 1 1 sda1\n 8 2 1 sda2\n");
    expectNoSuch("sda", 2);
}

TEST_F(PartitionPath, UnreadablePartitionListThrows) {
    EXPECT_THROW(disk::partitionPath("sda", 1), zorv::Error);
}

// ---- udev, faked by umockdev ---------------------------------------------------------------

class UdevTestbed : public zorv::test::UmockdevTest {
protected:
    std::string add(char const* name, char const* parent, char const* devType,
                    std::vector<std::pair<std::string, std::string>> props,
                    char const* partition = nullptr, char const* subsystem = "block") {
        std::string const p = addDevice(name, parent, devType, partition, subsystem);
        for (auto const& [k, v] : props) umockdev_testbed_set_property(tb, p.c_str(), k.c_str(), v.c_str());
        return p;
    }

    void standardDevices() {
        auto sda = add("sda", nullptr, "disk", {{"ID_MODEL", "Disk One"}, {"ID_SERIAL", "LONG_S1"}, {"ID_SERIAL_SHORT", "S1"}, {"ID_BUS", "ata"}});
        add("sda1", sda.c_str(), "partition", {{"ID_FS_TYPE", "ext4"}}, "1");
        auto nvme = add("nvme0n1", nullptr, "disk", {{"ID_SERIAL", "NV1"}});
        add("nvme0n1p2", nvme.c_str(), "partition", {{"ID_FS_TYPE", "xfs"}}, "2");
        add("loop0", nullptr, "disk", {});
        add("md0", nullptr, "disk", {});
    }
};

TEST_F(UdevTestbed, DevicesAreTypedByUdevNotByTheirNames) {
    standardDevices();
    auto infos = disk::detail::enumerateDiskDevInfos({}).value();
    std::map<std::string, disk::UDevDeviceInfo> byPath;
    for (auto const& i : infos) byPath[i.fullPath] = i;
    ASSERT_EQ(byPath.size(), 6u);

    struct Expect {
        std::string fullPath, devNode, partition, devType;
    };
    for (auto const& e : std::vector<Expect>{{"/dev/sda", "/dev/sda", "", "disk"},
                                             {"/dev/sda1", "/dev/sda", "1", "partition"},
                                             {"/dev/nvme0n1", "/dev/nvme0n1", "", "disk"},
                                             {"/dev/nvme0n1p2", "/dev/nvme0n1", "2", "partition"},
                                             {"/dev/loop0", "/dev/loop0", "", "disk"},
                                             {"/dev/md0", "/dev/md0", "", "disk"}}) {
        ASSERT_TRUE(byPath.count(e.fullPath)) << e.fullPath;
        auto const& i = byPath[e.fullPath];
        EXPECT_EQ(i.devNode, e.devNode) << e.fullPath;
        EXPECT_EQ(i.partition, e.partition) << e.fullPath;
        EXPECT_EQ(i.devType, e.devType) << e.fullPath;
        EXPECT_EQ(i.action, "");
    }
    EXPECT_EQ(byPath["/dev/sda"].model, "Disk One");
    EXPECT_EQ(byPath["/dev/sda"].serial, "S1");  // the short serial wins
    EXPECT_EQ(byPath["/dev/sda"].bus, "ata");
    EXPECT_EQ(byPath["/dev/nvme0n1"].serial, "NV1");
    EXPECT_EQ(byPath["/dev/nvme0n1p2"].fsType, "xfs");

    auto disks = disk::enumerateDisks({}).value();
    std::sort(disks.begin(), disks.end());
    EXPECT_EQ(disks, (std::vector<std::string>{"/dev/loop0", "/dev/md0", "/dev/nvme0n1", "/dev/sda"}));
}

TEST_F(UdevTestbed, PropertyFiltersNarrowTheEnumeration) {
    standardDevices();
    auto ext4 = disk::detail::enumerateDiskDevInfos({{"ID_FS_TYPE", "ext4"}}).value();
    ASSERT_EQ(ext4.size(), 1u);
    EXPECT_EQ(ext4[0].fullPath, "/dev/sda1");
    EXPECT_TRUE(disk::enumerateDisks({{"ID_BUS", "usb"}}).value().empty());
}

}  // namespace
