// Loading and live-upgrading the driver against the stand-in's kernel files and its fake
// modprobe and rmmod: what runs, what is logged, what is returned.

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "provider/localbackup/vsnap_linux.h"
#include "provider/localbackup/vsnapfixture.h"
#include "provider/localbackup/zorvvsmfixture.h"
#include "tempdir.h"

namespace zorv {
namespace {

using test::ZorvvsmStandIn;

struct LoaderCase {
    std::string name;
    // Builds the machine's state on the stand-in before the call.
    std::function<void(ZorvvsmStandIn&)> arrange;
    // The fakes' log of the call, each line a pattern.
    std::vector<std::string> runs;
    // A log line that must appear (empty: none checked).
    std::string logged;
    // The error code of the result; 0 for success.
    int error = 0;
    // Whether zorvvsm is loaded afterwards.
    bool loadedAfter = true;
};

void PrintTo(LoaderCase const& c, std::ostream* os) { *os << c.name; }

std::string exportOf(ZorvvsmStandIn& s, std::string const& module) {
    std::ifstream in(s.directory() / "proc/kallsyms");
    std::string addr, type, name, owner;
    while (in >> addr >> type >> name >> owner)
        if (owner == "[" + module + "]") {
            auto first = addr.find_first_not_of('0');
            return first == std::string::npos ? "0" : addr.substr(first);
        }
    return {};
}

void loadUpgradeModule(ZorvvsmStandIn& s) {
    s.installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
    s.fakeModprobe({"zorvvsm_upgrade", "export_addr=0x" + exportOf(s, "zorvvsm")});
}

std::string const kUpgradeRuns[] = {"modprobe zorvvsm_upgrade export_addr=0x[0-9a-f]+", "rmmod zorvvsm",
                                    "modprobe zorvvsm export_addr=0x[0-9a-f]+", "rmmod zorvvsm_upgrade"};

std::vector<LoaderCase> cases() {
    auto install = [](std::string module, std::string folder = "extra") {
        return [=](ZorvvsmStandIn& s) {
            s.installModule(module, folder);
            s.installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
        };
    };
    std::vector<std::string> upgrade(std::begin(kUpgradeRuns), std::end(kUpgradeRuns));
    return {
        {"NotLoadedIsLoaded",
         [](ZorvvsmStandIn&) {},
         {"modprobe zorvvsm"}, "zorvvsm.ko loaded address:", 0},
        {"SameVersionRunsNothing", install("zorvvsm-1.0.ko"), {}, "zorvvsm.ko already loaded version:1.0.0", 0},
        {"WeakWithExactFileInstalled", {}, {}, "zorvvsm.ko is a weak-module; reboot to use the exact zorvvsm.ko", 0},
        {"WeakWithOnlyAWeakFile", {}, {}, "zorvvsm.ko is a weak-module; install a 'kmod-zorvvsm' package for your kernel", 0},
        {"NewerInstalledIsUpgradedInPlace", install("zorvvsm-1.1.ko"), upgrade, "New zorvvsm.ko loaded address:", 0},
        {"OlderInstalledIsUpgradedAsWell", install("zorvvsm-0.9.ko"), upgrade, "Updating zorvvsm.ko loaded_version:1.0.0, installed_version:0.9.0", 0},
        {"InstalledWithoutVersionIsUpgraded", install("zorvvsm-noversion.ko"), upgrade, "loaded_version:1.0.0, installed_version:\n", 0},
        {"NoExportedSymbolKeepsTheDriver",
         [](ZorvvsmStandIn& s) {
             s.control({"export", "off"});
             test::zorvvsm_detail::run({(s.directory() / "sbin/rmmod").string(), "zorvvsm"});
             s.fakeModprobe({"zorvvsm"});
             s.installModule("zorvvsm-1.1.ko");
         },
         {}, "Current zorvvsm.ko does not support dynamic driver update", 0},
        {"HalfDoneUpgradeIsFinished",
         [](ZorvvsmStandIn& s) { loadUpgradeModule(s); },
         {"rmmod zorvvsm", "modprobe zorvvsm export_addr=0x[0-9a-f]+", "rmmod zorvvsm_upgrade"}, "zorvvsm.ko loaded address:", 0},
        {"HalfDoneUpgradeWithABusyDriver",
         [](ZorvvsmStandIn& s) {
             loadUpgradeModule(s);
             s.control({"rmmod-fails", "on"});
         },
         {"rmmod zorvvsm"}, "", proto::errc::SNAPSHOT_DRIVER_BUSY},
        {"NothingInstalled", [](ZorvvsmStandIn&) {}, {"modprobe zorvvsm"},
         "zorvvsm.ko could not load; install an appropriate 'kmod-zorvvsm' package", proto::errc::NO_SNAPSHOT_DRIVER,
         false},
        // An upgrade module holding no export: the state move loads nothing, so the driver is
        // loaded plainly rather than success reported without one.
        {"EmptyStateMoveFallsBackToALoad",
         [](ZorvvsmStandIn& s) {
             s.control({"export", "off"});
             loadUpgradeModule(s);
         },
         {"rmmod zorvvsm", "rmmod zorvvsm_upgrade", "modprobe zorvvsm"}, "zorvvsm.ko loaded address:", 0},
        {"UpgradeModuleThatWillNotLoad",
         [](ZorvvsmStandIn& s) {
             s.installModule("zorvvsm-1.1.ko");
             s.installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
             s.control({"modprobe-fails", "zorvvsm_upgrade"});
         },
         {"modprobe zorvvsm_upgrade export_addr=0x[0-9a-f]+"}, "Could not load zorvvsm_upgrade.ko", 0},
        {"OldDriverThatWillNotUnload",
         [](ZorvvsmStandIn& s) {
             s.installModule("zorvvsm-1.1.ko");
             s.installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
             s.control({"rmmod-fails", "on"});
         },
         {"modprobe zorvvsm_upgrade export_addr=0x[0-9a-f]+", "rmmod zorvvsm", "rmmod zorvvsm", "rmmod zorvvsm",
          "rmmod zorvvsm", "rmmod zorvvsm", "rmmod zorvvsm", "modprobe zorvvsm export_addr=0x[0-9a-f]+",
          "rmmod zorvvsm_upgrade"},
         "Could not unload old zorvvsm.ko; dynamic driver update aborted", 0},
    };
}

class Loader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(Loader, Case) {
    auto const& c = GetParam();
    if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    ZorvvsmStandIn::Options options;
    options.xfs = false;
    bool weak = c.name.rfind("Weak", 0) == 0;
    options.load = c.name != "NotLoadedIsLoaded" && c.name != "NothingInstalled" && !weak;
    options.module = c.name == "NothingInstalled" || weak ? "" : "zorvvsm-1.0.ko";
    ZorvvsmStandIn standin(dir.path(), options);
    if (weak) {
        standin.installModule("zorvvsm-weak.ko", c.name == "WeakWithOnlyAWeakFile" ? "weak-updates" : "extra");
        standin.fakeModprobe({"zorvvsm"});
    }
    standin.exportToProcess();
    auto& sources = detail::vsnapSources();
    sources.procModules = standin.directory() / "proc/modules";
    sources.procKallsyms = standin.directory() / "proc/kallsyms";
    sources.libModules = standin.directory() / "lib/modules";
    sources.modprobe = standin.directory() / "sbin/modprobe";
    sources.rmmod = standin.directory() / "sbin/rmmod";
    sources.unloadRetryWait = std::chrono::milliseconds(1);
    if (c.arrange) c.arrange(standin);
    std::string zorvvsmExport = exportOf(standin, "zorvvsm");
    std::size_t before = standin.fakeLog().size();

