#include "zave/zave/service.h"

#include "os/log/log.h"

namespace zave {

std::unique_ptr<Service> makePlainService(ServiceOptions const& options);
std::unique_ptr<Service> makeSecureService(ServiceOptions const& options);

std::unique_ptr<Service> makeTunnelService(ServiceOptions const& options) {
    // The test is on the path texts, not on whether such files exist.
    if (!options.certificate.empty() || !options.key.empty()) {
        zorv::log::impl(6, false, "Starting secure tunnel server");
        return makeSecureService(options);
    }
    zorv::log::impl(6, false, "Starting insecure tunnel server");
    return makePlainService(options);
}

} // namespace zave
