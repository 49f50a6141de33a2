#include "storage/backend/keptimages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "common/config/config.h"
#include "common/config/service.h"
#include "errors.pb.h"
#include "os/file.h"
#include "os/log/log.h"

namespace zorv::storage::kept {

namespace {

constexpr long kDefaultGraceSeconds = 24 * 60 * 60;

std::int64_t secondsOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point pointOf(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

struct Entry {
    // The writer's last touch, in this process.
    Clock::time_point touched;
    // The touch the record on disk names; none while the record does not name the image.
    std::optional<Clock::time_point> written;
};

struct Repository {
    std::map<UUID, Entry> kept;
    bool read = false;
    // The record is there but could not be read: it is read again at the next use, and never
    // replaced meanwhile, which would lose what it names.
    std::optional<Error> unreadable;
};

struct Records {
    std::mutex mutex;
    std::filesystem::path directory;
    Access access = Access::ReadWrite;
    std::chrono::seconds grace{kDefaultGraceSeconds};
    std::map<UUID, Repository> repositories;
};

Records& records() {
    static auto* const r = new Records();
    return *r;
}

std::filesystem::path pathOf(std::filesystem::path const& directory, UUID const& repositoryId) {
    return directory / to_string(repositoryId);
}

bool expiredAt(Records const& r, Entry const& entry, Clock::time_point now) { return now - entry.touched >= r.grace; }

// A touch is written at once only when what the record says is this much older: a writer that
// queries its image over and over does not have the record synced each time.
std::chrono::seconds rewriteAfter(Records const& r) {
    return std::min<std::chrono::seconds>(std::chrono::seconds(60), r.grace / 10);
}

// Callers hold the mutex. Writes what the repository keeps now; on success every entry is as
// written. Expired entries are left out of the record; they stay here until expired() hands
// them to the cache's collection.
ex::expected<void> writeLocked(Records& r, UUID const& repositoryId, Repository& repository) {
    if (r.access != Access::ReadWrite) return {};
    if (repository.unreadable) return *repository.unreadable;
    auto const now = Clock::now();
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    std::string text;
    for (auto const& [id, entry] : repository.kept)
        if (!expiredAt(r, entry, now)) text += to_string(id) + " " + std::to_string(secondsOf(entry.touched)) + "\n";
    auto const settle = [&] {
        for (auto& [id, entry] : repository.kept)
            entry.written = expiredAt(r, entry, now) ? std::nullopt : std::optional(entry.touched);
    };
    if (text.empty()) {
        std::filesystem::remove(path, ec);
        if (ec) {
            Error error(proto::errc::FAILED_TO_WRITE_FILE, ec, "The record of kept images could not be removed: " +
                                                                   ec.message());
            error.details().path(path);
            return error;
        }
        settle();
        return {};
    }
    std::filesystem::create_directories(r.directory, ec);
    if (ec) {
        Error error(proto::errc::FAILED_TO_WRITE_FILE, ec, "mkdir: " + ec.message());
        error.details().path(r.directory);
        return error;
    }
    auto written = file::write(path, text);
    if (!written) return written.error();
    settle();
    return {};
}

// The same, for a change that a failed write leaves no worse than it was (a claim, a touch):
// the failure is logged, and the record keeps what it named.
void writeOrLogLocked(Records& r, UUID const& repositoryId, Repository& repository) {
    auto written = writeLocked(r, repositoryId, repository);
    if (!written) written.error().log("The record of kept images could not be brought up to date");
}

// One line of the record; false for a line that is neither form.
bool parseLine(std::string const& line, UUID& id, std::optional<std::int64_t>& touched) {
    auto const space = line.find(' ');
    std::string const idText = line.substr(0, space);
    if (!UUID::isValid(idText)) return false;
    id = UUID(idText);
    touched.reset();
    if (space == std::string::npos) return true;
    std::string const rest = line.substr(space + 1);
    std::int64_t seconds = 0;
    auto const [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    if (ec != std::errc() || end != rest.data() + rest.size() || seconds < 0) return false;
    touched = seconds;
    return true;
}

// Callers hold the mutex.
Repository& repositoryLocked(Records& r, UUID const& repositoryId) {
    auto& repository = r.repositories[repositoryId];
    if (repository.read || r.directory.empty()) return repository;
    repository.read = true;
    repository.unreadable.reset();
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return repository;
    auto text = file::read(path);
    if (!text) {
        text.error().log("The record of finished images kept for their points could not be read");
        repository.read = false;
        repository.unreadable = text.error();
        return repository;
    }
    auto const now = Clock::now();
    bool rewrite = false;
    std::size_t ignored = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        UUID id;
        std::optional<std::int64_t> touched;
        if (!parseLine(line, id, touched)) {
            ++ignored;
            rewrite = true;
            continue;
        }
        if (repository.kept.size() >= kMaxKept && !repository.kept.contains(id)) {
            ++ignored;
            rewrite = true;
            continue;
        }
        Entry entry;
        // An undated line (an earlier agent's), or one dated ahead of the clock (set back since),
        // counts from now.
        entry.touched = touched ? std::min(pointOf(*touched), now) : now;
        if (touched && pointOf(*touched) <= now) entry.written = entry.touched;
        rewrite = rewrite || !entry.written || expiredAt(r, entry, now);
        auto& slot = repository.kept[id];
        if (slot.touched < entry.touched) slot = entry;
    }
    if (ignored > 0)
        log::impl(4, false, "Lines of the record of kept images that name no image, or past the most it keeps; ignored",
                  "path", path.string(), "lines", static_cast<long>(ignored));
    if (rewrite) writeOrLogLocked(r, repositoryId, repository);
    return repository;
}

}  // namespace

std::filesystem::path agentDirectory() { return mutableRoot() / proto::name(Service::Agent) / "kept-images"; }

void setDirectory(std::filesystem::path const& directory, Access access) {
    long seconds = kDefaultGraceSeconds;
    if (auto* config = StartupConfig::instance()) {
        seconds = config->valueFromConfigKnobKey<long>(config->storageOpts, "kept_image_grace_seconds",
                                                       kDefaultGraceSeconds,
                                                       "How long a finished image waits for its point");
        if (seconds <= 0) {
            log::impl(4, false, "kept_image_grace_seconds must be positive; using the default", "value", seconds,
                      "default", kDefaultGraceSeconds);
            seconds = kDefaultGraceSeconds;
        }
    }
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.directory = directory;
    r.access = access;
    r.grace = std::chrono::seconds(seconds);
}

std::chrono::seconds gracePeriod() {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    return r.grace;
}

void setGracePeriod(std::chrono::seconds grace) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.grace = std::max(grace, std::chrono::seconds(1));
}

ex::expected<void> finished(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto fail = [&](Error error) {
        error.details().backendId(repositoryId).imageId(imageId);
        return error;
    };
    // A process that keeps nothing (no directory, as where no start-up check runs).
    if (r.directory.empty()) return {};
    if (r.access != Access::ReadWrite)
        return fail(Error(make_error_code(proto::errc::FAILED_TO_WRITE_FILE),
                          "This process only reads the record of kept images", proto::Error::SEV_ERROR));
    auto& repository = repositoryLocked(r, repositoryId);
    auto const now = Clock::now();
    auto const found = repository.kept.find(imageId);
    std::optional<Entry> const before = found == repository.kept.end() ? std::nullopt : std::optional(found->second);
    auto const live = std::count_if(repository.kept.begin(), repository.kept.end(),
                                    [&](auto const& item) { return !expiredAt(r, item.second, now); });
    if (!before && static_cast<std::size_t>(live) >= kMaxKept) {
        Error error(make_error_code(proto::errc::FAILED_TO_WRITE_FILE),
                    "The repository keeps as many finished images for their points as it may (" +
                        std::to_string(kMaxKept) + "); the image stays unfinished until points claim some of them",
                    proto::Error::SEV_ERROR);
        return fail(error);
    }
    auto& entry = repository.kept[imageId];
    entry.touched = now;
    auto written = writeLocked(r, repositoryId, repository);
    if (written) return {};
    // The record on disk is as it was: so is what this run keeps.
    if (before) {
        repository.kept[imageId] = *before;
    } else {
        repository.kept.erase(imageId);
    }
    auto const& cause = written.error();
    Error error(proto::errc::FAILED_TO_WRITE_FILE, cause.systemCode(),
                std::string("The finished image could not be recorded as kept for its writer's point (") + cause.what() +
                    "); the image stays unfinished, and its write asked again finishes it once the record can be "
                    "written",
                proto::Error::SEV_ERROR);
    error.details() += cause.details();
    return fail(error);
}

void unfinished(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    if (repository.kept.erase(imageId) == 0) return;
    writeOrLogLocked(r, repositoryId, repository);
}

void touched(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return;
    auto& repository = repositoryLocked(r, repositoryId);
    auto found = repository.kept.find(imageId);
    if (found == repository.kept.end()) return;
    auto const now = Clock::now();
    found->second.touched = now;
    if (!found->second.written || now - *found->second.written >= rewriteAfter(r))
        writeOrLogLocked(r, repositoryId, repository);
}

void claimed(UUID const& repositoryId, std::set<UUID> const& images) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    bool changed = false;
    for (auto const& id : images) changed = repository.kept.erase(id) > 0 || changed;
    // A claimed image that a failed write leaves named is referenced all the same: the
    // start-up check keeps it for its point, and its name goes with the record's next write.
    if (changed) writeOrLogLocked(r, repositoryId, repository);
}

