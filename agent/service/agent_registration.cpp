// The tunnel and the registration steps that follow its connections: port opening, director
// registration, the site-leader tunnel and the scheduler registration.
//
// Every step is a retried operation on a thread of its own, tracked by the agent. A director
// reconnect cancels the running steps and starts a new generation: a step of an older
// generation never starts the next one, and starting a step never waits for another.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>
#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>

#include "client/director/directorclient.h"
#include "client/scheduler/schedulerclient.h"
#include "client/tunnel/tunnelclient.h"
#include "common.pb.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/retry/retryableoperation.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/retry.h"
#include "provider/storage/eventqueue/eventqueue.h"
#include "service/agent.h"
#include "service/callertrust.h"
#include "service/heartbeat.h"
#include "zave/zave.h"

namespace {

using Ports = std::vector<std::pair<Service, std::uint16_t>>;

// Called by runStep for each step it starts, so a new step begins its waits from the configured
// base and does not inherit the grown delay of the step before it.
zorv::FuzzyBackoff registrationBackoff() {
    auto const& t = zorv::agent::Timings::get();
    return zorv::FuzzyBackoff(t.backoffBase, t.backoffCap, t.backoffJitter, 1.2);
}

// Returns an empty string when the host name can't be read. The buffer is zero-filled and its last
// byte is withheld from gethostname, so a name that fills it is still terminated.
std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
    return buffer;
}

// Joins category and value for the log, so the value 110 in the category "system" reads
// "system:110".
std::string codeText(boost::system::error_code const& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// Waits for a connect future without blocking cancellation: the step's thread stays
// interruptible while it waits. Empty on timeout or failure; `timedOut` tells which.
std::string waitForPeer(std::future<std::string>& future, std::chrono::milliseconds limit, bool& timedOut) {
    // A std::future wait is no interruption point, so the wait is cut into slices of 50 ms with a
    // check after each. The limit is tested only between slices: with a limit of 120 ms the checks
    // at about 50 and 100 ms pass and the one at about 150 ms reports the timeout.
    timedOut = false;
    auto const until = std::chrono::system_clock::now() + limit;
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        boost::this_thread::interruption_point();
        if (std::chrono::system_clock::now() >= until) {
            timedOut = true;
            return {};
        }
    }
    // A failed connect arrives as an exception stored in the future. It becomes an empty peer with
    // timedOut still false, which the callers' validators answer with a retry.
    try {
        return future.get();
    } catch (...) {
        return {};
    }
}

// The tunnel endpoint that discovery names; any failure of discovery (an unreachable or
// untrusted director included) is an answer to retry on, never the end of the step.
zorv::ex::expected<zorv::ServiceDiscovery::Endpoint> tunnelEndpoint() {
    try {
        return zorv::StartupConfig::instance()->serviceDiscovery.endpoint(Service::Tunnel);
    } catch (boost::thread_interrupted const&) {
        // An interruption is how a step is cancelled, so it has to pass through. The handler below
        // would otherwise turn it into an ordinary discovery error and the step would carry on.
        throw;
    } catch (...) {
        return zorv::lippincott(zorv::NoLog{}, "Service discovery failed");
    }
}

// The answer of the port-opening steps while the in-process channel is missing. Their validators
// retry on any error, so those steps wait for the channel by trying again.
zorv::Error badChannel() {
    return zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::BAD_CHANNEL), "",
                       zorv::proto::Error::SEV_ERROR);
}

} // namespace

