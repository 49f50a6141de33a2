// libzorvvfs through its C interface: a C program linked to the shared library runs in a child
// process per case (the library's state is one per process), over target files made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "os/command.h"
#include "vfs.pb.h"
#include "vfs/helpers.h"
#include "vfs/zbk/writer.h"

namespace vfs::lib::test {
namespace {

namespace pb = zorv::proto::vfs;
using vfs::test::pattern;
using vfs::test::TempDir;
using vfs::test::writeFile;

// The exit code stays at -1 when the command could not be run at all, so a comparison with 0
// fails.
struct Run {
    std::string out;
    std::string err;
    int exitCode = -1;
};

// The probe with the given environment settings ("NAME=VALUE"; "-NAME" removes one).
Run probe(std::vector<std::string> const& env, std::vector<std::string> const& args) {
    // Starts the probe through env, so that the settings apply to the child alone and the test
    // process keeps its own environment.
    std::vector<zorv::detail::CommandElement> elements{{"/usr/bin/env", true}};
    for (auto const& e : env) {
        // "-LOG_LEVEL" becomes "--unset=LOG_LEVEL". Removals have to come before any NAME=VALUE in
        // the list, since env stops reading options at the first operand.
        if (e.starts_with("-"))
            elements.push_back({"--unset=" + e.substr(1), false});
        else
            elements.push_back({e, false});
    }
    // Must follow the settings: env takes the first operand that is no assignment as the program,
    // and the rest as its arguments.
    elements.push_back({ZORVVFS_PROBE, true});
    for (auto const& a : args) elements.push_back({a, false});
    auto result = zorv::detail::runCommandSeparately(elements);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    return {result->out, result->err, result->exitCode};
}

// Removes the level, so a value set where the tests run does not reach the probe.
Run probe(std::vector<std::string> const& args) { return probe({"-LOG_LEVEL"}, args); }

std::string json(google::protobuf::Message const& message) {
    std::string text;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
    return text;
}

pb::Target fileTarget(std::filesystem::path const& path) {
    pb::Target target;
    target.set_file(path.string());
    return target;
}

// Returns void so that ASSERT can be used. A failure ends this call only, and the calling test
// carries on.
void run(std::filesystem::path const& program, std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements{{program.string(), true}};
    for (auto const& a : args) elements.push_back({a, false});
    auto result = zorv::detail::runCommand(elements);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->second, 0) << result->first;
}

// Two target files of different length: a has 1048576 bytes, and b has 263144, which is a multiple
// of neither 512 nor 64 KiB, so reads and extents that end at an uneven place are covered too.
struct Fixture {
    TempDir dir;
    std::string a = pattern(1 << 20, 1);
    std::string b = pattern((256 << 10) + 1000, 2);

