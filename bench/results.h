// Appends benchmark figures to the results file that `make bench` collects
// (ZORV_BENCH_RESULTS, default build/bench/results.jsonl), one JSON object a line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::bench {

struct Peer {
    std::string name;
    double value;
};

inline void record(const std::string& bench, const std::string& metric, double value,
                   const std::string& unit, std::optional<Peer> peer = std::nullopt) {
    nlohmann::json row = {{"bench", bench}, {"metric", metric}, {"value", value}, {"unit", unit}};
    if (peer) {
        row["peer"] = peer->name;
        row["peer_value"] = peer->value;
    }
    const char* path = std::getenv("ZORV_BENCH_RESULTS");
    std::string file = path && *path ? path : "build/bench/results.jsonl";
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s\n", row.dump().c_str());
        std::fclose(f);
    }
    std::printf("%s %s: %.3f %s", bench.c_str(), metric.c_str(), value, unit.c_str());
    if (peer) std::printf(" (%s: %.3f)", peer->name.c_str(), peer->value);
    std::printf("\n");
}

}  // namespace zorv::bench
