// Logical volumes in disk enumeration. These machines have no device-mapper, so no logical
// volume is ever activated: the tests make physical volumes and a volume group on loop devices
// with the real LVM tools (under an lvm.conf of their own that sees only their devices and keeps
// its metadata and locks in the test's directory), define the logical volumes by restoring
// generated metadata, and read them back through the real pvs report. For the whole climb, loop
// partitions stand in for the logical volumes' device-mapper nodes: the injected device table
// names their major "device-mapper", and the report names them as the volumes' paths.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/storage/combofixture.h"
#include "os/command.h"
#include "provider/localbackup/job.h"
#include "provider/localbackup/job_linux.h"
#include "tempdir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
namespace lb = localbackup;

constexpr std::int64_t MiB = 1 << 20;

std::string run(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements{{args.at(0), true}};
    for (std::size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommand(elements);
    if (!result) throw std::runtime_error(args[0] + ": " + result.error().what());
    if (result->second != 0)
        throw std::runtime_error(args[0] + " failed (" + std::to_string(result->second) + "): " + result->first);
    return result->first;
}

// A sparse image in the test's directory attached as a loop device; detached at the end.
class LoopDisk {
public:
    LoopDisk(fs::path const& image, std::int64_t size) {
        { std::ofstream(image).flush(); }
        fs::resize_file(image, static_cast<std::uintmax_t>(size));
        auto const out = run({"/usr/sbin/losetup", "-f", "--show", "-P", image.string()});
        m_device = out.substr(0, out.find('\n'));
    }
    ~LoopDisk() { (void)zorv::runCommand(fs::path("/usr/sbin/losetup"), "-d", m_device); }
    LoopDisk(LoopDisk const&) = delete;
    LoopDisk& operator=(LoopDisk const&) = delete;

    std::string const& device() const { return m_device; }
    // udev does not run here: the partition nodes come from partx when the kernel made none.
    std::string partition(int n) const {
        std::string node = m_device + "p" + std::to_string(n);
        if (!fs::exists(node)) (void)zorv::runCommand(fs::path("/usr/bin/partx"), "-a", m_device);
        return node;
    }

private:
    std::string m_device;
};

std::uint64_t devno(std::string const& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) throw std::runtime_error("no node " + node);
    return st.st_rdev;
}

