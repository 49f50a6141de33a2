#include "provider/localbackup/vsnap_linux.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/command.h"
#include "os/elffile.h"
#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv {

namespace {

namespace fs = std::filesystem;

constexpr char const* kControlDevice = "/dev/zorvvsmctl";
constexpr std::size_t kChangeInfoBuffer = 72;
constexpr std::size_t kDriverInfoInitial = 1052;
constexpr std::size_t kMaxRanges = 1024;

struct MajorMinor {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

template <typename T>
void put(std::uint8_t* record, std::size_t at, T value) {
    std::memcpy(record + at, &value, sizeof(T));
}

template <typename T>
T get(std::uint8_t const* record, std::size_t at) {
    T value;
    std::memcpy(&value, record + at, sizeof(T));
    return value;
}

void putVolume(std::uint8_t* record, MajorMinor const& mm) {
    put(record, 0, mm.major);
    put(record, 4, mm.minor);
}

ex::expected<MajorMinor> majorMinor(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return lastError("");
    if (!S_ISBLK(st.st_mode)) return Error(std::errc::invalid_argument, "");
    return MajorMinor{::major(st.st_rdev), ::minor(st.st_rdev)};
}

// The failure to open the control device; a missing driver is NO_SNAPSHOT_DRIVER.
Error openFailure(int error) {
    if (error == ENODEV || error == ENOENT) error = ENXIO;
    if (error == ENXIO)
        return Error(proto::errc::NO_SNAPSHOT_DRIVER, std::error_code(ENXIO, std::system_category()),
                     "zorvvsm.ko is not loaded");
    errno = error;
    return lastError("");
}

Error requestFailure(std::uint32_t request, int error) {
    errno = error;
    Error e = lastError("zorvvsm ioctl failed");
    e.details()["command"] = std::to_string(static_cast<std::int32_t>(request));
    e.log("");
    return e;
}

Error standInRefused(std::string const& path, std::string const& why) {
    Error e(std::errc::permission_denied, "Snapshot driver stand-in refused");
    e.details().path(path).why(why);
    return e;
}

// Root-owned and writable by nobody else: no one but root can have put it there.
ex::expected<void> checkRootOwned(fs::path const& path, bool wantSocket) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return lastError("");
    if (wantSocket ? !S_ISSOCK(st.st_mode) : !S_ISDIR(st.st_mode))
        return standInRefused(path.string(), wantSocket ? "not a socket" : "not a directory");
    if (st.st_uid != 0) return standInRefused(path.string(), "not owned by root");
    if (!wantSocket && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return standInRefused(path.string(), "writable by others");
    return {};
}

Error standInUnsafe(fs::path const& path, std::string const& why) {
    Error e(proto::errc::NO_SNAPSHOT_DRIVER, std::error_code(), "Snapshot driver stand-in file refused");
    e.details().path(path.string()).why(why);
    return e;
}

std::optional<std::string> notRootsAlone(struct stat const& st) {
    if (st.st_uid != 0) return std::string("not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by others");
    return std::nullopt;
}

bool sendAll(int fd, void const* data, std::size_t size) {
    auto const* p = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// 0, or the errno that ended the exchange: ETIMEDOUT when the peer stayed silent past the
// socket's receive time-out, EIO when it closed early.
int receiveAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ETIMEDOUT;
        if (n <= 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// One request to the stand-in, on a connection of its own: what an open and an ioctl of the
// control device would do.
ex::expected<void> callStandIn(fs::path const& dir, std::uint32_t request, std::uint8_t* record) {
    // Something missing on the way to the socket is a driver that is not there; the refusals
    // are told apart by their own code, never by whatever errno holds afterwards.
    auto const missing = [](Error const& e) { return e.code() == std::error_code(ENOENT, std::system_category()); };
    if (auto ok = checkRootOwned(dir, false); !ok) return missing(ok.error()) ? openFailure(ENOENT) : ok.error();
    if (auto ok = checkRootOwned(dir / "dev", false); !ok)
        return missing(ok.error()) ? openFailure(ENOENT) : ok.error();
    fs::path socketPath = dir / "dev" / "zorvvsmctl";
    if (auto ok = checkRootOwned(socketPath, true); !ok)
        return missing(ok.error()) ? openFailure(ENOENT) : ok.error();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof(address.sun_path))
        return standInRefused(socketPath.string(), "socket path too long");
    std::strcpy(address.sun_path, socketPath.c_str());

    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return lastError("");
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Nobody serving the socket: as absent as an unloaded driver.
        if (errno == ECONNREFUSED || errno == ENOENT) return openFailure(ENXIO);
        return lastError("");
    }
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) return lastError("");
    if (peer.uid != 0) return standInRefused(socketPath.string(), "peer not root");
    // A peer that stops answering fails this request instead of stalling every snapshot.
    auto const wait = std::chrono::duration_cast<std::chrono::microseconds>(detail::vsnapSources().standInReceiveTimeout);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
        return lastError("");

