#include "storage/backend/keptimages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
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

constexpr char const* kGraceKnob = "kept_image_grace_seconds";

std::int64_t secondsOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Rounded up: a record line never ends a grace period before the agent does.
std::int64_t secondsUp(Clock::time_point t) {
    auto const exact = t.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(exact);
    if (seconds < exact) ++seconds;
    return seconds.count();
}

Clock::time_point pointOf(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

struct Entry {
    // The writer's last touch, in this process.
    Clock::time_point touched;
    // The end of the grace period.
    Clock::time_point until;
    // The run that wrote it (or asked for it again), when it named itself.
    std::optional<UUID> writer;
    // The end of the grace period that the record on disk names, in seconds; none while the
    // record does not name the image (or names it for another writer).
    std::optional<std::int64_t> written;
};

struct Repository {
    std::map<UUID, Entry> kept;
    bool read = false;
    // No record was there when it was read.
    bool missing = false;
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

bool expiredAt(Entry const& entry, Clock::time_point now) { return now >= entry.until; }

// A touch is written at once only when what the record says is this much older: a writer that
// queries its image over and over, or streams another one, does not have the record synced
// each time.
std::chrono::seconds rewriteAfter(Records const& r) {
    return std::min<std::chrono::seconds>(std::chrono::seconds(60), r.grace / 10);
}

void touch(Records const& r, Entry& entry, Clock::time_point now) {
    entry.touched = now;
    // The grace is bounded (kMaxGraceSeconds): the sum stays far inside the clock's range.
    entry.until = std::max(entry.until, now + r.grace);
}

// Whether the record lags what the entry keeps by enough to be written now.
bool lagging(Records const& r, Entry const& entry) {
    return !entry.written || secondsUp(entry.until) - *entry.written >= rewriteAfter(r).count();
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
    for (auto const& [id, entry] : repository.kept) {
        if (expiredAt(entry, now)) continue;
        text += to_string(id) + " " + std::to_string(secondsOf(entry.touched)) +
                " until=" + std::to_string(secondsUp(entry.until));
        if (entry.writer) text += " writer=" + to_string(*entry.writer);
        text += "\n";
    }
    auto const settle = [&] {
        for (auto& [id, entry] : repository.kept)
            entry.written = expiredAt(entry, now) ? std::nullopt : std::optional(secondsUp(entry.until));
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
        repository.missing = true;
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
    repository.missing = false;
    return {};
}

// The same, for a change that a failed write leaves no worse than it was (a claim, a touch):
// the failure is logged, and the record keeps what it named.
void writeOrLogLocked(Records& r, UUID const& repositoryId, Repository& repository) {
    auto written = writeLocked(r, repositoryId, repository);
    if (!written) written.error().log("The record of kept images could not be brought up to date");
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

struct Line {
    UUID id;
    std::optional<std::int64_t> touched;
    std::optional<std::int64_t> until;
    std::optional<UUID> writer;
};

// One line of the record, of any form agents wrote; none for a line that is none of them.
std::optional<Line> parseLine(std::string const& line) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || !UUID::isValid(word)) return std::nullopt;
    Line parsed;
    parsed.id = UUID(word);
    if (!(words >> word)) return parsed;
    parsed.touched = wholeNumber(word);
    if (!parsed.touched) return std::nullopt;
    while (words >> word) {
        if (word.rfind("until=", 0) == 0) {
            parsed.until = wholeNumber(std::string_view(word).substr(6));
            if (!parsed.until) return std::nullopt;
        } else if (word.rfind("writer=", 0) == 0) {
            auto const id = word.substr(7);
            if (!UUID::isValid(id)) return std::nullopt;
            parsed.writer = UUID(id);
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

// Callers hold the mutex.
Repository& repositoryLocked(Records& r, UUID const& repositoryId) {
    auto& repository = r.repositories[repositoryId];
    if (repository.read || r.directory.empty()) return repository;
    repository.read = true;
    repository.unreadable.reset();
    repository.missing = false;
    auto const path = pathOf(r.directory, repositoryId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        repository.missing = true;
        return repository;
    }
    auto text = file::read(path);
    if (!text) {
        text.error().log("The record of finished images kept for their points could not be read");
        repository.read = false;
        repository.unreadable = text.error();
        return repository;
    }
    auto const now = Clock::now();
    auto const nowSeconds = secondsOf(now);
    bool rewrite = false;
    std::size_t ignored = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto parsed = parseLine(line);
        if (!parsed) {
            ++ignored;
            rewrite = true;
            continue;
        }
        if (repository.kept.size() >= kMaxKept && !repository.kept.contains(parsed->id)) {
            ++ignored;
            rewrite = true;
            continue;
        }
        // An undated line (an earlier agent's) counts from now; one dated ahead of the clock
        // (set back since) from now too, keeping the length of grace it names. Lines without
        // their end are kept for this reader's grace period.
        std::int64_t const touched = std::min(parsed->touched.value_or(nowSeconds), nowSeconds);
        std::int64_t length = r.grace.count();
        if (parsed->until && parsed->touched)
            length = std::clamp<std::int64_t>(*parsed->until - *parsed->touched, 0, kMaxGraceSeconds);
        Entry entry;
        entry.touched = pointOf(touched);
        entry.until = pointOf(saturatingAdd(touched, length));
        entry.writer = parsed->writer;
        bool const asWritten = parsed->touched && parsed->until && *parsed->touched <= nowSeconds;
        if (asWritten) entry.written = parsed->until;
        // The agent keeps it as long as its own grace period says, if that is longer.
        if (r.access == Access::ReadWrite) touch(r, entry, entry.touched);
        if (entry.written != std::optional(secondsUp(entry.until))) entry.written.reset();
        rewrite = rewrite || !entry.written || expiredAt(entry, now);
        auto& slot = repository.kept[parsed->id];
        if (slot.until < entry.until) slot = entry;
    }
    if (ignored > 0)
        log::impl(4, false, "Lines of the record of kept images that name no image, or past the most it keeps; ignored",
                  "path", path.string(), "lines", static_cast<long>(ignored));
    if (rewrite) writeOrLogLocked(r, repositoryId, repository);
    return repository;
}

}  // namespace

std::filesystem::path agentDirectory() { return mutableRoot() / proto::name(Service::Agent) / "kept-images"; }

std::chrono::seconds parseGrace(std::string const& text, std::string& warning) {
    warning.clear();
    auto const bounds = " (it takes a whole number of seconds from " + std::to_string(kMinGraceSeconds) + " to " +
                        std::to_string(kMaxGraceSeconds) + ", a hundred years)";
    auto const number = knobNumberText(text);
    bool const digits = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    bool const negative = number.size() > 1 && number[0] == '-' &&
                          std::all_of(number.begin() + 1, number.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    auto const named = std::string(kGraceKnob) + "=" + std::string(text);
    if (!digits && !negative) {
        warning = named + " is no whole number" + bounds + "; using the default, " +
                  std::to_string(kDefaultGraceSeconds);
        return std::chrono::seconds(kDefaultGraceSeconds);
    }
    if (negative) {
        warning = named + " is below the least" + bounds + "; using the default, " +
                  std::to_string(kDefaultGraceSeconds);
        return std::chrono::seconds(kDefaultGraceSeconds);
    }
    // Any run of digits: past the largest it is the largest, however long.
    std::int64_t value = 0;
    auto const [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > kMaxGraceSeconds)) {
        warning = named + " is past the largest" + bounds + "; using the largest, " + std::to_string(kMaxGraceSeconds);
        return std::chrono::seconds(kMaxGraceSeconds);
    }
    // Below the least, as unreadable, the default: a grace of a second would have the cache
    // remove at once what the value meant to keep.
    if (value < kMinGraceSeconds) {
        warning = named + " is below the least" + bounds + "; using the default, " +
                  std::to_string(kDefaultGraceSeconds);
        return std::chrono::seconds(kDefaultGraceSeconds);
    }
    return std::chrono::seconds(value);
}

void setDirectory(std::filesystem::path const& directory, Access access) {
    std::chrono::seconds grace(kDefaultGraceSeconds);
    if (auto* config = StartupConfig::instance()) {
        for (auto const& [key, value] : *knobPairs(config->storageOpts)) {
            if (key != kGraceKnob) continue;
            std::string warning;
            grace = parseGrace(value, warning);
            if (!warning.empty()) {
                log::impl(4, false, warning);
            } else {
                log::impl(6, false, "Using configuration knob value", "desc", "How long a finished image waits for its point",
                          "key", kGraceKnob, "value", static_cast<long>(grace.count()));
            }
            break;
        }
    }
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.directory = directory;
    r.access = access;
    r.grace = grace;
}

std::chrono::seconds gracePeriod() {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    return r.grace;
}

void setGracePeriod(std::chrono::seconds grace) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.grace = std::clamp(grace, std::chrono::seconds(kMinGraceSeconds), std::chrono::seconds(kMaxGraceSeconds));
}

ex::expected<void> finished(UUID const& repositoryId, UUID const& imageId, std::optional<UUID> const& writer) {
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
                                    [&](auto const& item) { return !expiredAt(item.second, now); });
    if (!before && static_cast<std::size_t>(live) >= kMaxKept) {
        Error error(make_error_code(proto::errc::FAILED_TO_WRITE_FILE),
                    "The repository keeps as many finished images for their points as it may (" +
                        std::to_string(kMaxKept) + "); the image stays unfinished until points claim some of them",
                    proto::Error::SEV_ERROR);
        return fail(error);
    }
    auto& entry = repository.kept[imageId];
    entry.touched = now;
    entry.until = now + r.grace;
    entry.writer = writer;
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

void touched(UUID const& repositoryId, UUID const& imageId, std::optional<UUID> const& writer) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return;
    auto& repository = repositoryLocked(r, repositoryId);
    auto found = repository.kept.find(imageId);
    if (found == repository.kept.end()) return;
    auto& entry = found->second;
    touch(r, entry, Clock::now());
    if (writer && entry.writer != writer) {
        entry.writer = writer;
        entry.written.reset();
    }
    if (lagging(r, entry)) writeOrLogLocked(r, repositoryId, repository);
}

void renewed(UUID const& repositoryId, UUID const& writer) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty() || r.access != Access::ReadWrite) return;
    auto& repository = repositoryLocked(r, repositoryId);
    auto const now = Clock::now();
    bool write = false;
    for (auto& [id, entry] : repository.kept) {
        // One whose grace has passed is the collection's already: a late sign of life does not
        // bring it back.
        if (entry.writer != writer || expiredAt(entry, now)) continue;
        touch(r, entry, now);
        write = write || lagging(r, entry);
    }
    if (write) writeOrLogLocked(r, repositoryId, repository);
}