    Fixture() {
        writeFile(dir / "a.raw", a);
        writeFile(dir / "b.raw", b);
    }
    std::string path(std::string const& name) const { return (dir / name).string(); }
    // Returns the full path so that a saved file can go straight into a probe's arguments. An
    // existing name is written anew.
    std::string save(std::string const& name, std::string const& bytes) const {
        writeFile(dir / name, bytes);
        return path(name);
    }
};

TEST(ZorvVfs, CProgramReadsEveryKindOfTargetFile) {
    Fixture fx;
    // A QCOW2 image of a.raw made by qemu-img.
    run("/usr/bin/qemu-img", {"convert", "-f", "raw", "-O", "qcow2", fx.path("a.raw"), fx.path("a.qcow2")});

    // A zbk chain: a full image and an incremental over part of it.
    constexpr long S = 512;
    // 131072 bytes; the full image below holds data for the first half of it only.
    constexpr long kVolume = 256 * S;
    vfs::zbk::test::ImageWriter full;
    full.volumeBytes = kVolume;
    full.generation = 1;
    full.fileId[0] = 0xF;
    // An extent is a start in bytes and a length in 512-byte units, so this one covers bytes 0 to
    // 65535.
    full.add({{0, 128}}, 1);
    vfs::zbk::test::ImageWriter incremental;
    incremental.volumeBytes = kVolume;
    incremental.generation = 2;
    incremental.fileId[0] = 0x1;
    // Bytes 32768 to 49151, inside what the full image covers, so reading the chain has to prefer
    // the newer data there.
    incremental.add({{64 * S, 32}}, 2);
    writeFile(fx.dir / "full.zbk", full.build());
    writeFile(fx.dir / "incr.zbj", incremental.build());
    // The expected bytes are put together here from the two writers' volumes, independently of the
    // library's own layering.
    std::string chainBytes = full.volume;
    chainBytes.replace(64 * S, 32 * S, incremental.volume.substr(64 * S, 32 * S));

    pb::Target chain;
    *chain.mutable_chain()->add_targets() = fileTarget(fx.path("a.raw"));
    *chain.mutable_chain()->add_targets() = fileTarget(fx.path("b.raw"));
    // The later target lies over the earlier one: the first 263144 bytes come from b, and a shows
    // through behind them.
    std::string layered = fx.a;
    layered.replace(0, fx.b.size(), fx.b);

    pb::Volume volume;
    *volume.add_data()->mutable_target() = fileTarget(fx.path("b.raw"));
    // The first entry has no offset and starts at 0; this one is placed behind a gap.
    auto* second = volume.add_data();
    *second->mutable_target() = fileTarget(fx.path("a.raw"));
    second->set_offset(512 << 10);
    // b fills bytes 0 to 263143, zeros follow up to 524287, and a begins at 524288, which makes
    // 1572864 bytes in all.
    std::string volumeBytes = fx.b;
    volumeBytes.resize(512 << 10, '\0');
    volumeBytes += fx.a;

    pb::Target qcow;
    qcow.mutable_qcow()->set_path(fx.path("a.qcow2"));
    pb::Target zbk;
    zbk.mutable_zbk()->add_paths(fx.path("full.zbk"));
    zbk.mutable_zbk()->add_paths(fx.path("incr.zbj"));

    fx.save("layered.raw", layered);
    fx.save("volume.raw", volumeBytes);
    fx.save("chain.raw", chainBytes);
    // Points at messages and names owned by the test body, so the rows must not outlive it.
    struct Row {
        char const* name;
        google::protobuf::Message const* message;
        char const* expected;
    };
    auto plain = fileTarget(fx.path("a.raw"));
    Row const rows[] = {
        {"plain file", &plain, "a.raw"},  {"chain", &chain, "layered.raw"},
        {"volume", &volume, "volume.raw"}, {"qcow2", &qcow, "a.raw"},
        {"zbk chain", &zbk, "chain.raw"},
    };
    for (auto const& row : rows) {
        for (bool binary : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (binary ? " binary" : " json"));
            // Both encodings are saved under the same name without an extension, so the library
            // has to tell them apart by content. Each round overwrites the previous file.
            auto target = fx.save("target", binary ? row.message->SerializeAsString() : json(*row.message));
            auto r = probe({"read", target, fx.path(row.expected)});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            // The prefix is enough, because the probe prints it only after comparing every byte
            // with the expected file.
            EXPECT_TRUE(r.out.starts_with("ok ")) << r.out;
        }
    }
}

