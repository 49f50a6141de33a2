#pragma once

// What the storage combination needs of the cloud clients, and the factories that make them.
// Programs install the factories of the real cloud clients at start-up; until they do, every
// factory fails with an error naming the missing client. Tests install doubles.

#include <functional>
#include <memory>
#include <string>

#include "os/uuid.h"
#include "os/zallocator.h"

namespace grpc {
class CallCredentials;
}

namespace zorv::cloud::seam {

// The calls every cloud client offers the combination.
class Client {
public:
    virtual ~Client() = default;
    // The address of the endpoint's machine record at the cloud.
    virtual std::string createMachine(UUID const& endpoint, std::string const& machineName) = 0;
    // Registers an upload of the image and returns the URL that finishes it.
    virtual std::string startUpload(std::string const& machineUrl, std::string const& imageId,
                                    long size) = 0;
    virtual void finishUpload(std::string const& finishUrl,
                              secure_string const& imagePasswordHash) = 0;
};

// The cloud storage service's client.
class Halvern : public Client {
public:
    // Where the cloud's Storage service listens, with or without a port.
    virtual std::string storageServiceAddress() = 0;
    // The account's token and masquerade user on every call of the cloud channel.
    virtual std::shared_ptr<grpc::CallCredentials> creds() = 0;
    // Returns when the cloud's snapshot of the machine has ended.
    virtual void requestSnapshot(std::string const& machineUrl) = 0;
};

// The provisioning service's client, for Google Cloud Storage nodes.
class Brannock : public Client {};

struct Factories {
    // (api_url, portal_url, username, password, masq_user)
    std::function<std::shared_ptr<Halvern>(std::string const&, std::string const&,
                                           std::string const&, secure_string const&,
                                           std::string const&)>
        halvern;
    // (talq_url, username, password): the account's location is looked up first.
    std::function<std::shared_ptr<Halvern>(std::string const&, std::string const&,
                                           secure_string const&)>
        halvernByLocation;
    // (api_url, api_token)
    std::function<std::shared_ptr<Brannock>(std::string const&, secure_string const&)> brannock;
};

// Replaces the installed factories and returns the previous ones. Not synchronised with the
// combinations being built: install before any job runs.
Factories install(Factories factories);

// Each throws zorv::Error (UNIMPLEMENTED, naming the client) when its factory is missing, and
// lets the factory's own errors pass.
std::shared_ptr<Halvern> makeHalvern(std::string const& apiUrl, std::string const& portalUrl,
                                     std::string const& username, secure_string const& password,
                                     std::string const& masqUser);
std::shared_ptr<Halvern> makeHalvern(std::string const& talqUrl, std::string const& username,
                                     secure_string const& password);
std::shared_ptr<Brannock> makeBrannock(std::string const& apiUrl, secure_string const& apiToken);

} // namespace zorv::cloud::seam