std::optional<UUID> writerOf(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return std::nullopt;
    auto& repository = repositoryLocked(r, repositoryId);
    auto found = repository.kept.find(imageId);
    if (found == repository.kept.end()) return std::nullopt;
    return found->second.writer;
}

void removed(UUID const& repositoryId, UUID const& imageId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return;
    auto& repository = repositoryLocked(r, repositoryId);
    if (repository.kept.erase(imageId) == 0) return;
    writeOrLogLocked(r, repositoryId, repository);
}

std::optional<std::filesystem::path> unknownRecord(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    if (r.directory.empty()) return std::nullopt;
    auto& repository = repositoryLocked(r, repositoryId);
    bool const unknown = repository.unreadable || (repository.missing && r.access == Access::ReadOnly);
    if (!unknown) return std::nullopt;
    return pathOf(r.directory, repositoryId);
}

bool withinGrace(Clock::time_point t) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    // The grace is bounded (kMaxGraceSeconds), and so is the difference of two times of the clock.
    return Clock::now() - t < r.grace;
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
    return entry != repository.kept.end() && !expiredAt(entry->second, Clock::now());
}

std::set<UUID> recorded(UUID const& repositoryId) {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    auto& repository = repositoryLocked(r, repositoryId);
    auto const now = Clock::now();
    std::set<UUID> kept;
    for (auto const& [id, entry] : repository.kept)
        if (!expiredAt(entry, now)) kept.insert(id);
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
        return !expiredAt(item.second, now) && item.second.written != secondsUp(item.second.until);
    });
    if (behind) writeOrLogLocked(r, repositoryId, repository);
    std::map<UUID, Clock::time_point> kept;
    for (auto const& [id, entry] : repository.kept) {
        if (!entry.written || pointOf(*entry.written) <= now) continue;
        kept.emplace(id, pointOf(*entry.written));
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
        if (expiredAt(entry, now)) gone.insert(id);
    if (gone.empty()) return gone;
    for (auto const& id : gone) repository.kept.erase(id);
    writeOrLogLocked(r, repositoryId, repository);
    return gone;
}

}  // namespace zorv::storage::kept
