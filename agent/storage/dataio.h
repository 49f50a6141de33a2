// The stored data of one image delta: as one byte stream cut into numbered data files of the
// chunk size (DataIOStream), or as one file per object (DataIOObject). The bytes are opaque
// here; callers compress and protect them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "storage/storagepaths.h"
#include "vfs/vfs.h"

namespace zorv::storage {

class DataIO {
public:
    enum class Type : int {
        Read = 0,
        Write = 1,
        Consolidating = 2,
    };

    using ReadRanges = std::vector<std::pair<long, std::span<char>>>;
    using WriteRanges = std::vector<std::pair<long, std::span<char const>>>;

    DataIO(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
           UUID const& parentId, std::int64_t chunkSize, Type type);
    virtual ~DataIO();

    DataIO(DataIO const&) = delete;
    DataIO& operator=(DataIO const&) = delete;

    // Makes what was written durable.
    virtual ex::expected<void> sync() = 0;
    virtual ex::expected<void> close() = 0;
    // With whole set, the caller goes on to read the rest of the object too.
    virtual ex::expected<long> readObject(std::int64_t number, UUID const& imageId, UUID const& parentId,
                                          ReadRanges const& ranges, bool whole = false);
    // The generation of the written object.
    virtual ex::expected<long> writeObject(std::int64_t number, WriteRanges const& ranges);
    virtual ex::expected<long> readStream(std::int64_t index, std::int64_t offset, std::span<char> data);
    virtual ex::expected<long> writeStream(std::int64_t index, std::int64_t offset, std::span<char const> data);

    std::int64_t bytesWritten() const { return m_bytesWritten.load(); }

protected:
    vfs::FileSystem m_fileSystem;
    StoragePaths m_paths;
    UUID m_imageId;
    UUID m_parentId;
    std::int64_t m_chunkSize;
    Type m_type;
    std::atomic<std::int64_t> m_bytesWritten{0};
};

class DataIOStream : public DataIO {
public:
    static constexpr std::size_t kCacheCapacity = 16;
    // Written bytes of a data file whose write-back starts at once.
    static constexpr std::int64_t kWriteBehindBytes = 8 << 20;

    DataIOStream(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
                 UUID const& parentId, std::int64_t chunkSize, Type type);
    ~DataIOStream() override;

    ex::expected<void> sync() override;
    ex::expected<void> close() override;
    ex::expected<long> readStream(std::int64_t index, std::int64_t offset, std::span<char> data) override;
    ex::expected<long> writeStream(std::int64_t index, std::int64_t offset, std::span<char const> data) override;

    ex::expected<long> read(std::int64_t offset, std::span<char> data);
    ex::expected<long> write(std::int64_t offset, std::span<char const> data);

    std::filesystem::path path(long index) const;
    std::optional<vfs::File> getIndex(long index);
    ex::expected<vfs::File> openIndex(long index);

    // Copies size bytes of the source stream inside the kernel; local file systems only (0
    // elsewhere). A count below size means the caller copies the range itself: only a
    // complete copy counts as written.
    ex::expected<long> splice(DataIOStream& source, std::int64_t sourceOffset, std::int64_t offset,
                              std::int64_t size);

private:
    using Key = std::tuple<std::int64_t, UUID, UUID>;
    struct Entry {
        std::shared_ptr<vfs::detail::FileBase> file;
        std::list<Key>::iterator position;
        // Written since the last sync.
        bool dirty = false;
        // Where this stream's writes into the file end, and how far their write-back was started.
        std::int64_t end = 0;
        std::int64_t writtenBack = 0;
    };

    bool writes() const { return m_type != Type::Read; }
    void markDirty(std::int64_t index);
    // Marks the file dirty up to `end` and, once enough is written past the last start, starts
    // writing it back to the disk (local files only), so that the sync that commits finds most
    // of it there already.
    void wroteUpTo(std::int64_t index, vfs::File const& file, std::int64_t end);
    // Syncs and closes a writable data file that leaves the cache; a failure is kept for the
    // next sync or close.
    void retire(Key const& key, std::shared_ptr<vfs::detail::FileBase> const& file, bool dirty);
    std::optional<Error> takeRetired();

    std::mutex m_cacheMutex;
    std::map<Key, Entry> m_cache;
    std::list<Key> m_recency;
    std::size_t m_capacity = kCacheCapacity;
    // Data files this stream created; opened again they keep their content.
    std::set<std::int64_t> m_created;
    // Data files were created since the directory was last synced.
    bool m_newFiles = false;
    std::optional<Error> m_retiredError;
};

}  // namespace zorv::storage
