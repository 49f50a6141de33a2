// One repository as a read-only file system, opened straight on the file system that holds
// it: "/" lists the recovery chains, "/chain" its recovery points, "/chain/point" the point's
// images, each named by its id's text; "/chain/point/image" opens the image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/crypto/storageencryption.h"
#include "os/uuid.h"
#include "vfs/vfs.h"

namespace zorv::storage {
class Backend;
}

namespace vfs::backend {

class Repository : public detail::FileSystemBase {
public:
    // The repository in `root` of `fileSystem`, opened for reading with `credentials` (none
    // for a repository that enciphers nothing). Throws the engine's error, with "path".
    Repository(FileSystem const& fileSystem, Path const& root,
               zorv::encryption::AtRestCredentials const& credentials = {});
    ~Repository() override;

    int type() const override;
    // Any open that asks to read: nothing here can be written, whatever the flags say.
    bool checkFlags(Flags flags) const override;
    std::vector<Child> children(Path const& path) override;
    // A reader of the image over its whole chain.
    File open(Path const& path, Flags flags, int64_t generation) override;
    uint64_t size(Path const& path) override;
    FileType type(Path const& path) override;

    std::shared_ptr<zorv::storage::Backend> const& backend() const { return backend_; }

private:
    std::shared_ptr<zorv::storage::Backend> backend_;
};

// (chain id, recovery point id, image id) of a path; elements it does not reach stay nil.
// Throws INVALID_UUID_CONVERSION for an element that is not UUID text and
// std::runtime_error "Too many path elements" for a fourth element.
std::array<zorv::UUID, 3> split(Path const& path);

}  // namespace vfs::backend