std::vector<std::string> fieldsOf(std::string const& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// One segment of a logical volume: its extent count and where each stripe starts (physical
// volume key and extent).
struct Segment {
    int extents;
    std::vector<std::pair<std::string, int>> stripes;
};
struct LogicalVolume {
    std::string name;
    std::vector<Segment> segments;
};

std::string metadataOf(std::vector<LogicalVolume> const& volumes) {
    std::ostringstream out;
    out << "\tlogical_volumes {\n";
    int n = 0;
    for (auto const& lv : volumes) {
        char id[64];
        std::snprintf(id, sizeof id, "zorvtt-%04d-aaaa-aaaa-aaaa-aaaa-aaaaaa", ++n);
        out << "\t\t" << lv.name << " {\n\t\t\tid = \"" << id << "\"\n"
            << "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n"
            << "\t\t\tsegment_count = " << lv.segments.size() << "\n";
        int start = 0, s = 0;
        for (auto const& seg : lv.segments) {
            out << "\t\t\tsegment" << ++s << " {\n\t\t\t\tstart_extent = " << start << "\n\t\t\t\textent_count = "
                << seg.extents << "\n\t\t\t\ttype = \"striped\"\n\t\t\t\tstripe_count = " << seg.stripes.size() << "\n";
            if (seg.stripes.size() > 1) out << "\t\t\t\tstripe_size = 128\n";
            out << "\t\t\t\tstripes = [\n";
            for (std::size_t i = 0; i < seg.stripes.size(); ++i)
                out << "\t\t\t\t\t\"" << seg.stripes[i].first << "\", " << seg.stripes[i].second
                    << (i + 1 < seg.stripes.size() ? ",\n" : "\n");
            out << "\t\t\t\t]\n\t\t\t}\n";
            start += seg.extents;
        }
        out << "\t\t}\n";
    }
    out << "\t}\n";
    return out.str();
}

class LocalBackupLvm : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, LVM)";
        if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices here";
        for (char const* tool : {"/usr/sbin/pvcreate", "/usr/sbin/vgcreate", "/usr/sbin/vgcfgrestore",
                                 "/usr/sbin/pvs", "/usr/sbin/sgdisk", "/usr/sbin/losetup", "/usr/sbin/mkfs.ext4"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
        saved = lb::detail::sources();
        // The machine's blkid cache is never written by the tests.
        ::setenv("BLKID_FILE", (dir.path() / "blkid.tab").c_str(), 1);
        ::setenv("LVM_SYSTEM_DIR", (dir.path() / "lvm").c_str(), 1);
        ::setenv("LVM_SUPPRESS_FD_WARNINGS", "1", 1);
        for (char const* sub : {"lvm/backup", "lvm/archive", "lvm/lock"}) fs::create_directories(dir.path() / sub);
        // The kernel's table without the loop line, so that loop disks count as disks; in the
        // second copy the loop partitions' major is the device-mapper's.
        std::ifstream real("/proc/devices");
        std::ofstream plain(dir.path() / "devices"), mapped(dir.path() / "devices-dm");
        for (std::string line; std::getline(real, line);) {
            auto f = fieldsOf(line);
            if (f.size() == 2 && f[1] == "loop") continue;
            plain << line << "\n";
            mapped << (f.size() == 2 && f[0] == "259" ? "259 device-mapper" : line) << "\n";
        }
        lb::detail::sources().procDevices = dir.path() / "devices";
        // A sysfs of the test's own: nothing removable, no serial or model unless written.
        lb::detail::sources().sysBlock = dir.path() / "sys/block";
        fs::create_directories(dir.path() / "sys/block");
        std::mt19937 random(std::random_device{}());
        vg = "zt" + std::to_string(random() % 100000000);
    }
    void TearDown() override {
        lb::detail::sources() = saved;
        ::unsetenv("BLKID_FILE");
        ::unsetenv("LVM_SYSTEM_DIR");
    }

    LoopDisk& loopDisk(std::string const& name, std::int64_t size) {
        disks.push_back(std::make_unique<LoopDisk>(dir.path() / (name + ".img"), size));
        return *disks.back();
    }
    // LVM looks at these devices (and those of earlier groups) only.
    void lvmSees(std::vector<std::string> const& devices) {
        seen.insert(seen.end(), devices.begin(), devices.end());
        std::string accept;
        for (auto const& d : seen) accept += "\"a|^" + d + "$|\", ";
        auto const lvm = dir.path() / "lvm";
        std::ofstream(lvm / "lvm.conf") << "devices {\n"
                                        << "    filter = [ " << accept << "\"r|.*|\" ]\n"
                                        << "    global_filter = [ " << accept << "\"r|.*|\" ]\n"
                                        << "    obtain_device_list_from_udev = 0\n"
                                        << "    external_device_info_source = \"none\"\n"
                                        << "    use_devicesfile = 0\n"
                                        << "    hints = \"none\"\n"
                                        << "}\n"
                                        << "global {\n"
                                        << "    locking_dir = \"" << (lvm / "lock").string() << "\"\n"
                                        << "    use_lvmpolld = 0\n"
                                        << "    event_activation = 0\n"
                                        << "    notify_dbus = 0\n"
                                        << "}\n"
                                        << "activation {\n"
                                        << "    udev_sync = 0\n"
                                        << "    udev_rules = 0\n"
                                        << "    monitoring = 0\n"
                                        << "}\n"
                                        << "backup {\n"
                                        << "    backup = 1\n"
                                        << "    backup_dir = \"" << (lvm / "backup").string() << "\"\n"
                                        << "    archive = 1\n"
                                        << "    archive_dir = \"" << (lvm / "archive").string() << "\"\n"
                                        << "}\n";
    }
    // The volume group over the physical volumes (pv0, pv1, ... in this order, 1 MiB extents),
    // then its logical volumes, restored from metadata generated into vgcreate's own backup.
    void volumeGroup(std::vector<std::string> const& pvs, std::vector<LogicalVolume> const& volumes) {
        volumeGroup(vg, pvs, volumes);
    }
    void volumeGroup(std::string const& group, std::vector<std::string> const& pvs,
                     std::vector<LogicalVolume> const& volumes) {
        lvmSees(pvs);
        std::vector<std::string> create{"/usr/sbin/pvcreate", "-y"};
        create.insert(create.end(), pvs.begin(), pvs.end());
        run(create);
        std::vector<std::string> make{"/usr/sbin/vgcreate", "-s", "1M", group};
        make.insert(make.end(), pvs.begin(), pvs.end());
        run(make);
        std::ifstream in(dir.path() / "lvm/backup" / group);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto const end = text.rfind('}');
        ASSERT_NE(end, std::string::npos) << "no metadata backup of " << group;
        std::ofstream(dir.path() / "meta") << text.substr(0, end) << metadataOf(volumes) << "}\n";
        // vgcfgrestore warns that it cannot check for active volumes without device-mapper.
        run({"/usr/sbin/vgcfgrestore", "-f", (dir.path() / "meta").string(), group});
    }
    std::string dmPath(std::string const& lv) const { return dmPath(vg, lv); }
    static std::string dmPath(std::string const& group, std::string const& lv) {
        return "/dev/mapper/" + group + "-" + lv;
    }

    // The real report, as the enumeration asks for it.
    std::string report() const {
        auto r = zorv::detail::runCommandSeparately(
            fs::path("/usr/sbin/pvs"), "--noheadings", "--nosuffix", "--units", "b",
            "-o+lv_dm_path,segtype,pv_major,pv_minor,vg_extent_size,pvseg_start,pe_start");
        if (!r) throw r.error();
        return r->out;
    }
    // A pvs that prints `text` whatever it is asked.
    void fakePvs(std::string const& text) {
        auto const script = dir.path() / "pvs";
        std::ofstream(script.string() + ".out") << text;
        std::ofstream(script) << "#!/bin/sh\nexec /bin/cat \"$0.out\"\n";
        fs::permissions(script, fs::perms::owner_all);
        lb::detail::sources().pvs = script;
    }
    // The real report with the logical volumes' paths replaced by the nodes standing in for them.
    std::string reportNaming(std::map<std::string, std::string> const& nodes) const {
        std::istringstream in(report());
        std::string out;
        for (std::string line; std::getline(in, line);) {
            auto f = fieldsOf(line);
            if (f.size() >= 13)
                if (auto found = nodes.find(f[6]); found != nodes.end()) f[6] = found->second;
            out += " ";
            for (auto const& word : f) out += " " + word;
            out += "\n";
        }
        return out;
    }

    std::shared_ptr<LocalBackupJob> makeJob() {
        return std::make_shared<LocalBackupJob>(proto::backup::StartRequest{}, proto::job::UpdateConfig{},
                                                UUID::random());
    }
    static std::map<std::string, std::string> skipped(Job const& job) {
        std::map<std::string, std::string> out;
        for (auto const& d : job.diagnosticsCopy())
            if (d.code() == proto::errc::VOLUME_SKIPPED) out[d.details().at("path")] = d.message();
        return out;
    }

    test::TempDir dir;
    lb::detail::Sources saved;
    std::string vg;
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<LoopDisk>> disks;
};