    std::uint32_t length = static_cast<std::uint32_t>(vsnap::recordLength(request, record));
    std::uint32_t header[2] = {request, length};
    // One send for header and record: the stand-in then wakes once per request, which is what a
    // change scan of thousands of runs waits on.
    std::vector<std::uint8_t> message(sizeof(header) + length);
    std::memcpy(message.data(), header, sizeof(header));
    std::memcpy(message.data() + sizeof(header), record, length);
    if (!sendAll(socket.get(), message.data(), message.size()))
        return requestFailure(request, errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : EIO);
    std::int32_t openError = 0;
    if (int failed = receiveAll(socket.get(), &openError, sizeof(openError))) return requestFailure(request, failed);
    if (openError != 0) return openFailure(openError);
    std::int32_t ioctlError = 0;
    std::uint32_t replyLength = 0;
    if (int failed = receiveAll(socket.get(), &ioctlError, sizeof(ioctlError)))
        return requestFailure(request, failed);
    if (int failed = receiveAll(socket.get(), &replyLength, sizeof(replyLength)))
        return requestFailure(request, failed);
    // The reply is the record as the driver leaves it: never longer than the record sent, so a
    // peer can neither make us allocate at will nor write past the caller's record.
    if (replyLength > length) return requestFailure(request, EPROTO);
    std::vector<std::uint8_t> reply(replyLength);
    if (int failed = receiveAll(socket.get(), reply.data(), reply.size())) return requestFailure(request, failed);
    std::memcpy(record, reply.data(), replyLength);
    if (ioctlError != 0) return requestFailure(request, ioctlError);
    return {};
}

}  // namespace

namespace vsnap {

std::optional<fs::path> standInDirectory() {
    char const* value = std::getenv(kStandInVariable);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

ex::expected<void> checkStandInPath(fs::path const& path) {
    auto const dir = standInDirectory();
    if (!dir) return {};
    auto const relative = path.lexically_normal().lexically_relative(dir->lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return {};
    std::vector<fs::path> chain{*dir};
    for (auto const& part : relative)
        if (part != "." && !part.empty()) chain.push_back(chain.back() / part);
    for (auto const& at : chain) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            auto e = lastError("");
            e.details().path(at.string());
            return e;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (auto why = notRootsAlone(st)) return standInUnsafe(at, *why);
            continue;
        }
        // A link (the fake module programs are links to the stand-in): as safe as what it names
        // and the directory that holds that.
        std::error_code ec;
        auto const target = fs::canonical(at, ec);
        if (ec) return {};
        for (auto const& q : {target.parent_path(), target}) {
            struct stat named {};
            if (::stat(q.c_str(), &named) != 0) return {};
            if (auto why = notRootsAlone(named)) return standInUnsafe(at, *why + ": " + q.string());
        }
    }
    return {};
}

void warnIfStandIn() {
    if (auto dir = standInDirectory())
        log::impl(4, false, "Snapshot driver stand-in replaces the zorvvsm driver", "directory", dir->string());
}

void toDriverGuid(UUID const& id, std::uint8_t* out) {
    auto const& b = id.bytes();
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = b[static_cast<std::size_t>(order[i])];
}

UUID fromDriverGuid(std::uint8_t const* in) {
    unsigned char bytes[16];
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) bytes[order[i]] = in[i];
    return UUID::fromSystem(bytes);
}

