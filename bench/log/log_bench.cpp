// Log lines per second through the real asynchronous logger into a sink that discards them:
// the cost a caller pays for one line, from 1 and 8 threads.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "os/log/log.h"
#include "os/log/logger.h"
#include "results.h"

namespace {

void BM_LogLine(benchmark::State& state) {
    std::uint64_t offset = static_cast<std::uint64_t>(state.thread_index()) << 40;
    std::string path = "/var/opt/Varnholt/backend/images/disk0.zbk";
    for (auto _ : state) {
        zorv::log::impl(6, false, "Block written", "offset", offset, "size", 65536, "path", path,
                        "compressed", true);
        offset += 65536;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.threads] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<int, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QYRE_AGENT_LOG_STDERR", "", 1);
    zorv::initDebugLogging(6);
    // Only the discarding sink: what is measured is formatting, queueing and the worker.
    zorv::detail::spdLogger->sinks().clear();
    zorv::addLoggingSink(std::make_shared<spdlog::sinks::null_sink_mt>());
    zorv::adjustDebugLoggingLevel(2);

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    zorv::shutdownDebugLogging();

    if (collector.rates.count(1))
        zorv::bench::record("log", "lines_1_thread", collector.rates[1], "lines/s");
    if (collector.rates.count(8)) {
        std::optional<zorv::bench::Peer> baseline;
        if (collector.rates.count(1)) baseline = zorv::bench::Peer{"1_thread", collector.rates[1]};
        zorv::bench::record("log", "lines_8_threads", collector.rates[8], "lines/s", baseline);
    }
    return 0;
}
