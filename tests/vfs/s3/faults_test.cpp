// What only a recording store shows: how windows become parts and in what order they are
// completed, at most four parts in flight per writer, the destructor waiting for running parts
// before the abort, failed parts, retried and unretried statuses, and a silent peer.
#include <gtest/gtest.h>

#include <algorithm>

#include "errors.pb.h"
#include "fakestore.h"
#include "os/errors/categories.h"
#include "s3rver.h"

namespace vfs::s3 {
namespace {

using test::FakeStore;
constexpr int64_t MiB = 1 << 20;

// Gives each test its own store. The client settings outlive a test, so they are saved in SetUp()
// and put back in TearDown(), which runs even when an ASSERT ended the test early.
class S3Faults : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        aimAt(store);
    }
    void TearDown() override { setSettings(saved_); }

    void aimAt(FakeStore const& target, long requestTimeoutMs = 20000) {
        // Starts from default settings, not the saved ones, so the number of attempts is the
        // default of three that the tests count on. The short retry delay keeps those attempts
        // quick. Call this before open(), as the tests here do.
        Settings s;
        s.testEndpoint = target.endpoint();
        s.testKey = "FAKE01";
        s.retryBaseDelayMs = 5;
        s.connectTimeoutMs = 2000;
        s.requestTimeoutMs = requestTimeoutMs;
        setSettings(s);
    }

    // The bucket is "fake", which is why the expected targets start with "/fake/".
    FileSystem open() { return bucket::open(bucket::LOCALHOST, "", zorv::secure_string(), "", "fake"); }

    static void writeAll(File const& file, std::string const& data) {
        // Writes in pieces of 1 MiB, so a window of 8 MiB is filled by several calls. Empty data
        // makes no call to write() at all, which leaves the object to close().
        for (size_t at = 0; at < data.size(); at += 1 << 20) {
            size_t n = std::min<size_t>(1 << 20, data.size() - at);
            file.write(static_cast<int64_t>(at), WriteSpan(data.data() + at, n));
        }
    }

    // Lists part uploads in order of arrival. A retried part appears once for each attempt.
    std::vector<FakeStore::Seen> parts() const {
        std::vector<FakeStore::Seen> out;
        for (auto const& s : store.seen())
            if (s.method == "PUT" && s.target.find("partNumber=") != std::string::npos) out.push_back(s);
        return out;
    }

    FakeStore store;

private:
    Settings saved_;
};

TEST_F(S3Faults, WindowsBecomePartsCompletedInOrder) {
    struct Row {
        int64_t size;
        std::vector<size_t> parts;  // empty: one PutObject
    };
    // The rows stand on both sides of the boundary: exactly 8 MiB is still one put, while one byte
    // more makes two parts, of 8 MiB and of 1 byte. 20 MiB divides into 8, 8 and 4.
    for (auto const& row : std::vector<Row>{{0, {}},
                                            {8 * MiB, {}},
                                            {8 * MiB + 1, {8 * MiB, 1}},
                                            {20 * MiB, {8 * MiB, 8 * MiB, 4 * MiB}}}) {
        SCOPED_TRACE(row.size);
        // A new store for each row starts with empty records. Declared before fs and file, it is
        // destroyed after them, so it is still there when the writer's destructor runs.
        FakeStore fresh;
        aimAt(fresh);
        auto fs = open();
        auto file = fs.open("/dir/obj", static_cast<Flags>(15));
        writeAll(file, test::pattern(static_cast<size_t>(row.size), 5));
        file.close();

        std::vector<FakeStore::Seen> puts, parts, completes;
        for (auto const& s : fresh.seen()) {
            // Parts are PUT requests too, so they must be told apart first; what the second branch
            // gets are whole-object puts.
            if (s.method == "PUT" && s.target.find("partNumber=") != std::string::npos) parts.push_back(s);
            else if (s.method == "PUT") puts.push_back(s);
            else if (s.method == "POST" && s.target.find("uploadId=") != std::string::npos) completes.push_back(s);
        }
        if (row.parts.empty()) {
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(puts[0].target, "/fake/dir/obj");
            EXPECT_EQ(puts[0].bodySize, static_cast<size_t>(row.size));
            EXPECT_TRUE(puts[0].md5.empty()) << "no digest on a single put";
            EXPECT_TRUE(parts.empty());
            continue;
        }
        EXPECT_TRUE(puts.empty());
        ASSERT_EQ(parts.size(), row.parts.size());
        // Parts run concurrently and may arrive in any order.
        std::sort(parts.begin(), parts.end(), [](auto const& a, auto const& b) {
            // partNumber is the first parameter, so the number follows the first '='. It is
            // compared as a number, since as text 10 would come before 2.
            return std::stoi(a.target.substr(a.target.find('=') + 1)) < std::stoi(b.target.substr(b.target.find('=') + 1));
        });
        std::string expectedComplete = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].target, "/fake/dir/obj?partNumber=" + std::to_string(i + 1) + "&uploadId=U-1");
            EXPECT_EQ(parts[i].bodySize, row.parts[i]);
            // The store computed bodyMd5 from the bytes it received, so this checks that the
            // digest fits the data and not merely that one was sent.
            EXPECT_EQ(parts[i].md5, parts[i].bodyMd5) << "Content-MD5 of part " << i + 1;
            // The store's ETags include their quotes, which must come back unchanged but escaped
            // as XML.
            expectedComplete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>&quot;etag-" +
                                std::to_string(i + 1) + "&quot;</ETag></Part>";
        }
        ASSERT_EQ(completes.size(), 1u);
        // Comparing the whole text also fixes the order: parts must be named by ascending number,
        // whatever order they arrived in.
        EXPECT_EQ(completes[0].body, expectedComplete + "</CompleteMultipartUpload>");
        for (auto const& s : fresh.seen()) EXPECT_NE(s.method, "DELETE") << "a completed upload is not aborted";
    }
}