std::size_t recordLength(std::uint32_t request, std::uint8_t const* record) {
    if (request == request::kChangeInfo) return kChangeInfoBuffer;
    if (request == request::kDriverInfo) return get<std::uint32_t>(record, 0);
    return (request >> 16) & 0x3FFF;
}

}  // namespace vsnap

namespace detail {

ex::expected<void> callIoctl(std::uint32_t request, void* record) {
    auto* bytes = static_cast<std::uint8_t*>(record);
    if (auto dir = vsnap::standInDirectory()) return callStandIn(*dir, request, bytes);
    int fd = ::open(kControlDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return openFailure(errno);
    int rc = ::ioctl(fd, static_cast<unsigned long>(request), record);
    int error = errno;
    ::close(fd);
    if (rc != 0) return requestFailure(request, error);
    return {};
}

VSnapSources& vsnapSources() {
    static VSnapSources sources = [] {
        VSnapSources s;
        if (auto dir = vsnap::standInDirectory()) {
            s.procModules = *dir / "proc/modules";
            s.procKallsyms = *dir / "proc/kallsyms";
            s.libModules = *dir / "lib/modules";
            s.modprobe = *dir / "sbin/modprobe";
            s.rmmod = *dir / "sbin/rmmod";
        }
        return s;
    }();
    return sources;
}

}  // namespace detail

// ---- VSnap ----------------------------------------------------------------------------------

VSnap::Handle::Handle(std::string const& p) : path(p) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw lastError("");
}

VSnap::Handle::~Handle() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ex::expected<bool> VSnap::enableChange(std::string const& volume) {
    auto mm = majorMinor(volume);
    if (!mm) return mm.error();
    std::uint8_t record[24] = {};
    putVolume(record, *mm);
    vsnap::toDriverGuid(UUID::random(), record + 8);
    auto sent = detail::callIoctl(vsnap::request::kEnableChange, record);
    if (sent) return true;
    if (sent.error().code() == std::error_code(EEXIST, std::system_category())) return false;
    return sent.error();
}

ex::expected<VSnap::ChangeInfo> VSnap::changeInfo(std::string const& volume) const {
    auto mm = majorMinor(volume);
    if (!mm) return mm.error();
    std::uint8_t record[kChangeInfoBuffer] = {};
    putVolume(record, *mm);
    auto sent = detail::callIoctl(vsnap::request::kChangeInfo, record);
    if (!sent) return sent.error();
    ChangeInfo info;
    info.active = record[8] != 0;
    info.sectorSize = get<std::uint32_t>(record, 12);
    info.driverValue = get<std::uint64_t>(record, 16);
    info.sectorCount = get<std::uint64_t>(record, 24);
    info.chainId = vsnap::fromDriverGuid(record + 32);
    info.fileId = vsnap::fromDriverGuid(record + 48);
    info.generation = get<std::uint32_t>(record, 64);
    return info;
}

ex::expected<bool> VSnap::unsnapVolume(std::string const& volume) {
    auto mm = majorMinor(volume);
    if (!mm) return mm.error();
    std::uint8_t record[8] = {};
    putVolume(record, *mm);
    auto sent = detail::callIoctl(vsnap::request::kUnsnapVolume, record);
    if (!sent) return sent.error();
    return false;
}

ex::expected<std::string> VSnap::getSnapshotName(std::string const& volume) const {
    auto mm = majorMinor(volume);
    if (!mm) return mm.error();
    std::uint8_t record[44] = {};
    putVolume(record, *mm);
    put<std::uint32_t>(record, 8, 32);
    auto sent = detail::callIoctl(vsnap::request::kGetSnapshotName, record);
    if (!sent) return sent.error();
    auto const* name = reinterpret_cast<char const*>(record + 12);
    return "/dev/" + std::string(name, ::strnlen(name, 32));
}

