#include "service/heartbeat.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <grpcpp/grpcpp.h>

#include "client/director/directorclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/log/log.h"

namespace {

std::uint32_t envMilliseconds(char const* name, std::uint32_t fallback) {
    char const* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(value, &end, 10);
    if (*end != '\0' || n == 0 || n > 0xffffffffUL) return fallback;
    return static_cast<std::uint32_t>(n);
}

// The director client with the heartbeat's own call context, so that stopping can cancel the
// call in flight; a failed heartbeat only lengthens the next wait, so nothing is logged.
class HeartbeatCaller : public DirectorClient {
public:
    using DirectorClient::DirectorClient;
    bool call(grpc::ClientContext& context, zorv::UUID const& id) {
        zorv::proto::director::HeartbeatRequest request;
        *request.mutable_id() = static_cast<zorv::proto::UUID>(id);
        zorv::proto::director::HeartbeatResponse response;
        return stub->Heartbeat(&context, request, &response).ok();
    }
};

} // namespace

std::shared_ptr<grpc::ChannelInterface> directorChannel() {
    namespace zp = zorv::proto;
    return zp::gs_grpcChannelCache.get(zp::defaultService(), zp::connectAddress(Service::Director),
                                       zp::getDirectorTargetNameOverride());
}

Heartbeat::Options::Options()
    : interval(envMilliseconds("__ZORV_HEARTBEAT_INTERVAL_MS", 60000)),
      ceiling(envMilliseconds("__ZORV_HEARTBEAT_CEILING_MS", 1800000)) {}

Heartbeat::Heartbeat(zorv::UUID const& nodeId, Options options)
    : m_nodeId(nodeId), m_options(std::move(options)) {
    m_thread = std::thread([this] { run(); });
}

Heartbeat::~Heartbeat() {
    {
        std::lock_guard lock(m_mutex);
        m_stop.exchange(true);
        if (m_context) m_context->TryCancel();
    }
    m_cv.notify_all();
    m_thread.join();
}

void Heartbeat::run() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::uint32_t const interval = m_options.interval;
    std::uint32_t wait = interval + static_cast<std::uint32_t>(std::rand()) % interval / 20;
    while (!m_stop) {
        std::unique_lock lock(m_mutex);
        if (m_options.onWait) m_options.onWait(wait);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        m_cv.wait_until(lock, deadline, [&] { return m_stop.load(); });
        if (m_stop) return;

        auto* config = zorv::StartupConfig::instance();
        std::unique_ptr<HeartbeatCaller> client;
        try {
            client = std::make_unique<HeartbeatCaller>(directorChannel());
        } catch (std::exception const& e) {
            // No channel (its certificates cannot be read): a failed pass, said once a pass.
            zorv::log::impl(4, false, "Director heartbeat has no channel", "error", e.what());
        }
        long const seconds = config->valueFromConfigKnobKey<long>(config->clientTimeouts,
                                                                  "director_heartbeat_seconds", 5L,
                                                                  "zorv.proto.director.Director service timeout");
        auto context = std::make_unique<grpc::ClientContext>();
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        context->AddMetadata("x-zorv-snid", to_string(config->serviceNodeId));
        if (auto realIP = config->realIPAddress.get(); !realIP.empty()) context->AddMetadata("x-real-ip", realIP);
        m_context = std::move(context);
        grpc::ClientContext& current = *m_context;
        lock.unlock();

        bool const ok = client && client->call(current, m_nodeId);
        client.reset();

        lock.lock();
        auto const jitter = static_cast<std::uint32_t>(std::rand()) % interval / 20;
        if (ok) {
            wait = interval + jitter;
        } else {
            std::uint64_t doubled = 2ULL * wait;
            wait = static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, m_options.ceiling)) + jitter;
        }
        if (m_options.onResult) m_options.onResult(ok);
    }
}
