// The agent object: event loop, gRPC server, shutdown, the exit watchdog and the bookkeeping of
// the threads that work on the agent.

#include "service/agent.h"
#include "service/storage.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/errorhandling.h"
#include "common/servicecall/streamstop.h"
#include "client/machine/machineclient.h"
#include "client/machineid/machineidentifier.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/cpuid.h"
#include "os/log/logger.h"
#include "os/sysinfo.h"
#include "osinfo/hypervisor.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "provider/jobs/job.h"
#include "service/callertrust.h"
#include "service/connectionguard.h"
#include "service/heartbeat.h"
#include "service/machine.h"
#include "vddk/vmwareconnectionsession.h"
#include "zave.grpc.pb.h"
#include "zave/zave.h"


// The calls the server is running.
class CallsInFlight {
public:
    void enter() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void leave(std::string const& peer) {
        {
            std::lock_guard lock(m_mutex);
            --m_count;
            if (auto it = m_byPeer.find(peer); it != m_byPeer.end() && --it->second <= 0) m_byPeer.erase(it);
        }
        m_changed.notify_all();
    }
    // The call's caller is known: its calls are counted by connection too.
    void noteOn(std::string const& peer) {
        std::lock_guard lock(m_mutex);
        ++m_byPeer[peer];
    }
    // The calls in flight on the connection of `peer` whose callers are known.
    std::int64_t on(std::string const& peer) {
        std::lock_guard lock(m_mutex);
        auto it = m_byPeer.find(peer);
        return it == m_byPeer.end() ? 0 : it->second;
    }
    // True once no call is left; false at the deadline or once stop is set (and woken).
    bool waitNone(std::chrono::system_clock::time_point deadline, std::atomic<bool> const& stop) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return stop.load() || m_count == 0; }) && !stop.load();
    }
    // Waits for the stop, at most the pause.
    void pause(std::chrono::milliseconds pause, std::atomic<bool> const& stop) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, pause, [&] { return stop.load(); });
    }
    void wake() {
        { std::lock_guard lock(m_mutex); }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_count = 0;
    std::unordered_map<std::string, std::int64_t> m_byPeer;
};

namespace {
// How long a server stream's send may wait on its caller once the server stops: about what a
// stop takes without one, and long enough for a slow caller's next window.
constexpr std::chrono::milliseconds kStalledStreamGrace{2000};
// How long a read stream's send may go on after its cancel before its connection is cut: a
// cancel ends a send that waits for the caller's window at once, and one that it does not end
// has its bytes with the connection, going at the caller's pace.
constexpr std::chrono::milliseconds kCutAfterCancel{1000};
} // namespace

namespace zorv::agent {
namespace {

std::chrono::milliseconds msFromEnv(char const* name, std::chrono::milliseconds fallback) {
    char const* value = std::getenv(name);
    if (!value || !*value) return fallback;
    try {
        return std::chrono::milliseconds(std::stoll(value));
    } catch (...) {
        return fallback;
    }
}

} // namespace

std::uint64_t defaultQuotaMiB(std::optional<std::uint64_t> physicalMemory) {
    if (!physicalMemory) return 1024;
    std::uint64_t const v = *physicalMemory / 4;
    if (v == 0) return 0;
    std::uint64_t p = 1;
    while (p < v && p < (std::uint64_t(1) << 62)) p <<= 1;
    return p >= (std::uint64_t(1) << 33) ? 8192 : p / 1048576;
}

std::pair<std::string, std::string> dirtyMemorySetting(std::int64_t bytes, std::int64_t ratio,
                                                       std::optional<std::uint64_t> physicalMemory) {
    auto const memory = static_cast<std::int64_t>(physicalMemory.value_or(4294967296ULL));
    if (bytes < ratio * memory / 100) return {"proc_sys_vm_dirty_bytes", std::to_string(bytes)};
    return {"proc_sys_vm_dirty_ratio", std::to_string(ratio)};
}

Timings const& Timings::get() {
    static Timings const timings = [] {
        Timings t;
        t.shutdownDeadline = msFromEnv("__ZORV_TEST_SHUTDOWN_DEADLINE_MS", t.shutdownDeadline);
        t.siteLeaderWait = msFromEnv("__ZORV_TEST_SITE_LEADER_WAIT_MS", t.siteLeaderWait);
        t.tunnelConnectWait = msFromEnv("__ZORV_TEST_TUNNEL_CONNECT_WAIT_MS", t.tunnelConnectWait);
        t.fatalRegistrationDelay =
            msFromEnv("__ZORV_TEST_FATAL_REGISTRATION_DELAY_MS", t.fatalRegistrationDelay);
        t.backoffBase = msFromEnv("__ZORV_TEST_BACKOFF_BASE_MS", t.backoffBase);
        t.backoffJitter = msFromEnv("__ZORV_TEST_BACKOFF_JITTER_MS", t.backoffJitter);
        t.backoffCap = msFromEnv("__ZORV_TEST_BACKOFF_CAP_MS", t.backoffCap);
        return t;
    }();
    return timings;
}

} // namespace zorv::agent

