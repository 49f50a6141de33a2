// The plain-TCP tunnel server and its Vuro service.
#include "zave/zave/service_impl.h"

namespace zave {
template class BasicTunnel<TcpStream>;
template class BasicServer<TcpStream>;
template class VuroService<TcpStream>;

std::unique_ptr<Service> makePlainService(ServiceOptions const& options) {
    return std::make_unique<VuroService<TcpStream>>(options);
}
} // namespace zave
