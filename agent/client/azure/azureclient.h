#pragma once

// The agent's client of the Azure Resource Manager REST interface: authenticated requests
// under one subscription, resource group and location, answers turned into JSON documents or
// errors, and long-running operations awaited to their end. Every call blocks its caller;
// polls run on the calling thread, so a cancelled job stops the wait at its next poll.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <cpprest/http_client.h>
#include <nlohmann/json.hpp>

#include "os/uuid.h"
#include "os/zallocator.h"

namespace azure::storage {
class operation_context;
}

namespace zorv::azure {

using json = nlohmann::json;

// The Resource Manager endpoint: __ZORV_AZURE_RESOURCE_MANAGER_URL when set, else the public
// one.
std::string resourceManagerUrl();

// Refuses, with BAD_PARAMETER naming the field, a name that would change the request's path
// or query: "/", "\\", "?", "#", "%", a control character, or "." or "..". Azure allows none.
void checkResourceName(std::string const& field, std::string const& value);

// The context the restore job writes page blobs with: the same trusted authorities as the
// client.
::azure::storage::operation_context opContext();

class Client {
public:
    // Waits between polls; replaceable so that tests need not sleep.
    using Pause = std::function<void(std::chrono::seconds)>;

    // Sends nothing; throws the HTTP library's error for a base URL it cannot use.
    Client(secure_string const& token, UUID const& subscription, std::string resourceGroup,
           std::string location, std::string const& baseUrl = resourceManagerUrl());
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    ~Client();

    // Up to the resource type, with the api-version query. The resource group is checked.
    web::uri_builder uri(std::string const& provider, std::string const& type,
                         std::string const& apiVersion) const;
    // One request and its final result; null for a request's body sends an empty body.
    json request(web::uri_builder const& builder, std::string const& method, json const& body);
    json request(web::http::http_request request);

    // Raises the error of an Azure error document (or of the bare status); never returns.
    [[noreturn]] static void throwError(json const& error, std::uint16_t status);
    // Copies the named answer header into value when the answer has it.
    static void header(web::http::http_response const& response, std::string const& name,
                       std::string& value);

    json createDisk(std::string const& name, std::int64_t uploadSizeBytes, json const& tags);
    json deleteDisk(std::string const& name);
    json grantAccess(std::string const& name, std::int64_t durationSeconds,
                     std::string const& access);
    void revokeAccess(std::string const& name);
    json createNIC(std::string const& name, std::string const& virtualNetwork, json const& tags);
    json deleteNIC(std::string const& name);
    json createVM(std::string const& name, std::string const& size,
                  std::string const& networkInterfaceId, json const& storageProfile,
                  json const& tags);
    json startVM(std::string const& name);

    void setPause(Pause pause) { m_pause = std::move(pause); }

private:
    json handleResponse(web::http::http_response response);
    // Polls the status URL of a 202 answer until the operation ends.
    json retry(web::http::http_response response, std::string const& url);
    json handleRetryResponse(json const& document, std::uint16_t status, bool& again);
    // The part of a status URL to send through the client; refuses any other host.
    std::string statusResource(std::string const& url) const;

    std::unique_ptr<web::http::client::http_client> m_client;
    web::uri m_base;
    UUID m_subscription;
    std::string m_resourceGroup;
    std::string m_location;
    Pause m_pause;
};

} // namespace zorv::azure
