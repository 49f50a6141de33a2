// Costs paid on every gRPC call: the client-timeout knob lookup and the channel-cache hit.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "results.h"

namespace {

// The hit key is the third of five entries, and the miss key must stay out of this list.
std::string const kKnobs =
    "repository_check_seconds=120;director_heartbeat_seconds=5;super_mount_minutes=3;"
    "refresh_set_storage_node_recovery_points_minutes=1;storage_timeout_ms=600000";

void BM_KnobHit(benchmark::State& state) {
    auto* config = zorv::StartupConfig::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(config->valueFromConfigKnobKey<long>(kKnobs, "super_mount_minutes", 2L,
                                                                      "zorv.proto.super.Super service timeout"));
}

// "super_unmount_minutes" is not in kKnobs, though it shares its first six characters with
// "super_mount_minutes", so this times a lookup that finds no entry.
void BM_KnobMiss(benchmark::State& state) {
    auto* config = zorv::StartupConfig::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(config->valueFromConfigKnobKey<long>(kKnobs, "super_unmount_minutes", 2L,
                                                                      "zorv.proto.super.Super service timeout"));
}

void BM_ChannelCacheHit(benchmark::State& state) {
    zorv::proto::GRPCChannelCache cache(16, [](Service, std::string const& address, std::string const&) {
        return zorv::proto::ChannelPtr(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    });
    // Filled before the timed loop with ports 30000 to 30015. gRPC channels connect lazily, so
    // nothing has to listen there.
    for (int i = 0; i < 16; ++i)
        cache.get(Service::Machine, "127.0.0.1:" + std::to_string(30000 + i), "backend@x");
    // The entry made at i = 7. Service, address and last argument must all repeat the filling call
    // for the loop to time hits.
    std::string const address = "127.0.0.1:30007";
    for (auto _ : state) benchmark::DoNotOptimize(cache.get(Service::Machine, address, "backend@x"));
}

BENCHMARK(BM_KnobHit);
BENCHMARK(BM_KnobMiss);
BENCHMARK(BM_ChannelCacheHit);

class Recorder : public benchmark::ConsoleReporter {
public:
    // The base call keeps the console table, since this reporter takes the place of the default
    // one.
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            std::string name = run.benchmark_name();
            // Every name but the first two falls to the last branch, so a benchmark added above
            // needs its own.
            std::string metric = name == "BM_KnobHit" ? "knob_lookup_hit"
                                 : name == "BM_KnobMiss" ? "knob_lookup_miss"
                                                         : "channel_cache_hit";
            // The adjusted time is per iteration in the benchmark's own unit; "ns" holds while
            // none of them sets another Unit().
            zorv::bench::record("config", metric, run.GetAdjustedRealTime(), "ns");
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
