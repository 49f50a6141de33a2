// vddkd stand-in: serves the VDDK service on "com.varnholt.agent.vddk.<pid>" in TMPDIR over
// plain files standing for virtual disks. See README.md for its settings and files.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "errors.pb.h"
#include "standin.h"
#include "vddk.grpc.pb.h"

namespace fs = std::filesystem;
namespace pv = zorv::proto::vddk;
using nlohmann::json;

namespace {

// Used both as the mapped length of a client buffer and as the upper limit for handle plus length,
// so one transfer moves at most 2 MiB. munmap in closeDisk has to be given the same length that
// mmap got.
constexpr std::size_t kSegmentBytes = 2097152;

// Replaces a file as a whole, so that a reader never sees half of it.
void writeAtomically(fs::path const& path, std::string const& text) {
    // The temporary file sits beside the target because a rename cannot cross file systems. The
    // process id keeps two processes apart, but threads of one process share the name, so callers
    // must serialise themselves, as closeDisk does with the mutex.
    auto tmp = path;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        // The inner block ends the stream's life, which flushes and closes the file before the
        // rename puts it in place.
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    // With the error_code overload a failed rename does not throw: the error is dropped and the
    // target keeps its former content.
    std::error_code ec;
    fs::rename(tmp, path, ec);
}

// The line goes out in a single write on an O_APPEND descriptor, so the kernel places it at the
// current end of the file even when another process appends too. A file that cannot be opened
// loses the record silently; logging does not fail a request.
void appendLine(fs::path const& path, json const& record) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto line = record.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Errors travel inside the response while the gRPC status stays OK, which lets the stream carry on
// after a refused request. The two details are added only for a nonzero vddkCode; for example 25
// becomes system_code "25" with category "vddk", and the default 0 leaves the details empty.
zorv::proto::vddk::IOCtlResponse failure(zorv::proto::errors::Code code, std::string const& message,
                                        int vddkCode = 0) {
    pv::IOCtlResponse response;
    auto* error = response.mutable_error();
    error->set_code(code);
    error->set_message(message);
    error->set_severity(zorv::proto::Error::SEV_ERROR);
    if (vddkCode != 0) {
        (*error->mutable_details())["system_code"] = std::to_string(vddkCode);
        (*error->mutable_details())["system_category"] = "vddk";
    }
    return response;
}

// These names end up in calls.jsonl, so whoever reads that log depends on their spelling. Create
// and remove have names although handle refuses them, so the log still tells them apart; a request
// with no case set is logged as "none".
char const* opName(pv::IOCtlRequest::RequestCase kind) {
    switch (kind) {
    case pv::IOCtlRequest::kPrepare: return "prepare";
    case pv::IOCtlRequest::kConnect: return "connect";
    case pv::IOCtlRequest::kCreate: return "create";
    case pv::IOCtlRequest::kRemove: return "remove";
    case pv::IOCtlRequest::kOpen: return "open";
    case pv::IOCtlRequest::kRead: return "read";
    case pv::IOCtlRequest::kWrite: return "write";
    case pv::IOCtlRequest::kAllocatedBlocks: return "allocatedBlocks";
    case pv::IOCtlRequest::kClose: return "close";
    default: return "none";
    }
}

// One open disk of one stream. There is no destructor that releases the descriptor or the mapping,
// so closeDisk must run before an entry is dropped from Connection::disks.
struct Disk {
    fs::path file;
    int fd = -1;
    bool writable = false;
    std::int64_t bytesRead = 0;
    std::int64_t bytesWritten = 0;
    // The client's buffer object, mapped at the first transfer and kept until close.
    void* mapping = nullptr;
};

class Service final : public pv::VDDK::Service {
public:
    // The environment is read once, and so is the credentials file: changing either takes a
    // restart. Of the faults only the path is kept, because faults() reads the file again on each
    // call. An unset VDDKD_MODE gives mode 2, and text that is not a number gives 0 through atoi.
    Service() {
        datastore = standin::env("VDDKD_DATASTORE");
        stateDir = standin::env("VDDKD_STATE");
        faultsPath = standin::env("VDDKD_FAULTS");
        credentials = standin::readJson(standin::env("VDDKD_CREDENTIALS"));
        auto mode = standin::env("VDDKD_MODE");
        transportMode = mode.empty() ? 2 : std::atoi(mode.c_str());
    }

