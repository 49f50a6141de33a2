#pragma once

// The common base of the cloud service clients (uploads, seeded images, paged listings, raw
// requests) and the account functions: log in, find an account's services, the seed key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/uuid.h"
#include "os/zallocator.h"

namespace zorv::cloud {

struct ServiceLocation {
    std::string portalURL;
    std::string apiURL;
};

// The API token of the account.
secure_string login(std::string const& apiURL, std::string const& username, std::string_view password);
// The account's portal and API base URLs, asked of its user-service URL.
ServiceLocation location(std::string const& locationURL, std::string const& username,
                         std::string_view password);
// The seed public key (PEM): from SEED_PUBLIC_KEY_URL, else the local copy under the mutable
// root.
std::string publicKey();

class Client {
public:
    Client(std::string const& url, std::string_view token);
    virtual ~Client();

    // The URL of the machine's record, registering the machine where it has none.
    virtual std::string createMachine(UUID const& id, std::string const& name) const = 0;

    std::string url() const { return m_url; }
    secure_string token() const { return m_token; }

    // POST body to url() + path, or GET when body is null; a 405 is tried once more as POST.
    nlohmann::json request(std::string const& path, nlohmann::json const& body) const;
    // The finish URL of a new upload.
    std::string startUpload(std::string const& machine, std::string const& fileName,
                            std::int64_t fileSize) const;
    void finishUpload(std::string const& finishURL, std::string const& imagePasswordHash) const;
    void seedImage(std::string const& machine, std::string const& fileName, UUID const& recoveryPoint,
                   std::int64_t fileSize, std::string const& driveSerial) const;
    bool isDriveSeeded(std::string const& machineURL) const;
    // Every item of a paged listing, page by page in order.
    std::vector<nlohmann::json> listItems(std::string const& url) const;
    std::vector<UUID> machineIDs() const;
    std::vector<std::string> machineURLs() const;
    std::vector<UUID> recoveryPointIDs(std::string const& machineURL) const;

protected:
    std::string m_url;
    secure_string m_token;
};

// The member key of every item, in order.
template <typename T>
std::vector<T> convertJSON(std::vector<nlohmann::json> const& items, std::string const& key);

extern template std::vector<UUID> convertJSON<UUID>(std::vector<nlohmann::json> const&, std::string const&);
extern template std::vector<std::string> convertJSON<std::string>(std::vector<nlohmann::json> const&,
                                                                  std::string const&);

} // namespace zorv::cloud
