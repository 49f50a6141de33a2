#pragma once

// The agent program's one object: the event loop, the gRPC server with every service it serves,
// the tunnel and the registration steps that follow its connections, the heartbeat, and the
// flags and locks that make shutdown happen exactly once and join every thread that works on
// the agent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "common/config/service.h"
#include "os/interruptible.h"
#include "os/uuid.h"
#include "os/zallocator.h"

namespace grpc {
class Channel;
class Server;
class Service;
} // namespace grpc

namespace zave {
class Server;
class Service;
class Tunnel;
} // namespace zave

class Heartbeat;
class StorageProvider;
class CallsInFlight;

namespace zorv::agent {

// Test hooks, read once from the environment; each shortens a wait so that tests need not sit
// through it. Programs leave them unset.
struct Timings {
    // Time the shutdown gives the job services, the event queue and the server together.
    std::chrono::milliseconds shutdownDeadline{75000};
    // Wait for a site-leader assignment after a director registration.
    std::chrono::milliseconds siteLeaderWait{120000};
    // Wait for one tunnel connection to complete.
    std::chrono::milliseconds tunnelConnectWait{120000};
    // Delay before a non-retryable registration error shuts the agent down.
    std::chrono::milliseconds fatalRegistrationDelay{5000};
    // Registration back-off: base, jitter, cap (the factor stays 1.2).
    std::chrono::milliseconds backoffBase{5000};
    std::chrono::milliseconds backoffJitter{10000};
    std::chrono::milliseconds backoffCap{300000};

    static Timings const& get();
};

// The server's memory quota in MiB for a machine of this much memory (unknown: 1024): a quarter
// of it rounded up to a power of two, at most 8192; 0 means no quota.
std::uint64_t defaultQuotaMiB(std::optional<std::uint64_t> physicalMemory);

// The one kernel dirty-memory setting to send: the byte limit when it is below ratio per cent
// of the memory (unknown memory counts as 4 GiB), else the ratio. (key, value)
std::pair<std::string, std::string> dirtyMemorySetting(std::int64_t bytes, std::int64_t ratio,
                                                       std::optional<std::uint64_t> physicalMemory);

} // namespace zorv::agent

namespace zorv::super {
struct SystemSettingDefaults {
    static constexpr long maxDirtyBytes = 1073741824;
    static constexpr long maxDirtyRatio = 10;
};
} // namespace zorv::super

// Ends the process with exitStatus (0 unless told) when it is still armed once its time has
// passed: a teardown that hangs must not keep the service from stopping.
class ScopedRavodadar {
public:
    explicit ScopedRavodadar(std::chrono::milliseconds duration, int exitStatus = 0);
    explicit ScopedRavodadar(int seconds) : ScopedRavodadar(std::chrono::seconds(seconds)) {}
    ~ScopedRavodadar();
    ScopedRavodadar(ScopedRavodadar const&) = delete;
    ScopedRavodadar& operator=(ScopedRavodadar const&) = delete;

private:
    std::chrono::milliseconds m_duration;
    int m_exitStatus;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed = true;
    std::future<void> m_thread;
};

// The per-identity mutable directory: the mutable root joined with the identity's short name.
std::filesystem::path mutableDir(Service service);

class Agent {
public:
    using Deadline = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    using ServiceMap = std::map<std::type_index, std::shared_ptr<grpc::Service>>;

    Agent();
    ~Agent();
    Agent(Agent const&) = delete;
    Agent& operator=(Agent const&) = delete;

    // Logs the processor and hypervisor and runs the event loop until shutdown stops it.
    void run();
    // Once, from any thread; later callers return when the first is done.
    void shutdown();
    // The status the process ends with when the shutdown's deadline watchdog has to end it
    // (0 unless set before the shutdown).
    void setForcedExitStatus(int status) { m_forcedExitStatus = status; }

    boost::asio::io_context& ioContext() noexcept { return m_ioContext; }

