#include "storage/util.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "os/log/log.h"
#include "vfs/vfs.h"

namespace zorv::storage::util {

namespace {

bool noSpace(std::error_code const& code) {
    return code == std::errc::no_space_on_device ||
           (&code.category() == &std::system_category() && code.value() == ENOSPC);
}

}  // namespace

Error error(Error const& cause, std::string const& message, Error::Severity severity,
            source_location where) {
    proto::errc code = proto::errors::STORAGE_IO_ERROR;
    if (cause.code() == proto::make_error_code(proto::errors::GCS_FILE_LOST))
        code = proto::errors::GCS_FILE_LOST;
    // A full device wins over everything: the user has to free space, not look for a fault.
    // The file calls give ENOSPC as the code itself, other layers as the system code.
    if (noSpace(cause.code()) || noSpace(cause.systemCode())) code = proto::errors::INSUFFICIENT_SPACE;
    Error result(cause, code, where, message);
    result.setSeverity(severity);
    return result;
}

Error error(std::error_code const& code, std::string const& message, Error::Severity severity,
            source_location where) {
    proto::errc chosen = noSpace(code) ? proto::errors::INSUFFICIENT_SPACE : proto::errors::STORAGE_IO_ERROR;
    return Error(chosen, code, message, severity, where);
}

namespace {

struct ThreadCallError {
    Error error;
    bool inUse = false;
};

ThreadCallError& threadCallError() {
    thread_local ThreadCallError slot;
    return slot;
}

}  // namespace

CallError::CallError() {
    auto& slot = threadCallError();
    if (slot.inUse) {
        m_own.emplace();
        return;
    }
    slot.inUse = true;
    m_shared = &slot.error;
}

CallError::~CallError() {
    if (m_shared) threadCallError().inUse = false;
}

Error truncFile(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    try {
        vfs::File file = fileSystem.open(path, vfs::Read | vfs::Write | vfs::Exclusive | vfs::Truncate, -1);
        file.close();
        return Error();
    } catch (...) {
        return lippincott();
    }
}

Error syncDirectory(vfs::FileSystem const& fileSystem, std::filesystem::path const& path) {
    std::filesystem::path directory = path.has_filename() ? path.parent_path() : path;
    // A bare file name lives in the working directory.
    if (directory.empty()) directory = ".";
    Error error;
    {
        vfs::File file = fileSystem.open(directory, error, vfs::Read, -1);
        if (!error) file.sync(error, vfs::Sync::All);
    }
    // The path is written quoted, with quotes and backslashes escaped.
    if (error) log::impl(4, false, "Failed to sync directory.", "path", directory, "error", error);
    return error;
}

DirtyDirectories::DirtyDirectories(vfs::FileSystem const& fileSystem)
    : m_fileSystem(std::make_shared<vfs::FileSystem>(fileSystem)) {}

void DirtyDirectories::add(std::filesystem::path const& directory, bool created) {
    if (!m_fileSystem->isLocal() || directory.empty()) return;
    std::filesystem::path dir = directory.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    m_directories.insert(dir);
    if (created && dir.has_parent_path() && dir.parent_path() != dir) m_directories.insert(dir.parent_path());
}

Error DirtyDirectories::sync() {
    std::vector<std::filesystem::path> order(m_directories.begin(), m_directories.end());
    auto depth = [](std::filesystem::path const& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(order.begin(), order.end(), [&](auto const& a, auto const& b) { return depth(a) > depth(b); });
    for (auto const& dir : order) {
        if (Error error = syncDirectory(*m_fileSystem, dir / "")) {
            error.details().path(dir);
            return error;
        }
        m_directories.erase(dir);
    }
    return Error();
}

}  // namespace zorv::storage::util
