#include "os/hotplug.h"

#include <umockdev.h>

#include "umockdev_env.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "os/errors/error.h"

namespace {

using zorv::disk::hotplug::DiskEvent;
using zorv::disk::hotplug::DiskWatcher;

class HotPlug : public zorv::test::UmockdevTest {
protected:
    std::string add(char const* name, char const* parent, char const* devType, char const* bus,
                    char const* partition = nullptr, char const* subsystem = "block") {
        std::string const p = addDevice(name, parent, devType, partition, subsystem);
        if (devType && partition) umockdev_testbed_set_property(tb, p.c_str(), "PARTN", partition);
        if (bus) umockdev_testbed_set_property(tb, p.c_str(), "ID_BUS", bus);
        return p;
    }

    // Runs the context until n events have arrived or a few seconds have passed.
    void runUntil(std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (events.size() < n && std::chrono::steady_clock::now() < deadline) {
            ctx.restart();
            ctx.run_for(std::chrono::milliseconds(20));
        }
    }
    // Runs what is queued now, and a little more.
    void settle() {
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(300));
    }

    DiskWatcher::Callback record() {
        return [this](DiskEvent const& e) { events.push_back(e); };
    }

    boost::asio::io_context ctx;
    std::vector<DiskEvent> events;
};

TEST_F(HotPlug, ReportsPresentDisksThenPartitions) {
    auto sdb = add("sdb", nullptr, "disk", "ata");
    add("sdb1", sdb.c_str(), "partition", nullptr, "1");
    add("sdb2", sdb.c_str(), "partition", nullptr, "2");
    DiskWatcher watcher(ctx, {true, true, true}, record());
    runUntil(3);
    settle();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].fullPath, "/dev/sdb");
    EXPECT_EQ(events[0].devType, "disk");
    for (auto const& e : events) {
        EXPECT_EQ(e.type, DiskEvent::Added);
        EXPECT_EQ(e.devPath, "/dev/sdb");
        EXPECT_FALSE(e.isUsb);
    }
    EXPECT_EQ(events[1].devType, "partition");
    EXPECT_EQ(events[2].devType, "partition");
    watcher.stop();
}

TEST_F(HotPlug, DisksOnlyWithUsbFromTheBus) {
    auto usb = add("usb1", nullptr, nullptr, nullptr, nullptr, "usb");
    auto sdc = add("sdc", usb.c_str(), "disk", "ata");  // under usb in sysfs, bus not usb
    add("sdc1", sdc.c_str(), "partition", nullptr, "1");
    add("sdd", nullptr, "disk", "usb");
    DiskWatcher watcher(ctx, {true, false, true}, record());
    runUntil(2);
    settle();
    ASSERT_EQ(events.size(), 2u);
    for (auto const& e : events) {
        EXPECT_EQ(e.devType, "disk");
        EXPECT_EQ(e.isUsb, e.fullPath == "/dev/sdd") << e.fullPath;
    }

    // A later monitor event decides by the sysfs path.
    events.clear();
    umockdev_testbed_uevent(tb, sdc.c_str(), "add");
    runUntil(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].isUsb);
    watcher.stop();
}

TEST_F(HotPlug, UnpluggingUsbDiskReportsDiskAndPartition) {
    auto usb = add("usb2", nullptr, nullptr, nullptr, nullptr, "usb");
    auto sde = add("sde", usb.c_str(), "disk", "usb");
    auto sde1 = add("sde1", sde.c_str(), "partition", nullptr, "1");
    DiskWatcher watcher(ctx, {true, true, false}, record());
    settle();
    EXPECT_TRUE(events.empty());

    umockdev_testbed_uevent(tb, sde1.c_str(), "remove");
    umockdev_testbed_uevent(tb, sde.c_str(), "remove");
    runUntil(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, DiskEvent::Removed);
    EXPECT_EQ(events[0].devType, "partition");
    EXPECT_EQ(events[0].fullPath, "/dev/sde1");
    EXPECT_EQ(events[0].devPath, "/dev/sde");
    EXPECT_EQ(events[1].devType, "disk");
    EXPECT_EQ(events[1].devPath, "/dev/sde");
    EXPECT_TRUE(events[0].isUsb);
    EXPECT_TRUE(events[1].isUsb);
    watcher.stop();
}

TEST_F(HotPlug, NvmePartitionEventCarriesItsDisk) {
    auto nvme = add("nvme1n1", nullptr, "disk", nullptr);
    auto part = add("nvme1n1p3", nvme.c_str(), "partition", nullptr, "3");
    DiskWatcher watcher(ctx, {true, true, false}, record());
    umockdev_testbed_uevent(tb, part.c_str(), "add");
    runUntil(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].devPath, "/dev/nvme1n1");
    EXPECT_EQ(events[0].fullPath, "/dev/nvme1n1p3");
    watcher.stop();
}

TEST_F(HotPlug, ChangeEventsAndUnwatchedTypesAreDropped) {
    auto sdf = add("sdf", nullptr, "disk", nullptr);
    auto sdf1 = add("sdf1", sdf.c_str(), "partition", nullptr, "1");
    DiskWatcher watcher(ctx, {true, false, false}, record());
    umockdev_testbed_uevent(tb, sdf.c_str(), "change");
    umockdev_testbed_uevent(tb, sdf1.c_str(), "add");
    umockdev_testbed_uevent(tb, sdf.c_str(), "add");
    runUntil(1);
    settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fullPath, "/dev/sdf");
    EXPECT_EQ(events[0].type, DiskEvent::Added);
    watcher.stop();
}

TEST_F(HotPlug, NothingAfterStop) {
    auto sdg = add("sdg", nullptr, "disk", nullptr);
    DiskWatcher watcher(ctx, {true, true, false}, record());
    settle();
    watcher.stop();
    watcher.stop();  // a second stop does nothing
    umockdev_testbed_uevent(tb, sdg.c_str(), "add");
    settle();
    EXPECT_TRUE(events.empty());
}

TEST(DiskEventText, DebugString) {
    DiskEvent e;
    e.type = DiskEvent::Added;
    e.devType = "disk";
    e.devPath = "/dev/sdb";
    e.fullPath = "/dev/sdb";
    e.bus = "usb";
    EXPECT_EQ(e.debugString(),
              "event_type:added dev_type:disk dev_path:/dev/sdb full_path:/dev/sdb bus:usb "
              "fs_type: serial:\"\" model:\"\"");
    e.type = DiskEvent::EventType(0);
    EXPECT_EQ(e.debugString().substr(0, 19), "event_type:unknown ");
    e.type = DiskEvent::Removed;
    e.serial = "S";
    e.model = "M";
    EXPECT_EQ(e.debugString().substr(0, 19), "event_type:removed ");
    EXPECT_EQ(e.debugString().substr(e.debugString().size() - 20), "serial:\"S\" model:\"M\"");
}

}  // namespace
