// The data of an image delta as one file per stored object, named after the object number
// and the delta that owns it. Each call opens, uses and releases its file.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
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
                                  ReadRanges const& ranges, bool whole = false) override;
    ex::expected<long> writeObject(std::int64_t number, WriteRanges const& ranges) override;

    // Makes the object files written so far durable, and then their directory entries, on
    // local file systems. writeObject only starts writing a file out: a writer that waited
    // for every object's data to reach the disk would keep the disk at one object at a time.
    ex::expected<void> sync() override;
    // Syncs what sync() would: nothing written stays behind undurable.
    ex::expected<void> close() override;

    // Object files a sequential reader is told ahead of its reads: with 4 MiB objects, 32 MiB
    // in flight.
    static constexpr std::int64_t kReadAheadObjects = 8;
    // Object files written and not yet synced: past this many, the write that finds them syncs
    // them all (their data has mostly gone out by then), so that sync() never has more to do.
    static constexpr std::size_t kUnsyncedObjects = 256;

private:
    // Syncs one written object file; a failure is kept for every later sync and close.
    ex::expected<void> syncFile(std::filesystem::path const& path);
    // Has the kernel start reading the object files after this one when the reads go in order.
    void readAhead(std::int64_t number, UUID const& imageId, UUID const& parentId);

    std::mutex m_mutex;
    // The last object read, and where the read-ahead has got to for its delta.
    std::int64_t m_lastRead = -2;
    std::int64_t m_readAheadEnd = 0;
    UUID m_readImage;
    UUID m_readParent;
    // Object directories that gained files since the last sync.
    std::set<std::filesystem::path> m_directories;
    // Object files written since the last sync, oldest first.
    std::deque<std::filesystem::path> m_unsynced;
    // A failed sync: the kernel may have dropped the data it could not write, and a sync
    // tried again could succeed over that loss, so every later sync and close fails.
    std::optional<Error> m_syncError;
};

}  // namespace zorv::storage
