/*
 * Stores an image's data as a row of numbered files of at most m_chunkSize bytes each and reads or
 * writes byte ranges across them. Each transfer gets its file from openIndex(), which keeps open
 * handles in a cache ordered by last use and retires the oldest when the cache is full. Writes
 * mark the cached file dirty; sync() makes dirty files and new directory entries durable, and
 * close() only closes, so sync() has to come first where the data must survive a crash. The cache,
 * its recency list, the set of created files and the first error of a retired file share
 * m_cacheMutex, which is released during file calls.
 */
#include "storage/dataio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>

#include "storage/util.h"

namespace zorv::storage {

namespace {

// A single file call counts in 32 bits.
constexpr std::int64_t kMaxPiece = std::int64_t{1} << 30;

// Returned, not thrown, by the base class's transfer methods below; its message is empty.
Error notSupported() { return Error(std::errc::operation_not_supported, std::string(), proto::Error::SEV_ERROR); }

// Files of other file systems hold no descriptor: -1, without an exception on every call.
int descriptor(vfs::File const& file) {
    std::any const handle = file.handle();
    // The pointer form of any_cast gives null when the handle holds another type, where the
    // reference form would throw. The pointer leads into the local `handle`, so the number is
    // copied out before that goes.
    int const* fd = std::any_cast<int>(&handle);
    return fd ? *fd : -1;
}

}  // namespace

DataIO::DataIO(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
               UUID const& parentId, std::int64_t chunkSize, Type type)
    : m_fileSystem(fileSystem),
      m_paths(paths),
      m_imageId(imageId),
      m_parentId(parentId),
      m_chunkSize(chunkSize),
      m_type(type) {}

DataIO::~DataIO() = default;

// The base class refuses all four kinds of transfer, so a derived class overrides just the ones it
// supports and a caller gets an ordinary error for the rest.
ex::expected<long> DataIO::readObject(std::int64_t, UUID const&, UUID const&, ReadRanges const&, bool) {
    return notSupported();
}
ex::expected<long> DataIO::writeObject(std::int64_t, WriteRanges const&) { return notSupported(); }
ex::expected<long> DataIO::readStream(std::int64_t, std::int64_t, std::span<char>) { return notSupported(); }
ex::expected<long> DataIO::writeStream(std::int64_t, std::int64_t, std::span<char const>) {
    return notSupported();
}

DataIOStream::DataIOStream(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
                           UUID const& parentId, std::int64_t chunkSize, Type type)
    : DataIO(fileSystem, paths, imageId, parentId, chunkSize, type) {}

// The result of close() is dropped here: a caller that needs to hear of a failed close must call
// close() itself before the stream goes.
DataIOStream::~DataIOStream() { close(); }

// A consolidating stream keeps its files under a directory of its own, numbered in the same way;
// the other types use the image's regular data path. Error details use this path too.
std::filesystem::path DataIOStream::path(long index) const {
    if (m_type == Type::Consolidating)
        return m_paths.imageConsolidating(m_imageId, m_parentId) / StoragePaths::dataFilename(index);
    return m_paths.data(m_imageId, m_parentId, index);
}

// A hit becomes the most recently used entry. m_recency holds the keys with the newest first and
// each entry stores its own list position, so the two must change together under the lock. The
// returned File shares ownership, so it stays usable after the entry is evicted.
std::optional<vfs::File> DataIOStream::getIndex(long index) {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    auto found = m_cache.find(Key{index, m_imageId, m_parentId});
    if (found == m_cache.end()) return std::nullopt;
    if (found->second.position != m_recency.begin()) {
        m_recency.erase(found->second.position);
        m_recency.push_front(found->first);
        found->second.position = m_recency.begin();
    }
    // A closed handle counts as a miss, but its entry stays in the cache until openIndex()
    // replaces it.
    if (!found->second.file->isValid()) return std::nullopt;
    return vfs::File(found->second.file);
}

// Returns the cached handle or opens the file and caches it. The lock is not held across the open,
// so a slow open does not hold up threads that use other files.
ex::expected<vfs::File> DataIOStream::openIndex(long index) {
    try {
        if (auto cached = getIndex(index)) return *cached;

        std::filesystem::path p = path(index);
        vfs::Flags flags = vfs::Read;
        bool creates = false;
        if (writes()) {
            std::lock_guard<std::mutex> lock(m_cacheMutex);
            // A file this stream wrote before it left the cache keeps what it holds.
            creates = m_created.count(index) == 0;
            flags = creates ? vfs::Read | vfs::Write | vfs::Exclusive | vfs::Truncate : vfs::Read | vfs::Write;
        }
        Error error;
        vfs::File file = m_fileSystem.open(p, error, flags, -1);
        if (error) {
            Error e = util::error(error, m_type == Type::Read ? "Failed to open image data to read."
                                                              : "Failed to open image data to write.");
            e.details().imageId(m_imageId);
            e.details().path(p);
            return e;
        }

        // Carries the evicted entry out of the locked block, which keeps its handle alive until it
        // is retired.
        std::optional<std::pair<Key, Entry>> evicted;
        {
            std::lock_guard<std::mutex> lock(m_cacheMutex);
            Key key{index, m_imageId, m_parentId};
            // An entry may still sit here with a closed handle. It must go along with its recency
            // node: emplace() does not replace an existing key, and the list would then name the
            // key twice.
            if (auto stale = m_cache.find(key); stale != m_cache.end()) {
                m_recency.erase(stale->second.position);
                m_cache.erase(stale);
            }
            // Evicting before inserting keeps the cache within m_capacity, which must be at least
            // 1, because back() needs a non-empty list.
            if (m_cache.size() >= m_capacity) {
                auto last = m_cache.find(m_recency.back());
                evicted.emplace(last->first, last->second);
                m_recency.pop_back();
                m_cache.erase(last);
            }
            m_recency.push_front(key);
            m_cache.emplace(key, Entry{file.impl(), m_recency.begin(), false});
            // Recorded only after the open succeeded, so a creation that failed is tried as a
            // creation again. From here on a reopen of this index leaves out Truncate, which would
            // wipe what was written.
            if (creates) {
                m_created.insert(index);
                m_newFiles = true;
            }
        }
        // Runs after the lock is released: retire() takes the same non-recursive mutex to record
        // an error, and its sync can be slow. A reading stream has nothing to flush and just lets
        // its copy go.
        if (evicted && writes()) retire(evicted->first, evicted->second.file, evicted->second.dirty);
        return file;
    } catch (...) {
        // Exceptions from this function and the ones it calls become the returned error, so the
        // transfer loops need only test the result.
        return lippincott();
    }
}

void DataIOStream::retire(Key const& key, std::shared_ptr<vfs::detail::FileBase> const& impl, bool dirty) {
    // This File and the caller's evicted copy make two owners, so a use count above 2 means that
    // someone else still holds the handle.
    vfs::File file(impl);
    Error error;
    if (dirty) {
        file.sync(error, vfs::Sync::All);
        if (error) {
            Error e = util::error(error, "Failed to sync image data.");
            e.details().path(file.name());
            std::lock_guard<std::mutex> lock(m_cacheMutex);
            // The first failure is kept, as the write that caused the eviction belongs to another
            // file and does not report it; sync() and close() do.
            if (!m_retiredError) m_retiredError = e;
            return;
        }
    }
    // Another thread may still hold the handle; it then closes with its last copy.
    if (impl.use_count() > 2) return;
    file.close(error);
    if (error) {
        Error e = util::error(error, "An error occurred while closing image data file.");
        e.details().path(path(static_cast<long>(std::get<0>(key))));
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        if (!m_retiredError) m_retiredError = e;
    }
}

// Copies the error and leaves it in place: once a retired file has failed, every later sync() and
// close() that gets this far reports it again.
std::optional<Error> DataIOStream::takeRetired() {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    return m_retiredError;
}

// For bytes that reach a file without writeStream(), as in splice(); sync() and retire() flush
// only entries marked dirty.
void DataIOStream::markDirty(std::int64_t index) {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    auto found = m_cache.find(Key{index, m_imageId, m_parentId});
    if (found != m_cache.end()) found->second.dirty = true;
}

void DataIOStream::wroteUpTo(std::int64_t index, vfs::File const& file, std::int64_t end) {
    std::int64_t from = 0;
    std::int64_t length = 0;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        auto found = m_cache.find(Key{index, m_imageId, m_parentId});
        if (found == m_cache.end()) return;
        auto& entry = found->second;
        entry.dirty = true;
        // Writes may arrive out of order, so the end never moves back: after a write up to 300,
        // one that ends at 200 leaves it at 300.
        entry.end = std::max(entry.end, end);
        if (!m_fileSystem.isLocal() || entry.end - entry.writtenBack < kWriteBehindBytes) return;
        from = entry.writtenBack;
        length = entry.end - from;
        // Moved on under the lock before the call is made, so two threads writing to the same file
        // do not start the same range twice.
        entry.writtenBack = entry.end;
    }
    // Left alone, the kernel writes the data back only under memory pressure or once it is old,
    // and the sync that finishes the image then waits for all of it at once. Starting it here
    // lets the disk work while the writer goes on. Only a start: the sync still makes it
    // durable and reports any failure, so a refused start is of no consequence.
    if (int fd = descriptor(file); fd >= 0) {
        (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
    }
}

ex::expected<long> DataIOStream::readStream(std::int64_t index, std::int64_t offset, std::span<char> data) {
    if (data.size() < 1) return 0L;
    long total = 0;
    // Each round stays inside one file. With a chunk size of 100, index 2, offset 250 and 80
    // bytes, the first round reads 50 bytes at position 50 of file 4, the second 30 bytes at the
    // start of file 5.
    while (!data.empty()) {
        auto file = openIndex(static_cast<long>(index + offset / m_chunkSize));
        if (!file) return file.error();
        std::int64_t within = offset % m_chunkSize;
        std::int64_t piece = std::min<std::int64_t>({static_cast<std::int64_t>(data.size()), m_chunkSize - within, kMaxPiece});
        util::CallError error;
        int count = file->read(within, data.first(static_cast<std::size_t>(piece)), error.get());
        // A short read just goes round again for the rest, but zero bytes is an error: the caller
        // asked for data that the file does not have. Bytes read in earlier rounds are not
        // reported then.
        if (error || count < 1) {
            Error e = util::error(error.cause(), "Failed to read from image.");
            e.details().imageId(m_imageId);
            e.details().path(file->name());
            e.details().expected(static_cast<std::uint64_t>(piece));
            e.details().actual(std::to_string(count));
            return e;
        }
        offset += count;
        total += count;
        data = data.subspan(static_cast<std::size_t>(count));
    }
    return total;
}

ex::expected<long> DataIOStream::writeStream(std::int64_t index, std::int64_t offset, std::span<char const> data) {
    if (data.size() < 1) return 0L;
    long total = 0;
    while (!data.empty()) {
        std::int64_t fileIndex = index + offset / m_chunkSize;
        auto file = openIndex(static_cast<long>(fileIndex));
        if (!file) return file.error();
        std::int64_t within = offset % m_chunkSize;
        std::int64_t piece = std::min<std::int64_t>({static_cast<std::int64_t>(data.size()), m_chunkSize - within, kMaxPiece});
        util::CallError error;
        int count = file->write(within, data.first(static_cast<std::size_t>(piece)), error.get());
        // Comes before the error check, so bytes that did reach the file are marked for the sync
        // even when the call also reports an error.
        if (count > 0) wroteUpTo(fileIndex, *file, within + count);
        if (error || count < 1) {
            Error e = util::error(error.cause(), "Failed to write to image.");
            e.details().imageId(m_imageId);
            e.details().path(file->name());
            e.details().expected(static_cast<std::uint64_t>(piece));
            e.details().actual(std::to_string(count));
            return e;
        }
        offset += count;
        total += count;
        data = data.subspan(static_cast<std::size_t>(count));
    }
    // Counts only calls that wrote everything; a call that fails midway adds nothing, although its
    // earlier pieces stay in the files.
    m_bytesWritten.fetch_add(total);
    return total;
}

// Turns a position in the whole image into a file and an offset in it: with a chunk size of 100,
// offset 250 becomes file 2, offset 50.
ex::expected<long> DataIOStream::read(std::int64_t offset, std::span<char> data) {
    return readStream(offset / m_chunkSize, offset % m_chunkSize, data);
}

ex::expected<long> DataIOStream::write(std::int64_t offset, std::span<char const> data) {
    return writeStream(offset / m_chunkSize, offset % m_chunkSize, data);
}

// Copies between two streams inside the kernel. A result below `size`, 0 included, is no error: it
// says how far the copy got, and the caller moves the rest itself. Both streams must have the same
// chunk size, since this one's is used to locate the source file too.
ex::expected<long> DataIOStream::splice(DataIOStream& source, std::int64_t sourceOffset, std::int64_t offset,
                                        std::int64_t size) {
    if (!m_fileSystem.isLocal() || !source.m_fileSystem.isLocal()) return 0L;
    std::int64_t total = 0;
    std::vector<std::int64_t> touched;
    while (total < size) {
        auto from = source.openIndex(static_cast<long>(sourceOffset / m_chunkSize));
        if (!from) return from.error();
        std::int64_t target = offset / m_chunkSize;
        auto to = openIndex(static_cast<long>(target));
        if (!to) return to.error();
        int in = descriptor(*from);
        int out = descriptor(*to);
        if (in < 0 || out < 0) break;
        // One piece never runs past the end of a data file on either side.
        loff_t inPos = sourceOffset % m_chunkSize;
        loff_t outPos = offset % m_chunkSize;
        // With a chunk size of 100, copying 100 bytes from 80 to 30 takes pieces of 20 (the source
        // file ends), 50 (the target file ends) and 30 (the size is reached).
        std::int64_t piece = std::min<std::int64_t>({size - total, m_chunkSize - inPos, m_chunkSize - outPos});
        std::int64_t copied = 0;
        while (copied < piece) {
            // The kernel advances inPos and outPos itself, so a partial copy resumes where it
            // stopped. Both 0 (end of the source) and -1 (refused or failed) end the copy as a
            // short one.
            ssize_t n = ::copy_file_range(in, &inPos, out, &outPos, static_cast<std::size_t>(piece - copied), 0);
            if (n <= 0) break;
            copied += n;
        }
        if (copied > 0) touched.push_back(target);
        total += copied;
        sourceOffset += copied;
        offset += copied;
        if (copied < piece) break;
    }
    for (auto index : touched) markDirty(index);
    // A short copy is redone by the caller at the same position: counting it here would
    // shift every later block.
    if (total == size) m_bytesWritten.fetch_add(total);
    return static_cast<long>(total);
}

ex::expected<void> DataIOStream::sync() {
    if (m_type == Type::Read) return {};
    std::vector<std::pair<std::int64_t, std::shared_ptr<vfs::detail::FileBase>>> pending;
    bool newFiles;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (auto const& [key, entry] : m_cache)
            if (entry.dirty) pending.emplace_back(std::get<0>(key), entry.file);
        newFiles = m_newFiles;
    }
    // The shared pointers gathered above keep these handles alive while they are synced without
    // the lock. The first failure ends the call, and the files not yet synced stay dirty for the
    // next one.
    for (auto const& [index, impl] : pending) {
        vfs::File file(impl);
        Error error;
        file.sync(error, vfs::Sync::All);
        if (error) {
            Error e = util::error(error, "Failed to sync image data.");
            e.details().path(file.name());
            return e;
        }
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        auto found = m_cache.find(Key{index, m_imageId, m_parentId});
        // The entry may have been evicted and reopened meanwhile; a different handle keeps its own
        // dirty flag.
        if (found != m_cache.end() && found->second.file == impl) found->second.dirty = false;
    }
    if (auto retired = takeRetired()) return *retired;
    // New data files are durable only once their directory entries are.
    if (newFiles && m_fileSystem.isLocal()) {
        // If this fails, m_newFiles stays set and the next sync() tries the directory again.
        Error synced = util::syncDirectory(m_fileSystem, path(0));
        if (synced) {
            Error e = util::error(synced, "Failed to sync image data.");
            e.details().path(path(0).parent_path());
            return e;
        }
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        m_newFiles = false;
    }
    return {};
}

// Closes every file even after one fails; of several failures the last is returned, and it goes
// before a retired file's error. A second call finds the cache empty. m_created is kept, so a
// later write reopens the files without truncating them.
ex::expected<void> DataIOStream::close() {
    std::vector<std::pair<std::int64_t, std::shared_ptr<vfs::detail::FileBase>>> files;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (auto const& [key, entry] : m_cache) files.emplace_back(std::get<0>(key), entry.file);
    }
    std::optional<Error> pending;
    if (writes()) {
        for (auto const& [index, impl] : files) {
            // A handle already closed through another copy is skipped, so it does not turn into a
            // close error.
            if (!impl->isValid()) continue;
            Error error;
            vfs::File(impl).close(error);
            if (error) {
                pending = util::error(error, "An error occurred while closing image data file.");
                pending->details().path(path(static_cast<long>(index)));
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        m_cache.clear();
        m_recency.clear();
    }
    if (pending) return *pending;
    if (auto retired = takeRetired()) return *retired;
    return {};
}

}  // namespace zorv::storage