    // Creates a service of type S from the arguments and enters it under S unless an entry of
    // that type exists; returns the new object either way.
    template <typename S, typename... Args>
    std::shared_ptr<S> addService(Args&&... args) {
        auto service = std::make_shared<S>(std::forward<Args>(args)...);
        m_services.emplace(std::type_index(typeid(S)), service);
        return service;
    }
    // Enters an existing service object under its type (same rule as addService).
    template <typename S>
    void insertService(std::shared_ptr<S> service) {
        m_services.emplace(std::type_index(typeid(S)), std::move(service));
    }
    template <typename S>
    std::shared_ptr<S> service() const {
        auto it = m_services.find(std::type_index(typeid(S)));
        if (it == m_services.end()) return nullptr;
        return std::static_pointer_cast<S>(it->second);
    }
    ServiceMap const& services() const noexcept { return m_services; }

    // What the command line asked for; decides the service table.
    struct Options {
        bool storage = false;
        bool backup = false;
        bool localBackup = false;
        bool restore = false;
        bool localRestore = false;
        bool retention = false;
        bool convert = false;
    };
    // Creates every service the options ask for, in serving order (agent_linux.cpp).
    void createServices(Options const& options);

    void startEventQueue();
    void enableStorageService();
    void enableMachineService();
    void setSystemSettings();
    void shutdownStorageProvider();
    void sendMachineHardwareInfo();

    // Builds and starts the gRPC server; TLS with client certificates when all three texts are
    // given, insecure only when secure channels are off (the caller passes three empty texts).
    void startServices(std::string const& certChain, zorv::secure_string const& privateKey,
                       std::string const& rootCerts, std::vector<std::string> const& addresses);
    // The bound port of each listen address (0 until bound).
    std::map<std::string, int> const& boundPorts() const noexcept { return m_boundPorts; }

    void startHeartbeat();

    // --- the tunnel and registration
    void enableTunnel();
    void connectTunnel();
    bool tunnelStopped();
    void startRegister(zorv::UUID const& directorId);
    void openPorts(zorv::UUID const& tunnelId);
    void registerWithDirector(std::vector<std::pair<Service, std::uint16_t>> ports);
    zorv::UUID getSiteLeaderID();
    void setSiteLeaderID(zorv::UUID const& id);
    void connectLeaderTunnel(std::vector<std::string> addresses);
    void openLeaderPort(std::string const& address);
    void registerWithLeader(std::string const& address);

    // For tests: the number of tracked threads and steps not yet joined.
    std::size_t trackedForTesting();

private:
    // The job services stop in a fixed order, each bounded by the one deadline (agent_linux.cpp).
    void shutdownJobServices(Deadline const& deadline);
    template <typename S>
    void shutdownJobService(Deadline const& deadline, char const* name) {
        auto found = service<S>();
        if (!found) return;
        shutdownJobServiceImpl(name, [&] { found->provider().shutdown(deadline); });
    }
    void shutdownJobServiceImpl(char const* name, std::function<void()> const& stop);
    // Logs one warning naming what the options ask for and this build does not serve.
    static void notServed(std::string const& what);

    // Each thread that works on the agent (registration steps, "TunConn", the delayed
    // shutdown, site-leader handler runs) is entered here so that shutdown can cancel and join
    // it; a thread never waits for itself.
    struct Tracked {
        std::thread thread;
        std::thread::id id;
        std::atomic<bool> done{false};
        // A registration step's token (joins its thread) and the generation it belongs to.
        std::unique_ptr<zorv::CancelToken> token;
        std::uint64_t generation = 0;
    };
    // Starts fn on a tracked thread of its own; false (fn not run) once shutdown has begun.
    bool startThread(char const* name, std::function<void()> fn);
    // Registers a registration step: the step runs only while its generation is current. The
    // caller holds m_trackedMutex until the step's operation is installed in the token, so that
    // a cancellation never finds a step whose token cannot reach it yet.
    std::shared_ptr<Tracked> newStepLocked(std::uint64_t generation);
    // Cancels every running registration step and starts a new generation.
    std::uint64_t cancelSteps();
    std::uint64_t currentGeneration();
    // Joins finished threads; never the caller's own.
    void reapTracked();
    // Cancels and joins everything tracked except the caller's own thread.
    void joinTracked();
    // Sleeps for d unless shutdown begins; true when the whole time passed.
    bool sleepUnlessShutdown(std::chrono::milliseconds d);

