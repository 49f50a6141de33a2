#include <iostream>

#include "backend/mirrowctl/mirrowctl.h"
#include "client/cloud/brannockclient.h"
#include "client/cloud/client.h"
#include "client/cloud/comboclients.h"
#include "client/format/format.h"
#include "client/storage/storagecombo.h"

namespace mirrowctl {

namespace {
template <typename T>
std::shared_ptr<T> cloudClient(zorv::UUID const& node, char const* source) {
    auto combo = storageCombo(node);
    std::shared_ptr<zorv::cloud::seam::Client> seam = combo->halvern();
    if (!seam) seam = combo->brannock();
    auto client = seam ? zorv::cloud::realClient(seam) : nullptr;
    if (!client) {
        zorv::Error error(std::errc::invalid_argument, "Node is not a cloud node", zorv::proto::Error::SEV_ERROR);
        error.details()["source"] = source;
        throw error;
    }
    if constexpr (std::is_same_v<T, zorv::cloud::Client>) {
        return client;
    } else {
        auto cast = std::dynamic_pointer_cast<T>(client);
        if (!cast) {
            zorv::Error error(std::errc::invalid_argument, "Node is not a compatible node",
                              zorv::proto::Error::SEV_ERROR);
            error.details()["source"] = source;
            throw error;
        }
        return cast;
    }
}

std::shared_ptr<zorv::cloud::Client> anyClient(zorv::UUID const& node) {
    return cloudClient<zorv::cloud::Client>(node, "cloudClient<zorv::cloud::Client>");
}
std::shared_ptr<zorv::cloud::BrannockClient> brannockClient(zorv::UUID const& node) {
    return cloudClient<zorv::cloud::BrannockClient>(node, "cloudClient<zorv::cloud::BrannockClient>");
}

std::string text(zorv::secure_string const& s) { return std::string(s.data(), s.size()); }
} // namespace

void listMachines(zorv::UUID const& node) {
    Table table{{"ID", "URL"}};
    auto ids = anyClient(node)->machineIDs();
    for (auto const& machine : ids) {
        auto client = brannockClient(node);
        auto url = client->machineURL(machine, zorv::cloud::BrannockClient::MachineID);
        table.push_back({id(machine), url ? *url : std::string("ERROR")});
    }
    printTable(table);
}

void listMachineURLs(zorv::UUID const& node) {
    Table table{{"URL"}};
    for (auto const& url : anyClient(node)->machineURLs()) table.push_back({url});
    printTable(table);
}

void queryRecoveryPointURL(zorv::UUID const& node, zorv::UUID const& point) {
    std::cout << brannockClient(node)->recoveryPointURL(point) << std::endl;
}

void queryMachineURL(zorv::UUID const& node, zorv::UUID const& machine, int kind) {
    auto url = brannockClient(node)->machineURL(machine, static_cast<zorv::cloud::BrannockClient::IDType>(kind));
    if (!url) throw url.error();
    std::cout << *url << std::endl;
}

void queryBucket(zorv::UUID const& node, zorv::UUID const& machine) {
    auto client = brannockClient(node);
    auto url = client->machineURL(machine, zorv::cloud::BrannockClient::MachineID);
    if (!url) throw url.error();
    auto info = client->bucketInfo(*url);
    nlohmann::json json{{"bucket", info.name},
                        {"token", text(info.token)},
                        {"expires_in", info.expiresIn},
                        {"retention_key", text(info.retentionKey)},
                        {"customer_bucket", info.customerBucketName}};
    std::cout << json.dump() << std::endl;
}

void queryCustomerBucket(zorv::UUID const& node) {
    auto info = brannockClient(node)->customerBucketInfo();
    nlohmann::json json{{"bucket", info.name}, {"token", text(info.token)}, {"expires_in", info.expiresIn}};
    std::cout << json.dump() << std::endl;
}

void cloudRequest(zorv::UUID const& node, std::string const& path, nlohmann::json const& data) {
    std::cout << anyClient(node)->request(path, data).dump(4) << std::endl;
}

} // namespace mirrowctl
