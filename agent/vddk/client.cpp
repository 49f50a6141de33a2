/*
 * Works on virtual disks through a separate service program, reached by gRPC over a unix-domain
 * socket. Detail reuses the process named in the environment or starts one, then opens a single
 * two-way stream on which doOne writes a request and waits for its answer. Disk data does not
 * travel on that stream: open gives a disk a shared-memory buffer, requests carry its handle, and
 * read and write copy between it and the caller's memory. So open must come before read and write
 * of a path, and since nothing locks the stream or the buffers, a client's exchanges must not
 * overlap. Only cancel is meant to come from another thread; it uses a separate call.
 */
#include "vddk/client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "client/grpc/grpcclient.h"
#include "os/env.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "vddk.grpc.pb.h"

// POSIX leaves this declaration to the program; start passes it on so that the service inherits
// the agent's environment.
extern char** environ;

namespace vddk {

namespace bip = boost::interprocess;
using zorv::proto::Error_Severity;
namespace pv = zorv::proto::vddk;

namespace {

// Twice the size of the transfer buffer, because the segment also holds Boost's own bookkeeping
// and the 64 KiB alignment may skip some space. A segment of exactly 1 MiB could not hold the
// buffer.
constexpr std::size_t kSegmentBytes = 2097152;
constexpr auto kSevError = zorv::proto::Error::SEV_ERROR;

std::mutex g_timingMutex;
Timing g_timing;

// Shared-memory names of the open disks of every client of this process. Distinct paths can
// yield one name ("a/b" and "a_b"); a second holder would otherwise remove the first one's
// buffer from under it.
std::mutex g_namesMutex;
// From shared-memory name to the disk path holding it; the path is kept so that a refusal can say
// who the holder is.
std::map<std::string, std::string> g_namesInUse;

// The default argument is evaluated at the call, so the error carries the place that called
// invalid, not this function.
zorv::Error invalid(std::string const& message,
                    zorv::source_location where = zorv::source_location::current()) {
    return zorv::Error(std::errc::invalid_argument, message, kSevError, where);
}

}  // namespace

// Worked out once while the program's statics are set up, so a later change of PATH does not alter
// where Detail looks for the service.
std::vector<std::filesystem::path> const g_searchPaths = searchPaths();

void setTiming(Timing t) {
    std::lock_guard lock(g_timingMutex);
    g_timing = t;
}

// Returns a copy, so a caller keeps one consistent set of values while setTiming may be running.
// Detail takes one for its socket wait and asks again for the exit wait, so a change in between
// still affects the latter.
Timing timing() {
    std::lock_guard lock(g_timingMutex);
    return g_timing;
}

// A POSIX shared-memory name starts with a slash and should hold no other: "vm/disk.vmdk" becomes
// "/vm_disk.vmdk". The service maps the object by the same name, so the rule cannot change on one
// side only.
std::string sharedMemoryName(std::string const& diskPath) {
    std::string name = diskPath;
    for (auto& c : name)
        if (c == '/') c = '_';
    return "/" + name;
}

pv::PrepareRequest toProto(Connection::Params const& params) {
    pv::PrepareRequest request;
    request.set_vmx_spec(params.vmxSpec);
    request.set_read_only(params.readOnly);
    auto* profile = request.mutable_profile();
    profile->set_server(params.server);
    profile->set_thumbprint(params.thumbprint);
    profile->set_user(params.user);
    profile->set_password(params.password);
    // The cookie decides whether there is a session at all: without one, sessionUser and
    // sessionKey are not sent, and fromProto leaves all three fields at their defaults.
    if (!params.cookie.empty()) {
        auto* session = request.mutable_session();
        session->set_cookie(params.cookie);
        session->set_username(params.sessionUser);
        session->set_key(params.sessionKey);
    }
    return request;
}

Connection::Params fromProto(pv::PrepareRequest const& request) {
    Connection::Params params;
    params.vmxSpec = request.vmx_spec();
    params.readOnly = request.read_only();
    params.server = request.profile().server();
    params.thumbprint = request.profile().thumbprint();
    params.user = request.profile().user();
    params.password = request.profile().password();
    if (request.has_session()) {
        params.cookie = request.session().cookie();
        params.sessionUser = request.session().username();
        params.sessionKey = request.session().key();
    }
    return params;
}

std::vector<std::filesystem::path> searchPaths() {
    std::vector<std::filesystem::path> paths;
    if (auto path = zorv::getEnvVar("PATH")) {
        std::size_t start = 0;
        // Empty elements are skipped, not taken as the current directory: "/usr/bin::/bin" gives
        // two directories. The comparison includes the size itself so that the end is handled like
        // another separator; the empty piece it may produce is dropped by the check on its length.
        while (start <= path->size()) {
            auto end = path->find(':', start);
            if (end == std::string::npos) end = path->size();
            if (end > start) paths.emplace_back(path->substr(start, end - start));
            start = end + 1;
        }
    }
    Dl_info info{};
    // Asks the loader which binary holds this very function, so a service installed beside the
    // program or library is found too. That directory goes last, so PATH takes precedence.
    if (dladdr(reinterpret_cast<void*>(&searchPaths), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code ec;
        // Resolves symbolic links, so the directory is that of the real file; if that fails, the
        // name as the loader knows it has to do.
        auto self = std::filesystem::canonical(info.dli_fname, ec);
        paths.push_back(ec ? std::filesystem::path(info.dli_fname).parent_path()
                           : self.parent_path());
    }
    return paths;
}

// The first match in the given order wins. A directory named vddkd or a file without execute
// permission is passed over and the search goes on; an empty path means nothing was found.
std::filesystem::path findProgram(std::vector<std::filesystem::path> const& directories) {
    for (auto const& directory : directories) {
        auto candidate = directory / "vddkd";
        std::error_code ec;
        auto status = std::filesystem::status(candidate, ec);
        if (ec || !std::filesystem::is_regular_file(status)) continue;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        return candidate;
    }
    return {};
}

// The name follows from the process id alone, which is how a client finds the socket of a service
// it did not start.
std::filesystem::path socketPath(int pid) {
    return std::filesystem::temp_directory_path() / fmt::format("com.varnholt.agent.vddk.{}", pid);
}

// Whether a program listens at the socket. A file left by a program that died keeps its
// name, and pids come round again: a freshly started program's name may already exist
// before it listens there.
bool listening(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const text = path.string();
    // The address has a fixed-size field and needs room for the closing zero, so a path that does
    // not fit counts as not listening instead of being cut to another name.
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file whose program has died refuses the connection, which tells it from a live one.
    // The connection is only a probe and is closed at once.
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

namespace {

// A unix-domain socket owned by this process's user; anything else counts as absent.
bool ownSocket(std::filesystem::path const& path) {
    // lstat does not follow links, so a symbolic link to a socket does not count as one. The owner
    // is compared because other users can also create files in a temporary directory.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The unary calls hand back an expected, which lets the destructor and cancel drop a failure they
// can do nothing about. ioctl returns the raw stream instead, and gRPC requires the context given
// to it to outlive that stream.
class VDDKService : public zorv::proto::GRPCClient<pv::VDDK> {
public:
    using GRPCClient::GRPCClient;

    zorv::ex::expected<pv::ShutdownResponse> shutdown() {
        return clientCall(&pv::VDDK::Stub::Shutdown, "shutdown", std::chrono::seconds(120));
    }

    zorv::ex::expected<pv::IOCtlResponse> cleanup(pv::PrepareRequest const& request) {
        return clientCall(&pv::VDDK::Stub::Cleanup, "cleanup", std::chrono::minutes(10), request);
    }

    bool hasChannel() const { return channel != nullptr; }

    std::unique_ptr<grpc::ClientReaderWriter<pv::IOCtlRequest, pv::IOCtlResponse>> ioctl(
        grpc::ClientContext* context) {
        return stub->IOCtl(context);
    }
};

// The data buffer of one open disk: 1 MiB on a 64 KiB boundary in a 2 MiB shared-memory
// object that the service program maps by the same name.
struct Memory {
    Memory(std::string const& path_)
        : path(path_), name(sharedMemoryName(path_)) {
        {
            std::lock_guard lock(g_namesMutex);
            // The name is claimed before the shared-memory object is touched, because the removal
            // below would otherwise hit a buffer in use. The refusal is thrown outside the try
            // block, so the holder's entry and object stay as they are.
            auto [it, inserted] = g_namesInUse.emplace(name, path);
            if (!inserted) {
                auto error = invalid(fmt::format(
                    "Shared memory name {} of path={} is held by the open disk path={}", name,
                    path, it->second));
                error.details()["path"] = path;
                error.details()["held_by"] = it->second;
                throw error;
            }
        }
        try {
            // A leftover of an earlier process of ours; nobody else may hold our names.
            bip::shared_memory_object::remove(name.c_str());
            // Readable and writable by the owner only, so the service has to run as the same user
            // to map it.
            bip::permissions perms(0600);
            segment = bip::managed_shared_memory(bip::create_only, name.c_str(), kSegmentBytes,
                                                 nullptr, perms);
            buffer = segment.allocate_aligned(maxTransferBytes, transferAlignment);
            // The handle is a position within the segment, not an address, so it stays meaningful
            // in the service, where the segment may be mapped elsewhere.
            handle = static_cast<std::uint64_t>(segment.get_handle_from_address(buffer));
        } catch (...) {
            // A constructor that throws gets no destructor call, so its work is undone here. The
            // object goes before the name is released; in the reverse order another client could
            // create its buffer under the name and lose it to this removal.
            bip::shared_memory_object::remove(name.c_str());
            release();
            throw;
        }
    }

    ~Memory() {
        // The buffer is given back while the segment is still mapped; the mapping itself ends
        // later, when the member is destroyed. As in the constructor's clean-up, the name is
        // released last.
        if (buffer != nullptr) segment.deallocate(buffer);
        bip::shared_memory_object::remove(name.c_str());
        release();
    }

    Memory(Memory const&) = delete;
    Memory& operator=(Memory const&) = delete;

    void release() {
        std::lock_guard lock(g_namesMutex);
        g_namesInUse.erase(name);
    }

    std::string path;
    std::string name;
    bip::managed_shared_memory segment;
    void* buffer = nullptr;
    std::uint64_t handle = 0;
};

}  // namespace

// Holds one client's connection, its buffers and, if it started the service, the child process. A
// reused service leaves childPid at -1, and the waiting and killing code acts only on a child of
// our own, so such a service is left running.
class Client::Detail {
public:
    explicit Detail(std::filesystem::path const& programPath);
    ~Detail();
    Detail(Detail const&) = delete;
    Detail& operator=(Detail const&) = delete;

    // Read from the environment on each call; unset means 0, no service to reuse. Text that does
    // not begin with a number makes stoi throw.
    int vddkServicePID() const {
        auto value = zorv::getEnvVar("__VDDK_SERVICE_PID");
        if (!value) return 0;
        return std::stoi(*value);
    }
    int pid() const {
        int reused = vddkServicePID();
        return reused != 0 ? reused : childPid;
    }
    // gRPC allows the sending side to be closed only once per stream, so the flag makes a repeated
    // call harmless.
    void writesDone() {
        if (writesDoneSent || !stream) return;
        writesDoneSent = true;
        stream->WritesDone();
    }
    void waitForChildWithTimeout();
    pv::IOCtlResponse doOne(pv::IOCtlRequest const& request);
    // Answers from what open recorded, without asking the service; a path with no record throws.
    Info info(std::string const& path) const {
        auto it = disks.find(path);
        if (it == disks.end()) throw invalid("No info found for path=" + path);
        return it->second;
    }

    // Declared before the stream because members are destroyed in reverse order: the stream must
    // go first, then the client with its stub, and the context last.
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<VDDKService> client;
    std::unique_ptr<grpc::ClientReaderWriter<pv::IOCtlRequest, pv::IOCtlResponse>> stream;
    // Finish may be called once per stream. Both doOne and the destructor may get there, so
    // whichever comes first sets this before calling.
    bool finished = false;
    bool writesDoneSent = false;
    // Once the stream has broken, every later exchange fails with this error: an empty
    // answer taken for success would pass a stale buffer off as the disk's data.
    std::optional<zorv::Error> broken;
    // Set by cancel, from another thread: an exchange that fails afterwards failed because of
    // the cancel (its Shutdown ends a read held in the kit) and says so, JOB_CANCELED.
    std::atomic<bool> canceled{false};
    // Stays -1 when the service is reused or the launch failed.
    pid_t childPid = -1;
    bool childTerminated = false;
    std::map<std::string, std::unique_ptr<Memory>> regions;
    std::map<std::string, Info> disks;

private:
    void start(std::filesystem::path const& program);
    void killChild() noexcept;
};

Client::Detail::Detail(std::filesystem::path const& programPath) {
    try {
        // A process id in the environment takes precedence: then nothing is started and
        // programPath is not looked at.
        int id = vddkServicePID();
        if (id != 0) {
            zorv::log::impl(7, false, "Using existing VDDK session", "pid", id);
        } else {
            auto program = programPath.empty() ? findProgram(g_searchPaths) : programPath;
            std::error_code ec;
            if (program.empty() || !std::filesystem::exists(program, ec))
                throw invalid("VDDK service not found");
            start(program);
            id = childPid;
        }

        auto socket = socketPath(id);
        auto target = "unix:" + socket.string();
        auto t = timing();
        // The service needs time to create its socket, so this polls, pausing between looks. After
        // a failed launch the id is -1, and the loop normally runs out and ends in the error
        // below.
        for (int attempt = 0; attempt < t.socketAttempts; ++attempt) {
            // A program we started counts once it listens: its socket's name may be a leftover.
            if (ownSocket(socket) && (childPid <= 0 || listening(socket))) {
                auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
                if (!channel) continue;
                client = std::make_unique<VDDKService>(channel);
                stream = client->ioctl(context.get());
                break;
            }
            std::this_thread::sleep_for(t.socketPause);
        }
        if (!stream)
            throw zorv::Error(std::errc::address_not_available, "Failed to start VDDK session",
                              kSevError);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so a child already started
        // has to be ended here.
        killChild();
        throw;
    }
}

void Client::Detail::start(std::filesystem::path const& program) {
    zorv::log::impl(7, false, "Starting VDDK...");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // What the service prints is discarded, so it does not mix with the agent's own output;
    // standard input stays inherited.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY | O_CREAT,
                                     0660);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY | O_CREAT,
                                     0660);
    // The agent's threads block the signals it routes itself; the program starts with none
    // blocked and every handler at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default handlers set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string programText = program.string();
    // posix_spawn wants writable argument strings, hence the local copy of the path; the list ends
    // with a null pointer.
    char* argv[] = {programText.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error code instead of setting errno, so the message is built from
    // rc.
    if (rc != 0) {
        // Handler::on_error of the launch: no program runs; the socket wait then fails.
        zorv::log::impl(3, true, "Error running VDDK", "error",
                        std::error_code(rc, std::system_category()).message());
        childPid = -1;
        return;
    }
    childPid = pid;
    zorv::log::impl(7, false, "VDDK running", "pid", pid);
}

void Client::Detail::killChild() noexcept {
    // The guard matters beyond saving work: kill with -1 would signal all processes it may reach,
    // and with 0 the agent's own process group. Once a child has been reaped, its id may already
    // belong to another process.
    if (childPid <= 0 || childTerminated) return;
    int status = 0;
    // Zero means the child is still running. If it has already exited, this call reaps it and
    // there is nothing to kill. The wait after the kill is at most 100 rounds of 10 ms, about one
    // second.
    if (::waitpid(childPid, &status, WNOHANG) == 0) {
        ::kill(childPid, SIGKILL);
        // One non-blocking attempt as the handle does, then a short bounded wait so that no
        // zombie is left behind for the agent's lifetime.
        for (int i = 0; i < 100 && ::waitpid(childPid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A killed program leaves its socket behind; a later program given the same process id
        // would otherwise be taken for listening before it does.
        std::error_code ec;
        auto socket = socketPath(childPid);
        // Removed only if it is a socket of our own user; something else under that name is left
        // alone.
        if (ownSocket(socket)) std::filesystem::remove(socket, ec);
    }
    childTerminated = true;
}

void Client::Detail::waitForChildWithTimeout() {
    // Waits for the child to exit by itself, for at most childExitBudget. SIGCHLD has to be
    // blocked in this thread, or sigtimedwait below could not pick it up.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    if (int rc = pthread_sigmask(SIG_BLOCK, &block, &previous); rc != 0) {
        // pthread_sigmask returns its error and leaves errno alone, so the code is copied there
        // for lastError to report.
        errno = rc;
        zorv::log::impl(4, false, "Failed to wait for VDDK child PID", "error",
                        zorv::lastError("pthread_sigmask()"));
        return;
    }
    // Gives the thread its former signal mask back on each way out of the function.
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};

    using Clock = std::chrono::steady_clock;
    auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(timing().childExitBudget);
    for (;;) {
        int status = 0;
        // Asked before the budget is checked, so a child that has already exited is reaped even
        // when the budget is zero.
        pid_t rc = ::waitpid(childPid, &status, WNOHANG);
        if (rc < 0) {
            zorv::log::impl(4, false, "Failed to wait for VDDK child PID", "error",
                            zorv::lastError("waitpid()"));
            return;
        }
        if (rc == childPid) {
            childTerminated = true;
            return;
        }
        if (budget.count() <= 0) break;
        auto begin = Clock::now();
        // SIGCHLD may be that of another child of the agent; the loop only wakes early then.
        // A short slice also covers children whose SIGCHLD went to another thread.
        auto slice = std::min<std::chrono::nanoseconds>(budget, std::chrono::milliseconds(50));
        // Seconds and the remaining nanoseconds go into separate fields: a slice of 50 ms becomes
        // 0 and 50000000.
        timespec ts{static_cast<time_t>(slice.count() / 1000000000),
                    static_cast<long>(slice.count() % 1000000000)};
        ::sigtimedwait(&block, nullptr, &ts);
        // Charged with the time that really passed, so an early wake-up costs only what it used.
        budget -= Clock::now() - begin;
    }
    zorv::log::impl(6, false, "Timeout reached waiting for VDDK child", "pid", childPid);
}

// Ends things from gentle to forced: close the stream, ask a child of our own to shut down, wait
// for it, and kill it if it is still there. Exceptions are logged, since one leaving a destructor
// would end the process.
Client::Detail::~Detail() {
    try {
        if (!finished && stream) {
            writesDone();
            finished = true;
            (void)stream->Finish();
        }
        if (childPid != -1 && !childTerminated) {
            int status = 0;
            // A child that has already exited is reaped by this call, and no Shutdown is sent to
            // it.
            pid_t rc = ::waitpid(childPid, &status, WNOHANG);
            if (rc == 0) {
                if (client) (void)client->shutdown();
                waitForChildWithTimeout();
            } else {
                childTerminated = true;
            }
        }
    } catch (...) {
        zorv::lippincott();
    }
    disks.clear();
    // Removes the shared-memory objects and frees their names, so that other clients of this
    // process can open the same disks.
    regions.clear();
    // Does nothing when the child was already reaped; it is for one that outlived the budget or
    // whose shutdown threw.
    killChild();
}

// The one way to use the stream: each request goes through here and gets its answer before the
// function returns. It returns only a response without an error and throws in all other cases, so
// callers need not check for failure.
pv::IOCtlResponse Client::Detail::doOne(pv::IOCtlRequest const& request) {
    auto fail = [this](zorv::Error const& error) {
        if (canceled.load()) {
            zorv::log::impl(7, false, "VDDK exchange ended by the cancel", "error", error.what());
            throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::JOB_CANCELED), "",
                              zorv::proto::Error::SEV_ERROR);
        }
        throw error;
    };
    if (broken) fail(*broken);
    pv::IOCtlResponse response;
    if (!stream || !stream->Write(request) || !stream->Read(&response)) {
        // Finish tells why the stream ended. If it reports success, or was already called,
        // UNAVAILABLE is used instead, because an OK status would not describe a failure.
        grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "IOCtl stream closed");
        if (stream && !finished) {
            finished = true;
            status = stream->Finish();
            if (status.ok())
                status = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                      "IOCtl stream ended by the service");
        }
        broken = zorv::Error(status);
        fail(*broken);
    }
    // An error inside a response concerns this request only. The stream still works, so broken
    // stays unset and later requests can go on.
    if (response.has_error()) fail(zorv::Error(response.error()));
    return response;
}