// The report of a volume group on partition 3 of a GPT disk (pv0) and on a whole disk (pv1):
// a linear volume of one segment is placed at its extent in the physical volume, and the climb
// goes on through the partition to the disk; two segments, stripes and names without a segment
// are refused with their reasons.
TEST_F(LocalBackupLvm, ReportPlacesSingleLinearSegmentsOnly) {
    auto& a = loopDisk("a", 64 * MiB);
    run({"/usr/sbin/sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "-n3:0:0", "-t3:8e00", a.device()});
    auto& b = loopDisk("b", 32 * MiB);
    std::string const pv0 = a.partition(3), pv1 = b.device();
    volumeGroup({pv0, pv1}, {
                                {"lin", {{4, {{"pv0", 2}}}}},
                                {"lin2", {{2, {{"pv0", 8}}}}},
                                {"whole", {{4, {{"pv1", 3}}}}},
                                {"twoone", {{1, {{"pv0", 12}}}, {1, {{"pv0", 14}}}}},
                                {"twotwo", {{1, {{"pv0", 16}}}, {1, {{"pv1", 10}}}}},
                                {"str", {{4, {{"pv0", 20}, {"pv1", 20}}}}},
                            });
    if (HasFatalFailure()) return;
    // Free segments and the orphan-like lines of other layouts are in the same report.
    auto const text = report();
    ASSERT_NE(text.find(dmPath("") + " "), std::string::npos) << text;

    struct Case {
        std::string lv;
        std::int64_t offset;  // in the physical volume; -1: refused
        std::uint64_t parent;
        std::string why;
    };
    std::int64_t const peStart = MiB;  // pvcreate's default data start on these sizes
    for (auto const& c : std::vector<Case>{
             {dmPath("lin"), 2 * MiB + peStart, devno(pv0), ""},
             {dmPath("lin2"), 8 * MiB + peStart, devno(pv0), ""},
             {dmPath("whole"), 3 * MiB + peStart, devno(pv1), ""},
             {dmPath("twoone"), -1, 0, "LV is on multiple PVs"},
             {dmPath("twotwo"), -1, 0, "LV is on multiple PVs"},
             {dmPath("str"), -1, 0, "Only linear LVM is supported"},
             {dmPath("none"), -1, 0, "LV did not map to a PV"},
             // A prefix of a volume's path is no match.
             {dmPath("li"), -1, 0, "LV did not map to a PV"},
             {"/dev/mapper/" + vg, -1, 0, "LV did not map to a PV"},
         }) {
        SCOPED_TRACE(c.lv);
        auto found = lb::offsetInPV(c.lv);
        if (c.offset < 0) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code(), proto::make_error_code(proto::errc::VOLUME_SKIPPED));
            EXPECT_EQ(found.error().details().at("why"), c.why);
            EXPECT_EQ(found.error().details().at("path"), c.lv);
            continue;
        }
        ASSERT_TRUE(found) << found.error().what() << "\n" << text;
        EXPECT_EQ(found->offset, c.offset);
        EXPECT_EQ(found->parent, c.parent);
    }

    // From the physical volume on to its disk: partition 3 starts after two 8 MiB partitions.
    std::string kernelName;
    lb::Partition climb;
    auto step = lb::offsetInParent(devno(pv0), kernelName, climb);
    ASSERT_TRUE(step) << step.error().what();
    EXPECT_EQ(step->parent, devno(a.device()));
    EXPECT_EQ(step->offset, MiB + 16 * MiB);
    EXPECT_EQ(climb.number, 3);
    EXPECT_EQ(kernelName, fs::path(a.device()).filename().string());
    // A whole-disk physical volume is its own disk.
    std::string wholeName;
    lb::Partition none;
    auto self = lb::offsetInParent(devno(pv1), wholeName, none);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, devno(pv1));
    EXPECT_EQ(self->offset, 0);
    EXPECT_EQ(none.size, 0);

    // The physical volumes themselves are never volumes: with nothing else, nothing is found.
    auto job = makeJob();
    try {
        job->enumerateDisks({}, {pv0, pv1});
        ADD_FAILURE() << "a physical volume was taken for a volume";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::NO_VOLUMES_FOUND));
    }
    EXPECT_TRUE(skipped(*job).empty());
}

