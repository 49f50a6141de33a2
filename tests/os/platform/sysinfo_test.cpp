#include "os/sysinfo.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "childfds.h"
#include "common.pb.h"
#include "os/env.h"
#include "os/errors/error.h"
#include "tempdir.h"

namespace {

namespace si = zorv::systeminformation;

// Points the host-fact sources at a temporary directory and restores them afterwards.
class SystemInformation : public testing::Test {
protected:
    void SetUp() override {
        m_saved = si::detail::sources();
        m_savedRoot = zorv::getEnvVar("__ZORV_MUTABLE_ROOT");
        si::detail::sources().osRelease = {dir / "etc-os-release", dir / "usr-lib-os-release"};
        si::detail::sources().dmiDir = dir / "dmi";
        zorv::setEnvVar("__ZORV_MUTABLE_ROOT", (dir / "root").string() + "/");
        std::filesystem::create_directories(dir / "root");
    }
    void TearDown() override {
        si::detail::sources() = m_saved;
        zorv::setEnvVar("__ZORV_MUTABLE_ROOT", m_savedRoot);
    }

    zorv::test::TempDir dir;

private:
    si::detail::Sources m_saved;
    std::optional<std::string> m_savedRoot;
};

TEST_F(SystemInformation, OsVersionFromOsRelease) {
    struct Case {
        std::string content, expected;
    };
    for (auto const& c : std::vector<Case>{
             {"NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"20.04\"\n", "ubuntu20.04"},
             {"ID=\"RHEL\"\nVERSION_ID=\"8.4\"", "rhel8.4"},
             {"ID=ubuntu\n", "unknown"},
             {"ID=centos\nVERSION_ID='7'\n", "centos'7'"},
             {"ID=debian\nID=Fedora\nVERSION_ID=39\n", "fedora39"},
             {"id=debian\nVERSION_ID=12\n", "unknown"},
             {"ID=\"\nVERSION_ID=1\n", "unknown"},
             {"ID=a=b\nVERSION_ID=1\n", "a=b1"},
         }) {
        dir.write("etc-os-release", c.content);
        EXPECT_EQ(si::osVersion(), c.expected) << c.content;
    }
}

TEST_F(SystemInformation, OsVersionFallsBackToUsrLibThenUnknown) {
    EXPECT_EQ(si::osVersion(), "unknown");
    dir.write("usr-lib-os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(si::osVersion(), "debian12");
}

TEST_F(SystemInformation, ChildrenNeverInheritTheOpenOsRelease) {
    std::string version;
    std::string const listing = zorv::test::descriptorsWhileOpen(
        dir / "etc-os-release", "ID=debian\nVERSION_ID=12\n", [&] { version = si::osVersion(); });
    EXPECT_EQ(listing.find((dir / "etc-os-release").string()), std::string::npos) << listing;
    EXPECT_EQ(version, "debian12");
}

TEST_F(SystemInformation, HardwareIdentifierIsNamedFromTheWholeProductUuid) {
    auto missing = si::systemHardwareIdentifier();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(),
              zorv::proto::make_error_code(zorv::proto::errc::ERR_SYSTEM_IDENTIFIER));

    std::string text = "4C4C4544-0042-3510-8052-B4C04F4E4D32";
    dir.write("dmi/product_uuid", text);
    auto bare = si::systemHardwareIdentifier().value();
    dir.write("dmi/product_uuid", text + "\n");
    auto withLineFeed = si::systemHardwareIdentifier().value();
    EXPECT_EQ(bare, zorv::UUID::named(zorv::UUID("aa9309ed-62da-4b9e-bdcf-3cf21ce4489e"), text));
    EXPECT_NE(bare, withLineFeed);
}

TEST_F(SystemInformation, InstallationIdentifierIsCreatedOnceAtomically) {
    auto missing = si::systemInstallationIdentifier();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(),
              zorv::proto::make_error_code(zorv::proto::errc::ERR_SYSTEM_IDENTIFIER));
    EXPECT_STREQ(missing.error().what(), "System installation identifier does not exist");

    auto file = dir / "root/system-install.id";
    EXPECT_EQ(si::detail::installationIdentifierPath(), file);  // no doubled slash
    auto id = si::generateSystemInstallationIdentifier().value();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    ASSERT_EQ(std::filesystem::file_size(file), 36u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_EQ(si::generateSystemInstallationIdentifier().value(), id);
    EXPECT_EQ(si::systemInstallationIdentifier().value(), id);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(SystemInformation, InstallationIdentifierWithLineFeedThrows) {
    dir.write("root/system-install.id", zorv::to_string(zorv::UUID::random()) + "\n");
    for (auto fn : {&si::systemInstallationIdentifier, &si::generateSystemInstallationIdentifier}) {
        try {
            fn();
            FAIL();
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(),
                      zorv::proto::make_error_code(zorv::proto::errc::INVALID_UUID_CONVERSION));
        }
    }
}

TEST_F(SystemInformation, InstallationIdentifierWriteFailureIsReturned) {
    zorv::setEnvVar("__ZORV_MUTABLE_ROOT", (dir / "absent").string());
    auto r = si::generateSystemInstallationIdentifier();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(),
              zorv::proto::make_error_code(zorv::proto::errc::FAILED_TO_WRITE_FILE));
}

TEST(SystemInformationHost, KernelMemoryAddressesAndFixedAnswers) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    auto kernel = si::osKernelVersion();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->toString(zorv::Version::Full), u.release);
    EXPECT_GT(si::physicalMemory().value_or(0), 0u);
    EXPECT_EQ(si::os(), si::Linux);
    EXPECT_EQ(si::osType(), si::Agnostic);
    EXPECT_FALSE(si::cpuArchitecture());
    EXPECT_EQ(si::hyperVRoleStatus(), si::NotInstalled);
    auto addresses = si::ipAddresses().value();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST(PackageInfo, ProtoRoundTripKeepsWholeSeconds) {
    zorv::super::PackageInfo none;
    none.name = "agent";
    EXPECT_FALSE(none.toProto().has_installtime());

    zorv::proto::SystemPackageInfo m;
    m.set_name("agent");
    m.set_version("4.7.274");
    m.mutable_installtime()->set_seconds(1);
    m.mutable_installtime()->set_nanos(500000000);
    zorv::super::PackageInfo info(m);
    EXPECT_EQ(info.installTime, 1);
    EXPECT_EQ(info.version, "4.7.274");
    auto back = info.toProto();
    EXPECT_EQ(back.installtime().seconds(), 1);
    EXPECT_EQ(back.installtime().nanos(), 0);
    EXPECT_EQ(zorv::super::PackageInfo(zorv::proto::SystemPackageInfo()).installTime, 0);
}

}  // namespace