// Starts one registration step of the given generation; false when the generation is stale or
// shutdown has begun (the step is then not started).
template <typename Op, typename Accept, typename Done>
bool Agent::runStep(std::uint64_t generation, Op op, Accept accept, Done done) {
    reapTracked();
    std::lock_guard tracked(m_trackedMutex);
    // The entry is made under m_trackedMutex, which stays held until runStep returns. An operation
    // that starts at once therefore waits at its own lock of that mutex until the entry is set up
    // and launched.
    auto entry = newStepLocked(generation);
    if (!entry) return false;
    using Result = std::invoke_result_t<Op&>;
    // The callbacks hold the entry weakly, so they don't keep it alive. If it has been dropped by
    // the time they run, recording the thread and marking the step done are simply skipped.
    std::weak_ptr<Tracked> weak = entry;
    auto operation = [this, op = std::move(op), weak]() mutable -> Result {
        // This wrapper runs for each attempt, so the entry names the thread of the latest one. The
        // lock ends with this block: op may take long and must not hold up other users of
        // m_trackedMutex.
        if (auto e = weak.lock()) {
            std::lock_guard lock(m_trackedMutex);
            e->id = std::this_thread::get_id();
        }
        return op();
    };
    auto validator = [this, accept = std::move(accept)](Result const& result) mutable {
        // The stop test comes before the step's own verdict, so even a good result ends in Cancel
        // once the tunnel is down or shutdown has begun. That is why handlers look at the error
        // code as well as at the result.
        if (tunnelStopped()) return zorv::RetryVerdict::Cancel;
        return accept(result);
    };
    auto handler = [this, done = std::move(done), weak, generation](boost::system::error_code ec,
                                                                     Result result) mutable {
        // done runs first and the flag is raised afterwards, because done may start the next step
        // through runStep. Until it returns, this step is still executing code and must not count
        // as finished.
        done(ec, std::move(result), generation);
        if (auto e = weak.lock()) e->done.store(true);
    };
    zorv::RetryableOperation<decltype(operation), decltype(validator), decltype(handler), zorv::FuzzyBackoff>(
        std::move(operation), std::move(validator), std::move(handler), registrationBackoff(), *entry->token);
    // True says only that the step was launched; its outcome reaches done later.
    return true;
}

void Agent::enableTunnel() {
    auto* config = zorv::StartupConfig::instance();
    auto const identity = zorv::proto::defaultService();
    auto const dir = mutableDir(identity);
    auto const auth = dir / "auth";
    zave::ServiceOptions options;
    options.id = zorv::to_string(config->serviceNodeId);
    options.listen = zave::TcpEndpoint{"0.0.0.0", config->agentTunnelPort};
    options.root = dir;
    options.certificate = auth / "certificate.pem";
    options.key = auth / "key.pem";
    options.caCertificate = auth / "ca-certificate.pem";
    std::shared_ptr<zave::Service> service = zave::makeService(options);
    {
        // The service is published before connectTunnel is called below, since the steps find it
        // through tunnelServer and tunnelStopped. Without it, the first step would be cancelled as
        // stopped.
        std::lock_guard lock(m_mutex);
        m_tunnelService = service;
    }
    auto& server = zave::base(service->server());
    // The peer listens on its 40046 and carries each connection to our local scheduler port.
    server.open(zave::TcpEndpoint{"localhost", 40052}, std::uint16_t(40046));
    // Drops the slot of an earlier call, so that one connection isn't handled twice. The new slot
    // is in place before connectTunnel runs, so the first connection can't slip past it.
    m_tunnelConnected.disconnect();
    m_tunnelConnected = server.tunnel_connected.connect(
        [this, gate = m_slotGate](std::shared_ptr<zave::Tunnel> tunnel) {
            // The gate is captured by itself, so it can be locked and tested before the agent is
            // touched. Whoever closes it under the exclusive lock waits for slots already inside,
            // and later ones find it closed. onTunnelConnected only starts a thread, so the shared
            // lock is held briefly.
            std::shared_lock lock(gate->mutex);
            if (gate->open) onTunnelConnected(std::move(tunnel));
        });
    connectTunnel();
}

bool Agent::tunnelStopped() {
    // A tunnel that was not yet made counts as stopped, so a step started before enableTunnel ends
    // with Cancel and doesn't retry. The function takes m_mutex itself.
    std::lock_guard lock(m_mutex);
    if (!m_tunnelService || m_shutdown.load()) return true;
    return zave::base(m_tunnelService->server()).stopped();
}

zorv::UUID Agent::getSiteLeaderID() {
    std::lock_guard lock(m_siteLeaderMutex);
    return m_siteLeaderId;
}

void Agent::setSiteLeaderID(zorv::UUID const& id) {
    // The lock covers both the member and the process-wide setting, so two assignments arriving
    // together can't leave them naming different leaders.
    std::lock_guard lock(m_siteLeaderMutex);
    m_siteLeaderId = id;
    // Its scheduler starts this machine's jobs.
    zorv::setSiteLeader(id);
}