bool held(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    auto entry = repository.kept.find(imageId);
    return entry != repository.kept.end() && !expiredAt(r, entry->second, Clock::now());
}

std::set<UUID> recorded(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    auto const now = Clock::now();
    std::set<UUID> kept;
    for (auto const& [id, entry] : repository.kept)
        if (!expiredAt(r, entry, now)) kept.insert(id);
    return kept;
}

std::map<UUID, Clock::time_point> awaiting(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    // Touches not written yet are written now, so that what a stop says it keeps holds as long
    // as the stop says.
    auto const now = Clock::now();
    bool const behind = std::any_of(repository.kept.begin(), repository.kept.end(), [&](auto const& item) {
        return !expiredAt(r, item.second, now) && item.second.written != item.second.touched;
    });
    if (behind) writeOrLogLocked(r, repositoryId, repository);
    std::map<UUID, Clock::time_point> kept;
    for (auto const& [id, entry] : repository.kept) {
        if (!entry.written || now - *entry.written >= r.grace) continue;
        kept.emplace(id, *entry.written + r.grace);
    }
    return kept;
}

std::set<UUID> expired(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    auto const now = Clock::now();
    std::set<UUID> gone;
    for (auto const& [id, entry] : repository.kept)
        if (expiredAt(r, entry, now)) gone.insert(id);
    if (gone.empty()) return gone;
    for (auto const& id : gone) repository.kept.erase(id);
    writeOrLogLocked(r, repositoryId, repository);
    return gone;
}

}  // namespace zorv::storage::kept