ex::expected<void> VSnap::addVolumeToSet(std::string const& volume, UUID const& setId,
                                         Options const& options) {
    auto mm = majorMinor(volume);
    if (!mm) return mm.error();
    std::uint8_t record[64] = {};
    putVolume(record, *mm);
    if (!options.cow.empty()) {
        auto cow = majorMinor(options.cow);
        if (!cow) return cow.error();
        put(record, 8, cow->major);
        put(record, 12, cow->minor);
    }
    record[16] = 1;
    vsnap::toDriverGuid(setId, record + 32);
    return detail::callIoctl(vsnap::request::kAddVolumeToSet, record);
}

ex::expected<void> VSnap::snapTheSet(UUID const& setId) {
    std::uint8_t record[16] = {};
    vsnap::toDriverGuid(setId, record);
    return detail::callIoctl(vsnap::request::kSnapTheSet, record);
}

ex::expected<void> VSnap::unsnapTheSet(UUID const& setId) {
    std::uint8_t record[16] = {};
    vsnap::toDriverGuid(setId, record);
    return detail::callIoctl(vsnap::request::kUnsnapTheSet, record);
}

namespace {
ex::expected<void> sendReset(std::string const& path, std::uint32_t mode, UUID const& chainId,
                             UUID const& fileId, std::uint32_t generation) {
    auto mm = majorMinor(path);
    if (!mm) return mm.error();
    std::uint8_t record[48] = {};
    putVolume(record, *mm);
    put(record, 8, mode);
    if (mode != 0) {
        vsnap::toDriverGuid(chainId, record + 12);
        vsnap::toDriverGuid(fileId, record + 28);
        put(record, 44, generation);
    }
    return detail::callIoctl(vsnap::request::kResetChange, record);
}
}  // namespace

ex::expected<void> VSnap::resetChange(Handle const& handle) {
    return sendReset(handle.path, 0, UUID::null, UUID::null, 0);
}

ex::expected<void> VSnap::reanimateChange(std::string const& volume, UUID const& chainId,
                                          UUID const& fileId, std::uint32_t generation) {
    return sendReset(volume, 2, chainId, fileId, generation);
}

ex::expected<void> VSnap::setChangeFileGuid(Handle const& handle, UUID const& fileId) {
    auto mm = majorMinor(handle.path);
    if (!mm) return mm.error();
    std::uint8_t record[24] = {};
    putVolume(record, *mm);
    vsnap::toDriverGuid(fileId, record + 8);
    return detail::callIoctl(vsnap::request::kSetChangeFileGuid, record);
}

ex::expected<std::vector<VSnap::ChangeRange>> VSnap::changeRanges(Handle const& handle,
                                                                  std::uint64_t startSector,
                                                                  std::uint64_t endSector) {
    auto mm = majorMinor(handle.path);
    if (!mm) return mm.error();
    std::vector<ChangeRange> ranges;
    std::uint64_t current = startSector;
    do {
        std::uint8_t record[24] = {};
        putVolume(record, *mm);
        put(record, 8, current);
        auto sent = detail::callIoctl(vsnap::request::kChangeRanges, record);
        if (!sent) return sent.error();
        std::uint64_t count = get<std::uint32_t>(record, 16);
        bool changed = record[20] != 0;
        std::uint64_t room = endSector > current ? endSector - current : 0;
        if (count > room) {
            log::impl(4, false, "zorvvsm bug", "end_sector", endSector, "start", current, "number", count);
            count = room;
        }
        // A run of nothing before the end would have the caller ask for the same sector forever.
        if (count == 0 && current < endSector) {
            Error e(proto::errc::READING_SNAPSHOT_ERROR, std::error_code(EIO, std::system_category()),
                    "zorvvsm reported an empty change run");
            e.details().device(handle.path);
            e.details()["sector"] = std::to_string(current);
            return e;
        }
        ranges.push_back({count, changed});
        current += count;
    } while (current < endSector && ranges.size() < kMaxRanges);
    return ranges;
}

