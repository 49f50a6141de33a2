// The real pbencode: each of its fifteen record types written from JSON, byte-equal to the
// repository's own writer of the same message; its help, its failures and their statuses.

#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "os/command.h"
#include "storage.pb.h"
#include "storage/fileio.h"
#include "storagebackend_header.pb.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "tempdir.h"
#include "vfs.pb.h"
#include "vfs/local.h"

namespace zorv::test {
namespace {

namespace ps = proto::storage;
namespace pb = proto::storagebackend;

// Runs the pbencode program as a child process and compares the bytes it writes with those that
// saved() gets from the repository's own writer for the same message. Each test works in its own
// TempDir and goes through pbencode(), which returns the exit status and both output streams, then
// reads the result back with readAll(). The tables pair a command line with an expectation.
// Expected files are written beside the tool's output under other names, so the two never
// overwrite each other.
std::string readAll(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators copy the bytes unformatted, so whitespace and zero bytes survive. A
    // file that cannot be opened gives an empty string, not an error, so callers that need a file
    // to exist must check for that themselves.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bounded: a save that keeps retrying must fail the test, not hang it.
detail::CommandOutput pbencode(std::vector<std::string> const& args) {
    std::vector<detail::CommandElement> elements{{ZORV_PBENCODE, true}};
    for (auto const& a : args) elements.push_back({a, false});
    // The limit is 60 seconds. A caller can see that it was hit through timedOut in the result; a
    // failure to run the program at all is thrown and fails the test.
    auto ran = detail::runCommandSeparately(elements, std::chrono::milliseconds(60000));
    if (!ran) throw ran.error();
    return ran.value();
}

// What the repository's writer makes of the message given in text format.
template <typename T>
std::string saved(std::string const& text, std::filesystem::path const& path) {
    T message;
    // A typing mistake in a table's text format throws with the text in question, so it cannot be
    // mistaken for a difference in the tool's bytes.
    if (!google::protobuf::TextFormat::ParseFromString(text, &message)) throw std::runtime_error("bad text: " + text);
    // The message goes through a real file, not a plain serialization, so whatever the writer does
    // to the bytes on their way to disk is part of the expectation.
    auto result = storage::saveProtoToFile<T>(message, vfs::local::filesystem(), path, -1, nullptr, {});
    if (!result) throw result.error();
    return readAll(path);
}

std::string const uuidA = "5b0e8f2a-3c1d-4e6f-9a7b-0c1d2e3f4a5b";
std::string const uuidB = "0f1e2d3c-4b5a-4697-8877-665544332211";

// One row of the type table: the flag that selects the record type, the JSON handed to the tool,
// and a function that writes the expected record to the path it is given and returns its bytes.
// The function hides the message type, so rows of different types fit in one vector.
struct Type {
    std::string flag;
    std::string json;
    std::function<std::string(std::filesystem::path const&)> expected;
};

TEST(Pbencode, EveryTypeIsWrittenAsTheRepositoryWritesIt) {
    TempDir dir;
    // The JSON rows mostly give a single UUID field as a bare string, while the text format needs
    // the nested message with its value; hence two spellings of each id. Elements of UUID arrays
    // are written as objects, since a bare string there is refused, as the failure table below
    // shows.
    std::string const a = "\"" + uuidA + "\"";
    std::string const b = "\"" + uuidB + "\"";
    std::string const ta = "{ value: \"" + uuidA + "\" }";
    std::string const tb = "{ value: \"" + uuidB + "\" }";
    // The lambdas capture ta and tb by reference, so both strings must be declared before this
    // table and outlive it.
    std::vector<Type> const types{
        {"--rpt", R"({"imageIds":[{"value":)" + a + "}]}",
         [&](auto const& p) { return saved<ps::RecoveryPointTransaction>("image_ids " + ta, p); }},
        // One entry per map: the order of a map's entries on the wire is not fixed.
        {"--header", R"({"version":"VER_2","id":)" + a + R"(,"properties":{"value":"v"}})",
         [&](auto const& p) {
             return saved<pb::StorageHeader>("version: VER_2 id " + ta +
                                                 " properties { key: 'value' value: 'v' }",
                                             p);
         }},
        {"--extent-map-v1", R"({"extents":{"0":{"extents":[{"extent":{"offset":"512","length":4096}}]}}})",
         [&](auto const& p) {
             // The JSON mixes quoted and bare numbers, offset "512" beside length 4096, and both
             // must arrive as plain integers.
             return saved<pb::v1::ExtentMap>(
                 "extents { key: '0' value { extents { extent { offset: 512 length: 4096 } } } }", p);
         }},
        {"--image-v1",
         R"({"id":)" + a + R"(,"parentId":)" + b +
             R"(,"generation":"3","size":4096,"attributes":{"attributes":{"name":"disk0"}},"hash":"abc","sparse":true})",
         [&](auto const& p) {
             return saved<pb::v1::Image>("id " + ta + " parent_id " + tb +
                                             " generation: 3 size: 4096"
                                             " attributes { attributes { key: 'name' value: 'disk0' } }"
                                             " hash: 'abc' sparse: true",
                                         p);
         }},
        {"--point-v1", R"({"id":)" + a + R"(,"endpointId":)" + b + R"(,"createTime":"2026-12-28T01:02:03Z"})",
         [&](auto const& p) {
             // The JSON time 2026-12-28T01:02:03Z is 1798416000 seconds at midnight plus 3723 for
             // 01:02:03, which gives 1798419723.
             return saved<pb::v1::RecoveryPoint>(
                 "id " + ta + " endpoint_id " + tb + " create_time { seconds: 1798419723 }", p);
         }},
        {"-b", R"({"extents":[{"offset":"512","length":1024},{"offset":8192,"length":"512"}]})",
         [&](auto const& p) {
             return saved<pb::v2::BadExtents>("extents { offset: 512 length: 1024 } extents { offset: 8192 length: 512 }",
                                              p);
         }},
        {"-e", R"({"offsets":[0,4096],"lengths":[4096,"8192"],"fileDeltas":[1,-2],"keyIndexes":[0,1]})",
         [&](auto const& p) {
             return saved<pb::v2::ExtentMap>(
                 "offsets: [0, 4096] lengths: [4096, 8192] file_deltas: [1, -2] key_indexes: [0, 1]", p);
         }},
        {"-i",
         R"({"id":)" + a + R"(,"generation":2,"size":"1048576","innerData":"inner","cipher":{"imageKey":"k","metaKey":"m"},"blockSize":4096,"objectSize":65536})",
         [&](auto const& p) {
             // innerData is given as the plain text inner and must be stored as exactly those five
             // characters, not as the result of decoding them.
             return saved<pb::v2::Image>("id " + ta +
                                             " generation: 2 size: 1048576 inner_data: 'inner'"
                                             " cipher { image_key: 'k' meta_key: 'm' } block_size: 4096 object_size: 65536",
                                         p);
         }},
        {"-d", R"({"cipher":{"extentHash":"aGFzaA=="}})",
         // Text that already reads as base64 is encoded once more.
         [&](auto const& p) { return saved<pb::v2::ImageDep>("cipher { extent_hash: 'aGFzaA==' }", p); }},
        {"--imageRefs", R"({"parentId":)" + a + R"(,"childId":[{"value":"c1"},{"value":"c2"}],"pointId":[{"value":)" + b + "}]}",
         [&](auto const& p) {
             return saved<pb::v2::ImageRefs>("parent_id " + ta + " child_id { value: 'c1' } child_id { value: 'c2' } point_id " + tb,
                                             p);
         }},
        {"--pointRefs", R"({"imageId":[{"value":"i"}],"setId":[{"value":"s"}],"lockId":[{"value":"l"}]})",
         [&](auto const& p) {
             return saved<pb::v2::PointRefs>("image_id { value: 'i' } set_id { value: 's' } lock_id { value: 'l' }", p);
         }},
        {"-p",
         R"({"id":)" + a + R"(,"endpointId":{"value":)" + b +
             R"(},"createTime":"2026-12-28T01:02:03Z","cipher":{"metaKey":"m","innerHash":"h"},"innerData":"d"})",
         [&](auto const& p) {
             // Here endpointId is spelled as an object with a value while id is a bare string;
             // both forms must give the same kind of nested message.
             return saved<pb::v2::RecoveryPoint>("id " + ta + " endpoint_id " + tb +
                                                     " create_time { seconds: 1798419723 }"
                                                     " cipher { meta_key: 'm' inner_hash: 'h' } inner_data: 'd'",
                                                 p);
         }},
        {"--setRefs", R"({"pointId":[{"value":"p1"},{"value":"p2"}]})",
         [&](auto const& p) { return saved<pb::v2::SetRefs>("point_id { value: 'p1' } point_id { value: 'p2' }", p); }},
        {"-v",
         R"({"id":)" + a + R"(,"serviceNodeId":)" + b +
             R"(,"eventType":"CHANGED","time":"2026-12-28T01:02:03Z","comment":"c","fieldMask":"a,b.c","ttlSeconds":"60","sequenceId":7,"priority":3})",
         [&](auto const& p) {
             // Three fields change shape on the way: the mask "a,b.c" splits into the paths a and
             // b.c, the bare priority 3 becomes a message holding value 3, and the quoted
             // ttlSeconds "60" becomes a number.
             return saved<proto::Event>("id " + ta + " service_node_id " + tb +
                                            " event_type: CHANGED time { seconds: 1798419723 } comment: 'c'"
                                            " field_mask { paths: 'a' paths: 'b.c' } ttl_seconds: 60 sequence_id: 7"
                                            " priority { value: 3 }",
                                        p);
         }},
        {"-t", R"([{"file":"/srv/disk.img","id":)" + a + "}]",
         [&](auto const& p) { return saved<proto::vfs::Target>("file: '/srv/disk.img' id " + ta, p); }},
    };
    for (auto const& t : types) {
        SCOPED_TRACE(t.flag);
        auto const out = dir / "out.bin";
        // Every row writes to the same path. Without the removal, a run that wrote nothing could
        // be judged by the previous row's file.
        std::filesystem::remove(out);
        auto const ran = pbencode({t.flag, "-o", out.string(), "-j", t.json});
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        EXPECT_EQ(ran.out, "Success\n");
        auto const bytes = readAll(out);
        // Two empty strings would compare equal below, so an absent or empty output is ruled out
        // first.
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, t.expected(dir / "expected.bin"));
        // From a file, and by the long flag where there is one, the same bytes.
        std::ofstream(dir / "in.json") << t.json;
        // Removed again, or the second comparison could read the file left by the first run.
        std::filesystem::remove(out);
        // The options also come in another order here, with the output before the type flag. The
        // unnamed stream that wrote in.json closed at the end of its statement, so the child finds
        // the whole text.
        auto const fromFile = pbencode({"--output=" + out.string(), t.flag, "-f", (dir / "in.json").string()});
        EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
        EXPECT_EQ(readAll(out), bytes);
        EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
    }
}

TEST(Pbencode, HelpFailuresAndTheirStatuses) {
    TempDir dir;
    auto const out = (dir / "out.bin").string();
    auto const help = pbencode({"-h"});
    // Help leaves with 255 although nothing went wrong, and prints to standard output; the error
    // stream stays empty.
    EXPECT_EQ(help.exitCode, 255);
    EXPECT_TRUE(help.err.empty());
    for (auto const* name : {"-o|--output", "-j ", "-f ", "--rpt", "--header", "--extent-map-v1", "--image-v1",
                             "--point-v1", "-b ", "-e|--extent-map-v2", "-i|--image-v2", "-d|--image-dep-v2",
                             "--imageRefs", "--pointRefs", "-p|--point-v2", "--setRefs", "-v ", "-t ", "--help|-h"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name << "\n" << help.out;
    // Neither an input-file -e nor a -c that selects nothing.
    EXPECT_EQ(help.out.find("-c"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--encode"), std::string::npos) << help.out;
    // Help wins even when a type and an output are given, and the absent JSON is not complained
    // about.
    EXPECT_EQ(pbencode({"--help", "-p", "-o", out}).exitCode, 255);

    // One failing command line. A non-empty err needs only to occur somewhere in the error stream,
    // so a row may give just the stable part of a message; an empty one would demand a silent
    // error stream.
    struct Case {
        char const* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Two statuses are told apart: 254 when output, JSON, conversion or saving fails, and 255 when
    // the options name no record type or an unknown flag.
    std::vector<Case> const cases{
        {"no output", {"-p", "-j", "{}"}, 254, "pbencode: Missing output path\n"},
        {"--output apart", {"-p", "--output", out, "-j", "{}"}, 254, "pbencode: Missing output path\n"},
        {"empty quotes", {"-p", "-o", "\"\"", "-j", "{}"}, 254, "pbencode: Missing output path\n"},
        {"no JSON", {"-p", "-o", out}, 254, "pbencode: Missing JSON to encode\n"},
        {"bad JSON", {"-p", "-o", out, "-j", "{\"id\":"}, 254, "pbencode: Failed to parse JSON string: "},
        {"unreadable file", {"-p", "-o", out, "-f", (dir / "none.json").string()}, 254, "FAILED_TO_READ_FILE"},
        // The conversion's own failure must not pass for success.
        {"bytes as a number", {"-p", "-o", out, "-j", R"({"innerData":5})"}, 254, "type must be string, but is number"},
        {"unknown member", {"-p", "-o", out, "-j", R"({"nosuch":"x"})"}, 254,
         "pbencode: Error parsing request: nosuch: Cannot find field.\n"},
        {"strings in a UUID array", {"--imageRefs", "-o", out, "-j", R"({"childId":["c1"]})"}, 254,
         "pbencode: Error parsing request: "},
        {"two at the top", {"-p", "-o", out, "-j", "[{},{}]"}, 254, "pbencode: Error parsing request: "},
        {"missing directory", {"-p", "-o", (dir / "no" / "out.bin").string(), "-j", "{}"}, 254,
         "pbencode: Failed to save proto file " + (dir / "no" / "out.bin").string() + ": No such file or directory\n"},
        // Writing nothing is no success.
        {"no type flag", {"-o", out, "-j", "{}"}, 255, "pbencode: Missing record type"},
        // A mistyped flag is named, whatever else the line holds; values are no options.
        {"unknown long option", {"--bogus", "-t", "-o", out, "-j", "{}"}, 255, "pbencode: unknown option --bogus\n"},
        {"unknown short option", {"-t", "-o", out, "-x", "-j", "{}"}, 255, "pbencode: unknown option -x\n"},
        {"unknown option with a value", {"-t", "--typo=1", "-o", out, "-j", "{}"}, 255,
         "pbencode: unknown option --typo\n"},
        {"unknown option among known ones", {"-t", "-o", out, "-j", "{}", "--rpt", "--image-v3"}, 255,
         "pbencode: unknown option --image-v3\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const ran = pbencode(c.args);
        EXPECT_EQ(ran.exitCode, c.status) << ran.err;
        if (c.err.empty())
            EXPECT_EQ(ran.err, "");
        else
            EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out, "");
        // No row may create this file, as all of them share the path: a file left by one would
        // also fail the rows after it.
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // The table looks for one text per row, so the usage that accompanies the unknown-option line
    // is checked apart.
    auto const unknown = pbencode({"--bogus", "-t", "-o", out, "-j", "{}"});
    EXPECT_NE(unknown.err.find("Usage: pbencode"), std::string::npos) << unknown.err;

    // A file that cannot be read is named in one plain line before the error's details.
    auto const none = (dir / "none.json").string();
    auto const unreadable = pbencode({"-p", "-o", out, "-f", none});
    // With no line break in the output, find returns npos and substr keeps the whole text, so the
    // checks below still have something to judge.
    auto const firstLine = unreadable.err.substr(0, unreadable.err.find('\n'));
    EXPECT_EQ(firstLine.rfind("pbencode: ", 0), 0u) << unreadable.err;
    EXPECT_NE(firstLine.find(none), std::string::npos) << unreadable.err;
    EXPECT_NE(firstLine.find("No such file or directory"), std::string::npos) << unreadable.err;
    // A brace would mean that the structured details had run into the plain first line.
    EXPECT_EQ(firstLine.find('{'), std::string::npos) << unreadable.err;

    auto const noType = pbencode({"-o", out, "-j", "{}"});
    EXPECT_NE(noType.err.find("--rpt"), std::string::npos) << "the usage names the types\n" << noType.err;

    // A quoted path keeps its blank; the earliest type in the table wins.
    auto const spaced = dir / "with blank.bin";
    // The argument carries the quote marks itself, yet the file must appear at the path without
    // them. Although -p comes first on the line, --rpt decides; imageIds is a member of its
    // record.
    auto const quoted = pbencode({"-p", "--rpt", "-o", "\"" + spaced.string() + "\"", "-j", R"({"imageIds":[]})"});
    EXPECT_EQ(quoted.exitCode, 0) << quoted.err;
    EXPECT_EQ(readAll(spaced), saved<ps::RecoveryPointTransaction>("", dir / "empty.bin"));
}

// A rename onto a directory cannot succeed however long it is retried: the save (the writer
// every repository record goes through) fails at once, the directory stays as it was and no
// temporary file is left beside it.
TEST(Pbencode, AnOutputThatIsADirectoryFailsAtOnce) {
    TempDir dir;
    // An empty and a filled directory are both tried, so that the refusal does not depend on the
    // target having contents.
    auto const empty = dir / "empty";
    auto const full = dir / "full";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(full);
    std::ofstream(full / "kept") << "kept";
    for (auto const& target : {empty, full}) {
        SCOPED_TRACE(target.string());
        auto const ran = pbencode({"--rpt", "-o", target.string(), "-j", R"({"imageIds":[]})"});
        // Tells a prompt failure from a run that was cut off at the 60-second limit in pbencode().
        EXPECT_FALSE(ran.timedOut);
        EXPECT_EQ(ran.exitCode, 254) << ran.err;
        // Takes the first line with its line break. Were there no break, npos + 1 wraps to 0 and
        // the empty string fails the comparison.
        EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1),
                  "pbencode: Failed to save proto file " + target.string() + ": Is a directory\n")
            << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_TRUE(std::filesystem::is_directory(target));
        EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
    }
    EXPECT_EQ(readAll(full / "kept"), "kept");
}

// The README's examples as a user types them: bare output names, written into the working
// directory, and a clean exit once the file is in place.
TEST(Pbencode, TheReadmeExamplesWriteIntoTheWorkingDirectory) {
    TempDir dir;
    // One documented command line, the bare file name it writes, and the function that produces
    // the expected bytes.
    struct Example {
        std::vector<std::string> args;
        std::string name;
        std::function<std::string(std::filesystem::path const&)> expected;
    };
    std::vector<Example> const examples{
        {{"-t", "-o", "disk.target", "-j",
          R"({"file": "/srv/images/disk.img", "id": "5b0e8f2a-3c1d-4e6f-9a7b-0c1d2e3f4a5b"})"},
         "disk.target",
         [](auto const& p) {
             return saved<proto::vfs::Target>("file: '/srv/images/disk.img' id { value: '" + uuidA + "' }", p);
         }},
        {{"--rpt", "-o", "point.txn", "-j", R"({"imageIds": [{"value": "5b0e8f2a-3c1d-4e6f-9a7b-0c1d2e3f4a5b"}]})"},
         "point.txn",
         [](auto const& p) {
             return saved<ps::RecoveryPointTransaction>("image_ids { value: '" + uuidA + "' }", p);
         }},
    };
    auto const before = std::filesystem::current_path();
    // The working directory belongs to the whole process and is inherited by the child, which is
    // what makes the bare names land in dir.
    std::filesystem::current_path(dir.path());
    // Restores the working directory on every way out, including an exception from pbencode() or
    // saved(). Being declared after dir, it is destroyed first, so the process has left the
    // temporary directory before that goes.
    struct Back {
        std::filesystem::path to;
        ~Back() { std::filesystem::current_path(to); }
    } back{before};
    for (auto const& example : examples) {
        SCOPED_TRACE(example.name);
        auto const ran = pbencode(example.args);
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        // Other text on the error stream is tolerated here; only the word error is not.
        EXPECT_EQ(ran.err.find("error"), std::string::npos) << ran.err;
        // The prefix keeps the expected file apart from the tool's: disk.target is compared with
        // expected.disk.target in the same directory.
        EXPECT_EQ(readAll(dir / example.name), example.expected(dir / ("expected." + example.name)));
        EXPECT_FALSE(std::filesystem::exists(dir / (example.name + ".tmp")));
    }
}

} // namespace
} // namespace zorv::test
