// mountvfs: the backups an agent keeps, mounted read-only through FUSE 2. The tree is the
// agent's browse tree (datastores, machines, recovery points, images); an image is mounted in
// that tree on its first use, so that its file system, or its partitions as directories,
// appear below it.
//
// The agent is reached before the program daemonizes: a failure to reach it is one line on
// standard error and a non-zero exit, never a mount that comes and goes. Once mounted, the
// mount stays until it is unmounted: the tree is answered from memory, and a read of what was
// not read before waits for an agent that went away (a restart) up to the retry window, then
// fails with EIO while the agent is away, or stopped while it keeps the connection (or a
// program in its place gives answers that are not its data). Nothing of a failed read or mount
// is kept but the failure, until the agent answers: once the agent is back, the same mount
// reads right.

#define FUSE_USE_VERSION 26

#include <fuse.h>
#include <fuse/fuse_opt.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/compute/detail/lru_cache.hpp>
#include <nlohmann/json.hpp>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "client/storagenode/storagenodeclient.h"
#include "client/storage/streambase.h"
#include "errors.pb.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/startuperror.h"
#include "vfs/cache.h"
#include "vfs/image/image.h"
#include "vfs/errors.h"
#include "vfs/image/repository.h"
#include "vfs/vfs.h"

namespace {

struct Config {
    char* address = nullptr;
};

Config g_config;

// One open file and the lock that keeps two reads of the same handle apart; reads of
// different handles run side by side.
struct OpenFile {
    explicit OpenFile(vfs::File f) : file(std::move(f)) {}
    vfs::File file;
    std::mutex mutex;
    // Each read takes a ticket before it waits for the handle. A read that failed after its
    // retries fails the reads that were already queued behind it at once, instead of each
    // waiting out the retries again; a read that comes later tries the agent again, so the
    // handle reads right once the agent is back. (Reads of other handles of the same image
    // that were under way when it failed fail with it in the image itself.)
    std::uint64_t nextTicket = 0;
    std::uint64_t failedBefore = 0;
    std::mutex ticketMutex;
};

// One image of the tree (a block file there) and what its first use found. Its lock keeps the
// reads of its file systems' names (which go to the agent for what is not cached) one at a
// time, and apart from the other images: a name below one image never waits for another.
struct ImageSlot {
    enum State : int { untried, fileSystem, none };

