#include "storage/dataioobject.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>

#include "storage/util.h"

namespace zorv::storage {

namespace {

// Files of other file systems hold no descriptor: -1, without an exception on every call.
int descriptor(vfs::File const& file) {
    std::any const handle = file.handle();
    int const* fd = std::any_cast<int>(&handle);
    return fd ? *fd : -1;
}

// Syncs the data of a written object file; a read-only descriptor serves as well.
Error syncObjectFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    Error error;
    vfs::File file = fileSystem.open(path, error, vfs::Read, -1);
    if (!error) file.sync(error, vfs::Sync::Data);
    return error;
}

// Telling the kernel to read a file ahead allocates and submits its whole page range in the
// caller, about a millisecond for a 4 MiB object: on the reader's thread that is as long as
// reading the object out of the page cache. Two threads of the process give the hints instead,
// in the order they came, while the readers go on. Local file systems only: the paths are the
// host's own.
class ReadAheadHints {
public:
    static ReadAheadHints& instance() {
        static ReadAheadHints hints;
        return hints;
    }

    ~ReadAheadHints() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads) thread.join();
    }

    void post(std::vector<std::filesystem::path> paths) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
            if (m_threads.empty()) {
                for (int i = 0; i < kThreads; ++i) m_threads.emplace_back([this] { loop(); });
            }
            for (auto& path : paths) m_queue.push_back(std::move(path));
            // Hints that fell this far behind are for objects read by now.
            while (m_queue.size() > kQueued) m_queue.pop_front();
        }
        m_wake.notify_one();
    }

private:
    static constexpr std::size_t kQueued = 256;
    // Two keep the disk busy while one waits in the kernel.
    static constexpr int kThreads = 2;

    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            auto path = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            // Only a hint: an object that is not there (sparse, or another delta's) costs nothing.
            // Never through a link, and never waiting on a FIFO someone placed among the objects.
            int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
                ::close(fd);
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::filesystem::path> m_queue;
    std::vector<std::thread> m_threads;
    bool m_stop = false;
};

}  // namespace

DataIOObject::DataIOObject(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
                           UUID const& parentId, std::int64_t blockSize, Type type)
    : DataIO(fileSystem, paths, imageId, parentId, blockSize, type) {}

DataIOObject::~DataIOObject() {
    // Only an image whose writing was given up gets here with files left to sync.
    if (auto closed = close(); !closed) closed.error().log(NoPost{}, "");
}

std::filesystem::path DataIOObject::path(long number, UUID const& imageId, UUID const& parentId) const {
    return m_paths.object(number, imageId, parentId);
}

void DataIOObject::readAhead(std::int64_t number, UUID const& imageId, UUID const& parentId) {
    if (!m_fileSystem.isLocal()) return;
    std::int64_t from = 0;
    std::int64_t to = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool const sameDelta = imageId == m_readImage && parentId == m_readParent;
        // Readers ahead of the one in order take some objects out of turn.
        bool const sequential = sameDelta && number > m_lastRead - 3 && number <= m_lastRead + 3;
        if (!sameDelta) m_readAheadEnd = 0;
        m_readImage = imageId;
        m_readParent = parentId;
        m_lastRead = number;
        if (!sequential) return;
        from = std::max(number + 1, m_readAheadEnd);
        to = number + 1 + kReadAheadObjects;
        m_readAheadEnd = std::max(m_readAheadEnd, to);
    }
    // Each object is a file of its own, so the kernel's read-ahead ends with each: a reader
    // going through them one at a time would wait for every file in turn.
    if (from >= to) return;
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<std::size_t>(to - from));
    for (std::int64_t next = from; next < to; ++next) paths.push_back(path(static_cast<long>(next), imageId, parentId));
    ReadAheadHints::instance().post(std::move(paths));
}

