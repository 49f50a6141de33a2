// mountvfs over the real mirrowd: an ext4 image stored with stowcmd is mounted through FUSE and
// its files are read back with ls, cat, cmp and sha256sum, also by concurrent readers; writing
// is refused; an agent that cannot be reached is one line on standard error, a non-zero exit
// and nothing mounted, daemonized or not; a read rides out its agent's stop and restart within
// a bound; one that stops while mounted and is not back gives EIO, never a hang
// or a missing file, and the mount stays, also one stopped with its connection kept. Another account's program in its place gets nothing;
// a program of root's there that answers every call with an empty message gives errors, never
// its answers as file contents; and once the agent is back the same mount reads every file right.

#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/impostor.h"
#include "backend/logreader.h"
#include "backend/mirrowdsite.h"
#include "backend/toolprocess.h"
#include "client/storage/relay.h"
#include "client/storage/storagecombo.h"
#include "client/storagenode/storagenodeclient.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

// A short wait for an agent that went away (the mount's default is 15 s), where the test's agent
// does not come back soon.
ToolEnv const kNotBackSoon = {{"CLIENT_TIMEOUTS", "storage_reconnect_seconds=2"}};

std::string const kNode = "7e1d2c3b-4a59-4e8d-8c7b-1a2b3c4d5e60";
std::string const kEndpoint = "c0ffee00-1234-4abc-8def-0123456789ab";

bool mounted(fs::path const& point) {
    std::ifstream in("/proc/self/mounts");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    return false;
}

// A server of root's on the agent's address that answers every call, whatever its method, with
// one empty message and OK: a program that speaks gRPC but is not the agent.
class EmptyAnswers {
public:
    explicit EmptyAnswers(int port) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &m_bound);
        builder.RegisterCallbackGenericService(&m_service);
        m_server = builder.BuildAndStart();
    }
    ~EmptyAnswers() {
        if (m_server) m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    }
    bool listening() const { return m_server && m_bound > 0; }
    int calls() const { return m_service.calls.load(); }
    int reads() const { return m_service.reads.load(); }

private:
    class Reactor : public grpc::ServerGenericBidiReactor {
    public:
        Reactor() {
            grpc::Slice empty{std::string()};
            m_reply = grpc::ByteBuffer(&empty, 1);
            StartRead(&m_request);
        }
        void OnReadDone(bool) override { StartWrite(&m_reply); }
        void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
        void OnDone() override { delete this; }

    private:
        grpc::ByteBuffer m_request;
        grpc::ByteBuffer m_reply;
    };
    struct Service : grpc::CallbackGenericService {
        grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
            ++calls;
            if (context->method() == "/zorv.proto.storage.Storage/Read") ++reads;
            return new Reactor;
        }
        std::atomic<int> calls{0};
        std::atomic<int> reads{0};
    };

    Service m_service;
    int m_bound = 0;
    std::unique_ptr<grpc::Server> m_server;
};

