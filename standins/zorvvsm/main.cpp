// zorvvsm-standin: plays the zorvvsm snapshot and change-tracking driver where no kernel module
// can be loaded. It answers the control device's requests on a unix socket, takes snapshots of
// loop devices (or their partitions) whose backing files lie on a cloning file system, tracks
// changes by comparing block mappings of clones, and keeps its state in plain files.
//
//   zorvvsm-standin serve DIR              answer requests on DIR/dev/zorvvsmctl
//   zorvvsm-standin cleanup DIR            detach what the state lists (a crashed run's leftovers)
//   zorvvsm-standin control DIR ARGS...    test controls:
//       keep-clones on|off      keep each snapshot's clone when it is released (state/kept)
//   Each release appends "ORIGIN loopN BYTES" to state/reads: the bytes read from that snapshot
//   device while it was attached.
//       forget                  drop all change tracking, as a reboot would
//       rmmod-fails on|off      the fake rmmod of zorvvsm refuses ("in use")
//       export on|off           the driver loaded next exports its upgrade symbol (default on)
//       modprobe-fails NAME|off the fake modprobe of NAME fails
//       fault refuse N ERRNO [REQUEST]   the Nth request (of that number) gets ERRNO
//       fault empty-run N       the Nth change-range reply has a count of zero
//       fault overlong-run N    the Nth change-range reply reaches past the volume's end
//       fault die N             the stand-in exits at the Nth request, answering nothing
//       fault clear
//   zorvvsm-standin make-modinfo OUT KEY=VALUE...   a .modinfo section's bytes (build time)
//   zorvvsm-standin make-note OUT NAME DESC         an ELF note's bytes (build time)
//   DIR/sbin/modprobe, DIR/sbin/rmmod      links to this program: fake module programs that log
//                                          their arguments to DIR/fake.log and edit DIR/proc
//
// Wire form, one request per connection: u32 request number, u32 length, the record; the reply
// is i32 open errno (non-zero: the control device could not be opened, nothing follows), i32
// ioctl errno, u32 length, the record as the driver leaves it. A connection that stays silent
// for 10 s is dropped. Each volume remembers the process that added it; once that process is
// gone (killed mid-backup), what its set left is released at the next request or within a
// second, as the driver releases what a closed handle held.

#include <fcntl.h>
#include <poll.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kUnit = 4096;

fs::path g_dir;

struct Run {
    std::uint64_t start, count;
    bool changed;
};

// Change runs per (clone, baseline, offset); derived from the files, so kept in memory only.
std::map<std::string, std::vector<Run>> g_runCache;

// ---- small file helpers -------------------------------------------------------------------

std::vector<std::string> readFileLines(fs::path const& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// The serving process keeps the lines of the files under state/ and proc/ between requests:
// reading four files again for each of a change scan's thousands of requests was most of the
// stand-in's own work in it. inotify tells when anything there changed (the fake programs, the
// controls, a test editing a file); its events are queued by the change itself, so a request
// taken after the change always sees it. A folder that cannot be watched is read every time.
class LineCache {
public:
    void watch(std::vector<fs::path> const& folders) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) return;
        for (auto const& folder : folders) {
            int const wd = ::inotify_add_watch(m_fd, folder.c_str(),
                                               IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
            if (wd >= 0) m_watched[wd] = folder;
        }
    }

    // Called at the start of each request, under the state lock.
    void refresh() {
        if (m_fd < 0) return;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t const n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The lock file holds nothing; every request opens and closes it.
                if (event->len > 0 && std::strcmp(event->name, "lock") == 0) continue;
                m_lines.clear();
                // A folder removed or moved is no longer watched: read it every time from now on.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) m_watched.erase(event->wd);
            }
        }
    }

    std::vector<std::string> read(fs::path const& file) {
        bool watched = false;
        for (auto const& [wd, folder] : m_watched)
            if (file.parent_path() == folder) watched = true;
        if (!watched) return readFileLines(file);
        auto const key = file.string();
        if (auto found = m_lines.find(key); found != m_lines.end()) return found->second;
        auto lines = readFileLines(file);
        m_lines[key] = lines;
        return lines;
    }

    // Our own writes need no event to be seen.
    void forget(fs::path const& file) { m_lines.erase(file.string()); }

private:
    int m_fd = -1;
    std::map<int, fs::path> m_watched;
    std::map<std::string, std::vector<std::string>> m_lines;
};

LineCache g_lines;

std::vector<std::string> readLines(fs::path const& file) { return g_lines.read(file); }

void writeLines(fs::path const& file, std::vector<std::string> const& lines) {
    g_lines.forget(file);
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto const& l : lines) out << l << '\n';
    }
    fs::rename(tmp, file);
}

void appendLine(fs::path const& file, std::string const& line) {
    g_lines.forget(file);
    std::ofstream(file, std::ios::app) << line << '\n';
}

std::vector<std::string> split(std::string const& text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream is(text);
    while (std::getline(is, cur, sep)) out.push_back(cur);
    return out;
}

std::vector<std::string> words(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string w;
    while (is >> w) out.push_back(w);
    return out;
}

std::string readText(fs::path const& file) {
    std::ifstream in(file);
    std::string s;
    std::getline(in, s);
    return s;
}