// Null until enableTunnel has stored the service, so callers test the result. The server belongs
// to that service, and the lock guards only the lookup, not the later use of the pointer.
zave::Server* Agent::tunnelServer() {
    std::lock_guard lock(m_mutex);
    if (!m_tunnelService) return nullptr;
    return &zave::base(m_tunnelService->server());
}

// --- the director tunnel

void Agent::connectTunnel() {
    // The step yields the peer's id as text, and an empty string stands for every kind of failure.
    // Success is only logged here: registration is set off by the tunnel_connected signal through
    // onTunnelConnected, which also covers reconnects that this step did not make.
    runStep(
        currentGeneration(),
        [this]() -> std::string {
            // Discovery is asked on each attempt, so an endpoint that changes between two attempts
            // is picked up without restarting the step.
            auto endpoint = tunnelEndpoint();
            if (!endpoint.has_value()) {
                zorv::log::impl(4, false, "Failed to acquire tunnel address from service discovery", "error",
                                endpoint.error().what());
                return {};
            }
            auto* server = tunnelServer();
            if (!server) return {};
            auto const address = endpoint->toString();
            zorv::log::impl(6, false, "Connect tunnel", "address", address);
            auto future = server->async_connect(endpoint->host, endpoint->port, "bored-tun");
            bool timedOut = false;
            auto peer = waitForPeer(future, zorv::agent::Timings::get().tunnelConnectWait, timedOut);
            if (timedOut) zorv::log::impl(4, false, "Tunnel connect timed out", "address", address);
            return peer;
        },
        [](std::string const& peer) {
            // The empty test comes first, so that no UUID is built from an empty string. A null id
            // is treated like a failed connect.
            return peer.empty() || zorv::UUID(peer) == zorv::UUID::null ? zorv::RetryVerdict::Retry
                                                                        : zorv::RetryVerdict::Accept;
        },
        [](boost::system::error_code ec, std::string peer, std::uint64_t) {
            // The attempt returns only the peer, so the address is looked up again for the log. It
            // is what discovery names now, or "N/A" if discovery fails at this point.
            auto endpoint = tunnelEndpoint();
            std::string const address = endpoint.has_value() ? endpoint->toString() : std::string("N/A");
            if (ec) {
                zorv::log::impl(3, false, "Tunnel connect error", "address", address, "error", codeText(ec));
                return;
            }
            zorv::log::impl(6, false, "Tunnel connected", "address", address, "id", peer);
        });
}

void Agent::onTunnelConnected(std::shared_ptr<zave::Tunnel> tunnel) {
    // The caller holds the slot gate, so the work moves to a tracked thread. A tunnel to the
    // director restarts the whole registration, one to the current site leader repeats only the
    // scheduler registration, and one to any other peer is left alone.
    bool const started = startThread("TunConn", [this, tunnel] {
        if (m_shutdown.load()) {
            zorv::log::impl(6, false, "Shutting down. Registration canceled.");
            return;
        }
        auto* config = zorv::StartupConfig::instance();
        // An id that doesn't parse becomes null, and both branches below rule out null. An
        // unusable peer id therefore can't match a director or leader id that is itself null.
        zorv::UUID const peer = zorv::UUID::isValid(tunnel->id()) ? zorv::UUID(tunnel->id()) : zorv::UUID::null;
        if (peer != zorv::UUID::null && peer == config->directorServiceNodeId) {
            // Cleared before anything else, so that onSiteLeaderAssigned ignores assignments until
            // the director has answered the new registration.
            m_registered.exchange(false);
            if (m_shutdown.load()) {
                zorv::log::impl(6, false, "Shutting down. Not (re)registering.");
                return;
            }
            zorv::proto::clearChannelCache();
            // This has to come before startRegister, which reads the current generation when it
            // opens the ports. The other way round, the new step would belong to the old
            // generation and be cancelled with it.
            cancelSteps();
            startRegister(config->directorServiceNodeId);
            return;
        }
        if (peer != zorv::UUID::null && peer == getSiteLeaderID()) {
            std::string address;
            try {
                // The connection may already be gone, in which case asking for its endpoint can
                // throw. The address then stays empty and the leader registration is skipped.
                address = tunnel->remote_endpoint().address().to_string();
            } catch (...) {
            }
            if (!address.empty() && m_registered.load()) registerWithLeader(address);
        }
    });
    if (!started) zorv::log::impl(6, false, "Shutting down. Registration canceled.");
}

