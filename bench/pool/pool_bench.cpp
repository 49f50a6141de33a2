// Worker pool: post-to-run latency and tasks per second, next to boost::asio::thread_pool
// with the same number of threads on the same machine.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "results.h"
#include "zorvex/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the pool the same post() shape as AsioPool, so both go through identical measuring
// templates. hardware_concurrency() may return 0 when the count is unknown, hence the floor of one
// thread.
struct ZorvPool {
    zorv::detail::thread_pool_impl pool{std::max(1u, std::thread::hardware_concurrency())};
    template <typename F>
    void post(F&& f) { pool.post(std::forward<F>(f)); }
};

struct AsioPool {
    boost::asio::thread_pool pool{std::max(1u, std::thread::hardware_concurrency())};
    // Joining first lets tasks already posted finish; the pool's own destructor would stop it and
    // could drop those still queued.
    ~AsioPool() { pool.join(); }
    template <typename F>
    void post(F&& f) { boost::asio::post(pool, std::forward<F>(f)); }
};

// Median time from post() to the task starting, one task in flight at a time, in µs.
template <typename Pool>
double latencyMicros(Pool& pool, int rounds) {
    // Needs rounds of at least 1, since the median is read from samples without an empty check.
    std::vector<double> samples;
    samples.reserve(rounds);
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < rounds; ++i) {
        bool done = false;
        Clock::time_point started;
        // Taken before the call, so a sample includes the cost of post() itself as well as the
        // wake-up.
        auto posted = Clock::now();
        pool.post([&] {
            // Read before taking the mutex, so waiting for the lock is not counted. The waiter
            // reads it only after seeing done under that mutex, which orders the two accesses.
            started = Clock::now();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        samples.push_back(std::chrono::duration<double, std::micro>(started - posted).count());
    }
    // Only the middle element needs its sorted place. For an even count this is the upper median:
    // 20000 samples give index 10000.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Small tasks posted from `posters` threads at once, until all have run.
template <typename Pool>
double tasksPerSecond(Pool& pool, int tasks, int posters) {
    // Must start above zero: with no tasks nothing would set done and the wait below would never
    // end.
    std::atomic<int> remaining{tasks};
    std::atomic<std::uint64_t> sink{0};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            // Strides split the indexes without overlap: with 10 tasks and 4 posters, poster 1
            // posts 1, 5 and 9.
            for (int i = p; i < tasks; i += posters)
                pool.post([&, i] {
                    // Widened first because the product outgrows 32 bits.
                    sink += static_cast<std::uint64_t>(i) * 2654435761u;
                    // fetch_sub returns the value before the decrement, so just one task, the last
                    // to count down, sees 1 and signals.
                    if (remaining.fetch_sub(1) == 1) {
                        std::lock_guard<std::mutex> lock(m);
                        done = true;
                        cv.notify_one();
                    }
                });
        });
    for (auto& t : threads) t.join();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    // The span also covers starting and joining the poster threads.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return tasks / seconds;
}

}  // namespace

int main() {
    const int rounds = 20000;
    const int tasks = 2000000;
    double zLatency, aLatency, zRate1, aRate1, zRate4, aRate4;
    {
        // The scope ends this pool before the next one starts, so their threads never compete for
        // cores.
        ZorvPool pool;
        latencyMicros(pool, 1000);  // warm-up
        zLatency = latencyMicros(pool, rounds);
        zRate1 = tasksPerSecond(pool, tasks, 1);
        zRate4 = tasksPerSecond(pool, tasks, 4);
    }
    {
        AsioPool pool;
        latencyMicros(pool, 1000);
        aLatency = latencyMicros(pool, rounds);
        aRate1 = tasksPerSecond(pool, tasks, 1);
        aRate4 = tasksPerSecond(pool, tasks, 4);
    }
    std::printf("threads: %u\n", std::thread::hardware_concurrency());
    zorv::bench::Peer asio{"boost::asio::thread_pool", 0};
    // One Peer serves all three rows; its value has to be replaced before each record call.
    asio.value = aLatency;
    zorv::bench::record("pool", "post_to_run_latency_median", zLatency, "us", asio);
    asio.value = aRate1;
    zorv::bench::record("pool", "tasks_per_second_1_poster", zRate1, "tasks/s", asio);
    asio.value = aRate4;
    zorv::bench::record("pool", "tasks_per_second_4_posters", zRate4, "tasks/s", asio);
    return 0;
}