// The client.

Client::Client(Connection::Params params_, std::filesystem::path const& programPath)
    : params(std::move(params_)), detail(std::make_unique<Detail>(programPath)) {
    sessionRecord.create(params);
}

Client::~Client() = default;

int Client::pid() const { return detail->pid(); }

void Client::prepare() {
    pv::IOCtlRequest request;
    *request.mutable_prepare() = toProto(params);
    detail->doOne(request);
}

void Client::connect(std::string const& snapshotMoid) {
    pv::IOCtlRequest request;
    request.mutable_connect()->set_snapshot_moid(snapshotMoid);
    detail->doOne(request);
}

void Client::prepareAndConnect(std::string const& snapshotMoid) {
    prepare();
    connect(snapshotMoid);
}

void Client::open(std::string const& path, VMDK::Flags flags) {
    pv::IOCtlRequest request;
    request.mutable_open()->set_path(path);
    request.mutable_open()->set_flags(flags);
    // A second open sends nothing, so its flags have no effect; the buffer and the recorded info
    // of the first open stay.
    if (detail->regions.count(path) != 0) {
        zorv::log::impl(4, false, "Ignoring second open call", "path", path);
        return;
    }
    // Made before the request, so a clash of names is found before the service has opened
    // anything.
    detail->regions.emplace(path, std::make_unique<Memory>(path));
    try {
        auto response = detail->doOne(request);
        pv::OpenResponse open = response.has_open() ? response.open() : pv::OpenResponse{};
        Info info{open.adapter(), open.capacity(), open.id(),
                  static_cast<VMDK::Mode>(open.mode())};
        // The key is the path in the service's answer; capacity and mode look their path up in
        // this map.
        detail->disks[open.path()] = info;
    } catch (...) {
        // Without this, the path would count as open, and another attempt would be ignored as a
        // second open.
        detail->regions.erase(path);
        throw;
    }
}

