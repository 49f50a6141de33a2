#include "storage/repository/refsrecord.h"

#include <map>
#include <memory>

namespace zorv::storage::refsrecord {

namespace {

bool matches(std::error_code const& code) {
    return code == std::errc::no_such_file_or_directory ||
           code == proto::make_error_code(proto::errors::OBJECT_NOT_FOUND);
}

}  // namespace

bool notFound(Error const& error) { return matches(error.systemCode()) || matches(error.code()); }

bool preconditionFailed(Error const& error) {
    auto precondition = proto::make_error_code(proto::errors::PRECONDITION_NOT_MET);
    return error.code() == precondition || error.systemCode() == precondition;
}

std::mutex& mutexFor(std::filesystem::path const& path) {
    // Entries live as long as the process: a few per point and chain ever touched, and a
    // mutex must never go away while another thread may still wait on it.
    static std::mutex tableMutex;
    static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> lock(tableMutex);
    auto& entry = table[path.lexically_normal()];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

}  // namespace zorv::storage::refsrecord
