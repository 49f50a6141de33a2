#pragma once

// gRPC call credentials that put the account's API token, and a masquerade user when there is
// one, on every call to the cloud storage service.

#include <map>
#include <string>
#include <string_view>

#include <grpcpp/security/credentials.h>

#include "os/zallocator.h"

namespace zorv::cloud {

class Auth : public grpc::MetadataCredentialsPlugin {
public:
    Auth(std::string_view token, std::string const& masqUser);

    grpc::Status GetMetadata(grpc::string_ref serviceURL, grpc::string_ref methodName,
                             grpc::AuthContext const& channelAuthContext,
                             std::multimap<grpc::string, grpc::string>* metadata) override;

private:
    secure_string const m_token;
    std::string const m_masqUser;
};

} // namespace zorv::cloud
