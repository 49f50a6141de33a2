#pragma once

// The Monitor service that streams snapshots of the process's statistics document (call
// timings, open streams, provider counters; common/monitor/document.h).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/monitor/document.h"
#include "monitor.grpc.pb.h"

namespace google::protobuf {
class Message;
}

// In the global namespace: the statistics keys of its calls are "MonitorService::...".
class MonitorService : public zorv::proto::monitor::Monitor::Service {
public:
    using Document = zorv::monitor::Document;

    ~MonitorService() override;

    // Made on the first call, alive until the process exits.
    static std::shared_ptr<MonitorService> instance();
    // The document, once the service (and with it the call statistics) is there.
    static Document& data();

    // Runs the update on the document under its lock. A failing update is logged and
    // dropped: what it changed before failing stays.
    template <typename Update>
    static void safeUpdate(Update&& update) noexcept {
        try {
            auto& document = data();
            std::lock_guard lock(document.mutex);
            update(document.json);
        } catch (...) {
            updateFailed();
        }
    }

    // The one form in which requests enter the document: the message's JSON form with its
    // secrets masked first.
    static nlohmann::json requestJson(google::protobuf::Message const& request) {
        return zorv::monitor::requestJson(request);
    }

    // Folds one call's seconds into the running average named after the RPC (newest call
    // weighs 1/16; the first stores its own duration). Does nothing while averages are off.
    static void recordCall(std::string const& service, double seconds) noexcept;
    // Process-wide: a program whose document holds no per-call averages turns them off before
    // it serves.
    static void setCallAverages(bool enabled) noexcept;

    grpc::Status Start(grpc::ServerContext* context, zorv::proto::monitor::StartRequest const* request,
                       grpc::ServerWriter<zorv::proto::monitor::StartResponse>* writer) override;
    grpc::Status StopAll(grpc::ServerContext* context, zorv::proto::monitor::StopAllRequest const* request,
                         zorv::proto::monitor::StopAllResponse* response) override;

private:
    MonitorService();
    static void updateFailed() noexcept;

    std::atomic<bool> m_stop{false};
    Document& m_document;
};
