#include "storage/dataioobject.h"

#include "storage/util.h"

namespace zorv::storage {

DataIOObject::DataIOObject(vfs::FileSystem const& fileSystem, StoragePaths const& paths, UUID const& imageId,
                           UUID const& parentId, std::int64_t blockSize, Type type)
    : DataIO(fileSystem, paths, imageId, parentId, blockSize, type) {}

DataIOObject::~DataIOObject() { close(); }

std::filesystem::path DataIOObject::path(long number, UUID const& imageId, UUID const& parentId) const {
    return m_paths.object(number, imageId, parentId);
}

ex::expected<long> DataIOObject::readObject(std::int64_t number, UUID const& imageId, UUID const& parentId,
                                            ReadRanges const& ranges) {
    std::filesystem::path p = path(static_cast<long>(number), imageId, parentId);
    Error error;
    vfs::File file = m_fileSystem.open(p, error, vfs::Read, -1);
    if (error) {
        Error e = util::error(error, "Failed to open image data to read.");
        e.details().imageId(m_imageId);
        e.details().path(p);
        return e;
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
    if (local) {
        // The object's index entry is committed after this returns.
        file.sync(error, vfs::Sync::Data);
        if (error) return fail(error, "Failed to write to image.");
    }
    file.close(error);
    if (error) return fail(error, "Failed to upload image.");
    long generation = static_cast<long>(file.generation());
    if (local) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_directories.insert(p.parent_path());
    }
    m_bytesWritten.fetch_add(count);
    return generation;
}

ex::expected<void> DataIOObject::sync() {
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

// Closing syncs as well: an object's directory entry is part of what its index entry commits.
ex::expected<void> DataIOObject::close() { return sync(); }

}  // namespace zorv::storage