class MountvfsTest : public ::testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
        fs::create_directories(dir / "mnt");
    }

    void TearDown() override {
        if (mounted(dir / "mnt")) runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
    }

    void startAgent() {
        saveLocalDirectoryNode(kNode);
        runAgent();
    }

    // The agent of the site's root on its port, again after a stop; its earlier log is kept.
    // `serving` is called once it logs that it serves, before its node is provisioned.
    void restartAgent(std::function<void()> const& serving = {}) {
        static int restarts = 0;
        std::error_code ec;
        fs::rename(dir / "mirrowd.err", dir / ("mirrowd.err." + std::to_string(++restarts)), ec);
        runAgent(serving);
    }

    void runAgent(std::function<void()> const& serving = {}) {
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage"},
                                                 env({{"DIRECTOR_ADDRESS", ""}}));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        if (serving) serving();
        proto::storagenode::ListResponse listed;
        ASSERT_TRUE(listUntilProvisioned(listed).ok()) << agent->log();
    }

    // Files in a fresh ext4 image, stored on the agent's node as one recovery point.
    void storeImage() {
        auto const src = dir / "src";
        fs::create_directories(src / "sub");
        // Larger than the mount's block cache, so that not all of it can have been read ahead
        // before the agent stops.
        std::string big(40 * 1024 * 1024 + 12345, '\0');
        std::mt19937 random(5);
        for (auto& c : big) c = static_cast<char>(random());
        dir.write("src/big.bin", big);
        dir.write("src/hello.txt", "hello from the backup\n");
        dir.write("src/sub/nested.txt", "nested\n");
        // Two files of a few MiB for reads that each need the agent: in the top directory, whose
        // listing reads none of their data.
        for (auto const& [name, size] : {std::pair{"two.bin", 2 * 1024 * 1024 + 777}, std::pair{"other.bin", 1024 * 1024}}) {
            std::string bytes(static_cast<std::size_t>(size), '\0');
            for (auto& c : bytes) c = static_cast<char>(random());
            dir.write(std::string("src/") + name, bytes);
        }
        auto made = runTool(dir.path(), "/usr/sbin/mkfs.ext4",
                            {"-q", "-F", "-d", src.string(), (dir / "disk.img").string(), "64M"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_NO_FATAL_FAILURE(storeFile(dir / "disk.img"));
    }

    // The file as an image on the agent's node, one recovery point.
    void storeFile(fs::path const& file) {
        auto written = runTool(dir.path(), ZORV_STOWCMD,
                               {"write", "-address=127.0.0.1:" + std::to_string(port), "-insecure",
                                "-node-id=" + kNode, "-endpoint-id=" + kEndpoint, "-filename=" + file.string()});
        ASSERT_EQ(written.status, 0) << written.out << written.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(written.out, m, std::regex("image_id: ([0-9a-f-]{36})")));
        imageId = m[1];
    }

    ToolEnv mountEnv(int agentPort) const {
        return {{"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                {"SERVICE_NODE_ID", "0b7c7d2e-55a1-4f0e-9a43-2b1d0c9e8f71"},
                {"GRPC_SECURE_CHANNELS", "false"},
                {"__ZORV_NATIVE_PORT", std::to_string(agentPort)},
                {"QYRE_AGENT_LOG_STDERR", "1"}};
    }

    // Waits for a mountvfs started in the foreground on mnt, its log in mountvfs.err, to be up.
    void waitMounted(ChildProcess& mount) {
        for (int i = 0; i < 3000 && !mounted(dir / "mnt") && !mount.exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(mounted(dir / "mnt")) << readFile(dir / "mountvfs.err");
    }

    // Daemonized, as a user runs it; the mount is there once the program returned. The agent's
    // port comes from common.env, over a wrong one in the environment, and of two address
    // options the last counts (the first names a port nothing listens on).
    // `extra` adds to the program's environment.
    void mount(ToolEnv const& extra = {}) { mountAt("127.0.0.1", extra); }

    // As mount, with the agent at `address` (a relay in its place, say).
    void mountAt(std::string const& address, ToolEnv const& extra = {}) {
        fs::create_directories(dir / "root" / "common");
        std::ofstream(dir / "root" / "common" / "common.env") << "# written by the agent\n__ZORV_NATIVE_PORT="
                                                               << port << "\n";
        auto env = mountEnv(freePort());
        for (auto const& [key, value] : extra) env[key] = value;
        auto r = runTool(dir.path(), ZORV_MOUNTVFS,
                         {"-a=127.0.0.1:1", "--address", address, (dir / "mnt").string()}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(mounted(dir / "mnt"));
    }

    // The image's directory: datastore, machine, point, image.
    // The agent started, the image stored and mounted, and one of its files read; `image` is
    // the image's directory in the mount.
    void serveImage(fs::path& image, ToolEnv const& extra = {}) {
        ASSERT_NO_FATAL_FAILURE(startAgent());
        ASSERT_NO_FATAL_FAILURE(storeImage());
        ASSERT_NO_FATAL_FAILURE(mount(extra));
        image = imageDir();
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(tool("/bin/cat", {(image / "hello.txt").string()}).out, "hello from the backup\n");
    }

    fs::path imageDir() const {
        auto const machine = dir / "mnt" / "local" / kEndpoint;
        for (auto const& point : fs::directory_iterator(machine)) return point.path() / imageId;
        return {};
    }

    ToolResult tool(std::string const& program, std::vector<std::string> const& args) {
        return runTool(dir.path(), program, args, {}, {}, std::chrono::seconds(60));
    }

    std::unique_ptr<MirrowdProcess> agent;
    std::string imageId;
};

TEST_F(MountvfsTest, BackedUpFilesReadByteIdentical) {
    startAgent();
    storeImage();
    mount();

    auto top = tool("/bin/ls", {"-ln", (dir / "mnt").string()});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_NE(top.out.find("drwxr-xr-x 0 0 0"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find(" local\n"), std::string::npos) << top.out;

    auto const image = imageDir();
    ASSERT_FALSE(image.empty());
    auto listing = tool("/bin/ls", {"-a", image.string()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("big.bin\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("hello.txt\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("sub\n"), std::string::npos) << listing.out;

    auto cat = tool("/bin/cat", {(image / "hello.txt").string(), (image / "sub" / "nested.txt").string()});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hello from the backup\nnested\n");
    auto cmp = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    auto sums = tool("/usr/bin/sha256sum", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    ASSERT_EQ(sums.status, 0) << sums.err;
    auto const first = sums.out.substr(0, 64);
    EXPECT_EQ(sums.out.find(first, 64) != std::string::npos, true) << sums.out;

    // Nothing can be written or created.
    int fd = ::open((image / "hello.txt").c_str(), O_WRONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    fd = ::open((image / "hello.txt").c_str(), O_RDWR);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::open((image / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_NE(::mkdir((image / "newdir").c_str(), 0755), 0);

    // Readers side by side, each at its own offsets, all get the original bytes.
    auto const original = slurp(dir / "src" / "big.bin");
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::ifstream in(image / "big.bin", std::ios::binary);
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<char> buffer(200000);
            for (int i = 0; i < 20; ++i) {
                auto const offset = random() % (original.size() - buffer.size());
                in.seekg(static_cast<std::streamoff>(offset));
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                if (!in || std::string(buffer.data(), buffer.size()) != original.substr(offset, buffer.size())) ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);

    auto unmounted = tool("/usr/bin/fusermount", {"-u", (dir / "mnt").string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_FALSE(mounted(dir / "mnt"));
}

TEST_F(MountvfsTest, AnAgentThatStopsGivesErrorsNotAHang) {
    startAgent();
    storeImage();
    mount(kNotBackSoon);
    auto const image = imageDir();
    ASSERT_EQ(tool("/bin/cat", {(image / "hello.txt").string()}).out, "hello from the backup\n");

    agent->signal(SIGKILL);
    agent->wait();
    // Data that was never read must come from the agent, which is gone: an I/O error, not a
    // file that vanished.
    auto cmp = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    EXPECT_NE(cmp.status, 0);
    EXPECT_NE(cmp.status, -1) << "cmp hung";
    EXPECT_LT(cmp.status, 1000) << "cmp was killed by a signal";
    EXPECT_NE(cmp.err.find("Input/output error"), std::string::npos) << cmp.err;
    {
        // Whichever of the open and the read first needs the agent fails so.
        int const fd = ::open((image / "big.bin").c_str(), O_RDONLY);
        int err = errno;
        if (fd >= 0) {
            std::vector<char> buffer(1 << 20);
            EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 30 * 1024 * 1024), -1);
            err = errno;
            ::close(fd);
        }
        EXPECT_EQ(err, EIO) << std::strerror(err);
    }
    // The program is still serving and the mount stays: the tree itself is answered from
    // memory, and a name it does not hold is still missing.
    auto listing = tool("/bin/ls", {(dir / "mnt").string()});
    EXPECT_EQ(listing.status, 0) << listing.err;
    struct stat st;
    EXPECT_NE(::stat((dir / "mnt" / "no-such-node").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(mounted(dir / "mnt"));
}

// Sends SIGCONT to a stopped process when it goes, and on its own once `limit` has passed
// (fired() then tells): a wait that would last as long as the stop ends all the same.
class GoesOn {
public:
    GoesOn(ChildProcess const& process, std::chrono::seconds limit)
        : m_process(process), m_thread([this, limit] {
              std::unique_lock lock(m_mutex);
              if (m_changed.wait_for(lock, limit, [&] { return m_done; })) return;
              m_fired = true;
              m_process.signal(SIGCONT);
          }) {}
    ~GoesOn() { now(); }
    GoesOn(GoesOn const&) = delete;
    GoesOn& operator=(GoesOn const&) = delete;

    void now() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
        m_process.signal(SIGCONT);
    }
    bool fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    ChildProcess const& m_process;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// An agent that keeps the mount's connection but answers nothing (stopped) fails a read with EIO
// once the read's silence limit passes (CLIENT_TIMEOUTS storage_read_timeout_seconds, here 2 s),
// as a gone agent does, instead of holding the reader until it goes on. Once it goes on, the
// same handle and the same mount read right.
TEST_F(MountvfsTest, AStoppedAgentFailsAReadOnceItsSilenceLimitPassesAndTheSameMountReadsRightAfter) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    ASSERT_NO_FATAL_FAILURE(mount({{"CLIENT_TIMEOUTS", "storage_read_timeout_seconds=2"}}));
    auto const image = imageDir();
    ASSERT_EQ(tool("/bin/cat", {(image / "hello.txt").string()}).out, "hello from the backup\n");
    auto const big = slurp(dir / "src" / "big.bin");
    int const held = ::open((image / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    std::vector<char> buffer(1 << 20);
    off_t const far = 30 * 1024 * 1024;
    {
        // Made before the stop: whatever fails below, the agent goes on before the fixture stops it.
        GoesOn goesOn(*agent, std::chrono::seconds(60));
        agent->signal(SIGSTOP);
        errno = 0;
        ssize_t const n = ::pread(held, buffer.data(), buffer.size(), far);
        int const error = errno;
        bool const waitedForTheAgent = goesOn.fired();
        goesOn.now();
        EXPECT_FALSE(waitedForTheAgent) << "the read was held until the agent went on";
        EXPECT_EQ(n, -1);
        EXPECT_EQ(error, EIO) << std::strerror(error);
    }
    // The mount learns of the agent's return within about a second.
    ssize_t n = -1;
    for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        n = ::pread(held, buffer.data(), buffer.size(), far);
        if (n >= 0 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(n, static_cast<ssize_t>(buffer.size())) << std::strerror(errno) << "\n" << agent->log();
    EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == big.substr(static_cast<std::size_t>(far), buffer.size()));
    ::close(held);
    auto cmp = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
}

// The files of the image, each with its original bytes.
std::vector<std::pair<std::string, std::string>> originals(TempDir const& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (auto const* name : {"hello.txt", "sub/nested.txt", "big.bin"}) files.emplace_back(name, slurp(dir / "src" / name));
    return files;
}

// What a read of the whole file gives: its bytes, or the errno of the open or read that failed.
struct WholeRead {
    std::string bytes;
    int error = 0;
};

WholeRead readWhole(fs::path const& path) {
    WholeRead result;
    int const fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.error = errno;
        if (n <= 0) break;
        result.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

// What a read of a file gives: its first `length` bytes (0: all of them), or the errno of the open
// or read that failed; and how long it took.
struct TimedRead {
    WholeRead read;
    std::chrono::steady_clock::duration took{};
};

TimedRead readTimed(fs::path const& path, std::size_t length) {
    TimedRead result;
    auto const began = std::chrono::steady_clock::now();
    if (length == 0) {
        result.read = readWhole(path);
    } else {
        int const fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            result.read.error = errno;
        } else {
            std::string buffer(length, '\0');
            ssize_t const n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) result.read.error = errno;
            else result.read.bytes = buffer.substr(0, static_cast<std::size_t>(n));
            ::close(fd);
        }
    }
    result.took = std::chrono::steady_clock::now() - began;
    return result;
}

// As readTimed, again until it reads or 5 s have passed (a stopped agent that goes on is
// asked about every second): `took` is from the first try to the last one's end.
TimedRead readSoon(fs::path const& path, std::size_t length) {
    auto const began = std::chrono::steady_clock::now();
    TimedRead got;
    for (;;) {
        got = readTimed(path, length);
        if (got.read.error == 0 || std::chrono::steady_clock::now() - began > std::chrono::seconds(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    got.took = std::chrono::steady_clock::now() - began;
    return got;
}

// Reads of files not read before, each needing the agent: one read() of the mount becomes
// several reads of the image (the kernel's read-ahead and its read again of a page that failed,
// The Sleuth Kit's read again without its cache, the mount's read-ahead windows).
struct FileRead {
    char const* what;
    char const* file;
    std::size_t length;  // 0: the whole file
};

FileRead const kStoppedReads[] = {
    {"a whole 2 MiB file", "two.bin", 0},
    {"one 4 KiB read of another file", "other.bin", 4096},
};

// An agent stopped after the image's folder was listed: each read fails with EIO within the
// read's silence limit and a few seconds (here 4 s; it took about nine limits, each read of the
// image waiting out the limit again), and the reads after the first that fail do not wait it out
// again. Once the agent goes on, the same files read right within seconds.
TEST_F(MountvfsTest, AStoppedAgentFailsEachReadWithinItsSilenceLimitAndTheFilesReadRightOnceItGoesOn) {
    constexpr int kLimit = 6;
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    ASSERT_NO_FATAL_FAILURE(mount({{"CLIENT_TIMEOUTS", "storage_read_timeout_seconds=" + std::to_string(kLimit)}}));
    // Its folder listed, as a user would before reading: the image's file system is mounted.
    auto const image = imageDir();
    auto const listed = tool("/bin/ls", {"-l", image.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    {
        GoesOn goesOn(*agent, std::chrono::seconds(150));
        agent->signal(SIGSTOP);
        for (auto const& r : kStoppedReads) {
            SCOPED_TRACE(r.what);
            auto const got = readTimed(image / r.file, r.length);
            EXPECT_EQ(got.read.error, EIO) << std::strerror(got.read.error) << ", " << got.read.bytes.size() << " bytes";
            EXPECT_LT(got.took, std::chrono::seconds(2 * kLimit))
                << std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count() << " ms";
        }
        bool const waitedForTheAgent = goesOn.fired();
        goesOn.now();
        EXPECT_FALSE(waitedForTheAgent) << "a read was held until the agent went on";
    }
    for (auto const& r : kStoppedReads) {
        SCOPED_TRACE(r.what);
        auto const original = slurp(dir / "src" / r.file);
        auto const got = readSoon(image / r.file, r.length);
        ASSERT_EQ(got.read.error, 0) << std::strerror(got.read.error) << "\n" << agent->log();
        EXPECT_TRUE(got.read.bytes == (r.length == 0 ? original : original.substr(0, r.length)))
            << got.read.bytes.size() << " bytes";
    }
}

// The image's directory by its id, found by listing the tree only: nothing is asked of the image
// itself, so that its first use is still to come.
fs::path listedImageDir(fs::path const& machine, std::string const& id) {
    for (auto const& point : fs::directory_iterator(machine))
        for (auto const& image : fs::directory_iterator(point.path()))
            if (image.path().filename() == id) return image.path();
    return {};
}

// What a user does while the agent is stopped, against a mount where image `used` is mounted
// and big.bin's first bytes were read, and image `unused` was never used.
struct WhileStopped {
    char const* what;
    std::function<void(fs::path const& top, fs::path const& used, fs::path const& unused)> check;
};

constexpr int kStopLimit = 4;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

WhileStopped const kWhileStopped[] = {
    // It took 37 s at a limit of 5 s: each read again of the kernel and The Sleuth Kit waited
    // for a status call of its own.
    {"a whole read of a file partly read fails within the limit",
     [](fs::path const&, fs::path const& used, fs::path const&) {
         auto const got = readTimed(used / "big.bin", 0);
         EXPECT_EQ(got.read.error, EIO) << std::strerror(got.read.error) << ", " << got.read.bytes.size() << " bytes";
         EXPECT_LT(got.took, std::chrono::seconds(kStopLimit + 4))
             << std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count() << " ms";
     }},
    // The first use held the mount's one lock through a Query of a quarter of an hour.
    {"what the mount holds answers while another image's first use waits, which fails within the limit",
     [](fs::path const& top, fs::path const& used, fs::path const& unused) {
         std::atomic<int> error{0};
         std::atomic<std::int64_t> tookMs{-1};
         std::thread first([&] {
             auto const began = std::chrono::steady_clock::now();
             struct stat st;
             error = ::stat(unused.c_str(), &st) == 0 ? 0 : errno;
             tookMs = since(began).count();
         });
         std::this_thread::sleep_for(std::chrono::seconds(1));
         for (auto const& path : {top, used, used / "hello.txt", used / "sub"}) {
             SCOPED_TRACE(path.string());
             auto const began = std::chrono::steady_clock::now();
             struct stat st;
             EXPECT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
             EXPECT_LT(since(began), std::chrono::milliseconds(1500));
         }
         auto const began = std::chrono::steady_clock::now();
         std::size_t names = 0;
         for ([[maybe_unused]] auto const& entry : fs::directory_iterator(used)) ++names;
         EXPECT_EQ(names, 6u);
         EXPECT_LT(since(began), std::chrono::milliseconds(1500));
         first.join();
         EXPECT_EQ(error.load(), EIO) << std::strerror(error.load());
         EXPECT_LT(tookMs.load(), (kStopLimit + 6) * 1000);
     }},
};

// A stopped agent (one that keeps the connection and answers nothing) neither holds a user's
// read past its silence limit (here 4 s) and a few seconds, nor makes the rest of the mount wait
// for an image's first use. Once it goes on, every file reads right within seconds, the image
// not used before too.
TEST_F(MountvfsTest, AStoppedAgentHoldsNoCallPastItsLimitAndTheRestOfTheMountAnswers) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    std::string const used = imageId;
    // Another point: points of one second would show as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_NO_FATAL_FAILURE(storeFile(dir / "disk.img"));
    std::string const unused = imageId;
    auto const big = slurp(dir / "src" / "big.bin");
    for (auto const& c : kWhileStopped) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(mount({{"CLIENT_TIMEOUTS", "storage_read_timeout_seconds=" + std::to_string(kStopLimit)}}));
        auto const top = dir / "mnt";
        auto const machine = top / "local" / kEndpoint;
        auto const usedDir = listedImageDir(machine, used);
        auto const unusedDir = listedImageDir(machine, unused);
        ASSERT_FALSE(usedDir.empty());
        ASSERT_FALSE(unusedDir.empty());
        ASSERT_EQ(tool("/bin/ls", {usedDir.string(), (usedDir / "sub").string()}).status, 0);
        ASSERT_EQ(readTimed(usedDir / "big.bin", 65536).read.bytes, big.substr(0, 65536));
        {
            GoesOn goesOn(*agent, std::chrono::seconds(40));
            agent->signal(SIGSTOP);
            c.check(top, usedDir, unusedDir);
            bool const waitedForTheAgent = goesOn.fired();
            goesOn.now();
            EXPECT_FALSE(waitedForTheAgent) << "a call was held until the agent went on";
        }
        auto const got = readSoon(usedDir / "big.bin", 0);
        EXPECT_EQ(got.read.error, 0) << std::strerror(got.read.error) << "\n" << agent->log();
        EXPECT_TRUE(got.read.bytes == big) << got.read.bytes.size() << " bytes";
        EXPECT_LT(got.took, std::chrono::seconds(8));
        auto const other = readSoon(unusedDir / "hello.txt", 0);
        EXPECT_EQ(other.read.bytes, "hello from the backup\n") << std::strerror(other.read.error);
        runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", top.string()});
    }
}

// An agent gone (killed): a whole-file read fails with EIO within the wait for its return (here
// 2 s) and a few seconds (it took 44 to 47 s, each read of the image going through the retries
// again), for the file first read and for another; once an agent serves again, the same files
// read right.
TEST_F(MountvfsTest, AGoneAgentFailsAWholeFileReadWithinSecondsAndTheFilesReadRightOnceItIsBack) {
    FileRead const reads[] = {{"a whole 40 MiB file", "big.bin", 0}, {"a whole 2 MiB file", "two.bin", 0}};
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    ASSERT_NO_FATAL_FAILURE(mount(kNotBackSoon));
    auto const image = imageDir();
    auto const listed = tool("/bin/ls", {"-l", image.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    agent->signal(SIGKILL);
    agent->wait();
    for (auto const& r : reads) {
        SCOPED_TRACE(r.what);
        auto const got = readTimed(image / r.file, r.length);
        EXPECT_EQ(got.read.error, EIO) << std::strerror(got.read.error) << ", " << got.read.bytes.size() << " bytes";
        EXPECT_LT(got.took, std::chrono::seconds(2 + 5))
            << std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count() << " ms";
    }
    restartAgent();
    for (auto const& r : reads) {
        SCOPED_TRACE(r.what);
        auto const original = slurp(dir / "src" / r.file);
        // gRPC waits out its reconnection back-off first; a try before fails, never with other bytes.
        TimedRead got;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            got = readTimed(image / r.file, r.length);
            if (got.read.error == 0) break;
            ASSERT_EQ(got.read.error, EIO) << std::strerror(got.read.error);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < until);
        ASSERT_EQ(got.read.error, 0) << std::strerror(got.read.error) << "\n" << agent->log();
        EXPECT_TRUE(got.read.bytes == original) << got.read.bytes.size() << " bytes";
    }
}

// A read of a file in 1 MiB pieces at about `rate` bytes a second on a thread of its own, so that
// it is still under way when the agent goes: what it gave, and when it ended.
class PacedRead {
public:
    PacedRead(fs::path path, std::size_t rate)
        : m_thread([this, path = std::move(path), rate] {
              auto const began = std::chrono::steady_clock::now();
              // Not inherited by the agent started meanwhile, which would hold the mount.
              int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) {
                  m_result.error = errno;
              } else {
                  std::vector<char> buffer(1 << 20);
                  for (;;) {
                      ssize_t const n = ::read(fd, buffer.data(), buffer.size());
                      if (n < 0 && errno == EINTR) continue;
                      if (n < 0) m_result.error = errno;
                      if (n <= 0) break;
                      m_result.bytes.append(buffer.data(), static_cast<std::size_t>(n));
                      m_done = m_result.bytes.size();
                      std::this_thread::sleep_until(began + std::chrono::microseconds(m_result.bytes.size() * 1000000 / rate));
                  }
                  ::close(fd);
              }
              m_ended = std::chrono::steady_clock::now();
          }) {}
    ~PacedRead() {
        if (m_thread.joinable()) m_thread.join();
    }
    PacedRead(PacedRead const&) = delete;
    PacedRead& operator=(PacedRead const&) = delete;

    std::size_t done() const { return m_done.load(); }
    WholeRead const& result() {
        if (m_thread.joinable()) m_thread.join();
        return m_result;
    }
    std::chrono::steady_clock::time_point ended() {
        result();
        return m_ended;
    }

private:
    std::atomic<std::size_t> m_done{0};
    WholeRead m_result;
    std::chrono::steady_clock::time_point m_ended;
    std::thread m_thread;
};

// The agent's stop (TERM) and what follows it, while a read of a 40 MiB file at 8 MiB/s is under
// way or begins right after the TERM.
struct Restart {
    char const* what;
    // CLIENT_TIMEOUTS storage_reconnect_seconds; 0: the mount's default, 15 s.
    int bound;
    bool readBegunAfterTheStop;
    // How long the agent stays away once it ended (or, with fromTerm, from its TERM on, at least
    // until it ended); none: it is not back within the bound.
    std::optional<std::chrono::milliseconds> away;
    bool fromTerm = false;
};

Restart const kRestarts[] = {
    // About as long as a loaded agent takes to stop and start. 5 of 5 such reads failed with EIO:
    // the mount's two retries were spent within the channel's reconnection back-off.
    {"a read under way, the agent back 2 s after its end", 0, false, std::chrono::seconds(2)},
    // Longer than the channel's longest reconnection back-off.
    {"a read begun right after the TERM, the agent back 6 s after its end", 0, true, std::chrono::seconds(6)},
    // Serving again in the second half of a window of 6 s. In all three cases the reads went on
    // only when the channel's reconnection back-off ran out, 1.5 to 4 s after the agent served
    // (here 1.5 to 1.8 s; into a window's end, where the issue met them, they failed with EIO).
    {"late in the window: a bound of 6 s, the agent started 3 s after its TERM", 6, false, std::chrono::seconds(3),
     true},
    {"the agent not back within the bound", 4, false, std::nullopt},
};

// A read of a file on a thread of its own, and when it ended.
struct ReadOnItsOwn {
    explicit ReadOnItsOwn(fs::path path)
        : thread([this, path = std::move(path)] {
              got = readWhole(path);
              ended = std::chrono::steady_clock::now();
          }) {}
    ~ReadOnItsOwn() {
        if (thread.joinable()) thread.join();
    }
    WholeRead got;
    std::chrono::steady_clock::time_point ended;
    std::thread thread;
};

long long msSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A mount's read rides out its agent's stop and restart: it waits for the agent up to the bound
// (counted from when the agent went) and goes on byte-equal from where it got to, a read begun
// after the TERM too. Wherever in the window the agent serves again, the read waiting since the
// TERM, one begun late in the outage and one begun once the agent logs that it serves all read
// right, each going on within about a second of that line (here 0.02 to 0.5 s, once 1.1 s). An
// agent not back within the bound fails the read with EIO within the bound and a few seconds,
// the failed read logged once and without a backtrace; once it serves again, a read of a file
// not read before works within about a second (it failed for 3.6 to 10.4 s).
TEST_F(MountvfsTest, AReadRidesOutTheAgentsRestartWithinItsBound) {
    constexpr std::size_t kRate = 8 << 20;
    // A second, and a margin for a loaded machine.
    constexpr auto kSoon = std::chrono::milliseconds(1500);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    auto const big = slurp(dir / "src" / "big.bin");
    auto const two = slurp(dir / "src" / "two.bin");
    auto const other = slurp(dir / "src" / "other.bin");
    for (auto const& c : kRestarts) {
        SCOPED_TRACE(c.what);
        // In the foreground, for its log; a fresh mount each, whose block cache holds none of
        // the file.
        auto env = mountEnv(port);
        if (c.bound > 0) env["CLIENT_TIMEOUTS"] = "storage_reconnect_seconds=" + std::to_string(c.bound);
        auto const log = dir / "mountvfs.err";
        ChildProcess mount(ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, env,
                           {std::nullopt, dir / "mountvfs.out", log});
        ASSERT_NO_FATAL_FAILURE(waitMounted(mount));
        auto const image = imageDir();
        ASSERT_EQ(tool("/bin/ls", {image.string()}).status, 0) << readFile(log);

        std::optional<PacedRead> read;
        if (!c.readBegunAfterTheStop) {
            read.emplace(image / "big.bin", kRate);
            for (int i = 0; i < 1000 && read->done() < (4u << 20); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(read->done(), 4u << 20) << "the read did not get under way";
        }
        auto const term = std::chrono::steady_clock::now();
        agent->signal(SIGTERM);
        if (c.readBegunAfterTheStop) read.emplace(image / "big.bin", kRate);
        ASSERT_EQ(agent->wait(), 0) << agent->log();
        auto const ended = std::chrono::steady_clock::now();
        if (c.away) {
            auto const start = std::max(ended, (c.fromTerm ? term : ended) + *c.away);
            // Late in the outage: a second before the agent starts again.
            std::this_thread::sleep_until(std::max(ended, start - std::chrono::seconds(1)));
            ReadOnItsOwn late(image / "two.bin");
            std::this_thread::sleep_until(start);
            std::optional<ReadOnItsOwn> atReturn;
            std::chrono::steady_clock::time_point served;
            std::size_t doneThen = 0;
            ASSERT_NO_FATAL_FAILURE(restartAgent([&] {
                served = std::chrono::steady_clock::now();
                doneThen = read->done();
                atReturn.emplace(image / "other.bin");
            }));
            // The read waiting since the TERM goes on.
            std::optional<std::chrono::steady_clock::time_point> resumed;
            while (!resumed && std::chrono::steady_clock::now() - served < std::chrono::seconds(20)) {
                if (read->done() > doneThen) resumed = std::chrono::steady_clock::now();
                else std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            auto const& got = read->result();
            EXPECT_EQ(got.error, 0) << std::strerror(got.error) << " after " << got.bytes.size() << " bytes\n"
                                    << readFile(log);
            EXPECT_TRUE(got.bytes == big) << got.bytes.size() << " bytes";
            auto const servedAfter = msSince(term, served);
            ASSERT_TRUE(resumed) << "the read under way did not go on";
            EXPECT_LT(*resumed - served, kSoon) << "went on " << msSince(served, *resumed) << " ms after the agent "
                                                << "served, " << servedAfter << " ms after the TERM";
            late.thread.join();
            atReturn->thread.join();
            EXPECT_EQ(late.got.error, 0) << std::strerror(late.got.error) << "\n" << readFile(log);
            EXPECT_TRUE(late.got.bytes == two) << late.got.bytes.size() << " bytes";
            EXPECT_LT(late.ended - served, kSoon)
                << "read " << msSince(served, late.ended) << " ms after the agent served, " << servedAfter
                << " ms after the TERM";
            EXPECT_EQ(atReturn->got.error, 0) << std::strerror(atReturn->got.error) << "\n" << readFile(log);
            EXPECT_TRUE(atReturn->got.bytes == other) << atReturn->got.bytes.size() << " bytes";
            EXPECT_LT(atReturn->ended - served, kSoon)
                << "read " << msSince(served, atReturn->ended) << " ms after the agent served, " << servedAfter
                << " ms after the TERM";
        } else {
            auto const& got = read->result();
            auto const took = read->ended() - term;
            EXPECT_EQ(got.error, EIO) << std::strerror(got.error) << " after " << got.bytes.size() << " bytes";
            EXPECT_GE(took, std::chrono::seconds(c.bound)) << "it did not wait for the agent";
            EXPECT_LT(took, std::chrono::seconds(c.bound + 5))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            // Read again, and another file, while the agent is away: each failure is logged once.
            EXPECT_EQ(readWhole(image / "big.bin").error, EIO);
            EXPECT_EQ(readWhole(image / "two.bin").error, EIO);
            ASSERT_NO_FATAL_FAILURE(restartAgent());
            auto const served = std::chrono::steady_clock::now();
            WholeRead again;
            while (std::chrono::steady_clock::now() - served < std::chrono::seconds(10)) {
                again = readWhole(image / "two.bin");
                if (again.error == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            auto const late = std::chrono::steady_clock::now() - served;
            EXPECT_TRUE(again.error == 0 && again.bytes == two) << std::strerror(again.error);
            EXPECT_LT(late, kSoon) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
            std::istringstream lines(readFile(log));
            std::map<std::string, int> failed;
            for (std::string line; std::getline(lines, line);) {
                if (line.find("Read failed") == std::string::npos) continue;
                EXPECT_EQ(line.find("backtrace"), std::string::npos) << line;
                auto const at = line.find("path:");
                ASSERT_NE(at, std::string::npos) << line;
                ++failed[line.substr(at, line.find(',', at) - at)];
            }
            EXPECT_EQ(failed.size(), 2u) << readFile(log);
            for (auto const& [path, times] : failed) EXPECT_EQ(times, 1) << path;
        }
        runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
        EXPECT_EQ(mount.wait(), 0);
    }
}

// A mount whose agent stayed away past the window (here 2 s, the two knobs as its help gives
// them): a read fails with EIO once the window is spent, counted from that read, not from when
// the agent went (here a second before); a read while the agent is still away fails without
// waiting out the window again. Reads begun as the restarted agent logs that it serves, once the
// window was spent, read right: they failed at once on the failure the mount kept of the
// outage (one in three runs, 5 ms after the line; reads up to 0.25 s after it) until its probe
// saw the agent back.
TEST_F(MountvfsTest, AReadBegunAsTheAgentServesAgainReadsRightOnceTheWindowWasSpent) {
    constexpr auto kWindow = std::chrono::seconds(2);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    auto const big = slurp(dir / "src" / "big.bin");
    auto const two = slurp(dir / "src" / "two.bin");
    auto const other = slurp(dir / "src" / "other.bin");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh mount each, in the foreground for its log: none of the files is in its caches.
        auto env = mountEnv(port);
        env["CLIENT_TIMEOUTS"] = "storage_read_timeout_seconds=20;storage_reconnect_seconds=2";
        auto const log = dir / "mountvfs.err";
        ChildProcess mount(ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, env,
                           {std::nullopt, dir / "mountvfs.out", log});
        ASSERT_NO_FATAL_FAILURE(waitMounted(mount));
        auto const image = imageDir();
        ASSERT_EQ(tool("/bin/ls", {image.string()}).status, 0) << readFile(log);

        agent->signal(SIGTERM);
        ASSERT_EQ(agent->wait(), 0) << agent->log();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto const spent = readTimed(image / "other.bin", 0);
        EXPECT_EQ(spent.read.error, EIO) << std::strerror(spent.read.error);
        EXPECT_GE(spent.took, kWindow) << "the window was counted from the agent's end";
        EXPECT_LT(spent.took, kWindow + std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(spent.took).count() << " ms";
        auto const again = readTimed(image / "other.bin", 0);
        EXPECT_EQ(again.read.error, EIO) << std::strerror(again.read.error);
        EXPECT_LT(again.took, kWindow) << std::chrono::duration_cast<std::chrono::milliseconds>(again.took).count()
                                       << " ms: it waited out the window again";
        // Past the window's end, and long enough for the mount's probe to have asked in vain.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        std::chrono::steady_clock::time_point served;
        std::optional<ReadOnItsOwn> twoRead, bigRead;
        ASSERT_NO_FATAL_FAILURE(restartAgent([&] {
            served = std::chrono::steady_clock::now();
            twoRead.emplace(image / "two.bin");
            bigRead.emplace(image / "big.bin");
        }));
        twoRead->thread.join();
        bigRead->thread.join();
        EXPECT_EQ(twoRead->got.error, 0) << std::strerror(twoRead->got.error) << " " << msSince(served, twoRead->ended)
                                         << " ms after the serving line\n" << readFile(log);
        EXPECT_TRUE(twoRead->got.bytes == two) << twoRead->got.bytes.size() << " bytes";
        EXPECT_EQ(bigRead->got.error, 0) << std::strerror(bigRead->got.error) << " " << msSince(served, bigRead->ended)
                                         << " ms after the serving line";
        EXPECT_TRUE(bigRead->got.bytes == big) << bigRead->got.bytes.size() << " bytes";
        std::printf("round %d: EIO after %lld ms at the window's end, %lld ms while still away; the 2 MiB read begun at "
                    "the serving line ended %lld ms after it, the 40 MiB one %lld ms\n",
                    round, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent.took).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(again.took).count()),
                    msSince(served, twoRead->ended), msSince(served, bigRead->ended));
        auto const failedBefore = readWhole(image / "other.bin");
        EXPECT_EQ(failedBefore.error, 0) << std::strerror(failedBefore.error);
        EXPECT_TRUE(failedBefore.bytes == other) << failedBefore.bytes.size() << " bytes";

        runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
        EXPECT_EQ(mount.wait(), 0);
        // Both knobs were taken, and nothing was said of their separator.
        auto const said = readFile(log);
        for (auto const* knob : {"key:storage_read_timeout_seconds, value:20", "key:storage_reconnect_seconds, value:2"})
            EXPECT_NE(said.find(knob), std::string::npos) << knob << "\n" << said;
        EXPECT_EQ(said.find("knobs are separated"), std::string::npos) << said;
    }
}

// A mount whose agent is connected but still starting (its node not provisioned yet: every read
// is answered "still being provisioned"): a read waits for it within one window and fails with
// EIO, and the outage is logged once, however many reads meet it; once the node is provisioned
// the same files read right. Each read waited two windows (the first four), and each logged the
// outage anew.
TEST_F(MountvfsTest, AReadWhileTheAgentStillProvisionsWaitsOneWindowAndTheOutageIsLoggedOnce) {
    constexpr auto kWindow = std::chrono::seconds(4);
    constexpr char const* kOutage = "The agent does not answer; reads of its images fail at once until it does";
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    auto const two = slurp(dir / "src" / "two.bin");
    auto const other = slurp(dir / "src" / "other.bin");
    auto mountVars = mountEnv(port);
    mountVars["CLIENT_TIMEOUTS"] = "storage_reconnect_seconds=4";
    auto const log = dir / "mountvfs.err";
    ChildProcess mount(ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, mountVars,
                       {std::nullopt, dir / "mountvfs.out", log});
    ASSERT_NO_FATAL_FAILURE(waitMounted(mount));
    auto const image = imageDir();
    ASSERT_EQ(tool("/bin/ls", {image.string()}).status, 0) << readFile(log);

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->log();
    std::error_code ec;
    fs::rename(dir / "mirrowd.err", dir / "mirrowd.err.before", ec);
    // Long enough for both reads below to end before the node is provisioned.
    agent = std::make_unique<MirrowdProcess>(
        dir.path(), std::vector<std::string>{"--storage"},
        env({{"DIRECTOR_ADDRESS", ""}, {"__ZORV_TEST_PROVISION_DELAY_MS", "16000"}}));
    ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
    auto const serving = std::chrono::steady_clock::now();
    std::vector<long long> took;
    for (char const* file : {"two.bin", "other.bin"}) {
        SCOPED_TRACE(file);
        auto const got = readTimed(image / file, 0);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count());
        EXPECT_EQ(got.read.error, EIO) << std::strerror(got.read.error) << "\n" << readFile(log);
        // One window and a loaded machine's margin; two windows are 8 s.
        EXPECT_LT(got.took, 2 * kWindow - std::chrono::milliseconds(1500)) << took.back() << " ms";
    }
    std::printf("while the node is provisioned: EIO after %lld ms, then after %lld ms\n", took[0], took[1]);
    ASSERT_LT(std::chrono::steady_clock::now() - serving, std::chrono::seconds(14))
        << "the reads did not end while the node was being provisioned";
    proto::storagenode::ListResponse listed;
    ASSERT_TRUE(listUntilProvisioned(listed).ok()) << agent->log();
    for (auto const& [file, bytes] : {std::pair{"two.bin", &two}, std::pair{"other.bin", &other}}) {
        SCOPED_TRACE(file);
        auto const got = readSoon(image / file, 0);
        EXPECT_EQ(got.read.error, 0) << std::strerror(got.read.error) << "\n" << readFile(log);
        EXPECT_TRUE(got.read.bytes == *bytes) << got.read.bytes.size() << " bytes";
    }
    runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
    EXPECT_EQ(mount.wait(), 0);
    auto const said = readFile(log);
    std::size_t outages = 0;
    for (auto at = said.find(kOutage); at != std::string::npos; at = said.find(kOutage, at + 1)) ++outages;
    EXPECT_EQ(outages, 1u) << said;
}

// Knobs written comma-separated, as the mount's help once gave them, are one warning in the
// mount's log as it starts, whichever knob comes first (before, the first order lost both
// knobs without a word, the other named only the reconnect window's refusal); with the
// semicolon there is none. Said before the agent is reached: here none listens.
TEST_F(MountvfsTest, KnobsWrittenCommaSeparatedAreOneWarningAtTheStart) {
    struct Knobs {
        char const* knobs;
        char const* named;  // the knob the warning names; none: no warning
    } const cases[] = {
        {"storage_read_timeout_seconds=60,storage_reconnect_seconds=5", "storage_read_timeout_seconds"},
        {"storage_reconnect_seconds=5,storage_read_timeout_seconds=60", "storage_reconnect_seconds"},
        {"storage_read_timeout_seconds=60;storage_reconnect_seconds=5", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        auto env = mountEnv(freePort());
        env["CLIENT_TIMEOUTS"] = c.knobs;
        auto const r = runTool(dir.path(), ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        std::istringstream lines(r.err);
        std::vector<std::string> warned;
        for (std::string line; std::getline(lines, line);)
            if (line.find("CLIENT_TIMEOUTS") != std::string::npos) warned.push_back(line);
        if (!c.named) {
            EXPECT_TRUE(warned.empty()) << r.err;
            EXPECT_NE(r.err.find("key:storage_reconnect_seconds, value:5"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(warned.size(), 1u) << r.err;
        EXPECT_NE(warned[0].find(std::string("CLIENT_TIMEOUTS ") + c.knobs +
                                 " is not read as written: knobs are separated by \";\", not \",\"; the value of " +
                                 c.named + " holds a \",\""),
                  std::string::npos)
            << warned[0];
    }
}

// Reads through a slow link, here a relay that passes the agent's bytes at 384 KiB/s: one message
// of a 4 MiB window takes longer than the read's silence limit (2 s), and the
// file still reads right, for bytes come all the time (it failed with EIO at the limit). A read
// deadline (CLIENT_TIMEOUTS storage_read_deadline_seconds) still ends such a read.
struct SlowLinkRead {
    char const* what;
    char const* knobs;
    bool readsRight;
};

SlowLinkRead const kSlowLinkReads[] = {
    {"bytes all the time are no silence", "storage_read_timeout_seconds=2", true},
    {"the read's deadline ends it all the same", "storage_read_timeout_seconds=2;storage_read_deadline_seconds=3", false},
};

TEST_F(MountvfsTest, ASlowLinkIsNoSilenceAndTheReadsDeadlineStillHolds) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    auto const original = slurp(dir / "src" / "other.bin");
    for (auto const& r : kSlowLinkReads) {
        SCOPED_TRACE(r.what);
        zorv::test::Relay relay(port);
        ASSERT_NO_FATAL_FAILURE(mountAt(relay.address(), {{"CLIENT_TIMEOUTS", r.knobs}}));
        auto const image = imageDir();
        ASSERT_EQ(tool("/bin/ls", {image.string()}).status, 0);
        relay.throttle(384 * 1024);
        auto const got = readTimed(image / "other.bin", 0);
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count();
        if (r.readsRight) {
            EXPECT_EQ(got.read.error, 0) << std::strerror(got.read.error) << " after " << took << " ms\n" << agent->log();
            EXPECT_TRUE(got.read.bytes == original) << got.read.bytes.size() << " bytes";
        } else {
            EXPECT_EQ(got.read.error, EIO) << got.read.bytes.size() << " bytes after " << took << " ms";
            EXPECT_LT(took, 30000);
        }
        relay.throttle(0);
        runTool(dir.path(), "/usr/bin/fusermount", {"-u", "-z", (dir / "mnt").string()});
    }
}

// Another program of root's in the stopped agent's place answers every call with an empty
// message: what the mount cannot have read before (the block cache is smaller than big.bin)
// fails with EIO, through a new open and through a handle opened before; nothing reads as
// anything but the original. The agent back on its port, the same mount and the same handle
// read every file byte for byte: nothing of the empty answers was kept.
TEST_F(MountvfsTest, EmptyAnswersInTheAgentsPlaceAreErrorsAndLeaveNothingBehind) {
    fs::path image;
    ASSERT_NO_FATAL_FAILURE(serveImage(image));
    auto const files = originals(dir);
    auto const& big = files.back().second;
    int const held = ::open((image / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    std::vector<char> buffer(1 << 20);
    off_t const far = 30 * 1024 * 1024;

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->log();
    {
        EmptyAnswers fake(port);
        ASSERT_TRUE(fake.listening());
        for (auto const& [name, original] : files) {
            SCOPED_TRACE(name);
            auto const read = readWhole(image / name);
            // Read right before, and kept: fine. Anything else is an I/O error.
            if (read.error == 0) EXPECT_TRUE(read.bytes == original) << "read " << read.bytes.size() << " wrong bytes";
            else EXPECT_EQ(read.error, EIO) << std::strerror(read.error);
        }
        EXPECT_NE(readWhole(image / "big.bin").error, 0) << "all of big.bin came from the other program";
        auto sums = tool("/usr/bin/sha256sum", {(image / "big.bin").string()});
        EXPECT_NE(sums.status, 0) << sums.out;
        EXPECT_NE(sums.err.find("Input/output error"), std::string::npos) << sums.err;
        errno = 0;
        EXPECT_EQ(::pread(held, buffer.data(), buffer.size(), far), -1);
        EXPECT_EQ(errno, EIO) << std::strerror(errno);
        EXPECT_GT(fake.reads(), 0) << "the mount never asked the other program";
    }

    restartAgent();
    // The mount's channel finds the agent again after its reconnect delay; until then a read
    // may still fail, but never with other bytes than the original.
    for (auto const& [name, original] : files) {
        SCOPED_TRACE(name);
        WholeRead read;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        do {
            read = readWhole(image / name);
            if (read.error == 0) break;
            ASSERT_EQ(read.error, EIO) << std::strerror(read.error);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < until);
        ASSERT_EQ(read.error, 0) << std::strerror(read.error) << "\n" << agent->log();
        EXPECT_TRUE(read.bytes == original) << "read " << read.bytes.size() << " wrong bytes";
    }
    auto sums = tool("/usr/bin/sha256sum", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    ASSERT_EQ(sums.status, 0) << sums.err;
    EXPECT_NE(sums.out.find(sums.out.substr(0, 64), 64), std::string::npos) << sums.out;
    // The handle opened before the agent stopped reads right too.
    ASSERT_EQ(::pread(held, buffer.data(), buffer.size(), far), static_cast<ssize_t>(buffer.size())) << std::strerror(errno);
    EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == big.substr(static_cast<std::size_t>(far), buffer.size()));
    ::close(held);
}

// An image first used while a program in the agent's place answers every call with an empty
// message cannot be mounted, and nothing shows below it. That failure is not kept: once the
// agent is back, the image's next use mounts its file system, and its files read right.
TEST_F(MountvfsTest, AnImageFirstUsedWhileTheAgentIsAwayMountsOnceItIsBack) {
    startAgent();
    storeImage();
    mount();
    // Only the tree is listed: the image's file system is mounted on its first use, not yet.
    auto const image = imageDir();
    ASSERT_FALSE(image.empty());

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->log();
    {
        EmptyAnswers fake(port);
        ASSERT_TRUE(fake.listening());
        auto listing = tool("/bin/ls", {image.string()});
        EXPECT_NE(listing.status, 0) << listing.out;
        auto cat = tool("/bin/cat", {(image / "hello.txt").string()});
        EXPECT_NE(cat.status, 0) << cat.out;
        EXPECT_GT(fake.calls(), 0) << "the mount never asked the other program";
    }

    restartAgent();
    // After the channel's reconnect delay; a try before it fails, and never reads other bytes.
    ToolResult cat;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
        cat = tool("/bin/cat", {(image / "hello.txt").string()});
        if (cat.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_EQ(cat.status, 0) << cat.err << "\n" << agent->log();
    EXPECT_EQ(cat.out, "hello from the backup\n");
    auto listing = tool("/bin/ls", {image.string()});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out, "big.bin\nhello.txt\nlost+found\nother.bin\nsub\ntwo.bin\n");
    auto cmp = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
}

// The ways a user asks for a path of the mount, each giving 0 or the errno it failed with.
struct Ask {
    char const* name;
    std::function<int(fs::path const&)> call;
};

std::vector<Ask> const kAsks = {
    {"stat",
     [](fs::path const& p) {
         struct stat st;
         return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
     }},
    {"ls",
     [](fs::path const& p) {
         DIR* const listed = ::opendir(p.c_str());
         if (!listed) return errno;
         errno = 0;
         while (::readdir(listed)) {
         }
         int const error = errno;
         ::closedir(listed);
         return error;
     }},
    {"open",
     [](fs::path const& p) {
         int const fd = ::open(p.c_str(), O_RDONLY);
         if (fd < 0) return errno;
         ::close(fd);
         return 0;
     }},
    {"mkdir", [](fs::path const& p) { return ::mkdir(p.c_str(), 0755) == 0 ? 0 : errno; }},
    {"test -e", [](fs::path const& p) { return ::access(p.c_str(), F_OK) == 0 ? 0 : errno; }},
};

// Only the tree listed, then the agent gone: the image, whose file system was never mounted,
// and every name below it fail with EIO however they are asked for; none is a directory, a
// file or made. Once the agent is back the same mount lists and reads the image right, and a
// name its file system does not hold is missing.
TEST_F(MountvfsTest, AnImageNeverMountedAndAllBelowItAreIOErrorsWhileTheAgentIsAway) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(storeImage());
    ASSERT_NO_FATAL_FAILURE(mount(kNotBackSoon));
    ASSERT_EQ(tool("/bin/ls", {(dir / "mnt" / "local").string()}).status, 0);
    auto const image = imageDir();
    ASSERT_FALSE(image.empty());

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->log();
    for (auto const* name : {"", "hello.txt", "no-such-name", "hello.txt/deeper"}) {
        auto const path = *name ? image / name : image;
        for (auto const& ask : kAsks) {
            SCOPED_TRACE(std::string(ask.name) + " " + name);
            int const error = ask.call(path);
            EXPECT_EQ(error, EIO) << std::strerror(error);
        }
    }
    auto const cat = tool("/bin/cat", {(image / "hello.txt").string()});
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;

    restartAgent();
    // After the channel's reconnect delay; a try before it fails so again.
    ToolResult listing;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
        listing = tool("/bin/ls", {image.string()});
        if (listing.status == 0) break;
        ASSERT_NE(listing.err.find("Input/output error"), std::string::npos) << listing.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_EQ(listing.status, 0) << listing.err << "\n" << agent->log();
    EXPECT_EQ(listing.out, "big.bin\nhello.txt\nlost+found\nother.bin\nsub\ntwo.bin\n");
    EXPECT_EQ(tool("/bin/cat", {(image / "hello.txt").string()}).out, "hello from the backup\n");
    EXPECT_EQ(kAsks[0].call(image / "no-such-name"), ENOENT);
    EXPECT_EQ(kAsks[0].call(image / "hello.txt" / "deeper"), ENOTDIR);
    EXPECT_EQ(kAsks[4].call(image / "etc" / "shadow"), ENOENT);
}

// An image whose bytes hold neither a file system nor a partition table that the mount knows
// is an empty directory: it lists nothing, and no name below it is there, however asked.
TEST_F(MountvfsTest, AnImageWithoutAKnownFileSystemHoldsNoNames) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    dir.write("blank.img", std::string(4 << 20, '\0'));
    ASSERT_NO_FATAL_FAILURE(storeFile(dir / "blank.img"));
    ASSERT_NO_FATAL_FAILURE(mount());
    auto const image = imageDir();
    ASSERT_FALSE(image.empty());

    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    auto const listing = tool("/bin/ls", {"-A", image.string()});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out, "");
    for (auto const* name : {"hello.txt", "no-such-name", "hello.txt/deeper"}) {
        for (auto const& ask : kAsks) {
            SCOPED_TRACE(std::string(ask.name) + " " + name);
            int const error = ask.call(image / name);
            // A missing name is missing; a directory made in the image itself is refused, as in
            // any image, the mount making nothing.
            bool const made = std::string_view(ask.name) == "mkdir" && std::string_view(name).find('/') == std::string_view::npos;
            EXPECT_EQ(error, made ? ENOSYS : ENOENT) << std::strerror(error);
        }
    }
}

// The agent's stop with reads in flight (the mount's read-ahead streams, and a whole image's
// read stream beside them, which is surely still running) is as quick as without them: it used
// to wait about 10 s for gRPC's executor once the streams were cut.
TEST_F(MountvfsTest, TheAgentStopsPromptlyWithReadsInFlight) {
    startAgent();
    storeImage();
    mount(kNotBackSoon);
    auto const image = imageDir();
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        std::ifstream in(image / "big.bin", std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) reading = true;
    });
    auto const copy = dir / "copy.img";
    ChildProcess whole(ZORV_STOWCMD,
                       {"read", "-address=127.0.0.1:" + std::to_string(port), "-insecure", "-node-id=" + kNode,
                        "-image-id=" + imageId, "-filename=" + copy.string()},
                       {}, {std::nullopt, dir / "stowcmd.out", dir / "stowcmd.err"});
    std::error_code ec;
    for (int i = 0; i < 3000 && !(reading && fs::file_size(copy, ec) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reading.load());
    EXPECT_GT(fs::file_size(copy, ec), 0u);
    auto const began = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    // Far below the 10 s it took (the stop itself takes well under a second).
    EXPECT_EQ(agent->wait(std::chrono::seconds(6)), 0) << agent->log();
    auto const took = std::chrono::steady_clock::now() - began;
    reader.join();
    // It would retry the gone agent for a minute.
    whole.signal(SIGKILL);
    whole.wait();
    EXPECT_LT(took, std::chrono::seconds(6)) << agent->log();
}

// What one pread at `offset` gives: its bytes, or the errno it failed with.
WholeRead readAt(fs::path const& path, off_t offset, std::size_t length) {
    WholeRead result;
    int const fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    std::string buffer(length, '\0');
    ssize_t const n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) result.error = errno;
    else result.bytes = buffer.substr(0, static_cast<std::size_t>(n));
    ::close(fd);
    return result;
}

// A block of the image that the node found damaged (one stored byte flipped) fails each read
// that covers it with EIO, as a checksumming file system does, and the mount logs it once with
// the image, offset and length, however often it is read. The other files, and the same file
// away from that block, read right, also from the read-ahead window that holds the block.
TEST_F(MountvfsTest, ADamagedBlockIsAnIOErrorOnceLoggedAndReadsBesideItAreRight) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    auto const src = dir / "src";
    fs::create_directories(src);
    std::mt19937 random(17);
    std::map<std::string, std::string> files;
    for (auto const* name : {"damaged.bin", "beside.bin"}) {
        std::string bytes(256 * 1024, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        files[name] = bytes;
        dir.write(std::string("src/") + name, bytes);
    }
    dir.write("src/hello.txt", "hello from the backup\n");
    auto made = runTool(dir.path(), "/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", src.string(), (dir / "disk.img").string(), "16M"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(storeFile(dir / "disk.img"));
    // The flipped byte lies in the middle of the file, far from both its ends.
    std::size_t const at = 150000;
    auto const& damaged = files["damaged.bin"];
    ASSERT_EQ(damageStored(damaged, at), 1);
    auto const disk = readFile(dir / "disk.img");
    auto const inImage = disk.find(damaged.substr(at - 32, 64));
    ASSERT_NE(inImage, std::string::npos);
    std::size_t const block = (inImage + 32) / 65536 * 65536;

    fs::create_directories(dir / "root" / "common");
    std::ofstream(dir / "root" / "common" / "common.env") << "__ZORV_NATIVE_PORT=" << port << "\n";
    ChildProcess mount(ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, mountEnv(port),
                       {std::nullopt, dir / "mountvfs.out", dir / "mountvfs.err"});
    ASSERT_NO_FATAL_FAILURE(waitMounted(mount));
    auto const image = imageDir();
    ASSERT_FALSE(image.empty());

    auto cat = tool("/bin/cat", {(image / "damaged.bin").string()});
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
    // Never a damaged byte handed on: what came before the error is the file's own.
    EXPECT_TRUE(damaged.compare(0, cat.out.size(), cat.out) == 0) << "damaged bytes read as the file's";
    EXPECT_LT(cat.out.size(), at);

    struct Case {
        char const* what;
        char const* name;
        off_t offset;
        std::size_t length;
        bool fails;
    };
    for (int round = 0; round < 2; ++round) {
        for (auto const& c : std::vector<Case>{
                 {"the damaged byte", "damaged.bin", static_cast<off_t>(at) - 10, 100, true},
                 {"the file's start", "damaged.bin", 0, 4096, false},
                 {"the file's end", "damaged.bin", 256 * 1024 - 4096, 4096, false},
                 {"the whole other file", "beside.bin", 0, 256 * 1024, false},
             }) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            auto const read = readAt(image / c.name, c.offset, c.length);
            if (c.fails) {
                EXPECT_EQ(read.error, EIO) << std::strerror(read.error);
            } else {
                ASSERT_EQ(read.error, 0) << std::strerror(read.error);
                EXPECT_TRUE(read.bytes == files[c.name].substr(static_cast<std::size_t>(c.offset), c.length));
            }
        }
    }
    EXPECT_EQ(tool("/bin/cat", {(image / "hello.txt").string()}).out, "hello from the backup\n");

    auto const log = readFile(dir / "mountvfs.err");
    std::size_t lines = 0;
    std::string line;
    for (auto found = log.find("Damaged data in an image"); found != std::string::npos;
         found = log.find("Damaged data in an image", found + 1)) {
        ++lines;
        line = log.substr(found, log.find('\n', found) - found);
    }
    EXPECT_EQ(lines, 1u) << log;
    for (auto const& text : {std::string("DATA_CORRUPTION"), imageId, std::to_string(block), std::string("65536")})
        EXPECT_NE(line.find(text), std::string::npos) << text << " not in: " << line;

    auto const unmounted = tool("/usr/bin/fusermount", {"-u", (dir / "mnt").string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(mount.wait(), 0);
}

// In the foreground, its log on standard error into a pipe whose reader goes away once the mount
// is up: the lines it cannot write are lost, and nothing else. The mount serves on, and an
// unmount ends it with 0, never by SIGPIPE (FUSE ignores SIGPIPE only while its loop runs).
TEST_F(MountvfsTest, ServesOnAndEndsWhenUnmountedAfterTheReaderOfItsLogGoes) {
    startAgent();
    LogReader reader(dir / "mountvfs.err");
    ChildProcess mount(ZORV_MOUNTVFS, {"-f", "--address=127.0.0.1", (dir / "mnt").string()}, mountEnv(port),
                       {std::nullopt, dir / "mountvfs.out", dir / "mountvfs.err"});
    reader.open();
    for (int i = 0; i < 3000 && !mounted(dir / "mnt") && !mount.exited(); ++i) {
        reader.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(mounted(dir / "mnt")) << reader.text();
    ASSERT_TRUE(reader.waitFor("Logging Init")) << reader.text();
    reader.close();

    auto const listed = tool("/bin/ls", {(dir / "mnt").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "local\n");
    EXPECT_FALSE(mount.exited());
    auto const unmounted = tool("/usr/bin/fusermount", {"-u", (dir / "mnt").string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(mount.wait(), 0);
    EXPECT_FALSE(mounted(dir / "mnt"));
}

// A mount that answers nothing would pass for an agent without backups. Daemonized (as a user
// runs it) and in the foreground, with the log in the journal: one line names the address.
TEST_F(MountvfsTest, NoAgentIsOneLineAndNoMount) {
    int const nobody = freePort();
    for (bool const foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "foreground" : "daemonized");
        auto env = mountEnv(nobody);
        env["QYRE_AGENT_LOG_STDERR"] = std::nullopt;
        std::vector<std::string> args{"--address=127.0.0.1", (dir / "mnt").string()};
        if (foreground) args.insert(args.begin(), "-f");
        auto r = runTool(dir.path(), ZORV_MOUNTVFS, args, env, {}, std::chrono::seconds(120));
        EXPECT_EQ(r.status, 1) << r.err;
        std::string const address = "127.0.0.1:" + std::to_string(nobody);
        EXPECT_EQ(r.err, "mountvfs: cannot reach the agent at " + address + " (Connection refused)\n");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(mounted(dir / "mnt"));
    }
}

// Without settings nothing is mounted, and the user is told where they were looked for; FUSE's
// own help needs no settings.
TEST_F(MountvfsTest, SettingsFileOrServiceNodeIdIsRequired) {
    auto env = mountEnv(freePort());
    env["SERVICE_NODE_ID"] = std::nullopt;
    env["QYRE_AGENT_LOG_STDERR"] = std::nullopt;
    auto r = runTool(dir.path(), ZORV_MOUNTVFS, {(dir / "mnt").string()}, env);
    EXPECT_EQ(r.status, 255);
    // Both settings that mend it, in mirrowctl's words.
    EXPECT_NE(r.err.find("mountvfs: Couldn't find common.env at " + (dir / "root" / "common" / "common.env").string() +
                         ", nor SERVICE_NODE_ID in the environment; set __ZORV_MUTABLE_ROOT to the agent's mutable "
                         "root (default /var/opt/Varnholt), or SERVICE_NODE_ID to this machine's node id (with "
                         "GRPC_SECURE_CHANNELS=false to reach an agent without TLS)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(mounted(dir / "mnt"));
}

// The help says what is mounted, from which agent and by which settings, then FUSE's options,
// all on standard output and with no settings needed. A mount point FUSE refuses is one line.
TEST_F(MountvfsTest, HelpAndAMissingMountPoint) {
    auto env = mountEnv(freePort());
    env["SERVICE_NODE_ID"] = std::nullopt;
    for (auto const* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        auto help = runTool(dir.path(), ZORV_MOUNTVFS, {flag}, env);
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("Usage: mountvfs MOUNTPOINT [-a HOST[:PORT]] [FUSE options]\n", 0), 0u) << help.out;
        for (auto const* text : {"-a|--address HOST[:PORT]", "$__ZORV_MUTABLE_ROOT/common/common.env",
                                 "__ZORV_NATIVE_PORT", "GRPC_SECURE_CHANNELS", "fusermount -u MOUNTPOINT",
                                 "storage_read_timeout_seconds=N", "storage_reconnect_seconds=N",
                                 // The separator the knobs are read with.
                                 "CLIENT_TIMEOUTS=\"storage_read_timeout_seconds=60;storage_reconnect_seconds=5\"",
                                 // FUSE's own options follow, without a usage line of their own.
                                 "-o allow_other", "-f "})
            EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
        EXPECT_EQ(help.out.find("usage: "), std::string::npos) << help.out;
    }

    auto const nowhere = (dir / "nowhere").string();
    auto r = runTool(dir.path(), ZORV_MOUNTVFS, {nowhere}, mountEnv(freePort()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fuse: bad mount point `" + nowhere + "': No such file or directory\n");
    EXPECT_FALSE(fs::exists(nowhere));
}

// Each connection of a mount and of the agents' plain channels is checked when it is made, its
// reconnections too: with the agent stopped and another account's program on its address,
// reads through a mount made before, and calls on a storage combination's channels made
// before, send that program nothing; once the agent is back, the same mount reads every file
// right and the same channels are served.
TEST_F(MountvfsTest, AnotherAccountInTheStoppedAgentsPlaceGetsNothingAndTheSameMountReadsRightAfter) {
    fs::path image;
    ASSERT_NO_FATAL_FAILURE(serveImage(image, kNotBackSoon));
    proto::storage::StorageNode description;
    *description.mutable_node_id() = UUID(kNode);
    description.mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
    description.mutable_server()->set_insecure(true);
    StorageCombo combo(description);
    auto const reader = combo.readerChannel();
    ASSERT_TRUE(StorageNodeClient(combo.channel()).List());
    ASSERT_TRUE(StorageNodeClient(reader).List());

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->log();
    {
        Impostor impostor("127.0.0.1", port);
        auto cmp = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()});
        EXPECT_NE(cmp.status, 0);
        EXPECT_NE(cmp.err.find("Input/output error"), std::string::npos) << cmp.out << cmp.err;
        for (auto const& channel : {combo.channel(), reader}) {
            // The first call may still fail on the connection to the stopped agent; those after
            // it connect anew, and are refused.
            std::string what;
            for (int i = 0; i < 50 && what.find(" is held by ") == std::string::npos; ++i) {
                auto const listed = StorageNodeClient(channel).List();
                ASSERT_FALSE(listed);
                what = listed.error().what();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_NE(what.find("127.0.0.1:" + std::to_string(port) + " is held by a program of another account (uid 65534)"),
                      std::string::npos)
                << what;
        }
        auto const heard = impostor.stop();
        EXPECT_EQ(heard.connections, 0);
        EXPECT_EQ(heard.bytes, 0);
    }

    startAgent();
    // gRPC waits out its reconnection back-off first.
    bool same = false;
    for (int i = 0; i < 60 && !same; ++i) {
        same = tool("/usr/bin/cmp", {(image / "big.bin").string(), (dir / "src" / "big.bin").string()}).status == 0;
        if (!same) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(same);
    auto const cat = tool("/bin/cat", {(image / "hello.txt").string(), (image / "sub" / "nested.txt").string()});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hello from the backup\nnested\n");
    bool served = false;
    for (int i = 0; i < 60 && !served; ++i) {
        served = StorageNodeClient(combo.channel()).List() && StorageNodeClient(reader).List();
        if (!served) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zorv::test
