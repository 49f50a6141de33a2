// Nothing committed is ever lost: a child process writes images, commits recovery points,
// deletes old points and consolidates their images, and is killed with SIGKILL at random
// moments. After each kill a fresh process opens the repository again and runs the start-up
// checks; every point the child had committed must read back byte for byte, and an image the
// child left unfinished must be creatable again under its id.
//
// The child journals each image before writing it (id, parent, seed, size, point id) and each
// point after createRecoveryPoint returned, with fsync; a deletion is journaled before it
// starts, so a point whose deletion was cut short is simply no longer checked. A point whose
// creation was cut short promised nothing, but once the start-up checks ran it is either gone
// or whole: visible and missing its image, or visible and unreadable, is a fault. So is an old
// parent still listing a child that a consolidation cut short had moved off it.
//
// Budget: ZORV_CRASH_SECONDS (default 140) wall-clock seconds over both presets;
// ZORV_CRASH_SEED repeats a run's choices (kill moments still differ).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backendfixture.h"
#include "os/errors/error.h"
#include "os/errors/proto_category.h"
#include "storage/backend/scanner.h"
#include "storage/driver/filedriver.h"

namespace zorv::storage::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 65536;
// Not a multiple of the 4 MiB objects of an object store, and not of a block either.
constexpr std::int64_t kImageSize = 6 * 1048576 + 3 * kBlock + 4096;

std::int64_t envInt(char const* name, std::int64_t fallback) {
    char const* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return std::strtoll(value, nullptr, 10);
}

// ---- journal

struct ImageRecord {
    UUID id;
    UUID parent;  // the parent the image was created on (null for a base image)
    std::uint64_t seed = 0;
    std::int64_t size = 0;
    bool differential = false;
    UUID point;  // the point that is to hold it
};

struct Journal {
    std::map<UUID, ImageRecord> images;
    std::vector<UUID> committed;  // points, in commit order
    std::set<UUID> deleted;       // points whose deletion was started
    std::vector<UUID> deletions;  // the same, in journal order
    std::map<UUID, UUID> pointImage;

    bool isCommitted(UUID const& point) const {
        return std::find(committed.begin(), committed.end(), point) != committed.end();
    }
    std::vector<UUID> live() const {
        std::vector<UUID> result;
        for (auto const& p : committed)
            if (!deleted.count(p)) result.push_back(p);
        return result;
    }
};

// A line torn by the kill has no newline and is ignored.
Journal readJournal(std::filesystem::path const& path) {
    Journal journal;
    std::string text = readAll(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::istringstream line(text.substr(start, end - start));
        std::string kind;
        line >> kind;
        if (kind == "W") {
            std::string id, parent, point;
            ImageRecord r;
            int differential = 0;
            line >> id >> parent >> r.seed >> r.size >> differential >> point;
            r.id = UUID(id);
            r.parent = UUID(parent);
            r.point = UUID(point);
            r.differential = differential != 0;
            journal.images[r.id] = r;
            journal.pointImage[r.point] = r.id;
        } else if (kind == "P") {
            std::string point;
            line >> point;
            if (!journal.isCommitted(UUID(point))) journal.committed.push_back(UUID(point));
        } else if (kind == "D") {
            std::string point;
            line >> point;
            if (journal.deleted.insert(UUID(point)).second) journal.deletions.push_back(UUID(point));
        }
    }
    return journal;
}

class JournalWriter {
public:
    explicit JournalWriter(std::filesystem::path const& path)
        : fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
    ~JournalWriter() {
        if (fd >= 0) ::close(fd);
    }
    bool append(std::string const& line) {
        std::string text = line + "\n";
        return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               ::fsync(fd) == 0;
    }

private:
    int fd;
};

std::string imageLine(ImageRecord const& r) {
    std::ostringstream s;
    s << "W " << to_string(r.id) << ' ' << to_string(r.parent) << ' ' << r.seed << ' ' << r.size << ' '
      << (r.differential ? 1 : 0) << ' ' << to_string(r.point);
    return s.str();
}

// ---- content

