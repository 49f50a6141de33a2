#pragma once

// Runs one of the command-line tools to its end: arguments as a list, the environment given
// (on top of the test's own, a nullopt removing a variable), standard input from a string, and
// standard output and error captured in files under the test's directory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/childprocess.h"

namespace zorv::test {

using ToolEnv = ChildEnv;

inline std::string slurp(std::filesystem::path const& path) { return readFile(path); }

struct ToolResult {
    int status = -1;  // exit status, 1000 + signal, or -1 when it did not end in time
    std::string out;
    std::string err;
};

inline ToolResult runTool(std::filesystem::path const& dir, std::string const& program,
                          std::vector<std::string> const& args, ToolEnv const& env = {},
                          std::string const& input = {}, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    static int counter = 0;
    int const n = ++counter;
    auto const inPath = dir / ("tool" + std::to_string(n) + ".in");
    auto const outPath = dir / ("tool" + std::to_string(n) + ".out");
    auto const errPath = dir / ("tool" + std::to_string(n) + ".err");
    std::ofstream(inPath, std::ios::binary) << input;

    ToolResult result;
    {
        ChildProcess child(program, args, env, {inPath, outPath, errPath});
        result.status = child.wait(timeout);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace zorv::test
