// The data of an image delta as one file per stored object, named after the object number
// and the delta that owns it. Each call opens, uses and releases its file.
#pragma once

#include <mutex>
#include <set>

#include "storage/dataio.h"

namespace zorv::storage {

class DataIOObject : public DataIO {
public:
    DataIOObject(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
                 UUID const& parentId, std::int64_t blockSize, Type type);
    ~DataIOObject() override;

    std::filesystem::path path(long number, UUID const& imageId, UUID const& parentId) const;

    ex::expected<long> readObject(std::int64_t number, UUID const& imageId, UUID const& parentId,
                                  ReadRanges const& ranges) override;
    ex::expected<long> writeObject(std::int64_t number, WriteRanges const& ranges) override;

    // Object files are durable when writeObject returns; what is left is their directory
    // entries, made durable here on local file systems.
    ex::expected<void> sync() override;
    ex::expected<void> close() override;

private:
    std::mutex m_mutex;
    // Object directories that gained files since the last sync.
    std::set<std::filesystem::path> m_directories;
};

}  // namespace zorv::storage
