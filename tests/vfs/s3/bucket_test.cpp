// A bucket on s3rver as a file system: opening, directories and markers, listings across
// pages, removal, and failures that must never pass for absence.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "errors.pb.h"
#include "os/errors/capture.h"
#include "os/errors/categories.h"
#include "s3rver.h"

namespace vfs::s3 {
namespace {

using test::S3Test;

// Writes the whole content in one call at offset 0. close() is called explicitly because a failed
// upload is reported there, as the fault tests show for a failed part.
void put(FileSystem const& fs, Path const& path, std::string const& content) {
    auto file = fs.open(path, static_cast<Flags>(15));
    file.write(0, WriteSpan(content.data(), content.size()));
    file.close();
}

// Directories get a trailing slash, so a directory "a" reads as "a/" and cannot pass for a file of
// that name. The set drops order and duplicates, so a caller who cares about duplicates compares
// its size with that of the listing.
std::set<std::string> names(std::vector<Child> const& children) {
    std::set<std::string> out;
    for (auto const& c : children) out.insert(c.name + (c.status.type == FileType::directory ? "/" : ""));
    return out;
}

std::error_code proto(zorv::proto::errc code) { return zorv::proto::make_error_code(code); }
// Takes -1 as well as real statuses: the tests expect http(-1) when no HTTP answer came at all.
std::error_code http(int status) { return std::error_code(status, zorv::http::errorCategory()); }

TEST_F(S3Test, OpenNamesTheBucketAndTellsMissingFromRefused) {
    FileSystem fs = open();
    EXPECT_EQ(fs.type(), FileSystemKind::S3);
    EXPECT_EQ(fs.category(), 1);
    EXPECT_TRUE(fs.isCloud());

    // open() takes the bucket from this fixture member, so changing it is enough to aim at another
    // bucket.
    bucketName = "no-such-bucket";
    try {
        open();
        // ADD_FAILURE records the failure and goes on. Without it, a call that does not throw
        // would skip the handler and the test would pass unchecked.
        ADD_FAILURE() << "opened a missing bucket";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::OBJECT_NOT_FOUND));
        EXPECT_EQ(e.systemCode(), http(404));
        EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_INFO);
        EXPECT_EQ(e.details().at("bucket"), "no-such-bucket");
    }

    // A key the server does not know: refused, and the key appears nowhere.
    bucketName = "zorv-test";
    // The server's own settings are taken and only the key is changed, so the endpoint still works
    // and the refusal can come from nothing but the key.
    auto s = server.settings();
    s.testKey = "WRONG7";
    setSettings(s);
    // Set up before open(), so that lines logged while the call fails are captured too, not only
    // those of e.log() below.
    zorv::test::Capture capture;
    try {
        open();
        ADD_FAILURE() << "opened with a wrong key";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR));
        EXPECT_EQ(e.systemCode(), http(403));
        std::ostringstream text;
        text << e;
        e.log("open failed");
        for (auto const& line : capture.lines()) EXPECT_EQ(line.text.find("WRONG7"), std::string::npos) << line.text;
        // The key id is public; the secret must not show. Both are the same text here, so
        // neither may appear.
        EXPECT_EQ(text.str().find("WRONG7"), std::string::npos) << text.str();
    }
}

TEST_F(S3Test, DirectoriesAreMarkersAndListingsShowOneLevel) {
    FileSystem fs = open();
    put(fs, "/a/b/c", "abc");
    put(fs, "/top", "12345");

    // put() wrote only the key "a/b/c", so "/a" exists as a prefix and not as an object. The
    // listing derives "a/" from the prefix, while type("/a") below looks for a marker and finds
    // none.
    EXPECT_EQ(names(fs.children("/")), (std::set<std::string>{"a/", "top"}));
    EXPECT_EQ(names(fs.children("/a")), (std::set<std::string>{"b/"}));
    EXPECT_EQ(fs.type("/top"), FileType::regular);
    EXPECT_EQ(fs.type("/a"), FileType::not_found) << "no marker yet";

    ASSERT_TRUE(fs.createDirectories("/x/y"));
    // Markers are looked up through the container, which reports them as regular objects. Every
    // level gets one, the root included: creating "/x/y" yields three.
    auto& c = container(fs);
    for (auto const& marker : {"$$$.$$$", "x/$$$.$$$", "x/y/$$$.$$$"}) EXPECT_EQ(c.type(marker), FileType::regular) << marker;
    EXPECT_EQ(fs.type("/x/y"), FileType::directory);
    EXPECT_TRUE(fs.children("/x/y").empty()) << "a marker is never a child";
    EXPECT_EQ(names(fs.children("/x")), (std::set<std::string>{"y/"}));

    auto top = fs.children("/");
    auto it = std::find_if(top.begin(), top.end(), [](auto const& ch) { return ch.name == "top"; });
    ASSERT_NE(it, top.end());
    EXPECT_EQ(it->status.size, 5u);
    ASSERT_TRUE(it->status.lastWriteTime);
    // The difference is taken as an absolute value because the server's time may be slightly ahead
    // of or behind the local clock. A conversion with the wrong epoch would miss the ten minutes
    // by far.
    auto age = std::chrono::file_clock::now() - fs.lastWriteTime("/top");
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));

    // Removing the directory deletes its marker, and with no marker left the type falls back to
    // not_found.
    EXPECT_TRUE(fs.removeDirectory("/x/y"));
    EXPECT_EQ(fs.type("/x/y"), FileType::not_found);
    EXPECT_TRUE(fs.remove("/top"));
    EXPECT_TRUE(fs.remove("/top")) << "S3 confirms deleting an absent key";
    EXPECT_EQ(fs.type("/top"), FileType::not_found);

    // Only read and create-or-replace are served.
    EXPECT_FALSE(c.checkFlags(static_cast<Flags>(3)));
    try {
        c.open("/a/b/c", static_cast<Flags>(3), -1);
        ADD_FAILURE() << "opened with flags 3";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(e.what(), "Invalid flags for vfs::s3::open");
        // Errors name the object by its key, without the leading slash of the path.
        EXPECT_EQ(e.details().at("object"), "a/b/c");
        EXPECT_EQ(e.details().at("name"), bucketName);
    }
}

