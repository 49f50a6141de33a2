#include "os/crashpoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace zorv {

void crashPoint(char const* variable, char const* step) {
    char const* at = std::getenv(variable);
    if (at && std::strcmp(at, step) == 0) ::raise(SIGKILL);
}

}  // namespace zorv