// --- ports and the director

void Agent::startRegister(zorv::UUID const& directorId) {
    if (!tunnelServer()) return;
    if (m_shutdown.load()) {
        zorv::log::impl(6, false, "Shutting down. Registration canceled.");
        return;
    }
    auto* config = zorv::StartupConfig::instance();
    zorv::log::impl(6, false, "Register node", "type", zorv::proto::defaultName(), "address",
                    zorv::proto::connectAddress(Service::Director), "id", config->serviceNodeId, "hostname",
                    hostName(), "targetNameOverride", zorv::proto::defaultTargetNameOverride());
    openPorts(directorId);
}

void Agent::openPorts(zorv::UUID const& tunnelId) {
    // Starts a chain in the generation current at this moment. The handlers call the Step forms
    // with their own generation instead, so a chain overtaken by a reconnect stops at its next
    // runStep and doesn't slip into the new generation.
    openPortsStep(currentGeneration(), tunnelId);
}

void Agent::openPortsStep(std::uint64_t generation, zorv::UUID const& tunnelId) {
    runStep(
        generation,
        [tunnelId]() -> zorv::ex::expected<Ports> {
            zorv::log::impl(6, false, "Opening service ports", "tunnel", tunnelId);
            auto channel = zorv::proto::inProcessChannel();
            if (!channel) {
                zorv::log::impl(6, false, "In-process channel not ready");
                return badChannel();
            }
            try {
                TunnelClient client(channel);
                Ports ports;
                // The list is all or nothing: the first failure returns its error and drops the
                // ports gathered so far. If the second of two services fails, the next attempt
                // opens the first one again as well.
                for (auto service : tunneledServices()) {
                    auto const port = static_cast<std::uint16_t>(zorv::proto::servicePort(service));
                    zorv::log::impl(6, false, "Open service port", "port", port, "tunnel", tunnelId);
                    auto remote = client.Open(tunnelId, port, "");
                    if (!remote.has_value()) return remote.error();
                    zorv::log::impl(6, false, "Opened service port", "port", port, "remote", *remote);
                    // Each service is paired with the port that Open answered, not with the local
                    // one. These pairs are what the director is given in registerWithDirectorStep.
                    ports.emplace_back(service, *remote);
                }
                return ports;
            } catch (boost::thread_interrupted const&) {
                throw;
            } catch (...) {
                return zorv::lippincott(zorv::NoLog{}, "Open service ports");
            }
        },
        [](zorv::ex::expected<Ports> const& r) {
            return r.has_value() ? zorv::RetryVerdict::Accept : zorv::RetryVerdict::Retry;
        },
        [this](boost::system::error_code ec, zorv::ex::expected<Ports> r, std::uint64_t gen) {
            if (ec || !r.has_value()) {
                // With an error code set, the result may still hold a value, and then there is no
                // error to read. The code is therefore preferred and r.error() is touched only
                // when ec is clear.
                zorv::log::impl(3, false, "Failed to open ports", "error",
                                ec ? codeText(ec) : std::string(r.error().what()));
                return;
            }
            registerWithDirectorStep(gen, std::move(*r));
        });
}

// Used when the wait for a site leader runs out: the ports are already open, so only the director
// step is repeated.
void Agent::registerWithDirector(Ports ports) { registerWithDirectorStep(currentGeneration(), std::move(ports)); }

