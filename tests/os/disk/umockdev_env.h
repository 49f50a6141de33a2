#pragma once

#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zorv::test {

// The testbed only redirects /sys and /dev when umockdev's preload library is loaded, which
// umockdev-wrapper does.
inline bool underUmockdevWrapper() {
    char const* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// A fresh testbed for each test, which is skipped outside umockdev-wrapper.
class UmockdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!underUmockdevWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
        tb = umockdev_testbed_new();
    }
    void TearDown() override {
        if (tb) g_object_unref(tb);
    }

    // A device of `subsystem` under `parent` (a sys path, or none), with its partition number
    // when it is one, and its DEVTYPE and DEVNAME when it has a type; its sys path.
    std::string addDevice(char const* name, char const* parent, char const* devType, char const* partition,
                          char const* subsystem) {
        gchar* path = umockdev_testbed_add_device(tb, subsystem, name, parent, nullptr, nullptr);
        std::string p = path;
        g_free(path);
        if (partition) umockdev_testbed_set_attribute(tb, p.c_str(), "partition", partition);
        if (devType) {
            umockdev_testbed_set_property(tb, p.c_str(), "DEVTYPE", devType);
            umockdev_testbed_set_property(tb, p.c_str(), "DEVNAME", (std::string("/dev/") + name).c_str());
        }
        return p;
    }

    UMockdevTestbed* tb = nullptr;
};

}  // namespace zorv::test
