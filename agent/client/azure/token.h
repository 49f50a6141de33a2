#pragma once

// An OAuth 2.0 access token from Azure Active Directory by the client-credentials grant.

#include <string>

#include "os/uuid.h"

namespace zorv::azure {

// The sign-in endpoint: __ZORV_AZURE_LOGIN_URL when set, else the public cloud's.
std::string loginUrl();

// Blocks until the exchange ends. Throws the HTTP library's errors, zorv::Error "No bearer
// token found" (BAD_PARAMETER) for a reply without a bearer token, and the JSON library's
// type error for an access token that is not text.
std::string clientCredentialsToken(UUID const& tenant, UUID const& client, std::string const& secret,
                                   std::string const& resource);

} // namespace zorv::azure