// More keys than one listing page holds: every key is listed, removed and counted.
TEST_F(S3Test, ListingsAndRemovalFollowContinuationTokens) {
    FileSystem fs = open();
    auto client = clientWithKey(test::S3rverKey);
    // S3 returns at most 1000 keys in a listing page, so 2500 keys need at least three pages.
    int const count = 2500;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go out of
        // scope.
        writers.emplace_back([&, t] {
            auto empty = std::make_shared<std::string const>("x");
            // Each thread takes every eighth key from its own start, so no key is written twice:
            // thread 3 writes 3, 11, 19 and so on up to 2499.
            for (int i = t; i < count; i += 8) {
                char key[32];
                std::snprintf(key, sizeof key, "many/k%05d", i);
                // Failures are only counted here and asserted after the join, since an ASSERT
                // inside a thread would return from that lambda alone and not stop the test.
                if (!client.PutObject({bucketName, key, empty, {}}).IsSuccess()) ++failed;
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failed, 0);
    // Lies outside "many/", so it must survive the removeAll() below.
    put(fs, "/other", "kept");

    auto listed = fs.children("/many");
    EXPECT_EQ(listed.size(), static_cast<size_t>(count));
    // The set removes duplicates, so an equal size proves that no key was listed twice where one
    // page ends and the next begins.
    EXPECT_EQ(names(listed).size(), static_cast<size_t>(count));

    // Small pages give the same answer.
    container(fs).pageSize = 300;
    EXPECT_EQ(fs.children("/many").size(), static_cast<size_t>(count));

    // Runs with the small page size still set, so removal crosses pages as well. The count is
    // exactly 2500 because the keys were put directly and no marker lies among them.
    EXPECT_EQ(fs.removeAll("/many"), static_cast<uint64_t>(count));
    EXPECT_TRUE(fs.children("/many").empty());
    EXPECT_EQ(fs.type("/other"), FileType::regular);
}

// A refusal (403) or an unreachable server is a failure with its status, never "absent":
// otherwise a probe could take a repository for an empty bucket and write over its header.
TEST_F(S3Test, FailuresOtherThanNotFoundAreStorageErrors) {
    FileSystem fs = open();
    put(fs, "/obj", "data");
    // A second container on the same bucket with its own client: calls through it are refused
    // while fs keeps working with the right key.
    detail::S3Container refused(bucketName, clientWithKey("WRONG7"));

    // Runs the call, requires it to throw and checks both codes. The trace names the call, since
    // all failures are reported from the same lines.
    auto expectStorageError = [](auto&& call, std::string const& what, int status) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR)) << e.what();
            EXPECT_EQ(e.systemCode(), http(status));
        }
    };
    expectStorageError([&] { refused.children("/"); }, "children", 403);
    expectStorageError([&] { refused.removeAll("/"); }, "removeAll", 403);
    expectStorageError([&] { refused.type("/obj"); }, "type of a present object", 403);
    expectStorageError([&] { refused.type("/none"); }, "type of an absent object", 403);
    expectStorageError([&] { refused.lastWriteTime("/obj"); }, "lastWriteTime", 403);
    expectStorageError([&] { refused.open("/obj", Read, -1); }, "reader", 403);

    // Only 404 reads as absence.
    try {
        fs.open("/none");
        ADD_FAILURE() << "opened a missing object";
    } catch (zorv::Error const& e) {
        // Absence on open has its own standard code, not STORAGE_IO_ERROR, so a caller can tell it
        // from a refusal by the code alone.
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        EXPECT_EQ(e.details().at("name"), "none");
        EXPECT_EQ(e.details().at("bucket"), bucketName);
    }
    EXPECT_EQ(fs.type("/none"), FileType::not_found);

    // Opened while the server still runs, so that the failure below comes from size() and not from
    // open().
    auto reader = fs.open("/obj");
    auto settings = server.settings();
    server.stop();
    expectStorageError([&] { reader.size(); }, "size with the server gone", -1);
    expectStorageError([&] { fs.children("/"); }, "children with the server gone", -1);
}

}  // namespace
}  // namespace vfs::s3
