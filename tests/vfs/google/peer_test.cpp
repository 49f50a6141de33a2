// The back end against gcs-standin on a loopback port, with a service-account key made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../objectstore.h"
#include "gcsstandin.h"
#include "tempdir.h"
#include "vfs/google/detail.h"

namespace vfs::google {
namespace {

using test::Standin;

class GcsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new Standin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    // The order matters: the settings must point at the loopback endpoint before the first bucket
    // call, and the reset must come before create(), or faults left by an earlier test would hit
    // the creation.
    void SetUp() override {
        Settings s;
        s.endpoint = standin->endpoint();
        s.projectId = "test-project";
        // One attempt per request, so each injected failure is used up by one request and the
        // counts in the tests below add up.
        s.maxAttempts = 1;
        s.bucketRetryDelayMs = 10;
        s.stallTimeoutMs = 5000;
        setSettings(s);
        standin->control({{"reset", true}});
        // The counter is static and keeps rising across tests, because creating a bucket under a
        // taken name fails.
        name = "bucket-" + std::to_string(++counter);
        fs = std::make_unique<FileSystem>(bucket::create(name, standin->keyJson));
    }
    // The cast is unchecked; it holds because fs is made by bucket::create() in SetUp().
    Bucket& impl() { return static_cast<Bucket&>(*fs->impl()); }

    // Creates or replaces an object, with -1 as no condition on its generation. A refused write
    // shows up in close(), so the explicit call lets that error reach the test.
    void put(std::string const& path, std::string const& data) {
        auto f = fs->open(path, static_cast<Flags>(15), -1);
        f.write(0, WriteSpan(data.data(), data.size()));
        f.close();
    }

    static inline Standin* standin = nullptr;
    static inline int counter = 0;
    std::string name;
    std::unique_ptr<FileSystem> fs;
};

TEST_F(GcsPeer, ServiceAccountTokenIsSignedAndCached) {
    EXPECT_TRUE(fs->impl()->isValid());
    // Counted after SetUp() has created the bucket with this key, so the token is already cached
    // and neither the second handle nor the listing may ask for another.
    int before = standin->tokenRequests();
    auto again = bucket::open(name, *fs);
    EXPECT_TRUE(again.impl()->isValid());
    fs->children("/");
    EXPECT_EQ(standin->tokenRequests(), before) << "a second token for the same credentials";

    // A key the token endpoint does not know: the bucket is not valid and calls fail EACCES.
    auto refused = bucket::open(name, standin->wrongKeyJson);
    // Opening with the wrong key does not throw; the handle reports itself as not valid, and the
    // error comes with the first call.
    EXPECT_FALSE(refused.impl()->isValid());
    try {
        refused.type("/x");
        FAIL() << "no error";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::error_code(EACCES, std::system_category()));
    }
}

TEST_F(GcsPeer, BucketCreateAndDestroy) {
    // Taken names end the creation at once as cancelled.
    try {
        bucket::create(name, standin->keyJson);
        FAIL() << "created twice";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
    }
    // Two objects are left in the bucket, so destroy() has to cope with one that is not empty.
    put("/a/b", "x");
    put("/c", "y");
    bucket::destroy(name, standin->keyJson);
    EXPECT_FALSE(bucket::open(name, standin->keyJson).impl()->isValid());
    // Deleting a missing bucket reports the failure instead of returning as if done.
    try {
        bucket::destroy(name, standin->keyJson);
        FAIL() << "no error";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_EQ(e.details().at("bucket"), name);
    }
    // Service trouble during creation is retried.
    standin->control({{"fail", 503}, {"count", 2}});
    // The first two attempts take the two 503 answers and the third creates the bucket.
    auto made = bucket::create(name + "-r", standin->keyJson);
    EXPECT_TRUE(made.impl()->isValid());
}

