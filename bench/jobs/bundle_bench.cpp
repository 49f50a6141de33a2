// A support bundle of log-like text (one recent-files item) built and uploaded to gcs-standin
// on loopback, beside Debian's `zip -r -6` of the same files; and the bundle's peak resident
// memory at 256 MiB and 1 GiB. Each bundle runs in a child process of its own, so that its
// peak memory is its own.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "common/config/config.h"
#include "gcs/client.h"
#include "os/command.h"
#include "provider/jobs/job.h"
#include "results.h"
#include "service/machine.h"
#include "service/supportbundle.h"
#include "vfs/google/gcsstandin.h"

namespace fs = std::filesystem;
namespace pm = zorv::proto::machine;
using Clock = std::chrono::steady_clock;

namespace {

// Answers with whatever its owner has put in the public field, so the child picks what is to be
// bundled. The stack dump is a no-op because the bench has no Python side to ask.
class BenchMachine : public MachineService {
public:
    zorv::bundle::DiagnosticList list;
    zorv::bundle::DiagnosticList diagnosticList() const override { return list; }
    void dumpPythonGRPCStacks() override {}
};

// Lines as a service log writes them: a time, a level, a component and a varying message.
void writeLogs(fs::path const& dir, std::int64_t bytes) {
    fs::create_directories(dir);
    // A fixed seed gives the same lines on every run, so figures from different runs are for the
    // same input.
    std::mt19937_64 random(7);
    static char const* const levels[] = {"info", "debug", "warning", "error"};
    static char const* const words[] = {"backup", "volume", "extent", "upload", "retry", "snapshot", "node",
                                        "image",  "commit", "block",  "read",  "write",    "session"};
    std::int64_t written = 0;
    for (int file = 0; written < bytes; ++file) {
        std::ofstream out(dir / ("agent-" + std::to_string(file) + ".log"));
        std::string text;
        // `written` counts finished files and text.size() the one being built, so a file ends at
        // the first line that reaches 4 MiB or the requested total. 256 MiB therefore comes out as
        // 64 files and 1 GiB as 256, over the total by less than one line.
        while (text.size() < 4 * 1024 * 1024 && written + static_cast<std::int64_t>(text.size()) < bytes) {
            char line[256];
            auto const r = random();
            // The moduli bound each field, so the longest line is under 100 characters. It fits
            // the buffer, and n is the length actually written.
            int n = std::snprintf(line, sizeof line, "2026-12-19 12:%02d:%02d.%03d [qyre] [%s] %s %s id:%016llx, bytes:%llu\n",
                                  int(r % 60), int((r >> 6) % 60), int((r >> 12) % 1000), levels[(r >> 22) % 4],
                                  words[(r >> 24) % 13], words[(r >> 28) % 13],
                                  static_cast<unsigned long long>(random() % 4096),
                                  static_cast<unsigned long long>((r >> 32) % 100000000));
            text.append(line, static_cast<std::size_t>(n));
        }
        out << text;
        written += static_cast<std::int64_t>(text.size());
    }
}

// Runs one bundle of `logs` in a child; its seconds and peak memory in MiB.
std::pair<double, double> bundleInChild(vfs::google::test::Standin& gcs, fs::path const& logs, fs::path const& scratch) {
    int fds[2];
    // The pipe has to exist before the fork, so that both processes hold its ends; the child's
    // time comes back through it.
    if (::pipe(fds) != 0) std::abort();
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::setenv("CLOUD_STORAGE_EMULATOR_ENDPOINT", gcs.endpoint().c_str(), 1);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        std::mutex m;
        std::condition_variable cv;
        bool ok = false, done = false;
        // Installed before the worker starts, so an outcome sent during the call is not lost. Both
        // flags change under the lock, with ok set before done, so a waiter that sees done also
        // sees the result that goes with it.
        zorv::JobEvents::setSink([&](zorv::proto::Event const& event) {
            pm::CreateSupportBundleEvent outcome;
            event.detail().UnpackTo(&outcome);
            std::lock_guard lock(m);
            ok = outcome.status() == pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_SUCCESS;
            done = true;
            cv.notify_all();
        });
        auto service = std::make_shared<BenchMachine>();
        service->list = {{"#limitfile", logs.string()}};
        pm::CreateSupportBundleRequest request;
        request.mutable_target_bucket()->set_bucket_name("bundles");
        request.mutable_target_bucket()->set_credentials_json(gcs.keyJson);
        auto const started = Clock::now();
        service->createSupportBundleWorker(&request);
        std::unique_lock lock(m);
        // The predicate makes this return at once when the event has already come, and the clock
        // stops only after the outcome, not when the worker call returns.
        cv.wait(lock, [&] { return done; });
        double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // _Exit skips destructors and atexit handlers, so the child does not tear down its
        // inherited copies of the parent's objects, such as the Standin and the TempDir. Code 3
        // means the bundle failed, 4 that its time could not be sent.
        if (!ok) std::_Exit(3);
        if (::write(fds[1], &seconds, sizeof seconds) != sizeof seconds) std::_Exit(4);
        std::_Exit(0);
    }
    ::close(fds[1]);
    double seconds = 0;
    // The parent has closed its own write end, so a child that dies without writing gives end of
    // file here instead of a read that blocks for good. The -1 then fails the check below.
    if (::read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    ::close(fds[0]);
    int status = 0;
    // wait4 fills this for the one child it reaps, whereas RUSAGE_CHILDREN would give the largest
    // peak among all children so far, and a later small one would be hidden.
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // WEXITSTATUS has a meaning only after a normal exit, hence the order of the tests. The
    // message prints the raw wait status, so exit code 3 shows as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seconds <= 0) {
        std::fprintf(stderr, "the bundle failed (status %d)\n", status);
        std::exit(1);
    }
    // Linux gives ru_maxrss in KiB, so 262144 becomes 256 MiB.
    return {seconds, double(usage.ru_maxrss) / 1024.0};
}

} // namespace

