// Interruptible::checkpoint sits on every block of the data path: per-call cost from one
// thread, and from 16 threads at once, each with its own installed object (the lock-shared
// case that must not serialise).

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/interruptible.h"
#include "results.h"

namespace {

void BM_Checkpoint(benchmark::State& state) {
    auto job = std::make_shared<zorv::Interruptible>();
    zorv::Interruptible::Scope scope(job);
    for (auto _ : state) {
        zorv::Interruptible::checkpoint();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Checkpoint)->Threads(1)->Threads(16)->UseRealTime();

void BM_CheckpointProgress(benchmark::State& state) {
    auto job = std::make_shared<zorv::Interruptible>();
    std::int64_t last = 0;
    job->setProgressHandler([&](std::int64_t done, std::int64_t) { last = done; });
    zorv::Interruptible::Scope scope(job);
    std::int64_t i = 0;
    for (auto _ : state) {
        zorv::Interruptible::checkpoint(++i, 1 << 30);
    }
    benchmark::DoNotOptimize(last);
}
BENCHMARK(BM_CheckpointProgress)->Threads(1)->Threads(16)->UseRealTime();

// Collects per-call times (the wall time of one call on each thread) for results.jsonl.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // The reported time is wall time over the calls of all threads; one call on one
            // thread took that times the thread count.
            double ns = run.GetAdjustedRealTime() * static_cast<double>(run.threads);
            std::string metric = run.run_name.function_name == "BM_Checkpoint" ? "checkpoint"
                                                                               : "checkpoint_progress";
            metric += "_" + std::to_string(run.threads) + "_threads";
            m_rows.push_back({metric, ns});
        }
    }
    void flush(double oneThreadCheckpoint) const {
        for (auto const& [metric, ns] : m_rows) {
            if (metric == "checkpoint_16_threads") {
                zorv::bench::record("interruptible", metric, ns, "ns/call",
                                    zorv::bench::Peer{"1 thread", oneThreadCheckpoint});
            } else {
                zorv::bench::record("interruptible", metric, ns, "ns/call");
            }
        }
    }
    double find(std::string const& metric) const {
        for (auto const& [m, ns] : m_rows)
            if (m == metric) return ns;
        return 0;
    }

private:
    std::vector<std::pair<std::string, double>> m_rows;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    recorder.flush(recorder.find("checkpoint_1_threads"));
    benchmark::Shutdown();
    return 0;
}
