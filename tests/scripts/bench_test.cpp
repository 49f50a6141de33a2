#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/command.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

// A stand-in benchmark that appends one row to the results file it is told of, from a
// directory of its own, as a program that changes its directory would.
void fakeBench(fs::path const& build) {
    fs::create_directories(build / "bench");
    fs::path program = build / "bench" / "bench_fake";
    std::ofstream(program) << "#!/bin/sh\ncd /\necho '{\"bench\":\"fake\"}' >> \"$ZORV_BENCH_RESULTS\"\n";
    ::chmod(program.c_str(), 0755);
}

std::string contents(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BenchScript, WritesRowsUnderTheBuildDirectoryGivenRelativeOrAbsolute) {
    TempDir dir;
    fs::path const script = fs::path(ZORV_SOURCE_DIR) / "scripts" / "bench";
    struct Case {
        std::string argument;
        fs::path build;
    };
    for (auto const& c : {Case{(dir / "absolute").string(), dir / "absolute"}, Case{"relative/build", dir / "relative/build"}}) {
        fakeBench(c.build);
        // The script runs from the temporary directory, as `make` runs it from the tree's top.
        auto result = detail::runCommandSeparately(
            {{"/usr/bin/env", true}, {"-C", false}, {dir.path().string(), true}, {"/bin/bash", true}, {script.string(), true}, {c.argument, false}});
        ASSERT_TRUE(result) << c.argument;
        EXPECT_EQ(result->exitCode, 0) << c.argument << ": " << result->err;
        EXPECT_EQ(contents(c.build / "bench" / "results.jsonl"), "{\"bench\":\"fake\"}\n") << c.argument;
    }
}

// A run's rows become one table per area and class: headline rows apart from diagnostic ones,
// each figure beside its peer, the load it ran under and a plain word where ours trails.
TEST(BenchScript, WritesTheRunsSummaryTablesBesideTheResults) {
    TempDir dir;
    fs::path const build = dir / "build";
    fs::create_directories(build / "bench");
    fs::path program = build / "bench" / "bench_fake";
    std::ofstream(program)
        << "#!/bin/sh\n"
           "echo '{\"bench\":\"fake\",\"metric\":\"read\",\"value\":200,\"unit\":\"MiB/s\",\"peer\":\"curl\","
           "\"peer_value\":400,\"peer_command\":\"curl GET\",\"class\":\"headline\",\"load\":3.5}' >> \"$ZORV_BENCH_RESULTS\"\n"
           "echo '{\"bench\":\"fake\",\"metric\":\"bare\",\"value\":900,\"unit\":\"MiB/s\",\"class\":\"diagnostic\","
           "\"load\":4.3}' >> \"$ZORV_BENCH_RESULTS\"\n"
           "echo '{\"bench\":\"fake\",\"metric\":\"read-beside\",\"value\":200,\"unit\":\"MiB/s\",\"peer\":\"read\","
           "\"peer_value\":200,\"class\":\"diagnostic\",\"load\":4.0}' >> \"$ZORV_BENCH_RESULTS\"\n"
           "echo 'not a row' >> \"$ZORV_BENCH_RESULTS\"\n";
    ::chmod(program.c_str(), 0755);
    fs::path const script = fs::path(ZORV_SOURCE_DIR) / "scripts" / "bench";
    auto result = detail::runCommandSeparately({{"/usr/bin/env", true}, {"-C", false}, {dir.path().string(), true},
                                                {"/bin/bash", true}, {script.string(), true}, {build.string(), false}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->exitCode, 0) << result->err;
    std::string const summary = contents(build / "bench" / "summary.md");
    EXPECT_FALSE(fs::exists(build / "bench" / "summary.md.tmp"));
    EXPECT_NE(result->out.find(summary), std::string::npos) << "the summary is printed too";
    auto const area = summary.find("### fake (`fake` rows)");
    // Each table under the load range of its own rows.
    auto const headline = summary.find("Headline, load 3.5:", area);
    auto const read = summary.find("| read | 200 MiB/s | 400 MiB/s | curl GET | 0.50x | **trails** | 3.5 |");
    auto const diagnostic = summary.find("Diagnostic, load 4.0 to 4.3:", headline);
    auto const bare = summary.find("| bare | 900 MiB/s | — | — | — | — | 4.3 |");
    ASSERT_NE(area, std::string::npos) << summary;
    EXPECT_TRUE(headline < read && read < diagnostic && diagnostic < bare && bare != std::string::npos) << summary;
    EXPECT_NE(summary.find("Diagnostic, load 4.0 to 4.3:"), std::string::npos) << summary;
    // A peer that is a row of the area's other table is named as one.
    EXPECT_NE(summary.find("| read-beside | 200 MiB/s | 200 MiB/s | read (headline row) | 1.00x | even | 4.0 |"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("load 3.5 to 4.3 (1-minute load average"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Left out: 1 line of the results file that is not a figure."), std::string::npos) << summary;
    EXPECT_NE(summary.find("What limits it:", bare), std::string::npos) << summary;
}

}  // namespace
}  // namespace zorv::test