// Creation and deletion make one first attempt and at most 15 retries; the failure left after the
// last one is what the caller sees. The counts are pinned by the injected failures they consume:
// one request per creation attempt, a listing and a deletion per destruction attempt.
TEST_F(GcsPeer, BucketCallsRetryFifteenTimesThenGiveUp) {
    // Creation uses up 16 of the 17 failures. The one left over makes the first open below
    // invalid, and the second open finds the service working again.
    standin->control({{"fail", 503}, {"count", 17}});
    try {
        bucket::create(name + "-x", standin->keyJson);
        FAIL() << "created through 16 refusals";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Failed to create bucket");
    }
    EXPECT_FALSE(bucket::open(name, standin->keyJson).impl()->isValid()) << "the last refusal was not left";
    EXPECT_TRUE(bucket::open(name, standin->keyJson).impl()->isValid()) << "fewer than 16 attempts";

    // 16 attempts with two requests each use up all 32 failures. Had there been fewer attempts, a
    // leftover failure would make the open below invalid.
    standin->control({{"fail", 503}, {"count", 32}});
    try {
        bucket::destroy(name, standin->keyJson);
        FAIL() << "destroyed through 32 refusals";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.details().at("bucket"), name);
    }
    EXPECT_TRUE(bucket::open(name, standin->keyJson).impl()->isValid()) << "fewer than 16 attempts";

    // The last of 16 attempts gets through.
    standin->control({{"fail", 503}, {"count", 31}});
    // 15 attempts take 30 failures and the listing of the 16th takes the last, so its deletion
    // gets through. No objects were put in this bucket, so the failed listing leaves nothing
    // behind.
    bucket::destroy(name, standin->keyJson);
    EXPECT_FALSE(bucket::open(name, standin->keyJson).impl()->isValid());
}

TEST_F(GcsPeer, ListingFollowsPagesAndModelsDirectories) {
    ASSERT_TRUE(fs->createDirectory("/a"));
    put("/a/x/1", "one");
    put("/a/x/2", "two!");
    put("/a/y", "yy");
    auto root = fs->children("/");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, "a");
    EXPECT_EQ(root[0].status.type, FileType::directory);
    auto a = fs->children("/a");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].name, "x");
    EXPECT_EQ(a[0].status.type, FileType::directory);
    // 3 is the length of "one", the first object under x, not the 7 bytes of both.
    EXPECT_EQ(a[0].status.size, 3u);
    EXPECT_EQ(a[1].name, "y");
    EXPECT_EQ(a[1].status.type, FileType::regular);
    EXPECT_EQ(fs->type("/a"), FileType::directory);
    EXPECT_EQ(fs->type("/a/y"), FileType::regular);
    // Only createDirectory() leaves a marker. /a/x appears in the listing because objects lie
    // under it, yet asking for its type finds nothing.
    EXPECT_EQ(fs->type("/a/x"), FileType::not_found);  // no marker

    // With 3 entries a page, 20 objects need at least seven pages, so a listing that stopped early
    // would come up short.
    impl().pageSize = 3;
    for (int i = 0; i < 20; ++i) put("/many/" + std::to_string(100 + i), "z");
    EXPECT_EQ(fs->children("/many").size(), 20u);
    // The three objects and the marker of /a make four.
    EXPECT_EQ(fs->removeAll("/a"), 4u);
    EXPECT_EQ(fs->children("/").size(), 1u);
}

TEST_F(GcsPeer, FailuresAreNeverAbsence) {
    put("/k", "v");
    for (int status : {500, 403}) {
        standin->control({{"fail", status}, {"count", 1}});
        EXPECT_THROW(fs->children("/"), zorv::Error) << status;
        // Two failures are set here, so a second request inside type() would be refused as well.
        standin->control({{"fail", status}, {"count", 2}});
        try {
            fs->type("/k");
            FAIL() << "no error";
        } catch (zorv::Error const& e) {
            // ENOENT would make a refused call look like a missing object.
            EXPECT_NE(e.code(), std::error_code(ENOENT, std::system_category())) << status;
        }
    }
}

TEST_F(GcsPeer, GenerationPreconditions) {
    auto f = fs->open("/obj", static_cast<Flags>(7), -1);
    f.write(0, WriteSpan("first", 5));
    f.close();
    int64_t g1 = f.generation();
    EXPECT_GT(g1, 0);

    // With flags 7 the open and the write both succeed on an existing object; the refusal comes
    // only in close(), when the object would be put in place.
    auto again = fs->open("/obj", static_cast<Flags>(7), -1);
    again.write(0, WriteSpan("other", 5));
    try {
        again.close();
        FAIL() << "replaced an existing object";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::PRECONDITION_NOT_MET));
        EXPECT_EQ(e.systemCode(), std::error_code(EINVAL, std::system_category()));
        EXPECT_EQ(e.details().at("bucket"), name);
    }

    // The last argument is the generation to be replaced. It matches g1 here and moves the object
    // to g2, so the next writer, which still names g1, must fail.
    auto replace = fs->open("/obj", static_cast<Flags>(15), g1);
    replace.write(0, WriteSpan("second", 6));
    replace.close();
    int64_t g2 = replace.generation();
    EXPECT_NE(g1, g2);
    auto stale = fs->open("/obj", static_cast<Flags>(15), g1);
    stale.write(0, WriteSpan("third", 5));
    EXPECT_THROW(stale.close(), zorv::Error);

    // A generation that does not match gives false, not an exception, and leaves the object in
    // place: 0 and g1 fail, and g2 then still finds it.
    EXPECT_FALSE(fs->removeIf("/obj", 0));
    EXPECT_FALSE(fs->removeIf("/obj", g1));
    EXPECT_TRUE(fs->removeIf("/obj", g2));
    EXPECT_FALSE(fs->remove("/obj"));
}