    // Held for the first use and for every name read below the image.
    std::mutex mutex;
    // Written under the mutex; once fileSystem or none it stays, so readers that only need to
    // know it look without the lock.
    std::atomic<int> state{untried};
    // First uses that failed: a user who waited for one takes its failure instead of trying
    // again (each try waits as long on an agent that does not answer).
    std::atomic<std::uint64_t> failures{0};
    // The image's file system, set before state becomes fileSystem; its partitions mount in
    // it. Used under the mutex.
    std::optional<vfs::FileSystem> fs;
    // Partitions (paths inside the image) tried, each with whether it holds a file system the
    // mount knows; one that could not be read is not kept. Under the mutex.
    std::map<std::string, bool> mounted;
};

// Guards the status cache, the image slots, the handle table and the counter. It is never
// held while the agent is asked for anything: what the mount holds answers while one image's
// first use waits for the agent.
std::mutex g_mutex;
// The agent's tree, fetched at the start and never changed after: read without a lock.
std::optional<vfs::FileSystem> g_repo;
boost::compute::detail::lru_cache<std::string, vfs::Status> g_statusCache(16768);
std::map<std::uint64_t, std::shared_ptr<OpenFile>> g_files;
std::uint64_t g_nextFD = 0;
// The tree's images by path, each made on its first use.
std::map<std::string, std::shared_ptr<ImageSlot>> g_images;
// The write end of the pipe to the parent that waits, while this process daemonizes, for the
// mount to be up; -1 in the foreground.
int g_readyPipe = -1;

// The option templates of FUSE's parser, each storing into g_config.address.
fuse_opt const g_options[] = {
    {"-a %s", offsetof(Config, address), 0},
    {"-a=%s", offsetof(Config, address), 0},
    {"--address %s", offsetof(Config, address), 0},
    {"--address=%s", offsetof(Config, address), 0},
    FUSE_OPT_END,
};

// What a failed handler answers: a path the tree or an image's file system does not hold is
// ENOENT (ENOTDIR), anything else (the agent gone, a stream that broke) is EIO, so that a
// reader never takes a lost agent for a missing file.
int errorOf(zorv::Error const& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return -ENOENT;
    if (error.code() == std::errc::not_a_directory) return -ENOTDIR;
    return -EIO;
}

int currentError() {
    try {
        throw;
    } catch (zorv::Error const& e) {
        return errorOf(e);
    } catch (std::filesystem::filesystem_error const& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return -ENOENT;
        return -EIO;
    } catch (...) {
        return -EIO;
    }
}

// An error for a log line: its text, code and details, without the backtrace, which says
// nothing of an agent away and made each failed read a screenful.
std::string described(zorv::Error const& error) {
    auto json = error.to_json();
    json.erase("backtrace");
    return json.dump();
}

// The failures logged, by path and error code, each with the outage count then: reads that fail
// again and again while the agent is away (the kernel's read again, a user's loop) log once per
// file and outage, not once each.
std::mutex g_loggedMutex;
std::map<std::tuple<std::string, std::string, int>, std::uint64_t> g_logged;
constexpr std::size_t kLoggedPaths = 4096;

bool firstFailure(std::string const& path, zorv::Error const& error) {
    std::uint64_t const outage = vfs::image::outagesBegun();
    std::lock_guard lock(g_loggedMutex);
    // Bounded: past it, a file is named again, once.
    if (g_logged.size() >= kLoggedPaths) g_logged.clear();
    auto [at, added] =
        g_logged.try_emplace({path, error.code().category().name(), error.code().value()}, outage);
    if (added) return true;
    if (at->second == outage) return false;
    at->second = outage;
    return true;
}

std::int64_t seconds(std::optional<vfs::Time> const& time) {
    if (!time) return 0;
    auto const sys = std::chrono::file_clock::to_sys(*time);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

void fill(struct stat* st, vfs::Status const& status) {
    std::memset(st, 0, sizeof(*st));
    switch (status.type) {
    case vfs::FileType::directory:
    case vfs::FileType::block:
        st->st_mode = 040755;
        st->st_mtime = seconds(status.lastWriteTime);
        st->st_ctime = st->st_mtime;
        break;
    case vfs::FileType::regular:
        st->st_mode = 0100444;
        st->st_size = static_cast<off_t>(status.size);
        st->st_mtime = seconds(status.lastWriteTime);
        break;
    default:
        break;
    }
}

std::optional<vfs::Status> cachedStatus(std::string const& path) {
    std::lock_guard lock(g_mutex);
    if (auto cached = g_statusCache.get(path)) return *cached;
    return std::nullopt;
}

void cacheStatus(std::string const& path, vfs::Status const& status) {
    std::lock_guard lock(g_mutex);
    if (!g_statusCache.contains(path)) g_statusCache.insert(path, status);
}

std::shared_ptr<ImageSlot> slotOf(std::string const& path) {
    std::lock_guard lock(g_mutex);
    auto& slot = g_images[path];
    if (!slot) slot = std::make_shared<ImageSlot>();
    return slot;
}

// What a try to mount an image found in it.
enum class ImageContent { fileSystem, none, unread };

// Logs a failed mount and says what it means for the names below.
ImageContent failedMount(zorv::Error& error, std::string const& path) {
    error.details().path(path);
    if (firstFailure(path, error))
        zorv::log::impl(3, false, "Cannot mount the image's file system", "error", described(error));
    if (error.code() != zorv::proto::make_error_code(zorv::proto::errc::VFS_FILE_SYSTEM_NOT_SUPPORTED))
        return ImageContent::unread;
    return ImageContent::none;
}

// Images are block files in the tree: on first use the file system inside (or its partition
// table) is mounted over the path, so that listing the path lists that file system. Once per
// image: those who wait meanwhile take its outcome. An image that could not be read is not
// kept: a use after the failure tries again.
ImageContent useImage(ImageSlot& slot, std::string const& path) {
    if (int const state = slot.state.load(); state != ImageSlot::untried)
        return state == ImageSlot::fileSystem ? ImageContent::fileSystem : ImageContent::none;
    std::uint64_t const failed = slot.failures.load();
    std::lock_guard lock(slot.mutex);
    if (int const state = slot.state.load(); state != ImageSlot::untried)
        return state == ImageSlot::fileSystem ? ImageContent::fileSystem : ImageContent::none;
    if (slot.failures.load() != failed) return ImageContent::unread;
    zorv::Error error;
    vfs::detail::guardVoid(error, [&] { slot.fs = vfs::mount(g_repo->open(path, vfs::Read, -1)); });
    if (!error) {
        slot.state = ImageSlot::fileSystem;
        return ImageContent::fileSystem;
    }
    auto const content = failedMount(error, path);
    if (content == ImageContent::none) slot.state = ImageSlot::none;
    else ++slot.failures;
    return content;
}

// A partition inside a mounted image, mounted in the image's file system on its first use.
// Caller holds the image's lock.
ImageContent usePartition(ImageSlot& slot, std::string const& inner, std::string const& path) {
    if (auto known = slot.mounted.find(inner); known != slot.mounted.end())
        return known->second ? ImageContent::fileSystem : ImageContent::none;
    zorv::Error error;
    slot.fs->mount(inner, error);
    if (!error) {
        slot.mounted.emplace(inner, true);
        return ImageContent::fileSystem;
    }
    auto const content = failedMount(error, path);
    if (content == ImageContent::none) slot.mounted.emplace(inner, false);
    return content;
}

// What the mount answers for a path: its status, or the handler's error.
struct Reached {
    int error = 0;
    vfs::Status status;
    // An image that holds no file system the mount knows: an empty directory.
    bool empty = false;
    // The image the path is in or names, and the path inside it ("/" for the image itself);
    // none for a path of the tree above the images.
    std::shared_ptr<ImageSlot> image;
    std::string inner;
};

// The elements of a path, without empty ones.
std::vector<std::string> elementsOf(std::string const& path) {
    std::vector<std::string> elements;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t const slash = path.find('/', at);
        std::size_t const end = slash == std::string::npos ? path.size() : slash;
        if (end > at) elements.emplace_back(path, at, end - at);
        at = end + 1;
    }
    return elements;
}

// The names below a mounted image, from `from` on, each partition on the way mounted first.
// Caller holds the image's lock.
void reachInside(Reached& reached, std::vector<std::string> const& elements, std::size_t from, std::string full) {
    ImageSlot& slot = *reached.image;
    std::string inner;
    for (std::size_t i = from; i < elements.size(); ++i) {
        if (reached.empty) {
            reached.error = -ENOENT;
            return;
        }
        inner += '/';
        inner += elements[i];
        full += '/';
        full += elements[i];
        vfs::Status status;
        if (auto cached = cachedStatus(full)) {
            status = *cached;
        } else {
            status = slot.fs->status(inner);
            cacheStatus(full, status);
        }
        reached.status = status;
        if (status.type != vfs::FileType::block) continue;
        switch (usePartition(slot, inner, full)) {
        case ImageContent::fileSystem: break;
        case ImageContent::none: reached.empty = true; break;
        case ImageContent::unread: reached.error = -EIO; return;
        }
    }
    reached.inner = inner.empty() ? "/" : inner;
}

// The status of a path, with the image on the way to it (or the path itself, if it is one)
// used first: the tree knows nothing below an image, so a name there is only ever what the
// image's file system holds. An image that could not be read (the agent away) is EIO, and so
// is every name below it, until a later try mounts it; below an image that holds no file
// system the mount knows there is no name at all. A name below an image is read under that
// image's lock (`locked` keeps it for the caller, who then reads there too); one cached before
// is answered without it.
Reached reach(std::string const& path, std::unique_lock<std::mutex>* locked = nullptr) {
    Reached reached;
    if (!g_repo) {
        reached.error = -ENOENT;
        return reached;
    }
    auto const elements = elementsOf(path);
    std::string prefix;
    reached.status = g_repo->status("/");
    for (std::size_t i = 0; i < elements.size(); ++i) {
        prefix += '/';
        prefix += elements[i];
        reached.status = g_repo->status(prefix);
        if (reached.status.type != vfs::FileType::block) continue;
        reached.image = slotOf(prefix);
        reached.inner = "/";
        switch (useImage(*reached.image, prefix)) {
        case ImageContent::fileSystem: break;
        case ImageContent::none: reached.empty = true; break;
        case ImageContent::unread: reached.error = -EIO; return reached;
        }
        if (i + 1 == elements.size()) {
            if (locked) *locked = std::unique_lock(reached.image->mutex);
            return reached;
        }
        if (reached.empty) {
            reached.error = -ENOENT;
            return reached;
        }
        // Names known before need neither the image's lock nor the agent.
        if (!locked) {
            auto cached = cachedStatus(path);
            if (cached && cached->type != vfs::FileType::block) {
                reached.status = *cached;
                return reached;
            }
        }
        std::unique_lock lock(reached.image->mutex);
        reachInside(reached, elements, i + 1, prefix);
        if (locked && !reached.error) *locked = std::move(lock);
        return reached;
    }
    return reached;
}

int vfs_getattr(char const* path, struct stat* st) {
    try {
        auto const reached = reach(path);
        if (reached.error) return reached.error;
        fill(st, reached.status);
        return 0;
    } catch (...) {
        return currentError();
    }
}

int vfs_readdir(char const* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
    try {
        std::vector<vfs::Child> children;
        std::string const directory(path);
        std::unique_lock<std::mutex> locked;
        auto const reached = reach(directory, &locked);
        if (reached.error) return reached.error;
        if (!reached.empty) {
            if (reached.image) children = reached.image->fs->children(reached.inner);
            else children = g_repo->children(directory);
        }
        if (locked) locked.unlock();
        {
            std::lock_guard lock(g_mutex);
            for (auto const& child : children) {
                if (child.status.type == vfs::FileType::symlink) continue;
                std::string full = directory;
                if (full.empty() || full.back() != '/') {
                    if (child.name.empty() || child.name.front() != '/') full += '/';
                }
                full += child.name;
                if (!g_statusCache.contains(full)) g_statusCache.insert(full, child.status);
            }
        }
        for (auto const& child : children) {
            if (child.status.type == vfs::FileType::symlink) continue;
            struct stat st;
            fill(&st, child.status);
            filler(buffer, child.name.c_str(), &st, 0);
        }
        return 0;
    } catch (...) {
        return currentError();
    }
}

int vfs_open(char const* path, fuse_file_info* info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    try {
        if (!g_repo) return -ENOENT;
        std::optional<vfs::File> file;
        std::unique_lock<std::mutex> locked;
        auto const reached = reach(path, &locked);
        if (reached.error) return reached.error;
        // Opening a file of an image reads its metadata from the agent: under the image's lock,
        // never the table's.
        if (reached.image) file = reached.image->fs->open(reached.inner, vfs::Read, -1);
        else file = g_repo->open(path, vfs::Read, -1);
        if (locked) locked.unlock();
        auto open = std::make_shared<OpenFile>(std::move(*file));
        std::lock_guard lock(g_mutex);
        std::uint64_t const fd = g_nextFD++;
        g_files.emplace(fd, std::move(open));
        info->fh = fd;
        return 0;
    } catch (...) {
        return currentError();
    }
}

int vfs_read(char const* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    try {
        std::shared_ptr<OpenFile> open;
        {
            std::lock_guard lock(g_mutex);
            auto it = g_files.find(info->fh);
            if (it == g_files.end()) return -ENOENT;
            open = it->second;
        }
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(open->ticketMutex);
            ticket = open->nextTicket++;
        }
        // The read itself runs outside the table's lock, so readers of other files never wait.
        std::lock_guard lock(open->mutex);
        {
            std::lock_guard tickets(open->ticketMutex);
            if (ticket < open->failedBefore) return -EIO;
        }
        zorv::Error error;
        int const n = open->file.read(offset, vfs::ReadSpan(buffer, size), error);
        if (!error) return n;
        // A damaged block fails only the reads that cover it, and the image logged it once:
        // the reads queued beside it go on, and none is logged again.
        if (vfs::cache::lru::damaged(error)) return -EIO;
        {
            std::lock_guard tickets(open->ticketMutex);
            open->failedBefore = open->nextTicket;
        }
        error.details().offset(offset).length(static_cast<std::int64_t>(size));
        std::string const file = path ? path : "";
        if (firstFailure(file, error)) zorv::log::impl(3, false, "Read failed", "path", file, "error", described(error));
        return -EIO;
    } catch (...) {
        return -EIO;
    }
}

