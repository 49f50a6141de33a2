// Appends benchmark figures to the results file that `make bench` collects
// (ZORV_BENCH_RESULTS, default build/bench/results.jsonl), one JSON object a line. bench/summary.py
// turns that file into the tables of build/bench/summary.md.
//
// Each row has a class. A headline row sets ours beside the tool a user would otherwise run, on
// the same bytes with the same durability: such rows may be quoted. Every other row is a
// diagnostic (a bare stream, a row of the same shape, the engine called directly, a goal): it
// explains a limit and is not quoted as a win. A row is a diagnostic unless its bench says
// otherwise with headline().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::bench {

struct Peer {
    std::string name;
    double value;
    // What the peer ran, in a few words ("restic restore --target", "dd bs=1M oflag=direct"),
    // with what sets it apart where that matters ("writes every byte"). Empty: the name says it.
    std::string command = {};
};

enum class RowClass { headline, diagnostic };

inline char const* className(RowClass c) { return c == RowClass::headline ? "headline" : "diagnostic"; }

// The 1-minute load average as the row is recorded: a figure is read beside the load it ran under.
inline double loadNow() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return in ? one : -1;
}

inline void record(const std::string& bench, const std::string& metric, double value, const std::string& unit,
                   std::optional<Peer> peer = std::nullopt, RowClass rowClass = RowClass::diagnostic) {
    nlohmann::json row = {{"bench", bench}, {"metric", metric}, {"value", value}, {"unit", unit}};
    if (peer) {
        row["peer"] = peer->name;
        row["peer_value"] = peer->value;
        if (!peer->command.empty()) row["peer_command"] = peer->command;
    }
    row["class"] = className(rowClass);
    if (double const load = loadNow(); load >= 0) row["load"] = load;
    const char* path = std::getenv("ZORV_BENCH_RESULTS");
    std::string file = path && *path ? path : "build/bench/results.jsonl";
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s\n", row.dump().c_str());
        std::fclose(f);
    }
    std::printf("%s %s: %.3f %s", bench.c_str(), metric.c_str(), value, unit.c_str());
    if (peer) {
        std::printf(" (%s: %.3f", peer->name.c_str(), peer->value);
        if (!peer->command.empty()) std::printf("; %s", peer->command.c_str());
        std::printf(")");
    }
    std::printf(" [%s]\n", className(rowClass));
}

// A row that may be quoted: ours beside the tool a user would otherwise run, same bytes, same
// durability. It always has its peer.
inline void headline(const std::string& bench, const std::string& metric, double value, const std::string& unit,
                     Peer peer) {
    record(bench, metric, value, unit, std::move(peer), RowClass::headline);
}

}  // namespace zorv::bench
