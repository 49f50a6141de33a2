#include "os/env.h"

#include <cstdlib>

namespace zorv {

std::optional<std::string> getEnvVar(std::string const& name) {
    char const* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

int setEnvVar(std::string const& name, std::optional<std::string> const& value) {
    if (!value) {
        return ::unsetenv(name.c_str());
    }
    return ::setenv(name.c_str(), value->c_str(), 1);
}

int trySetEnvVar(std::string const& name, std::optional<std::string> const& value) {
    if (!value) {
        return ::unsetenv(name.c_str());
    }
    return ::setenv(name.c_str(), value->c_str(), 0);
}

} // namespace zorv
