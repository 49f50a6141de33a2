#pragma once

// A provider of the test's own beside one blank loop disk large enough for XFS and the super
// stand-in that mounts it (root; skipped where loop devices are missing). Everything mounted
// below the test's directory is undone before the disk goes.

#include <chrono>
#include <memory>

#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/providerfixture.h"

namespace zorv::test {

class LoopDiskFixture : public ProviderFixture {
protected:
    void SetUp() override {
        if (auto why = LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ProviderFixture::SetUp();
        // The full pause: with less, mkfs.xfs finds the new partition busy while other disks
        // are prepared at the same time.
        zorv::storage::filesystem::detail::partitionPause() = std::chrono::milliseconds(5000);
        super = std::make_unique<SuperStandin>(dir / "super");
        // mkfs.xfs of Debian 12 wants a partition above 300 MiB.
        disk = std::make_unique<LoopDevice>(dir / "disk.img", 320LL << 20);
    }
    void TearDown() override {
        provider.reset();
        unmountBelow(dir.path());
        disk.reset();
        super.reset();
        ProviderFixture::TearDown();
    }

    // Whether SetUp stopped short (skipped or failed): the test's own set-up has nothing to
    // build on then.
    static bool setUpStopped() { return IsSkipped() || HasFatalFailure(); }

    std::unique_ptr<SuperStandin> super;
    std::unique_ptr<LoopDevice> disk;
};

}  // namespace zorv::test