TEST(ZorvVfs, ReadsThroughAnOpenHandleAfterItsFilesAreRemoved) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("b.raw"))));
    // A separate copy, so that the expected bytes do not depend on the file that is about to be
    // removed.
    auto expected = fx.save("copy.raw", fx.b);
    // The arguments after the expected file are unlinked once the target is open: first the target
    // description, then the data file it names.
    auto r = probe({"read", target, expected, target, fx.path("b.raw")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok " + std::to_string(fx.b.size()) + "\n");
    // Proves that the removal took place, without which the successful read would say nothing.
    EXPECT_FALSE(std::filesystem::exists(fx.path("b.raw")));
}

TEST(ZorvVfs, HandleNumberingAndUnknownHandles) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("b.raw"))));
    auto r = probe({"handles", target, fx.path("missing.json")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The null and the missing path use up no number, so the last open gives 3; it does not give 1
    // either, although that handle is closed by then.
    EXPECT_EQ(r.out,
              "open 1\nopen same 2\nopen null -1\nopen missing -1\nlength 2 " +
                  std::to_string(fx.b.size()) +
                  "\nlength 1 -1\nalignment 1 -1\nstatus 1 -1\nlength 7 -1\nopen again 3\n");
}

TEST(ZorvVfs, BlockStatusTable) {
    Fixture fx;
    // Data at [0, 4096) and [8192, 12288), a hole between.
    pb::Volume volume;
    fx.save("p1.raw", pattern(4096, 3));
    fx.save("p2.raw", pattern(4096, 4));
    *volume.add_data()->mutable_target() = fileTarget(fx.path("p1.raw"));
    auto* second = volume.add_data();
    *second->mutable_target() = fileTarget(fx.path("p2.raw"));
    second->set_offset(8192);
    auto extents = fx.save("extents.json", json(volume));
    // The pairs start at the beginning of an extent, inside one, at the hole, inside the hole and
    // at the end of the volume.
    auto r = probe({"status", extents, "0", "65536", "100", "10", "4096", "65536", "12288", "100",
                    "5000", "10", "12000", "1000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An answer runs to the end of its extent, even past the length asked for: from 100 the data
    // lasts 4096 - 100 = 3996 bytes, and from 5000 the hole lasts 8192 - 5000 = 3192. At 12288,
    // the end of the volume, the answer is a hole of the 100 bytes asked for.
    EXPECT_EQ(r.out,
              "0 65536: 4096 1\n100 10: 3996 1\n4096 65536: 4096 0\n12288 100: 100 0\n"
              "5000 10: 3192 0\n12000 1000: 288 1\n");

    // A plain file is data to its end; an image that holds nothing is all hole.
    auto plain = fx.save("plain.json", json(fileTarget(fx.path("b.raw"))));
    r = probe({"status", plain, "0", "10", "1000", "65536"});
    auto size = static_cast<long>(fx.b.size());
    // From 1000 the file has 263144 - 1000 = 262144 bytes left, and that is the answer although
    // 65536 were asked for.
    EXPECT_EQ(r.out, "0 10: " + std::to_string(size) + " 1\n1000 65536: " +
                         std::to_string(size - 1000) + " 1\n");
    vfs::zbk::test::ImageWriter empty;
    // 32768 bytes of volume without a single extent added.
    empty.volumeBytes = 64 * 512;
    writeFile(fx.dir / "empty.zbk", empty.build());
    pb::Target zbk;
    zbk.mutable_zbk()->add_paths(fx.path("empty.zbk"));
    auto none = fx.save("none.json", json(zbk));
    r = probe({"status", none, "0", "4096", "1000", "7"});
    // Here the hole is reported exactly as long as asked, 4096 and 7 bytes, unlike the hole
    // between two extents above, which is reported up to its end.
    EXPECT_EQ(r.out, "0 4096: 4096 0\n1000 7: 7 0\n") << r.err;
}

TEST(ZorvVfs, ReadvCases) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("b.raw"))));
    auto r = probe({"readv", target, fx.path("b.raw")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A bad request is still accepted by the submit and fails through its callback with -1; only
    // the missing callback makes the submit itself fail. Reading nothing, or at the end of the
    // file, is a success with 0.
    EXPECT_EQ(r.out,
              "two entries: 1 callbacks, result 1024\n"
              "first buffer matches\n"
              "second buffer matches\n"
              "unknown handle: 1 callbacks, result -1\n"
              "no entries: 1 callbacks, result 0\n"
              "negative count: 1 callbacks, result -1\n"
              "entry of 2 GiB: 1 callbacks, result -1\n"
              "null buffer: 1 callbacks, result -1\n"
              "total over int: 1 callbacks, result -1\n"
              "empty entry: 1 callbacks, result 0\n"
              "past the end: 1 callbacks, result 0\n"
              "no callback: submit -1\n"
              "untouched yes\n");
}

TEST(ZorvVfs, CloseWithReadsInFlightCompletesEachOnce) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("a.raw"))));
    // Repeated because the close meets the reads at a different moment in each run.
    for (int i = 0; i < 5; ++i) {
        auto r = probe({"inflight", target});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "callbacks 32, once 32, valid results 32\nlength after close -1\n");
    }
}

