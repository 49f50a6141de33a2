#include "storage/vfs/backend/readonly.h"

#include <utility>

#include "os/errors/error.h"
#include "storage/backend/backend.h"

namespace vfs::backend {

zorv::ex::expected<std::shared_ptr<zorv::storage::Backend>> openForReading(
    FileSystem const& fileSystem, std::filesystem::path const& root, int cacheSize,
    zorv::encryption::AtRestCredentials const& credentials) {
    auto backend =
        std::make_shared<zorv::storage::Backend>([cacheSize] { return cacheSize; }, fileSystem, root, "");
    // Set before anything loads: an image this engine lets go of may be one the owner is
    // still writing or has just finished.
    backend->imageCache()->setReadOnly();
    if (auto opened = backend->open(credentials); !opened) {
        backend->stop();
        return opened.error();
    }
    return backend;
}

}  // namespace vfs::backend