TEST_F(S3Faults, AtMostFourPartsRunAtOnce) {
    // Long enough that four parts are surely started before the first one ends.
    store.holdMs = 1000;
    auto fs = open();
    auto file = fs.open("/big", static_cast<Flags>(15));
    // 56 MiB makes exactly seven windows, more than the four that may run, so the writer has to
    // wait for a free place. An exact maximum of 4 catches a limit that is too low as well as one
    // too high.
    writeAll(file, test::pattern(static_cast<size_t>(7 * 8 * MiB), 6));
    file.close();
    EXPECT_EQ(parts().size(), 7u);
    EXPECT_EQ(store.maxPartsInFlight(), 4);
}

TEST_F(S3Faults, ADroppedWriterWaitsForRunningPartsThenAborts) {
    store.holdMs = 500;
    auto fs = open();
    {
        auto file = fs.open("/dropped", static_cast<Flags>(15));
        // Three full windows go out as parts while writing; the one byte left over is dropped with
        // the writer, so three parts are seen and not four. The block ends without close(), which
        // leaves the cleaning up to the destructor.
        writeAll(file, test::pattern(static_cast<size_t>(3 * 8 * MiB + 1), 7));
    }
    EXPECT_EQ(parts().size(), 3u);
    EXPECT_EQ(store.inFlightAtAbort(), 0) << "the abort overtook running parts";
    auto seen = store.seen();
    ASSERT_FALSE(seen.empty());
    // The abort must come last: a part arriving after it, or a completion, would stand here
    // instead.
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().target, "/fake/dropped?uploadId=U-1");
}

TEST_F(S3Faults, AFailedPartFailsCloseNamingTheObjectAndTheUploadIsAborted) {
    store.partStatus = 500;
    auto fs = open();
    {
        // The block ends the writer's life, so by the time the requests are counted its destructor
        // has run and the abort has been sent.
        auto file = fs.open("/failing", static_cast<Flags>(15));
        // 9 MiB makes a full part of 8 MiB and a last one of 1 MiB.
        writeAll(file, test::pattern(static_cast<size_t>(9 * MiB), 8));
        try {
            file.close();
            ADD_FAILURE() << "close succeeded";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR));
            EXPECT_EQ(e.systemCode(), std::error_code(500, zorv::http::errorCategory()));
            EXPECT_EQ(e.details().at("path"), "failing");
            EXPECT_EQ(e.details().at("bucket"), "fake");
            // This is the Message of the error body the store sent, so the server's own
            // explanation reaches the caller.
            EXPECT_EQ(e.details().at("why"), "fake failure");
        }
    }
    // Part 1 failed three times (the default attempts), part 2 likewise; then the abort.
    EXPECT_EQ(parts().size(), 6u);
    // partStatus affects part uploads alone, so the abort itself is answered normally.
    EXPECT_EQ(store.seen().back().method, "DELETE");
}