TEST(ZorvVfs, ProgramExitingWithOpenHandlesAndQueuedReads) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("a.raw"))));
    // Level 0 lets through the shutdown and thread lines looked for below. The removal stands
    // first, as env needs it.
    auto r = probe({"-LOG_LEVEL", "QYRE_AGENT_LOG_STDERR=1", "LOG_LEVEL=0"}, {"exit", target});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Every queued read completes once, with its bytes, before the library goes.
    std::set<std::string> lines;
    // Collected in a set, since the completions may come in another order than they were queued,
    // before or after the "leaving" line.
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    std::set<std::string> expected{"leaving"};
    // Each read asks for 4096 bytes well inside the 1 MiB file, so a full result is the only right
    // one.
    for (int i = 0; i < 8; ++i) expected.insert("done " + std::to_string(i) + " 4096");
    EXPECT_EQ(lines, expected) << r.out;
    EXPECT_NE(r.err.find("shutdown zorvvfs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vfs read thread finished thread:"), std::string::npos);

    // A callback that ends the process: the library still goes down cleanly, each read
    // completing at most once.
    for (int i = 0; i < 5; ++i) {
        // Of the 64 reads only number 3 is sure to be reported, because its callback ends the
        // process; how many others get that far is timing.
        r = probe({"exit-in-callback", target});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::map<std::string, int> seen;
        std::istringstream lines2(r.out);
        for (std::string line; std::getline(lines2, line);) ++seen[line];
        // operator[] adds the line with a count of 0 when it is missing, so this check fails, and
        // so does the loop below.
        EXPECT_EQ(seen["done 3 4096"], 1) << r.out;
        for (auto const& [line, count] : seen) EXPECT_EQ(count, 1) << line;
    }
}

