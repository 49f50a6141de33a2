#include "zave/zave.h"

#include <mutex>

#include "errors.pb.h"
#include "os/errors/error.h"

namespace zave {

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

ServiceFactory& factory() {
    static ServiceFactory f;
    return f;
}

} // namespace

void setServiceFactory(ServiceFactory f) {
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}

std::unique_ptr<Service> makeService(ServiceOptions const& options) {
    ServiceFactory f;
    {
        std::lock_guard lock(factoryMutex());
        f = factory();
    }
    if (!f)
        throw zorv::Error(zorv::proto::errc::UNIMPLEMENTED, std::error_code(),
                          "The tunnel is not in this build");
    return f(options);
}

} // namespace zave
