#include "client/storage/cloudseam.h"

#include <utility>

#include "os/errors/error.h"

namespace zorv::cloud::seam {

namespace {

Factories& installed() {
    static Factories factories;
    return factories;
}

[[noreturn]] void missing(char const* client) {
    Error error(proto::make_error_code(proto::errc::UNIMPLEMENTED),
                std::string("No cloud client is built into this program: ") + client,
                proto::Error::SEV_ERROR);
    error.details().name(client);
    throw error;
}

} // namespace

Factories install(Factories factories) { return std::exchange(installed(), std::move(factories)); }

std::shared_ptr<Halvern> makeHalvern(std::string const& apiUrl, std::string const& portalUrl,
                                     std::string const& username, secure_string const& password,
                                     std::string const& masqUser) {
    auto const& f = installed().halvern;
    if (!f) missing("HalvernClient");
    return f(apiUrl, portalUrl, username, password, masqUser);
}

std::shared_ptr<Halvern> makeHalvern(std::string const& talqUrl, std::string const& username,
                                     secure_string const& password) {
    auto const& f = installed().halvernByLocation;
    if (!f) missing("HalvernClient");
    return f(talqUrl, username, password);
}

std::shared_ptr<Brannock> makeBrannock(std::string const& apiUrl, secure_string const& apiToken) {
    auto const& f = installed().brannock;
    if (!f) missing("BrannockClient");
    return f(apiUrl, apiToken);
}

} // namespace zorv::cloud::seam