std::string hex(std::uint8_t const* p, std::size_t n) {
    static char const* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void unhex(std::string const& s, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n && 2 * i + 1 < s.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
}

std::string release() {
    struct utsname u {};
    ::uname(&u);
    return u.release;
}

fs::path state(std::string const& name) { return g_dir / "state" / name; }

// Every request and every fake program holds this while it reads and edits the state. The
// serving process opens the lock file once (`keepStateLockOpen`) and locks and unlocks it per
// request; anyone else opens it for the one lock.
int g_lockFile = -1;

class StateLock {
public:
    StateLock() {
        // Read-only: closing it then raises no inotify event for the other files' cache.
        m_fd = g_lockFile >= 0 ? g_lockFile : ::open(state("lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~StateLock() {
        if (m_fd < 0) return;
        if (m_fd == g_lockFile) ::flock(m_fd, LOCK_UN);
        else ::close(m_fd);
    }
    StateLock(StateLock const&) = delete;
    StateLock& operator=(StateLock const&) = delete;

private:
    int m_fd = -1;
};

void keepStateLockOpen() { g_lockFile = ::open(state("lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); }

// ---- controls -----------------------------------------------------------------------------

std::map<std::string, std::string> controls() {
    std::map<std::string, std::string> out;
    for (auto const& line : readLines(state("controls"))) {
        auto w = words(line);
        if (w.size() >= 2) out[w[0]] = w[1];
    }
    return out;
}

void setControl(std::string const& key, std::string const& value) {
    auto c = controls();
    c[key] = value;
    std::vector<std::string> lines;
    for (auto const& [k, v] : c) lines.push_back(k + " " + v);
    writeLines(state("controls"), lines);
}

struct Fault {
    std::string kind;
    long remaining = 0;
    int error = 0;
    std::uint32_t request = 0;
};

std::vector<Fault> faults() {
    std::vector<Fault> out;
    for (auto const& line : readLines(state("faults"))) {
        auto w = words(line);
        if (w.size() < 4) continue;
        out.push_back({w[0], std::stol(w[1]), std::stoi(w[2]),
                       static_cast<std::uint32_t>(std::stoul(w[3], nullptr, 0))});
    }
    return out;
}

void saveFaults(std::vector<Fault> const& list) {
    std::vector<std::string> lines;
    for (auto const& f : list)
        lines.push_back(f.kind + " " + std::to_string(f.remaining) + " " + std::to_string(f.error) + " " +
                        std::to_string(f.request));
    writeLines(state("faults"), lines);
}

// Counts the request against every fault it matches; the faults that fire now.
std::vector<Fault> firingFaults(std::uint32_t request) {
    auto list = faults();
    std::vector<Fault> fired, kept;
    for (auto f : list) {
        bool rangeFault = f.kind == "empty-run" || f.kind == "overlong-run";
        bool matches = rangeFault ? request == 0xC018CCC4u : (f.request == 0 || f.request == request);
        if (matches && --f.remaining <= 0) {
            fired.push_back(f);
            continue;
        }
        kept.push_back(f);
    }
    if (!list.empty()) saveFaults(kept);
    return fired;
}

// ---- the fake kernel files ----------------------------------------------------------------

bool moduleLoaded(std::string const& name) {
    for (auto const& line : readLines(g_dir / "proc/modules")) {
        auto w = words(line);
        if (!w.empty() && w[0] == name) return true;
    }
    return false;
}

std::uint64_t exportAddress(std::string const& module) {
    for (auto const& line : readLines(g_dir / "proc/kallsyms")) {
        auto w = words(line);
        if (w.size() >= 4 && w[2] == "zorvvsm_export_vdiff" && w[3] == "[" + module + "]")
            return std::stoull(w[0], nullptr, 16);
    }
    return 0;
}

void removeModuleLines(std::string const& name) {
    std::vector<std::string> mods, syms;
    for (auto const& line : readLines(g_dir / "proc/modules")) {
        auto w = words(line);
        if (!w.empty() && w[0] == name) continue;
        mods.push_back(line);
    }
    for (auto const& line : readLines(g_dir / "proc/kallsyms")) {
        auto w = words(line);
        if (w.size() >= 4 && w[3] == "[" + name + "]") continue;
        syms.push_back(line);
    }
    writeLines(g_dir / "proc/modules", mods);
    writeLines(g_dir / "proc/kallsyms", syms);
}

// ---- volumes, sets and tracking -----------------------------------------------------------

struct VolumeRef {
    std::string name;     // sysfs name: loop3, loop3p1
    std::string backing;  // backing file of the loop device
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string key() const { return backing + "|" + std::to_string(offset) + "|" + std::to_string(size); }
};

std::uint64_t readNumber(fs::path const& file) {
    std::string s = readText(file);
    return s.empty() ? 0 : std::stoull(s);
}

// What a device number names; errno when it is no loop-backed volume.
std::optional<VolumeRef> resolve(std::uint32_t major, std::uint32_t minor, int& error) {
    std::error_code ec;
    fs::path sys = fs::canonical("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), ec);
    if (ec) {
        error = ENODEV;
        return std::nullopt;
    }
    VolumeRef ref;
    ref.name = sys.filename().string();
    fs::path disk = sys;
    std::uint64_t start = 0;
    if (fs::exists(sys / "partition")) {
        disk = sys.parent_path();
        start = readNumber(sys / "start") * 512;
    }
    ref.size = readNumber(sys / "size") * 512;
    fs::path loop = disk / "loop";
    if (!fs::exists(loop / "backing_file")) {
        error = EOPNOTSUPP;
        return std::nullopt;
    }
    ref.backing = readText(loop / "backing_file");
    std::string const deleted = " (deleted)";
    if (ref.backing.size() > deleted.size() &&
        ref.backing.compare(ref.backing.size() - deleted.size(), deleted.size(), deleted) == 0) {
        error = EOPNOTSUPP;
        return std::nullopt;
    }
    ref.offset = readNumber(loop / "offset") + start;
    // Only images on a file system that clones (xfs, btrfs) can be snapshotted here.
    struct statfs st {};
    if (::statfs(ref.backing.c_str(), &st) != 0 ||
        (st.f_type != 0x58465342 /* xfs */ && st.f_type != static_cast<decltype(st.f_type)>(0x9123683E) /* btrfs */)) {
        error = EOPNOTSUPP;
        return std::nullopt;
    }
    return ref;
}

struct Entry {
    std::string set;  // hex of the set record
    std::string stage = "added";
    std::string dev;  // "major:minor" of the origin volume
    VolumeRef vol;
    std::string clone = "-";
    std::string snapshot = "-";  // loopN
    // The snapshot device's read counter (sectors) when it was attached: loop devices are
    // shared with whatever else runs here, so only the growth while attached is the backup's.
    std::uint64_t readBase = 0;
    // The client that added the volume, "PID/STARTTIME" ("-" when not known): once it is gone,
    // what its set left is released, as the driver does when its owner's handle closes.
    std::string owner = "-";
};

std::vector<Entry> loadEntries() {
    std::vector<Entry> out;
    for (auto const& line : readLines(state("sets"))) {
        auto f = split(line, '\t');
        if (f.size() < 9) continue;
        Entry e;
        e.set = f[0];
        e.stage = f[1];
        e.dev = f[2];
        e.vol.name = f[3];
        e.vol.backing = f[4];
        e.vol.offset = std::stoull(f[5]);
        e.vol.size = std::stoull(f[6]);
        e.clone = f[7];
        e.snapshot = f[8];
        if (f.size() > 9) e.readBase = std::stoull(f[9]);
        if (f.size() > 10) e.owner = f[10];
        out.push_back(e);
    }
    return out;
}

void saveEntries(std::vector<Entry> const& entries) {
    std::vector<std::string> lines;
    for (auto const& e : entries)
        lines.push_back(e.set + "\t" + e.stage + "\t" + e.dev + "\t" + e.vol.name + "\t" + e.vol.backing + "\t" +
                        std::to_string(e.vol.offset) + "\t" + std::to_string(e.vol.size) + "\t" + e.clone +
                        "\t" + e.snapshot + "\t" + std::to_string(e.readBase) + "\t" + e.owner);
    writeLines(state("sets"), lines);
}

struct Tracking {
    std::string key;
    std::string chain, file;  // 32 hex digits, driver form as received
    std::uint32_t generation = 0;
    std::string baseline = "-";
};

std::vector<Tracking> loadTracking() {
    std::vector<Tracking> out;
    for (auto const& line : readLines(state("tracking"))) {
        auto f = split(line, '\t');
        if (f.size() < 5) continue;
        out.push_back({f[0], f[1], f[2], static_cast<std::uint32_t>(std::stoul(f[3])), f[4]});
    }
    return out;
}

void saveTracking(std::vector<Tracking> const& list) {
    std::vector<std::string> lines;
    for (auto const& t : list)
        lines.push_back(t.key + "\t" + t.chain + "\t" + t.file + "\t" + std::to_string(t.generation) + "\t" +
                        t.baseline);
    writeLines(state("tracking"), lines);
}

bool cloneInUse(std::string const& clone, std::vector<Entry> const& entries,
                std::vector<Tracking> const& tracking) {
    if (clone == "-") return false;
    for (auto const& e : entries)
        if (e.clone == clone) return true;
    for (auto const& t : tracking)
        if (t.baseline == clone) return true;
    return false;
}

void forgetTracking() {
    auto tracking = loadTracking();
    saveTracking({});
    auto entries = loadEntries();
    for (auto const& t : tracking)
        if (!cloneInUse(t.baseline, entries, {})) fs::remove(t.baseline);
}

// ---- loop devices -------------------------------------------------------------------------

std::string attachLoop(std::string const& file, std::uint64_t offset, std::uint64_t size, int& error) {
    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        error = errno;
        return {};
    }
    int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        error = errno;
        ::close(ctl);
        return {};
    }
    std::string name;
    for (int attempt = 0; attempt < 50 && name.empty(); ++attempt) {
        int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            error = errno;
            break;
        }
        std::string node = "/dev/loop" + std::to_string(n);
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            name = "loop" + std::to_string(n);
        } else if (errno != EBUSY) {
            error = errno;
            ::close(fd);
            break;
        }
        ::close(fd);
    }
    ::close(backing);
    ::close(ctl);
    if (name.empty() && error == 0) error = EBUSY;
    return name;
}

// Detaches the loop device only when it still reads the given clone (numbers are reused).
void detachLoop(std::string const& name, std::string const& clone) {
    if (name == "-" || name.empty()) return;
    std::string backing = readText("/sys/block/" + name + "/loop/backing_file");
    if (backing.rfind(clone, 0) != 0) return;
    int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::ioctl(fd, LOOP_CLR_FD) != 0)
        std::cerr << "zorvvsm-standin: detach " << name << ": " << std::strerror(errno) << std::endl;
    ::close(fd);
}

// The device's count of sectors read since the kernel made it (it survives detaching).
std::uint64_t sectorsRead(std::string const& name) {
    auto w = words(readText("/sys/block/" + name + "/stat"));
    return w.size() > 2 ? std::stoull(w[2]) : 0;
}

// Copies [offset, offset + size) of a clone into its own file: shared blocks where the file
// system can share them (whole blocks), copied bytes for the rest.
void keepRange(std::string const& clone, std::uint64_t offset, std::uint64_t size, std::string const& kept) {
    int src = ::open(clone.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (src < 0 || dst < 0) {
        if (src >= 0) ::close(src);
        if (dst >= 0) ::close(dst);
        return;
    }
    std::uint64_t shared = 0;
    if (offset % kUnit == 0) {
        file_clone_range range{};
        range.src_fd = src;
        range.src_offset = offset;
        range.src_length = size / kUnit * kUnit;
        range.dest_offset = 0;
        if (range.src_length > 0 && ::ioctl(dst, FICLONERANGE, &range) == 0) shared = range.src_length;
    }
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = shared; at < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, buffer.size()));
        ssize_t got = ::pread(src, buffer.data(), n, static_cast<off_t>(offset + at));
        if (got <= 0 || ::pwrite(dst, buffer.data(), static_cast<std::size_t>(got), static_cast<off_t>(at)) != got) break;
        at += static_cast<std::uint64_t>(got);
    }
    if (::ftruncate(dst, static_cast<off_t>(size)) != 0) std::cerr << "zorvvsm-standin: truncate " << kept << std::endl;
    ::close(src);
    ::close(dst);
}

