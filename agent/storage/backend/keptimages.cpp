#include "storage/backend/keptimages.h"

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "os/file.h"
#include "os/log/log.h"

namespace zorv::storage::kept {

namespace {

struct Records {
    std::mutex mutex;
    std::filesystem::path directory;
    // What this process read (and removed) or recorded, per repository.
    std::map<UUID, std::set<UUID>> known;
};

Records& records() {
    static auto* const r = new Records();
    return *r;
}

std::filesystem::path pathOf(std::filesystem::path const& directory, UUID const& repositoryId) {
    return directory / to_string(repositoryId);
}

}  // namespace

void setDirectory(std::filesystem::path const& directory) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.directory = directory;
}

bool record(UUID const& repositoryId, std::set<UUID> const& images) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return false;
    // A teardown may run more than once; a later one that keeps nothing leaves the record be.
    if (images.empty()) return true;
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    std::string text;
    for (auto const& id : images) text += to_string(id) + "\n";
    std::filesystem::create_directories(r.directory, ec);
    auto written = file::write(path, text);
    if (!written) {
        written.error().log("Finished images claimed by no point could not be recorded; the next start-up check "
                            "removes them");
        return false;
    }
    return true;
}

std::set<UUID> recorded(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& known = r.known[repositoryId];
    if (r.directory.empty()) return known;
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return known;
    auto text = file::read(path);
    if (!text) {
        text.error().log("The record of finished images kept for their points could not be read");
        return known;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        try {
            known.insert(UUID(line));
        } catch (...) {
            log::impl(4, false, "A line of the record of kept images is not an image id; ignored", "path",
                      path.string());
        }
    }
    std::filesystem::remove(path, ec);
    if (ec)
        log::impl(4, false, "The record of kept images could not be removed", "path", path.string(), "error",
                  ec.message());
    return known;
}

}  // namespace zorv::storage::kept
