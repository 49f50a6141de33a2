#pragma once

// The control tool's global option values: written while the command line is parsed (and a
// few later by actions on the same thread), read directly by the actions.

#include <string>

namespace mirrowctl {

extern std::string address;
extern std::string wanAddress;
extern std::string unixSocket;
// Also the cache of the common name discovered at the agent's address.
extern std::string targetNameOverride;
extern std::string zorvUser;
extern std::string zorvPass;
extern std::string talqURL;
extern std::string apiURL;
extern std::string apiToken;
extern std::string portalURL;
extern std::string machineURL;
extern std::string masqUser;
extern std::string password;
extern std::string imagePasswordHash;
extern std::string publicKeyFile;
extern std::string privateKeyFile;

// The default of talqURL: the cloud user service.
extern char const* const kDefaultTalqURL;
// The QA endpoint the help text of --talqurl names (never substituted for "qa").
extern char const* const kQaTalqURL;

} // namespace mirrowctl
