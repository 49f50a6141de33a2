#include "vfs/qcow/qcow.h"

#include <memory>

#include "vfs/errors.h"
#include "vfs/local.h"

namespace vfs::qcow {

QCow::QCow(vfs::File file) : file_(std::move(file)) {
    throw vfs::detail::makeError(std::errc::operation_not_supported, "QCOW2 images: not implemented yet",
                                 VFS_LOCATION("QCow"));
}

QCow::~QCow() = default;

int QCow::read(int64_t, ReadSpan) { return 0; }
Extents QCow::extents() const { return {}; }
std::string QCow::name() const { return file_.name(); }
int64_t QCow::size() const { return 0; }
FileType QCow::type() const { return FileType::block; }
int64_t QCow::clusterSize() const { return 0; }
uint32_t QCow::encryption() const { return 0; }
uint32_t QCow::headerVersion() const { return 0; }

vfs::File open(std::filesystem::path const& path) {
    return vfs::File(std::make_shared<QCow>(vfs::local::open(path, vfs::Read)));
}

}  // namespace vfs::qcow