    grpc::Status IOCtl(grpc::ServerContext*,
                       grpc::ServerReaderWriter<pv::IOCtlResponse, pv::IOCtlRequest>* stream) override {
        // Prepare, connect and the open disks belong to this one stream. A second stream starts
        // from nothing and may open the same disk for itself.
        Connection connection;
        pv::IOCtlRequest request;
        while (stream->Read(&request)) {
            pv::IOCtlResponse response;
            try {
                response = handle(connection, request);
            } catch (std::exception const& e) {
                // A fault of the stand-in itself (a malformed fault or state file) is this
                // request's error: the stream goes on, as the kit's program keeps its stream.
                response = failure(zorv::proto::errors::Code::BAD_PARAMETER,
                                   std::string("vddkd: ") + e.what());
            }
            // Write returns false once the stream is broken. Leaving the loop, rather than
            // returning, still reaches the clean-up of the disks below.
            if (!stream->Write(response)) break;
        }
        // Disks the client left open are closed here, which releases their descriptors and
        // mappings and adds their byte counts to counts.json.
        for (auto& [path, disk] : connection.disks) closeDisk(path, disk);
        return grpc::Status::OK;
    }

    // Logs the call first, then waits out hold_shutdown by reading the faults file again every 10
    // ms, so a test lets it go by editing the file. Only after that is the flag set that
    // waitForShutdown and stalled reads wait for.
    grpc::Status Shutdown(grpc::ServerContext*, pv::ShutdownRequest const*,
                          pv::ShutdownResponse*) override {
        record({{"op", "shutdown"}});
        // A program hung in the kit: no answer, no shutdown, for as long as the fault stands.
        while (faults().value("hold_shutdown", false))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // With ignore_shutdown the caller still gets OK, but the flag stays unset and the process
        // keeps running.
        if (!faults().value("ignore_shutdown", false)) {
            // The flag changes under the mutex so that a waiter cannot miss it between testing and
            // sleeping. notify_all is needed because main and any stalled reads sleep on the same
            // condition variable.
            std::lock_guard lock(mutex);
            shutdownAsked = true;
            wake.notify_all();
        }
        return grpc::Status::OK;
    }

    // Only records the request and answers success; open streams and their disks are untouched. A
    // credentials mismatch shows up as credentials_ok false in the log and does not change the
    // answer.
    grpc::Status Cleanup(grpc::ServerContext*, pv::PrepareRequest const* request,
                         pv::IOCtlResponse* response) override {
        // Never the password: the record shows which connection was ended.
        record({{"op", "cleanup"},
                {"server", request->profile().server()},
                {"user", request->profile().user()},
                {"thumbprint", request->profile().thumbprint()},
                {"vmx_spec", request->vmx_spec()},
                {"read_only", request->read_only()},
                {"has_session", request->has_session()},
                {"credentials_ok", credentialsMatch(*request)}});
        response->mutable_success();
        return grpc::Status::OK;
    }

    // Blocks the main thread until Shutdown sets the flag. The predicate covers spurious wake-ups
    // and a request that arrived before the wait began.
    void waitForShutdown() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return shutdownAsked; });
    }

