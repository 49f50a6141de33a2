// Cost of making an Error: a back trace capture, a random id and the location detail. Errors
// are made on every failed block read and every retried call, so this is on hot paths.

#include <benchmark/benchmark.h>

#include "os/errors/error.h"
#include "results.h"

namespace {

void BM_ErrorConstruction(benchmark::State& state) {
    for (auto _ : state) {
        zorv::Error e(zorv::proto::errc::STORAGE_NOT_FOUND, "storage not found");
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ErrorConstruction);

void BM_ErrorWithSystemCode(benchmark::State& state) {
    for (auto _ : state) {
        zorv::Error e(zorv::proto::errc::FAILED_TO_READ_FILE,
                      std::error_code(2, std::system_category()), "read failed");
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ErrorWithSystemCode);

void BM_ErrorCopy(benchmark::State& state) {
    zorv::Error const e(zorv::proto::errc::STORAGE_NOT_FOUND, "storage not found");
    for (auto _ : state) {
        zorv::Error copy(e);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ErrorCopy);

// Appends each figure to the results file besides printing it.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string metric = run.benchmark_name();
            if (metric.rfind("BM_", 0) == 0) metric = metric.substr(3);
            double const ns = run.GetAdjustedRealTime() *
                              (run.time_unit == benchmark::kNanosecond    ? 1.0
                               : run.time_unit == benchmark::kMicrosecond ? 1e3
                               : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                          : 1e9);
            zorv::bench::record("error", metric, ns, "ns");
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
}
