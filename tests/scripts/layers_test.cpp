/*
 * Runs scripts/check-layers as a child process over a small source tree in a temporary directory
 * and checks its exit code and output. Both tests write the same tree: the first expects exit code
 * 1 and one output line for each fault, the second deletes the faulty parts and expects exit code
 * 0 with no output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "os/command.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

detail::CommandOutput checkLayers(fs::path const& agent) {
    fs::path const script = fs::path(ZORV_SOURCE_DIR) / "scripts" / "check-layers";
    // Standard output and standard error stay apart, so the tests can count lines in out or
    // compare it with an empty string. A non-zero exit still comes back as a result; the throw is
    // for a call that yields none.
    auto result = detail::runCommandSeparately({{"/usr/bin/python3", true}, {script.string(), true},
                                                {agent.string(), true}});
    if (!result) throw result.error();
    return *result;
}

// A small tree with one include of each kind: down, up, beside, engine code inside vfs, and a
// top folder the table does not know.
void writeTree(TempDir const& dir) {
    dir.write("agent/os/file.h", "#pragma once\n");
    dir.write("agent/zorvex/pool.h", "#pragma once\n");
    dir.write("agent/osinfo/host.h", "#pragma once\n#include \"zorvex/pool.h\"\n");
    // The last include is the file's seventh line, hence config.h:7 in the expected report. Its
    // spaces around the # check that such spelling is still recognised; the report drops the
    // leading ones and keeps the inner ones.
    dir.write("agent/common/config.h", "#pragma once\n#include <vector>\n#include \"os/file.h\"\n"
                                       "#include \"monitor.grpc.pb.h\"\n#include \"was/s3.h\"\n"
                                       "#include \"common/other.h\"\n  #  include \"client/dial.h\"\n");
    dir.write("agent/client/dial.h", "#include \"common/config.h\"\n#include \"os/file.h\"\n");
    dir.write("agent/storage/engine.h", "#include \"vfs/file.h\"\n");
    dir.write("agent/vfs/file.h", "#pragma once\n");
    dir.write("agent/vfs/zbk.cpp", "#include \"vfs/file.h\"\n");
    dir.write("agent/vfs/chain.cpp", "// one\n#include \"storage/engine.h\"\n");
    dir.write("agent/backend/main.cpp", "#include \"storage/engine.h\"\n#include \"client/dial.h\"\n");
    dir.write("agent/mystery/thing.cpp", "#include \"backend/x.h\"\n");
    dir.write("agent/CMakeLists.txt", "#include \"backend/x.h\"\n");
}

TEST(CheckLayers, NamesEachIncludeThatBreaksTheFloorsAndOnlyThose) {
    TempDir dir;
    writeTree(dir);
    auto const result = checkLayers(dir / "agent");
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    auto const& out = result.out;
    EXPECT_NE(out.find("agent/common/config.h:7: #  include \"client/dial.h\": common (floor 2) includes "
                       "client (floor 3), which stands above it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("agent/osinfo/host.h:2: #include \"zorvex/pool.h\": osinfo (floor 1) includes "
                       "zorvex (floor 1), which stands beside it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("agent/vfs/chain.cpp:2: #include \"storage/engine.h\""), std::string::npos) << out;
    EXPECT_NE(out.find("top folder 'mystery' has no floor"), std::string::npos) << out;
    // Exactly those four: downward includes, generated code, shims and the files outside the
    // floors pass.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

TEST(CheckLayers, PassesATreeWhoseIncludesRunDown) {
    TempDir dir;
    writeTree(dir);
    // client/dial.h still includes the removed common/config.h, so the pass also shows that an
    // include's target need not exist.
    for (auto const* broken : {"agent/common/config.h", "agent/osinfo/host.h", "agent/vfs/chain.cpp"})
        fs::remove(dir / broken);
    fs::remove_all(dir / "agent/mystery");
    auto result = checkLayers(dir / "agent");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace zorv::test