void Agent::registerWithDirectorStep(std::uint64_t generation, Ports ports) {
    using Result = zorv::ex::expected<zorv::proto::director::RegisterResponse>;
    runStep(
        generation,
        [ports]() -> Result {
            DirectorClient client(directorChannel());
            return client.Register(zorv::StartupConfig::instance()->serviceNodeId, hostName(), ports);
        },
        [](Result const& r) {
            if (r.has_value()) return zorv::RetryVerdict::Accept;
            // The class of the error decides. One that can't be retried cancels the step and
            // leaves the logging and the shutdown to the handler; any other is logged as a
            // warning, since another attempt follows.
            zorv::RegistrationError error(r.error());
            if (!error.retryable()) return zorv::RetryVerdict::Cancel;
            error.setSeverity(zorv::proto::Error::SEV_WARNING);
            error.log(zorv::NoPost{}, "Director registration error");
            return zorv::RetryVerdict::Retry;
        },
        [this, ports](boost::system::error_code ec, Result r, std::uint64_t gen) {
            if (r.has_value()) {
                // A value together with an error code means that the director answered but the
                // step was cancelled, for example because the tunnel had stopped. Such an answer
                // changes no state.
                if (ec) {
                    zorv::log::impl(3, true, "Director registration failed", "error", codeText(ec));
                    return;
                }
                // A reconnect may have begun a new generation while the answer was on its way.
                // Acting on it would set m_registered again just after onTunnelConnected had
                // cleared it.
                if (gen != currentGeneration()) return;
                // The wait is armed before m_registered becomes true. Only from then on are leader
                // assignments accepted, so the cancel they post to the event loop comes after this
                // arming. In the reverse order the cancel could come first and leave a wait
                // running for a leader already assigned.
                armSiteLeaderWait(ports);
                m_registered.exchange(true);
                auto const& response = *r;
                zorv::UUID const tenant(zorv::to_string(response.tenant_id()));
                zorv::UUID const machine(zorv::to_string(response.machine_id()));
                zorv::log::impl(6, false, "Registered with Director", "tenant_id", tenant, "machine_id", machine,
                                "next_event_sequence_id", response.event_sequence_id());
                auto* config = zorv::StartupConfig::instance();
                config->tenantId.set(tenant);
                config->machineId.set(machine);
                zorv::event::setNextSequenceID(response.event_sequence_id());
                // A shutdown that began after the answer leaves the director's refresh out.
                if (!m_shutdown.load()) sendMachineHardwareInfo();
                return;
            }
            zorv::log::impl(3, false, "Director registration failed", "error", codeText(ec), "result",
                            r.error().what());
            zorv::RegistrationError error(r.error());
            if (!error.retryable()) {
                error.log("Director registration has encountered a non-retryable error. Shutting down.");
                auto const delay = zorv::agent::Timings::get().fatalRegistrationDelay;
                // The shutdown is left to a thread of its own because this handler still runs
                // inside a tracked step. If another shutdown begins during the delay,
                // sleepUnlessShutdown returns false and this one is dropped.
                startThread("RegShutdown", [this, delay] {
                    if (sleepUnlessShutdown(delay)) shutdown();
                });
            }
        });
}

void Agent::armSiteLeaderWait(Ports ports) {
    // Arming and cancelling happen on the event loop, so they never race each other.
    boost::asio::post(m_ioContext, [this, ports = std::move(ports)]() mutable {
        if (m_shutdown.load()) return;
        // A wait still pending from an earlier registration ends with an error code, which its
        // handler takes as a reason to do nothing. Only the newest wait can lead to a new
        // registration.
        m_siteLeaderWait.cancel();
        m_siteLeaderWait.expires_after(zorv::agent::Timings::get().siteLeaderWait);
        m_siteLeaderWait.async_wait([this, ports = std::move(ports)](boost::system::error_code const& ec) {
            if (ec) return;
            zorv::log::impl(6, false,
                            "Service Leader was not assigned within an acceptable timeframe. Re-registering with "
                            "Director.");
            // Leader assignments are ignored again until the director answers. A successful answer
            // arms the next wait, so the cycle repeats with the same ports until a leader turns up
            // and the wait is cancelled.
            m_registered.exchange(false);
            registerWithDirector(ports);
        });
    });
}

void Agent::cancelSiteLeaderWait() {
    boost::asio::post(m_ioContext, [this] { m_siteLeaderWait.cancel(); });
}

// --- the site leader

bool Agent::leaderTunnelStands(zorv::UUID const& previous, zorv::UUID const& leader,
                               std::vector<std::string> const& addresses) {
    // A test with a side effect: true leaves the tunnel untouched, while false from the end of the
    // function means that the previous leader's tunnel has been told to close, so the caller can
    // connect afresh.
    auto* server = tunnelServer();
    if (!server) return false;
    auto tunnel = server->tunnel(zorv::to_string(leader));
    if (previous == leader && tunnel) {
        std::string peer;
        try {
            peer = tunnel->remote_endpoint().address().to_string();
        } catch (...) {
        }
        // The same leader isn't enough; the tunnel must also run to one of the addresses just
        // assigned. If the leader moved from address A to B, the tunnel still shows A, isn't found
        // in the list and is closed. An unreadable endpoint leaves peer empty and normally ends
        // the same way.
        if (std::find(addresses.begin(), addresses.end(), peer) != addresses.end()) return true;
    }
    server->close(zorv::to_string(previous));
    return false;
}

