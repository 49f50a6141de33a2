#include "storage/vfs/backend/repository.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "os/errors/error.h"
#include "storage/backend/backend.h"
#include "storage/engine/image.h"
#include "storage/vfs/backend/image.h"
#include "storage/vfs/backend/readonly.h"

namespace vfs::backend {
namespace {

// Enough to keep the images of a browsed chain loaded.
constexpr int CacheSize = 2048;

enum Element { ChainElement = 0, PointElement = 1, ImageElement = 2 };

template <typename T>
T take(zorv::ex::expected<T>&& result) {
    if (!result) throw std::move(result).error();
    return std::move(*result);
}

Status entry(FileType type) {
    Status status;
    status.type = type;
    status.size = 0;
    return status;
}

}  // namespace

std::array<zorv::UUID, 3> split(Path const& path) {
    std::array<zorv::UUID, 3> ids{};
    std::size_t count = 0;
    for (auto const& element : path.relative_path()) {
        // A trailing separator leaves an empty element; it names nothing further.
        if (element.empty()) continue;
        if (count == ids.size()) throw std::runtime_error("Too many path elements");
        ids[count++] = zorv::UUID(element.string());
    }
    return ids;
}

Repository::Repository(FileSystem const& fileSystem, Path const& root,
                       zorv::encryption::AtRestCredentials const& credentials) {
    auto opened = openForReading(fileSystem, root, CacheSize, credentials);
    if (!opened) {
        zorv::Error error = opened.error();
        error.details()["path"] = root.string();
        throw error;
    }
    backend_ = std::move(*opened);
}

// Files opened here share the engine and may outlive the file system; the engine stops with
// its last user.
Repository::~Repository() = default;

int Repository::type() const { return FileSystemKind::Repository; }

bool Repository::checkFlags(Flags flags) const { return (flags & Read) != 0; }

std::vector<Child> Repository::children(Path const& path) {
    auto const ids = split(path);
    std::vector<Child> children;
    if (ids[ImageElement] != zorv::UUID::null) throw std::runtime_error("Listing children of images is not supported");
    if (ids[PointElement] != zorv::UUID::null) {
        auto point = take(backend_->recoveryPoint(ids[PointElement]));
        // The point keeps its images in a set: UUID order.
        for (auto const& image : point->images) children.emplace_back(zorv::to_string(image), entry(FileType::block));
        return children;
    }
    auto const directories = ids[ChainElement] != zorv::UUID::null ? take(backend_->recoveryChain(ids[ChainElement]))
                                                                  : take(backend_->allRecoveryChains());
    for (auto const& id : directories) children.emplace_back(zorv::to_string(id), entry(FileType::directory));
    return children;
}

File Repository::open(Path const& path, Flags, int64_t) {
    auto const ids = split(path);
    auto image = take(backend_->image(ids[ImageElement]));
    return reader(backend_, std::move(image), zorv::UUID::null);
}

uint64_t Repository::size(Path const& path) {
    auto const ids = split(path);
    auto image = take(backend_->image(ids[ImageElement]));
    return static_cast<uint64_t>(image->info().size);
}

FileType Repository::type(Path const& path) {
    auto const ids = split(path);
    // The deepest element decides; a query that fails answers "not found", as for a file
    // that is not there.
    if (ids[ImageElement] != zorv::UUID::null) {
        auto exists = backend_->imageExists(ids[ImageElement]);
        return exists && *exists ? FileType::block : FileType::not_found;
    }
    if (ids[PointElement] != zorv::UUID::null) {
        return backend_->recoveryPointMetadata(ids[PointElement]) ? FileType::directory : FileType::not_found;
    }
    if (ids[ChainElement] != zorv::UUID::null) {
        auto exists = backend_->recoveryChainExists(ids[ChainElement]);
        return exists && *exists ? FileType::directory : FileType::not_found;
    }
    return FileType::directory;
}

}  // namespace vfs::backend