TEST_F(GcsPeer, ResumableUploadsAndReads) {
    constexpr size_t Window = 8 << 20;
    // The sizes are exactly one 8 MiB window, one byte more, and two windows with a remainder, to
    // cover both sides of the window boundary.
    for (size_t size : {Window, Window + 1, 2 * Window + 12345}) {
        std::string data(size, '\0');
        // The size shifts the sequence, so bytes left from the previous object at the same path
        // would not match.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) % 251);
        put("/big", data);
        auto r = fs->open("/big");
        EXPECT_EQ(r.size(), static_cast<int64_t>(size));
        EXPECT_EQ(r.read(), data);
        std::string back(size, '\0');
        // Two adjacent ranges that cover the object; for an odd size the second takes the extra
        // byte.
        ReadRequests list{{0, ReadSpan(back.data(), size / 2)}, {static_cast<int64_t>(size / 2),
                                                                 ReadSpan(back.data() + size / 2, size - size / 2)}};
        EXPECT_EQ(r.read(list), static_cast<int>(size));
        EXPECT_EQ(back, data);
        // A range past the end gives the bytes that exist.
        std::string tail(100, 'q');
        EXPECT_EQ(r.read(static_cast<int64_t>(size) - 10, ReadSpan(tail.data(), tail.size())), 10);
        EXPECT_EQ(tail.substr(0, 10), data.substr(size - 10));
    }
    EXPECT_EQ(standin->openUploads(), 0u);

    // A writer dropped after a resumable upload began deletes the upload.
    {
        std::string data(Window + 5, 'w');
        auto w = fs->open("/dropped", static_cast<Flags>(15), -1);
        // Fills one window exactly; the 5 bytes that follow go beyond it, and by then an upload
        // must be open. The writer then leaves scope without close().
        w.write(0, WriteSpan(data.data(), Window));
        w.write(static_cast<int64_t>(Window), WriteSpan(data.data(), 5));
        EXPECT_GT(standin->openUploads(), 0u);
    }
    EXPECT_EQ(standin->openUploads(), 0u);
    EXPECT_EQ(fs->type("/dropped"), FileType::not_found);
}

TEST_F(GcsPeer, NearbyListReadsFillEachBufferWithItsOwnRange) { vfs::test::expectNearbyListReadsFillTheirOwnRanges(*fs); }

TEST_F(GcsPeer, ReadersArePinnedToTheirGeneration) {
    put("/p", "version one");
    auto r = fs->open("/p");
    char buffer[7];
    // Both versions begin with the same seven letters, so the bytes could not reveal a
    // replacement; the error has to.
    EXPECT_EQ(r.read(0, ReadSpan(buffer, 7)), 7);
    put("/p", "version two");
    try {
        r.read(0, ReadSpan(buffer, 7));
        FAIL() << "read a replaced object";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.systemCode(), std::error_code(EINVAL, std::system_category()));
    }
    // The whole-file read on the same handle returns the new content, although the ranged read
    // just failed.
    EXPECT_EQ(r.read(), "version two");

    auto gone = fs->open("/p");
    EXPECT_EQ(gone.read(0, ReadSpan(buffer, 7)), 7);
    ASSERT_TRUE(fs->remove("/p"));
    try {
        gone.read(0, ReadSpan(buffer, 7));
        FAIL() << "read a deleted object";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::GCS_FILE_LOST));
    }
    // Opening an object that does not exist succeeds; the failure appears once its size is asked
    // for.
    auto missing = open(name, "never", impl().credentials);
    EXPECT_THROW(missing.size(), zorv::Error);
}

TEST_F(GcsPeer, SilentServiceFailsWithinTheTimeouts) {
    Settings s = settings();
    s.stallTimeoutMs = 300;
    setSettings(s);
    // Opened after the shorter timeout is set and before the hold begins, so only the type() call
    // meets the silent service.
    auto quick = bucket::open(name, standin->keyJson);
    standin->control({{"hold_ms", 10000}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(quick.type("/x"), zorv::Error);
    // The hold lasts 10 seconds, so a call that waited for the answer would miss this limit, while
    // the 300 ms timeout leaves ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    standin->control({{"reset", true}});
}

}  // namespace
}  // namespace vfs::google
