// The tunnel and the registration steps that follow its connections: port opening, director
// registration, the site-leader tunnel and the scheduler registration.

#include <string>

#include <grpcpp/grpcpp.h>

#include "client/config/config.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "service/agent.h"

void Agent::enableTunnel() {
    // The tunnel endpoints are not part of this build yet.
    throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::GRPC_FAILED_TO_START),
                      "The tunnel is not in this build", zorv::proto::Error::SEV_ERROR);
}

std::shared_ptr<grpc::Channel> Agent::startTunnelServer() { return nullptr; }

bool Agent::tunnelStopped() {
    std::lock_guard lock(m_mutex);
    return !m_tunnelService || m_shutdown.load();
}

zorv::UUID Agent::getSiteLeaderID() {
    std::lock_guard lock(m_siteLeaderMutex);
    return m_siteLeaderId;
}

void Agent::setSiteLeaderID(zorv::UUID const& id) {
    std::lock_guard lock(m_siteLeaderMutex);
    m_siteLeaderId = id;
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
}
