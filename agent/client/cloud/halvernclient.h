#pragma once

// The client of the cloud storage service: log in, find its Storage service, register machines
// at the portal, ask for cloud snapshots and wait for them, and the call credentials of its
// gRPC channel.

#include <memory>
#include <string>
#include <string_view>

#include "client/cloud/client.h"

namespace grpc {
class CallCredentials;
}

namespace zorv::cloud {

class HalvernClient : public Client {
public:
    // The masquerade user is kept in lower case.
    HalvernClient(std::string const& apiURL, std::string_view token, std::string const& portalURL,
                  std::string const& username, std::string_view password, std::string const& masqUser);
    ~HalvernClient() override;

    // Logs in at the API URL.
    static std::shared_ptr<HalvernClient> makeClient(std::string const& apiURL, std::string const& portalURL,
                                                     std::string const& username, std::string_view password,
                                                     std::string const& masqUser);
    // Finds the account's API and portal through its user-service URL, then logs in.
    static std::shared_ptr<HalvernClient> makeClient(std::string const& locationURL, std::string const& username,
                                                     std::string_view password);

    // Registers the machine at the portal; the URL of its record.
    std::string createMachine(UUID const& id, std::string const& name) const override;
    std::string storageServiceAddress() const;
    // Returns once the service holds a snapshot of the machine, or has nothing new for one.
    // Interrupting the thread stops the wait (Interruptible::Exception).
    void requestSnapshot(std::string const& machineURL) const;
    // "authorization" (and "masq_user") on every call made with them.
    std::shared_ptr<grpc::CallCredentials> creds() const;

    std::string const& portalURL() const { return m_portalURL; }
    std::string const& username() const { return m_username; }
    std::string const& masqUser() const { return m_masqUser; }

private:
    std::string m_portalURL;
    std::string m_username;
    secure_string m_password;
    std::string m_masqUser;
};

} // namespace zorv::cloud