// 5xx and 429 are tried again with back-off, other answers are not.
TEST_F(S3Faults, RetriedStatusesAndTheirAttempts) {
    auto fs = open();
    for (auto [status, attempts] : std::vector<std::pair<int, size_t>>{{500, 3}, {503, 3}, {429, 3}, {403, 1}, {400, 1}}) {
        SCOPED_TRACE(status);
        // The store is shared by the rows and open() has already sent a request, so attempts are
        // counted from here.
        size_t before = store.seen().size();
        store.allStatus = status;
        try {
            fs.children("/");
            ADD_FAILURE() << "listing succeeded";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR));
            EXPECT_EQ(e.systemCode(), std::error_code(status, zorv::http::errorCategory()));
            // Code from the store's error body; the request id below comes from its
            // x-amz-request-id header.
            EXPECT_EQ(e.details().at("exception_name"), "Fake");
            EXPECT_EQ(e.details().at("request_id"), "fake-1");
        }
        EXPECT_EQ(store.seen().size() - before, attempts);
        store.allStatus = 0;
    }
}

// A list read goes as ranges of at most 8 MiB: requests side by side (gaps up to 256 KiB) are
// gathered into ranges of up to half the call's bytes (1 MiB at least), fetched at once; a long
// request is cut, and a list of one element goes whole.
TEST_F(S3Faults, ListReadsGoAsRangesOfUpToEightMiB) {
    constexpr int64_t KiB = 1024;
    struct Row {
        char const* what;
        // Left empty in the first row, which stands for sixteen pieces of 1 MiB filled in by the
        // loop below.
        std::vector<std::pair<int64_t, int64_t>> requests;  // offset, length
        std::vector<std::pair<int64_t, int64_t>> ranges;    // first, last byte
    };
    // Half the call's bytes sets the size. Four pieces of 1 MiB allow 2 MiB a range, so they pair
    // up; three allow 1.5 MiB, and as two pieces would exceed that, each goes alone. The small
    // blocks total 12 KiB, so the minimum of 1 MiB applies; their gaps are 96 and 196 KiB, and one
    // range covers them. 1020 KiB between blocks is too much, so they stay apart. 20 MiB is cut
    // only when another request is in the list.
    std::vector<Row> const rows{
        {"sixteen pieces of 1 MiB side by side", {}, {{0, 8 * MiB - 1}, {8 * MiB, 16 * MiB - 1}}},
        {"four pieces of 1 MiB side by side",
         {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}},
         {{0, 2 * MiB - 1}, {2 * MiB, 4 * MiB - 1}}},
        {"three pieces of 1 MiB side by side", {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}},
         {{0, MiB - 1}, {MiB, 2 * MiB - 1}, {2 * MiB, 3 * MiB - 1}}},
        {"pieces of 1.5, 0.5, 1 and 1 MiB", {{0, 3 * MiB / 2}, {3 * MiB / 2, MiB / 2}, {2 * MiB, MiB}, {3 * MiB, MiB}},
         {{0, 2 * MiB - 1}, {2 * MiB, 4 * MiB - 1}}},
        {"two buffers of 3 MiB apart", {{0, 3 * MiB}, {10 * MiB, 3 * MiB}}, {{0, 3 * MiB - 1}, {10 * MiB, 13 * MiB - 1}}},
        {"small blocks with short gaps", {{0, 4 * KiB}, {100 * KiB, 4 * KiB}, {300 * KiB, 4 * KiB}}, {{0, 304 * KiB - 1}}},
        {"a gap of more than 256 KiB", {{0, 4 * KiB}, {MiB, 4 * KiB}}, {{0, 4 * KiB - 1}, {MiB, MiB + 4 * KiB - 1}}},
        {"one element of 20 MiB", {{0, 20 * MiB}}, {{0, 20 * MiB - 1}}},
        {"20 MiB beside a small block far off",
         {{0, 20 * MiB}, {30 * MiB, KiB}},
         {{0, 8 * MiB - 1}, {8 * MiB, 12 * MiB - 1}, {12 * MiB, 20 * MiB - 1}, {30 * MiB, 30 * MiB + KiB - 1}}},
    };
    auto fs = open();
    auto reader = fs.open("/any");
    // Copied, not referenced, because rows is const and the first row's requests are filled in
    // here.
    for (auto row : rows) {
        if (row.requests.empty())
            for (int i = 0; i < 16; ++i) row.requests.emplace_back(i * MiB, MiB);
        std::vector<std::string> buffers;
        ReadRequests list;
        // All buffers are made before any span is taken, because a growing vector may move its
        // strings and leave the spans pointing at the old place.
        for (auto const& [at, length] : row.requests) buffers.emplace_back(static_cast<size_t>(length), '\0');
        for (size_t i = 0; i < row.requests.size(); ++i)
            list.emplace_back(row.requests[i].first, ReadSpan(buffers[i].data(), buffers[i].size()));
        size_t const before = store.seen().size();
        // The store answers with no data, so only the ranges asked for are checked, not what was
        // read.
        reader.read(list);
        std::vector<std::string> sent, wanted;
        auto const seen = store.seen();
        for (size_t i = before; i < seen.size(); ++i)
            if (seen[i].method == "GET") sent.push_back(seen[i].range);
        for (auto const& [first, last] : row.ranges)
            wanted.push_back("bytes=" + std::to_string(first) + "-" + std::to_string(last));
        // Ranges are fetched side by side and may arrive in any order. Sorting both lists as text
        // puts equal sets in equal order, even though it is not the numeric order.
        std::sort(sent.begin(), sent.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(sent, wanted) << row.what;
    }
}

