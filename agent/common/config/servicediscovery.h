#pragma once

// The director's list of service endpoints, fetched over HTTPS, kept in memory and cached in
// "service-discovery.json" for when the director cannot be reached.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/config/httpoptions.h"
#include "common/config/service.h"
#include "os/errors/expected.h"

namespace zorv {

extern std::map<Service, std::string> const ServiceToAPIEndpointMap;

class ServiceDiscovery {
public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;

        static zorv::ex::expected<Endpoint> fromString(std::string const& text);
        std::string toString() const;
    };

    enum class CacheStatus { NotLoaded = 0, FromFile = 1, Refreshed = 2 };

    ServiceDiscovery();
    ~ServiceDiscovery();
    ServiceDiscovery(ServiceDiscovery const&) = delete;
    ServiceDiscovery& operator=(ServiceDiscovery const&) = delete;

    zorv::ex::expected<void> refreshCache();
    zorv::ex::expected<void> lazyLoadCache();
    CacheStatus cacheStatus() const;

    zorv::ex::expected<Endpoint> endpoint(std::string const& serviceName);
    zorv::ex::expected<Endpoint> endpoint(Service service);

    static zorv::ex::expected<std::string> serviceNameFromService(Service service);

    // Lets a caller (or a test) trust a private CA for the director's certificate.
    void setRequestOptions(http::RequestOptions options);

private:
    http::RequestOptions requestOptions() const;

    std::unique_ptr<nlohmann::json> services;
    mutable std::mutex mutex;
    bool loadedFromFile = false;
    http::RequestOptions options;
};

std::filesystem::path serviceDiscoveryCachePath();

} // namespace zorv