int vfs_release(char const*, fuse_file_info* info) {
    // Declared before the table's lock, so let go of after it: a file whose read-ahead is still
    // under way waits for it.
    std::shared_ptr<OpenFile> released;
    std::lock_guard lock(g_mutex);
    auto it = g_files.find(info->fh);
    if (it == g_files.end()) return -ENOENT;
    released = std::move(it->second);
    g_files.erase(it);
    return 0;
}

// Runs once FUSE has mounted: the parent that waits while this process daemonizes learns that
// the mount is up and ends with 0; this process lets go of its terminal as a daemon does.
void* vfs_init(fuse_conn_info*) {
    if (g_readyPipe >= 0) {
        char const ready = 0;
        (void)!::write(g_readyPipe, &ready, 1);
        ::close(g_readyPipe);
        g_readyPipe = -1;
        if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        (void)!::chdir("/");
    }
    return nullptr;
}

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = vfs_init;
    ops.getattr = vfs_getattr;
    ops.readdir = vfs_readdir;
    ops.open = vfs_open;
    ops.read = vfs_read;
    ops.release = vfs_release;
    return ops;
}

// The agent's tree, or one line on standard error naming the address and exit status 1.
bool connect() {
    std::string const address = g_config.address ? g_config.address : "localhost";
    std::string const shown = zorv::proto::formatAddress(address, zorv::proto::servicePort(Service::Agent));
    try {
        // The tree's own build keeps only "no datastore" of a failure; asking first gives the cause.
        zorv::proto::Server server;
        server.set_address(address);
        server.set_target_name_override(zorv::proto::getTargetNameOverride(Service::Agent));
        auto nodes = StorageNodeClient(zorv::proto::channel(server, Service::Agent)).List();
        if (!nodes) throw nodes.error();
        if (nodes->empty()) {
            std::fprintf(stderr, "mountvfs: the agent at %s has no storage node to browse\n", shown.c_str());
            zorv::log::impl(3, false, "The agent has no storage node", "address", shown);
            return false;
        }
        auto repo = vfs::repository::connect(address);
        std::lock_guard lock(g_mutex);
        g_repo = std::move(repo);
        return true;
    } catch (...) {
        auto const error = zorv::lippincott("Cannot connect to the agent's repositories", zorv::Details().address(shown));
        std::string const line = zorv::toolErrorLine("mountvfs", error, "the agent at " + shown);
        std::fputs(line.c_str(), stderr);
        return false;
    }
}

