// mountvfs: the backups an agent keeps, mounted read-only through FUSE 2. The tree is the
// agent's browse tree (datastores, machines, recovery points, images); an image is mounted in
// that tree on its first use, so that its file system, or its partitions as directories,
// appear below it.

#define FUSE_USE_VERSION 26

#include <fuse.h>
#include <fuse/fuse_opt.h>

#include <malloc.h>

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
#include <set>
#include <string>

#include <boost/compute/detail/lru_cache.hpp>

#include "client/config/config.h"
#include "client/storage/streambase.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/logger.h"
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
    // Set by a read that failed after its retries: the reads queued behind it on this handle
    // fail at once instead of each waiting out the retries again.
    bool failed = false;
};

// Guards everything below: the connected tree (whose mounts change on first use of an
// image), the status cache, the handle table and the counter.
std::mutex g_mutex;
std::optional<vfs::FileSystem> g_repo;
boost::compute::detail::lru_cache<std::string, vfs::Status> g_statusCache(16768);
std::map<std::uint64_t, std::shared_ptr<OpenFile>> g_files;
std::uint64_t g_nextFD = 0;
// Images mounted, or tried and not mountable (tried once, logged once).
std::set<std::string> g_mounted;
bool g_connectFailed = false;
// Whether the logger runs again after FUSE's start (see main).
bool g_logging = false;

// The option templates of FUSE's parser, each storing into g_config.address.
fuse_opt const g_options[] = {
    {"-a %s", offsetof(Config, address), 0},
    {"-a=%s", offsetof(Config, address), 0},
    {"--address %s", offsetof(Config, address), 0},
    {"--address=%s", offsetof(Config, address), 0},
    FUSE_OPT_END,
};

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

// Images (and partitions) are block files in the tree: on first use the file system inside is
// mounted at the same path, so that listing the path lists that file system. Caller holds g_mutex.
void mountOnFirstUse(std::string const& path, vfs::Status const& status) {
    if (status.type != vfs::FileType::block || !g_repo || g_mounted.count(path)) return;
    g_mounted.insert(path);
    zorv::Error error;
    g_repo->mount(path, error);
    if (error) error.log("Cannot mount the image's file system");
}

int vfs_getattr(char const* path, struct stat* st) {
    try {
        std::lock_guard lock(g_mutex);
        std::string const key(path);
        vfs::Status status;
        if (auto cached = g_statusCache.get(key)) {
            status = *cached;
        } else {
            if (!g_repo) return -ENOENT;
            status = g_repo->status(key);
            g_statusCache.insert(key, status);
        }
        mountOnFirstUse(key, status);
        fill(st, status);
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int vfs_readdir(char const* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
    try {
        std::vector<vfs::Child> children;
        std::string const directory(path);
        {
            std::lock_guard lock(g_mutex);
            if (!g_repo) return -ENOENT;
            if (auto cached = g_statusCache.get(directory)) mountOnFirstUse(directory, *cached);
            else mountOnFirstUse(directory, g_repo->status(directory));
            children = g_repo->children(directory);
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
        return -ENOENT;
    }
}

int vfs_open(char const* path, fuse_file_info* info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    try {
        std::lock_guard lock(g_mutex);
        if (!g_repo) return -ENOENT;
        auto file = std::make_shared<OpenFile>(g_repo->open(path, vfs::Read, -1));
        std::uint64_t const fd = g_nextFD++;
        g_files.emplace(fd, std::move(file));
        info->fh = fd;
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int vfs_read(char const*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    try {
        std::shared_ptr<OpenFile> open;
        {
            std::lock_guard lock(g_mutex);
            auto it = g_files.find(info->fh);
            if (it == g_files.end()) return -ENOENT;
            open = it->second;
        }
        // The read itself runs outside the table's lock, so readers of other files never wait.
        std::lock_guard lock(open->mutex);
        if (open->failed) return -ENOENT;
        zorv::Error error;
        int const n = open->file.read(offset, vfs::ReadSpan(buffer, size), error);
        if (!error) return n;
        open->failed = true;
        error.log(zorv::NoPost{}, "Read failed");
        return -ENOENT;
    } catch (...) {
        return -ENOENT;
    }
}

int vfs_release(char const*, fuse_file_info* info) {
    std::shared_ptr<OpenFile> released;
    std::lock_guard lock(g_mutex);
    auto it = g_files.find(info->fh);
    if (it == g_files.end()) return -ENOENT;
    released = std::move(it->second);
    g_files.erase(it);
    return 0;
}

// Runs once FUSE has mounted (and, without -f, daemonized): gRPC channels do not survive a
// fork, so the connection is made here and not in main.
void* vfs_init(fuse_conn_info*) {
    zorv::initDebugLogging(2);
    g_logging = true;
    std::string const address = g_config.address ? g_config.address : "localhost";
    try {
        auto repo = vfs::repository::connect(address);
        std::lock_guard lock(g_mutex);
        g_repo = std::move(repo);
    } catch (...) {
        zorv::lippincott("Cannot connect to the agent's repositories", zorv::Details().address(address));
        // A mount that answers nothing would pass for an agent without backups: end the loop,
        // and FUSE unmounts.
        g_connectFailed = true;
        fuse_exit(fuse_get_context()->fuse);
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

} // namespace

int main(int argc, char* argv[]) {
    // FUSE's loop runs a thread per request in flight; an allocator arena for each would keep
    // the memory of every burst.
    ::mallopt(M_ARENA_MAX, 2);
    zorv::initDebugLogging(2);
    auto const settings = zorv::configPath();
    std::error_code ec;
    bool const haveSettings = std::filesystem::exists(settings, ec);
    if (!std::getenv("SERVICE_NODE_ID") && !haveSettings) {
        zorv::log::impl(3, false, "Couldn't find common.env", "path", settings.string());
        zorv::shutdownDebugLogging();
        return -1;
    }
    if (haveSettings) {
        for (auto const& [key, value] : zorv::parseKeyValue(std::ifstream(settings)))
            ::setenv(key.c_str(), value.c_str(), 1);
    }

    // A reader blocked in a FUSE read cannot be interrupted: when the agent goes away, a read
    // fails after a few seconds of retries instead of the minutes a backup job may wait out.
    ::setenv("NETWORK_RETRY_COUNT", "2", 0);
    // The kernel's page cache keeps what was read through the mount; the block cache of the
    // images only needs room for its read-ahead, not the agent's default of 2 GiB. Larger
    // read-ahead steps make fewer round trips to the agent for sequential readers.
    ::setenv("VFS_CACHE_SIZE", "33554432", 0);
    ::setenv("VFS_CACHE_READAHEAD", "4194304", 0);
    zorv::streams::setFirstRetryDelay(std::chrono::milliseconds(500));

    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &g_config, g_options, nullptr) == -1) {
        zorv::shutdownDebugLogging();
        return -1;
    }
    auto const ops = makeOperations();
    // FUSE forks to daemonize: no thread of ours may run then, or the child inherits the locks
    // it held (the logger's thread formats times under the C library's time-zone lock). The
    // logger stops here and starts again in vfs_init.
    zorv::shutdownDebugLogging();
    int result = fuse_main(args.argc, args.argv, &ops, nullptr);
    fuse_opt_free_args(&args);
    if (result == 0 && g_connectFailed) result = 1;
    if (g_logging) zorv::shutdownDebugLogging();
    return result;
}