// --- exit watchdog

ScopedRavodadar::ScopedRavodadar(std::chrono::milliseconds duration, int exitStatus)
    : m_duration(duration), m_exitStatus(exitStatus) {
    m_thread = std::async(std::launch::async, [this] {
        ::prctl(PR_SET_NAME, "Ravodadar", 0, 0, 0);
        std::unique_lock lock(m_mutex);
        auto const deadline = std::chrono::steady_clock::now() + m_duration;
        while (m_armed && std::chrono::steady_clock::now() < deadline) {
            m_cv.wait_until(lock, deadline);
        }
        if (m_armed) {
            zorv::shutdownDebugLogging();
            ::_exit(m_exitStatus);
        }
    });
}

ScopedRavodadar::~ScopedRavodadar() {
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
    }
    m_cv.notify_all();
    if (m_thread.valid()) m_thread.wait();
}

std::filesystem::path mutableDir(Service service) {
    return zorv::mutableRoot() / zorv::proto::name(service);
}

namespace {

// The tunnel's control service opens lanes into this machine, so it answers only calls that
// arrive over the tunnel socket or the in-process channel; a call over a network port is
// refused whatever authority its caller wrote. Judged by the transport of the call.
class VuroGate final : public zave::proto::Vuro::Service {
public:
    explicit VuroGate(zave::proto::Vuro::Service* inner) : m_inner(inner) {}

    grpc::Status Query(grpc::ServerContext* c, zave::proto::QueryRequest const* q,
                       zave::proto::QueryResponse* r) override {
        if (auto s = judge(c); !s.ok()) return s;
        return m_inner->Query(c, q, r);
    }
    grpc::Status Connect(grpc::ServerContext* c, zave::proto::ConnectRequest const* q,
                         zave::proto::ConnectResponse* r) override {
        if (auto s = judge(c); !s.ok()) return s;
        return m_inner->Connect(c, q, r);
    }
    grpc::Status Open(grpc::ServerContext* c, zave::proto::OpenRequest const* q,
                      zave::proto::OpenResponse* r) override {
        if (auto s = judge(c); !s.ok()) return s;
        return m_inner->Open(c, q, r);
    }
    grpc::Status Close(grpc::ServerContext* c, zave::proto::CloseRequest const* q,
                       zave::proto::CloseResponse* r) override {
        if (auto s = judge(c); !s.ok()) return s;
        return m_inner->Close(c, q, r);
    }
    grpc::Status Events(grpc::ServerContext* c, zave::proto::EventsRequest const* q,
                        grpc::ServerWriter<zave::proto::Event>* w) override {
        if (auto s = judge(c); !s.ok()) return s;
        return m_inner->Events(c, q, w);
    }

private:
    grpc::Status judge(grpc::ServerContext* context) const {
        std::string const peer = context->peer();
        // The server listens on TCP ("ipv4:", "ipv6:" peers), the tunnel socket ("unix:") and
        // its in-process channel, whose calls name no peer ("unknown").
        bool const local = peer.rfind("unix:", 0) == 0 || peer == "unknown" || peer.rfind("inproc", 0) == 0;
        if (!local)
            return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                "the tunnel service is not served on network ports");
        if (!m_inner) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no tunnel in this agent");
        return grpc::Status::OK;
    }

    zave::proto::Vuro::Service* m_inner;
};