int main() {
    // Has to outlive both bundles, since each child takes its endpoint and key from here.
    vfs::google::test::Standin gcs;
    {
        auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(gcs.keyJson);
        gcs::ClientOptions options;
        options.credentials = *credentials;
        options.endpoint = gcs.endpoint();
        // The name must match the target bucket in the child's request. One bucket serves both
        // sizes.
        if (!gcs::Client(std::move(options)).CreateBucket("project", {"bundles", "", ""}).ok()) return 1;
    }
    zorv::test::TempDir dir;
    auto const scratch = dir.path() / "scratch";
    fs::create_directories(scratch);
    {
        // What a child holds before any bundle: the floor under the peaks below.
        pid_t const idle = ::fork();
        // Exits at once, so its peak is only what the fork brought along. The figure is printed
        // for the reader and is not subtracted from the peaks.
        if (idle == 0) std::_Exit(0);
        int status = 0;
        rusage usage{};
        ::wait4(idle, &status, 0, &usage);
        std::printf("child process floor: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
    }
    std::vector<double> peaks;
    // The order matters: the last record takes peaks[0] as 256 MiB and peaks[1] as 1 GiB.
    for (std::int64_t mib : {256, 1024}) {
        auto const logs = dir.path() / ("logs-" + std::to_string(mib));
        // The shift turns MiB into bytes: 256 << 20 is 268435456.
        writeLogs(logs, mib << 20);
        auto const [seconds, peakMiB] = bundleInChild(gcs, logs, scratch);
        peaks.push_back(peakMiB);
        if (mib == 256) {
            auto const zipFile = dir.path() / "peer.zip";
            auto const started = Clock::now();
            auto const zipped = zorv::runCommand(fs::path("/usr/bin/zip"), "-q", "-r", "-6", zipFile, logs);
            double const zipSeconds = std::chrono::duration<double>(Clock::now() - started).count();
            // Covers both a command that could not be run and a zip that ended with an error; a
            // time from either would be no fair peer.
            if (!zipped || zipped.value().second != 0) return 1;
            fs::remove(zipFile);
            // Both rates count the input logs, not the compressed output: 256 MiB bundled in 2 s
            // is 128 MiB/s.
            zorv::bench::record("jobs", "bundle-mibs", double(mib) / seconds, "MiB/s",
                                zorv::bench::Peer{"zip", double(mib) / zipSeconds});
        }
        // Removed before the next size is written, so the scratch disk holds one set of logs at a
        // time.
        fs::remove_all(logs);
        // The stored bundles are not read again.
        for (auto const& bucket : fs::directory_iterator(gcs.dir.path() / "state" / "b"))
            for (auto const& object : fs::directory_iterator(bucket.path() / "o")) fs::remove(object.path());
    }
    // At 1 GiB, beside the same figure at 256 MiB: the bundle's memory does not grow with its size.
    zorv::bench::record("jobs", "bundle-peak-rss-mib", peaks[1], "MiB", zorv::bench::Peer{"at-256-mib", peaks[0]});
    return 0;
}