bool anyOf(int argc, char** argv, std::initializer_list<std::string_view> words) {
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg(argv[i]);
        if (arg == "--") return false;
        for (auto w : words)
            if (arg == w) return true;
    }
    return false;
}

// What FUSE makes of the command line: the mount point and whether it stays in the foreground.
struct FuseCommandLine {
    bool valid = false;
    bool mountPoint = false;
    bool foreground = false;
};

FuseCommandLine fuseCommandLine(fuse_args const& args) {
    fuse_args copy = FUSE_ARGS_INIT(0, nullptr);
    for (int i = 0; i < args.argc; ++i) fuse_opt_add_arg(&copy, args.argv[i]);
    char* mountPoint = nullptr;
    int multithreaded = 0;
    int foreground = 0;
    FuseCommandLine result;
    result.valid = fuse_parse_cmdline(&copy, &mountPoint, &multithreaded, &foreground) == 0;
    result.mountPoint = mountPoint != nullptr;
    result.foreground = foreground != 0;
    std::free(mountPoint);
    fuse_opt_free_args(&copy);
    return result;
}

// Daemonizes before anything connects (gRPC's threads do not survive a fork): the parent
// waits for the child's word that the mount is up, or for its end, and exits with its status.
// Returns in the child only.
void daemonize() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("mountvfs: pipe");
        std::exit(1);
    }
    pid_t const child = ::fork();
    if (child < 0) {
        std::perror("mountvfs: fork");
        std::exit(1);
    }
    if (child == 0) {
        ::close(fds[0]);
        g_readyPipe = fds[1];
        ::setsid();
        return;
    }
    ::close(fds[1]);
    char ready = 1;
    ssize_t n;
    do n = ::read(fds[0], &ready, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && ready == 0) std::_Exit(0);
    // The child ended before the mount was up; it said why on the standard error it shares.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int const code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    std::_Exit(code != 0 ? code : 1);
}