zorv::Error missingOption(std::filesystem::path const& path) {
    zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::MISSING_CONFIG_OPTION), "",
                      zorv::proto::Error::SEV_ERROR);
    error.details().path(path);
    return error;
}

} // namespace

// --- construction, run loop, shutdown

Agent::Agent()
    : m_servicesStartedFuture(m_servicesStarted.get_future().share()),
      m_siteLeaderWait(m_ioContext) {
    m_workGuard.emplace(boost::asio::make_work_guard(m_ioContext));
    // Connections a crashed run left open on vSphere are ended before any job can start.
    zorv::VMwareConnectionSession::cleanupPreviousSessions();
}

Agent::~Agent() {
    shutdown();
    {
        std::lock_guard lock(m_mutex);
        m_siteLeaderWait.cancel();
    }
    // Whatever is still tracked (a delayed shutdown that did the work, finished steps) is
    // joined here, on the thread that owns the agent.
    joinTracked();
    m_siteLeaderSubscription.disconnect();
    m_tunnelConnected.disconnect();
}

void Agent::run() {
    try {
        zorv::CPUID cpu;
        auto const hv = zorv::hypervisor::detectHypervisorInfo();
        std::string features;
        for (auto const& f : cpu.features()) {
            if (!features.empty()) features += ',';
            features += f;
        }
        zorv::log::impl(6, false, "CPU detected", "vendor", zorv::to_string(cpu.vendor()), "model",
                        cpu.model(), "features", features, "hypervisor", zorv::to_string(hv.type));
    } catch (...) {
        zorv::lippincott(zorv::NoPost{}, "CPU detection failed");
    }
    zorv::log::impl(7, false, "start io_context::run");
    m_ioContext.run();
    zorv::log::impl(7, false, "io_context::run complete");
}

void Agent::shutdownJobServiceImpl(char const* name, std::function<void()> const& stop) {
    zorv::log::impl(7, false, "Shutting down job service", "service", name);
    try {
        stop();
    } catch (...) {
        zorv::lippincott();
    }
}