    template <typename Op, typename Accept, typename Done>
    bool runStep(std::uint64_t generation, Op op, Accept accept, Done done);
    void openPortsStep(std::uint64_t generation, zorv::UUID const& tunnelId);
    void registerWithDirectorStep(std::uint64_t generation, std::vector<std::pair<Service, std::uint16_t>> ports);
    void openLeaderPortStep(std::uint64_t generation, std::string const& address);
    void registerWithLeaderStep(std::uint64_t generation, std::string const& address);
    // The tunnel server, whichever kind; null without a tunnel service.
    zave::Server* tunnelServer();
    void onTunnelConnected(std::shared_ptr<zave::Tunnel> tunnel);
    void onSiteLeaderAssigned(zorv::UUID leader, std::vector<std::string> addresses);
    void armSiteLeaderWait(std::vector<std::pair<Service, std::uint16_t>> ports);
    void cancelSiteLeaderWait();
    bool leaderTunnelStands(zorv::UUID const& previous, zorv::UUID const& leader,
                            std::vector<std::string> const& addresses);

    // The slots on the tunnel server's and the Machine service's signals pass through this
    // gate. Disconnecting a slot does not wait for an emission already under way, and both
    // signals may outlive the agent: shutdown closes the gate, waiting for a slot that runs, and
    // no slot reaches the agent afterwards.
    struct SlotGate {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<SlotGate> m_slotGate = std::make_shared<SlotGate>();
    void closeSlotGate();

    boost::asio::io_context m_ioContext;
    std::shared_ptr<zave::Service> m_tunnelService;
    boost::signals2::connection m_tunnelConnected;
    boost::signals2::scoped_connection m_siteLeaderSubscription;
    std::weak_ptr<StorageProvider> m_storageProvider;
    // Until the Storage service owns the provider, the agent keeps it alive itself.
    std::shared_ptr<StorageProvider> m_heldStorageProvider;
    ServiceMap m_services;
    std::unique_ptr<grpc::Server> m_server;
    // The calls the server is running, so that its stop can tell when none is left.
    std::shared_ptr<CallsInFlight> m_callsInFlight;
    std::shared_ptr<grpc::Service> m_vuroGate;
    // tunnel.socket: the tunnel's control service alone (the gate outlives its server).
    std::shared_ptr<grpc::Service> m_tunnelSocketGate;
    std::unique_ptr<grpc::Server> m_tunnelSocketServer;
    std::map<std::string, int> m_boundPorts;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_workGuard;
    std::promise<void> m_servicesStarted;
    std::shared_future<void> m_servicesStartedFuture;
    std::shared_ptr<Heartbeat> m_heartbeat;
    std::mutex m_mutex;
    std::atomic<bool> m_shutdown{false};
    std::condition_variable m_shutdownCv;
    std::mutex m_shutdownCvMutex;
    zorv::UUID m_siteLeaderId;
    std::mutex m_siteLeaderMutex;
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_leaderRegistrationInProgress{false};
    boost::asio::steady_timer m_siteLeaderWait;

    std::mutex m_trackedMutex;
    std::list<std::shared_ptr<Tracked>> m_tracked;
    std::uint64_t m_generation = 1;
    bool m_trackingClosed = false;

    // Armed by shutdown at its deadline: a step that still hangs then ends the process.
    std::unique_ptr<ScopedRavodadar> m_deadlineWatchdog;
    int m_forcedExitStatus = 0;
};
