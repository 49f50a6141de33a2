/*
 * Carries out the kit's calls through libsmbclient functions looked up at run time. A path call
 * goes through resolve, which finds the mount in the Kit map and builds the URL; it then takes the
 * call mutex and runs the function of the mount's context. Opening a file or listing wraps the
 * result in a Handle, which later calls check with handleOf. api() needs an earlier successful
 * load(), which holds for every registered mount because openContext loads first. Where locks
 * nest, the kit mutex comes before the loader's and the call mutex; the reverse order could
 * deadlock.
 */
#include "smbkit/ynq.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <dlfcn.h>
#include <libsmbclient.h>

namespace {

// Wipes every block before it goes back to the heap: the mount's copy of the password.
template <typename T>
struct Wiping {
    using value_type = T;
    Wiping() noexcept = default;
    // Containers may need the allocator for another element type and convert it through this
    // constructor.
    template <typename U>
    Wiping(Wiping<U> const&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    // The allocator has no state, so a block taken by one instance may be given back by another.
    // Strings rely on this when they move their buffers.
    template <typename U>
    bool operator==(Wiping<U> const&) const noexcept { return true; }
};
using SecretText = std::basic_string<char, std::char_traits<char>, Wiping<char>>;

// libsmbclient and the ~110 libraries it needs are loaded on the first SMB call rather than
// at program start, where binding them cost a process without SMB most of its start-up.
#define ZORV_SMB_CALLS(X)                                                                    \
    X(smbc_new_context) X(smbc_free_context) X(smbc_init_context) X(smbc_setDebug)            \
    X(smbc_getOptionUserData) X(smbc_setOptionUserData) X(smbc_setFunctionAuthDataWithContext) \
    X(smbc_setOptionUseKerberos) X(smbc_setOptionFallbackAfterKerberos)                        \
    X(smbc_setOptionNoAutoAnonymousLogin) X(smbc_setOptionProtocols) X(smbc_setPort)           \
    X(smbc_setTimeout) X(smbc_getFunctionStat) X(smbc_getFunctionStatVFS)                       \
    X(smbc_getFunctionOpendir) X(smbc_getFunctionReaddirPlus2) X(smbc_getFunctionClosedir)      \
    X(smbc_getFunctionMkdir) X(smbc_getFunctionRmdir) X(smbc_getFunctionUnlink)                 \
    X(smbc_getFunctionRename) X(smbc_getFunctionOpen) X(smbc_getFunctionFtruncate)              \
    X(smbc_getFunctionClose) X(smbc_getFunctionLseek) X(smbc_getFunctionRead)                   \
    X(smbc_getFunctionWrite) X(smbc_getFunctionFstat)

// One pointer for each name in ZORV_SMB_CALLS. The same list drives the lookup in load(), so a
// name added there gets both its field and its symbol. The types come from the library's header
// through decltype, which needs no linking.
struct Api {
#define ZORV_SMB_FIELD(name) decltype(&::name) name = nullptr;
    ZORV_SMB_CALLS(ZORV_SMB_FIELD)
#undef ZORV_SMB_FIELD
};

// State of the one-time load. The mutex guards error and the loading itself; api is atomic so that
// calls after the load need no lock.
struct Loader {
    std::mutex mutex;
    std::atomic<Api const*> api{nullptr};
    // Why the last attempt failed; empty once the library is loaded.
    std::string error;
};

Loader& loader() {
    static Loader instance;
    return instance;
}

// Loads the library on first use; null with the reason kept in the loader when it cannot be.
// A loaded library stays for the life of the process (its contexts and callbacks live in it);
// a failed load is tried again on the next use.
Api const* load() {
    Loader& l = loader();
    // The acquire pairs with the release store below: whoever sees the pointer also sees the
    // filled table.
    if (Api const* api = l.api.load(std::memory_order_acquire)) return api;
    std::lock_guard lock(l.mutex);
    // Another thread may have finished loading while this one waited for the mutex. Relaxed is
    // enough here, as the mutex already orders the two.
    if (Api const* api = l.api.load(std::memory_order_relaxed)) return api;
    std::string const name = smbkit::testSettings().library;
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* why = ::dlerror();
        l.error = "Unable to load the SMB client library " + name + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    // The table is filled in private and published only when complete, so no other thread meets a
    // null entry.
    auto api = std::make_unique<Api>();
    std::string missing;
// The first missing symbol ends the search, as later expansions skip once missing is set. dlerror
// is called before each dlsym to drop an older message, so that the text read afterwards belongs
// to this lookup.
#define ZORV_SMB_RESOLVE(call)                                                           \
    if (missing.empty()) {                                                               \
        ::dlerror();                                                                     \
        void* symbol = ::dlsym(library, #call);                                          \
        if (symbol) {                                                                    \
            api->call = reinterpret_cast<decltype(api->call)>(symbol);                   \
        } else {                                                                         \
            char const* why = ::dlerror();                                               \
            missing = why ? why : #call " is missing";                                   \
        }                                                                                \
    }
    ZORV_SMB_CALLS(ZORV_SMB_RESOLVE)
#undef ZORV_SMB_RESOLVE
    if (!missing.empty()) {
        ::dlclose(library);
        l.error = "Unable to load the SMB client library " + name + ": " + missing;
        return nullptr;
    }
    l.error.clear();
    // Ownership is given up on purpose: the table lives as long as the library, and callers keep
    // plain references into it.
    Api const* loaded = api.release();
    l.api.store(loaded, std::memory_order_release);
    return loaded;
}

// The loaded library's calls; only reached once udInit has loaded it.
Api const& api() { return *loader().api.load(std::memory_order_acquire); }

// Keeps errno across the unlocking of a mutex and other clean-up after a failed call.
struct SavedErrno {
    // Taken at construction, so the object must be declared right after the failing call. The
    // value may be overwritten later when another error should win, as ccSetFileSizeByName does.
    int value = errno;
    ~SavedErrno() { errno = value; }
};

// Debian's libsmbclient leaves out its thread support (smbc_thread_posix), so its per-call
// scratch memory is shared by all contexts: every libsmbclient call of the process goes
// through this one mutex, whichever mount it is for.
std::mutex& calls() {
    static std::mutex mutex;
    return mutex;
}

// One connection's context with its credentials. It is shared by the Kit map, by open Handles and
// by calls in progress; the last of them to let go runs the destructor. The destructor takes the
// call mutex, which is not recursive, so the last reference must never be dropped while that mutex
// is held.
struct Mount {
    ~Mount() {
        // Stays null when openContext could not make or initialise the context; the library may
        // not even be loaded then.
        if (!context) return;
        std::lock_guard lock(mutex);
        // The 1 asks for open files and connections to be closed too, where 0 would refuse a
        // context still in use.
        api().smbc_free_context(context, 1);
    }

    // A reference to the mutex of calls(), the same for all mounts, not a lock of its own.
    std::mutex& mutex = calls();
    SMBCCTX* context = nullptr;
    // smb://server/share[/inside], without a trailing slash.
    std::string base;
    SecretText domain;
    SecretText user;
    SecretText password;
};

// What an NQ_HANDLE points to, for files and listings alike. The shared mount keeps the context
// usable after ccRemoveMount. The closing calls delete the object even when they report failure,
// so a handle must not be used again after either of them.
struct Handle {
    std::shared_ptr<Mount> mount;
    SMBCFILE* file = nullptr;
    bool directory = false;
};

// The process-wide registry, guarded by its mutex. The map key is the mount-point name without its
// leading backslash. The dialect switches stay as set across ccShutdown.
struct Kit {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<Mount>> mounts;
    bool smb1Off = false;
    bool smb20Off = false;
    bool started = false;
};

Kit& kit() {
    static Kit instance;
    return instance;
}

// The lowest dialect still allowed; the kit's default admits SMB 1.
char const* minimumProtocol(Kit const& k) {
    if (!k.smb1Off) return "NT1";
    // Reached only with SMB 1 off: switching off 2.0 as well raises the floor to 2.1.
    return k.smb20Off ? "SMB2_10" : "SMB2_02";
}

bool setMinimumProtocol(char const* protocol) {
    // The protocol range is a process-wide client setting of libsmbclient; a context is only
    // needed to make sure its configuration is loaded.
    if (!load()) {
        errno = ELIBACC;
        return false;
    }
    std::lock_guard lock(calls());
    SMBCCTX* probe = api().smbc_new_context();
    if (!probe) return false;
    // The null maximum leaves the upper end of the range to the library.
    bool ok = api().smbc_setOptionProtocols(probe, protocol, nullptr);
    api().smbc_free_context(probe, 0);
    return ok;
}

// Called back by libsmbclient in the middle of a call, while the calling thread already holds the
// call mutex. It must therefore not lock that mutex or call the kit again.
void authenticate(SMBCCTX* context, char const*, char const*, char* workgroup, int workgroupLength,
                  char* user, int userLength, char* password, int passwordLength) {
    auto* mount = static_cast<Mount*>(api().smbc_getOptionUserData(context));
    if (!mount) return;
    auto copy = [](SecretText const& from, char* to, int length) {
        if (length <= 0) return;
        // One byte is kept for the terminator: with a length of 8, at most 7 bytes are copied. A
        // buffer of length 0 or less is left alone.
        std::size_t n = std::min<std::size_t>(from.size(), static_cast<std::size_t>(length - 1));
        std::memcpy(to, from.data(), n);
        to[n] = '\0';
    };
    // Without a domain the workgroup that the library put in the buffer stays, rather than being
    // replaced by an empty one.
    if (!mount->domain.empty()) copy(mount->domain, workgroup, workgroupLength);
    copy(mount->user, user, userLength);
    copy(mount->password, password, passwordLength);
}

// Makes the mount's context and, with reach true, reaches the share root, which negotiates
// the dialect and logs on. False with errno set on failure.
bool openContext(Mount& mount, bool reach) {
    if (!load()) {
        errno = ELIBACC;
        return false;
    }
    std::lock_guard lock(calls());
    mount.context = api().smbc_new_context();
    if (!mount.context) return false;
    SMBCCTX* context = mount.context;
    api().smbc_setDebug(context, 0);
    // The context keeps this bare address for authenticate, so the Mount must stay where it is for
    // as long as the context lives. make_shared in ccAddMountWithCreds sees to that.
    api().smbc_setOptionUserData(context, &mount);
    api().smbc_setFunctionAuthDataWithContext(context, authenticate);
    api().smbc_setOptionUseKerberos(context, false);
    api().smbc_setOptionFallbackAfterKerberos(context, true);
    // A refused logon is to fail, not to carry on as an anonymous user.
    api().smbc_setOptionNoAutoAnonymousLogin(context, true);
    api().smbc_setPort(context, static_cast<uint16_t>(smbkit::testSettings().port));
    api().smbc_setTimeout(context, smbkit::testSettings().timeoutMs);
    if (!api().smbc_init_context(context)) {
        // Freeing the context may change errno, and the caller needs the one from
        // smbc_init_context. Clearing the pointer afterwards keeps ~Mount from freeing it a second
        // time.
        SavedErrno saved;
        api().smbc_free_context(context, 0);
        mount.context = nullptr;
        return false;
    }
    struct stat st {};
    // Without reach nothing has touched the server yet, so a wrong name or password shows only on
    // the first call. If the stat fails, the context stays in the mount and ~Mount frees it.
    return !reach || api().smbc_getFunctionStat(context)(context, (mount.base + "/").c_str(), &st) == 0;
}

// Percent-encodes what a URL path may not hold as it stands.
void appendEncoded(std::string& url, std::string const& text) {
    static char const hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        // Slashes stay as separators and bytes from 0x80 up pass as raw UTF-8. A percent sign is
        // escaped, so a file called "a%20b" becomes "a%2520b" and is not mistaken for "a b".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c >= 0x80) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
}

// The mount of a kit path and the URL it names; null with errno set when there is none.
std::shared_ptr<Mount> resolve(NQ_WCHAR const* path, std::string& url) {
    if (!path || path[0] != u'\\') {
        errno = EINVAL;
        return nullptr;
    }
    std::u16string_view view(path + 1);
    auto end = view.find(u'\\');
    std::u16string name(view.substr(0, end));
    std::shared_ptr<Mount> mount;
    {
        // The kit mutex is held only for the lookup. The copied pointer keeps the mount alive if
        // another thread removes it meanwhile, and the caller can take the call mutex without
        // holding both.
        std::lock_guard lock(kit().mutex);
        auto it = kit().mounts.find(name);
        if (it != kit().mounts.end()) mount = it->second;
    }
    if (!mount) {
        errno = ENODEV;
        return nullptr;
    }
    std::string rest;
    try {
        if (end != std::u16string_view::npos) rest = smbkit::toUtf8(view.substr(end));
    } catch (std::range_error const&) {
        errno = EILSEQ;
        return nullptr;
    }
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    url = mount->base;
    appendEncoded(url, rest);
    return mount;
}

uint64_t fileTime(struct timespec const& t) {
    // The constant is the number of ticks from 1601 to 1970. One second and 200 ns after 1970
    // gives 10000000 + 2 + 116444736000000000 = 116444736010000002. Seconds before 1970 wrap in
    // the unsigned product and wrap back in the sum, so times from 1601 on come out right.
    return static_cast<uint64_t>(t.tv_sec) * 10000000ULL + static_cast<uint64_t>(t.tv_nsec) / 100 +
           116444736000000000ULL;
}

Handle* handleOf(NQ_HANDLE h, bool directory) {
    auto* handle = static_cast<Handle*>(h);
    // The directory flag keeps a listing out of the file calls and a file out of the listing
    // calls; a mismatch gives EBADF, as null does.
    if (!handle || !handle->file || handle->directory != directory) {
        errno = EBADF;
        return nullptr;
    }
    return handle;
}

bool statPath(NQ_WCHAR const* path, struct stat& st) {
    std::string url;
    auto mount = resolve(path, url);
    if (!mount) return false;
    std::lock_guard lock(mount->mutex);
    return api().smbc_getFunctionStat(mount->context)(mount->context, url.c_str(), &st) == 0;
}

// Common frame of the calls that name a path: resolves it, then runs f(context, url) under the
// call mutex. f must not call other kit functions, which would lock the same mutex again. It
// reports failure by returning false with errno set.
template <typename F>
NQ_BOOL onPath(NQ_WCHAR const* path, F&& f) {
    std::string url;
    auto mount = resolve(path, url);
    if (!mount) return 0;
    bool ok;
    int error;
    {
        std::lock_guard lock(mount->mutex);
        ok = f(mount->context, url);
        // Read before the mutex is released, then put back, so that unlocking can't disturb what
        // the caller sees.
        error = errno;
    }
    errno = error;
    return ok ? 1 : 0;
}

}  // namespace

namespace smbkit {

TestSettings& testSettings() {
    static TestSettings settings;
    return settings;
}

std::string loadError() {
    Loader& l = loader();
    // load() may be rewriting the text in another thread, so a copy is made under the lock.
    std::lock_guard lock(l.mutex);
    return l.error;
}

}  // namespace smbkit

int udInit() {
    if (load()) return 0;
    errno = ELIBACC;
    return ELIBACC;
}

// Nothing to undo: the library stays loaded, and mounts are dropped by ccShutdown.
void udStop() {}

int udNqToSystemError(uint32_t code) { return static_cast<int>(code); }

NQ_BOOL syInit() { return 1; }

void syStop() {}

NQ_BOOL ccInit(CCNotifyCallback) {
    std::lock_guard lock(kit().mutex);
    if (!setMinimumProtocol(minimumProtocol(kit()))) {
        // Callers look for the reason in errno, so a failure that left it at 0 is given a value.
        if (errno == 0) errno = EINVAL;
        return 0;
    }
    kit().started = true;
    return 1;
}

void ccShutdown() {
    // Declared before the lock, so it is destroyed after the kit mutex is free. Closing
    // connections can take time, and other threads can use the registry meanwhile. Mounts with
    // open handles outlive this call.
    std::map<std::u16string, std::shared_ptr<Mount>> mounts;
    std::lock_guard lock(kit().mutex);
    mounts.swap(kit().mounts);
    kit().started = false;
}

void ccCloseAllConnections() {}

NQ_BOOL ccSetSmbDialect(int dialect, NQ_BOOL enable) {
    if ((dialect != CC_SMB100 && dialect != CC_SMB200) || smbkit::testSettings().refuseDialectSwitch) {
        errno = EPROTONOSUPPORT;
        return 0;
    }
    std::lock_guard lock(kit().mutex);
    bool& off = dialect == CC_SMB100 ? kit().smb1Off : kit().smb20Off;
    // The switch is changed first because minimumProtocol reads it, and put back if the library
    // refuses, so the flags keep matching the range last set successfully.
    bool const before = off;
    off = !enable;
    if (!setMinimumProtocol(minimumProtocol(kit()))) {
        off = before;
        if (errno == 0) errno = EINVAL;
        return 0;
    }
    return 1;
}

int ccAddMountWithCreds(NQ_WCHAR const* mountPoint, NQ_WCHAR const* remotePath, NQ_BOOL connect,
                        AMCredentialsW const* credentials) {
    if (!mountPoint || mountPoint[0] != u'\\' || !remotePath || !credentials) {
        errno = EINVAL;
        return -1;
    }
    std::u16string name(mountPoint + 1);
    // The name must be a single component: resolve cuts a path at its second backslash, so a name
    // with one inside could never be found.
    if (name.empty() || name.find(u'\\') != std::u16string::npos) {
        errno = EINVAL;
        return -1;
    }
    // \\server\share[\inside...] becomes smb://server/share[/inside...].
    std::u16string_view remote(remotePath);
    if (remote.size() < 3 || remote.substr(0, 2) != u"\\\\") {
        errno = EINVAL;
        return -1;
    }
    auto mount = std::make_shared<Mount>();
    std::string tail;
    try {
        tail = smbkit::toUtf8(remote.substr(2));
        // The arrays are read up to their first zero unit, so each must be terminated. All three
        // are filled before openContext, because reaching the share makes libsmbclient ask
        // authenticate for them.
        mount->domain = smbkit::toUtf8<SecretText>(credentials->domain);
        mount->user = smbkit::toUtf8<SecretText>(credentials->user);
        mount->password = smbkit::toUtf8<SecretText>(credentials->password);
    } catch (std::range_error const&) {
        errno = EILSEQ;
        return -1;
    }
    for (char& c : tail) {
        if (c == '\\') c = '/';
    }
    while (!tail.empty() && tail.back() == '/') tail.pop_back();
    auto slash = tail.find('/');
    std::string server = tail.substr(0, slash);
    mount->base = "smb://";
    // libsmbclient takes an IPv6 address in the literal-name form: fe80--1.ipv6-literal.net.
    if (server.find(':') != std::string::npos) {
        // Colons and the zone's percent sign can't stand in such a name: fe80::1%3 becomes
        // fe80--1s3.ipv6-literal.net.
        for (char& c : server) {
            if (c == ':') c = '-';
            else if (c == '%') c = 's';
        }
        server += ".ipv6-literal.net";
    }
    mount->base += server;
    if (slash != std::string::npos) appendEncoded(mount->base, tail.substr(slash));

    if (!openContext(*mount, connect != 0)) {
        // Dropping the mount may free a context and change errno, so the reason of the failure is
        // kept across it.
        SavedErrno saved;
        mount.reset();
        return -1;
    }
    // Locked only after the connection is made, so a slow server does not hold up lookups on other
    // mounts. A name already in use is therefore noticed late; the existing mount stays and the
    // new one is dropped.
    std::lock_guard lock(kit().mutex);
    if (!kit().mounts.emplace(std::move(name), std::move(mount)).second) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int ccRemoveMount(NQ_WCHAR const* mountPoint) {
    if (!mountPoint || mountPoint[0] != u'\\') {
        errno = EINVAL;
        return -1;
    }
    // Declared before the lock, so that a last reference is released, and its connection closed,
    // after the kit mutex is free.
    std::shared_ptr<Mount> mount;
    std::lock_guard lock(kit().mutex);
    auto it = kit().mounts.find(std::u16string(mountPoint + 1));
    if (it == kit().mounts.end()) {
        errno = ENOENT;
        return -1;
    }
    // Open handles still hold the mount; its context goes with the last of them.
    mount = std::move(it->second);
    kit().mounts.erase(it);
    return 0;
}

NQ_BOOL ccGetDiskFreeSpaceEx(NQ_WCHAR const* path, uint64_t* sectorsPerCluster, uint64_t* bytesPerSector,
                             uint64_t* freeClusters, uint64_t* totalClusters) {
    return onPath(path, [&](SMBCCTX* context, std::string& url) {
        struct statvfs st {};
        // onPath passes its own copy of the URL, which may be changed. The library's function
        // takes a non-const char*, hence data().
        url += "/";
        if (api().smbc_getFunctionStatVFS(context)(context, url.data(), &st) != 0) return false;
        *sectorsPerCluster = 1;
        *bytesPerSector = st.f_frsize ? st.f_frsize : st.f_bsize;
        *freeClusters = st.f_bavail ? st.f_bavail : st.f_bfree;
        *totalClusters = st.f_blocks;
        return true;
    });
}

NQ_HANDLE ccFindFirstFile(NQ_WCHAR const* pattern, FindFileDataW* data, NQ_BOOL fetchFirst) {
    // Fetching an entry at once is not supported: data is only blanked, and the first entry comes
    // from ccFindNextFile.
    if (!pattern || fetchFirst) {
        errno = EINVAL;
        return nullptr;
    }
    std::u16string dir(pattern);
    if (dir.size() < 2 || dir.substr(dir.size() - 2) != u"\\*") {
        errno = EINVAL;
        return nullptr;
    }
    // Only a whole directory can be listed, so \mnt\dir\* is cut to \mnt\dir and other patterns
    // are refused.
    dir.resize(dir.size() - 2);
    std::string url;
    auto mount = resolve(dir.c_str(), url);
    if (!mount) return nullptr;
    std::lock_guard lock(mount->mutex);
    SMBCFILE* handle = api().smbc_getFunctionOpendir(mount->context)(mount->context, (url + "/").c_str());
    if (!handle) return nullptr;
    if (data) *data = FindFileDataW{};
    return new Handle{mount, handle, true};
}

NQ_BOOL ccFindNextFile(NQ_HANDLE search, FindFileDataW* data) {
    Handle* handle = handleOf(search, true);
    if (!handle || !data) {
        if (!data) errno = EINVAL;
        return 0;
    }
    std::lock_guard lock(handle->mount->mutex);
    SMBCCTX* context = handle->mount->context;
    for (;;) {
        struct stat st {};
        // A null entry means either the end or a failure. Clearing errno first lets the caller
        // tell them apart.
        errno = 0;
        libsmb_file_info const* info = api().smbc_getFunctionReaddirPlus2(context)(context, handle->file, &st);
        if (!info) return 0;
        std::string_view name(info->name ? info->name : "");
        // Skipped inside the loop, so an empty directory reports its end at once.
        if (name == "." || name == "..") continue;
        std::u16string wide;
        try {
            wide = smbkit::toUtf16(name);
        } catch (std::range_error const&) {
            errno = EILSEQ;
            return 0;
        }
        // The field has 257 units, so 256 fit beside the terminator. Longer names are an error
        // rather than cut, since a cut name would point to no file or to another one.
        if (wide.size() >= std::size(data->fileName)) {
            errno = ENAMETOOLONG;
            return 0;
        }
        *data = FindFileDataW{};
        data->fileAttributes = info->attrs;
        if (S_ISDIR(st.st_mode)) data->fileAttributes |= SMB_ATTRIBUTE_DIRECTORY;
        data->fileSize = info->size;
        data->lastWriteTime = fileTime(info->mtime_ts);
        // copy adds no terminator; the zeros from the reset above provide it.
        wide.copy(data->fileName, wide.size());
        return 1;
    }
}

NQ_BOOL ccFindClose(NQ_HANDLE search) {
    Handle* handle = handleOf(search, true);
    if (!handle) return 0;
    int r;
    {
        // The lock ends before the handle is deleted. That may release the last reference to the
        // mount, whose destructor locks the same mutex.
        std::lock_guard lock(handle->mount->mutex);
        r = api().smbc_getFunctionClosedir(handle->mount->context)(handle->mount->context, handle->file);
    }
    SavedErrno saved;
    delete handle;
    return r == 0 ? 1 : 0;
}

NQ_BOOL ccCreateDirectory(NQ_WCHAR const* path) {
    return onPath(path, [](SMBCCTX* context, std::string const& url) {
        return api().smbc_getFunctionMkdir(context)(context, url.c_str(), 0755) == 0;
    });
}

NQ_BOOL ccRemoveDirectory(NQ_WCHAR const* path) {
    return onPath(path, [](SMBCCTX* context, std::string const& url) {
        return api().smbc_getFunctionRmdir(context)(context, url.c_str()) == 0;
    });
}

NQ_BOOL ccDeleteFile(NQ_WCHAR const* path) {
    return onPath(path, [](SMBCCTX* context, std::string const& url) {
        return api().smbc_getFunctionUnlink(context)(context, url.c_str()) == 0;
    });
}

NQ_BOOL ccMoveFile(NQ_WCHAR const* from, NQ_WCHAR const* to) {
    std::string fromUrl, toUrl;
    auto mount = resolve(from, fromUrl);
    if (!mount) return 0;
    auto target = resolve(to, toUrl);
    if (!target) return 0;
    // Two mounts count as different even when they lead to the same share; the rename is done only
    // within one context.
    if (target != mount) {
        errno = EXDEV;
        return 0;
    }
    std::lock_guard lock(mount->mutex);
    int r = api().smbc_getFunctionRename(mount->context)(mount->context, fromUrl.c_str(), mount->context, toUrl.c_str());
    SavedErrno saved;
    return r == 0 ? 1 : 0;
}

NQ_BOOL ccSetFileSizeByName(NQ_WCHAR const* path, uint64_t size) {
    return onPath(path, [&](SMBCCTX* context, std::string const& url) {
        // Without O_CREAT, a missing file is an error and is not created.
        SMBCFILE* file = api().smbc_getFunctionOpen(context)(context, url.c_str(), O_WRONLY, 0);
        if (!file) return false;
        int r = api().smbc_getFunctionFtruncate(context)(context, file, static_cast<off_t>(size));
        SavedErrno saved;
        int c = api().smbc_getFunctionClose(context)(context, file);
        // The first error wins: a failed truncate keeps its errno through the close, and a failed
        // close counts only after a good truncate.
        if (r == 0 && c != 0) {
            saved.value = errno;
            return false;
        }
        return r == 0;
    });
}

NQ_BOOL ccGetFileInformationByName(NQ_WCHAR const* path, FileInfo* info) {
    struct stat st {};
    if (!statPath(path, st)) return 0;
    *info = FileInfo{};
    // Only the directory bit is filled in here, while ccFindNextFile also passes on the attributes
    // that came with the entry.
    info->attributes = S_ISDIR(st.st_mode) ? SMB_ATTRIBUTE_DIRECTORY : 0;
    info->fileSize = static_cast<uint64_t>(st.st_size);
    info->lastWriteTime = fileTime(st.st_mtim);
    return 1;
}

NQ_BOOL ccGetFileAttributes(NQ_WCHAR const* path, uint32_t* attributes) {
    struct stat st {};
    if (!statPath(path, st)) return 0;
    *attributes = S_ISDIR(st.st_mode) ? SMB_ATTRIBUTE_DIRECTORY : 0;
    return 1;
}

NQ_HANDLE ccCreateFile(NQ_WCHAR const* path, int access, int, int, NQ_BOOL, uint32_t, int createAction,
                       int openAction) {
    // The two actions combine: create with FILE_OA_FAIL gives O_CREAT | O_EXCL, which refuses an
    // existing file, and create with FILE_OA_TRUNCATE empties one. The unnamed parameters have no
    // effect.
    int flags = access == FILE_AM_READ_WRITE ? O_RDWR : access == FILE_AM_WRITE ? O_WRONLY : O_RDONLY;
    if (createAction == FILE_CA_CREATE) flags |= O_CREAT;
    if (openAction == FILE_OA_TRUNCATE) flags |= O_TRUNC;
    if (openAction == FILE_OA_FAIL) flags |= O_EXCL;
    std::string url;
    auto mount = resolve(path, url);
    if (!mount) return nullptr;
    std::lock_guard lock(mount->mutex);
    SMBCFILE* file = api().smbc_getFunctionOpen(mount->context)(mount->context, url.c_str(), flags, 0644);
    if (!file) return nullptr;
    return new Handle{mount, file, false};
}

NQ_BOOL ccSetFilePointer(NQ_HANDLE h, int64_t offset, int moveMethod) {
    Handle* handle = handleOf(h, false);
    if (!handle) return 0;
    // Only absolute positions from the start of the file are taken.
    if (moveMethod != 0 || offset < 0) {
        errno = EINVAL;
        return 0;
    }
    std::lock_guard lock(handle->mount->mutex);
    SMBCCTX* context = handle->mount->context;
    off_t r = api().smbc_getFunctionLseek(context)(context, handle->file, static_cast<off_t>(offset), SEEK_SET);
    SavedErrno saved;
    return r == static_cast<off_t>(offset) ? 1 : 0;
}

NQ_BOOL ccReadFile(NQ_HANDLE h, void* buffer, uint32_t count, uint32_t* done) {
    Handle* handle = handleOf(h, false);
    if (!handle) return 0;
    *done = 0;
    std::lock_guard lock(handle->mount->mutex);
    SMBCCTX* context = handle->mount->context;
    auto* out = static_cast<char*>(buffer);
    // One read may return less than asked, so it repeats. With 4 bytes left and 10 asked for, the
    // result is success with *done at 4; callers see the end of the file by the short count.
    while (*done < count) {
        ssize_t n = api().smbc_getFunctionRead(context)(context, handle->file, out + *done, count - *done);
        if (n < 0) return 0;
        if (n == 0) break;
        *done += static_cast<uint32_t>(n);
    }
    return 1;
}

NQ_BOOL ccWriteFile(NQ_HANDLE h, void const* buffer, uint32_t count, uint32_t* done) {
    Handle* handle = handleOf(h, false);
    if (!handle) return 0;
    *done = 0;
    std::lock_guard lock(handle->mount->mutex);
    SMBCCTX* context = handle->mount->context;
    auto const* in = static_cast<char const*>(buffer);
    while (*done < count) {
        ssize_t n = api().smbc_getFunctionWrite(context)(context, handle->file, in + *done, count - *done);
        if (n < 0) return 0;
        // A write that takes nothing would repeat forever, so it is turned into an error. *done
        // still tells how many bytes went out before.
        if (n == 0) {
            errno = EIO;
            return 0;
        }
        *done += static_cast<uint32_t>(n);
    }
    return 1;
}

NQ_BOOL ccFlushFile(NQ_HANDLE h) { return handleOf(h, false) ? 1 : 0; }

NQ_BOOL ccCloseHandle(NQ_HANDLE h) {
    Handle* handle = handleOf(h, false);
    if (!handle) return 0;
    int r;
    {
        // As in ccFindClose, the lock must be gone before delete, which may destroy the mount.
        std::lock_guard lock(handle->mount->mutex);
        r = api().smbc_getFunctionClose(handle->mount->context)(handle->mount->context, handle->file);
    }
    SavedErrno saved;
    delete handle;
    return r == 0 ? 1 : 0;
}

NQ_BOOL ccGetFileSize(NQ_HANDLE h, uint64_t* size) {
    Handle* handle = handleOf(h, false);
    if (!handle) return 0;
    std::lock_guard lock(handle->mount->mutex);
    SMBCCTX* context = handle->mount->context;
    struct stat st {};
    // Asks through the open file rather than its path; *size is left untouched on failure.
    if (api().smbc_getFunctionFstat(context)(context, handle->file, &st) != 0) return 0;
    *size = static_cast<uint64_t>(st.st_size);
    return 1;
}
