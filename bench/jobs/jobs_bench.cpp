// The job framework's hot paths beside their bare peers: adding copied bytes to a phase
// (throttle quiet) beside a mutex-guarded add; a unary call through serviceCall beside the
// same handler without it, from 1 and 8 threads on an in-process channel; the latency from
// JobQueue::add to run beside a post to a bare Asio thread pool.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <grpcpp/grpcpp.h>

#include "provider/jobs/job.h"
#include "provider/jobs/jobprovider.h"
#include "provider/jobs/jobqueue.h"
#include "provider/jobs/phaselist.h"
#include "results.h"
#include "retention.grpc.pb.h"
#include "service/jobservice.h"

using Clock = std::chrono::steady_clock;

namespace {

// A job whose work is a callable. Without one it serves only as the owner of a phase list for the
// add benchmark; with one it carries the latency probe through the queue.
class BenchJob : public zorv::Job {
public:
    explicit BenchJob(std::function<void()> body = {})
        : Job(defaultConfig(), zorv::UUID::random()), m_body(std::move(body)) {}
    void addDetailLocked(zorv::proto::job::Job& m) const override {
        phaseList->updateDetailLocked(*m.mutable_retention());
    }
    zorv::ex::expected<void> run() override {
        // Calling an empty std::function throws, so a job built without a body simply succeeds.
        if (m_body) m_body();
        return {};
    }
    // Static because the constructor calls it for the base class's argument, before the BenchJob
    // itself exists.
    static zorv::proto::job::UpdateConfig defaultConfig() {
        zorv::proto::job::UpdateConfig c;
        c.set_time(5000);
        c.set_percentage(1.0);
        c.set_min_time(1000);
        return c;
    }

private:
    std::function<void()> m_body;
};

double addBytesNs(long n) {
    BenchJob job;
    job.phases().newCopyPhase(0);  // no fraction: only the 5 s rule, which stays quiet here
    // Construction and the opening of the phase stay outside the clock. The result is the mean
    // over the loop: 50 ms for 5,000,000 adds is 10 ns each.
    auto const t0 = Clock::now();
    for (long i = 0; i < n; ++i) job.phases().addBytesProcessed(4096);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
}

// The peer takes an uncontended lock for each add, on one thread, with the same amount added as in
// addBytesNs.
double lockedAddNs(long n) {
    std::mutex m;
    std::int64_t total = 0;
    auto const t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        std::lock_guard lock(m);
        total += 4096;
    }
    auto const ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
    // The total is a multiple of 4096, so this does not print; reading it keeps the compiler from
    // dropping the additions as unused. It comes after the clock has been read.
    if (total == 42) std::printf("!");
    return ns;
}

// Exists to give JobService a provider type. The bench calls only GetStatus, so start just
// refuses.
class BenchProvider : public zorv::SimpleJobProvider<zorv::proto::retention::Config> {
public:
    BenchProvider() : SimpleJobProvider("BenchJob", 1, zorv::JobQueueNoFlags) {}
    zorv::ex::expected<std::shared_ptr<zorv::Job>> start(zorv::proto::retention::StartRequest const&) {
        return zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::UNIMPLEMENTED), "");
    }
};

// The same GetStatus handler as the job service's, without the frame.
class BareService : public zorv::proto::retention::Retention::Service {
public:
    grpc::Status GetStatus(grpc::ServerContext*, zorv::proto::retention::GetStatusRequest const*,
                           zorv::proto::retention::GetStatusResponse* response) override {
        response->mutable_status()->set_state(zorv::proto::Status::HEALTHY);
        return grpc::Status::OK;
    }
};

// Mean microseconds per call seen by each caller.
double callUs(grpc::Service& service, int threads, int callsPerThread) {
    // No listening port is added: calls come in over the in-process channel alone, which keeps TCP
    // out of the figure. The service is registered by pointer and must outlive the server.
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    auto channel = server->InProcessChannel(grpc::ChannelArguments());
    auto stub = zorv::proto::retention::Retention::NewStub(channel);
    // These calls finish before t0 is taken, so first-call set-up does not count.
    for (int i = 0; i < 200; ++i) {  // warm up
        grpc::ClientContext c;
        zorv::proto::retention::GetStatusResponse r;
        stub->GetStatus(&c, {}, &r);
    }
    auto const t0 = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // The callers share one stub, which gRPC allows, but a ClientContext is good for a single
        // call and so is made anew each time.
        callers.emplace_back([&] {
            for (int i = 0; i < callsPerThread; ++i) {
                grpc::ClientContext c;
                zorv::proto::retention::GetStatusResponse r;
                stub->GetStatus(&c, {}, &r);
            }
        });
    }
    for (auto& c : callers) c.join();
    double const us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    server->Shutdown();
    // Divides by the calls of one thread, not of all: 8 threads making 5000 calls each in 1 s give
    // 200 us, the wait each caller saw, rather than 25.
    return us / callsPerThread;
}

// Sorts its own copy. The input must not be empty; for an even count the upper middle is taken,
// index 1000 of 2000.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs one probe at a time: each round waits for its body before the next is posted, so no sample
// includes time behind an earlier probe. The wait also keeps alive the locals that the body holds
// by reference.
template <typename Post>
double startLatencyUs(int rounds, Post post) {
    std::vector<double> samples;
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point ran;
        bool done = false;
        auto const t0 = Clock::now();
        post([&] {
            std::lock_guard lock(m);
            // Stamped inside the body, so waking the waiting thread is not part of the latency.
            ran = Clock::now();
            done = true;
            // Notifying with the lock held means the waiter cannot go on, and perhaps destroy the
            // condition variable, before this call is done.
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        samples.push_back(std::chrono::duration<double, std::micro>(ran - t0).count());
    }
    return median(samples);
}

} // namespace

int main() {
    long const n = 5'000'000;
    zorv::bench::record("jobs", "add-bytes-ns", addBytesNs(n), "ns",
                        zorv::bench::Peer{"locked-add", lockedAddNs(n)});

    for (int threads : {1, 8}) {
        // Eight callers make 40000 calls in all, against 20000 for one.
        int const calls = threads == 1 ? 20000 : 5000;
        JobService<BenchProvider, zorv::proto::retention::Retention> framed;
        BareService bare;
        double const bareUs = callUs(bare, threads, calls);
        double const framedUs = callUs(framed, threads, calls);
        zorv::bench::record("jobs", "servicecall-us-" + std::to_string(threads), framedUs, "us",
                            zorv::bench::Peer{"bare-handler", bareUs});
    }

    int const rounds = 2000;
    double queueUs;
    {
        zorv::JobQueue queue("BenchJob", 1, zorv::JobQueueNoFlags);
        queueUs = startLatencyUs(rounds, [&](std::function<void()> f) {
            // A refused job would leave startLatencyUs waiting for a body that does not run, so
            // the bench stops here.
            if (!queue.add(std::make_shared<BenchJob>(std::move(f)))) std::abort();
        });
    }
    double poolUs;
    {
        // The queue has gone out of scope by now, so the two are not alive at the same time.
        boost::asio::thread_pool pool(1);
        poolUs = startLatencyUs(rounds, [&](std::function<void()> f) { boost::asio::post(pool, f); });
        pool.join();
    }
    zorv::bench::record("jobs", "job-start-us", queueUs, "us", zorv::bench::Peer{"pool-post", poolUs});
    return 0;
}