void Client::close(std::string const& path) {
    pv::IOCtlRequest request;
    request.mutable_close()->set_path(path);
    detail->doOne(request);
    // Only after the service has confirmed. If the exchange throws, the buffer stays until the
    // client goes, since the service may still be using it.
    detail->regions.erase(path);
}

namespace {
// The size may be anything up to and including 1 MiB, but the offset must be a multiple of 65536:
// 131072 passes, while 70000 leaves 4464 and is refused.
void checkTransfer(std::size_t size, std::int64_t offset) {
    if (size > maxTransferBytes) throw invalid("Buffer size must not exceed 1MiB");
    if (offset % transferAlignment != 0) throw invalid("I/O must be done at 64K-aligned offsets.");
}
}  // namespace

void Client::read(std::string const& path, std::int64_t offset,
                  boost::asio::mutable_buffer buffer) {
    checkTransfer(buffer.size(), offset);
    // A missing region means the path was not opened or has been closed, so there is no buffer to
    // transfer through.
    auto it = detail->regions.find(path);
    if (it == detail->regions.end()) throw invalid("No handle found for path=" + path);
    pv::IOCtlRequest request;
    auto* read = request.mutable_read();
    read->set_path(path);
    read->mutable_extent()->set_offset(offset);
    read->mutable_extent()->set_length(static_cast<std::int64_t>(buffer.size()));
    read->set_memory_handle(it->second->handle);
    detail->doOne(request);
    // The service has filled the shared buffer by the time doOne returns. If doOne throws, the
    // caller's memory is left untouched. An empty buffer may have a null pointer, which memcpy
    // must not be given.
    if (buffer.size() != 0) std::memcpy(buffer.data(), it->second->buffer, buffer.size());
}

