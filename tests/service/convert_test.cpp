// Conversions through the Convert service on a loopback server: ranges of a file source, zbk
// images in and out with the MD5 of every file, a bucket repository on the cloud storage
// stand-in, the error paths, List with its secrets masked, and CancelAll. The hashed source
// files on their own, the one failed-read case included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

// Before anything declares vfs::google, which the image header would take for ::google.
#include "storage/vfs/backend/image.h"

#include "../vfs/google/gcsstandin.h"
#include "../vfs/helpers.h"
#include "../vfs/zbk/testheader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "client/storage/testserver.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/crypto/storageencryption.h"
#include "common/proto/secrets.h"
#include "convert.grpc.pb.h"
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/channel_arguments.h>
#include "errors.pb.h"
#include "os/crypto/hasher.h"
#include "service/convert/convert.h"
#include "service/convert/hasher.h"
#include "service/convert/service.h"
#include "service/loopback.h"
#include "storage/backend/backend.h"
#include "tempdir.h"
#include "vfs/google/google.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/imagewriter.h"

namespace zorv {
namespace {

namespace pc = proto::convert;
constexpr long MiB = 1 << 20;
using vfs::zbk::detail::Header;
using vfs::zbk::test::header;

// A xorshift generator, so the same size and seed give the same bytes on each run, and a test can
// rebuild what it wrote. The state must not start at zero, where xorshift would stay; the added 1
// gives seed 0 a start of 1. The output hardly compresses, unlike that of `text`.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Compressible filler for images whose chunks should shrink. The phrase has 42 characters without
// its terminating null, hence the `- 1`. With seed 1, byte 0 takes index 1 and byte 1 takes index
// 8; `i / 97` moves the pattern on by one after each 97 bytes, so byte 97 takes 681 % 42 = 9.
std::string text(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    static char const words[] = "convert every volume to an image and back ";
    for (size_t i = 0; i < n; ++i) s[i] = words[(i * 7 + seed + i / 97) % (sizeof(words) - 1)];
    return s;
}

// A file that cannot be opened reads as an empty string, without an exception. Tests that need to
// tell an absent file from an empty one therefore ask `std::filesystem::exists` instead.
std::string fileBytes(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The stream is a temporary, closed at the end of the
// statement, so the bytes can be read by the service as soon as this returns.
void writeFile(std::filesystem::path const& p, std::string const& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Goes through `convert::upperHex`, the same spelling the service's checksums are compared in, so
// a difference in a test is one of bytes and not of letter case.
std::string md5Hex(std::string const& bytes) {
    MD5Hash h;
    h.update(gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(bytes.data()), bytes.size()));
    return convert::upperHex(h.digest());
}

// A zbk image file of the pieces, through the writer.
void writeImage(std::filesystem::path const& p, Header const& h, std::vector<std::pair<long, std::string>> const& pieces,
                std::string const& password = "") {
    // The default password is empty, which is what tests without encryption rely on when they
    // later open the image with a default `secure_string()`.
    vfs::zbk::Writer w(vfs::local::open(p, vfs::Read | vfs::Write | vfs::Exclusive),
                       secure_string(password.begin(), password.end()), h, vfs::zbk::detail::defaultExtension(), {});
    // Pieces go in as listed, at their offsets in the volume; the callers list them in rising
    // order. Whatever lies between two pieces is not written at all, which is how the tests get
    // images with holes and incrementals that cover a small part of the volume.
    for (auto const& [at, bytes] : pieces) w.write(at, std::span<char const>(bytes.data(), bytes.size()));
    w.close();
}

// Several paths make a chain, listed from the full image to the newest incremental. As a
// destination the service takes a single path, and `RefusedDestinations` passes two to see that
// refused.
proto::vfs::Target zbkTarget(std::vector<std::string> const& paths, std::string const& password = "") {
    proto::vfs::Target t;
    for (auto const& p : paths) t.mutable_zbk()->add_paths(p);
    t.mutable_zbk()->set_password(password);
    return t;
}

proto::vfs::Target fileTarget(std::filesystem::path const& p) {
    proto::vfs::Target t;
    t.set_file(p.string());
    return t;
}

// Reads the whole volume in one call. The buffer starts as 0x5A rather than zero, so a hole that
// the read leaves untouched shows up as a mismatch instead of passing for zeros. A short read
// shortens the result, and a negative count gives an empty string, so the size check catches both.
std::string readVolume(vfs::File const& f) {
    std::string out(static_cast<size_t>(f.impl()->size()), '\x5A');
    int n = f.read(0, std::span<char>(out.data(), out.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// What one call to the service gave back: the streamed messages in order and the final status.
// `last()` needs at least one message, so tests look at the status or the message count before
// using it; a refused request leaves `messages` empty.
struct Outcome {
    grpc::Status status;
    std::vector<pc::ConvertResponse> messages;
    pc::ConvertResponse const& last() const { return messages.back(); }
};

class ConvertService : public ::testing::Test {
protected:
    // Runs one conversion to its end. The stream is drained before `Finish`, because the status of
    // a server-streaming call comes after its last message. It blocks without a deadline; tests
    // that expect a possible hang or a cancel make the call themselves.
    Outcome convert(pc::ConvertRequest const& request) {
        auto stub = pc::Convert::NewStub(server.channel());
        grpc::ClientContext context;
        auto stream = stub->Convert(&context, request);
        Outcome out;
        pc::ConvertResponse r;
        while (stream->Read(&r)) out.messages.push_back(r);
        out.status = stream->Finish();
        return out;
    }
    // Offset and length stay at 0, which converts the source from its start to its end;
    // `FileRangesLandShiftedDown` sets them afterwards.
    pc::ConvertRequest request(proto::vfs::Target const& source, proto::vfs::Target const& destination) {
        pc::ConvertRequest r;
        *r.mutable_source() = source;
        *r.mutable_destination() = destination;
        return r;
    }

    // Declaration order matters here: members are destroyed in reverse, so the server goes first,
    // then the service it points to, and the directory last, when no conversion can still have
    // files open in it.
    test::TempDir dir;
    convert::Service service;
    test::LoopbackServer server{&service};
};

// A range is copied to the start of the destination, while the destination keeps the size of the
// whole source. With offset 1 MiB and length 2 MiB, source bytes 1 to 3 MiB land at 0 to 2 MiB,
// and the remaining 3 MiB of the 5 MiB file read as zeros.
TEST_F(ConvertService, FileRangesLandShiftedDown) {
    long const size = 5L << 20;
    std::string const source = noise(size_t(size), 1);
    writeFile(dir / "source.raw", source);
    struct Range {
        long offset, length;
        long from, to;  // the source bytes the destination holds at its start
    };
    // A length of 0 stands for "up to the end": the second row starts at 3 MiB and so moves the
    // last 2 MiB of the 5.
    Range const ranges[] = {
        {0, 0, 0, size},
        {3L << 20, 0, 3L << 20, size},
        {0, 1L << 20, 0, 1L << 20},
        {1L << 20, 2L << 20, 1L << 20, 3L << 20},
    };
    int i = 0;
    for (auto const& r : ranges) {
        SCOPED_TRACE(i);
        auto dest = dir / ("out" + std::to_string(i++));
        auto req = request(fileTarget(dir / "source.raw"), fileTarget(dest));
        req.set_offset(r.offset);
        req.set_length(r.length);
        auto out = convert(req);
        ASSERT_TRUE(out.status.ok()) << out.status.error_message();
        ASSERT_GE(out.messages.size(), 2u);
        EXPECT_EQ(out.messages.front().total_bytes(), size);
        // The message before the last is the final progress report and counts the bytes that were
        // moved, 2 MiB for the fourth range. The closing message, which carries the result,
        // reports the full 5 MiB whatever the range was.
        EXPECT_EQ(out.messages[out.messages.size() - 2].current_bytes(), r.to - r.from);
        EXPECT_EQ(out.last().current_bytes(), size);
        EXPECT_FALSE(out.last().result().has_error());
        // Checksums belong to zbk files. With a plain file on both sides there is no image to
        // hash, so both fields stay empty.
        EXPECT_TRUE(out.last().result().hashes().empty());
        EXPECT_TRUE(out.last().result().md5().empty());
        std::string got = fileBytes(dest);
        ASSERT_EQ(got.size(), size_t(size));
        EXPECT_TRUE(got.substr(0, size_t(r.to - r.from)) == source.substr(size_t(r.from), size_t(r.to - r.from)));
        // For the first range the search starts at the very end of the string and finds nothing,
        // so the same check serves ranges with and without a zero tail.
        EXPECT_EQ(got.find_first_not_of('\0', size_t(r.to - r.from)), std::string::npos);
    }
}

// Covers three uses of zbk sources: a chain flattened into one new image, a single incremental on
// its own, and a chain whose files share a name. The expected volume is built independently of the
// image code, by laying the incremental's pieces over the full image's text.
TEST_F(ConvertService, ZbkChainToZbkWithChecksums) {
    long const volume = 4L << 20;
    std::vector<std::pair<long, std::string>> full{{0, text(size_t(volume), 1)}};
    std::vector<std::pair<long, std::string>> incremental{{512 * 1024, noise(64 * 1024, 2)}, {3L << 20, noise(4096, 3)}};
    writeImage(dir / "full.zbk", header(volume, 0x11), full, "pw");
    // The 0x11 given here is the value the full image's header was made with, and it ties the
    // incremental to that image. Just 64 KiB at 512 KiB and 4 KiB at 3 MiB are stored in it; the
    // rest must come from the full image.
    writeImage(dir / "incr.zbk", header(volume, 0x33, 0x11, 2), incremental, "pw");
    std::string expected = full[0].second;
    for (auto const& [at, bytes] : incremental) expected.replace(size_t(at), bytes.size(), bytes);

    // The copy keeps the source's ids, so it goes where the chain search cannot mix it in.
    std::filesystem::create_directory(dir / "out");
    auto out = convert(request(zbkTarget({(dir / "full.zbk").string(), (dir / "incr.zbk").string()}, "pw"),
                               zbkTarget({(dir / "out/out.zbk").string()}, "other")));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    auto const& result = out.last().result();
    EXPECT_FALSE(result.has_error()) << result.error().ShortDebugString();
    ASSERT_EQ(result.hashes().size(), 2u);
    // Sources with different names are keyed by file name alone. The checksum is that of the file
    // as it lies on disk, encrypted and compressed, and not of the volume inside it, so it can be
    // compared with a plain MD5 of the file.
    for (auto name : {"full.zbk", "incr.zbk"}) {
        ASSERT_TRUE(result.hashes().count(name)) << result.ShortDebugString();
        EXPECT_EQ(result.hashes().at(name), md5Hex(fileBytes(dir / name)));
    }
    EXPECT_EQ(result.md5(), md5Hex(fileBytes(dir / "out/out.zbk")));
    EXPECT_EQ(result.volume_bytes(), volume);
    // The copy opens with the destination's password, not with the "pw" of its sources, so the
    // data was encrypted anew and not carried over as stored.
    auto written = vfs::zbk::open(dir / "out/out.zbk", secure_string("other", 5));
    std::string got = readVolume(written);
    ASSERT_EQ(got.size(), expected.size());
    // Finds the first differing offset, so that a failure prints one number instead of two strings
    // of 4 MiB. The sizes were asserted equal above, which keeps the index into `expected` within
    // range.
    size_t diff = 0;
    while (diff < got.size() && got[diff] == expected[diff]) ++diff;
    EXPECT_EQ(diff, got.size());

    // One path with a hasher: that image alone, though it names a parent.
    auto single = convert(request(zbkTarget({(dir / "incr.zbk").string()}, "pw"), fileTarget(dir / "incr.raw")));
    ASSERT_TRUE(single.status.ok()) << single.status.error_message();
    EXPECT_EQ(single.last().result().hashes().size(), 1u);
    std::string alone = fileBytes(dir / "incr.raw");
    EXPECT_TRUE(alone.substr(512 * 1024, 64 * 1024) == incremental[0].second);
    // The first non-zero byte sits exactly where the incremental's first piece begins, since that
    // noise starts with 0x22. Had the full image been pulled in, its text would show from offset 0
    // on.
    EXPECT_EQ(alone.find_first_not_of('\0', 0), size_t(512 * 1024));

    // The same chain with both images named alike in two directories: two files, each read as
    // itself and listed under its full path with its own checksum.
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::filesystem::copy_file(dir / "full.zbk", dir / "a/disk.zbk");
    std::filesystem::copy_file(dir / "incr.zbk", dir / "b/disk.zbk");
    auto alike = convert(request(zbkTarget({(dir / "a/disk.zbk").string(), (dir / "b/disk.zbk").string()}, "pw"),
                                 fileTarget(dir / "alike.raw")));
    ASSERT_TRUE(alike.status.ok()) << alike.status.error_message();
    auto const& named = alike.last().result();
    EXPECT_FALSE(named.has_error()) << named.error().ShortDebugString();
    ASSERT_EQ(named.hashes().size(), 2u) << named.ShortDebugString();
    // Two files called disk.zbk would collide under the short key, so here the keys are full
    // paths. Both entries must be there, each with the checksum of its own file.
    for (auto path : {dir / "a/disk.zbk", dir / "b/disk.zbk"}) {
        ASSERT_TRUE(named.hashes().count(path.string())) << named.ShortDebugString();
        EXPECT_EQ(named.hashes().at(path.string()), md5Hex(fileBytes(path)));
    }
    EXPECT_TRUE(fileBytes(dir / "alike.raw") == expected);
}

// A destination that cannot be used is refused before the conversion starts: the call ends with a
// failed status and streams no message. That differs from an error halfway through, which arrives
// with an OK status inside the result.
TEST_F(ConvertService, RefusedDestinations) {
    writeFile(dir / "source.raw", noise(1 << 20, 4));
    writeFile(dir / "exists.zbk", "x");
    proto::vfs::Target chain;
    *chain.mutable_chain()->add_targets() = fileTarget(dir / "a");
    proto::vfs::Target qcow;
    qcow.mutable_qcow()->set_path((dir / "q").string());
    struct Refusal {
        proto::vfs::Target destination;
        std::string message;
    };
    // A chain and a target with nothing set are "unknown", while qcow, a kind the service can
    // read, is "unsupported" for writing. The last row has an empty message because just the
    // refusal matters there, not its wording.
    std::vector<Refusal> const refusals{
        {zbkTarget({(dir / "a.zbk").string(), (dir / "b.zbk").string()}), "Only one path allowed for ZBK writing"},
        {chain, "Unknown conversion output format"},
        {proto::vfs::Target(), "Unknown conversion output format"},
        {qcow, "Unsupported conversion output format"},
        {zbkTarget({(dir / "exists.zbk").string()}), ""},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.message);
        auto out = convert(request(fileTarget(dir / "source.raw"), r.destination));
        EXPECT_FALSE(out.status.ok());
        EXPECT_TRUE(out.messages.empty());
        if (!r.message.empty()) {
            EXPECT_NE(out.status.error_message().find(r.message), std::string::npos) << out.status.error_message();
        }
    }
    // An existing zbk file is neither replaced nor truncated by the refused request.
    EXPECT_EQ(fileBytes(dir / "exists.zbk"), "x");
}

// A zbk image of three compressed chunks whose second one's stored length is damaged, so that
// reading it fails halfway through a conversion.
void writeDamagedImage(std::filesystem::path const& path) {
    // Compressible text is used so that the chunks are stored compressed and carry a stored length
    // that can be damaged. The volume is 3 MiB, and the count asserted below makes sure that a
    // second chunk exists and that data follows it.
    long const volume = 3L << 20;
    writeImage(path, header(volume, 0x44), {{0, text(size_t(volume), 5)}});
    std::string bytes = fileBytes(path);
    auto image = std::make_shared<vfs::zbk::Image>(vfs::local::open(path, vfs::Read), secure_string());
    std::vector<std::pair<long, long>> chunks;
    for (auto const& [at, data] : vfs::File(image).reader()) chunks.emplace_back(at, long(data.size()));
    // Inside a helper, a failed assertion returns from the helper alone, and the test goes on with
    // the undamaged image.
    ASSERT_GE(chunks.size(), 3u);
    // The second chunk's map sector follows the first chunk's stored data; damage the data after it.
    vfs::zbk::Image::Chunk first(vfs::local::open(path, vfs::Read), 512, 512);
    // The first chunk starts at byte 512, so the next one starts that many stored bytes further
    // on. If the first took 100352 bytes, the second's map sector would be at 100864 and the
    // damaged length at 101376, one sector later.
    long second = 512 + first.storedBytes;
    // A length of 2147483647 bytes reaches far past the end of this small file, so the chunk
    // cannot be read, while the first chunk stays intact and lets the conversion get going.
    uint32_t const huge = 0x7FFFFFFF;
    std::memcpy(bytes.data() + second + 512, &huge, 4);
    // The name gets a new file instead of a rewrite in place, because `image` was opened on the
    // old one.
    std::filesystem::remove(path);
    writeFile(path, bytes);
}

// An error met while data is moving does not fail the call: the status is OK and the error is in
// the last message's result. The destination has no checksum, as no finished image exists, but the
// source file is still listed among the hashes.
TEST_F(ConvertService, ReadErrorLeavesNoImage) {
    writeDamagedImage(dir / "src.zbk");
    auto out = convert(request(zbkTarget({(dir / "src.zbk").string()}), zbkTarget({(dir / "out.zbk").string()})));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    auto const& result = out.last().result();
    EXPECT_TRUE(result.has_error());
    EXPECT_TRUE(result.md5().empty());
    EXPECT_EQ(result.hashes().size(), 1u);
    // Nothing under the image's name, nor the part written beside it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk.tmp"));
}

// A file destination that a conversion made and that did not come out whole is gone; a file that
// was there before stays, overwritten in part, and the answer names it as incomplete.
TEST_F(ConvertService, FileDestinationThatDidNotSucceed) {
    // The damaged source fails after its first chunk, so by then the destination file has been
    // opened for writing in both cases. What differs is who made it: the conversion, or someone
    // before it.
    writeDamagedImage(dir / "src.zbk");
    struct Case {
        char const* what;
        bool existed;
    };
    Case const cases[] = {{"a new file", false}, {"a file that existed", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const out = dir / "out.raw";
        // Both cases use the same path, so what an earlier case left must go first; otherwise "a
        // new file" would not be new.
        std::filesystem::remove(out);
        if (c.existed) writeFile(out, "old bytes");
        auto done = convert(request(zbkTarget({(dir / "src.zbk").string()}), fileTarget(out)));
        ASSERT_TRUE(done.status.ok()) << done.status.error_message();
        auto const& error = done.last().result().error();
        ASSERT_TRUE(done.last().result().has_error());
        EXPECT_EQ(std::filesystem::exists(out), c.existed);
        if (c.existed) {
            // The error's details carry the full path under "incomplete", so the caller learns
            // which file can no longer be relied on. When the file was removed there is nothing to
            // name, and the key must be absent.
            ASSERT_TRUE(error.details().count("incomplete")) << error.ShortDebugString();
            EXPECT_EQ(error.details().at("incomplete"), out.string());
        } else {
            EXPECT_FALSE(error.details().count("incomplete")) << error.ShortDebugString();
        }
    }
}

// A partial image left beside its name by a conversion that nobody runs any more (its process was
// killed) does not stand in the way of the next one; one that another conversion holds does.
TEST_F(ConvertService, PartialImageOfAConversionThatEndedIsReplaced) {
    writeFile(dir / "src.raw", text(size_t(1) << 20, 3));
    struct Case {
        char const* what;
        bool held;
    };
    Case const cases[] = {{"left by a killed process", false}, {"held by a running conversion", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const out = dir / "out.zbk";
        auto const partial = dir / "out.zbk.tmp";
        std::filesystem::remove(out);
        writeFile(partial, "half an image");
        // The file is opened in both cases but locked in just one, so the lock alone, not an open
        // descriptor, decides whether the partial image counts as in use.
        int const lock = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        if (c.held) {
            // A flock belongs to the open file description, so it also conflicts with a lock taken
            // through another open in the same process. That lets the test play the part of a
            // second conversion although the service runs in this very process.
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
        auto done = convert(request(fileTarget(dir / "src.raw"), zbkTarget({out.string()})));
        ::close(lock);
        if (c.held) {
            // The held partial is left byte for byte as it was, and the request is refused through
            // the status, before any image appears under the final name.
            EXPECT_FALSE(done.status.ok());
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_EQ(fileBytes(partial), "half an image");
        } else {
            ASSERT_TRUE(done.status.ok()) << done.status.error_message();
            EXPECT_FALSE(done.last().result().has_error()) << done.last().result().error().ShortDebugString();
            // After success the partial name is free again, and the finished image is found under
            // its own name and reads back as the source.
            EXPECT_FALSE(std::filesystem::exists(partial));
            auto image = vfs::zbk::open(out, secure_string());
            EXPECT_TRUE(readVolume(image) == fileBytes(dir / "src.raw"));
        }
    }
}

// A FIFO can never be read at offsets, and opening one would wait for a writer: as any source
// kind that names local files, and as a file destination, it is refused at once with
// BAD_PARAMETER naming it; so are a socket and a directory.
TEST_F(ConvertService, FifoSourceIsRefusedWithoutWaiting) {
    auto const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const socket = dir / "socket";
    {
        // Binding creates the socket's entry in the directory, and closing the descriptor does not
        // remove it. A path of type socket therefore remains for the case below, with nobody
        // listening.
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is held back, so the path stays null-terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    std::filesystem::create_directory(dir / "directory");
    // A valid first image for the "zbk chain" case: the refusal there has to come from the second
    // path, which shows that the check covers the whole list and not just its head.
    writeImage(dir / "full.zbk", header(1 << 20, 0x61), {{0, noise(1 << 20, 61)}});
    writeFile(dir / "source.raw", noise(1 << 20, 62));
    proto::vfs::Target qcow;
    qcow.mutable_qcow()->set_path(fifo.string());
    proto::vfs::Target chain;
    *chain.mutable_chain()->add_targets() = fileTarget(dir / "source.raw");
    *chain.mutable_chain()->add_targets() = qcow;
    struct Case {
        char const* what;
        proto::vfs::Target source;
        proto::vfs::Target destination;
        std::filesystem::path named;
        char const* kind;
    };
    // `named` is the path the error must point to and `kind` the word its message must contain. In
    // the chain cases that is the offending member and not the first one; in "file destination"
    // the source is fine and the destination is at fault.
    Case const cases[] = {
        {"file", fileTarget(fifo), fileTarget(dir / "out.raw"), fifo, "FIFO"},
        {"zbk", zbkTarget({fifo.string()}), fileTarget(dir / "out.raw"), fifo, "FIFO"},
        {"zbk chain", zbkTarget({(dir / "full.zbk").string(), fifo.string()}), fileTarget(dir / "out.raw"), fifo,
         "FIFO"},
        {"qcow", qcow, fileTarget(dir / "out.raw"), fifo, "FIFO"},
        {"chain of targets", chain, fileTarget(dir / "out.raw"), fifo, "FIFO"},
        {"file destination", fileTarget(dir / "source.raw"), fileTarget(fifo), fifo, "FIFO"},
        {"socket", fileTarget(socket), fileTarget(dir / "out.raw"), socket, "socket"},
        {"directory", fileTarget(dir / "directory"), fileTarget(dir / "out.raw"),
         dir / "directory", "directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto stub = pc::Convert::NewStub(server.channel());
        grpc::ClientContext context;
        // Opening a FIFO with no one at the other end can block for good. The deadline turns such
        // a wait into DEADLINE_EXCEEDED, which is rejected below, so that a refusal by timeout
        // does not pass for a real one.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        auto stream = stub->Convert(&context, request(c.source, c.destination));
        pc::ConvertResponse r;
        EXPECT_FALSE(stream->Read(&r));
        auto const status = stream->Finish();
        // A server stuck in the open is let go, so that a failure here still ends.
        for (int flags : {O_WRONLY, O_RDONLY}) {
            int const other = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
            if (other >= 0) ::close(other);
        }
        EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        EXPECT_NE(status.error_message().find(c.kind), std::string::npos) << status.error_message();
        // The structured error travels serialized in the status details, next to the readable
        // message. Callers can then act on the code and the path without parsing text.
        proto::Error error;
        ASSERT_TRUE(error.ParseFromString(status.error_details()));
        EXPECT_EQ(error.code(), proto::errors::BAD_PARAMETER) << error.ShortDebugString();
        // A missing "path" is compared as an empty string, so the test reports a mismatch instead
        // of throwing from `at`.
        EXPECT_EQ(error.details().count("path") ? error.details().at("path") : "", c.named.string());
        EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
    }
}

// Sources of every size into every local destination kind: the volume moves whole, the result
// names the destination's bytes, and a zbk image (a volume of no whole number of sectors
// included) is complete under its name and reads back as the source, also converted back.
TEST_F(ConvertService, VolumesOfAnySizeConvertWholeWithTheirVolumeBytes) {
    struct Case {
        char const* name;
        long size;
    };
    // The middle size is 3146496 bytes, or 6145.5 sectors of 512, so its last sector is half
    // filled. The third does not fill even one sector. Both check that sizes are not rounded on
    // the way into an image or out of it.
    Case const cases[] = {{"whole sectors", 3L << 20}, {"a sector and a half over", (3L << 20) + 768}, {"under a sector", 300}};
    int i = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const n = std::to_string(i++);
        std::string const bytes = noise(size_t(c.size), uint32_t(70 + i));
        writeFile(dir / ("src" + n), bytes);

        auto raw = convert(request(fileTarget(dir / ("src" + n)), fileTarget(dir / ("raw" + n))));
        ASSERT_TRUE(raw.status.ok()) << raw.status.error_message();
        EXPECT_FALSE(raw.last().result().has_error()) << raw.last().result().error().ShortDebugString();
        EXPECT_EQ(raw.last().result().volume_bytes(), c.size);
        EXPECT_TRUE(fileBytes(dir / ("raw" + n)) == bytes);

        auto image = convert(request(fileTarget(dir / ("src" + n)), zbkTarget({(dir / ("img" + n + ".zbk")).string()})));
        ASSERT_TRUE(image.status.ok()) << image.status.error_message();
        auto const& result = image.last().result();
        EXPECT_FALSE(result.has_error()) << result.error().ShortDebugString();
        EXPECT_EQ(result.volume_bytes(), c.size);
        EXPECT_EQ(image.last().current_bytes(), c.size);
        // The checksum in the result must match the finished file under its final name, so nothing
        // in it may change after the hash was taken.
        EXPECT_EQ(result.md5(), md5Hex(fileBytes(dir / ("img" + n + ".zbk"))));
        EXPECT_FALSE(std::filesystem::exists(dir / ("img" + n + ".zbk.tmp")));
        auto written = vfs::zbk::open(dir / ("img" + n + ".zbk"), secure_string());
        // The image records the exact byte size: 3146496 for the middle case, not the 3146752 that
        // rounding up to whole sectors would give.
        EXPECT_EQ(written.impl()->size(), c.size);
        EXPECT_TRUE(readVolume(written) == bytes);

        auto back = convert(request(zbkTarget({(dir / ("img" + n + ".zbk")).string()}), fileTarget(dir / ("back" + n))));
        ASSERT_TRUE(back.status.ok()) << back.status.error_message();
        EXPECT_FALSE(back.last().result().has_error()) << back.last().result().error().ShortDebugString();
        EXPECT_TRUE(fileBytes(dir / ("back" + n)) == bytes);
    }
}

// A sparse file moves only its data areas, and the destination reads as the source: zeros
// where it has holes, also in a file that held other bytes there before.
TEST_F(ConvertService, SparseFileMovesOnlyItsDataAreas) {
    // Two pieces of 64 KiB in a volume of 8 MiB, at 0 and at 5 MiB. Both start and end on
    // multiples of 64 KiB, so a file system with blocks up to that size reports data areas that
    // match the pieces exactly.
    long const size = 8L << 20;
    std::string source(size_t(size), '\0');
    auto const first = noise(65536, 81), second = noise(65536, 82);
    source.replace(0, first.size(), first);
    source.replace(size_t(5L << 20), second.size(), second);
    {
        auto file = vfs::local::open(dir / "sparse.raw", vfs::Read | vfs::Write | vfs::Exclusive);
        file.write(0, std::span<char const>(first.data(), first.size()));
        file.write(5L << 20, std::span<char const>(second.data(), second.size()));
    }
    // The last write ends at 5 MiB + 64 KiB. Growing the file afterwards adds a hole at its end as
    // well, next to the one between the pieces.
    std::filesystem::resize_file(dir / "sparse.raw", size_t(size));
    // The same size as the source, but filled with noise. Skipping the holes is not enough for
    // this destination: the old bytes there have to be turned into zeros, or they would show
    // through.
    writeFile(dir / "used.raw", noise(size_t(size), 83));

    for (auto const* name : {"new.raw", "used.raw"}) {
        SCOPED_TRACE(name);
        auto out = convert(request(fileTarget(dir / "sparse.raw"), fileTarget(dir / name)));
        ASSERT_TRUE(out.status.ok()) << out.status.error_code() << " " << out.status.error_message();
        ASSERT_GE(out.messages.size(), 2u);
        EXPECT_FALSE(out.last().result().has_error()) << out.last().result().error().ShortDebugString();
        // Progress counts what was moved, 131072 bytes, while the closing message gives the full
        // 8388608.
        EXPECT_EQ(out.messages[out.messages.size() - 2].current_bytes(), 2 * 65536);
        EXPECT_EQ(out.last().current_bytes(), size);
        EXPECT_TRUE(fileBytes(dir / name) == source);
    }
    auto image = convert(request(fileTarget(dir / "sparse.raw"), zbkTarget({(dir / "sparse.zbk").string()})));
    ASSERT_TRUE(image.status.ok()) << image.status.error_message();
    // For an image made from a sparse file the volume bytes are those of the data areas, 131072,
    // although the image still reads back as the whole 8 MiB.
    EXPECT_EQ(image.last().result().volume_bytes(), 2 * 65536);
    EXPECT_TRUE(readVolume(vfs::zbk::open(dir / "sparse.zbk", secure_string())) == source);
}

// An image of this agent's storage node moves only the blocks that hold data.
TEST_F(ConvertService, StorageImageMovesOnlyItsDataBlocks) {
    // Puts back process-wide state that other tests share. The member takes the old node id when
    // `restore` is constructed, so it has to be declared before the id is changed below; the
    // destructor then also runs when an assertion leaves the test early.
    struct Restore {
        UUID node = StartupConfig::instance()->serviceNodeId;
        ~Restore() {
            proto::setInProcessChannel(nullptr);
            StartupConfig::instance()->serviceNodeId = node;
        }
    } restore;
    StartupConfig::instance()->serviceNodeId = UUID::random();
    test::TestServerOptions options;
    options.insecure = false;
    options.tls = false;
    test::TestStorageServer storage(options);
    auto channel = storage.inProcessChannel();
    // Calls to this agent reach the test server.
    proto::setInProcessChannel(channel);
    long const block = 65536, size = 8 * block;
    UUID const node = storage.defaultNode(), image = UUID::random();
    std::string expected(size_t(size), '\0');
    {
        proto::storage::CreateRequest create;
        *create.mutable_image_id() = image;
        *create.mutable_endpoint_id() = UUID::random();
        *create.mutable_node_id() = node;
        create.set_size(size);
        create.set_block_size(static_cast<std::int32_t>(block));
        StorageClient client(channel);
        ASSERT_TRUE(client.Create(create));
        auto writer = client.extentWriter(image, size, 0, block, node, nullptr, "", {});
        // Blocks 1 and 6 of eight get data, at offsets 65536 and 393216; the first, the last and
        // those between stay empty. The offset doubles as the noise seed, so the two blocks differ
        // and a swap would be noticed.
        for (long at : {block, 6 * block}) {
            auto const bytes = noise(size_t(block), uint32_t(at));
            expected.replace(size_t(at), bytes.size(), bytes);
            writer->Write(at, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None, {});
        }
        // The extents have to be complete in the storage server before the conversion reads the
        // image, so the writer is finished and goes out of scope first.
        writer->Finish();
    }
    proto::vfs::Target source;
    *source.mutable_storage_service()->mutable_node()->mutable_node_id() = node;
    *source.mutable_storage_service()->mutable_image_id() = image;
    auto out = convert(request(source, fileTarget(dir / "image.raw")));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    ASSERT_GE(out.messages.size(), 2u);
    EXPECT_FALSE(out.last().result().has_error()) << out.last().result().error().ShortDebugString();
    // Two blocks of eight, 131072 bytes, count as moved. The file is still compared over all
    // 524288 bytes, so the empty blocks must come out as zeros.
    EXPECT_EQ(out.messages[out.messages.size() - 2].current_bytes(), 2 * block);
    EXPECT_TRUE(fileBytes(dir / "image.raw") == expected);
}

// A caller that goes away ends its conversion: no image under the name, no part beside it.
TEST_F(ConvertService, CallerGoneLeavesNoImage) {
    long const runs = 20000;
    std::vector<std::pair<long, std::string>> pieces;
    // 512 bytes of data followed by 512 of nothing, 20000 times over, so no two pieces touch. The
    // conversion has many separate runs to go through and is meant to be still busy when the
    // caller leaves.
    for (long i = 0; i < runs; ++i) pieces.emplace_back(i * 1024, noise(512, uint32_t(i)));
    writeImage(dir / "many.zbk", header(uint64_t(runs) * 1024, 0x56), pieces);
    {
        auto stub = pc::Convert::NewStub(server.channel());
        grpc::ClientContext context;
        auto stream = stub->Convert(&context, request(zbkTarget({(dir / "many.zbk").string()}),
                                                      zbkTarget({(dir / "gone.zbk").string()})));
        pc::ConvertResponse first;
        // Waiting for one message proves that the conversion has begun. A cancel sent earlier
        // might end the call before any destination was made, and the checks below would show
        // nothing.
        ASSERT_TRUE(stream->Read(&first));
        context.TryCancel();
    }
    // The service ends the call once its next progress message finds no caller.
    for (int i = 0; i < 3000; ++i) {
        grpc::ClientContext c;
        pc::ListResponse list;
        ASSERT_TRUE(pc::Convert::NewStub(server.channel())->List(&c, pc::ListRequest(), &list).ok());
        // An empty job list means that the conversion has ended, and the files are looked at after
        // that. The loop gives it up to 3000 waits of 10 ms, about 30 seconds, and then goes on to
        // the checks in any case.
        if (list.jobs_size() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.zbk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.zbk.tmp"));
}

// A caller that stops reading holds its conversion in a progress write. A CancelAll and the
// agent's stop each end it all the same, with no image left; after a CancelAll the service
// serves on, after the stop it refuses new conversions.
TEST(ConvertCancel, EndsConversionsWhoseCallerStoppedReading) {
    long const runs = 20000;
    test::TempDir dir;
    std::vector<std::pair<long, std::string>> pieces;
    for (long i = 0; i < runs; ++i) pieces.emplace_back(i * 1024, noise(512, uint32_t(i)));
    writeImage(dir / "many.zbk", header(uint64_t(runs) * 1024, 0x55), pieces);
    writeFile(dir / "small.raw", "abc");
    struct Case {
        char const* what;
        bool shutdown;
    };
    Case const cases[] = {{"CancelAll", false}, {"the agent's stop", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service and server for each case, because a service that was shut down refuses
        // further work and could not serve another one.
        convert::Service service;
        test::LoopbackServer server{&service};
        // A receive window of a few messages: the server's writes block as soon as the caller
        // stops reading.
        grpc::ChannelArguments args;
        // Turning the bandwidth probe off keeps gRPC from enlarging the window by itself, and the
        // lookahead sets it to 1024 bytes. Without both, the messages could pile up in the
        // client's buffers and the server would not block.
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
        auto const stalled = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                                       grpc::InsecureChannelCredentials(), args);
        // Control calls use a channel of their own. `List` and `CancelAll` must get their answers
        // while the other connection is stalled by its full window.
        auto stub = pc::Convert::NewStub(server.channel());
        grpc::ClientContext context;
        pc::ConvertRequest req;
        *req.mutable_source() = zbkTarget({(dir / "many.zbk").string()});
        *req.mutable_destination() = zbkTarget({(dir / "out.zbk").string()}, "topsecret");
        auto stream = pc::Convert::NewStub(stalled)->Convert(&context, req);
        pc::ConvertResponse first;
        // One message is read and then no more until the job has been ended, which leaves the
        // server blocked in a write. The cancel has to get through to a conversion in that state.
        ASSERT_TRUE(stream->Read(&first));

        // List shows the job, its password masked.
        pc::ListResponse list;
        {
            grpc::ClientContext l;
            ASSERT_TRUE(stub->List(&l, pc::ListRequest(), &list).ok());
        }
        ASSERT_EQ(list.jobs_size(), 1);
        EXPECT_EQ(list.jobs(0).request().destination().zbk().password(), proto::maskedSecret);

        if (c.shutdown) {
            // The stop is split in two: `beginShutdown` ends the running jobs and turns new ones
            // away, and `waitIdle` tells whether they were gone before the deadline.
            service.beginShutdown();
            EXPECT_TRUE(service.waitIdle(std::chrono::system_clock::now() + std::chrono::seconds(30)));
        } else {
            grpc::ClientContext cancel;
            cancel.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
            pc::CancelAllResponse r;
            auto const status = stub->CancelAll(&cancel, pc::CancelAllRequest(), &r);
            EXPECT_TRUE(status.ok()) << status.error_message();
        }
        // Ended before its caller read another message.
        {
            grpc::ClientContext l;
            pc::ListResponse now;
            ASSERT_TRUE(stub->List(&l, pc::ListRequest(), &now).ok());
            // The list is asked for once, without polling. The `CancelAll` call must therefore
            // answer after the jobs have ended, and not when they have merely been told to.
            EXPECT_EQ(now.jobs_size(), 0);
        }
        pc::ConvertResponse r;
        bool final = false;
        while (stream->Read(&r)) final = final || r.has_result();
        EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_FALSE(final);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk.tmp"));

        std::filesystem::remove(dir / "small.out");
        grpc::ClientContext later;
        pc::ConvertRequest small;
        *small.mutable_source() = fileTarget(dir / "small.raw");
        *small.mutable_destination() = fileTarget(dir / "small.out");
        auto next = stub->Convert(&later, small);
        pc::ConvertResponse last;
        while (next->Read(&r)) last = r;
        auto const status = next->Finish();
        if (c.shutdown) {
            EXPECT_FALSE(status.ok());
            EXPECT_NE(status.error_message().find("Convert service is shutting down. Cancelling all jobs."),
                      std::string::npos)
                << status.error_message();
        } else {
            ASSERT_TRUE(status.ok()) << status.error_message();
            EXPECT_FALSE(last.result().has_error()) << last.result().error().ShortDebugString();
            EXPECT_EQ(fileBytes(dir / "small.out"), "abc");
        }
    }
}

// A channel whose receive window holds a few messages: the server's writes block as soon as the
// caller stops reading.
std::shared_ptr<grpc::Channel> stalledChannel(int port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// One destination under two names (a directory reached through a symbolic link, a link to the
// file itself) is held as one: while a conversion writes it, another under the other name is
// refused and writes nothing, and the first, cancelled, removes only what it made itself.
TEST_F(ConvertService, ADestinationUnderAnotherNameIsHeldAsOne) {
    long const runs = 20000;
    std::vector<std::pair<long, std::string>> pieces;
    for (long i = 0; i < runs; ++i) pieces.emplace_back(i * 1024, noise(512, uint32_t(i)));
    writeImage(dir / "many.zbk", header(uint64_t(runs) * 1024, 0x57), pieces);
    writeFile(dir / "small.raw", "second");
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    struct Case {
        char const* what;
        proto::vfs::Target first;
        proto::vfs::Target second;
        // A file there before the first conversion, and what it holds after both.
        std::filesystem::path existing;
    };
    proto::vfs::Target aliasOfExisting = fileTarget(dir / "alias.raw");
    // The link is made before its target exists. The loop writes old.raw just before the case that
    // uses it, so the link leads to a real file by the time the service follows it.
    std::filesystem::create_symlink(dir / "real" / "old.raw", dir / "alias.raw");
    Case const cases[] = {
        {"a new file, through a linked directory", fileTarget(dir / "real" / "new.raw"),
         fileTarget(dir / "linked" / "new.raw"), {}},
        {"a file that exists, through a link to it", fileTarget(dir / "real" / "old.raw"), aliasOfExisting,
         dir / "real" / "old.raw"},
        {"a zbk image, through a linked directory", zbkTarget({(dir / "real" / "image.zbk").string()}),
         zbkTarget({(dir / "linked" / "image.zbk").string()}), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.existing.empty()) writeFile(c.existing, "old bytes");
        grpc::ClientContext context;
        auto stream = pc::Convert::NewStub(stalledChannel(server.port()))
                          ->Convert(&context, request(zbkTarget({(dir / "many.zbk").string()}), c.first));
        pc::ConvertResponse first;
        // Once the first message is here, the first conversion holds its destination. Since
        // nothing more is read, it cannot finish and let go before the second request arrives.
        ASSERT_TRUE(stream->Read(&first));

        // The source is a tiny file, so if the request were accepted it would complete quickly and
        // leave the word "second" in the destination, which is searched for below.
        auto const second = convert(request(fileTarget(dir / "small.raw"), c.second));
        EXPECT_FALSE(second.status.ok());
        EXPECT_NE(second.status.error_message().find("Another conversion writes this destination"), std::string::npos)
            << second.status.error_message();

        service.cancelAll();
        pc::ConvertResponse r;
        while (stream->Read(&r)) {
        }
        EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
        // The first made the new file or image and removes it; a file that was there stays.
        for (auto const* target : {&c.first, &c.second}) {
            if (target->has_file() && !c.existing.empty()) continue;
            auto const path = target->has_file() ? target->file() : target->zbk().paths(0);
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
            EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << path;
        }
        if (!c.existing.empty()) {
            // The file held 9 bytes before and now has the volume's full 20480000, although the
            // conversion was cancelled. The first conversion thus really did take it over, and it
            // gives the file its full length without waiting for the data.
            EXPECT_EQ(std::filesystem::file_size(c.existing), uint64_t(runs) * 1024);
            EXPECT_EQ(fileBytes(c.existing).find("second"), std::string::npos);
        }
    }
}

// Holds the Convert call's first message that `matches` on its way out, until released: a
// conversion stands still right there.
struct MessageGate {
    // Must be set before the server takes calls, as `pass` invokes it for messages until one has
    // been held.
    std::function<bool(pc::ConvertResponse const&)> matches;
    std::mutex mutex;
    std::condition_variable changed;
    // True just while a message stands still, and so what `waitHolding` waits for. `held` stays
    // true after the first match and `released` after the release, so the gate works once and is
    // not reused.
    bool holding = false;
    bool held = false;
    bool released = false;

    void pass(pc::ConvertResponse const& message) {
        // Runs on the server's side of the call, inside the send. Blocking here keeps the message
        // from going out, and the conversion that sent it from going on. After one message was
        // held, later ones pass freely even if they match.
        std::unique_lock lock(mutex);
        if (held || !matches(message)) return;
        held = holding = true;
        changed.notify_all();
        // Bounded, so that a failing test still ends.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        holding = false;
    }
    // Returns false if no message arrived at the gate within 60 seconds. It has to be called
    // before `release`, because `holding` drops again once the held message goes on.
    bool waitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Puts the gate into the server's send path. `Proceed` must follow for each batch, or the call
// would hang; as `pass` blocks before it, a held message has not left the server yet.
class GateInterceptor : public grpc::experimental::Interceptor {
public:
    explicit GateInterceptor(MessageGate& gate) : gate_(gate) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
            // gRPC hands the message over as an untyped pointer. The cast is valid because
            // `GateFactory` attaches this interceptor to the Convert method alone, whose outgoing
            // messages are of this type. A null message goes on without being held.
            if (auto const* message = static_cast<pc::ConvertResponse const*>(methods->GetSendMessage()))
                gate_.pass(*message);
        }
        methods->Proceed();
    }

private:
    MessageGate& gate_;
};

class GateFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
public:
    explicit GateFactory(MessageGate& gate) : gate_(gate) {}
    // A null return means no interceptor for that method, so `List` and `CancelAll` are not slowed
    // down. gRPC takes ownership of the returned object; the gate is merely referenced and must
    // outlive the server.
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
        if (std::string(info->method()) != "/zorv.proto.convert.Convert/Convert") return nullptr;
        return new GateInterceptor(gate_);
    }

private:
    MessageGate& gate_;
};

// A CancelAll that reaches a conversion before all its data is written ends it: CANCELLED, no
// file. One that reaches it once the data is all written (held here at its final message)
// leaves it to finish: it answers OK with its result, and the file is whole.
TEST(ConvertCancel, AConversionThatFinishedAnswersAsWhatHappened) {
    // Pins down where a cancel stops having an effect, by freezing the conversion at a chosen
    // message and cancelling it there. The two cases share the source and differ just in the
    // predicate, so the outcome depends on the moment alone.
    test::TempDir dir;
    std::string const bytes = noise(3 << 20, 91);
    writeFile(dir / "source.raw", bytes);
    struct Case {
        char const* what;
        std::function<bool(pc::ConvertResponse const&)> hold;
        grpc::StatusCode code;
    };
    Case const cases[] = {
        {"held at a progress message", [](pc::ConvertResponse const& m) { return !m.has_result(); },
         grpc::StatusCode::CANCELLED},
        {"held at its final message", [](pc::ConvertResponse const& m) { return m.has_result(); },
         grpc::StatusCode::OK},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the server, so it is still there when the server and its interceptors
        // are destroyed.
        MessageGate gate;
        gate.matches = c.hold;
        convert::Service service;
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
        creators.push_back(std::make_unique<GateFactory>(gate));
        // Interceptors can be installed on the builder alone, before the server is started, so
        // this test assembles its own server instead of using the loopback helper. `port` is
        // filled in by `BuildAndStart` and must not be read earlier.
        builder.experimental().SetInterceptorCreators(std::move(creators));
        auto server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        auto const out = dir / "out.raw";
        std::filesystem::remove(out);

        auto stub = pc::Convert::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        // Longer than the gate's own limit of 60 seconds, so a gate that nobody releases opens
        // before the call runs out of time.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        pc::ConvertRequest req;
        *req.mutable_source() = fileTarget(dir / "source.raw");
        *req.mutable_destination() = fileTarget(out);
        auto stream = stub->Convert(&context, req);
        // The cancel must come after this point. Sent earlier, it could reach the conversion at
        // some other step, and both cases would lose their meaning.
        ASSERT_TRUE(gate.waitHolding());
        // Cancels without waiting: the conversion cannot end while its message is held.
        service.cancelAll(std::chrono::system_clock::now());
        gate.release();
        pc::ConvertResponse r;
        bool final = false;
        while (stream->Read(&r)) final = final || r.has_result();
        auto const status = stream->Finish();
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        // The file is checked after the service has gone idle, because a cancelled conversion's
        // clean-up has to be done by then.
        EXPECT_TRUE(service.waitIdle(std::chrono::system_clock::now() + std::chrono::seconds(30)));
        if (c.code == grpc::StatusCode::OK) {
            EXPECT_TRUE(final);
            EXPECT_FALSE(r.result().has_error()) << r.result().error().ShortDebugString();
            EXPECT_TRUE(fileBytes(out) == bytes);
        } else {
            EXPECT_FALSE(final);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    }
}

// Masking covers nested credentials on both sides of a request and leaves alone what is no secret:
// the public key must still be readable in the output.
TEST(ConvertSecrets, BucketKeysAndPrivateKeysAreMasked) {
    pc::ConvertRequest req;
    auto* gcs = req.mutable_destination()->mutable_gcs();
    gcs->set_bucket("b");
    gcs->set_service_account_key("{\"private_key\":\"-----BEGIN\"}");
    gcs->mutable_creds()->mutable_asymmetric()->set_private_key("PRIVATE");
    gcs->mutable_creds()->mutable_asymmetric()->set_public_key("PUBLIC");
    req.mutable_source()->mutable_zbk()->set_password("pw");
    proto::maskSecrets(req);
    auto text = req.ShortDebugString();
    // The search is case-sensitive and field names print in lower case, so "PRIVATE" can match the
    // value but not the name `private_key`. The quote after "pw" ties that match to the end of a
    // printed string.
    for (auto secret : {"BEGIN", "PRIVATE", "pw\""}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("PUBLIC"), std::string::npos);
}

// A file whose reads fail while `failing` is set.
class FlakyFile : public vfs::test::MemoryFile {
public:
    using MemoryFile::MemoryFile;
    // Fails before the memory file is asked, so nothing is put into `span` on a failed read.
    int read(int64_t offset, vfs::ReadSpan span) override {
        if (failing) throw std::runtime_error("read failed");
        return MemoryFile::read(offset, span);
    }
    bool failing = false;
};

// The digest must cover the whole file once, in file order, however the reader jumped about. The
// 10000 bytes make two blocks of 4096 and a partial one of 1808, so reads cross block borders and
// the short tail is included.
TEST(ConvertHasher, DigestsWhateverTheReadOrder) {
    std::string const data = noise(10000, 9);
    std::string const md5 = [&] {
        MD5Hash h;
        h.update(gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(data.data()), data.size()));
        return h.digest();
    }();
    struct Order {
        char const* name;
        std::vector<std::pair<long, long>> reads;
        bool readsAtDigest;
    };
    // The first order covers bytes 0 to 10000 without a gap, so the digest is ready and needs no
    // further read. The other two leave parts unread, 0 to 8000 in one and 1000 to 6000 in the
    // other, which must be fetched when the digest is asked for.
    Order const orders[] = {
        {"in order", {{0, 3000}, {3000, 3000}, {6000, 4000}}, false},
        {"end only", {{8000, 2000}}, true},
        {"gap", {{0, 1000}, {6000, 1000}}, true},
    };
    for (auto const& o : orders) {
        SCOPED_TRACE(o.name);
        auto hasher = std::make_shared<convert::Hasher>(4096);
        auto memory = std::make_shared<vfs::test::MemoryFile>(data, 0, "f");
        auto file = hasher->open(vfs::File(memory));
        for (auto const& [at, n] : o.reads) {
            std::string out(size_t(n), '\0');
            EXPECT_EQ(file.read(at, std::span<char>(out.data(), out.size())), n);
            EXPECT_TRUE(out == data.substr(size_t(at), size_t(n)));
        }
        int before = memory->reads;
        EXPECT_EQ(static_cast<convert::HashedFile&>(*file.impl()).digest(), md5);
        // The memory file counts its reads, which makes the cost visible: a file that was read in
        // order is not read a second time for its checksum.
        EXPECT_EQ(memory->reads > before, o.readsAtDigest);
        // Opening the name again keeps its state.
        auto again = hasher->open(vfs::File(std::make_shared<vfs::test::MemoryFile>(data, 0, "f")));
        before = memory->reads;
        EXPECT_EQ(static_cast<convert::HashedFile&>(*again.impl()).digest(), md5);
        char c;
        // A read at the end of the file returns 0 and still works after the digest was taken.
        EXPECT_EQ(file.read(10000, std::span<char>(&c, 1)), 0);
    }
    auto hasher = std::make_shared<convert::Hasher>(4096);
    // A file without bytes has a digest too, the MD5 of empty input. The "untracked" one was not
    // opened through this hasher, so asking for its digest is an error and not an empty answer.
    auto empty = hasher->open(vfs::File(std::make_shared<vfs::test::MemoryFile>("", 0, "e")));
    EXPECT_EQ(convert::upperHex(static_cast<convert::HashedFile&>(*empty.impl()).digest()), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_ANY_THROW(hasher->digest(vfs::File(std::make_shared<vfs::test::MemoryFile>("", 0, "untracked"))));
}

// The first read is in the first 4096-byte block, the failing one at the start of the third. If
// the failure left the hasher believing it held the third block, the retry would hand out bytes of
// the first; the comparison with offset 8192 would show that.
TEST(ConvertHasher, AFailedReadNeverHandsOutTheOldBlock) {
    std::string const data = noise(16384, 10);
    auto hasher = std::make_shared<convert::Hasher>(4096);
    auto flaky = std::make_shared<FlakyFile>(data, 0, "flaky");
    auto file = hasher->open(vfs::File(flaky));
    std::string out(100, '\0');
    ASSERT_EQ(file.read(0, std::span<char>(out.data(), out.size())), 100);
    flaky->failing = true;
    EXPECT_ANY_THROW(file.read(8192, std::span<char>(out.data(), out.size())));
    flaky->failing = false;
    ASSERT_EQ(file.read(8192, std::span<char>(out.data(), out.size())), 100);
    EXPECT_TRUE(out == data.substr(8192, 100));
}

// A destination whose writes fail from the `failAt`th on, recording those that landed.
class FailingDestination : public vfs::detail::FileBase {
public:
    explicit FailingDestination(int failAt) : failAt_(failAt) {}
    int write(int64_t offset, vfs::WriteSpan span) override {
        // Counts the call before deciding. With `failAt` 2, the first write is recorded, and the
        // second throws without being recorded, as would any later one.
        if (++calls >= failAt_) throw std::runtime_error("destination full");
        written.emplace_back(offset, static_cast<long>(span.size()));
        return static_cast<int>(span.size());
    }
    std::string name() const override { return "failing"; }
    int64_t size() const override { return 0; }
    vfs::FileType type() const override { return vfs::FileType::regular; }
    // Atomic because the writes come from the writer's thread while the count belongs to the test.
    // `written` has no such protection and is read after the writer is gone.
    std::atomic<int> calls{0};
    std::vector<std::pair<int64_t, long>> written;

private:
    int failAt_;
};

// Pieces that start or end inside sectors come out as whole sectors, zeros where no piece
// reached, each sector once, in rising order.
TEST(ConvertSectorAligner, PiecesBecomeWholeSectorsWithZerosAround) {
    // Sector 0 gets bytes from two pieces, at 100 and at 300, so it cannot be given out after the
    // first. The second piece runs on to 700 and into sector 1; the third fills sectors 4 and 5
    // exactly; the last touches just sector 9, from 4608 to 5120.
    std::vector<std::pair<long, std::string>> const pieces{
        {100, noise(50, 1)}, {300, noise(400, 2)}, {2048, noise(1024, 3)}, {5000, noise(10, 4)}};
    std::string expected(5120, '\0');
    for (auto const& [at, bytes] : pieces) expected.replace(size_t(at), bytes.size(), bytes);
    convert::SectorAligner aligner(512);
    // Filled with 0x5A so that a sector written as zeros can be told from one that was not
    // written.
    std::string got(5120, '\x5A');
    long next = -1;
    auto emit = [&](int64_t at, std::span<char const> data) {
        EXPECT_EQ(at % 512, 0);
        EXPECT_EQ(data.size() % 512, 0u);
        EXPECT_GT(at, next);
        // `next` is the last byte given out so far. After a run of 1024 bytes at 0 it is 1023, so
        // the next run has to start beyond that, which rules out repeats and steps backwards
        // alike.
        next = at + long(data.size()) - 1;
        got.replace(size_t(at), data.size(), data.data(), data.size());
    };
    for (auto const& [at, bytes] : pieces) aligner.feed(at, std::span<char const>(bytes.data(), bytes.size()), emit);
    // The last piece ends inside a sector, which is kept back in case more bytes for it follow.
    // Without this call, bytes 4608 to 5120 would not be given out.
    aligner.finish(emit);
    // Sectors no piece touched are never written.
    EXPECT_EQ(got.substr(1024, 1024), std::string(1024, '\x5A'));
    EXPECT_EQ(got.substr(3072, 1536), std::string(1536, '\x5A'));
    // These gaps were just shown to be untouched, so they are set to the zeros that `expected`
    // holds there, and one comparison then covers the rest.
    got.replace(1024, 1024, 1024, '\0');
    got.replace(3072, 1536, 1536, '\0');
    EXPECT_TRUE(got == expected);
}

TEST(ConvertWriterThread, AnErrorSurfacesOnTheCallingThread) {
    auto destination = std::make_shared<FailingDestination>(2);
    std::string const piece(4 * MiB, 'p');
    std::string what;
    try {
        // The writer lives inside the `try` block, so it is destroyed before the handler runs and
        // before the destination is looked at. The error may come out of a `write` or of `finish`,
        // and both lie within the block.
        convert::AsyncWriter writer{vfs::File(destination)};
        // Twelve pieces of 4 MiB: the ring fills, so a failure of the second write is seen here.
        for (int i = 0; i < 12; ++i) writer.write(long(i) * 4 * MiB, piece, [](int64_t) {});
        writer.finish();
    } catch (std::exception const& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "destination full");
    // Nothing queued behind the failed piece was written.
    EXPECT_EQ(destination->calls.load(), 2);
    ASSERT_EQ(destination->written.size(), 1u);
    EXPECT_EQ(destination->written[0].first, 0);
}

class ConvertBucket : public ::testing::Test {
protected:
    // One server serves the whole suite, so buckets outlive the test that made them. Tests keep
    // apart by using a bucket name of their own.
    static void SetUpTestSuite() { standin = new vfs::google::test::Standin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        // The cloud settings are global to the process. They are saved here and put back in
        // `TearDown`, so that tests outside this fixture do not go on talking to this endpoint.
        saved_ = vfs::google::settings();
        vfs::google::Settings s;
        s.endpoint = standin->endpoint();
        s.projectId = "test-project";
        // Two attempts with waits based on 10 ms keep a failing call short.
        s.maxAttempts = 2;
        s.backoffBaseMs = 10;
        s.bucketRetryDelayMs = 10;
        // Has to come before the bucket is created, since that call already goes to the configured
        // endpoint.
        vfs::google::setSettings(s);
        // The counter is static and so rises across tests, which gives each of them an empty
        // bucket.
        name = "convert-bucket-" + std::to_string(++counter);
        vfs::google::bucket::create(name, standin->keyJson);
        creds.mutable_symmetric()->set_password("bucket-pass");
    }
    void TearDown() override { vfs::google::setSettings(saved_); }

    // Uses the same key and credentials as `open`, so what the service writes through this target
    // can be read back directly by the test.
    proto::vfs::Target bucketTarget(UUID const& imageId) const {
        proto::vfs::Target t;
        t.mutable_gcs()->set_bucket(name);
        *t.mutable_gcs()->mutable_creds() = creds;
        *t.mutable_gcs()->mutable_image_id() = proto::UUID(imageId);
        t.mutable_gcs()->set_service_account_key(standin->keyJson);
        return t;
    }
    // Opens the repository without going through the service, to check independently what a
    // conversion left in the bucket. A failure is thrown, which ends the test instead of handing
    // on an unopened backend.
    std::shared_ptr<storage::Backend> open() const {
        auto backend = std::make_shared<storage::Backend>([] { return 16; },
                                                          vfs::google::bucket::open(name, standin->keyJson), "/", "");
        auto opened = backend->open(encryption::fromProto(creds));
        if (!opened) throw std::runtime_error(opened.error().what());
        return backend;
    }

    // An id that the repository does not hold raises an exception here, so a missing image is not
    // mistaken for an empty one.
    static vfs::File imageFile(std::shared_ptr<storage::Backend> const& backend, UUID const& id) {
        auto image = backend->image(id);
        if (!image) throw std::runtime_error(image.error().what());
        return vfs::backend::reader(backend, *image, UUID::null);
    }

    static inline vfs::google::test::Standin* standin = nullptr;
    static inline int counter = 0;
    std::string name;
    proto::storagenode::AtRestCredentials creds;
    test::TempDir dir;
    convert::Service service;
    test::LoopbackServer server{&service};

private:
    vfs::google::Settings saved_;
};

TEST_F(ConvertBucket, FileIntoABucketRepositoryAndASecondIntoTheSame) {
    long const size = 3L << 20;
    std::string const a = noise(size_t(size), 11), b = text(size_t(size), 12);
    writeFile(dir / "a.raw", a);
    writeFile(dir / "b.raw", b);
    UUID const first = UUID::random(), second = UUID::random();
    auto stub = pc::Convert::NewStub(server.channel());
    UUID const point = UUID::random();
    // Runs one conversion into the bucket and checks it. With `named` set, the request carries the
    // id `point`, which is looked up in the repository afterwards.
    auto run = [&](std::filesystem::path const& source, UUID const& image, bool named) {
        grpc::ClientContext context;
        pc::ConvertRequest req;
        *req.mutable_source() = fileTarget(source);
        *req.mutable_destination() = bucketTarget(image);
        // Without a point id the conversion makes a fresh one.
        if (named) *req.mutable_recovery_point_id() = proto::UUID(point);
        auto stream = stub->Convert(&context, req);
        pc::ConvertResponse r, last;
        while (stream->Read(&r)) last = r;
        auto status = stream->Finish();
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_FALSE(last.result().has_error()) << last.result().error().ShortDebugString();
        EXPECT_EQ(last.result().volume_bytes(), size);
    };
    run(dir / "a.raw", first, true);
    UUID backendId;
    {
        auto backend = open();
        // Remembered to prove that the second conversion works in the same repository: had it been
        // set up anew, this id would differ and the first image would be gone.
        backendId = backend->backendID();
        EXPECT_TRUE(backend->recoveryPoint(point).has_value());
        EXPECT_TRUE(readVolume(imageFile(backend, first)) == a);
    }
    // The repository already in the bucket is opened, never replaced.
    run(dir / "b.raw", second, false);
    auto backend = open();
    EXPECT_EQ(backend->backendID(), backendId);
    EXPECT_TRUE(readVolume(imageFile(backend, first)) == a);
    EXPECT_TRUE(readVolume(imageFile(backend, second)) == b);
}

// A sparse source converted over a foreign base: its holes read through to the base's volume,
// in this process and through the service converting the bucket image back to a file, which
// follows the image's extents (the volume's among them). The bucket is opened as the target's
// own service account.
TEST_F(ConvertBucket, HolesOverAForeignVolumeReadItsBytes) {
    long const size = 4L << 20;
    std::string const base = noise(size_t(size), 21);
    writeFile(dir / "base.raw", base);
    std::string const patch = noise(3 * 65536, 22);
    {
        auto file = vfs::local::open(dir / "sparse.raw", vfs::Read | vfs::Write | vfs::Exclusive);
        // The patch covers 196608 bytes from 1 MiB on. The file is then grown to 4 MiB, so the
        // rest of it is holes, and those are the ranges that must show the base.
        file.write(1L << 20, std::span<char const>(patch.data(), patch.size()));
    }
    std::filesystem::resize_file(dir / "sparse.raw", size_t(size));
    std::string expected = base;
    expected.replace(size_t(1L << 20), patch.size(), patch);

    UUID const foreignId = UUID::random(), image = UUID::random();
    // The foreign image is described entirely by the request: an id, a generation, and a volume of
    // 4 MiB made of one file. The id is not optional, as `ForeignImageWithoutIdIsRefused` shows.
    pc::ConvertRequest req;
    *req.mutable_source() = fileTarget(dir / "sparse.raw");
    *req.mutable_destination() = bucketTarget(image);
    *req.mutable_foreign_image()->mutable_image_id() = proto::UUID(foreignId);
    req.mutable_foreign_image()->set_generation(1);
    auto* volume = req.mutable_foreign_image()->mutable_volume();
    *volume->add_data()->mutable_target() = fileTarget(dir / "base.raw");
    volume->set_total_size(size);
    auto stub = pc::Convert::NewStub(server.channel());
    auto run = [&](pc::ConvertRequest const& request) {
        grpc::ClientContext context;
        auto stream = stub->Convert(&context, request);
        pc::ConvertResponse r, last;
        while (stream->Read(&r)) last = r;
        auto status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_FALSE(last.result().has_error()) << last.result().error().ShortDebugString();
    };
    run(req);

    EXPECT_TRUE(readVolume(imageFile(open(), image)) == expected);
    // The way back names no foreign image. The base must be found through what the bucket image
    // recorded about it, so base.raw still has to be in its place.
    pc::ConvertRequest back;
    *back.mutable_source() = bucketTarget(image);
    *back.mutable_destination() = fileTarget(dir / "out.raw");
    run(back);
    EXPECT_TRUE(fileBytes(dir / "out.raw") == expected);
}

TEST_F(ConvertBucket, ForeignImageWithoutIdIsRefused) {
    writeFile(dir / "a.raw", noise(1 << 20, 13));
    pc::ConvertRequest req;
    *req.mutable_source() = fileTarget(dir / "a.raw");
    *req.mutable_destination() = bucketTarget(UUID::random());
    // Setting the generation is enough to make the foreign image present in the request, but it
    // has no image id. The request must then be refused, and not treated as one without a foreign
    // image.
    req.mutable_foreign_image()->set_generation(1);
    auto stub = pc::Convert::NewStub(server.channel());
    grpc::ClientContext context;
    auto stream = stub->Convert(&context, req);
    pc::ConvertResponse r;
    while (stream->Read(&r)) {
    }
    auto status = stream->Finish();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error_message().find("Source's parent does not match foreign image"), std::string::npos)
        << status.error_message();
}

}  // namespace
}  // namespace zorv