// The whole enumeration from device-mapper nodes: two linear volumes of a whole-disk physical
// volume become entries 128 and 129 of that disk at their byte positions; a volume of two
// segments, a striped one and a device-mapper node that is no logical volume are skipped with
// the reason logged; the disk's facts come from the sysfs given.
TEST_F(LocalBackupLvm, ClimbsFromDeviceMapperNodesToTheDiskUnderTheVolumeGroup) {
    auto& b = loopDisk("b", 32 * MiB);
    std::string const pv = b.device();
    volumeGroup({pv}, {
                          {"root", {{4, {{"pv0", 3}}}}},
                          {"swap", {{2, {{"pv0", 8}}}}},
                          {"split", {{1, {{"pv0", 12}}}, {1, {{"pv0", 14}}}}},
                          {"str", {{2, {{"pv0", 16}, {"pv0", 20}}}}},
                      });
    if (HasFatalFailure()) return;
    // The nodes playing the volumes: partitions of another loop disk, sized as the volumes.
    auto& k = loopDisk("k", 16 * MiB);
    run({"/usr/sbin/sgdisk", "-n1:2048:+4M", "-n2:0:+2M", "-n3:0:+2M", "-n4:0:+2M", "-n5:0:+1M", k.device()});
    run({"/usr/sbin/mkfs.ext4", "-q", "-F", k.partition(1)});
    std::string const root = k.partition(1), swap = k.partition(2), split = k.partition(3), str = k.partition(4),
                      crypt = k.partition(5);
    fakePvs(reportNaming({{dmPath("root"), root}, {dmPath("swap"), swap}, {dmPath("split"), split},
                          {dmPath("str"), str}}));
    lb::detail::sources().procDevices = dir.path() / "devices-dm";
    std::string const kernel = fs::path(pv).filename().string();
    fs::create_directories(dir.path() / "sys/block" / kernel / "device");
    std::ofstream(dir.path() / "sys/block" / kernel / "device/serial") << "  SER-7 \n";
    std::ofstream(dir.path() / "sys/block" / kernel / "device/model") << "Model X\n";
    std::ofstream(dir.path() / "sys/block" / kernel / "removable") << "0\n";

    std::set<std::string> const ours{pv, root, swap, split, str, crypt};
    auto job = makeJob();
    test::LogCapture log;
    auto found = job->enumerateDisks({}, ours);
    ASSERT_EQ(found.size(), 1u) << log.text();
    auto const& d = found.front();
    EXPECT_EQ(d.name, pv);
    EXPECT_EQ(d.partitionTable, "");
    EXPECT_EQ(d.volumeId, UUID::null);
    EXPECT_EQ(d.size, 32 * MiB);
    EXPECT_EQ(d.serial, "SER-7");
    EXPECT_EQ(d.model, "Model X");
    EXPECT_FALSE(d.containsBootPartition);
    EXPECT_EQ(d.allocatedBytes, 6 * MiB);
    ASSERT_EQ(d.partitions.size(), 2u);
    std::map<std::string, lb::Partition const*> byVolume;
    for (auto const& p : d.partitions) {
        ASSERT_TRUE(p.volume);
        byVolume[p.volume->name] = &p;
    }
    ASSERT_TRUE(byVolume.count(root) && byVolume.count(swap));
    // Entries in the order libblkid lists the nodes: 128 first, then 129.
    EXPECT_EQ(d.partitions[0].number, 128);
    EXPECT_EQ(d.partitions[1].number, 129);
    auto const& r = *byVolume[root];
    EXPECT_EQ(r.offset, 3 * MiB + MiB);
    EXPECT_EQ(r.size, 4 * MiB);
    EXPECT_EQ(r.extentLength, 4 * MiB);
    EXPECT_EQ(r.volume->fsType, "ext4");
    EXPECT_EQ(r.uuid, UUID::null);
    auto const& s = *byVolume[swap];
    EXPECT_EQ(s.offset, 8 * MiB + MiB);
    EXPECT_EQ(s.size, 2 * MiB);
    EXPECT_EQ(s.volume->fsType, "");

    auto const skips = skipped(*job);
    EXPECT_EQ(skips, (std::map<std::string, std::string>{{split, "failed to probe parent"},
                                                          {str, "failed to probe parent"},
                                                          {crypt, "failed to probe parent"}}));
    // Each skip logs the climbing error with its reason.
    auto logged = [&](std::string const& node, std::string const& why) {
        std::istringstream lines(log.text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"path\":\"" + node + "\"") != std::string::npos &&
                line.find("\"why\":\"" + why + "\"") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged(split, "LV is on multiple PVs")) << log.text();
    EXPECT_TRUE(logged(str, "Only linear LVM is supported")) << log.text();
    EXPECT_TRUE(logged(crypt, "LV did not map to a PV")) << log.text();
    EXPECT_NE(log.text().find("Volume is DM"), std::string::npos);

    // A removable disk's volumes are reported and left out: nothing remains.
    std::ofstream(dir.path() / "sys/block" / kernel / "removable") << "1\n";
    auto removable = makeJob();
    try {
        removable->enumerateDisks({}, ours);
        ADD_FAILURE() << "a disk was found";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::NO_VOLUMES_FOUND));
    }
    auto const gone = skipped(*removable);
    EXPECT_EQ(gone.at(root), "is on a removable disk");
    EXPECT_EQ(gone.at(swap), "is on a removable disk");
}

