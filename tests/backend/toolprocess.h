#pragma once

// Runs one of the command-line tools to its end: arguments as a list, the environment given
// (on top of the test's own, a nullopt removing a variable), standard input from a string, and
// standard output and error captured in files under the test's directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::test {

using ToolEnv = std::map<std::string, std::optional<std::string>>;

inline std::string slurp(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& [key, value] : env) {
        if (value)
            vars[key] = *value;
        else
            vars.erase(key);
    }
    std::vector<std::string> envStrings;
    for (auto const& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ToolResult result;
    auto const until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

}  // namespace zorv::test