// Releases one entry's snapshot: the bytes read from it while it was attached, the loop device,
// the clone unless it is a baseline, still shared, or to be kept.
void release(Entry const& e, std::vector<Entry> const& remaining) {
    if (e.snapshot == "-") return;
    std::uint64_t const now = sectorsRead(e.snapshot);
    std::uint64_t const sectors = now >= e.readBase ? now - e.readBase : now;
    appendLine(state("reads"), e.dev + " " + e.snapshot + " " + std::to_string(sectors * 512));
    detachLoop(e.snapshot, e.clone);
    auto tracking = loadTracking();
    if (controls()["keep-clones"] == "on") {
        // The volume's bytes as the snapshot showed them, beside the clone.
        std::string kept = e.clone + "." + e.snapshot + "." + std::to_string(::time(nullptr)) + ".kept";
        keepRange(e.clone, e.vol.offset, e.vol.size, kept);
        appendLine(state("kept"), e.snapshot + " " + kept);
    }
    if (!cloneInUse(e.clone, remaining, tracking)) {
        fs::remove(e.clone);
        for (auto it = g_runCache.begin(); it != g_runCache.end();)
            it = it->first.rfind(e.clone + "|", 0) == 0 || it->first.find("|" + e.clone + "|") != std::string::npos
                     ? g_runCache.erase(it)
                     : std::next(it);
    }
}