struct Extent {
    std::int64_t offset;
    std::string data;
};

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// What an image writes, in rising offsets: a base image all of itself, block by block zero,
// patterned (compressible) or random; an incremental image a few extents of any alignment.
std::vector<Extent> imageWrites(ImageRecord const& r) {
    std::mt19937_64 rng(r.seed);
    std::vector<Extent> writes;
    if (r.parent == UUID::null) {
        std::string all;
        all.reserve(static_cast<std::size_t>(r.size));
        for (std::int64_t at = 0; at < r.size; at += kBlock) {
            auto n = static_cast<std::size_t>(std::min(kBlock, r.size - at));
            switch (rng() % 10) {
            case 0: all += std::string(n, '\0'); break;
            case 1: case 2: case 3: case 4: case 5: all += pattern(n, rng() % 1000); break;
            default: all += randomBytes(rng, n);
            }
        }
        // Cut into calls that end anywhere.
        for (std::int64_t at = 0; at < r.size;) {
            std::int64_t n = std::min<std::int64_t>(r.size - at, 1 + static_cast<std::int64_t>(rng() % 1500000));
            writes.push_back({at, all.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n))});
            at += n;
        }
        return writes;
    }
    std::set<std::int64_t> starts;
    int count = 1 + static_cast<int>(rng() % 6);
    while (static_cast<int>(starts.size()) < count) starts.insert(static_cast<std::int64_t>(rng() % r.size));
    std::vector<std::int64_t> sorted(starts.begin(), starts.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        std::int64_t limit = i + 1 < sorted.size() ? sorted[i + 1] : r.size;
        std::int64_t n = std::min<std::int64_t>(limit - sorted[i], 1 + static_cast<std::int64_t>(rng() % 400000));
        bool zeros = rng() % 5 == 0;
        writes.push_back({sorted[i], zeros ? std::string(static_cast<std::size_t>(n), '\0')
                                           : randomBytes(rng, static_cast<std::size_t>(n))});
    }
    return writes;
}

// The bytes an image's projection must show: its ancestors' content overlaid with its writes.
std::optional<std::string> expectedContent(Journal const& journal, UUID const& id) {
    std::vector<ImageRecord const*> chain;
    for (UUID at = id; at != UUID::null;) {
        auto found = journal.images.find(at);
        if (found == journal.images.end()) return std::nullopt;
        chain.push_back(&found->second);
        at = found->second.parent;
    }
    std::string content(static_cast<std::size_t>(chain.front()->size), '\0');
    for (auto r = chain.rbegin(); r != chain.rend(); ++r)
        for (auto const& w : imageWrites(**r))
            content.replace(static_cast<std::size_t>(w.offset), w.data.size(), w.data);
    return content;
}

// ---- the child

std::string describe(Error const& e) {
    return std::string(e.what()) + " [" + e.code().message() + "]";
}

[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "CHILD FAULT: %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(3);
}

