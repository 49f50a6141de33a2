#include <fmt/format.h>

#include "client/azure/azureclient.h"

namespace zorv::azure {

namespace {

struct Resource {
    char const* provider;
    char const* type;
    char const* apiVersion;
};

constexpr Resource kDisks{"Microsoft.Compute", "disks", "2020-06-30"};
constexpr Resource kNetworkInterfaces{"Microsoft.Network", "networkInterfaces", "2020-05-01"};
constexpr Resource kVirtualMachines{"Microsoft.Compute", "virtualMachines", "2020-06-01"};

// Every name is checked before the URL is built: appended verbatim, a "/" or "?" in it would
// turn the call onto another resource within the token's reach.
web::uri_builder resourceUri(Client const& client, Resource const& resource,
                             std::string const& name, char const* action = nullptr) {
    checkResourceName("resource name", name);
    auto builder = client.uri(resource.provider, resource.type, resource.apiVersion);
    builder.append_path(name);
    if (action) builder.append_path(action);
    return builder;
}

} // namespace

json Client::createDisk(std::string const& name, std::int64_t uploadSizeBytes, json const& tags) {
    auto builder = resourceUri(*this, kDisks, name);
    json body = {{"tags", tags},
                 {"location", m_location},
                 {"properties",
                  {{"creationData", {{"createOption", "Upload"}, {"uploadSizeBytes", uploadSizeBytes}}}}}};
    return request(builder, "PUT", body);
}

json Client::deleteDisk(std::string const& name) {
    return request(resourceUri(*this, kDisks, name), "DELETE", json());
}

json Client::grantAccess(std::string const& name, std::int64_t durationSeconds,
                         std::string const& access) {
    auto builder = resourceUri(*this, kDisks, name, "beginGetAccess");
    return request(builder, "POST", {{"access", access}, {"durationInSeconds", durationSeconds}});
}

void Client::revokeAccess(std::string const& name) {
    (void)request(resourceUri(*this, kDisks, name, "endGetAccess"), "POST", json());
}

json Client::createNIC(std::string const& name, std::string const& virtualNetwork,
                       json const& tags) {
    checkResourceName("virtual network", virtualNetwork);
    auto builder = resourceUri(*this, kNetworkInterfaces, name);
    auto const subnet = fmt::format(
        "/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network/virtualNetworks/{}/"
        "subnets/default",
        to_string(m_subscription), m_resourceGroup, virtualNetwork);
    json body = {
        {"tags", tags},
        {"location", m_location},
        {"properties",
         {{"ipConfigurations",
           json::array({{{"name", "ipconfig1"}, {"properties", {{"subnet", {{"id", subnet}}}}}}})}}}};
    return request(builder, "PUT", body);
}

json Client::deleteNIC(std::string const& name) {
    return request(resourceUri(*this, kNetworkInterfaces, name), "DELETE", json());
}

json Client::createVM(std::string const& name, std::string const& size,
                      std::string const& networkInterfaceId, json const& storageProfile,
                      json const& tags) {
    auto builder = resourceUri(*this, kVirtualMachines, name);
    json body = {
        {"tags", tags},
        {"location", m_location},
        {"properties",
         {{"hardwareProfile", {{"vmSize", size}}},
          {"storageProfile", storageProfile},
          {"networkProfile",
           {{"networkInterfaces",
             json::array({{{"id", networkInterfaceId}, {"properties", {{"primary", true}}}}})}}}}}};
    return request(builder, "PUT", body);
}

json Client::startVM(std::string const& name) {
    return request(resourceUri(*this, kVirtualMachines, name, "start"), "POST", json());
}

} // namespace zorv::azure