void cleanupAll() {
    auto entries = loadEntries();
    saveEntries({});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::vector<Entry> rest(entries.begin() + static_cast<long>(i) + 1, entries.end());
        release(entries[i], rest);
        if (entries[i].snapshot == "-" && entries[i].clone != "-" && !cloneInUse(entries[i].clone, rest, loadTracking()))
            fs::remove(entries[i].clone);
    }
}

// ---- change runs --------------------------------------------------------------------------

struct Extent {
    std::uint64_t logical, physical, length;
    bool unwritten;
};

std::optional<std::vector<Extent>> mapping(std::string const& file, std::uint64_t offset, std::uint64_t size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<Extent> out;
    constexpr unsigned kBatch = 512;
    std::vector<char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    std::uint64_t pos = offset, end = offset + size;
    bool last = false;
    while (!last && pos < end) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* fm = reinterpret_cast<fiemap*>(buffer.data());
        fm->fm_start = pos;
        fm->fm_length = end - pos;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (fm->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
            auto const& x = fm->fm_extents[i];
            out.push_back({x.fe_logical, x.fe_physical, x.fe_length, (x.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0});
            if (x.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            pos = x.fe_logical + x.fe_length;
        }
    }
    ::close(fd);
    return out;
}

// Units whose mapping differs between baseline and snapshot clone; all of them without one.
// The runs stay in the cache until their clone goes, so the pointer serves the whole request.
std::vector<Run> const* changeRuns(Entry const& e, std::string const& baseline) {
    std::uint64_t units = (e.vol.size + kUnit - 1) / kUnit;
    std::string cacheKey = e.clone + "|" + baseline + "|" + std::to_string(e.vol.offset) + "|" + std::to_string(e.vol.size);
    if (auto it = g_runCache.find(cacheKey); it != g_runCache.end()) return &it->second;
    if (baseline == "-") return &(g_runCache[cacheKey] = std::vector<Run>{{0, units, true}});
    auto a = mapping(baseline, e.vol.offset, e.vol.size);
    auto b = mapping(e.clone, e.vol.offset, e.vol.size);
    if (!a || !b) return nullptr;
    std::uint64_t begin = e.vol.offset, end = e.vol.offset + e.vol.size;
    std::set<std::uint64_t> cuts{begin, end};
    for (auto const* list : {&*a, &*b})
        for (auto const& x : *list) {
            if (x.logical > begin && x.logical < end) cuts.insert(x.logical);
            if (x.logical + x.length > begin && x.logical + x.length < end) cuts.insert(x.logical + x.length);
        }
    std::vector<std::uint8_t> changed(units, 0);
    auto find = [](std::vector<Extent> const& list, std::size_t& i, std::uint64_t pos) -> Extent const* {
        while (i < list.size() && list[i].logical + list[i].length <= pos) ++i;
        if (i < list.size() && list[i].logical <= pos) return &list[i];
        return nullptr;
    };
    std::size_t ia = 0, ib = 0;
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
        std::uint64_t from = *it, to = *std::next(it);
        Extent const* xa = find(*a, ia, from);
        Extent const* xb = find(*b, ib, from);
        bool same;
        if (!xa || !xb) same = !xa && !xb;
        else same = xa->physical + (from - xa->logical) == xb->physical + (from - xb->logical) &&
                    xa->unwritten == xb->unwritten;
        if (same) continue;
        for (std::uint64_t u = (from - begin) / kUnit; u <= (to - begin - 1) / kUnit && u < units; ++u) changed[u] = 1;
    }
    std::vector<Run> runs;
    for (std::uint64_t u = 0; u < units; ++u) {
        if (!runs.empty() && runs.back().changed == (changed[u] != 0) && runs.back().count < 0xFFFFFFFFu)
            ++runs.back().count;
        else
            runs.push_back({u, 1, changed[u] != 0});
    }
    return &(g_runCache[cacheKey] = std::move(runs));
}

// ---- requests -----------------------------------------------------------------------------

template <typename T>
T get(std::vector<std::uint8_t> const& r, std::size_t at) {
    T v{};
    if (at + sizeof(T) <= r.size()) std::memcpy(&v, r.data() + at, sizeof(T));
    return v;
}

template <typename T>
void put(std::vector<std::uint8_t>& r, std::size_t at, T v) {
    if (at + sizeof(T) <= r.size()) std::memcpy(r.data() + at, &v, sizeof(T));
}

std::string devKey(std::vector<std::uint8_t> const& r) {
    return std::to_string(get<std::uint32_t>(r, 0)) + ":" + std::to_string(get<std::uint32_t>(r, 4));
}

std::optional<Entry> snapshotEntry(std::string const& dev, std::vector<Entry> const& entries) {
    for (auto const& e : entries) {
        if (e.snapshot == "-") continue;
        struct stat st {};
        if (::stat(("/dev/" + e.snapshot).c_str(), &st) == 0 &&
            std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)) == dev)
            return e;
    }
    return std::nullopt;
}

Tracking* findTracking(std::vector<Tracking>& list, std::string const& key) {
    for (auto& t : list)
        if (t.key == key) return &t;
    return nullptr;
}

// The tracking key of a device: the origin behind a snapshot device, or the volume itself.
std::optional<std::string> trackingKey(std::vector<std::uint8_t> const& r, int& error) {
    auto entries = loadEntries();
    if (auto e = snapshotEntry(devKey(r), entries)) return e->vol.key();
    auto vol = resolve(get<std::uint32_t>(r, 0), get<std::uint32_t>(r, 4), error);
    if (!vol) return std::nullopt;
    return vol->key();
}

std::pair<std::uint32_t, std::uint32_t> versionNumbers(std::string const& version) {
    auto parts = split(version, '.');
    auto num = [&](std::size_t i) -> std::uint32_t {
        if (i >= parts.size()) return 0;
        try {
            return static_cast<std::uint32_t>(std::stoul(parts[i]));
        } catch (...) {
            return 0;
        }
    };
    return {num(0), num(1)};
}

// The connection of the request being handled; who is on its other end is asked only by the
// requests that record it (a change scan makes thousands of requests that never do).
int g_connection = -1;

