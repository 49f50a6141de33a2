#pragma once

// Times one gRPC call: on destruction logs the seconds taken and hands them to the call
// statistics (the monitor service installs its averaging there).

#include <chrono>
#include <functional>
#include <string>

namespace zorv {

class ServiceCallTimer {
public:
    using Statistics = std::function<void(std::string const& service, double seconds)>;

    explicit ServiceCallTimer(std::string const& service)
        : m_service(service), m_start(std::chrono::system_clock::now()) {}
    ~ServiceCallTimer();
    ServiceCallTimer(ServiceCallTimer const&) = delete;
    ServiceCallTimer& operator=(ServiceCallTimer const&) = delete;

    // Set only while no call is served.
    static void setStatistics(Statistics statistics);

private:
    std::string const& m_service;
    std::chrono::system_clock::time_point m_start;
};

} // namespace zorv
