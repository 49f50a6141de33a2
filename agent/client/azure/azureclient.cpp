#include "client/azure/azureclient.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "common/config/config.h"
#include "os/certs.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "was/storage.h"

namespace rest = web::http;
using namespace std::chrono_literals;

namespace zorv::azure {

namespace {

constexpr char kPublicEndpoint[] = "https://management.azure.com/";
constexpr long kOperationTimeoutMinutes = 60;
constexpr auto kDefaultRetryAfter = 2s;

json readJson(rest::http_response& response) {
    auto value = response.extract_json().get();
    if (value.is_null()) return json();
    return json::parse(value.serialize());
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int effectivePort(web::uri const& u) {
    if (u.port() > 0) return u.port();
    return lower(u.scheme()) == "http" ? 80 : 443;
}

// Sleeps in short slices so that a cancelled job does not sit out a long retry-after.
void interruptibleSleep(std::chrono::seconds pause) {
    auto const until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until && !Interruptible::interrupted())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            100ms, until - std::chrono::steady_clock::now()));
}

void throwIfCancelled() {
    if (Interruptible::interrupted())
        throw Error(proto::make_error_code(proto::errc::JOB_CANCELED), "",
                    proto::Error::SEV_ERROR);
}

} // namespace

void checkResourceName(std::string const& field, std::string const& value) {
    bool bad = value == "." || value == "..";
    for (unsigned char c : value)
        bad = bad || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%' || std::iscntrl(c);
    if (!bad) return;
    Error refused(proto::make_error_code(proto::errc::BAD_PARAMETER),
                  fmt::format("Invalid Azure {}", field), proto::Error::SEV_ERROR);
    refused.details()["field"] = field;
    throw refused;
}

std::string resourceManagerUrl() {
    // An environment setting, as the service ports are: knob values cannot hold a host name.
    char const* url = std::getenv("__ZORV_AZURE_RESOURCE_MANAGER_URL");
    return url && *url ? url : kPublicEndpoint;
}

::azure::storage::operation_context opContext() { return ::azure::storage::operation_context(); }

Client::Client(secure_string const& token, UUID const& subscription, std::string resourceGroup,
               std::string location, std::string const& baseUrl)
    : m_base(baseUrl),
      m_subscription(subscription),
      m_resourceGroup(std::move(resourceGroup)),
      m_location(std::move(location)),
      m_pause(interruptibleSleep) {
    rest::client::http_client_config config;
    config.set_ssl_context_callback([](boost::asio::ssl::context& context) { loadCerts(context); });
    m_client = std::make_unique<rest::client::http_client>(m_base, config);
    // The stage keeps the only copy of the token, in memory that is wiped when it goes.
    auto bearer = std::make_shared<secure_string const>(token);
    m_client->add_handler([bearer](rest::http_request request,
                                   std::shared_ptr<rest::http_pipeline_stage> next) {
        secure_string value("Bearer ");
        value += *bearer;
        auto& headers = request.headers();
        auto it = headers.find(rest::header_names::authorization);
        if (it != headers.end() && !it->second.empty()) {
            secure_string combined(it->second.begin(), it->second.end());
            combined += ", ";
            combined += value;
            it->second.assign(combined.begin(), combined.end());
        } else {
            headers[rest::header_names::authorization].assign(value.begin(), value.end());
        }
        return next->propagate(request);
    });
}

Client::~Client() = default;

web::uri_builder Client::uri(std::string const& provider, std::string const& type,
                             std::string const& apiVersion) const {
    checkResourceName("resource group", m_resourceGroup);
    web::uri_builder builder;
    for (auto const& segment : {std::string("subscriptions"), to_string(m_subscription),
                                std::string("resourceGroups"), m_resourceGroup,
                                std::string("providers"), provider, type})
        builder.append_path(segment);
    builder.append_query("api-version", apiVersion, true);
    return builder;
}

json Client::request(web::uri_builder const& builder, std::string const& method,
                     json const& body) {
    rest::http_request request(method);
    request.set_request_uri(builder.to_uri());
    if (!body.is_null()) request.set_body(body.dump(), "application/json");
    // An explicit empty body: a bodiless POST must still say Content-Length: 0.
    else request.set_body(std::string(), "text/plain; charset=utf-8");
    return this->request(std::move(request));
}

json Client::request(rest::http_request request) {
    auto response = m_client->request(std::move(request)).get();
    return handleResponse(std::move(response));
}

