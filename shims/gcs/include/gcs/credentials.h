// The one interface every kind of credentials implements: the value of the Authorization
// header for the next request. Implementations cache their tokens and are safe for concurrent
// calls. Derived credentials (short-lived, down-scoped) implement the same interface.
#pragma once

#include <memory>
#include <string>

#include "gcs/status.h"
#include "os/zallocator.h"

namespace gcs::oauth2 {

class Credentials {
public:
    virtual ~Credentials() = default;
    // "Bearer <token>", or the failure of getting a token.
    virtual StatusOr<std::string> AuthorizationHeader() = 0;
};

// A token handed to us as it is (the cloud node's short-lived access token).
class AccessTokenCredentials : public Credentials {
public:
    explicit AccessTokenCredentials(zorv::secure_string token) : token_(std::move(token)) {}
    StatusOr<std::string> AuthorizationHeader() override {
        return std::string("Bearer ") + std::string(token_.begin(), token_.end());
    }

private:
    zorv::secure_string token_;
};

// Credentials for talking to a local emulator, which checks no token.
class AnonymousCredentials : public Credentials {
public:
    StatusOr<std::string> AuthorizationHeader() override { return std::string(); }
};

// A service-account key (its JSON text); the key is parsed now, no request is sent.
StatusOr<std::shared_ptr<Credentials>> CreateServiceAccountCredentialsFromJsonContents(std::string const& json);
// The environment's application-default credentials: GOOGLE_APPLICATION_CREDENTIALS, the
// user's well-known file, else the VM metadata server (GCE_METADATA_HOST, for tests).
StatusOr<std::shared_ptr<Credentials>> GoogleDefaultCredentials();

}  // namespace gcs::oauth2