// A physical volume that is itself a logical volume of another group: the climb looks it up in
// the report in turn and adds both offsets.
TEST_F(LocalBackupLvm, StackedGroupsAddTheirOffsets) {
    auto& b = loopDisk("b", 32 * MiB);
    auto& k = loopDisk("k", 16 * MiB);
    run({"/usr/sbin/sgdisk", "-n1:2048:+8M", "-n2:0:+2M", k.device()});
    // k1 plays the lower group's volume "inner" and is the upper group's physical volume; k2
    // plays the upper group's volume "outer".
    std::string const inner = k.partition(1), outer = k.partition(2);
    volumeGroup({b.device()}, {{"inner", {{8, {{"pv0", 2}}}}}});
    std::string const upper = vg + "u";
    volumeGroup(upper, {inner}, {{"outer", {{2, {{"pv0", 1}}}}}});
    if (HasFatalFailure()) return;
    fakePvs(reportNaming({{dmPath("inner"), inner}, {dmPath(upper, "outer"), outer}}));
    lb::detail::sources().procDevices = dir.path() / "devices-dm";

    auto job = makeJob();
    auto found = job->enumerateDisks({}, {inner, outer});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, b.device());
    ASSERT_EQ(found[0].partitions.size(), 1u);
    auto const& p = found[0].partitions[0];
    EXPECT_EQ(p.number, 128);
    // 1 MiB + 1 extent into k1, which lies 1 MiB + 2 extents into the disk.
    EXPECT_EQ(p.offset, (MiB + MiB) + (MiB + 2 * MiB));
    EXPECT_EQ(p.size, 2 * MiB);
    ASSERT_TRUE(p.volume);
    EXPECT_EQ(p.volume->name, outer);
    // k1 itself is a physical volume, never a volume.
    EXPECT_TRUE(skipped(*job).empty());
}