// ---- loading and live upgrade ---------------------------------------------------------------

namespace {

struct DriverState {
    std::uint64_t address = 0;
    bool weak = false;
    std::string version;
    std::string vermagic;
    std::string release;
};

struct DriverPath {
    fs::path path;
    int kind = 0;
};

std::string kernelRelease() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

bool existsAnyType(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

DriverPath getDriverPath(std::string const& module) {
    fs::path base = detail::vsnapSources().libModules / kernelRelease();
    std::string file = module + ".ko";
    if (auto p = base / "extra/zorvvsm" / file; existsAnyType(p)) return {p, 1};
    if (auto p = base / "weak-updates/zorvvsm" / file; existsAnyType(p)) return {p, 2};
    if (auto p = base / "weak-modules/zorvvsm" / file; existsAnyType(p)) return {p, 2};
    return {};
}

// Consecutive NUL-terminated strings in [begin, end); a last unterminated one ends at end.
template <typename F>
void walkStrings(char const* begin, char const* end, F&& visit) {
    while (begin < end) {
        auto const* nul = static_cast<char const*>(std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)));
        char const* stop = nul ? nul : end;
        visit(std::string(begin, stop));
        begin = stop + 1;
    }
}

bool startsWith(std::string const& text, std::string const& prefix) { return text.rfind(prefix, 0) == 0; }

std::string elfVersion(fs::path const& path) {
    ElfFile file(path, true);
    auto section = file.findSection(".modinfo");
    if (!section || section->size == 0 || !section->data) return {};
    std::optional<std::string> version;
    auto const* begin = reinterpret_cast<char const*>(section->data);
    walkStrings(begin, begin + section->size, [&](std::string const& s) {
        if (!version && startsWith(s, "version=")) version = s.substr(8);
    });
    return version.value_or(std::string{});
}

std::uint64_t parseHex(std::string const& text) {
    try {
        return std::stoull(text, nullptr, 16);
    } catch (std::exception const&) {
        return 0;
    }
}

ex::expected<DriverState> queryLoadedModule(std::string const& module) {
    DriverState state;
    state.release = kernelRelease();
    if (auto safe = vsnap::checkStandInPath(detail::vsnapSources().procModules); !safe) return safe.error();
    std::ifstream in(detail::vsnapSources().procModules);
    std::string line;
    while (in && std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream is(line);
        while (std::getline(is, field, ' ')) fields.push_back(field);
        if (fields.empty() || fields[0] != module) continue;
        // A line too short to carry the address leaves it 0.
        if (fields.size() >= 6) state.address = parseHex(fields[5]);
        return state;
    }
    return Error(std::errc::no_such_device, "");
}

ex::expected<DriverState> queryZorvvsm() {
    auto state = queryLoadedModule("zorvvsm");
    if (!state) return state;
    std::vector<std::uint8_t> buffer(kDriverInfoInitial, 0);
    put<std::uint32_t>(buffer.data(), 0, static_cast<std::uint32_t>(buffer.size()));
    if (auto sent = detail::callIoctl(vsnap::request::kDriverInfo, buffer.data()); !sent) return sent.error();
    std::uint32_t needed = get<std::uint32_t>(buffer.data(), 0);
    if (needed > buffer.size()) {
        buffer.resize(needed, 0);
        if (auto sent = detail::callIoctl(vsnap::request::kDriverInfo, buffer.data()); !sent) return sent.error();
    }
    state->version = fmt::format("{}.{}", get<std::uint32_t>(buffer.data(), 12), get<std::uint32_t>(buffer.data(), 16));
    // The list stays within its stated length and within the buffer, whatever the reply says.
    std::uint64_t start = 28 + std::uint64_t(get<std::uint32_t>(buffer.data(), 4));
    std::uint64_t end = std::min<std::uint64_t>(start + get<std::uint32_t>(buffer.data(), 8), buffer.size());
    if (start < end) {
        auto const* base = reinterpret_cast<char const*>(buffer.data());
        walkStrings(base + start, base + end, [&](std::string const& s) {
            if (startsWith(s, "version=")) {
                state->version = s.substr(8);
            } else if (startsWith(s, "vermagic=")) {
                state->vermagic = s.substr(9);
                if (!state->release.empty() && !startsWith(state->vermagic, state->release)) state->weak = true;
            }
        });
    }
    return state;
}

