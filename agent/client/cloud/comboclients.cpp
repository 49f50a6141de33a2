#include "client/cloud/comboclients.h"

#include <utility>

#include "client/cloud/brannockclient.h"
#include "client/cloud/halvernclient.h"
#include "client/storage/cloudseam.h"

namespace zorv::cloud {

namespace {

std::string_view view(secure_string const& text) { return std::string_view(text.data(), text.size()); }

// Hands out the real client for the tool's cloud commands.
class Holder {
public:
    virtual ~Holder() = default;
    virtual std::shared_ptr<Client> real() const = 0;
};

// The calls both kinds of node make of their client.
template <typename Base, typename Real>
class Uploads : public Base, public Holder {
public:
    std::shared_ptr<Client> real() const override { return m_client; }
    explicit Uploads(std::shared_ptr<Real> client) : m_client(std::move(client)) {}
    std::string createMachine(UUID const& endpoint, std::string const& machineName) override {
        return m_client->createMachine(endpoint, machineName);
    }
    std::string startUpload(std::string const& machineUrl, std::string const& imageId, long size) override {
        return m_client->startUpload(machineUrl, imageId, size);
    }
    void finishUpload(std::string const& finishUrl, secure_string const& imagePasswordHash) override {
        m_client->finishUpload(finishUrl, std::string(view(imagePasswordHash)));
    }

protected:
    std::shared_ptr<Real> m_client;
};

class Halvern : public Uploads<seam::Halvern, HalvernClient> {
public:
    using Uploads::Uploads;
    std::string storageServiceAddress() override { return m_client->storageServiceAddress(); }
    std::shared_ptr<grpc::CallCredentials> creds() override { return m_client->creds(); }
    void requestSnapshot(std::string const& machineUrl) override { m_client->requestSnapshot(machineUrl); }
};

class Brannock : public Uploads<seam::Brannock, BrannockClient> {
public:
    using Uploads::Uploads;
};

} // namespace

std::shared_ptr<Client> realClient(std::shared_ptr<seam::Client> const& client) {
    if (auto const* holder = dynamic_cast<Holder const*>(client.get())) return holder->real();
    return {};
}

void installComboClients() {
    seam::Factories factories;
    factories.halvern = [](std::string const& apiUrl, std::string const& portalUrl, std::string const& username,
                           secure_string const& password, std::string const& masqUser) {
        return std::make_shared<Halvern>(
            HalvernClient::makeClient(apiUrl, portalUrl, username, view(password), masqUser));
    };
    factories.halvernByLocation = [](std::string const& talqUrl, std::string const& username,
                                     secure_string const& password) {
        return std::make_shared<Halvern>(HalvernClient::makeClient(talqUrl, username, view(password)));
    };
    factories.brannock = [](std::string const& apiUrl, secure_string const& apiToken) {
        return std::make_shared<Brannock>(BrannockClient::makeClient(apiUrl, view(apiToken)));
    };
    seam::install(std::move(factories));
}

} // namespace zorv::cloud