void Agent::shutdown() {
    std::unique_lock lock(m_mutex);
    if (m_shutdown.load()) return;
    // The timer belongs to the event loop: cancelled there, never from another thread while
    // the loop may be touching it.
    if (m_ioContext.get_executor().running_in_this_thread())
        m_siteLeaderWait.cancel();
    else
        boost::asio::post(m_ioContext, [this] { m_siteLeaderWait.cancel(); });
    m_shutdown.store(true);
    {
        // Wakes a delayed shutdown or any other tracked sleeper.
        std::lock_guard cvLock(m_shutdownCvMutex);
    }
    m_shutdownCv.notify_all();
    zorv::log::impl(6, false, "Shutting down agent");
    {
        std::lock_guard tracked(m_trackedMutex);
        m_trackingClosed = true;
    }
    closeSlotGate();
    if (!m_server) {
        // Start-up did not get as far as the server: nothing runs that needs stopping, but the
        // steps already started must not outlive the agent.
        lock.unlock();
        joinTracked();
        return;
    }

    auto const& timings = zorv::agent::Timings::get();
    Deadline const deadline = std::chrono::system_clock::now() + timings.shutdownDeadline;
    // From the deadline on, a step that still hangs ends the process: systemd's stop timeout
    // must never be reached.
    m_deadlineWatchdog = std::make_unique<ScopedRavodadar>(timings.shutdownDeadline +
                                                           std::chrono::seconds(10), m_forcedExitStatus);
    m_servicesStartedFuture.wait();

    // The registration steps end at their next check while the job services wind down; they
    // are joined before the server stops.
    if (m_tunnelService) zorv::log::impl(7, false, "Canceling tunnel registration token");
    cancelSteps();

    m_heartbeat.reset();
    shutdownJobServices(deadline);

    zorv::log::impl(6, false, "Stopping Sentry");
    stopSentryClient();

    zorv::log::impl(6, false, "Stopping event queue");
    // The drain is bounded by the deadline: a director that hangs must not hold the stop.
    (void)zorv::event::shutdownConsumer(deadline);

    // The steps and the tunnel's threads call this server through its in-process channel, and
    // gRPC's in-process transport crashes on a call created once the server has begun to shut
    // down: they are all joined first (without the agent mutex, which tunnelStopped takes), and
    // the channel is withdrawn so that nothing else takes it from here on; calls to this agent's
    // own address then go over the network and fail cleanly, and a holder of the old channel
    // (a job's combination) gets its calls refused instead of created. The withdrawal waits for
    // the calls being made on it, which need this server and may need the agent mutex.
    lock.unlock();
    joinTracked();
    if (!zorv::proto::withdrawInProcessChannel(deadline))
        zorv::log::impl(4, false, "Calls on the in-process channel still under way at the shutdown deadline");
    lock.lock();

    // The server streams learn of the stop from here on (see below); the tunnel's Events stream
    // too, which would otherwise hold its socket's server to the deadline.
    zorv::StreamStop::begin();
    if (m_tunnelSocketServer) {
        zorv::log::impl(7, false, "Stopping the tunnel socket's server");
        m_tunnelSocketServer->Shutdown(deadline);
        m_tunnelSocketServer->Wait();
    }

    zorv::log::impl(6, false, "Stopping gRPC server");
    {
        // The server's stop waits for every connection to close, and gRPC closes a connection
        // gracefully: it waits for the client to answer a ping, which an idle client does only
        // when it next polls (seconds later, or never when it hangs). The calls in flight keep
        // their time up to the deadline; once none is left, the remaining connections, which
        // carry no call, are closed outright. A connection that comes in before the stop has
        // begun is caught by the next round.
        //
        // A server stream would hold the stop to the deadline too: the monitor's never ends by
        // itself, a read of image data lasts as long as its image, and a send to a caller that
        // reads nothing waits for as long as it does not. The streams have learnt of the stop
        // above; the monitor ends at once and the reads at their next send (their readers ask
        // again once an agent serves), and a stream whose send still waits on its caller a
        // moment after the stop began has its call cancelled. A listing whose caller takes what
        // it sends goes on within the deadline, as every other call.
        //
        // A write stream (an upload) ends at once, its call cancelled with the stop's status:
        // what it would store from here on could never be made into a point, as the server takes
        // no new call, and its writer asks again once an agent serves.
        //
        // A cancel does not end a send whose bytes gRPC has handed to the connection already: it
        // returns once the caller has taken them, which on a slow link is most of a minute for
        // one message of an image. A read stream whose send a cancel did not end has its
        // connection cut, when that connection carries nothing but read and write streams (the
        // writes are ended already); one that also carries any other call keeps its time, as
        // that call does.
        std::atomic<bool> stopped{false};
        std::thread closer([this, deadline, &stopped] {
            constexpr auto round = std::chrono::milliseconds(100);
            while (!stopped.load() && std::chrono::system_clock::now() < deadline) {
                zorv::StreamStop::endWrites();
                zorv::StreamStop::cancelStalled(kStalledStreamGrace);
                for (auto const& stuck : zorv::StreamStop::stuckReads(kCutAfterCancel)) {
                    if (m_callsInFlight->on(stuck.peer) != static_cast<std::int64_t>(stuck.reads + stuck.writes))
                        continue;
                    if (zorv::connections::cut(stuck.peer) != 0)
                        zorv::log::impl(6, false,
                                        "Cut the connection of read streams whose send outlasted their cancel at the "
                                        "stop; their readers resume once the agent serves again",
                                        "caller", stuck.peer, "streams", static_cast<long>(stuck.reads),
                                        "write_streams", static_cast<long>(stuck.writes));
                }
                if (m_callsInFlight->waitNone(std::min<Deadline>(deadline, std::chrono::system_clock::now() + round),
                                              stopped)) {
                    grpc_server_cancel_all_calls(m_server->c_server());
                    m_callsInFlight->pause(round, stopped);
                }
            }
        });
        m_server->Shutdown(deadline);
        stopped.store(true);
        m_callsInFlight->wake();
        closer.join();
    }
    m_server->Wait();

    // Support bundles run on detached workers: they stop at their next item or upload chunk,
    // and the services they use must outlive them.
    MachineService::BundleWorkers::stop();
    if (!MachineService::BundleWorkers::waitIdle(std::chrono::steady_clock::now() +
                                                 (deadline - std::chrono::system_clock::now())))
        zorv::log::impl(4, false, "Support bundles still running at the shutdown deadline");

    shutdownStorageProvider();

    zorv::log::impl(6, false, "Stopping all Services");
    m_services.clear();

    if (m_tunnelService) {
        zorv::log::impl(7, false, "Stopping tunnel server");
        m_tunnelConnected.disconnect();
        m_tunnelService.reset();
    }

    zorv::log::impl(6, false, "Stopping io_context");
    m_workGuard.reset();
    boost::asio::post(m_ioContext, [this] { m_ioContext.stop(); });

    zorv::log::impl(6, false, "Removing gRPC server");
    m_tunnelSocketServer.reset();
    m_server.reset();

    zorv::log::impl(6, false, "Clearing channel cache");
    zorv::proto::clearChannelCache();
    zorv::log::impl(6, false, "Agent shutdown complete");
}

