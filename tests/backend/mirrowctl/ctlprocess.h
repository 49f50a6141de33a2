#pragma once

// Runs the built mirrowctl as a user would: its arguments, an environment of the test's own
// (a mutable root under the test's directory, insecure channels), a line of standard input,
// and its exit status, standard output and standard error.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zorv::test {

struct CtlResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline CtlResult runCtl(std::filesystem::path const& dir, std::vector<std::string> const& args,
                        std::map<std::string, std::optional<std::string>> const& extra = {},
                        std::string const& input = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (char const* name : {"SERVICE_NODE_ID", "CLIENT_TIMEOUTS", "QYRE_AGENT_LOG_STDERR", "GRPC_LIMITS"})
        vars.erase(name);
    vars["__ZORV_MUTABLE_ROOT"] = (dir / "root").string();
    vars["GRPC_SECURE_CHANNELS"] = "false";
    for (auto const& [k, v] : extra) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (auto const& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{ZORV_MIRROWCTL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    static int counter = 0;
    auto const base = dir / ("ctl" + std::to_string(++counter));
    {
        std::ofstream(base.string() + ".in") << input;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open((base.string() + ".in").c_str(), O_RDONLY);
        int out = ::open((base.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((base.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(ZORV_MIRROWCTL, argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CtlResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    result.out = slurp(base.string() + ".out");
    result.err = slurp(base.string() + ".err");
    return result;
}

} // namespace zorv::test