std::uint64_t readExportSymbol(std::string const& symbol, std::string const& module) {
    if (auto safe = vsnap::checkStandInPath(detail::vsnapSources().procKallsyms); !safe) {
        // Not read, so not found: no upgrade is tried from it.
        safe.error().log("");
        return 0;
    }
    std::ifstream in(detail::vsnapSources().procKallsyms);
    std::string line;
    std::string const owner = "[" + module + "]";
    while (in && std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        fields.push_back(field);
        if (fields.size() >= 4 && fields[2] == symbol && fields[3] == owner) return parseHex(fields[0]);
    }
    return 0;
}

std::string exportParameter(std::uint64_t address) { return fmt::format("export_addr=0x{:x}", address); }

ex::expected<void> runModuleProgram(fs::path const& program, std::string const& message,
                                    std::string const& module, std::string const& parameter) {
    if (auto safe = vsnap::checkStandInPath(program); !safe) return safe.error();
    auto result = parameter.empty() ? runCommand(program, module) : runCommand(program, module, parameter);
    if (!result) {
        Error e = result.error();
        e.details().why(message).driver(module);
        return e;
    }
    if (result->second == 0) return {};
    Error e(proto::errc::CHILD_PROCESS_FAILED, std::error_code(), message);
    e.details().driver(module).output(result->first);
    e.details()["exit_code"] = std::to_string(result->second);
    e.log("");
    return e;
}

ex::expected<void> loadDriver(std::string const& module, std::string const& parameter) {
    return runModuleProgram(detail::vsnapSources().modprobe, "Failed to modprobe", module, parameter);
}

ex::expected<void> unloadDriver(std::string const& module) {
    return runModuleProgram(detail::vsnapSources().rmmod, "Failed to rmmod", module, {});
}

ex::expected<void> exportToNewZorvvsm() {
    std::uint64_t address = readExportSymbol("zorvvsm_export_vdiff", "zorvvsm_upgrade");
    ex::expected<void> result;
    if (address != 0) result = loadDriver("zorvvsm", exportParameter(address));
    (void)unloadDriver("zorvvsm_upgrade");
    return result;
}

// Steps of the final load: the plain load when nothing else has brought the driver up.
ex::expected<void> finishLoad(ex::expected<void> const& loaded) {
    if (!loaded) {
        log::impl(3, true, "zorvvsm.ko could not load; install an appropriate 'kmod-zorvvsm' package");
        return Error(proto::errc::NO_SNAPSHOT_DRIVER, std::error_code(), "Install 'kmod-zorvvsm' package");
    }
    if (auto state = queryLoadedModule("zorvvsm"))
        log::impl(6, false, "zorvvsm.ko loaded", "address", state->address);
    return {};
}

// A state move that leaves no driver is followed by a plain load: never success without one.
ex::expected<void> moveStateOrLoad() {
    auto moved = exportToNewZorvvsm();
    if (queryLoadedModule("zorvvsm")) return moved;
    return loadDriver("zorvvsm", "");
}

}  // namespace