ex::expected<long> DataIOObject::readObject(std::int64_t number, UUID const& imageId, UUID const& parentId,
                                            ReadRanges const& ranges, bool whole) {
    readAhead(number, imageId, parentId);
    std::filesystem::path p = path(static_cast<long>(number), imageId, parentId);
    Error error;
    vfs::File file = m_fileSystem.open(p, error, vfs::Read, -1);
    if (error) {
        Error e = util::error(error, "Failed to open image data to read.");
        e.details().imageId(m_imageId);
        e.details().path(p);
        return e;
    }
    // The rest follows in a moment: its reading starts now, all of it, not piece by piece.
    if (int fd = whole && m_fileSystem.isLocal() ? descriptor(file) : -1; fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    }
    vfs::ReadRequests requests(ranges.begin(), ranges.end());
    long count = file.read(requests, error);
    if (error) {
        error.details().imageId(m_imageId);
        error.details().path(p);
        error.details().actual(std::to_string(count));
        return error;
    }
    return count;
}

ex::expected<long> DataIOObject::writeObject(std::int64_t number, WriteRanges const& ranges) {
    std::filesystem::path p = path(static_cast<long>(number), m_imageId, m_parentId);
    Error error;
    vfs::File file = m_fileSystem.open(p, error, vfs::Read | vfs::Write | vfs::Exclusive | vfs::Truncate, -1);
    if (error) {
        Error e = util::error(error, "Failed to open image data to write.");
        e.details().imageId(m_imageId);
        e.details().path(p);
        return e;
    }
    auto fail = [&](Error const& cause, char const* message) -> Error {
        Error e = util::error(cause, message);
        e.details().imageId(m_imageId);
        e.details().path(p);
        // A half-written object must not stay behind under its real name. The handle is only
        // dropped: closing a cloud object writer would upload what it holds.
        Error ignored;
        file = vfs::File();
        m_fileSystem.remove(p, ignored);
        return e;
    };

    vfs::WriteRequests requests(ranges.begin(), ranges.end());
    std::int64_t expected = 0;
    for (auto const& r : ranges) expected += static_cast<std::int64_t>(r.second.size());
    long count = file.write(requests, error);
    if (!error && count != expected) error = Error(std::errc::io_error, "Short write");
    if (error) return fail(error, "Failed to write to image.");
    bool local = m_fileSystem.isLocal();
    // Only starts the writing out; sync() waits for it. A failure here shows there too.
    if (int const fd = local ? descriptor(file) : -1; fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    file.close(error);
    if (error) return fail(error, "Failed to upload image.");
    long generation = static_cast<long>(file.generation());
    std::vector<std::filesystem::path> oldest;
    if (local) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_directories.insert(p.parent_path());
        m_unsynced.push_back(p);
        // All of them at once: the file system commits their metadata together, where one
        // sync per object would wait for a journal commit each.
        if (m_unsynced.size() > kUnsyncedObjects) {
            oldest.assign(std::make_move_iterator(m_unsynced.begin()), std::make_move_iterator(m_unsynced.end()));
            m_unsynced.clear();
        }
    }
    for (auto const& path : oldest) {
        // This object is whole; an earlier one is not known to be on the disk, and the
        // image's writing fails with it.
        if (auto synced = syncFile(path); !synced) return synced.error();
    }
    m_bytesWritten.fetch_add(count);
    return generation;
}

ex::expected<void> DataIOObject::syncFile(std::filesystem::path const& path) {
    Error synced = syncObjectFile(m_fileSystem, path);
    if (!synced) return {};
    Error e = util::error(synced, "Failed to sync image data.");
    e.details().imageId(m_imageId);
    e.details().path(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_syncError) m_syncError = e;
    return e;
}

ex::expected<void> DataIOObject::sync() {
    std::deque<std::filesystem::path> files;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_syncError) return *m_syncError;
        files.swap(m_unsynced);
    }
    for (auto const& file : files) {
        if (auto synced = syncFile(file); !synced) return synced.error();
    }
    std::set<std::filesystem::path> directories;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        directories.swap(m_directories);
    }
    for (auto it = directories.begin(); it != directories.end(); ++it) {
        Error synced = util::syncDirectory(m_fileSystem, *it / "");
        if (synced) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_directories.insert(it, directories.end());
            Error e = util::error(synced, "Failed to sync image data.");
            e.details().path(*it);
            return e;
        }
    }
    return {};
}

// Closing syncs as well: an object's file and directory entry are part of what its index
// entry commits.
ex::expected<void> DataIOObject::close() { return sync(); }

}  // namespace zorv::storage