void Agent::closeSlotGate() {
    std::unique_lock lock(m_slotGate->mutex);
    m_slotGate->open = false;
}

// --- tracked threads

bool Agent::startThread(char const* name, std::function<void()> fn) {
    reapTracked();
    auto entry = std::make_shared<Tracked>();
    std::lock_guard lock(m_trackedMutex);
    if (m_trackingClosed) return false;
    std::string const threadName = name;
    entry->thread = std::thread([entry, fn = std::move(fn), threadName] {
        pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
        try {
            fn();
        } catch (...) {
            zorv::lippincott();
        }
        entry->done.store(true);
    });
    entry->id = entry->thread.get_id();
    m_tracked.push_back(std::move(entry));
    return true;
}

std::shared_ptr<Agent::Tracked> Agent::newStepLocked(std::uint64_t generation) {
    if (m_trackingClosed || generation != m_generation) return nullptr;
    auto entry = std::make_shared<Tracked>();
    entry->token = std::make_unique<zorv::CancelToken>();
    entry->generation = generation;
    m_tracked.push_back(entry);
    return entry;
}

std::uint64_t Agent::cancelSteps() {
    std::lock_guard lock(m_trackedMutex);
    ++m_generation;
    for (auto& entry : m_tracked) {
        if (entry->token) entry->token->cancel();
    }
    return m_generation;
}

std::uint64_t Agent::currentGeneration() {
    std::lock_guard lock(m_trackedMutex);
    return m_generation;
}