// A process's start time (clock ticks after boot), which tells it from a later one of the same
// id; empty when the process is gone or only a zombie.
std::string processStart(std::string const& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state (field 3) ... start time (field 22).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
    return fields[19];
}

std::string clientOf(int connection) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return "-";
    auto const pid = std::to_string(peer.pid);
    auto const start = processStart(pid);
    return start.empty() ? "-" : pid + "/" + start;
}

// Owners known alive, each with a pidfd that becomes readable once its process has ended: the
// check made before every request is then one poll, not a read of the process's stat file.
std::map<std::string, int> g_owners;

bool ownerGone(std::string const& owner) {
    if (owner == "-") return false;
    auto slash = owner.find('/');
    if (slash == std::string::npos) return false;
    if (auto known = g_owners.find(owner); known != g_owners.end()) {
        pollfd ended{known->second, POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) return false;
        ::close(known->second);
        g_owners.erase(known);
        return true;
    }
    auto const pid = owner.substr(0, slash);
    // Opened before the start time is compared, so that the descriptor names the process that
    // was compared, never a later one under the same id.
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(std::stol(pid)), 0));
    bool const gone = processStart(pid) != owner.substr(slash + 1);
    if (fd >= 0 && !gone) g_owners[owner] = fd;
    else if (fd >= 0) ::close(fd);
    return gone;
}

// Releases every entry whose client has gone (killed in the middle of a backup): its snapshots
// detached, its clones removed, as a closed handle of the driver would.
void releaseOrphans() {
    auto entries = loadEntries();
    std::vector<Entry> rest, gone;
    for (auto const& e : entries) (ownerGone(e.owner) ? gone : rest).push_back(e);
    // Owners that hold nothing any more need no watching.
    for (auto it = g_owners.begin(); it != g_owners.end();) {
        bool const holds = std::any_of(rest.begin(), rest.end(), [&](Entry const& e) { return e.owner == it->first; });
        if (holds) {
            ++it;
        } else {
            ::close(it->second);
            it = g_owners.erase(it);
        }
    }
    if (gone.empty()) return;
    saveEntries(rest);
    for (auto const& e : gone) {
        release(e, rest);
        if (e.snapshot == "-" && e.clone != "-" && !cloneInUse(e.clone, rest, loadTracking())) fs::remove(e.clone);
    }
}

int addVolume(std::vector<std::uint8_t>& r) {
    auto entries = loadEntries();
    std::string dev = devKey(r);
    if (snapshotEntry(dev, entries)) return EOPNOTSUPP;
    for (auto const& e : entries)
        if (e.dev == dev) return EBUSY;
    int error = 0;
    auto vol = resolve(get<std::uint32_t>(r, 0), get<std::uint32_t>(r, 4), error);
    if (!vol) return error;
    // The copy-on-write device is recorded; clones take its place here.
    appendLine(state("cow"), dev + " " + std::to_string(get<std::uint32_t>(r, 8)) + ":" +
                                 std::to_string(get<std::uint32_t>(r, 12)));
    Entry e;
    e.set = hex(r.data() + 32, 16);
    e.dev = dev;
    e.vol = *vol;
    e.owner = g_connection >= 0 ? clientOf(g_connection) : "-";
    entries.push_back(e);
    saveEntries(entries);
    return 0;
}

// Where the file system on device "major:minor" is mounted. The mount table's own device
// numbers are used, not a stat of the device path it names: a path in the table can name
// another device by now (loop numbers are reused by other users of the machine).
std::vector<std::string> mountPointsOf(std::string const& dev) {
    std::vector<std::string> out;
    for (auto const& line : readLines("/proc/self/mountinfo")) {
        // mount id, parent id, major:minor, root, mount point, ...
        auto w = words(line);
        if (w.size() < 5 || w[2] != dev) continue;
        out.push_back(w[4]);
    }
    return out;
}