void Agent::onSiteLeaderAssigned(zorv::UUID leader, std::vector<std::string> addresses) {
    std::string joined;
    for (auto const& a : addresses) {
        if (!joined.empty()) joined += ", ";
        joined += a;
    }
    zorv::log::impl(6, false, "New Site Leader assigned", "service_node_id", leader, "addresses", joined);
    if (!m_registered.load()) {
        zorv::log::impl(6, false,
                        "Not registered with Director or new register pending. Ignoring Site Leader assignment.");
        return;
    }
    // Read before setSiteLeaderID overwrites it, as leaderTunnelStands needs the old id to compare
    // and to close. The new id in turn must be set before connecting, because onTunnelConnected
    // recognises the leader's tunnel by it.
    auto const previous = getSiteLeaderID();
    setSiteLeaderID(leader);
    if (leaderTunnelStands(previous, leader, addresses)) {
        m_leaderRegistrationInProgress.exchange(false);
        cancelSiteLeaderWait();
        zorv::log::impl(6, false, "Site leader TUN already established. Ignoring assignment.");
        return;
    }
    // This only adds a log line. A node that is its own leader goes on to connect and register
    // like any other.
    if (leader == zorv::StartupConfig::instance()->serviceNodeId)
        zorv::log::impl(6, false, "Operating as Service Leader");
    connectLeaderTunnel(std::move(addresses));
}

void Agent::connectLeaderTunnel(std::vector<std::string> addresses) {
    using Result = std::pair<std::string, std::string>;
    auto const port = zorv::StartupConfig::instance()->agentTunnelPort;
    runStep(
        currentGeneration(),
        [this, addresses, port]() -> Result {
            auto* server = tunnelServer();
            if (server) {
                // The addresses are tried in order and the first that yields a peer wins. With
                // three addresses that all time out, one attempt lasts about three times
                // tunnelConnectWait, and the next begins at the first address again.
                for (auto const& address : addresses) {
                    zorv::log::impl(6, false, "Connect leader tunnel", "address", address, "port", port);
                    auto future = server->async_connect(address, port, "agent-tun");
                    bool timedOut = false;
                    auto peer = waitForPeer(future, zorv::agent::Timings::get().tunnelConnectWait, timedOut);
                    if (timedOut) {
                        zorv::log::impl(4, false, "Leader connect timed out", "address", address);
                        continue;
                    }
                    if (peer.empty()) {
                        zorv::log::impl(7, false, "Failed to connect leader tunnel", "address", address, "port",
                                        port);
                        continue;
                    }
                    // The address is returned along with the peer because the later steps need it:
                    // registerWithLeaderStep reaches the leader's scheduler through it.
                    return {peer, address};
                }
            }
            zorv::log::impl(4, false, "Failed to connect leader tunnel");
            return {};
        },
        [](Result const& r) {
            return r.first.empty() || zorv::UUID(r.first) == zorv::UUID::null ? zorv::RetryVerdict::Retry
                                                                              : zorv::RetryVerdict::Accept;
        },
        [this](boost::system::error_code ec, Result r, std::uint64_t gen) {
            if (ec) {
                zorv::log::impl(3, true, "Leader tunnel connect error", "error", codeText(ec));
                return;
            }
            zorv::log::impl(6, false, "Leader tunnel connected", "id", r.first, "address", r.second);
            openLeaderPortStep(gen, r.second);
        });
}

void Agent::openLeaderPort(std::string const& address) { openLeaderPortStep(currentGeneration(), address); }