json Client::handleResponse(rest::http_response response) {
    auto const status = response.status_code();
    switch (status) {
    case rest::status_codes::OK:
    case rest::status_codes::Created: return readJson(response);
    // What Azure answers to the delete of a resource that is already gone.
    case rest::status_codes::NoContent: return json();
    case rest::status_codes::Accepted: {
        std::string url;
        header(response, "location", url);
        header(response, "azure-asyncoperation", url);
        if (url.empty())
            throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "No retry uri found",
                        proto::Error::SEV_ERROR);
        return retry(std::move(response), url);
    }
    default: {
        auto document = readJson(response);
        json error = document.is_null() ? json() : document.value("error", json());
        throwError(error, status);
    }
    }
}

std::string Client::statusResource(std::string const& url) const {
    web::uri const status(url);
    if (lower(status.scheme()) != lower(m_base.scheme()) ||
        lower(status.host()) != lower(m_base.host()) ||
        effectivePort(status) != effectivePort(m_base) ||
        !status.path().starts_with(m_base.path())) {
        Error refused(proto::make_error_code(proto::errc::BAD_PARAMETER),
                      "Azure status URL is not on the Resource Manager host",
                      proto::Error::SEV_ERROR);
        refused.details().url(url);
        throw refused;
    }
    auto resource = status.path().substr(m_base.path().size());
    if (!status.query().empty()) resource += "?" + status.query();
    return resource;
}

json Client::retry(rest::http_response response, std::string const& url) {
    auto* config = StartupConfig::instance();
    auto const minutes = config->valueFromConfigKnobKey<long>(
        config->azureOpts, "operation_timeout_minutes", kOperationTimeoutMinutes,
        "Azure operation timeout");
    auto const deadline = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
    auto const resource = statusResource(url);

    for (;;) {
        throwIfCancelled();
        std::chrono::seconds wait = kDefaultRetryAfter;
        std::string retryAfter;
        header(response, "retry-after", retryAfter);
        // Seconds only, as std::stoi reads them: "7s" is 7; text without a number throws
        // std::invalid_argument, a number too large std::out_of_range.
        if (!retryAfter.empty()) wait = std::chrono::seconds(std::max(0, std::stoi(retryAfter)));
        if (std::chrono::system_clock::now() + wait >= deadline) {
            Error late(proto::make_error_code(proto::errc::SERVICE_REQUEST_TIMEOUT),
                       "Azure operation did not end in time", proto::Error::SEV_ERROR);
            late.details().url(url);
            throw late;
        }
        if (wait.count() > 0) m_pause(wait);
        throwIfCancelled();

        rest::http_request poll(rest::methods::GET);
        poll.set_request_uri(web::uri(resource));
        response = m_client->request(std::move(poll)).get();
        auto const document = readJson(response);
        bool again = false;
        auto result = handleRetryResponse(document, response.status_code(), again);
        if (!again) return result;
    }
}

json Client::handleRetryResponse(json const& document, std::uint16_t status, bool& again) {
    // Not an object (an empty body included): the JSON library says so.
    if (!document.is_object()) (void)document.at("status");
    auto const statusMember = document.find("status");
    if (statusMember == document.end() || !statusMember->is_string())
        throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                    "Unknown Azure retry status", proto::Error::SEV_ERROR);
    json const error = document.value("error", json());
    auto const state = statusMember->get<std::string>();
    if (state == "Succeeded") {
        auto properties = document.find("properties");
        if (properties == document.end() || !properties->is_object()) return json();
        return properties->value("output", json());
    }
    if (state == "InProgress") {
        again = true;
        return json();
    }
    if (state == "Failed" || state == "Canceled" || !error.is_null()) throwError(error, status);
    throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Unknown Azure retry status",
                proto::Error::SEV_ERROR);
}

void Client::throwError(json const& error, std::uint16_t status) {
    if (error.is_null())
        throw Error(zorv::http::make_error_code(static_cast<zorv::http::errc>(status)), "",
                    proto::Error::SEV_ERROR);
    std::string message;
    Details details;
    if (error.is_object()) {
        for (char const* key : {"message", "code", "target"}) {
            auto it = error.find(key);
            if (it == error.end()) continue;
            details[key] = it->get<std::string>();
        }
        if (auto it = details.find("message"); it != details.end()) message = it->second;
    }
    Error failure(proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR), message,
                  proto::Error::SEV_ERROR);
    failure.details() += details;
    throw failure;
}

void Client::header(rest::http_response const& response, std::string const& name,
                    std::string& value) {
    auto const& headers = response.headers();
    auto it = headers.find(name);
    if (it != headers.end()) value = it->second;
}

} // namespace zorv::azure