int snapSet(std::vector<std::uint8_t>& r) {
    std::string set = hex(r.data(), 16);
    auto entries = loadEntries();
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].set == set && entries[i].stage == "added") members.push_back(i);
    if (members.empty()) return 0;

    // One instant: freeze every mounted file system once, flush, clone, thaw on every path.
    std::vector<int> frozen;
    std::set<std::string> points;
    int error = 0;
    // One mount point per file system: a second FIFREEZE of the same one would fail.
    for (auto i : members) {
        auto found = mountPointsOf(entries[i].dev);
        if (!found.empty()) points.insert(found.front());
    }
    for (auto const& p : points) {
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::ioctl(fd, FIFREEZE, 0) != 0) {
            error = errno;
            if (fd >= 0) ::close(fd);
            break;
        }
        frozen.push_back(fd);
    }
    std::map<std::string, std::string> clones;  // backing file to clone
    if (error == 0) {
        for (auto i : members) {
            int fd = ::open(("/dev/" + entries[i].vol.name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
        for (auto i : members) {
            std::string const& backing = entries[i].vol.backing;
            if (clones.count(backing)) continue;
            fs::path b(backing);
            fs::path dir = b.parent_path() / ".zorvvsm";
            std::error_code ec;
            fs::create_directories(dir, ec);
            std::string clone = (dir / (b.filename().string() + "." + set + ".clone")).string();
            int src = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
            int dst = ::open(clone.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool ok = src >= 0 && dst >= 0 && ::ioctl(dst, FICLONE, src) == 0;
            if (!ok) error = errno ? errno : EIO;
            if (src >= 0) ::close(src);
            if (dst >= 0) ::close(dst);
            if (!ok) {
                fs::remove(clone, ec);
                break;
            }
            clones[backing] = clone;
        }
    }
    for (int fd : frozen) {
        ::ioctl(fd, FITHAW, 0);
        ::close(fd);
    }
    if (error == 0) {
        for (auto i : members) {
            auto& e = entries[i];
            e.clone = clones[e.vol.backing];
            e.snapshot = attachLoop(e.clone, e.vol.offset, e.vol.size, error);
            if (e.snapshot.empty()) {
                e.snapshot = "-";
                break;
            }
            e.readBase = sectorsRead(e.snapshot);
            e.stage = "snapped";
        }
    }
    if (error != 0) {
        for (auto i : members) {
            detachLoop(entries[i].snapshot, entries[i].clone);
            entries[i].snapshot = "-";
            entries[i].stage = "added";
            entries[i].clone = "-";
        }
        auto tracking = loadTracking();
        for (auto const& [backing, clone] : clones)
            if (!cloneInUse(clone, entries, tracking)) fs::remove(clone);
    }
    saveEntries(entries);
    return error;
}

int unsnapSet(std::vector<std::uint8_t>& r) {
    std::string set = hex(r.data(), 16);
    auto entries = loadEntries();
    std::vector<Entry> rest, gone;
    for (auto const& e : entries) (e.set == set ? gone : rest).push_back(e);
    saveEntries(rest);
    for (auto const& e : gone) release(e, rest);
    // Releasing an unknown or released set is no error: every owner may release once more.
    return 0;
}

int unsnapVolume(std::vector<std::uint8_t>& r) {
    std::string dev = devKey(r);
    auto entries = loadEntries();
    std::vector<Entry> rest, gone;
    for (auto const& e : entries) (e.dev == dev ? gone : rest).push_back(e);
    if (gone.empty()) return ENOENT;
    saveEntries(rest);
    for (auto const& e : gone) release(e, rest);
    return 0;
}

int enableChange(std::vector<std::uint8_t>& r) {
    int error = 0;
    auto vol = resolve(get<std::uint32_t>(r, 0), get<std::uint32_t>(r, 4), error);
    if (!vol) return error;
    auto list = loadTracking();
    if (findTracking(list, vol->key())) return EEXIST;
    list.push_back({vol->key(), hex(r.data() + 8, 16), std::string(32, '0'), 0, "-"});
    saveTracking(list);
    return 0;
}

int changeInfo(std::vector<std::uint8_t>& r) {
    int error = 0;
    auto vol = resolve(get<std::uint32_t>(r, 0), get<std::uint32_t>(r, 4), error);
    if (!vol) return error;
    auto list = loadTracking();
    put<std::uint32_t>(r, 12, kUnit);
    put<std::uint64_t>(r, 24, (vol->size + kUnit - 1) / kUnit);
    if (auto* t = findTracking(list, vol->key())) {
        r[8] = 1;
        unhex(t->chain, r.data() + 32, 16);
        unhex(t->file, r.data() + 48, 16);
        put<std::uint32_t>(r, 64, t->generation);
    }
    return 0;
}

int resetChange(std::vector<std::uint8_t>& r) {
    std::uint32_t mode = get<std::uint32_t>(r, 8);
    auto entries = loadEntries();
    auto list = loadTracking();
    if (mode == 0) {
        auto e = snapshotEntry(devKey(r), entries);
        if (!e) return EINVAL;
        Tracking* t = findTracking(list, e->vol.key());
        if (!t) return ENOENT;
        std::string old = t->baseline;
        t->baseline = e->clone;
        saveTracking(list);
        if (old != e->clone && !cloneInUse(old, entries, list)) fs::remove(old);
        return 0;
    }
    if (mode == 2) {
        int error = 0;
        auto key = trackingKey(r, error);
        if (!key) return error;
        Tracking* t = findTracking(list, *key);
        if (!t) {
            list.push_back({*key, "", "", 0, "-"});
            t = &list.back();
        }
        t->chain = hex(r.data() + 12, 16);
        t->file = hex(r.data() + 28, 16);
        t->generation = get<std::uint32_t>(r, 44);
        saveTracking(list);
        return 0;
    }
    return EINVAL;
}

int setFileGuid(std::vector<std::uint8_t>& r) {
    int error = 0;
    auto key = trackingKey(r, error);
    if (!key) return error;
    auto list = loadTracking();
    Tracking* t = findTracking(list, *key);
    if (!t) return ENOENT;
    t->file = hex(r.data() + 8, 16);
    saveTracking(list);
    return 0;
}

int changeRanges(std::vector<std::uint8_t>& r, std::vector<Fault> const& fired) {
    auto entries = loadEntries();
    auto e = snapshotEntry(devKey(r), entries);
    if (!e) return EINVAL;
    auto list = loadTracking();
    Tracking* t = findTracking(list, e->vol.key());
    if (!t) return ENOENT;
    auto const* runs = changeRuns(*e, t->baseline);
    if (!runs) return EIO;
    std::uint64_t start = get<std::uint64_t>(r, 8);
    std::uint64_t count = 0;
    bool changed = false;
    // The runs are in order and adjoin: the last one starting at or before `start`.
    auto after = std::upper_bound(runs->begin(), runs->end(), start,
                                  [](std::uint64_t at, Run const& run) { return at < run.start; });
    if (after != runs->begin()) {
        auto const& run = *std::prev(after);
        if (start < run.start + run.count) {
            count = run.start + run.count - start;
            changed = run.changed;
        }
    }
    for (auto const& f : fired) {
        if (f.kind == "empty-run") count = 0;
        if (f.kind == "overlong-run") count += 1000;
    }
    put<std::uint32_t>(r, 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu)));
    r[20] = changed ? 1 : 0;
    return 0;
}

int snapshotName(std::vector<std::uint8_t>& r) {
    std::string dev = devKey(r);
    for (auto const& e : loadEntries())
        if (e.dev == dev && e.snapshot != "-") {
            std::size_t capacity = std::min<std::size_t>(get<std::uint32_t>(r, 8), 32);
            for (std::size_t i = 0; i < capacity && i < e.snapshot.size(); ++i)
                r[12 + i] = static_cast<std::uint8_t>(e.snapshot[i]);
            return 0;
        }
    return ENOENT;
}

int driverInfo(std::vector<std::uint8_t>& r) {
    std::map<std::string, std::string> info;
    for (auto const& line : readLines(state("driver"))) {
        auto pos = line.find('=');
        if (pos != std::string::npos) info[line.substr(0, pos)] = line.substr(pos + 1);
    }
    std::string strings = "version=" + info["version"] + std::string(1, '\0') + "vermagic=" +
                          info["vermagic"] + std::string(1, '\0');
    std::uint32_t needed = static_cast<std::uint32_t>(28 + strings.size());
    if (r.size() < needed) {
        put<std::uint32_t>(r, 0, needed);
        return 0;
    }
    auto [major, minor] = versionNumbers(info["version"]);
    put<std::uint32_t>(r, 4, 0);
    put<std::uint32_t>(r, 8, static_cast<std::uint32_t>(strings.size()));
    put<std::uint32_t>(r, 12, major);
    put<std::uint32_t>(r, 16, minor);
    std::memcpy(r.data() + 28, strings.data(), strings.size());
    return 0;
}

int handle(std::uint32_t request, std::vector<std::uint8_t>& record, std::vector<Fault> const& fired) {
    for (auto const& f : fired)
        if (f.kind == "refuse") return f.error;
    switch (request) {
    case 0xC040CCB0u: return addVolume(record);
    case 0xC010CCB1u: return snapSet(record);
    case 0xC010CCB5u: return unsnapSet(record);
    case 0x4008CCA1u: return unsnapVolume(record);
    case 0x4018CCC0u: return enableChange(record);
    case 0xC040CCC9u: return changeInfo(record);
    case 0x4030CCC2u: return resetChange(record);
    case 0x4018CCCAu: return setFileGuid(record);
    case 0xC018CCC4u: return changeRanges(record, fired);
    case 0xC02CCCD1u: return snapshotName(record);
    case 0xC008CCD5u: return driverInfo(record);
    default: return ENOTTY;
    }
}

bool readAll(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t got = ::read(fd, c, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        c += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void writeAll(int fd, void const* p, std::size_t n) {
    auto const* c = static_cast<char const*>(p);
    while (n > 0) {
        ssize_t put = ::write(fd, c, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        c += put;
        n -= static_cast<std::size_t>(put);
    }
}

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

int serve() {
    keepStateLockOpen();
    {
        StateLock lock;
        cleanupAll();
    }
    fs::path socketPath = g_dir / "dev/zorvvsmctl";
    fs::create_directories(socketPath.parent_path());
    fs::remove(socketPath);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof(addr.sun_path)) {
        std::cerr << "zorvvsm-standin: socket path too long" << std::endl;
        return 1;
    }
    std::strcpy(addr.sun_path, socketPath.c_str());
    ::umask(077);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 64) != 0) {
        std::cerr << "zorvvsm-standin: bind: " << std::strerror(errno) << std::endl;
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    g_lines.watch({g_dir / "state", g_dir / "proc"});
    // The listener does not block: right after a reply the next request is looked for a
    // little while before sleeping, since a scan's next request follows within microseconds
    // and waking from a sleep costs more than the request itself on a busy machine.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    auto lookUntil = std::chrono::steady_clock::time_point{};
    while (!g_stop) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN && std::chrono::steady_clock::now() < lookUntil) continue;
            // Woken at least once a second to look for clients that went away.
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 1000) <= 0) {
                StateLock lock;
                g_lines.refresh();
                releaseOrphans();
            }
            continue;
        }
        // A client that connects and then says nothing (or reads nothing) holds the stand-in
        // up for every other one no longer than this.
        timeval timeout{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::uint32_t header[2] = {0, 0};
        if (!readAll(c, header, sizeof(header)) || header[1] > (1u << 20)) {
            ::close(c);
            continue;
        }
        std::vector<std::uint8_t> record(header[1]);
        if (!readAll(c, record.data(), record.size())) {
            ::close(c);
            continue;
        }
        std::int32_t openError = 0, ioctlError = 0;
        {
            StateLock lock;
            g_lines.refresh();
            releaseOrphans();
            g_connection = c;
            auto fired = firingFaults(header[0]);
            for (auto const& f : fired)
                if (f.kind == "die") ::_exit(3);
            if (!moduleLoaded("zorvvsm")) {
                openError = ENODEV;
            } else {
                try {
                    ioctlError = handle(header[0], record, fired);
                } catch (std::exception const& e) {
                    std::cerr << "zorvvsm-standin: request " << std::hex << header[0] << std::dec << ": "
                              << e.what() << std::endl;
                    ioctlError = EIO;
                }
                g_connection = -1;
            }
        }
        // The whole reply in one write, so that the caller wakes once for it.
        std::uint32_t length = static_cast<std::uint32_t>(record.size());
        std::vector<std::uint8_t> reply(sizeof(openError));
        std::memcpy(reply.data(), &openError, sizeof(openError));
        if (openError == 0) {
            reply.resize(sizeof(openError) + sizeof(ioctlError) + sizeof(length) + record.size());
            std::memcpy(reply.data() + 4, &ioctlError, sizeof(ioctlError));
            std::memcpy(reply.data() + 8, &length, sizeof(length));
            std::memcpy(reply.data() + 12, record.data(), record.size());
        }
        writeAll(c, reply.data(), reply.size());
        ::close(c);
        lookUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    }
    fs::remove(socketPath);
    return 0;
}