// One range of a list read failing fails the call with that range's answer and offset, not a
// short count: the other ranges of the call are read beside it.
TEST_F(S3Faults, AFailedRangeOfAListReadFailsTheCall) {
    // Four pieces of 1 MiB go as two ranges, as in the table above, and this names the second:
    // "bytes=2097152-4194303". The text must match what the reader sends, so a change to the
    // gathering rule has to be made here too.
    store.failRange("bytes=" + std::to_string(2 * MiB) + "-" + std::to_string(4 * MiB - 1), 403);
    auto fs = open();
    auto reader = fs.open("/any");
    std::string buffer(static_cast<size_t>(4 * MiB), '\0');
    ReadRequests list;
    for (int64_t i = 0; i < 4; ++i)
        list.emplace_back(i * MiB, ReadSpan(buffer.data() + i * MiB, static_cast<size_t>(MiB)));
    try {
        reader.read(list);
        ADD_FAILURE() << "a list read with a failed range succeeded";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR));
        EXPECT_EQ(e.systemCode(), std::error_code(403, zorv::http::errorCategory()));
        auto const offset = e.details().find("offset");
        ASSERT_NE(offset, e.details().end());
        // The offset is that of the failed range, not the start of the call, which would be 0.
        EXPECT_EQ(offset->second, std::to_string(2 * MiB));
    }
    std::vector<std::string> ranges;
    for (auto const& seen : store.seen())
        if (seen.method == "GET") ranges.push_back(seen.range);
    // One request for each range: 403 is not tried again, and the range that succeeded is not read
    // twice.
    EXPECT_EQ(ranges.size(), 2u);
}

TEST_F(S3Faults, SequentialRequestsShareOneConnection) {
    auto fs = open();
    // Twenty removals and the one request sent by open() make the 21 below. The store keeps a
    // connection open between requests, so a second connection could only come from the client.
    for (int i = 0; i < 20; ++i) fs.remove("/k" + std::to_string(i));
    EXPECT_EQ(store.seen().size(), 21u);
    EXPECT_EQ(store.connections(), 1u);
}

// A peer that accepts and never answers fails the call within the time-outs.
TEST_F(S3Faults, ASilentPeerFailsTheCall) {
    FakeStore silent(true);
    // One second instead of the default 20, because the test has to wait for the whole time-out.
    aimAt(silent, 1000);
    try {
        // open() already sends a request, so the failure appears here. Connecting succeeds, since
        // the kernel completes the handshake for a listening socket; it is the answer that does
        // not come.
        open();
        ADD_FAILURE() << "opened on a silent peer";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR));
        EXPECT_EQ(e.systemCode(), std::error_code(-1, zorv::http::errorCategory()));
        // 28 is curl's code for a time-out, which tells this case from a refused connection, where
        // the system code gives no HTTP status either.
        EXPECT_NE(std::string(e.what()).find("curlCode: 28"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vfs::s3