void Client::write(std::string const& path, std::int64_t offset,
                   boost::asio::const_buffer buffer) {
    checkTransfer(buffer.size(), offset);
    auto it = detail->regions.find(path);
    if (it == detail->regions.end()) throw invalid("No handle found for path=" + path);
    // The data has to be in the shared buffer before the request goes out, because the service
    // takes it from there. A disk has one buffer for both directions, so a read of the same path
    // at the same time would overwrite it.
    if (buffer.size() != 0) std::memcpy(it->second->buffer, buffer.data(), buffer.size());
    pv::IOCtlRequest request;
    auto* write = request.mutable_write();
    write->set_path(path);
    write->mutable_extent()->set_offset(offset);
    write->mutable_extent()->set_length(static_cast<std::int64_t>(buffer.size()));
    write->set_memory_handle(it->second->handle);
    detail->doOne(request);
}

std::vector<Extent> Client::allocatedBlocks(std::string const& path, std::int64_t offset,
                                            std::int64_t length) {
    pv::IOCtlRequest request;
    auto* query = request.mutable_allocatedblocks();
    query->set_path(path);
    query->set_offset(offset);
    query->set_length(length);
    auto response = detail->doOne(request);
    std::vector<Extent> extents;
    // An answer of another kind gives an empty list. The extents are passed on in the service's
    // order, neither sorted nor merged here.
    if (response.has_allocatedblocks()) {
        for (auto const& e : response.allocatedblocks().extents())
            extents.push_back({e.offset(), e.length()});
    }
    return extents;
}

std::int64_t Client::capacity(std::string const& path) const {
    return detail->info(path).capacity;
}

VMDK::Mode Client::mode(std::string const& path) const { return detail->info(path).mode; }

void Client::cancel() {
    if (!detail || !detail->client || !detail->client->hasChannel()) return;
    // Set before the Shutdown goes out, so an exchange that fails because of it already finds the
    // flag and reports JOB_CANCELED instead of a broken stream.
    detail->canceled = true;
    zorv::log::impl(7, false, "vddk::Client::cancel: Sending gRPC shutdown request.");
    (void)detail->client->shutdown();
}

// Needs no Client: it makes a connection of its own, sends the parameters in a single Cleanup call
// and leaves the stream unused.
void Client::cleanup(Connection::Params const& params, std::filesystem::path const& programPath) {
    // Declared outside the inner block so that the error outlives the connection. Detail is torn
    // down first, including a service it started, and only then is the failure thrown.
    std::optional<zorv::Error> failure;
    {
        Detail detail(programPath);
        auto result = detail.client->cleanup(toProto(params));
        if (!result) failure = result.error();
    }
    if (failure) throw *failure;
}

}  // namespace vddk