private:
    // Lives on the stack of IOCtl and is used by that call alone, so it needs no lock. The disks
    // are keyed by the path exactly as the client sent it, which later requests must repeat to
    // find them.
    struct Connection {
        bool prepared = false;
        bool connected = false;
        bool readOnly = true;
        std::string snapshot;
        std::map<std::string, Disk> disks;
    };

    // Reads the file anew each time, so a test can switch faults while the process runs. No path,
    // or JSON that is not an object, counts as no faults, which keeps the value() lookups of the
    // callers valid.
    json faults() const {
        auto f = faultsPath.empty() ? json::object() : standin::readJson(faultsPath);
        return f.is_object() ? f : json::object();
    }

    // Takes the mutex, which is not recursive: calling this with the mutex held would deadlock.
    // Without VDDKD_STATE nothing is logged.
    void record(json const& entry) {
        if (stateDir.empty()) return;
        std::lock_guard lock(mutex);
        appendLine(fs::path(stateDir) / "calls.jsonl", entry);
    }

    // Needs no lock, since the credentials do not change after the constructor.
    bool credentialsMatch(pv::PrepareRequest const& request) const {
        auto const& profile = request.profile();
        return standin::credentialsAccept(credentials, profile.server(), profile.user(), profile.password());
    }

    // "[name] dir/file.vmdk" is the file dir/file.vmdk of the datastore directory "name";
    // with a snapshot connected, the snapshot's copy under "snapshots/<moid>/name".
    std::optional<fs::path> diskFile(Connection const& connection, std::string const& path) const {
        // For example "[ds1] vm/a.vmdk" gives store "ds1" and rest "vm/a.vmdk", hence
        // datastore/ds1/vm/a.vmdk, or datastore/snapshots/snap-1/ds1/vm/a.vmdk with snapshot
        // "snap-1" connected. Without a bracket the store stays empty and the path is taken
        // relative to the datastore; a bracket that is never closed is refused.
        std::string store, rest = path;
        if (!path.empty() && path[0] == '[') {
            auto end = path.find(']');
            if (end == std::string::npos) return std::nullopt;
            store = path.substr(1, end - 1);
            rest = path.substr(end + 1);
            while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        }
        fs::path relative = fs::path(store) / rest;
        // The joined path is tested, not the text, because joining an absolute right-hand side
        // discards the left: "ds1" / "/x" is "/x", whose first part is absolute and is refused
        // here.
        for (auto const& part : relative)
            if (part == ".." || part.is_absolute()) return std::nullopt;
        fs::path root(datastore);
        if (!connection.snapshot.empty()) root = root / "snapshots" / connection.snapshot;
        return root / relative;
    }

    // Resets the descriptor and the mapping as it releases them, so neither is released twice. The
    // bytes are then added to the totals on disk, which therefore run on over several opens,
    // streams and runs.
    void closeDisk(std::string const& path, Disk& disk) {
        if (disk.fd >= 0) ::close(disk.fd);
        disk.fd = -1;
        if (disk.mapping != nullptr) ::munmap(disk.mapping, kSegmentBytes);
        disk.mapping = nullptr;
        if (stateDir.empty()) return;
        // Held over the whole read, add and replace of counts.json; otherwise two streams closing
        // at once could each start from the same totals and one sum would be lost.
        std::lock_guard lock(mutex);
        auto countsPath = fs::path(stateDir) / "counts.json";
        json counts = standin::readJson(countsPath.string());
        if (!counts.is_object()) counts = json::object();
        auto& entry = counts[path];
        if (!entry.is_object()) entry = json::object();
        // With 4096 already on file and 8192 read through this disk, the new total is 12288. A
        // missing entry starts at 0.
        entry["read"] = entry.value("read", std::int64_t{0}) + disk.bytesRead;
        entry["written"] = entry.value("written", std::int64_t{0}) + disk.bytesWritten;
        writeAtomically(countsPath, counts.dump(2));
        disk.bytesRead = disk.bytesWritten = 0;
    }

    // The shared-memory buffer the client named by the disk path, at the handle.
    char* buffer(std::string const& path, Disk& disk, std::uint64_t handle, std::int64_t length) {
        // Testing the handle first keeps the unsigned subtraction from wrapping. At handle 2093056
        // there are 4096 bytes left: a length of 4096 passes and 4097 is refused.
        if (length < 0 || handle > kSegmentBytes ||
            static_cast<std::uint64_t>(length) > kSegmentBytes - handle)
            return nullptr;
        if (disk.mapping == nullptr) {
            // The path "[ds1] vm/a.vmdk" becomes the object name "/[ds1] vm_a.vmdk", since a POSIX
            // shared-memory name has just the leading slash. The client must derive the same name.
            std::string name = path;
            for (auto& c : name)
                if (c == '/') c = '_';
            name = "/" + name;
            // No O_CREAT: the client has to create the object before its first transfer, or the
            // request fails. The mapping outlives the descriptor, which is closed right after
            // mmap.
            int fd = ::shm_open(name.c_str(), O_RDWR, 0);
            if (fd < 0) return nullptr;
            void* base = ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            if (base == MAP_FAILED) return nullptr;
            disk.mapping = base;
        }
        return static_cast<char*>(disk.mapping) + handle;
    }

    // Carries out one request and returns its answer; exceptions are left to IOCtl. The order
    // prepare, connect, open is enforced through the flags in the connection, and a refused step
    // leaves its flag unset, so the client may try again on the same stream.
    pv::IOCtlResponse handle(Connection& c, pv::IOCtlRequest const& request) {
        using zorv::proto::errors::Code;
        auto kind = request.request_case();
        // Logged before any check, so refused requests appear in the log as well.
        record({{"op", opName(kind)}});
        if (kind != pv::IOCtlRequest::kPrepare && !c.prepared)
            return failure(Code::VDDK_INIT, "prepare must come first");
        switch (kind) {
        case pv::IOCtlRequest::kPrepare: {
            if (c.prepared) return failure(Code::VDDK_INIT, "prepare was already sent");
            // A request that brings a session skips the password check.
            if (!request.prepare().has_session() && !credentialsMatch(request.prepare()))
                return failure(Code::VDDK_CONNECT, "Cannot connect to host: wrong user or password",
                               3);
            c.prepared = true;
            c.readOnly = request.prepare().read_only();
            pv::IOCtlResponse ok;
            ok.mutable_success();
            return ok;
        }
        case pv::IOCtlRequest::kConnect: {
            if (c.connected) return failure(Code::VDDK_CONNECT, "connect was already sent");
            c.connected = true;
            // An empty snapshot id means the live disks; any other redirects each later open on
            // this stream to the snapshot's copy.
            c.snapshot = request.connect().snapshot_moid();
            pv::IOCtlResponse ok;
            ok.mutable_success();
            return ok;
        }
        case pv::IOCtlRequest::kOpen: {
            if (!c.connected) return failure(Code::VDDK_OPEN, "connect must come before open");
            auto const& open = request.open();
            if (c.disks.count(open.path()) != 0)
                return failure(Code::VDDK_OPEN, "disk already open: " + open.path());
            auto file = diskFile(c, open.path());
            if (!file) return failure(Code::VDDK_OPEN, "bad disk path: " + open.path());
            Disk disk;
            disk.file = *file;
            // Access is settled by the read_only flag of prepare for the whole stream, not per
            // disk.
            disk.writable = !c.readOnly;
            disk.fd = ::open(file->c_str(), (disk.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (disk.fd < 0)
                return failure(Code::VDDK_OPEN,
                               "cannot open disk " + open.path() + ": " + std::strerror(errno),
                               errno == ENOENT ? 25 : 1);
            // Disks are mostly read front to back, as fio assumes of its sequential jobs too.
            ::posix_fadvise(disk.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            struct stat st{};
            ::fstat(disk.fd, &st);
            pv::IOCtlResponse response;
            auto* answer = response.mutable_open();
            answer->set_adapter(1);
            // Capacity is in 512-byte sectors, rounded up so that a partial last sector counts: a
            // file of 1000 bytes reports 2.
            answer->set_capacity((st.st_size + 511) / 512);
            answer->set_id(std::to_string(st.st_ino));
            answer->set_mode(transportMode);
            answer->set_path(open.path());
            c.disks.emplace(open.path(), std::move(disk));
            return response;
        }
        case pv::IOCtlRequest::kRead:
        case pv::IOCtlRequest::kWrite: {
            bool isRead = kind == pv::IOCtlRequest::kRead;
            auto const& path = isRead ? request.read().path() : request.write().path();
            auto const& extent = isRead ? request.read().extent() : request.write().extent();
            auto handle = isRead ? request.read().memory_handle() : request.write().memory_handle();
            auto it = c.disks.find(path);
            if (it == c.disks.end()) return failure(Code::VDDK_READ, "disk not open: " + path);
            auto& disk = it->second;
            if (!isRead && !disk.writable)
                return failure(Code::VDDK_WRITE, "disk opened read-only: " + path, 7);
            if (isRead) {
                // Counted over all streams and starting at 1, so the default 0 of the three faults
                // matches no read. With fail_read at 3 the third read fails, and a retry is the
                // fourth and goes through. Reads of a disk that is not open are refused earlier
                // and not counted.
                long n = ++readCount;
                auto f = faults();
                if (f.value("die_on_read", 0L) == n) {
                    // Dies as a crash would, but leaves no socket for a later process id.
                    std::error_code ec;
                    fs::remove(fs::temp_directory_path() /
                                   ("com.varnholt.agent.vddk." + std::to_string(::getpid())),
                               ec);
                    ::_exit(3);
                }
                if (f.value("fail_read", 0L) == n)
                    return failure(Code::VDDK_READ, "injected read failure", 2);
                if (f.value("stall_read", 0L) == n) {
                    // Held until Shutdown, as a read stuck in the kit would be.
                    std::unique_lock lock(mutex);
                    // The wait gives up the mutex while it sleeps, so other streams can still log
                    // and Shutdown can set the flag. Under ignore_shutdown the read stays held.
                    wake.wait(lock, [this] { return shutdownAsked; });
                    return failure(Code::VDDK_READ, "read ended by shutdown", 2);
                }
            }
            char* data = buffer(path, disk, handle, extent.length());
            if (data == nullptr)
                return failure(isRead ? Code::VDDK_READ : Code::VDDK_WRITE,
                               "cannot map the data buffer of " + path);
            // pread and pwrite may move less than asked or be interrupted, hence the loop. Reading
            // 4096 bytes at offset 8192 of a 10000-byte file gets 1808 bytes, then 0, and the
            // remaining 2288 are zeroed; the count still grows by the full 4096.
            std::int64_t done = 0;
            bool ok = true;
            while (done < extent.length()) {
                ssize_t n = isRead ? ::pread(disk.fd, data + done, extent.length() - done,
                                             extent.offset() + done)
                                   : ::pwrite(disk.fd, data + done, extent.length() - done,
                                              extent.offset() + done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ok = false;
                    break;
                }
                if (n == 0) {
                    // Past the end of the file a disk reads as zeros.
                    std::memset(data + done, 0, extent.length() - done);
                    done = extent.length();
                    break;
                }
                done += n;
            }
            if (!ok)
                return failure(isRead ? Code::VDDK_READ : Code::VDDK_WRITE,
                               std::string("disk I/O failed: ") + std::strerror(errno));
            (isRead ? disk.bytesRead : disk.bytesWritten) += extent.length();
            pv::IOCtlResponse response;
            response.mutable_success();
            return response;
        }
        case pv::IOCtlRequest::kAllocatedBlocks: {
            auto const& query = request.allocatedblocks();
            auto it = c.disks.find(query.path());
            if (it == c.disks.end()) return failure(Code::VDDK_READ, "disk not open: " + query.path());
            int fd = it->second.fd;
            struct stat st{};
            ::fstat(fd, &st);
            // Clipped to the file size, so no extent reaches past the end of the file, and a query
            // that starts there gets a successful answer with no extents.
            std::int64_t end = std::min<std::int64_t>(query.offset() + query.length(), st.st_size);
            pv::IOCtlResponse response;
            auto* answer = response.mutable_allocatedblocks();
            constexpr std::int64_t chunk = 65536;
            std::int64_t pos = query.offset();
            while (pos < end) {
                // SEEK_DATA fails when no data follows the position, which ends the search just as
                // data beyond the queried range does.
                off_t data = ::lseek(fd, pos, SEEK_DATA);
                if (data < 0 || data >= end) break;
                off_t hole = ::lseek(fd, data, SEEK_HOLE);
                if (hole < 0) hole = end;
                // Whole chunks, as the kit reports them.
                std::int64_t from = std::max<std::int64_t>(data / chunk * chunk, query.offset());
                // Data from 69632 to 200704 in a query from 0 to 1048576 widens to 65536 up to
                // 262144. The result always lies beyond pos, because the hole comes after the
                // data, so the loop advances.
                std::int64_t to = std::min<std::int64_t>((hole + chunk - 1) / chunk * chunk, end);
                if (answer->extents_size() > 0) {
                    auto* last = answer->mutable_extents(answer->extents_size() - 1);
                    // Widening can make neighbours touch or overlap; they are merged, so the
                    // extents in the answer are separate and in ascending order.
                    if (last->offset() + last->length() >= from) {
                        last->set_length(std::max(last->offset() + last->length(), to) - last->offset());
                        pos = to;
                        continue;
                    }
                }
                auto* e = answer->add_extents();
                e->set_offset(from);
                e->set_length(to - from);
                pos = to;
            }
            return response;
        }
        case pv::IOCtlRequest::kClose: {
            auto it = c.disks.find(request.close().path());
            if (it == c.disks.end())
                return failure(Code::VDDK_CLOSE, "disk not open: " + request.close().path());
            // Must come before the erase: the key and the disk are passed by reference into the
            // map entry, and erasing it would not close the descriptor.
            closeDisk(it->first, it->second);
            c.disks.erase(it);
            pv::IOCtlResponse ok;
            ok.mutable_success();
            return ok;
        }
        default:
            return failure(Code::BAD_PARAMETER, "request not served");
        }
    }

    std::string datastore;
    std::string stateDir;
    std::string faultsPath;
    json credentials;
    int transportMode = 2;
    // Handlers of several streams run at the same time, so the count is atomic. The mutex below
    // guards shutdownAsked and the two files in the state directory.
    std::atomic<long> readCount{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool shutdownAsked = false;
};

}  // namespace

int main() {
    auto faultsPath = standin::env("VDDKD_FAULTS");
    // Tested before any socket exists, so a silent process leaves nothing in the temporary
    // directory.
    if (standin::readJson(faultsPath).value("silent", false)) {
        // Never listens: the agent must give up and kill it.
        for (;;) ::pause();
    }
    ::umask(077);
    auto socket = fs::temp_directory_path() / ("com.varnholt.agent.vddk." + std::to_string(::getpid()));
    std::error_code ec;
    // An earlier process with the same id may have left its socket behind. Having none is the
    // normal case, so the error is ignored.
    fs::remove(socket, ec);

    // The socket appears under its name only once the server listens: the agent connects as
    // soon as it sees the file.
    auto binding = socket;
    binding += ".binding";
    fs::remove(binding, ec);
    Service service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + binding.string(), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server) {
        std::cerr << "vddkd: cannot listen on " << binding << "\n";
        return 1;
    }
    ::chmod(binding.c_str(), 0600);
    // A listening unix socket stays reachable after a rename, as clients find it through the
    // directory entry. Permissions are set before this, so the final name never shows wider ones.
    fs::rename(binding, socket, ec);
    if (ec) {
        std::cerr << "vddkd: cannot place the socket " << socket << "\n";
        return 1;
    }
    service.waitForShutdown();
    // Streams still open are cancelled after a short grace, as the kit's program would drop them.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    // The server bound the ".binding" name and knows nothing of the rename, so the final name has
    // to be removed here.
    fs::remove(socket, ec);
    // Ends the process at once with status 0, without running destructors or exit handlers.
    std::_Exit(0);
}
