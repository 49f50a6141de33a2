// Replication to a destination whose file system fills up: a small ext4 on a loop device holds
// the destination repository.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "os/command.h"
#include "provider/storage/providerfixture.h"
#include "provider/replication/replication.h"
#include "provider/replication/replicationsites.h"

using namespace zorv;
namespace fs = std::filesystem;
namespace pr = zorv::proto::replication;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

struct Stream {
    std::mutex mutex;
    std::vector<proto::job::Job> finals;
    ReplicationProvider::Writer writer() {
        return [this](proto::job::Job const& m) {
            std::lock_guard lock(mutex);
            if (m.state() == proto::job::Job::SUCCEEDED || m.state() == proto::job::Job::FAILED ||
                m.state() == proto::job::Job::CANCELED)
                finals.push_back(m);
            return true;
        };
    }
};

std::int64_t freeBytes(fs::path const& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) throw std::runtime_error("statvfs failed");
    return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

class ReplicationFullTest : public test::ReplicationSites {};

}  // namespace

// The destination runs out of space mid-image: the job fails with the storage error, the source
// point is untouched and unlocked; once space is freed the next run copies the point, which reads
// back byte-identical. The repository does not keep an image whose stores failed for resuming:
// the failed store is reported when the image is finished, which gives the image up, so that
// run starts the image afresh.
TEST_F(ReplicationFullTest, DestinationThatFillsUpFailsThenCopiesOnceFreed) {
    if (auto why = test::LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto const mountPoint = dir.path() / "b";
    fs::create_directories(mountPoint);
    test::LoopDevice disk(dir.path() / "b.img", 160 * kMiB);
    auto made = runCommand(fs::path("/usr/sbin/mkfs.ext4"), "-q", "-F", disk.device());
    ASSERT_TRUE(made && made->second == 0) << (made ? made->first : made.error().what());
    auto mounted = runCommand(fs::path("/usr/bin/mount"), "-t", "ext4", disk.device(), mountPoint.string());
    ASSERT_TRUE(mounted && mounted->second == 0) << (mounted ? mounted->first : mounted.error().what());

    // What the image needs is about 40 MiB; the file system keeps 24 MiB free.
    {
        std::int64_t const filler = freeBytes(mountPoint) - 24 * kMiB;
        ASSERT_GT(filler, 0);
        std::ofstream out(mountPoint / "filler", std::ios::binary);
        std::string const chunk(kMiB, 'f');
        for (std::int64_t n = 0; n < filler / kMiB; ++n) out.write(chunk.data(), static_cast<std::streamsize>(kMiB));
    }
    makeSites({}, {});
    std::string const data = test::testContent(40 * kMiB, 17);
    auto const [image, point] = sourcePoint(data);

    ReplicationProvider provider;
    Stream first;
    ASSERT_TRUE(provider.run(request(pr::StartRequest::LATEST), first.writer()).has_value());
    ASSERT_EQ(first.finals.size(), 1u);
    EXPECT_EQ(first.finals[0].state(), proto::job::Job::FAILED) << first.finals[0].DebugString();
    bool full = false;
    for (auto const& d : first.finals[0].diagnostics())
        if (d.code() == proto::errc::INSUFFICIENT_SPACE && d.severity() == proto::Error::SEV_ERROR) full = true;
    EXPECT_TRUE(full) << first.finals[0].DebugString();
    EXPECT_TRUE(destination->points(endpoint).empty());
    auto const q = source->combo()->QueryRecoveryPoint(UUID(point.id()));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->locks_size(), 0);
    EXPECT_TRUE(source->readBack(image, static_cast<std::int64_t>(data.size())) == data) << "the source is untouched";

    fs::remove(mountPoint / "filler");
    Stream second;
    ASSERT_TRUE(provider.run(request(pr::StartRequest::LATEST), second.writer()).has_value());
    ASSERT_EQ(second.finals.size(), 1u);
    ASSERT_EQ(second.finals[0].state(), proto::job::Job::SUCCEEDED) << second.finals[0].DebugString();
    for (auto const& d : second.finals[0].diagnostics())
        EXPECT_NE(d.code(), proto::errc::RESUMING_IMAGE_TRANSFER) << second.finals[0].DebugString();
    EXPECT_TRUE(destination->readBack(image, static_cast<std::int64_t>(data.size())) == data);
    ASSERT_EQ(destination->points(endpoint).size(), 1u);
    provider.shutdown(std::chrono::system_clock::now() + std::chrono::seconds(60));
    destination.reset();
    source.reset();
}
