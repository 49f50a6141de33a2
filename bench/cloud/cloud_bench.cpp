// The cloud client's hot paths: the bucket credentials' cached header, which the Google Cloud
// Storage back end asks for on every request, from one and from sixteen threads; and a paged
// listing of 10,000 machines from the cloud stand-in over loopback HTTPS, beside curl fetching
// the same pages, one TLS connection each.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/cloud/brannockclient.h"
#include "client/cloud/cloudstandin.h"
#include "client/cloud/downscopedcredentials.h"
#include "client/cloud/transport.h"
#include "common/config/config.h"
#include "os/command.h"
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

constexpr int kMachines = 10000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ms per page for the client and for curl, best of a few rounds each.
std::pair<double, double> listPage() {
    zorv::StartupConfig::instance();
    zorv::test::CloudStandin standin;
    nlohmann::json machines = nlohmann::json::array();
    for (int i = 1; i <= kMachines; ++i)
        machines.push_back({{"id", i}, {"machine_guid", zorv::to_string(zorv::UUID::random())},
                            {"machine_name", "machine-" + std::to_string(i)}});
    standin.setState("machines", machines);
    auto const& token = standin.account().token;
    zorv::cloud::BrannockClient client(standin.url(), token);

    // The pages as the service links them.
    std::vector<std::string> pages{standin.url() + "/api/v1/machines/?page_size=100"};
    for (;;) {
        zorv::cloud::APIRequest req(pages.back(), token, nlohmann::json());
        auto page = zorv::cloud::detail::httpJSONRequest(req, "").value();
        if (page["next"].is_null()) break;
        pages.push_back(page["next"].get<std::string>());
    }

    double ours = 1e300, theirs = 1e300;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        auto urls = client.machineURLs();
        ours = std::min(ours, millis(Clock::now() - start) / static_cast<double>(pages.size()));
        if (urls.size() != static_cast<std::size_t>(kMachines)) std::fprintf(stderr, "listed %zu\n", urls.size());

        std::vector<zorv::detail::CommandElement> curl{{"/usr/bin/curl", true}, {"-s"}, {"-f"}, {"--cacert"},
                                                      {standin.caFile().string()}, {"-H"}, {"Authorization: Token " + token},
                                                      {"-H"}, {"Connection: close"}};
        for (auto const& url : pages) curl.push_back({url});
        start = Clock::now();
        auto ran = zorv::detail::runCommand(curl);
        auto elapsed = millis(Clock::now() - start);
        if (!ran || ran->second != 0) {
            std::fprintf(stderr, "curl failed\n");
            return {ours, 0};
        }
        theirs = std::min(theirs, elapsed / static_cast<double>(pages.size()));
    }
    return {ours, theirs};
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
    auto [ours, curl] = listPage();
    if (curl > 0)
        zorv::bench::record("cloud", "list-page", ours, "ms", zorv::bench::Peer{"curl", curl});
    else
        zorv::bench::record("cloud", "list-page", ours, "ms");
    return 0;
}
