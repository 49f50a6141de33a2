#include "backend/mirrowctl/options.h"

namespace mirrowctl {

char const* const kDefaultTalqURL = "https://users.pellqyre.cloud/TALQ/services/talq";
char const* const kQaTalqURL = "http://qa.users.pellqyre.cloud:6969/TALQ/services/talq";

std::string address;
std::string wanAddress;
std::string unixSocket;
std::string targetNameOverride;
std::string zorvUser;
std::string zorvPass;
std::string talqURL = kDefaultTalqURL;
std::string apiURL;
std::string apiToken;
std::string portalURL;
std::string machineURL;
std::string masqUser;
std::string password;
std::string imagePasswordHash;
std::string publicKeyFile;
std::string privateKeyFile;

} // namespace mirrowctl
