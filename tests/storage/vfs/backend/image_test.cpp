/*
 * Exercises images of a storage backend through the file interface, written by a writer and read
 * back by a reader. A test creates an image, writes it, calls finish() on the writer and closes
 * the file; the close makes the recovery point and adds it to the endpoint's chain. The readers
 * cover merged parent and child images, damaged blocks and objects that are lost for a time.
 * Failures are provoked by damaging stored files, by blocking a path or by file systems that fail
 * on demand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <mutex>
#include <thread>
#include <string>

#include "os/errors/capture.h"
#include "errors.pb.h"
#include "storage/backend/backendfixture.h"
#include "storage/helpers.h"
#include "storage/storagepaths.h"
#include "storage/vfs/backend/image.h"
#include "vfs/helpers.h"

namespace vfs::backend::test {
namespace {

using zorv::UUID;
using vfs::test::firstDifference;
using vfs::test::readAll;
using zorv::storage::Backend;
using zorv::storage::test::BackendFixture;

// 1 MiB, which is 16 blocks of 65536 bytes.
constexpr int64_t Size = 1 << 20;

// With a null parent the image stands alone; otherwise it lies over the parent. A failure is
// recorded and nullptr returned, so the test goes on and the caller gets a null image.
std::shared_ptr<zorv::storage::Image> create(Backend& backend, UUID const& id, UUID const& parent = UUID::null) {
    auto image = backend.createImage(BackendFixture::imageMessage(id, Size, parent), std::nullopt);
    EXPECT_TRUE(image) << image.error().what();
    return image ? *image : nullptr;
}

// Any error from the lookup counts as absent, not just a point that was not found.
bool pointExists(Backend& backend, UUID const& id) {
    auto point = backend.recoveryPointMetadata(id);
    return point.has_value();
}

// A base written through a writer, and a child over it that changes two blocks.
struct Chain {
    BackendFixture f;
    UUID base = UUID::random();
    UUID child = UUID::random();
    UUID endpoint = UUID::random();
    std::string baseBytes = vfs::test::pattern(Size, 21);
    std::string childBytes;

    // finish() has to come before close(), because closing an unfinished writer discards the
    // image. Every call uses a new point id but the same endpoint, so both images end up as points
    // of one chain.
    void writeImage(UUID const& id, UUID const& parent, int64_t at, std::string const& data) {
        File file = writer(f.backend, create(*f, id, parent), UUID::random(), endpoint, {});
        EXPECT_EQ(file.write(at, WriteSpan(data.data(), data.size())), static_cast<int>(data.size()));
        std::static_pointer_cast<Writer>(file.impl())->finish();
        file.close();
    }

    // The base is written first since the child names it as parent. The patch covers 128 KiB from
    // 512 KiB on, which is blocks 8 and 9, and childBytes holds the merged content a reader should
    // show.
    void build() {
        writeImage(base, UUID::null, 0, baseBytes);
        childBytes = baseBytes;
        std::string patch = vfs::test::pattern(128 << 10, 22);
        std::memcpy(childBytes.data() + (512 << 10), patch.data(), patch.size());
        writeImage(child, base, 512 << 10, patch);
    }
};

TEST(BackendReader, WholeChainOrAboveTheStopIdWithExtents) {
    Chain c;
    c.build();
    auto image = *c.f->image(c.child);
    // A null stop id sets no limit, so blocks the child does not have are taken from the base.
    File whole = reader(c.f.backend, image, UUID::null);
    EXPECT_EQ(whole.size(), Size);
    EXPECT_EQ(whole.alignment(), 65536);
    EXPECT_EQ(whole.name(), to_string(c.child));
    EXPECT_EQ(whole.type(), FileType::block);
    // firstDifference() gives the position of the first mismatch, so -1 means that the contents
    // are equal.
    EXPECT_EQ(firstDifference(readAll(whole), c.childBytes), -1);
    // The base and the child's blocks touch: one joined range.
    Extents all;
    all.add(Interval(0, Size));
    EXPECT_EQ(whole.extents(), all);
    // Reads are cut at the end.
    char byte = 0;
    EXPECT_EQ(whole.read(Size, ReadSpan(&byte, 1)), 0);
    std::string tail(100, '\0');
    // Only 10 of the 100 requested bytes lie before the end, and the count returned says so.
    EXPECT_EQ(whole.read(Size - 10, ReadSpan(tail.data(), tail.size())), 10);

    // The stop id itself is excluded: with the base as stop, only the child's two blocks are read.
    // Everything else reads as zeros and is left out of the extents, which are 512 KiB up to 640
    // KiB.
    File above = reader(c.f.backend, image, c.base);
    std::string own(static_cast<std::size_t>(Size), '\0');
    std::memcpy(own.data() + (512 << 10), c.childBytes.data() + (512 << 10), 128 << 10);
    EXPECT_EQ(firstDifference(readAll(above), own), -1);
    Extents mine;
    mine.add(Interval(512 << 10, 640 << 10));
    EXPECT_EQ(above.extents(), mine);

    // Without a backend there is no reader.
    EXPECT_ANY_THROW(reader(nullptr, image, UUID::null));
}

TEST(BackendReader, BadBlocksAreLoggedWhileTheReadSucceeds) {
    BackendFixture f;
    UUID const id = UUID::random();
    // Noise is stored uncompressed, block after block, in the image's data file.
    std::string data(static_cast<std::size_t>(Size), '\0');
    std::mt19937_64 rng(27);
    for (auto& c : data) c = static_cast<char>(rng());
    {
        File file = writer(f.backend, create(*f, id), UUID::random(), UUID::random(), {});
        file.write(0, WriteSpan(data.data(), data.size()));
        std::static_pointer_cast<Writer>(file.impl())->finish();
        file.close();
    }
    auto stored = zorv::storage::StoragePaths(f.dir.path()).data(id, UUID::null, 0);
    // A file exactly as long as the image shows that the blocks were stored uncompressed and
    // without gaps. Block n therefore starts at n * 65536, which the offset used for the damage
    // depends on.
    ASSERT_EQ(std::filesystem::file_size(stored), static_cast<std::uintmax_t>(Size));
    {
        // The stored bytes are ciphertext under a random key: flip the byte that is there,
        // since a value taken from the plaintext equals it one run in 256 and damages nothing.
        std::fstream out(stored, std::ios::binary | std::ios::in | std::ios::out);
        out.seekg(3 * 65536 + 100);
        char const was = static_cast<char>(out.get());
        ASSERT_TRUE(out.good());
        // get() moved the position on by one, and a file stream needs a seek between reading and
        // writing. Seeking back makes put() replace the byte just read, at offset 100 of block 3.
        out.seekp(3 * 65536 + 100);
        out.put(static_cast<char>(was ^ '\x5a'));
        ASSERT_TRUE(out.good());
    }
    f.reopen();
    // Capturing starts after the reopen, so the count below covers what is posted from here on.
    zorv::test::Capture capture;
    File file = reader(f.backend, *f->image(id), UUID::null);
    std::string buffer(4 * 65536, '\0');
    // The read spans blocks 1 to 4 and returns its full length despite the damage in block 3.
    // Blocks 1 and 2 fill the first 2 * 65536 bytes of the buffer and must be intact; the content
    // after them is not checked.
    EXPECT_EQ(file.read(65536, ReadSpan(buffer.data(), buffer.size())), 4 * 65536);
    EXPECT_EQ(buffer.substr(0, 2 * 65536), data.substr(65536, 2 * 65536));
    ASSERT_EQ(capture.posted.size(), 1u);
    auto const& error = capture.posted.front();
    EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::DATA_CORRUPTION));
    EXPECT_EQ(error.details().at("image_id"), to_string(id));
    // The error names the offset and length of the whole request, 65536 and 262144, not the
    // position of the damaged block, which begins at 196608.
    EXPECT_EQ(error.details().at("offset"), "65536");
    EXPECT_EQ(error.details().at("length"), std::to_string(4 * 65536));
}

TEST(BackendWriter, CloseWithAndWithoutFinish) {
    BackendFixture f;
    UUID const endpoint = UUID::random();
    std::string data = vfs::test::pattern(256 << 10, 23);

    // Unfinished: the image is discarded and no point made; nothing is thrown.
    UUID const dropped = UUID::random();
    UUID const droppedPoint = UUID::random();
    {
        File file = writer(f.backend, create(*f, dropped), droppedPoint, endpoint, {});
        EXPECT_EQ(file.write(0, WriteSpan(data.data(), data.size())), static_cast<int>(data.size()));
        // The written range shows in the extents while the file is open, so the image that close()
        // discards is not an empty one.
        EXPECT_FALSE(file.extents().empty());
        EXPECT_NO_THROW(file.close());
    }
    EXPECT_FALSE(pointExists(*f, droppedPoint));
    EXPECT_FALSE(*f->readableImageExists(dropped));

    // Finished: a point in the endpoint's chain.
    UUID const kept = UUID::random();
    UUID const pointId = UUID::random();
    {
        File file = writer(f.backend, create(*f, kept), pointId, endpoint, {});
        file.write(0, WriteSpan(data.data(), data.size()));
        // Behind the resume point: append only.
        EXPECT_ANY_THROW(file.write(0, WriteSpan(data.data(), 65536)));
        std::static_pointer_cast<Writer>(file.impl())->finish();
        file.close();
    }
    EXPECT_TRUE(pointExists(*f, pointId));
    auto chain = f->recoveryChain(endpoint);
    ASSERT_TRUE(chain) << chain.error().what();
    // The chain is new and holds exactly this point, so the dropped image left nothing in it.
    EXPECT_EQ(*chain, std::vector<UUID>{pointId});
    File back = reader(f.backend, *f->image(kept), UUID::null);
    std::string expected = data;
    // Only 256 KiB were written; the rest of the image, up to its 1 MiB size, reads as zeros.
    expected.resize(Size, '\0');
    EXPECT_EQ(firstDifference(readAll(back), expected), -1);
}

TEST(BackendWriter, FailedChainUpdateLeavesNoPoint) {
    BackendFixture f;
    UUID const endpoint = UUID::random();
    // Something else stands where the chain's record goes.
    auto blocked = zorv::storage::StoragePaths(f.dir.path()).chain(endpoint);
    std::filesystem::create_directories(blocked.parent_path());
    // An ordinary file with other content at this path makes the chain update fail, while the
    // image and its data can still be written.
    vfs::test::writeFile(blocked, "not a chain");

    UUID const pointId = UUID::random();
    File file = writer(f.backend, create(*f, UUID::random()), pointId, endpoint, {});
    std::string data = vfs::test::pattern(65536, 24);
    file.write(0, WriteSpan(data.data(), data.size()));
    // Marking the writer finished sends close() down the path that makes the point, rather than
    // the one that discards the image.
    std::static_pointer_cast<Writer>(file.impl())->finish();
    try {
        file.close();
        FAIL() << "closed";
    } catch (zorv::Error const& error) {
        // Stops the test when the detail is absent, before at() is asked for it.
        ASSERT_TRUE(error.details().has("endpoint_id"));
        EXPECT_EQ(error.details().at("endpoint_id"), to_string(endpoint));
        EXPECT_EQ(error.details().at("recovery_point_id"), to_string(pointId));
    }
    // The close must not leave a point that belongs to no chain.
    EXPECT_FALSE(pointExists(*f, pointId));
}

TEST(BackendWriter, FailedFinishThrowsAndMakesNoPoint) {
    zorv::test::TempDir dir;
    auto faulty = std::make_shared<zorv::storage::test::FaultyFileSystem>();
    auto backend = std::make_shared<Backend>([] { return 16; }, vfs::FileSystem(faulty), dir.path(), "");
    ASSERT_TRUE(backend->provision(UUID::random(), zorv::storage::test::password(),
                                   zorv::proto::storageencryption::AES_256_GCM_V1, zorv::storage::Presets::Primary));
    UUID const id = UUID::random();
    UUID const pointId = UUID::random();
    File file = writer(backend, create(*backend, id), pointId, UUID::random(), {});
    std::string data = vfs::test::pattern(256 << 10, 25);
    file.write(0, WriteSpan(data.data(), data.size()));
    std::static_pointer_cast<Writer>(file.impl())->finish();
    // Finishing flushes the image's data and metadata; every flush fails from here on.
    faulty->failSyncs = 1000;
    EXPECT_ANY_THROW(file.close());
    // Cleared again so that the lookup and stop() run on a working store.
    faulty->failSyncs = 0;
    EXPECT_FALSE(pointExists(*backend, pointId));
    backend->stop();
}

// A bucket-like store whose objects vanish for a while: reads fail with GCS_FILE_LOST, as
// the cloud object reader reports them. Lost reads wait until `meet` of them have met the
// loss, so that several readers meet the same one.
class LosingFileSystem : public vfs::local::FileSystem {
public:
    // Wraps an opened file: both forms of read may lose the object first, and all other calls go
    // straight to the inner file. The file system is held by plain pointer, so it must outlive the
    // files it opened.
    class LosingFile : public detail::FileBase {
    public:
        LosingFile(std::shared_ptr<detail::FileBase> inner, LosingFileSystem* fs) : inner_(std::move(inner)), fs_(fs) {}
        int read(int64_t offset, ReadSpan span) override {
            // The loss comes before the inner read, so a failing call leaves the caller's buffer
            // untouched.
            fs_->maybeLose();
            return inner_->read(offset, span);
        }
        int read(ReadRequests const& requests) override {
            fs_->maybeLose();
            return inner_->read(requests);
        }
        void close() override { inner_->close(); }
        void sync(Sync sync) override { inner_->sync(sync); }
        int write(int64_t offset, WriteSpan span) override { return inner_->write(offset, span); }
        int write(WriteRequests const& requests) override { return inner_->write(requests); }
        NativeHandle handle() const override { return inner_->handle(); }
        std::string name() const override { return inner_->name(); }
        int64_t size() const override { return inner_->size(); }
        FileType type() const override { return inner_->type(); }

    private:
        std::shared_ptr<detail::FileBase> inner_;
        LosingFileSystem* fs_;
    };

    // Every opened file is wrapped, including those used for provisioning. They pass through
    // unchanged as long as no losses are armed.
    vfs::File open(vfs::Path const& path, vfs::Flags flags, int64_t generation) override {
        vfs::File file = vfs::local::FileSystem::open(path, flags, generation);
        return vfs::File(std::make_shared<LosingFile>(file.impl(), this));
    }

    // Takes one loss and then waits until enough readers have arrived. Waiting releases the mutex,
    // which lets the others in to raise met. After 10 seconds it throws anyway, so a reader left
    // alone does not hang the test.
    void maybeLose() {
        std::unique_lock lock(mutex);
        if (losses <= 0) return;
        --losses;
        ++met;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return met >= meet; });
        throw zorv::Error(make_error_code(zorv::proto::errc::GCS_FILE_LOST), "object lost");
    }

    // Resets met as well; the count from an earlier round would otherwise satisfy the wait at
    // once.
    void arm(int count, int together) {
        std::lock_guard lock(mutex);
        losses = count;
        meet = together;
        met = 0;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int losses = 0;
    int meet = 0;
    int met = 0;
};

TEST(BackendReader, LostObjectRebuildsOncePerLoss) {
    zorv::test::TempDir dir;
    auto losing = std::make_shared<LosingFileSystem>();
    auto backend = std::make_shared<Backend>([] { return 16; }, vfs::FileSystem(losing), dir.path(), "");
    ASSERT_TRUE(backend->provision(UUID::random(), zorv::storage::test::password(),
                                   zorv::proto::storageencryption::AES_256_GCM_V1, zorv::storage::Presets::Primary));
    UUID const id = UUID::random();
    std::string data = vfs::test::pattern(Size, 26);
    {
        File file = writer(backend, create(*backend, id), UUID::random(), UUID::random(), {});
        file.write(0, WriteSpan(data.data(), data.size()));
        std::static_pointer_cast<Writer>(file.impl())->finish();
        file.close();
    }
    File file = reader(backend, *backend->image(id), UUID::null);
    // Opened and read once, so that the losses meet plain data reads.
    EXPECT_EQ(firstDifference(readAll(file), data), -1);
    // Counts the captured log lines that announce a rebuild, since the rebuild is not visible in
    // the data read.
    auto rebuilds = [](zorv::test::Capture const& capture) {
        int n = 0;
        for (auto const& line : capture.lines()) {
            if (line.text.find("Rebuilding projection due to gcs_file_lost") != std::string::npos) ++n;
        }
        return n;
    };
    {
        zorv::test::Capture capture;
        // Two readers meet one loss: one rebuild, one line, and both read again.
        losing->arm(2, 2);
        std::string first(65536, '\0'), second(65536, '\0');
        int got1 = 0, got2 = 0;
        std::thread a([&] { got1 = file.read(0, ReadSpan(first.data(), first.size())); });
        std::thread b([&] { got2 = file.read(512 << 10, ReadSpan(second.data(), second.size())); });
        a.join();
        b.join();
        // Both reads met the loss, yet both return full blocks with the right content, so each was
        // repeated after the single rebuild.
        EXPECT_EQ(losing->met, 2);
        EXPECT_EQ(got1, 65536);
        EXPECT_EQ(got2, 65536);
        EXPECT_EQ(first, data.substr(0, 65536));
        EXPECT_EQ(second, data.substr(512 << 10, 65536));
        EXPECT_EQ(rebuilds(capture), 1);
    }
    {
        // A loss met again after the rebuild is thrown.
        losing->arm(2, 1);
        std::string buffer(65536, '\0');
        try {
            file.read(0, ReadSpan(buffer.data(), buffer.size()));
            ADD_FAILURE() << "read";
        } catch (zorv::Error const& error) {
            EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::GCS_FILE_LOST));
        }
    }
    // Lets go of the reader before the backend is stopped.
    file = File();
    backend->stop();
}

}  // namespace
}  // namespace vfs::backend::test
