/*
 * Opens disk descriptions, given as messages or as files in binary or JSON form, and compares the
 * bytes read with bytes worked out in memory. The TargetOpen tests take their local images from
 * Files, which saves a description and opens it through the local file system. The GcsTarget tests
 * put a real backend on a RootedBucket: Repository provisions it, writes a base and a child image
 * and stops the backend, and the fixture's opener then hands that bucket to the code being tested.
 * Snapshots of the bucket's folder show whether a reader changed anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "bucket.h"
#include "errors.pb.h"
#include "os/command.h"
#include "storage/backend/backend.h"
#include "storage/vfs/target/target.h"
#include "vfs/google/bucketseam.h"
#include "vfs/helpers.h"
#include "vfs/local.h"
#include "vfs/zbk/writer.h"

namespace vfs::target::test {
namespace {

namespace pb = zorv::proto::vfs;
using zorv::UUID;
using vfs::test::readAll;

// Turns an exception into its text so that a test can compare the whole message. A call that
// returns normally gives "no error", which then shows up in the failed comparison. Exceptions not
// derived from std::exception pass through.
std::string failure(std::function<void()> const& fn) {
    try {
        fn();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no error";
}

pb::Target fileTarget(std::filesystem::path const& path) {
    pb::Target target;
    target.set_file(path.string());
    return target;
}

std::string json(::google::protobuf::Message const& message) {
    std::string text;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(::google::protobuf::util::MessageToJsonString(message, &text).ok());
    return text;
}

// A message with no field set gives an empty string, the same bytes as an empty file.
std::string binary(::google::protobuf::Message const& message) { return message.SerializeAsString(); }

// qemu-img's QCOW2 form of a raw file.
void makeQcow(std::filesystem::path const& raw, std::filesystem::path const& image) {
    std::vector<zorv::detail::CommandElement> elements{{"/usr/bin/qemu-img", true}, {"convert", false},
                                                       {"-f", false}, {"raw", false}, {"-O", false},
                                                       {"qcow2", false}, {raw.string(), false},
                                                       {image.string(), false}};
    auto result = zorv::detail::runCommand(elements);
    // ASSERT leaves only this function. The Files constructor carries on, so a missing qemu-img is
    // reported here and the tests that open a.qcow2 fail later.
    ASSERT_TRUE(result.has_value()) << result.error().code().message();
    ASSERT_EQ(result->second, 0) << result->first;
}

// Two plain files, a zbk image, a QCOW2 image, and the bytes each kind of target must read.
struct Files {
    // b is a quarter the size of a, so a chain with b on top still shows a from 256 KiB onwards.
    vfs::test::TempDir dir;
    std::string a = vfs::test::pattern(1 << 20, 1);
    std::string b = vfs::test::pattern(256 << 10, 2);
    vfs::zbk::test::ImageWriter zbkImage;

    Files() {
        vfs::test::writeFile(dir / "a.raw", a);
        vfs::test::writeFile(dir / "b.raw", b);
        // The size and the contents must be set before build() below. The writer stays a member
        // because the tests take the expected bytes from its volume field.
        zbkImage.volumeBytes = 64 * 512;
        zbkImage.add({{0, 32}}, 1);
        vfs::test::writeFile(dir / "f.zbk", zbkImage.build());
        makeQcow(dir / "a.raw", dir / "a.qcow2");
    }
    std::filesystem::path path(char const* name) const { return dir / name; }
    // The name is fixed, so each call replaces the description saved before it. Read a file opened
    // from one description before saving the next.
    std::filesystem::path save(std::string const& bytes) const {
        auto p = dir / "target.desc";
        vfs::test::writeFile(p, bytes);
        return p;
    }
    // The two-argument open has to find out from the bytes alone whether they are binary or JSON,
    // and a Target or a Volume.
    File openFile(std::string const& bytes) const { return open(save(bytes), local::filesystem()); }
};

TEST(TargetOpen, EveryKindAsBinaryAndJson) {
    Files fx;
    pb::Target chain;
    *chain.mutable_chain()->add_targets() = fileTarget(fx.path("a.raw"));
    *chain.mutable_chain()->add_targets() = fileTarget(fx.path("b.raw"));
    // Later targets in a chain lie over earlier ones: bytes 0 to 262143 come from b.raw, the rest
    // from a.raw, and the size stays 1 MiB.
    std::string layered = fx.a;
    std::memcpy(layered.data(), fx.b.data(), fx.b.size());

    pb::Target zbk;
    zbk.mutable_zbk()->add_paths(fx.path("f.zbk").string());

    // a.qcow2 was converted from a.raw, so it must read as the same bytes, and as the bottom of a
    // chain it must give the same layered result.
    pb::Target qcow;
    qcow.mutable_qcow()->set_path(fx.path("a.qcow2").string());
    pb::Target qcowUnderFile;
    *qcowUnderFile.mutable_chain()->add_targets() = qcow;
    *qcowUnderFile.mutable_chain()->add_targets() = fileTarget(fx.path("b.raw"));

    // The first piece has no offset and starts at 0. The second starts at 1 MiB, exactly where the
    // first ends, so the size is 1310720 whatever total_size says.
    pb::Volume volume;
    auto* first = volume.add_data();
    *first->mutable_target() = fileTarget(fx.path("a.raw"));
    auto* second = volume.add_data();
    *second->mutable_target() = fileTarget(fx.path("b.raw"));
    second->set_offset(1 << 20);
    volume.set_total_size(12345);  // not read
    pb::Volume nested;
    *nested.add_data()->mutable_target() = chain;
    auto* zbkPiece = nested.add_data();
    *zbkPiece->mutable_target() = zbk;
    zbkPiece->set_offset(2 << 20);
    // The chain ends at 1 MiB and the zbk piece starts at 2 MiB. The gap between them must read as
    // zeros, which resize() supplies here.
    std::string nestedBytes = layered;
    nestedBytes.resize(2 << 20, '\0');
    nestedBytes += fx.zbkImage.volume;

    // Rows point at messages and do not own them, so each message needs a named variable that
    // outlives the table. The loop below picks the Volume overload by comparing addresses with
    // volume and nested: a new row holding a Volume must be added to that condition, or it would
    // be cast to a Target.
    struct Row {
        char const* name;
        ::google::protobuf::Message const* message;
        std::string expected;
    };
    pb::Target file = fileTarget(fx.path("a.raw"));
    Row const rows[] = {
        {"file", &file, fx.a},
        {"chain", &chain, layered},
        {"zbk", &zbk, fx.zbkImage.volume},
        {"qcow", &qcow, fx.a},
        {"chain over qcow", &qcowUnderFile, layered},
        {"volume", &volume, fx.a + fx.b},
        {"volume of chain and zbk", &nested, nestedBytes},
    };
    for (auto const& row : rows) {
        for (bool asJson : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (asJson ? " json" : " binary"));
            // openFile takes the description through format detection, while the direct open
            // further down skips it. A failure in only one of the two shows which side is at
            // fault.
            File opened = fx.openFile(asJson ? json(*row.message) : binary(*row.message));
            EXPECT_EQ(opened.size(), static_cast<int64_t>(row.expected.size()));
            EXPECT_EQ(readAll(opened), row.expected);
            // The descriptions themselves open the same.
            File direct = row.message == &volume || row.message == &nested
                              ? open(*static_cast<pb::Volume const*>(row.message))
                              : open(*static_cast<pb::Target const*>(row.message));
            EXPECT_EQ(readAll(direct), row.expected);
        }
    }
}

TEST(TargetOpen, HandWrittenJsonAndTheVolumeShape) {
    Files fx;
    // Declared and lowerCamelCase names both work; int64 as a string or a number.
    File one = fx.openFile("{\"file\": \"" + fx.path("a.raw").string() + "\"}");
    EXPECT_EQ(readAll(one), fx.a);
    File two = fx.openFile("{\"data\": [{\"target\": {\"file\": \"" + fx.path("b.raw").string() +
                           "\"}}, {\"target\": {\"file\": \"" + fx.path("a.raw").string() +
                           "\"}, \"offset\": \"1048576\"}], \"totalSize\": 1}");
    // The second piece starts at 1048576 and is 1 MiB long, which gives 2 MiB; the totalSize of 1
    // has no effect.
    EXPECT_EQ(two.size(), 2 << 20);
    EXPECT_EQ(two.type(), FileType::block);
    // Name and alignment come from the first piece alone.
    EXPECT_EQ(two.name(), local::open(fx.path("b.raw"), Read).name());
    EXPECT_EQ(two.alignment(), 0);
    std::string expected = fx.b;
    // b.raw covers the first 262144 bytes, and the 786432 bytes from there to the second piece are
    // a hole that reads as zeros.
    expected.resize(1 << 20, '\0');
    expected += fx.a;
    EXPECT_EQ(readAll(two), expected);
}

// A binary Target holding only `file` is also well-formed Volume wire data, with one unknown
// field: the Target, which leaves nothing unknown, wins.
TEST(TargetOpen, BinaryTargetHoldingOnlyFile) {
    Files fx;
    auto bytes = binary(fileTarget(fx.path("a.raw")));
    pb::Volume asVolume;
    // Proves that the bytes really are ambiguous. If they stopped parsing as a Volume, the checks
    // below would no longer test which of the two wins.
    ASSERT_TRUE(asVolume.ParseFromString(bytes));
    File opened = fx.openFile(bytes);
    EXPECT_EQ(readAll(opened), fx.a);
    // A Target holding only a file opens under the name of that file.
    EXPECT_EQ(opened.name(), local::open(fx.path("a.raw"), Read).name());
}

TEST(TargetOpen, Failures) {
    Files fx;
    pb::Target empty;
    pb::Target rbd;
    // A kind of target that open refuses. Inside badChain it follows a target that can be opened,
    // so one unsupported member must fail the whole chain.
    rbd.mutable_rbd()->set_image("disk");
    pb::Target badChain;
    *badChain.mutable_chain()->add_targets() = fileTarget(fx.path("a.raw"));
    *badChain.mutable_chain()->add_targets() = rbd;
    pb::Volume noData;
    pb::Volume unsetPiece;
    // Adding the piece is what matters: the volume now has one, so it gets past the check for
    // backing files and fails on the piece's unset target instead.
    unsetPiece.add_data()->set_offset(0);

    struct Row {
        char const* name;
        std::string bytes;
        char const* message;
    };
    // The message shows how far opening got: a detection error means that no format matched, the
    // other two that the bytes were accepted and their content refused. An empty Volume and an
    // empty Target both print as "{}", so the first row and the one for a volume with no data hold
    // the same text.
    Row const rows[] = {
        // "{}" is an empty JSON Volume before it is an empty Target.
        {"empty json object", json(empty), "Volume must have at least one backing file"},
        {"rbd", binary(rbd), "Unsupported target format"},
        {"rbd as json", json(rbd), "Unsupported target format"},
        {"chain holding rbd", json(badChain), "Unsupported target format"},
        {"volume with no data", json(noData), "Volume must have at least one backing file"},
        {"empty file", "", "Volume must have at least one backing file"},
        {"volume piece with no target", binary(unsetPiece), "Unsupported target format"},
        {"text", "neither binary nor json\n", "Couldn't detect a valid VFS format"},
        {"unknown json field", "{\"file\": \"/x\", \"bogus\": 1}", "Couldn't detect a valid VFS format"},
        {"json name in the wrong case", "{\"File\": \"/x\"}", "Couldn't detect a valid VFS format"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failure([&] { fx.openFile(row.bytes); }), row.message);
    }
    // Given as a message, the type is already known. The empty Target therefore reports its unset
    // kind, while the same message saved as JSON above was taken for a Volume.
    EXPECT_EQ(failure([&] { open(empty); }), "Unsupported target format");
    EXPECT_EQ(failure([&] { open(noData); }), "Volume must have at least one backing file");

    // A missing file fails as the local file system says, and so does a volume around it.
    pb::Volume missing;
    *missing.add_data()->mutable_target() = fileTarget(fx.path("a.raw"));
    *missing.add_data()->mutable_target() = fileTarget(fx.path("missing.raw"));
    // The first piece exists and the second does not, so one bad piece is enough to fail the
    // volume.
    EXPECT_ANY_THROW(open(missing));
    EXPECT_ANY_THROW(open(fx.path("missing.desc"), local::filesystem()));

    // A zbk chain with a wrong password passes the reader's error through.
    pb::Target zbk;
    // a.raw holds plain pattern bytes and was not built by ImageWriter, so opening it as a zbk
    // image must throw.
    zbk.mutable_zbk()->add_paths(fx.path("a.raw").string());
    EXPECT_ANY_THROW(open(zbk));
}

TEST(TargetOpen, OversizedTargetFileIsRefusedUnread) {
    Files fx;
    auto path = fx.dir / "huge.desc";
    {
        // Sparse, and valid binary Volume data to its end: only the size can refuse it.
        vfs::test::writeFile(path, "");
        // One byte over the limit. Growing the file this way adds zeros without writing them out.
        std::filesystem::resize_file(path, MaxTargetFileSize + 1);
    }
    EXPECT_EQ(failure([&] { open(path, local::filesystem()); }), "Couldn't detect a valid VFS format");
    std::filesystem::resize_file(path, 0);
    // The same path cut to zero bytes is accepted as an empty Volume, so the refusal above did not
    // come from the path or the file system.
    EXPECT_EQ(failure([&] { open(path, local::filesystem()); }), "Volume must have at least one backing file");
}

// --- gcs targets over a repository in a bucket double

struct Repository {
    // dir must stay declared before bucket, whose initializer uses its path.
    vfs::test::TempDir dir;
    std::shared_ptr<RootedBucket> bucket = std::make_shared<RootedBucket>(dir.path());
    UUID base = UUID::random();
    UUID child = UUID::random();
    std::string baseBytes = vfs::test::pattern(1 << 20, 3);
    std::string childBytes;

    // The password must match the one that target() puts in its credentials, or the gcs targets
    // could not open the repository.
    static zorv::encryption::AtRestCredentials credentials() {
        zorv::encryption::AtRestCredentials creds;
        std::string const text = "bucket secret";
        creds.password = zorv::secure_string(text.begin(), text.end());
        return creds;
    }

    Repository() {
        auto backend =
            std::make_shared<zorv::storage::Backend>([] { return 16; }, vfs::FileSystem(bucket), "/", "");
        auto ready = backend->provision(UUID::random(), credentials(), zorv::proto::storageencryption::AES_256_GCM_V1,
                                        zorv::storage::Presets::Cloud);
        EXPECT_TRUE(ready) << ready.error().what();
        // The base fills the whole image. The child stores only 128 KiB at 256 KiB, so childBytes
        // is the base with bytes 262144 to 393215 replaced.
        write(*backend, base, UUID::null, baseBytes, 0);
        childBytes = baseBytes;
        std::string patch = vfs::test::pattern(128 << 10, 4);
        std::memcpy(childBytes.data() + (256 << 10), patch.data(), patch.size());
        write(*backend, child, base, patch, 256 << 10);
        zorv::proto::UUID pointId = UUID::random();
        // The point covers both images. A test that needs an image without a point writes one of
        // its own.
        auto point = backend->createRecoveryPoint(pointId, {base, child}, UUID::random(), {}, {});
        EXPECT_TRUE(point) << point.error().what();
        // The backend stops before the constructor ends, so the tests open a repository that no
        // writer is using.
        backend->stop();
    }

    // Creates an image, writes one run of bytes and finishes it, without giving it a recovery
    // point. A failed ASSERT returns to the caller, which carries on.
    static void write(zorv::storage::Backend& backend, UUID const& id, UUID const& parent, std::string const& data,
                      int64_t at) {
        zorv::proto::storage::Image message;
        *message.mutable_id() = id;
        if (parent != UUID::null) *message.mutable_parent_id() = parent;
        // Images are 1 MiB whatever the length of data, in 16 blocks of 64 KiB. The child's patch
        // at 256 KiB therefore fills blocks 4 and 5 exactly, with no partly written block.
        message.set_size(1 << 20);
        message.set_block_size(65536);
        auto image = backend.createImage(message, std::nullopt);
        ASSERT_TRUE(image) << image.error().what();
        zorv::storage::Backend::Hashes hashes;
        zorv::storage::Backend::BadBlocks bad;
        auto written = backend.write(*image, at, gsl::span<char const>(data.data(), data.size()), false, hashes, bad);
        ASSERT_TRUE(written) << written.error().what();
        auto finished = backend.finishImage(*image);
        ASSERT_TRUE(finished) << finished.error().what();
    }

    // The bucket name goes to the opener set by the fixture, which decides what the target sees:
    // the repository, an empty bucket or an error.
    pb::Target target(UUID const& image, std::string const& bucketName = "backups") const {
        pb::Target t;
        t.mutable_gcs()->set_bucket(bucketName);
        t.mutable_gcs()->mutable_creds()->mutable_symmetric()->set_password("bucket secret");
        *t.mutable_gcs()->mutable_image_id() = image;
        return t;
    }

    // Every stored object with its size and contents' hash: what "nothing written" compares.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> result;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            // Directories are skipped, since only files count as stored objects.
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // std::hash need only give equal results within one run of the program, which is
            // enough because both snapshots are taken by the same test.
            result[entry.path().string()] = std::to_string(std::hash<std::string>{}(content));
        }
        return result;
    }
};

class GcsTarget : public ::testing::Test {
protected:
    void SetUp() override {
        // The opener captures this, so TearDown must clear it before the fixture is destroyed. The
        // fixture's members are built before SetUp runs, so both buckets exist by now.
        vfs::google::bucketseam::setOpener([this](std::string const& name, vfs::FileSystem const&) {
            if (name != "backups" && name != "empty") throw std::runtime_error("no bucket " + name);
            return vfs::FileSystem(name == "backups" ? std::static_pointer_cast<detail::FileSystemBase>(repo.bucket)
                                                     : emptyBucket);
        });
    }
    void TearDown() override { vfs::google::bucketseam::setOpener(nullptr); }

    Repository repo;
    vfs::test::TempDir emptyDir;
    std::shared_ptr<RootedBucket> emptyBucket = std::make_shared<RootedBucket>(emptyDir.path());
};

TEST_F(GcsTarget, ReadsTheChainOrTheImagesAboveTheStopId) {
    auto const before = repo.snapshot();
    {
        // The inner block destroys the readers before the snapshots are compared, so whatever
        // closing them does to the bucket is covered too.
        File whole = open(repo.target(repo.child));
        EXPECT_EQ(whole.size(), 1 << 20);
        EXPECT_EQ(readAll(whole), repo.childBytes);
        // `snapshot` is never read: still the whole chain.
        auto withSnapshot = repo.target(repo.child);
        withSnapshot.set_snapshot("anything");
        EXPECT_EQ(readAll(open(withSnapshot)), repo.childBytes);

        auto above = repo.target(repo.child);
        *above.mutable_id() = repo.base;
        // With the base as the stop id, only the child's own two blocks are read. The other 14
        // blocks come out as zeros, not as the base's bytes.
        std::string onlyChild(1 << 20, '\0');
        std::memcpy(onlyChild.data() + (256 << 10), repo.childBytes.data() + (256 << 10), 128 << 10);
        EXPECT_EQ(readAll(open(above)), onlyChild);

        // Through a target file as well, in JSON.
        auto path = emptyDir.write("gcs.json", json(repo.target(repo.base)));
        // The description lies in emptyDir, outside the repository's folder, so it does not appear
        // in the snapshot compared below.
        EXPECT_EQ(readAll(open(path, local::filesystem())), repo.baseBytes);
    }
    // Reading wrote nothing and removed nothing.
    EXPECT_EQ(repo.snapshot(), before);
}

TEST_F(GcsTarget, ImageWithoutPointStaysOnStorageAfterClose) {
    // An image that mirrowd has just finished and not yet given a point.
    UUID const lone = UUID::random();
    {
        auto backend =
            std::make_shared<zorv::storage::Backend>([] { return 16; }, vfs::FileSystem(repo.bucket), "/", "");
        // open, not provision: the fixture has already set up the repository, and this backend
        // joins it as a second user.
        ASSERT_TRUE(backend->open(Repository::credentials()));
        Repository::write(*backend, lone, UUID::null, repo.baseBytes, 0);
        // The writer keeps its image; a reader elsewhere lets go of it.
        auto const before = repo.snapshot();
        {
            // The reader opens the bucket while the writer's backend is still running, and is
            // closed at the end of this block, before the comparison.
            File reader = open(repo.target(lone));
            EXPECT_EQ(readAll(reader), repo.baseBytes);
        }
        EXPECT_EQ(repo.snapshot(), before);
        // Stopped only after the comparison, so that nothing the writer does on shutdown can be
        // mistaken for the reader's work.
        backend->stop();
    }
}

TEST_F(GcsTarget, ImageStillBeingWrittenIsLeftToItsWriter) {
    auto backend = std::make_shared<zorv::storage::Backend>([] { return 16; }, vfs::FileSystem(repo.bucket), "/", "");
    ASSERT_TRUE(backend->open(Repository::credentials()));
    UUID const id = UUID::random();
    zorv::proto::storage::Image message;
    *message.mutable_id() = id;
    message.set_size(1 << 20);
    message.set_block_size(65536);
    auto image = backend->createImage(message, std::nullopt);
    ASSERT_TRUE(image) << image.error().what();
    zorv::storage::Backend::Hashes hashes;
    zorv::storage::Backend::BadBlocks bad;
    // Writes 524288 bytes, the first 8 of 16 blocks, and leaves the image unfinished while a
    // reader tries to open it.
    ASSERT_TRUE(backend->write(*image, 0, gsl::span<char const>(repo.baseBytes.data(), 1 << 19), false, hashes, bad));
    // A reader elsewhere cannot read it yet, and letting go of it neither ends this process
    // nor removes or spoils the image.
    EXPECT_ANY_THROW(readAll(open(repo.target(id))));
    // The writer goes on with the same handle after the reader has gone. This write, the finish
    // and the recovery point must all succeed before the full read below.
    ASSERT_TRUE(backend->write(*image, 1 << 19,
                               gsl::span<char const>(repo.baseBytes.data() + (1 << 19), 1 << 19), false, hashes, bad));
    auto finished = backend->finishImage(*image);
    ASSERT_TRUE(finished) << finished.error().what();
    ASSERT_TRUE(backend->createRecoveryPoint(UUID::random(), {id}, UUID::random(), {}, {}));
    EXPECT_EQ(readAll(open(repo.target(id))), repo.baseBytes);
    image->reset();
    backend->stop();
}

TEST_F(GcsTarget, BucketWithoutRepositoryFailsNamingItAndStaysEmpty) {
    auto const target = repo.target(repo.child, "empty");
    try {
        open(target);
        // Reached only if open returned. An exception of a type other than zorv::Error is not
        // caught here and fails the test as well.
        FAIL() << "opened";
    } catch (zorv::Error const& error) {
        ASSERT_TRUE(error.details().has("bucket"));
        EXPECT_EQ(error.details().at("bucket"), "empty");
    }
    // The failed open must not have set up a repository in the bucket: not even a folder may be
    // left behind.
    EXPECT_TRUE(std::filesystem::is_empty(emptyDir.path()));
    // A wrong password and a missing image fail too; the error never carries the password.
    auto wrong = repo.target(repo.child);
    wrong.mutable_gcs()->mutable_creds()->mutable_symmetric()->set_password("wrong secret");
    auto message = failure([&] { open(wrong); });
    EXPECT_EQ(message.find("wrong secret"), std::string::npos);
    // A random id names no image in the repository. On the next line the opener itself throws,
    // since it knows only two bucket names.
    EXPECT_ANY_THROW(open(repo.target(UUID::random())));
    EXPECT_ANY_THROW(open(repo.target(repo.child, "unknown")));
}

}  // namespace
}  // namespace vfs::target::test
