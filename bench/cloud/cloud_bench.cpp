// The cloud client's hot paths: the bucket credentials' cached header, which the Google Cloud
// Storage back end asks for on every request, from one and from sixteen threads.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/cloud/downscopedcredentials.h"
#include "results.h"

namespace {

using Clock = std::chrono::steady_clock;

// ns per call as each of the threads sees it.
double headerHit(zorv::cloud::DownscopedCredentials& creds, int threads, long callsPerThread) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (long i = 0; i < callsPerThread; ++i)
                if (!creds.AuthorizationHeader().ok()) ++failures;
        });
    while (ready < threads) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (auto& t : pool) t.join();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (failures) std::fprintf(stderr, "%ld calls failed\n", failures.load());
    return ns / static_cast<double>(callsPerThread);
}

} // namespace

int main() {
    zorv::cloud::DownscopedCredentials creds("api-token", "https://cloud.invalid/api/v1/machines/1/",
                                             [](std::string const&, std::string_view) {
                                                 zorv::cloud::BrannockClient::BucketInfo bucket;
                                                 bucket.name = "bucket";
                                                 bucket.token = zorv::secure_string(180, 'x');
                                                 bucket.expiresIn = 3600;
                                                 return bucket;
                                             });
    (void)creds.AuthorizationHeader();
    headerHit(creds, 1, 200000);  // warm-up
    double one = headerHit(creds, 1, 2000000);
    double sixteen = headerHit(creds, 16, 200000);
    zorv::bench::record("cloud", "auth-header-hit-1t", one, "ns");
    zorv::bench::record("cloud", "auth-header-hit-16t", sixteen, "ns", zorv::bench::Peer{"1-thread", one});
    return 0;
}