void Agent::reapTracked() {
    std::list<std::shared_ptr<Tracked>> finished;
    auto const self = std::this_thread::get_id();
    {
        std::lock_guard lock(m_trackedMutex);
        for (auto it = m_tracked.begin(); it != m_tracked.end();) {
            if ((*it)->done.load() && (*it)->id != self) {
                finished.push_back(std::move(*it));
                it = m_tracked.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : finished) {
        if (entry->thread.joinable()) entry->thread.join();
        if (entry->token) entry->token->wait();
    }
}

void Agent::joinTracked() {
    auto const self = std::this_thread::get_id();
    for (;;) {
        std::list<std::shared_ptr<Tracked>> batch;
        {
            std::lock_guard lock(m_trackedMutex);
            m_trackingClosed = true;
            for (auto it = m_tracked.begin(); it != m_tracked.end();) {
                if ((*it)->id != self) {
                    batch.push_back(std::move(*it));
                    it = m_tracked.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (batch.empty()) return;
        for (auto& entry : batch) {
            if (entry->token) {
                entry->token->cancel();
                entry->token->wait();
            }
            if (entry->thread.joinable()) entry->thread.join();
        }
    }
}

bool Agent::sleepUnlessShutdown(std::chrono::milliseconds d) {
    std::unique_lock lock(m_shutdownCvMutex);
    return !m_shutdownCv.wait_for(lock, d, [this] { return m_shutdown.load(); });
}

std::size_t Agent::trackedForTesting() {
    reapTracked();
    std::lock_guard lock(m_trackedMutex);
    return m_tracked.size();
}

// --- event queue, heartbeat, machine refresh

void Agent::startEventQueue() {
    // Job progress and outcomes go out with every other event of the agent.
    zorv::JobEvents::setSink([](zorv::proto::Event const& event) { zorv::event::enqueue(event); });
    // The numbering comes from this agent's own registration: an earlier agent's counter (the
    // queue is the process's) would number its events from a sequence the director gave another.
    zorv::event::setNextSequenceID(0);
    if (!zorv::StartupConfig::instance()->directorAddress.empty()) zorv::event::initConsumer();
}

void Agent::startHeartbeat() {
    auto* config = zorv::StartupConfig::instance();
    if (m_heartbeat || config->directorAddress.empty()) return;
    zorv::log::impl(6, false, "Start Director heartbeat");
    m_heartbeat = std::make_shared<Heartbeat>(config->serviceNodeId);
}

void Agent::sendMachineHardwareInfo() {
    try {
        MachineClient client(zorv::proto::channel(Service::Machine));
        auto result = client.refresh(zorv::MachineIdentifier::thisAgent());
        (void)result;
    } catch (...) {
        // The refresh is a courtesy to the director; registration does not depend on it.
        zorv::lippincott(zorv::NoPost{}, "Machine refresh failed");
    }
}

// --- gRPC server

namespace {

std::uint64_t quotaMiB() {
    auto const quota = zorv::agent::defaultQuotaMiB(zorv::systeminformation::physicalMemory());
    auto* config = zorv::StartupConfig::instance();
    long const knob = config->valueFromConfigKnobKey<long>(
        config->grpcLimits, "server_res_quota_mb", static_cast<long>(quota),
        "Agent gRPC resource quota");
    return knob < 0 ? quota : static_cast<std::uint64_t>(knob);
}

// Counts each call for as long as its interceptor lives, which is as long as the call, and by
// its caller's connection once the call names it (at its first step, before its handler runs).
class CountingInterceptor : public grpc::experimental::Interceptor {
public:
    CountingInterceptor(std::shared_ptr<CallsInFlight> calls, grpc::experimental::ServerRpcInfo* info)
        : m_calls(std::move(calls)), m_info(info) {
        m_calls->enter();
    }
    ~CountingInterceptor() override { m_calls->leave(m_peer); }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        // Asked at the first steps only: every message of a stream passes here too.
        if (m_peer.empty() && m_asked < 2 && m_info && m_info->server_context()) {
            ++m_asked;
            m_peer = m_info->server_context()->peer();
            if (!m_peer.empty()) m_calls->noteOn(m_peer);
        }
        methods->Proceed();
    }

private:
    std::shared_ptr<CallsInFlight> m_calls;
    grpc::experimental::ServerRpcInfo* m_info;
    std::string m_peer;
    int m_asked = 0;
};

class CountingInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
public:
    explicit CountingInterceptorFactory(std::shared_ptr<CallsInFlight> calls) : m_calls(std::move(calls)) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
        return new CountingInterceptor(m_calls, info);
    }

private:
    std::shared_ptr<CallsInFlight> m_calls;
};

} // namespace

void Agent::startServices(std::string const& certChain, zorv::secure_string const& privateKey,
                          std::string const& rootCerts, std::vector<std::string> const& addresses) {
    auto* config = zorv::StartupConfig::instance();
    std::shared_ptr<grpc::ServerCredentials> credentials;
    bool plainServer = false;
    if (!certChain.empty() && !privateKey.empty() && !rootCerts.empty()) {
        grpc::SslServerCredentialsOptions options(
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = rootCerts;
        options.pem_key_cert_pairs.push_back({std::string(privateKey.begin(), privateKey.end()), certChain});
        options.force_client_auth = true;
        credentials = grpc::SslServerCredentials(options);
        // This machine's own certificate: its local tools call with it.
        zorv::addOwnCertificate(certChain);
        if (config->serviceNodeId != zorv::UUID::null) zorv::addOwnIdentity(zorv::proto::defaultTargetNameOverride());
        zorv::setServingWithoutTls(false);
    } else if (config->grpcSecureChannels) {
        // Never an unauthenticated server on the network when secure channels are asked for.
        auto const auth = mutableDir(zorv::proto::defaultService()) / "auth";
        if (certChain.empty()) throw missingOption(auth / zorv::StartupConfig::FileNames::cert);
        if (privateKey.empty()) throw missingOption(auth / zorv::StartupConfig::FileNames::privateKey);
        throw missingOption(auth / zorv::StartupConfig::FileNames::rootCerts);
    } else {
        zorv::log::impl(4, false, "Agent serving gRPC insecurely");
        credentials = grpc::InsecureServerCredentials();
        plainServer = true;
        zorv::setServingWithoutTls(true);
    }

    grpc::ServerBuilder builder;
    // gRPC binds with SO_REUSEPORT by default: a second agent on the same port would then take
    // half of the connections instead of failing to listen.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Bounds on the connections held and deadlines for idle ones: no flood of connections makes
    // the server stop accepting.
    zorv::connections::guardServer(builder, zorv::connections::limitsFromConfig());
    // Without TLS, another local account's connections are answered by a refusing server.
    zorv::connections::setRefuseOtherLocalAccounts(plainServer);
    auto const quota = quotaMiB();
    if (quota != 0) {
        zorv::log::impl(7, false, "Setting gRPC resource quota", "quota_mb", quota);
        grpc::ResourceQuota resourceQuota("Agent Resource Quota");
        resourceQuota.Resize(static_cast<std::size_t>(quota * 1048576));
        builder.SetResourceQuota(resourceQuota);
    }
    m_callsInFlight = std::make_shared<CallsInFlight>();
    // A server of an earlier agent of this process may have stopped.
    zorv::StreamStop::reset();
    {
        std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
        creators.push_back(std::make_unique<CountingInterceptorFactory>(m_callsInFlight));
        builder.experimental().SetInterceptorCreators(std::move(creators));
    }
    for (auto const& [type, service] : m_services) builder.RegisterService(service.get());
    // Image streams want larger messages and windows than the defaults.
    if (service<StorageService>()) StorageService::tuneServer(builder);
    // The tunnel's control service only behind its gate (see VuroGate).
    auto gate = std::make_shared<VuroGate>(m_tunnelService.get());
    builder.RegisterService(gate.get());

    m_boundPorts.clear();
    for (auto const& address : addresses) m_boundPorts[address] = 0;
    for (auto const& address : addresses) builder.AddListeningPort(address, credentials, &m_boundPorts[address]);
    std::filesystem::path tunnelSocket;
    if (m_tunnelService) {
        // Always insecure: the socket is root's alone and carries nothing but the tunnel's calls.
        tunnelSocket = mutableDir(zorv::proto::defaultService()) / "tunnel.socket";
        std::error_code ec;
        std::filesystem::create_directories(tunnelSocket.parent_path(), ec);
        // The directory alone keeps others out, from the instant the socket is bound.
        if (::chmod(tunnelSocket.parent_path().c_str(), 0700) != 0) {
            auto error = zorv::lastError("Failed to restrict the tunnel socket's directory");
            error.details().path(tunnelSocket.parent_path().string());
            throw error;
        }
    }

    auto server = builder.BuildAndStart();
    if (!server) {
        for (auto const& [address, port] : m_boundPorts) {
            if (port == 0) {
                zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::GRPC_FAILED_TO_LISTEN), "",
                                  zorv::proto::Error::SEV_ERROR);
                error.details().address(address);
                throw error;
            }
        }
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::GRPC_FAILED_TO_START), "",
                          zorv::proto::Error::SEV_ERROR);
    }
    m_vuroGate = std::move(gate);
    m_server = std::move(server);

    if (!tunnelSocket.empty()) {
        // A server of its own, so that the socket serves the tunnel's calls and nothing else of
        // the agent's without credentials.
        grpc::ServerBuilder local;
        auto tunnelGate = std::make_shared<VuroGate>(m_tunnelService.get());
        local.RegisterService(tunnelGate.get());
        local.AddListeningPort("unix:" + tunnelSocket.string(), grpc::InsecureServerCredentials());
        // The socket is bound while the server starts: made 0600 there, never widened afterwards.
        auto const previousMask = ::umask(077);
        auto tunnelServer = local.BuildAndStart();
        ::umask(previousMask);
        if (!tunnelServer) {
            zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::GRPC_FAILED_TO_LISTEN), "",
                              zorv::proto::Error::SEV_ERROR);
            error.details().address("unix:" + tunnelSocket.string());
            throw error;
        }
        m_tunnelSocketGate = std::move(tunnelGate);
        m_tunnelSocketServer = std::move(tunnelServer);
    }

    grpc::ChannelArguments args;
    zorv::proto::setInProcessChannel(m_server->InProcessChannel(args));
    m_servicesStarted.set_value();
}
