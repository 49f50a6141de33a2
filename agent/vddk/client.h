#pragma once

// The agent's client of the VDDK service program "vddkd", through which virtual disks of
// vSphere machines are read and written. One client owns one service program instance (started
// here, or reused through __VDDK_SERVICE_PID), one IOCtl stream on it and one shared-memory
// data buffer per open disk; disk data never travel in gRPC messages.
//
// A client carries one exchange at a time and is used from one thread; only cancel() is meant
// for another thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "vddk/vmwareconnectionsession.h"

namespace zorv::proto::vddk {
class PrepareRequest;
}

namespace vddk {

namespace Connection {
struct Params {
    std::string vmxSpec;
    std::string server;
    std::string thumbprint;
    std::string cookie;
    std::string sessionUser;
    std::string sessionKey;
    std::string user;
    std::string password;
    bool readOnly = false;
};
}  // namespace Connection

namespace VMDK {
// Passed to the service program unchanged.
enum Flags : std::uint32_t {
    OPEN_RESTORE = 1,
    OPEN_BACKUP = 2,
};
// The transport by which the service program reached a disk.
enum Mode : std::int32_t {
    UNKNOWN = 0,
    FILE = 1,
    NBD = 2,
    NBDSSL = 3,
    HOTADD = 4,
    SAN = 5,
};
}  // namespace VMDK

struct Info {
    std::int32_t adapter = 0;
    // In 512-byte sectors.
    std::int64_t capacity = 0;
    std::string id;
    VMDK::Mode mode = VMDK::UNKNOWN;
};

struct Extent {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(Extent const&) const = default;
};

zorv::proto::vddk::PrepareRequest toProto(Connection::Params const& params);
Connection::Params fromProto(zorv::proto::vddk::PrepareRequest const& request);

// The directories searched for "vddkd": PATH's, then the one holding the running program.
std::vector<std::filesystem::path> searchPaths();

// The directories as computed once at program start.
extern std::vector<std::filesystem::path> const g_searchPaths;
// The first "vddkd" in the directories that is a regular file the process may execute, or the
// empty path.
std::filesystem::path findProgram(std::vector<std::filesystem::path> const& directories);
// Where the service program of that process id listens: "com.varnholt.agent.vddk.<pid>" in
// the temporary directory.
std::filesystem::path socketPath(int pid);
// Whether a program takes connections at the socket (a file a dead program left does not).
bool listening(std::filesystem::path const& path);

// The name of a disk's shared-memory object: a slash, then the path with every slash replaced
// by an underscore.
std::string sharedMemoryName(std::string const& diskPath);

// The largest read or write, and the alignment of its offset.
inline constexpr std::size_t maxTransferBytes = 1048576;
inline constexpr std::int64_t transferAlignment = 65536;

// The waits of the program launch: the socket poll (attempts and pause) and the time a started
// program is given to exit after Shutdown. Replaceable so that tests need not wait a minute.
struct Timing {
    int socketAttempts = 600;
    std::chrono::milliseconds socketPause{100};
    std::chrono::milliseconds childExitBudget{30000};
};
void setTiming(Timing timing);
Timing timing();

class Client {
public:
    // Finds or starts the service program (programPath, or a search when empty), opens the
    // IOCtl stream and records the connection in a session file.
    explicit Client(Connection::Params params, std::filesystem::path const& programPath = {});
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    int pid() const;

    void prepare();
    void connect(std::string const& snapshotMoid);
    void prepareAndConnect(std::string const& snapshotMoid);

    void open(std::string const& path, VMDK::Flags flags);
    void close(std::string const& path);
    // At most 1 MiB at a 64 KiB-aligned offset.
    void read(std::string const& path, std::int64_t offset, boost::asio::mutable_buffer buffer);
    void write(std::string const& path, std::int64_t offset, boost::asio::const_buffer buffer);
    std::vector<Extent> allocatedBlocks(std::string const& path, std::int64_t offset,
                                        std::int64_t length);

    std::int64_t capacity(std::string const& path) const;
    VMDK::Mode mode(std::string const& path) const;

    // Asks the service program to shut down, so that an exchange another thread waits on
    // ends. Callable from any thread. From then on a failing exchange throws JOB_CANCELED:
    // the job was cancelled, the failure is only its effect.
    void cancel();

    // Ends a connection left by an earlier run, on a service program of its own.
    static void cleanup(Connection::Params const& params,
                        std::filesystem::path const& programPath = {});

    class Detail;

private:
    Connection::Params params;
    std::unique_ptr<Detail> detail;
    zorv::VMwareConnectionSession sessionRecord;
};

}  // namespace vddk
