#include "common/servicecall/servicecalltimer.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "os/log/log.h"

namespace zorv {

namespace {
std::shared_mutex g_statisticsMutex;
ServiceCallTimer::Statistics g_statistics;
} // namespace

void ServiceCallTimer::setStatistics(Statistics statistics) {
    std::unique_lock lock(g_statisticsMutex);
    g_statistics = std::move(statistics);
}

ServiceCallTimer::~ServiceCallTimer() {
    double const seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - m_start).count();
    try {
        if (log::willLog(8)) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", seconds);
            log::impl(8, false, "Time taken to handle gRPC call", "service", m_service, "seconds",
                      text);
        }
        std::shared_lock lock(g_statisticsMutex);
        if (g_statistics) g_statistics(m_service, seconds);
    } catch (std::exception const& e) {
        log::impl(4, false, "Error while updating monitor data", "error", e.what());
    } catch (...) {
        log::impl(4, false, "Error while updating monitor data", "error", "unknown");
    }
}

} // namespace zorv