void Agent::openLeaderPortStep(std::uint64_t generation, std::string const& address) {
    using Result = zorv::ex::expected<std::uint16_t>;
    runStep(
        generation,
        [this]() -> Result {
            auto channel = zorv::proto::inProcessChannel();
            if (!channel) {
                zorv::log::impl(6, false, "In-process channel not ready");
                return badChannel();
            }
            TunnelClient client(channel);
            // Read on each attempt, so a retry after a new assignment opens the port on the new
            // leader's tunnel.
            auto const leader = getSiteLeaderID();
            zorv::log::impl(6, false, "Open service port", "tunnel", leader);
            // The fixed agent port: the leader's "agent" entrance leads to this node's 40051.
            return client.Open(leader, 40051, "agent");
        },
        [](Result const& r) { return r.has_value() ? zorv::RetryVerdict::Accept : zorv::RetryVerdict::Retry; },
        [this, address](boost::system::error_code ec, Result r, std::uint64_t gen) {
            if (ec || !r.has_value()) {
                zorv::log::impl(3, true, "Failed to open ports", "error",
                                ec ? codeText(ec) : std::string(r.error().what()));
                return;
            }
            registerWithLeaderStep(gen, address);
        });
}

void Agent::registerWithLeader(std::string const& address) {
    registerWithLeaderStep(currentGeneration(), address);
}

void Agent::registerWithLeaderStep(std::uint64_t generation, std::string const& address) {
    // exchange returns the old value, so of two callers the first sees false and goes on while the
    // second sees true and leaves. This matters because a new leader tunnel can lead here twice,
    // from onTunnelConnected and from the end of openLeaderPortStep.
    if (m_leaderRegistrationInProgress.exchange(true)) {
        zorv::log::impl(6, false, "An active Site Leader registration is already in process");
        return;
    }
    using Result = zorv::ex::expected<zorv::proto::NodeConnection>;
    bool const started = runStep(
        generation,
        [this, address]() -> Result {
            try {
                auto const leader = getSiteLeaderID();
                // The leader is contacted by address but identified by its id: this name overrides
                // the target name of the channel.
                auto const target = "backend@" + zorv::to_string(leader);
                zorv::proto::Server server;
                server.set_address(address);
                server.set_target_name_override(target);
                SchedulerClient client(zorv::proto::channel(server, Service::Scheduler));
                zorv::log::impl(6, false, "Register with site leader", "leader", target);
                auto* config = zorv::StartupConfig::instance();
                auto peer = client.Register(config->serviceNodeId, zorv::proto::defaultTargetNameOverride());
                // Thrown rather than returned, so that a refused registration and an exception
                // from the client share the one log line and conversion below.
                if (!peer.has_value()) throw peer.error();
                zorv::proto::NodeConnection connection;
                *connection.mutable_service_node_id() = config->serviceNodeId;
                connection.set_service_node_address(*peer);
                *connection.mutable_site_leader_id() = leader;
                connection.set_site_leader_address(address);
                return connection;
            } catch (boost::thread_interrupted const&) {
                throw;
            } catch (...) {
                auto error = zorv::lippincott(zorv::NoLog{});
                zorv::log::impl(4, false, "Leader registration error", "error", error.what());
                return error;
            }
        },
        [](Result const& r) { return r.has_value() ? zorv::RetryVerdict::Accept : zorv::RetryVerdict::Retry; },
        [this](boost::system::error_code ec, Result r, std::uint64_t) {
            // Done for every outcome before the result is looked at. If the flag stayed set after
            // a failure, the next registration would be turned away as already in progress.
            m_leaderRegistrationInProgress.exchange(false);
            cancelSiteLeaderWait();
            if (ec || !r.has_value()) return;
            // The director may have reconnected while the leader answered. The registration then
            // belongs to a state that is being rebuilt, so no event is sent for it.
            if (!m_registered.load()) {
                zorv::log::impl(6, false, "No longer registered with Director");
                return;
            }
            auto const& connection = *r;
            zorv::log::impl(6, false, "Registered with site leader", "leader_id",
                            zorv::to_string(connection.site_leader_id()), "leader_address",
                            connection.site_leader_address(), "service_node_address",
                            connection.service_node_address());
            auto event = zorv::event::make(std::chrono::seconds(300), zorv::proto::Event::INFO, 0, "");
            // The event carries the whole NodeConnection that the operation put together, so its
            // readers learn both ends: the leader with its address, and this node with the address
            // the scheduler returned.
            event.mutable_detail()->PackFrom(connection);
            zorv::event::enqueue(event);
        });
    // A step that was not started has no handler to clear the flag, so it is cleared here;
    // otherwise it would block later registrations with the leader.
    if (!started) m_leaderRegistrationInProgress.exchange(false);
}
