// fio as the benchmarks' peer: one job described by its options, run through the process runner
// (no shell) with JSON output, and the bandwidth of the side it measures in MiB/s. A bench that
// runs without fio, or whose fio fails, runs without the peer's figure: every failure is told on
// standard error and gives no figure rather than a wrong one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/command.h"

namespace zorv::bench {

inline constexpr char FioProgram[] = "/usr/bin/fio";

inline bool fioInstalled() { return std::filesystem::exists(FioProgram); }

// One fio job: what it does (`rw`, `bs`, `size`), where (a file, or a directory fio names its
// files in), the engine (psync unless told) and further options in fio's own spelling
// ("--end_fsync=1"), given after the others.
struct FioJob {
    FioJob(std::string name, std::string rw, std::string bs, std::int64_t size)
        : name(std::move(name)), rw(std::move(rw)), bs(std::move(bs)), size(size) {}

    FioJob& onFile(std::filesystem::path const& path) { return file = path, *this; }
    FioJob& inDirectory(std::filesystem::path const& path) { return directory = path, *this; }
    FioJob& engine(std::string name) { return ioengine = std::move(name), *this; }
    FioJob& with(std::string option) { return more.push_back(std::move(option)), *this; }
    // Past `limit` the run is killed and gives no figure.
    FioJob& within(std::chrono::milliseconds bound) { return limit = bound, *this; }

    std::string name;
    std::string rw;
    std::string bs;
    std::int64_t size;
    std::filesystem::path file;
    std::filesystem::path directory;
    std::string ioengine = "psync";
    std::vector<std::string> more;
    std::chrono::milliseconds limit{0};  // zero: no limit

    // The command line, program first.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args{FioProgram, "--name=" + name};
        if (!file.empty()) args.push_back("--filename=" + file.string());
        if (!directory.empty()) args.push_back("--directory=" + directory.string());
        args.push_back("--rw=" + rw);
        args.push_back("--bs=" + bs);
        args.push_back("--ioengine=" + ioengine);
        args.push_back("--size=" + std::to_string(size));
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("--output-format=json");
        return args;
    }

    // The side of the JSON report the job's bandwidth is in.
    char const* side() const { return rw.find("write") != std::string::npos ? "write" : "read"; }
};

// The bandwidth of fio's report (its first job, or the group's with --group_reporting) on
// `side`, in MiB/s. Throws on a report without it. A note fio prints ahead of the report is
// passed over.
inline double fioBandwidth(std::string const& report, char const* side) {
    auto const at = report.find('{');
    auto const json = nlohmann::json::parse(at == std::string::npos ? report : report.substr(at));
    return json.at("jobs").at(0).at(side).at("bw_bytes").get<double>() / double(1 << 20);
}

// Runs the job; its MiB/s, or nothing when fio is missing, fails or reports no bandwidth.
inline std::optional<double> runFio(FioJob const& job) {
    if (!fioInstalled()) {
        std::fprintf(stderr, "fio is not installed; running without the figure of fio job %s\n", job.name.c_str());
        return std::nullopt;
    }
    std::vector<zorv::detail::CommandElement> elements;
    for (auto const& arg : job.arguments()) elements.push_back({arg, elements.empty()});
    auto result = zorv::detail::runCommandSeparately(elements, job.limit);
    if (!result || result->exitCode != 0) {
        std::fprintf(stderr, "fio job %s (--rw=%s) failed; running without its figure\n", job.name.c_str(),
                     job.rw.c_str());
        return std::nullopt;
    }
    try {
        return fioBandwidth(result->out, job.side());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "unreadable output of fio job %s: %s\n", job.name.c_str(), e.what());
        return std::nullopt;
    }
}

}  // namespace zorv::bench