TEST(ZorvVfs, LogLevelSetting) {
    // One setting, what the probe prints for it, and whether info lines reach stderr.
    struct Row {
        std::string env;
        char const* out;
        bool infoShown;
    };
    // The level is the logger's threshold: 2 (info) when unset; 7 is above every line.
    Row const rows[] = {
        {"-LOG_LEVEL", "init ok\n", true},
        {"LOG_LEVEL=7", "init ok\n", false},
        {"LOG_LEVEL=+7", "init ok\n", false},
        {"LOG_LEVEL=8", "init ok\n", false},
        {"LOG_LEVEL=2", "init ok\n", true},
        // Read as the programs read the setting: empty is unset, spaces around it are none of it,
        // and what is no whole number from 0 fails the set-up, naming it.
        {"LOG_LEVEL=abc", "init null\nretry ok\n", true},
        {"LOG_LEVEL=-1", "init null\nretry ok\n", true},
        {"LOG_LEVEL=", "init ok\n", true},
        {"LOG_LEVEL=7 ", "init ok\n", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.env);
        // The row's setting comes first because it may be a removal. Logging goes to stderr, which
        // leaves stdout to the probe's own lines.
        auto r = probe({row.env, "QYRE_AGENT_LOG_STDERR=1"}, {"init"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
        // The shutdown line is written at info level, so it shows at threshold 2 and is gone at 7.
        // The rows whose first set-up fails show it too, as the retry sets the level to 2.
        EXPECT_EQ(r.err.find("----- Logging Shutdown -----") != std::string::npos, row.infoShown)
            << r.err;
        // Trace lines only below the threshold of 0.
        EXPECT_EQ(r.err.find("[trace]"), std::string::npos) << r.err;
        // Only these rows must explain themselves, with the setting quoted as it was given, for
        // instance "LOG_LEVEL=abc is ".
        if (std::string(row.out).find("null") != std::string::npos) {
            EXPECT_NE(r.err.find(row.env + " is "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(": it takes a whole number from 0 to 2147483647"), std::string::npos) << r.err;
        }
    }
}

TEST(ZorvVfs, FixedLogLinesAtTraceLevel) {
    Fixture fx;
    auto target = fx.save("target.json", json(fileTarget(fx.path("b.raw"))));
    auto missing = fx.path("missing.json");
    auto r = probe({"QYRE_AGENT_LOG_STDERR=1", "LOG_LEVEL=0"}, {"logs", target, missing});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto size = std::to_string(fx.b.size());
    // Each text is looked for anywhere in stderr, so neither the order nor the number of the lines
    // is checked. The good open is fd 1 because the two failed ones before it take no number, and
    // 42 is a handle the probe never opened. The block status line gives the whole extent, 263144
    // bytes, although 65536 were asked for.
    for (std::string const& line : std::vector<std::string>{
             "vfs init ", "not path provided to vfs open ", "vfs open path:" + missing,
          "file not found path:" + missing, "vfs open path:" + target, "vfs getlength fd:1",
          "vfs alignment fd:1", "vfs block status fd:1, offset:0, bytes:65536",
          "vfs block status data:[0," + size + "), bytes:" + size,
          "vfs submit fd:1, offset:512, size:1024", "vfs submit fd:42, offset:0, size:1024",
          "vfs read fd:1, offset:512, bytes:1024, niov:1, thread:",
          "vfs read error fd:42, offset:0, size:1024, error:", "vfs close fd:1", "vfs close fd:42",
          "fd not found fd:42", "vfs getlength fd:42", "File not found", "shutdown zorvvfs",
          "vfs read thread finished thread:"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }

    // Without vfs_init, the first call sets the library up and its own line is written.
    r = probe({"QYRE_AGENT_LOG_STDERR=1", "LOG_LEVEL=0"}, {"handles", target, missing});
    // The handles mode makes no vfs_init call, so its first vfs_open is what sets up the logger.
    EXPECT_NE(r.err.find("vfs open path:" + target), std::string::npos) << r.err;
}

TEST(ZorvVfs, PasswordsNeverReachTheLog) {
    Fixture fx;
    vfs::zbk::test::ImageWriter image;
    image.volumeBytes = 64 * 512;
    image.encryption = 1;
    // Differs from the password in the target, so the open fails after the wrong one has been
    // tried, and the failure is logged at the most talkative level.
    image.password = "right-horse";
    image.add({{0, 32}}, 1);
    writeFile(fx.dir / "enc.zbk", image.build());
    std::string const password = "Secret-Passw0rd-9d41";
    pb::Target zbk;
    zbk.mutable_zbk()->add_paths(fx.path("enc.zbk"));
    zbk.mutable_zbk()->set_password(password);
    auto target = fx.save("target.json", json(zbk));
    // The read mode loads the expected file before it opens the target and would exit early
    // without one.
    fx.save("expected.raw", image.volume);
    auto r = probe({"QYRE_AGENT_LOG_STDERR=1", "LOG_LEVEL=0"}, {"read", target, fx.path("expected.raw")});
    EXPECT_EQ(r.out, "open -1\n");
    // Shows that this open was really logged; otherwise the check for the password below would
    // pass on an empty log.
    EXPECT_NE(r.err.find("vfs open path:" + target), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
}

TEST(ZorvVfs, ExportsOnlyTheCInterface) {
    // nm -D lists the dynamic symbols, those a program linked to the library can see, and
    // --defined-only drops the ones the library itself imports.
    auto result = zorv::detail::runCommandSeparately(
        std::vector<zorv::detail::CommandElement>{{"/usr/bin/nm", true},
                                                  {"-D", false},
                                                  {"--defined-only", false},
                                                  {ZORVVFS_LIBRARY, true}});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->exitCode, 0) << result->err;
    std::set<std::string> names;
    std::istringstream in(result->out);
    for (std::string line; std::getline(in, line);) {
        // A line has an address, a type letter and a name. One with fewer fields leaves the name
        // empty and is skipped.
        std::istringstream fields(line);
        std::string value, type, name;
        fields >> value >> type >> name;
        if (!name.empty()) names.insert(name);
    }
    std::set<std::string> const interface{"vfs_init",     "vfs_open",  "vfs_getlength",
                                          "vfs_alignment", "vfs_block_status", "vfs_readv",
                                          "vfs_close",    "setError"};
    // Checked in both directions: every listed name has to be there, and the last loop allows
    // nothing outside the lists.
    for (auto const& name : interface) EXPECT_TRUE(names.count(name)) << name;
    // The codec library's functions and tables, among them the four operation tables.
    for (char const* name : {"QvCompress", "QvDecompress", "QvHdrExtGet", "QvzLzEncoderOps",
                             "QvzLzwDecoderOps", "QvCalculateCrc", "OSAllocLarge", "OSDbgPrint"})
        EXPECT_TRUE(names.count(name)) << name;
    // regex_match needs the whole name to fit, so a mangled C++ name such as one starting with _ZN
    // is reported. Names starting with Qvz are covered by the Qv prefix.
    std::regex const qvos("(Qv|OS)[A-Za-z0-9_]*|u16cslen");
    for (auto const& name : names)
        EXPECT_TRUE(interface.count(name) || std::regex_match(name, qvos)) << name << " is exported";
}

}  // namespace
}  // namespace vfs::lib::test
