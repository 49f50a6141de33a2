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

}  // namespace
}  // namespace zorv::test