// A pvs that cannot be run ends the enumeration with its launch error; a report line of the
// volume with a field that is no number ends it with an error naming the field.
TEST_F(LocalBackupLvm, UnusableReportsEndTheEnumeration) {
    auto& k = loopDisk("k", 8 * MiB);
    run({"/usr/sbin/sgdisk", "-n1:2048:+2M", k.device()});
    std::string const node = k.partition(1);
    lb::detail::sources().procDevices = dir.path() / "devices-dm";

    lb::detail::sources().pvs = dir.path() / "no-such-pvs";
    auto unrunnable = makeJob();
    try {
        unrunnable->enumerateDisks({}, {node});
        ADD_FAILURE() << "the enumeration went on";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
    // Not a skipped volume: the whole enumeration ended.
    EXPECT_TRUE(skipped(*unrunnable).empty());

    // A warning line and a short line are passed over; the volume's own line is not readable.
    fakePvs("  WARNING: something odd\n  /dev/loop0 vg lvm2 a-- 1 1\n  /dev/loop0 vg lvm2 a-- 1 1 " + node +
            " linear 7 x 1048576 0 1048576\n");
    try {
        makeJob()->enumerateDisks({}, {node});
        ADD_FAILURE() << "the enumeration went on";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::VOLUME_INFO));
        EXPECT_EQ(e.details().at("path"), node);
        EXPECT_EQ(e.details().at("field"), "pv_minor");
        EXPECT_EQ(e.details().at("value"), "x");
    }
}

}  // namespace
}  // namespace zorv