void note(char const* format, ...) __attribute__((format(printf, 1, 2)));
void note(char const* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool isCode(Error const& e, proto::errc code) { return e.code() == proto::make_error_code(code); }

// Folds the images of a point that is gone into the images above them, directly or through
// the consolidation manager.
void consolidateAway(Backend& backend, UUID const& imageId, bool direct, int step) {
    UUID parent;
    std::set<UUID> children;
    {
        auto image = backend.image(imageId);
        if (!image) return;  // folded away already
        if (!(*image)->recoveryPointRefs().empty()) return;
        parent = (*image)->parentId();
        children = (*image)->children();
    }
    for (auto const& child : children) {
        {
            // A kill between re-pointing a child and dropping it from its old parent leaves the
            // old parent listing it.
            auto image = backend.image(child);
            if (!image) continue;
            if ((*image)->parentId() != imageId) {
                note("step %d: stale child reference: %s lists %s, which is on %s", step, to_string(imageId).c_str(),
                     to_string(child).c_str(), to_string((*image)->parentId()).c_str());
                continue;
            }
        }
        note("step %d: consolidate %s child %s parent %s", step, direct ? "direct" : "manager",
             to_string(child).c_str(), to_string(parent).c_str());
        if (direct) {
            auto done = backend.consolidate(child, parent);
            // A child left unfinished by an earlier kill is not ours to fold, and a run whose
            // image another child still uses is refused; anything else is a fault.
            if (!done && !isCode(done.error(), proto::errc::WRITE_ONLY) &&
                !isCode(done.error(), proto::errc::PRE_CONDITION_FAILED))
                fail("consolidate " + to_string(child) + " onto " + to_string(parent) + ": " + describe(done.error()));
        } else {
            auto& manager = backend.consolidationManager();
            manager.queue(parent, imageId, child);
            manager.flush();
            manager.wait();
        }
        note("step %d: consolidated%s", step, direct ? "" : " (or refused)");
    }
}

[[noreturn]] void runChild(std::filesystem::path const& repository, std::filesystem::path const& journalPath,
                           std::uint64_t seed) {
    try {
        std::mt19937_64 rng(seed);
        Backend backend([] { return 16; }, vfs::local::filesystem(), repository, "");
        auto opened = backend.open(password());
        if (!opened) fail("open: " + describe(opened.error()));
        backend.consolidationManager().start();
        Journal journal = readJournal(journalPath);
        JournalWriter writer(journalPath);
        note("round seed %llu: %zu images, %zu points journaled", static_cast<unsigned long long>(seed),
             journal.images.size(), journal.committed.size());

        // A point that was stored before the kill came in is committed all the same.
        for (auto const& [point, image] : journal.pointImage) {
            if (journal.isCommitted(point) || journal.deleted.count(point)) continue;
            auto found = backend.recoveryPoint(point);
            // Only a point whose image survived: a point cut short may name an image the
            // start-up checks removed.
            if (found && (*found)->images.count(image) && backend.image(image)) {
                note("adopting point %s", to_string(point).c_str());
                if (!writer.append("P " + to_string(point))) fail("journal write");
                journal.committed.push_back(point);
            }
        }
        // Each deletion ends before the next step starts, so only the last can have been cut short.
        if (!journal.deletions.empty() && journal.pointImage.count(journal.deletions.back())) {
            UUID point = journal.deletions.back();
            (void)backend.deleteRecoveryPoint(point);
            consolidateAway(backend, journal.pointImage[point], true, -1);
        }

        for (int step = 0;; ++step) {
            auto live = journal.live();
            std::size_t keep = 2 + rng() % 4;
            if (live.size() > keep) {
                UUID victim = live[rng() % (live.size() - 1)];  // never the newest
                note("step %d: delete point %s", step, to_string(victim).c_str());
                if (!writer.append("D " + to_string(victim))) fail("journal write");
                journal.deleted.insert(victim);
                auto removed = backend.deleteRecoveryPoint(victim);
                if (!removed) fail("delete point " + to_string(victim) + ": " + describe(removed.error()));
                consolidateAway(backend, journal.pointImage[victim], rng() % 2 == 0, step);
                continue;
            }

            ImageRecord r;
            r.id = UUID::random();
            r.point = UUID::random();
            r.seed = rng();
            r.size = kImageSize;
            r.differential = rng() % 3 == 0;
            UUID requested;
            if (!live.empty() && rng() % 8 != 0) requested = journal.pointImage[live.back()];
            note("step %d: create image %s on %s (%zu live points)", step, to_string(r.id).c_str(),
                 to_string(requested).c_str(), live.size());
            auto image = backend.createImage(BackendFixture::imageMessage(r.id, r.size, requested), std::nullopt);
            if (!image) fail("create image: " + describe(image.error()));
            // A repository that keeps chains linear may choose another parent.
            r.parent = (*image)->parentId();
            if (r.parent != UUID::null && !journal.images.count(r.parent))
                fail("image built on unknown parent " + to_string(r.parent));
            if (!writer.append(imageLine(r))) fail("journal write");
            journal.images[r.id] = r;
            journal.pointImage[r.point] = r.id;

            for (auto const& w : imageWrites(r)) {
                auto written = backend.write(*image, w.offset, gsl::span<char const>(w.data.data(), w.data.size()),
                                             r.differential, {}, {});
                if (!written) fail("write at " + std::to_string(w.offset) + ": " + describe(written.error()));
            }
            if (rng() % 2 == 0) {
                auto finished = backend.finishImage(*image);
                if (!finished) fail("finish image: " + describe(finished.error()));
            }
            image->reset();
            note("step %d: commit point %s", step, to_string(r.point).c_str());
            UUID const endpoint = UUID::random();
            auto point = backend.createRecoveryPoint(r.point, {r.id}, endpoint, google::protobuf::Timestamp(),
                                                     proto::Attributes());
            if (!point) fail("create point: " + describe(point.error()));
            // A point is made once its chain names it, as the Repository service makes it.
            auto chained = backend.updateRecoveryChain(endpoint, *point);
            if (!chained) fail("chain point: " + describe(chained.error()));
            if (!writer.append("P " + to_string(r.point))) fail("journal write");
            journal.committed.push_back(r.point);
            note("step %d: committed", step);
        }
    } catch (std::exception const& e) {
        fail(std::string("exception: ") + e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

// ---- the parent

std::string tail(std::filesystem::path const& path, std::size_t lines) {
    std::string text = readAll(path);
    std::deque<std::string> last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) last.pop_front();
    }
    std::string out;
    for (auto const& line : last) {
        out += "    ";
        for (char c : line) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
        out += "\n";
    }
    return out;
}

// What the child was doing when it was killed, from the last line it logged.
std::string phaseOf(std::filesystem::path const& log) {
    std::string last = tail(log, 1);
    if (last.empty() || last.find("round seed") != std::string::npos) return "opening";
    if (last.find("adopting") != std::string::npos) return "opening";
    if (last.find(": consolidate ") != std::string::npos) return "consolidation";
    if (last.find(": delete point") != std::string::npos) return "deletion";
    if (last.find(": create image") != std::string::npos) return "writing";
    if (last.find(": commit point") != std::string::npos) return "commit";
    return "between steps";
}

ex::expected<std::string> readImage(Backend& backend, UUID const& id, std::int64_t size) {
    auto projection = backend.imageProjection(id, UUID::null, 0, size);
    if (!projection) return projection.error();
    std::string buffer(static_cast<std::size_t>(size), '\0');
    Backend::BadBlocks bad;
    auto read = backend.readExtent(*projection, 0, gsl::span<char>(buffer.data(), buffer.size()), bad);
    if (!read) return read.error();
    if (*read != size) return Error(std::errc::io_error, "short read of " + std::to_string(*read) + " bytes");
    if (!bad.empty())
        return Error(proto::make_error_code(proto::errc::DATA_CORRUPTION),
                     "bad block reported at " + std::to_string(bad[0].offset()));
    return buffer;
}

std::int64_t firstDifference(std::string const& a, std::string const& b) {
    auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<std::int64_t>(i);
    return static_cast<std::int64_t>(n);
}

std::vector<std::string> lines(std::filesystem::path const& path) {
    std::vector<std::string> result;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

void appendLine(std::filesystem::path const& path, std::string const& line) {
    std::ofstream(path, std::ios::app) << line << '\n';
}

// Runs fn in a process of its own and gives its wait status. The test process never opens the
// repository itself: a Backend leaves per-thread I/O contexts and a worker pool behind, which
// a later fork would hand to the writer half alive.
template <typename Fn>
int inProcess(Fn&& fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 4;
        try {
            code = fn();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Files of the check process, in the work directory.
struct CheckFiles {
    std::filesystem::path faults;     // this round's faults, one a line
    std::filesystem::path recreated;  // unfinished images already created again
};

// The restart: open, start-up checks, then every committed point and every unfinished image.
int check(std::filesystem::path const& repository, std::filesystem::path const& journalPath,
          CheckFiles const& files) {
    auto fault = [&](std::string const& text) { appendLine(files.faults, text); };
    auto backend = std::make_unique<Backend>([] { return 16; }, vfs::local::filesystem(), repository, "");
    auto opened = backend->open(password());
    if (!opened) {
        fault("the repository does not open: " + describe(opened.error()));
        return 0;
    }
    backend->scanner()->scan();
    Journal journal = readJournal(journalPath);
    std::set<UUID> checked;
    for (auto const& [point, imageId] : journal.pointImage) {
        if (journal.deleted.count(point)) continue;
        bool committed = journal.isCommitted(point);
        auto found = backend->recoveryPoint(point);
        if (!found) {
            if (committed) fault("committed point " + to_string(point) + " is gone: " + describe(found.error()));
            continue;
        }
        // A point stored but not yet journaled must be whole as well; one whose creation was
        // cut short before it took its image is garbage, not a loss.
        if (!(*found)->images.count(imageId)) {
            fault(std::string(committed ? "" : "uncommitted ") + "point " + to_string(point) + " lost image " +
                  to_string(imageId));
            continue;
        }
        checked.insert(point);
        auto expected = expectedContent(journal, imageId);
        if (!expected) {
            fault("journal lacks the ancestry of image " + to_string(imageId));
            continue;
        }
        auto read = readImage(*backend, imageId, static_cast<std::int64_t>(expected->size()));
        std::string what = "point " + to_string(point) + " image " + to_string(imageId);
        if (!read && committed) {
            fault(what + " does not read: " + describe(read.error()));
        } else if (!read) {
            // Its creation never returned, so nothing was promised; but it must not stay visible.
            fault("half-made " + what + " is visible but does not read: " + describe(read.error()));
        } else if (*read != *expected) {
            fault(what + " reads wrong bytes from offset " + std::to_string(firstDifference(*read, *expected)));
        }
    }

    // No image lists a child that holds no delta on it any more.
    auto const& storage = backend->storageDriver();
    for (auto const& [id, r] : journal.images) {
        auto refs = storage->imageRefs(id);
        if (!refs) continue;
        for (auto const& child : refs->children) {
            auto exists = storage->imageExists(child);
            auto childRefs = storage->imageRefs(child);
            if (!exists || !*exists || !childRefs || childRefs->parents.empty()) continue;
            if (!childRefs->parents.count(id))
                fault("stale child reference: " + to_string(id) + " lists " + to_string(child) +
                      ", which has no delta on it");
        }
    }

    // An image left unfinished can be created again under its id: the writer starts over.
    std::set<std::string> recreated;
    for (auto const& line : lines(files.recreated)) recreated.insert(line);
    for (auto const& [id, r] : journal.images) {
        if (journal.isCommitted(r.point) || journal.deleted.count(r.point) || checked.count(r.point) ||
            recreated.count(to_string(id)))
            continue;
        if (r.parent != UUID::null && !backend->image(r.parent)) continue;  // its base was folded away since
        auto readable = backend->readableImageExists(id);
        if (readable && *readable) continue;  // finished; a point cut short may still hold it
        std::string what = "unfinished image " + to_string(id);
        auto image = backend->createImage(BackendFixture::imageMessage(id, r.size, r.parent), std::nullopt);
        if (!image) {
            fault(what + " cannot be created again: " + describe(image.error()));
            continue;
        }
        appendLine(files.recreated, to_string(id));
        auto first = imageWrites(r).front();
        auto written = backend->write(*image, first.offset, gsl::span<char const>(first.data.data(), first.data.size()),
                                      r.differential, {}, {});
        if (!written) fault(what + " takes no write: " + describe(written.error()));
        image->reset();
        auto cancelled = backend->cancelWritableImage(id);
        if (!cancelled) fault(what + " cannot be cancelled: " + describe(cancelled.error()));
    }
    backend->stop();
    backend.reset();
    return 0;
}

class BackendCrashTest : public ::testing::TestWithParam<Presets> {
protected:
    std::map<std::string, int> kills;  // by what the child was doing

    // Kills one writer after `delay`, then checks the repository; returns what went wrong.
    std::vector<std::string> round(std::filesystem::path const& repository, std::filesystem::path const& journalPath,
                                   std::filesystem::path const& logPath, CheckFiles const& files, std::uint64_t seed,
                                   std::chrono::milliseconds delay) {
        std::vector<std::string> faults;
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return {"fork failed"};
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
            if (log >= 0) ::dup2(log, STDERR_FILENO);
            runChild(repository, journalPath, seed);
        }
        auto until = Clock::now() + delay;
        int status = 0;
        bool exited = false;
        while (Clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            faults.push_back("the child ended by itself (status " + std::to_string(status) + ")");
        ++kills[phaseOf(logPath)];
        // The writer meets what the previous round's checks left: an old parent listing a child.
        std::string log = readAll(logPath);
        for (std::size_t at = 0; (at = log.find("stale child reference", at)) != std::string::npos; ++at) {
            auto end = log.find('\n', at);
            faults.push_back("the writer met a " + log.substr(at, end == std::string::npos ? end : end - at));
        }

        writeAll(files.faults, "");
        int checked = inProcess([&] { return check(repository, journalPath, files); });
        for (auto const& line : lines(files.faults)) faults.push_back(line);
        if (checked != 0) faults.push_back("the check ended with status " + std::to_string(checked));
        return faults;
    }
};

TEST_P(BackendCrashTest, CommittedPointsSurviveKills) {
    std::int64_t const total = envInt("ZORV_CRASH_SECONDS", 140);
    auto const budget = std::chrono::milliseconds(total * 1000 / 2);
    auto const masterSeed = static_cast<std::uint64_t>(
        envInt("ZORV_CRASH_SEED", static_cast<std::int64_t>(std::random_device{}() & 0x7fffffff)));
    std::uint64_t const seed = masterSeed * 2 + (GetParam() == Presets::Cloud ? 1 : 0);
    SCOPED_TRACE("ZORV_CRASH_SEED=" + std::to_string(masterSeed));

    zorv::test::TempDir repository;
    zorv::test::TempDir work;
    auto journalPath = work.path() / "journal";
    auto logPath = work.path() / "child.log";
    CheckFiles files{work.path() / "faults", work.path() / "recreated"};
    writeAll(journalPath, "");
    Presets presets = GetParam();
    int provisioned = inProcess([&] {
        Backend backend([] { return 16; }, vfs::local::filesystem(), repository.path(), "");
        auto ready = backend.provision(UUID::random(), password(), proto::storageencryption::AES_256_GCM_V1, presets);
        if (!ready) std::fprintf(stderr, "provision: %s\n", describe(ready.error()).c_str());
        backend.stop();
        return ready ? 0 : 1;
    });
    ASSERT_EQ(provisioned, 0);

    std::mt19937_64 rng(seed);
    auto const end = Clock::now() + budget;
    int rounds = 0;
    while (Clock::now() < end) {
        std::uint64_t roundSeed = rng();
        // Mostly short lives, so that kills land in every phase; now and then a long one, so
        // that chains grow and consolidation has work.
        auto delay = std::chrono::milliseconds(rng() % 6 == 0 ? 1500 + rng() % 2500 : 30 + rng() % 900);
        auto faults = round(repository.path(), journalPath, logPath, files, roundSeed, delay);
        ++rounds;
        if (!faults.empty()) {
            std::string text;
            for (auto const& f : faults) text += "  " + f + "\n";
            ADD_FAILURE() << "round " << rounds << " (round seed " << roundSeed << ", killed after " << delay.count()
                          << " ms):\n"
                          << text << "  last steps of the child:\n"
                          << tail(logPath, 25);
            break;
        }
    }
    Journal journal = readJournal(journalPath);
    std::string phases;
    for (auto const& [phase, n] : kills) phases += " " + phase + "=" + std::to_string(n);
    std::printf("crash test: %d rounds, %zu images, %zu points committed, %zu deleted, %zu unfinished images "
                "created again; kills during:%s\n",
                rounds, journal.images.size(), journal.committed.size(), journal.deleted.size(),
                lines(files.recreated).size(), phases.c_str());
    EXPECT_GT(journal.committed.size(), 0u) << "no round got as far as a commit";
}

INSTANTIATE_TEST_SUITE_P(Presets, BackendCrashTest, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](::testing::TestParamInfo<Presets> const& info) {
                             return std::string(info.param == Presets::Cloud ? "ObjectStore" : "BlockStore");
                         });

}  // namespace
}  // namespace zorv::storage::test