// ---- the fake module programs -------------------------------------------------------------

std::optional<fs::path> moduleFile(std::string const& name) {
    for (char const* folder : {"extra", "weak-updates", "weak-modules"}) {
        fs::path p = g_dir / "lib/modules" / release() / folder / "zorvvsm" / (name + ".ko");
        if (fs::exists(p)) return p;
    }
    return std::nullopt;
}

// The NUL-separated entries of a module file's .modinfo section.
std::map<std::string, std::string> modinfo(fs::path const& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t at) -> std::uint64_t {
        std::uint16_t v = 0;
        if (at + 2 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    auto u32 = [&](std::size_t at) -> std::uint64_t {
        std::uint32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u64 = [&](std::size_t at) -> std::uint64_t {
        std::uint64_t v = 0;
        if (at + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    if (bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return out;
    std::uint64_t shoff = u64(40), shnum = u16(60), shstrndx = u16(62);
    if (shoff >= bytes.size() || shstrndx >= shnum) return out;
    std::uint64_t strtab = u64(shoff + 64 * shstrndx + 24);
    for (std::uint64_t i = 0; i < shnum; ++i) {
        std::size_t h = shoff + 64 * i;
        std::size_t nameAt = strtab + u32(h);
        if (nameAt >= bytes.size() || std::strcmp(bytes.c_str() + nameAt, ".modinfo") != 0) continue;
        std::uint64_t off = u64(h + 24), size = u64(h + 32);
        if (off > bytes.size() || size > bytes.size() - off) return out;
        for (auto const& entry : split(bytes.substr(off, size), '\0')) {
            auto pos = entry.find('=');
            if (pos != std::string::npos) out[entry.substr(0, pos)] = entry.substr(pos + 1);
        }
        break;
    }
    return out;
}

std::string hexAddress(std::uint64_t v) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(v));
    return buffer;
}

int fakeModprobe(std::vector<std::string> const& args) {
    if (args.empty()) return 1;
    std::string name = args[0];
    std::uint64_t param = 0;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i].rfind("export_addr=", 0) == 0) param = std::stoull(args[i].substr(12), nullptr, 16);
    auto c = controls();
    if (c["modprobe-fails"] == name) {
        std::cerr << "modprobe: ERROR: could not insert '" << name << "': Invalid argument" << std::endl;
        return 1;
    }
    auto file = moduleFile(name);
    if (!file) {
        std::cerr << "modprobe: FATAL: Module " << name << " not found in directory " << (g_dir / "lib/modules" / release()).string() << std::endl;
        return 1;
    }
    if (moduleLoaded(name)) return 0;
    long loads = std::stol("0" + readText(state("loads"))) + 1;
    writeLines(state("loads"), {std::to_string(loads)});
    std::uint64_t base = (name == "zorvvsm" ? 0xffffffffc0a00000ull : 0xffffffffc0b00000ull) +
                         static_cast<std::uint64_t>(loads) * 0x10000;
    appendLine(g_dir / "proc/modules", name + " 24576 0 - Live 0x" + hexAddress(base));
    bool exports = c["export"] != "off";
    std::uint64_t symbol = exports ? base + 0x1230 : 0;
    appendLine(g_dir / "proc/kallsyms", hexAddress(symbol) + " T zorvvsm_export_vdiff\t[" + name + "]");

    if (name == "zorvvsm_upgrade") {
        // It holds the driver's state only when given the running driver's own export.
        bool holds = param != 0 && moduleLoaded("zorvvsm") && param == exportAddress("zorvvsm");
        writeLines(state("upgrade"), {holds ? "holds" : "empty"});
        return 0;
    }
    if (name == "zorvvsm") {
        auto info = modinfo(*file);
        std::string vermagic = info["vermagic"];
        // Module files made for "whatever kernel runs" say RELEASE.
        if (vermagic.rfind("RELEASE", 0) == 0) vermagic = release() + vermagic.substr(7);
        writeLines(state("driver"), {"version=" + info["version"], "vermagic=" + vermagic});
        bool moved = param != 0 && moduleLoaded("zorvvsm_upgrade") && param == exportAddress("zorvvsm_upgrade") &&
                     readText(state("upgrade")) == "holds";
        if (moved) writeLines(state("upgrade"), {"empty"});
        else forgetTracking();
    }
    return 0;
}

int fakeRmmod(std::vector<std::string> const& args) {
    if (args.empty()) return 1;
    std::string name = args[0];
    if (!moduleLoaded(name)) {
        std::cerr << "rmmod: ERROR: Module " << name << " is not currently loaded" << std::endl;
        return 1;
    }
    if (name == "zorvvsm") {
        bool busy = controls()["rmmod-fails"] == "on";
        for (auto const& e : loadEntries()) busy = busy || e.snapshot != "-";
        if (busy) {
            std::cerr << "rmmod: ERROR: Module zorvvsm is in use" << std::endl;
            return 1;
        }
    }
    removeModuleLines(name);
    if (name == "zorvvsm" && readText(state("upgrade")) != "holds") forgetTracking();
    return 0;
}

int control(std::vector<std::string> const& args) {
    if (args.empty()) return 2;
    std::string const& what = args[0];
    if (what == "forget") {
        forgetTracking();
    } else if ((what == "keep-clones" || what == "rmmod-fails" || what == "export" || what == "modprobe-fails") &&
               args.size() == 2) {
        setControl(what, args[1]);
    } else if (what == "fault" && args.size() >= 2) {
        auto list = faults();
        if (args[1] == "clear") {
            list.clear();
        } else if (args.size() >= 3) {
            Fault f;
            f.kind = args[1];
            f.remaining = std::stol(args[2]);
            if (f.kind == "refuse") {
                if (args.size() < 4) return 2;
                f.error = std::stoi(args[3]);
                if (args.size() >= 5) f.request = static_cast<std::uint32_t>(std::stoul(args[4], nullptr, 0));
            } else if (f.kind != "empty-run" && f.kind != "overlong-run" && f.kind != "die") {
                return 2;
            }
            list.push_back(f);
        } else {
            return 2;
        }
        saveFaults(list);
    } else {
        std::cerr << "zorvvsm-standin: unknown control " << what << std::endl;
        return 2;
    }
    return 0;
}

int makeModinfo(std::vector<std::string> const& args) {
    if (args.empty()) return 2;
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << '\0';
    return out ? 0 : 1;
}

// An ELF note: name size, descriptor size, type 1, the name with its NUL padded to 4, the
// descriptor.
int makeNote(std::vector<std::string> const& args) {
    if (args.size() < 3) return 2;
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    std::uint32_t words[3] = {static_cast<std::uint32_t>(args[1].size() + 1),
                              static_cast<std::uint32_t>(args[2].size()), 1};
    out.write(reinterpret_cast<char const*>(words), sizeof(words));
    std::string name = args[1] + std::string(1, '\0');
    while (name.size() % 4) name += '\0';
    out << name << args[2];
    return out ? 0 : 1;
}

int usage() {
    std::cerr << "usage: zorvvsm-standin serve|cleanup|control DIR [ARGS...] | make-modinfo OUT KEY=VALUE..."
              << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    fs::path self(argv[0]);
    std::string program = self.filename().string();
    try {
        if (program == "modprobe" || program == "rmmod") {
            g_dir = self.parent_path().parent_path();
            StateLock lock;
            std::string line = program;
            for (auto const& a : args) line += " " + a;
            appendLine(g_dir / "fake.log", line);
            return program == "modprobe" ? fakeModprobe(args) : fakeRmmod(args);
        }
        if (args.empty()) return usage();
        if (args[0] == "make-modinfo") return makeModinfo({args.begin() + 1, args.end()});
        if (args[0] == "make-note") return makeNote({args.begin() + 1, args.end()});
        if (args.size() < 2) return usage();
        g_dir = args[1];
        fs::create_directories(g_dir / "state");
        if (args[0] == "serve") return serve();
        StateLock lock;
        if (args[0] == "cleanup") {
            cleanupAll();
            return 0;
        }
        if (args[0] == "control") return control({args.begin() + 2, args.end()});
        return usage();
    } catch (std::exception const& e) {
        std::cerr << "zorvvsm-standin: " << e.what() << std::endl;
        return 1;
    }
}
