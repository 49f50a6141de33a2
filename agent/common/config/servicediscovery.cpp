/*
 * Turns a service into a host and port by asking the director for a JSON object that maps service
 * names to addresses. An endpoint lookup first passes through lazyLoadCache(), which tries the
 * director until one refresh has succeeded and otherwise settles for the list in memory or the
 * cache file. The list, the flag for its origin and the request options are shared between threads
 * under one mutex, which is released during the HTTP request and the file access.
 */
#include "common/config/servicediscovery.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config/config.h"
#include "common/config/http.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/url.h"

namespace zorv {

// The strings are the keys looked up in the director's JSON. The services here are the four that
// isDiscoveredService() accepts, since connectAddress() sends those to endpoint(); one missing
// here would fail in serviceNameFromService().
std::map<Service, std::string> const ServiceToAPIEndpointMap = {
    {Service::CA, "ca"},
    {Service::Tunnel, "tunnel"},
    {Service::EventQueue, "events"},
    {Service::Refresh, "refresh"},
};

namespace {
Error discoveryError(std::string const& message) {
    return Error(proto::errc::SERVICE_DISCOVERY, std::error_code(), message,
                 proto::Error::SEV_ERROR);
}

Error noDirector() {
    return Error(proto::errc::DIRECTOR_ADDRESS_NOT_SET, std::error_code(),
                 "No director address to discover services from", proto::Error::SEV_ERROR);
}

// The text that would not parse travels in the error's details, so the message itself stays empty.
Error malformedJson(std::string const& text) {
    Error error(proto::errc::MALFORMED_JSON, std::error_code(), "", proto::Error::SEV_ERROR);
    error.details().json(text);
    return error;
}
} // namespace

std::filesystem::path serviceDiscoveryCachePath() {
    return mutableRoot() / "common" / "service-discovery.json";
}

// A default json value is null, not an object, which is what cacheStatus() reports as NotLoaded.
ServiceDiscovery::ServiceDiscovery() : services(std::make_unique<nlohmann::json>()) {}
// Defined here because the header only forward-declares the json type, and unique_ptr needs the
// complete type to delete it.
ServiceDiscovery::~ServiceDiscovery() = default;

void ServiceDiscovery::setRequestOptions(http::RequestOptions o) {
    std::lock_guard lock(mutex);
    options = std::move(o);
}

// Returns a copy, so that the lock is not held while a request runs with these options.
http::RequestOptions ServiceDiscovery::requestOptions() const {
    std::lock_guard lock(mutex);
    return options;
}

ServiceDiscovery::CacheStatus ServiceDiscovery::cacheStatus() const {
    std::lock_guard lock(mutex);
    if (!services->is_object()) return CacheStatus::NotLoaded;
    return loadedFromFile ? CacheStatus::FromFile : CacheStatus::Refreshed;
}

// The list in memory is replaced only after the status, the parse and the object check have
// passed, so a failed refresh leaves the earlier list usable.
ex::expected<void> ServiceDiscovery::refreshCache() {
    auto* config = StartupConfig::instance();
    // Without a director there is nothing to ask; an address that makes no URL is refused here
    // rather than thrown from the request.
    if (config->directorAddress.empty()) return noDirector();
    // A director given as "director" is asked at "director:443" by default, while "director:8443"
    // keeps its own port.
    auto url = fmt::format("https://{}/public/services",
                           proto::formatAddress(config->directorAddress, proto::directorHttpsPort()));
    if (auto parsed = tryParseUrl(url); !parsed) return parsed.error();
    http::StringRequest request{boost::beast::http::verb::get, url, 11};
    request.set(boost::beast::http::field::accept_encoding, "gzip, deflate");
    http::setUserAgent(request);
    http::setExtraHeaders(request);

    log::impl(7, false, "Requesting services", "url", url);
    std::stringstream body;
    auto status = http::request(request, body, requestOptions());
    if (!status) return status.error();
    if (*status != boost::beast::http::status::ok) {
        auto error = discoveryError("Unexpected response from service discovery endpoint");
        error.details().url(url);
        error.details().why(std::to_string(static_cast<unsigned>(*status)));
        return error;
    }
    auto text = body.str();
    // The last argument turns exceptions off: bad JSON comes back as a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return malformedJson(text);
    if (!parsed.is_object()) {
        auto error = discoveryError("Unexpected response from service discovery endpoint");
        error.details().url(url);
        error.details().why("Not an object");
        return error;
    }
    log::impl(6, false, "Service discovery refreshed successfully");
    {
        std::lock_guard lock(mutex);
        *services = parsed;
        // From here on cacheStatus() says Refreshed, and lazyLoadCache() makes no further
        // requests.
        loadedFromFile = false;
    }
    // The list in memory is what counts; a cache file that cannot be written only costs the
    // fallback after a restart.
    auto path = serviceDiscoveryCachePath();
    // An agent configured from its environment may discover before anything else wrote to
    // its directory; the directory holds the agent's keys too, so it is made private, as trust
    // makes it. A root that is not there still fails the write below.
    std::error_code made;
    // True only when the directory was created just now, so the mode of an existing one is left
    // alone.
    if (std::filesystem::create_directory(path.parent_path(), made)) ::chmod(path.parent_path().c_str(), 0700);
    if (auto written = file::write(path, parsed.dump(4)); !written) {
        log::impl(4, false, "Failed to write service discovery cache", "path", path.string(),
                  "error", written.error());
    }
    return {};
}

// After a successful refresh this returns at once. With a list from the file it still tries the
// director on each call, so a director that comes back replaces the older copy.
ex::expected<void> ServiceDiscovery::lazyLoadCache() {
    auto status = cacheStatus();
    if (status == CacheStatus::Refreshed) return {};
    // A copy left by a director no longer configured names nothing this agent may use.
    if (StartupConfig::instance()->directorAddress.empty()) return noDirector();
    auto refreshed = refreshCache();
    if (refreshed) return {};
    log::impl(4, false, "Failed to refresh cache", "error", refreshed.error());
    // The file was already read by an earlier call, so the list in memory stands in for it.
    if (status == CacheStatus::FromFile) return {};

    auto text = file::read(serviceDiscoveryCachePath());
    if (!text) return discoveryError("Failed to refresh Service Discovery cache and do not have a local copy");
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return malformedJson(*text);
    log::impl(7, false, "Loading existing service discovery cache", "cache", parsed.dump(4));
    std::lock_guard lock(mutex);
    *services = parsed;
    loadedFromFile = true;
    return {};
}

ex::expected<ServiceDiscovery::Endpoint> ServiceDiscovery::endpoint(std::string const& serviceName) {
    if (auto loaded = lazyLoadCache(); !loaded) return loaded.error();
    std::string text;
    {
        // Only the text is copied out under the lock; it is parsed after the lock is released.
        std::lock_guard lock(mutex);
        if (services->is_object() && !services->contains(serviceName)) {
            auto error = discoveryError("Unknown service name");
            error.details().serviceName(serviceName);
            return error;
        }
        // at() throws when the list is not an object, and get() when the entry is not a string;
        // both end as an error return.
        try {
            text = services->at(serviceName).get<std::string>();
        } catch (nlohmann::json::exception const& e) {
            auto error = discoveryError("Invalid endpoint for service");
            error.details().why(e.what());
            return error;
        }
    }
    return Endpoint::fromString(text);
}

ex::expected<ServiceDiscovery::Endpoint> ServiceDiscovery::endpoint(Service service) {
    auto name = serviceNameFromService(service);
    if (!name) return name.error();
    return endpoint(*name);
}

ex::expected<std::string> ServiceDiscovery::serviceNameFromService(Service service) {
    auto it = ServiceToAPIEndpointMap.find(service);
    if (it == ServiceToAPIEndpointMap.end()) return discoveryError("No known endpoint for service");
    return it->second;
}

ex::expected<ServiceDiscovery::Endpoint> ServiceDiscovery::Endpoint::fromString(std::string const& text) {
    // Searching from the last bracket skips the colons inside an IPv6 address: "[::1]:443" splits
    // at index 5 into "[::1]" and 443. Without brackets the first colon splits, so "::1:443" is
    // refused, as no digit follows that colon.
    auto bracket = text.rfind(']');
    auto colon = text.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon == std::string::npos) {
        auto error = discoveryError("Invalid endpoint format");
        error.details()["endpoint_id"] = text;
        return error;
    }
    std::uint32_t port = 0;
    std::size_t i = colon + 1;
    bool digits = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        digits = true;
        port = port * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Stopping here keeps the sum from overflowing: port is at most 65535 before a step, so at
        // most 655359 after it.
        if (port > 65535) break;
    }
    if (!digits || port > 65535) {
        auto error = discoveryError("Endpoint contains an invalid port");
        error.details()["endpoint_id"] = text;
        return error;
    }
    return Endpoint{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// The host keeps any brackets it was parsed with, so "[::1]:443" comes back unchanged.
std::string ServiceDiscovery::Endpoint::toString() const { return fmt::format("{}:{}", host, port); }

} // namespace zorv
