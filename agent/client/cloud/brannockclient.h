#pragma once

// The client of the cloud provisioning service: machine records, recovery points and the
// short-lived tokens of the buckets that hold a machine's data and the account's shared data.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/cloud/client.h"
#include "os/errors/expected.h"

namespace zorv::proto::repository {
class RecoveryPoint;
}

namespace zorv::cloud {

class DownscopedCredentials;

class BrannockClient : public Client {
public:
    // What a machine is looked up by.
    enum IDType { RecoveryPointID = 0, MachineID = 1, ImageID = 2 };

    struct BucketInfo {
        std::string name;
        secure_string token;
        // Seconds, counted from receipt.
        std::int32_t expiresIn = 0;
        secure_string retentionKey;
        std::string customerBucketName;
    };

    BrannockClient(std::string const& url, std::string_view token);
    ~BrannockClient() override;

    static std::shared_ptr<BrannockClient> makeClient(std::string const& url, std::string_view token);

    // The machine record the id belongs to; a 404, or a reply without a usable "machine", is
    // the error value.
    ex::expected<std::string> machineURL(UUID const& id, IDType type) const;
    std::string createMachine(UUID const& id, std::string const& name) const override;
    void createRecoveryPoint(proto::repository::RecoveryPoint const& point) const;
    std::string recoveryPointURL(UUID const& id) const;
    void deleteRecoveryPoint(std::string const& url) const;
    BucketInfo bucketInfo(std::string const& machineURL) const;
    BucketInfo customerBucketInfo() const;
    // Renewing credentials of the machine's bucket, or of the customer bucket for an empty
    // URL. Nothing is asked until they are first used.
    std::shared_ptr<DownscopedCredentials> credentials(std::string const& machineURL) const;
};

// The request member of an id type; throws std::runtime_error "Unknown ID type" otherwise.
std::string toString(BrannockClient::IDType type);

// The token of a machine bucket, and of the account's customer bucket.
BrannockClient::BucketInfo info(std::string const& machineURL, std::string_view token);
BrannockClient::BucketInfo customerInfo(std::string const& apiURL, std::string_view token);

// The protobuf JSON form: lowerCamelCase names, enums by name, every scalar printed.
nlohmann::json toJSON(proto::repository::RecoveryPoint const& point);

} // namespace zorv::cloud