    test::VSnapLogCapture log;
    auto result = reloadZorvvsm();

    if (c.error == 0) {
        EXPECT_TRUE(result) << result.error();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(static_cast<proto::errc>(c.error)));
    }
    auto all = standin.fakeLog();
    std::vector<std::string> runs(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(runs.size(), c.runs.size()) << ::testing::PrintToString(runs);
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_TRUE(std::regex_match(runs[i], std::regex(c.runs[i]))) << runs[i] << " vs " << c.runs[i];
    // The upgrade module is given the running driver's own export address.
    if (!runs.empty() && runs[0].rfind("modprobe zorvvsm_upgrade", 0) == 0) {
        EXPECT_EQ(runs[0], "modprobe zorvvsm_upgrade export_addr=0x" + zorvvsmExport);
    }
    if (!c.logged.empty()) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }

    std::ifstream modules(standin.directory() / "proc/modules");
    std::string text((std::istreambuf_iterator<char>(modules)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("zorvvsm ") != std::string::npos, c.loadedAfter) << text;
    if (c.error == 0) {
        EXPECT_EQ(text.find("zorvvsm_upgrade"), std::string::npos) << text;
    }

    // Once the loader is done, a second call finds nothing to do.
    if (c.error == 0 && c.name.find("WillNot") == std::string::npos) {
        std::size_t done = standin.fakeLog().size();
        EXPECT_TRUE(reloadZorvvsm());
        EXPECT_EQ(standin.fakeLog().size(), done);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Loader, ::testing::ValuesIn(cases()),
                         [](auto const& info) { return info.param.name; });

// Every file and directory of the stand-in the loader reads or runs as root must be root's
// alone: anything else is NO_SNAPSHOT_DRIVER naming it, and nothing is run.
TEST(LoaderStandInFiles, AnythingButRootsAloneIsRefusedNamingThePath) {
    if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    ZorvvsmStandIn::Options options;
    options.xfs = false;
    options.module = "zorvvsm-1.0.ko";
    ZorvvsmStandIn standin(dir.path(), options);
    standin.installModule("zorvvsm-1.1.ko");
    standin.exportToProcess();
    auto const root = standin.directory();
    auto& sources = detail::vsnapSources();
    sources.procModules = root / "proc/modules";
    sources.procKallsyms = root / "proc/kallsyms";
    sources.libModules = root / "lib/modules";
    sources.modprobe = root / "sbin/modprobe";
    sources.rmmod = root / "sbin/rmmod";
    namespace fs = std::filesystem;
    auto const module = root / "lib/modules" / test::zorvvsm_detail::release() / "extra/zorvvsm/zorvvsm.ko";
    struct Case {
        fs::path path;
        fs::perms mode;
        uid_t owner;
        char const* why;
    };
    std::vector<Case> const cases{
        {root / "proc/modules", fs::perms(0646), 0, "writable by others"},
        {root / "proc/kallsyms", fs::perms(0644), 65534, "not owned by root"},
        {root / "sbin", fs::perms(0775), 0, "writable by others"},
        {root / "lib/modules", fs::perms(0757), 0, "writable by others"},
        {module, fs::perms(0664), 0, "writable by others"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        struct stat before {};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        fs::permissions(c.path, c.mode);
        ASSERT_EQ(::lchown(c.path.c_str(), c.owner, 0), 0);
        std::size_t const ran = standin.fakeLog().size();
        auto result = reloadZorvvsm();
        fs::permissions(c.path, fs::perms(before.st_mode & 07777));
        ASSERT_EQ(::lchown(c.path.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::NO_SNAPSHOT_DRIVER));
        EXPECT_EQ(result.error().details().at("path"), c.path.string());
        EXPECT_EQ(result.error().details().at("why"), c.why);
        EXPECT_EQ(standin.fakeLog().size(), ran) << "a module program ran";
    }
    // Mended, the upgrade goes ahead.
    std::size_t const ran = standin.fakeLog().size();
    EXPECT_TRUE(reloadZorvvsm());
    EXPECT_GT(standin.fakeLog().size(), ran);
}

// A live upgrade keeps the driver's change tracking; a fresh load forgets it.
TEST(LoaderTracking, UpgradeKeepsTrackingAFreshLoadForgetsIt) {
    if (auto why = ZorvvsmStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    ZorvvsmStandIn standin(dir.path());
    standin.exportToProcess();
    auto& disk = standin.makeLoopDisk("d", 8 << 20);
    VSnap driver;
    ASSERT_TRUE(driver.enableChange(disk.device()).value());

    standin.installModule("zorvvsm-1.1.ko");
    standin.installModule("zorvvsm_upgrade.ko", "extra", "zorvvsm_upgrade");
    ASSERT_TRUE(reloadZorvvsm());
    EXPECT_TRUE(driver.changeInfo(disk.device()).value().active);

    test::zorvvsm_detail::run({(standin.directory() / "sbin/rmmod").string(), "zorvvsm"});
    ASSERT_TRUE(reloadZorvvsm());
    EXPECT_FALSE(driver.changeInfo(disk.device()).value().active);
}

}  // namespace
}  // namespace zorv