ex::expected<void> reloadZorvvsm() {
    // What a stand-in would have us read or run as root is checked before any of it is used.
    if (vsnap::standInDirectory()) {
        auto const& sources = detail::vsnapSources();
        fs::path const modules = sources.libModules / kernelRelease();
        std::vector<fs::path> used{sources.procModules, sources.procKallsyms, sources.modprobe, sources.rmmod};
        for (auto const* folder : {"extra", "weak-updates", "weak-modules"})
            for (auto const* module : {"zorvvsm.ko", "zorvvsm_upgrade.ko"})
                used.push_back(modules / folder / "zorvvsm" / module);
        for (auto const& path : used)
            if (auto safe = vsnap::checkStandInPath(path); !safe) {
                safe.error().log("");
                return safe.error();
            }
    }

    // Start.
    DriverPath file = getDriverPath("zorvvsm");
    int loadedKind = 0;
    DriverState state;
    bool toLoad = false;
    if (auto queried = queryZorvvsm(); !queried) {
        toLoad = true;
    } else {
        state = *queried;
        loadedKind = state.weak ? 2 : 1;
        log::impl(7, false, "zorvvsm.ko already loaded", "version", state.version, "address", state.address);
        if (queryLoadedModule("zorvvsm_upgrade")) {
            // An earlier upgrade stopped half-way.
            if (unloadDriver("zorvvsm")) {
                loadedKind = 0;
            } else if (queryLoadedModule("zorvvsm")) {
                return Error(proto::errc::SNAPSHOT_DRIVER_BUSY, std::error_code(),
                             "zorvvsm.ko could not unload; 'rmmod zorvvsm' to continue the update");
            } else {
                loadedKind = 0;
            }
        }
    }

    // Version.
    bool upgrade = false;
    std::uint64_t exportAddress = 0;
    if (!toLoad && file.kind == 1) {
        std::optional<std::string> installed;
        try {
            installed = elfVersion(file.path);
        } catch (std::exception const& e) {
            log::impl(7, false, "Cannot read the installed zorvvsm.ko", "path", file.path.string(), "error", e.what());
        }
        if (installed && *installed != state.version) {
            log::impl(6, false, "Updating zorvvsm.ko", "loaded_version", state.version, "installed_version", *installed);
            exportAddress = readExportSymbol("zorvvsm_export_vdiff", "zorvvsm");
            if (exportAddress == 0) {
                log::impl(6, false, "Current zorvvsm.ko does not support dynamic driver update");
            } else {
                log::impl(7, false, "Current zorvvsm.ko supports dynamic driver update");
                upgrade = true;
            }
        }
    }

    // Upgrade.
    if (upgrade) {
        (void)loadDriver("zorvvsm_upgrade", exportParameter(exportAddress));
        if (!queryLoadedModule("zorvvsm_upgrade")) {
            log::impl(4, false, "Could not load zorvvsm_upgrade.ko");
        } else {
            bool removed = false;
            for (int attempt = 1; attempt <= 6 && !removed; ++attempt) {
                removed = unloadDriver("zorvvsm").has_value() || !queryLoadedModule("zorvvsm");
                if (!removed && attempt < 6) std::this_thread::sleep_for(detail::vsnapSources().unloadRetryWait);
            }
            if (!removed) log::impl(3, true, "Could not unload old zorvvsm.ko; dynamic driver update aborted");
            auto moved = exportToNewZorvvsm();
            if (!queryLoadedModule("zorvvsm")) return finishLoad(loadDriver("zorvvsm", ""));
            if (moved) {
                if (auto now = queryLoadedModule("zorvvsm"))
                    log::impl(6, false, "New zorvvsm.ko loaded", "address", now->address);
                return {};
            }
        }
    }

    // Finish.
    if (!toLoad && loadedKind != 0) {
        if (loadedKind == 2) {
            if (file.kind == 1)
                log::impl(4, false, "zorvvsm.ko is a weak-module; reboot to use the exact zorvvsm.ko");
            else
                log::impl(4, false, "zorvvsm.ko is a weak-module; install a 'kmod-zorvvsm' package for your kernel");
        }
        return {};
    }

    // Load.
    return finishLoad(queryLoadedModule("zorvvsm_upgrade") ? moveStateOrLoad() : loadDriver("zorvvsm", ""));
}

}  // namespace zorv