// What the program mounts and what it reads, before FUSE's own options (FUSE's "-ho" lists
// them without its usage line, which knows nothing of the agent).
int help(char const* program) {
    std::fputs("Usage: mountvfs MOUNTPOINT [-a HOST[:PORT]] [FUSE options]\n"
               "Mounts the backups that an agent keeps at MOUNTPOINT, read-only: its storage nodes, in\n"
               "them the machines, their recovery points and images, and in an image its files. It goes\n"
               "into the background once the mount is up; \"fusermount -u MOUNTPOINT\" unmounts it.\n"
               "\n"
               "   -a|--address HOST[:PORT]\n"
               "                   The agent to browse (default localhost, on the agent's port)\n"
               "\n"
               "Settings: the agent's own, from $__ZORV_MUTABLE_ROOT/common/common.env (the mutable root\n"
               "defaults to /var/opt/Varnholt; without that file SERVICE_NODE_ID must be set), over the\n"
               "environment:\n"
               "   __ZORV_NATIVE_PORT   the agent's port (default 40051)\n"
               "   GRPC_SECURE_CHANNELS mutual TLS with the certificates in\n"
               "                        $__ZORV_MUTABLE_ROOT/backend/auth (default true); false for an\n"
               "                        agent that serves without TLS\n"
               "   CLIENT_TIMEOUTS      storage_read_timeout_seconds=N: how long a read waits for the\n"
               "                        agent's next answer before it fails with EIO (default 30)\n"
               "                        storage_reconnect_seconds=N: how long a read waits for an agent\n"
               "                        that went away (a restart) to serve again, from the first read\n"
               "                        that met the loss, before it fails with EIO (default 15)\n"
               "                        Several knobs go semicolon-separated, as in\n"
               "                        CLIENT_TIMEOUTS=\"storage_read_timeout_seconds=60;storage_reconnect_seconds=5\"\n"
               "\n",
               stdout);
    std::fflush(stdout);
    // FUSE writes its help to standard error; the whole text goes where the user looks for it.
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    char const* args[] = {program, "-ho", nullptr};
    auto const ops = makeOperations();
    fuse_main(2, const_cast<char**>(args), &ops, nullptr);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // FUSE's loop runs a thread per request in flight; an allocator arena for each would keep
    // the memory of every burst.
    ::mallopt(M_ARENA_MAX, 2);
    // Its user may have no journal to read: what the settings get wrong is said on standard error
    // too (in the foreground, or before the mount is up).
    zorv::warnOfSettingsOnStandardError("mountvfs");
    // A reader of its standard error gone (in the foreground, or before the mount is up) ends
    // nothing: the line is lost. FUSE ignores SIGPIPE itself only while its loop runs.
    zorv::ignoreBrokenPipes();
    auto const ops = makeOperations();
    // Help and FUSE's version need neither settings nor an agent.
    if (anyOf(argc, argv, {"-h", "--help"})) return help(argv[0]);
    if (anyOf(argc, argv, {"-V", "--version"})) return fuse_main(argc, argv, &ops, nullptr);

    auto const settings = zorv::configPath();
    auto const unread = zorv::settingsReadError(settings);
    bool const haveSettings = !unread;
    // There, but not for this account: going on without them would fail on a cause further on
    // (a certificate, a port) that is not the one to mend.
    if (unread && !zorv::settingsMissing(unread)) {
        std::fputs(zorv::unreadableSettingsLine("mountvfs", settings.string(), unread).c_str(), stderr);
        zorv::initDebugLogging(2);
        zorv::log::impl(3, false, "Couldn't read common.env", "path", settings.string(), "error", unread.message());
        zorv::shutdownDebugLogging();
        return -1;
    }
    if (!std::getenv("SERVICE_NODE_ID") && !haveSettings) {
        // Either mends it, as mirrowctl says of its own missing settings.
        std::string const line = "mountvfs: Couldn't find common.env at " + settings.string() +
                                 ", nor SERVICE_NODE_ID in the environment; set __ZORV_MUTABLE_ROOT to the agent's "
                                 "mutable root (default /var/opt/Varnholt), or SERVICE_NODE_ID to this machine's node id "
                                 "(with GRPC_SECURE_CHANNELS=false to reach an agent without TLS)\n";
        std::fputs(line.c_str(), stderr);
        zorv::initDebugLogging(2);
        zorv::log::impl(3, false, "Couldn't find common.env", "path", settings.string());
        zorv::shutdownDebugLogging();
        return -1;
    }
    if (haveSettings) {
        for (auto const& [key, value] : zorv::parseKeyValue(std::ifstream(settings)))
            ::setenv(key.c_str(), value.c_str(), 1);
    }

    // A reader blocked in a FUSE read cannot be interrupted: when the agent goes away, a read
    // waits for it as long as a stop and a start take (1.5 to 2 s each, and the channel's
    // reconnection), not the minutes a backup job may wait out, then fails with EIO. The reads
    // begun meanwhile wait within the same window.
    zorv::streams::setRetryWindow(std::chrono::seconds(15));
    // Only a stream over the channel's memory quota still counts its retries.
    ::setenv("NETWORK_RETRY_COUNT", "2", 0);
    // The kernel's page cache keeps what was read through the mount; the block cache of the
    // images only needs room for its read-ahead, not the agent's default of 2 GiB. Larger
    // read-ahead steps make fewer round trips to the agent for sequential readers.
    ::setenv("VFS_CACHE_SIZE", "33554432", 0);
    ::setenv("VFS_CACHE_READAHEAD", "4194304", 0);
    zorv::streams::setFirstRetryDelay(std::chrono::milliseconds(500));
    // Nor does a read wait for good on an agent that keeps the connection but answers nothing
    // (stopped, or hung): after 30 s without a byte it fails with EIO, as for a gone agent.
    // A loaded agent's next message of a read takes a small part of that.
    zorv::streams::setReadSilenceLimit(std::chrono::seconds(30));
    // The kernel and The Sleuth Kit read again what failed, and one read of a file becomes
    // several reads of the image: once the agent has left a read unanswered (silent, or gone
    // past the window), every read and first use of an image fails at once until it answers
    // again (a gone agent: once its channel, asked to connect at once, is not connected within
    // a tenth of a second), instead of each waiting out the silence limit or the window again.
    // One thread asks the agent meanwhile, each question waiting at most 2 s (half a second for
    // a connection), so that the mount reads right within about a second of its return; a read
    // that finds the agent connected again goes to it at once.
    vfs::image::setOutageProbe(std::chrono::seconds(2));
    // A read whose connection brings bytes goes on however slowly they come; this bounds it all
    // the same, so that an agent whose service hangs while its connection lives fails the read.
    vfs::image::setReadDeadline(std::chrono::seconds(600));

    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &g_config, g_options, nullptr) == -1) return -1;
    auto const line = fuseCommandLine(args);
    // FUSE's parser has said what it refused (a mount point that does not exist, say): once is
    // enough.
    if (!line.valid) {
        fuse_opt_free_args(&args);
        return 1;
    }
    // Without a mount point FUSE says so.
    if (line.mountPoint) {
        if (!line.foreground) {
            daemonize();
            // This process is the daemon now: FUSE must not fork again.
            fuse_opt_add_arg(&args, "-f");
        }
        zorv::initDebugLogging(2);
        // A setting that cannot be read ends the start in one line; knobs it cannot use, and a
        // storage_reconnect_seconds refused, are said now, not at the first lost read.
        try {
            zorv::StartupConfig::instance();
            zorv::streams::retryWindow();
        } catch (...) {
            std::fputs(zorv::toolErrorLine("mountvfs", zorv::lippincott(zorv::NoPost{})).c_str(), stderr);
            zorv::shutdownDebugLogging();
            fuse_opt_free_args(&args);
            return 1;
        }
        if (!connect()) {
            zorv::shutdownDebugLogging();
            fuse_opt_free_args(&args);
            return 1;
        }
    }
    int const result = fuse_main(args.argc, args.argv, &ops, nullptr);
    // FUSE puts SIGPIPE back to its default once its loop ends, also when it found it ignored.
    zorv::ignoreBrokenPipes();
    fuse_opt_free_args(&args);
    zorv::shutdownDebugLogging();
    return result;
}
