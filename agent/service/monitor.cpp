#include "service/monitor.h"

#include <sys/prctl.h>

#include <algorithm>

#include <google/protobuf/struct.pb.h>

#include "common/servicecall/servicecalltimer.h"
#include "common/servicecall/streamstop.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/protobuf_struct.h"
#include "service/jobservice.h"

namespace {

using namespace zorv;

std::atomic<bool> g_callAverages{true};

// Sleeps the whole period; false as soon as the caller has gone or the server stops, so that
// a long period never keeps a server thread (and the server's stop) after either.
bool sleepFor(StreamStop::Open const& open, std::int64_t periodMs) {
    return open.sleep(std::chrono::milliseconds(std::max<std::int64_t>(periodMs, 0)));
}

grpc::Status callerGone() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "The caller has gone");
}

} // namespace

using namespace zorv;

// The document is made first, so that it outlives the service at exit.
MonitorService::MonitorService() : m_document(monitor::document()) {}

MonitorService::~MonitorService() {
    std::lock_guard lock(m_document.mutex);
    m_document.json = nlohmann::json();
}

std::shared_ptr<MonitorService> MonitorService::instance() {
    static std::shared_ptr<MonitorService> const service = [] {
        std::shared_ptr<MonitorService> made(new MonitorService());
        ServiceCallTimer::setStatistics(&MonitorService::recordCall);
        return made;
    }();
    return service;
}

MonitorService::Document& MonitorService::data() {
    return instance()->m_document;
}

void MonitorService::updateFailed() noexcept {
    try {
        Error const error = lippincott();
        log::impl(4, false, "Error while updating monitor data", "error", error);
    } catch (...) {
        // Logging itself failed; there is nothing left to tell.
    }
}

void MonitorService::recordCall(std::string const& service, double seconds) noexcept {
    if (!g_callAverages.load()) return;
    safeUpdate([&](nlohmann::json& document) {
        auto it = document.find(service);
        double const old = it == document.end() ? seconds : it->get<double>();
        document[service] = (old * 15 + seconds) * 0.0625;
    });
}

void MonitorService::setCallAverages(bool enabled) noexcept {
    g_callAverages.store(enabled);
}

grpc::Status MonitorService::Start(grpc::ServerContext* context, proto::monitor::StartRequest const* request,
                                   grpc::ServerWriter<proto::monitor::StartResponse>* writer) {
    ::prctl(PR_SET_NAME, "Monitor", 0, 0, 0);
    std::int64_t const limit = request->limit();
    StreamStop::Open open(*context);
    for (std::int64_t count = 0;; ++count) {
        if (limit != 0 && limit <= count) break;
        if (m_stop.load()) break;
        // The stream would outlive the server: its caller hears why it ends.
        if (open.stopping()) return StreamStop::stoppingStatus();
        nlohmann::json snapshot;
        {
            std::lock_guard lock(m_document.mutex);
            snapshot = m_document.json;
        }
        proto::monitor::StartResponse response;
        snapshot.get_to(*response.mutable_data());
        open.sending();
        bool const sent = writer->Write(response, grpc::WriteOptions());
        open.sent();
        if (!sent) return callerGone();
        if (!sleepFor(open, request->period_ms())) {
            if (open.stopping() && !context->IsCancelled()) return StreamStop::stoppingStatus();
            return callerGone();
        }
    }
    return grpc::Status::OK;
}

grpc::Status MonitorService::StopAll(grpc::ServerContext* context, proto::monitor::StopAllRequest const*,
                                     proto::monitor::StopAllResponse*) {
    return serviceCall(
        context, [this] { m_stop.store(true); }, Details(),
        source_location{"agent/service/monitor.cpp", "StopAll", __LINE__});
}

