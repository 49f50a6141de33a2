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

struct Repository {
    // Named by the record of an earlier run, read by this run's first check.
    std::set<UUID> earlier;
    // Finished in this run, claimed by no point yet: what the record on disk names.
    std::set<UUID> finished;
    bool earlierRead = false;
};

struct Records {
    std::mutex mutex;
    std::filesystem::path directory;
    std::map<UUID, Repository> repositories;
};

Records& records() {
    static auto* const r = new Records();
    return *r;
}

std::filesystem::path pathOf(std::filesystem::path const& directory, UUID const& repositoryId) {
    return directory / to_string(repositoryId);
}

// Callers hold the mutex. The record names what this run finished: an earlier run's images are
// kept through this run only.
bool writeLocked(Records& r, UUID const& repositoryId, Repository const& repository) {
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    if (repository.finished.empty()) {
        std::filesystem::remove(path, ec);
        if (ec)
            log::impl(4, false, "The record of kept images could not be removed", "path", path.string(), "error",
                      ec.message());
        return !ec;
    }
    std::string text;
    for (auto const& id : repository.finished) text += to_string(id) + "\n";
    std::filesystem::create_directories(r.directory, ec);
    auto written = file::write(path, text);
    if (!written) {
        written.error().log("Finished images claimed by no point could not be recorded; a crash of the agent "
                            "loses them");
        return false;
    }
    return true;
}

// Callers hold the mutex.
void readEarlierLocked(Records& r, UUID const& repositoryId, Repository& repository) {
    if (repository.earlierRead || r.directory.empty()) return;
    repository.earlierRead = true;
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    auto text = file::read(path);
    if (!text) {
        text.error().log("The record of finished images kept for their points could not be read");
        return;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        try {
            UUID const id(line);
            if (!repository.finished.contains(id)) repository.earlier.insert(id);
        } catch (...) {
            log::impl(4, false, "A line of the record of kept images is not an image id; ignored", "path",
                      path.string());
        }
    }
    // Used up: from now on it names only what this run finished.
    (void)writeLocked(r, repositoryId, repository);
}

}  // namespace

void setDirectory(std::filesystem::path const& directory) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.directory = directory;
}

bool finished(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return false;
    auto& repository = r.repositories[repositoryId];
    // The record an earlier run left is read before this one replaces it.
    readEarlierLocked(r, repositoryId, repository);
    repository.earlier.erase(imageId);
    if (!repository.finished.insert(imageId).second) return true;
    return writeLocked(r, repositoryId, repository);
}

void claimed(UUID const& repositoryId, std::set<UUID> const& images) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto found = r.repositories.find(repositoryId);
    if (found == r.repositories.end()) return;
    // The record is written again only with the next finish: an image it still names is
    // referenced, and a start-up check keeps it for its point anyway.
    for (auto const& id : images) {
        found->second.earlier.erase(id);
        found->second.finished.erase(id);
    }
}

bool held(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto found = r.repositories.find(repositoryId);
    if (found == r.repositories.end()) return false;
    return found->second.finished.contains(imageId) || found->second.earlier.contains(imageId);
}

std::set<UUID> recorded(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = r.repositories[repositoryId];
    readEarlierLocked(r, repositoryId, repository);
    std::set<UUID> all = repository.earlier;
    all.insert(repository.finished.begin(), repository.finished.end());
    return all;
}

std::set<UUID> awaiting(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto found = r.repositories.find(repositoryId);
    if (found == r.repositories.end()) return {};
    return found->second.finished;
}

}  // namespace zorv::storage::kept
