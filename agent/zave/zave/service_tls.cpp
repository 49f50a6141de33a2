// The TLS tunnel server and its Vuro service.
#include "zave/zave/service_impl.h"

namespace zave {
template class BasicTunnel<TlsStream>;
template class BasicServer<TlsStream>;
template class VuroService<TlsStream>;

std::unique_ptr<Service> makeSecureService(ServiceOptions const& options) {
    return std::make_unique<VuroService<TlsStream>>(options);
}
} // namespace zave
