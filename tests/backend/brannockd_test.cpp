// The real brannockd on a free port over a temporary mutable root: its version and help, the
// readiness it tells systemd, its fixed service set, the order of its shutdown and its exit
// statuses; the Ravel launch service over mutual TLS with real scripts: who may call it, which
// programs it runs, its refusals, and how a run that does not end is ended. The mapping file's
// own failure paths run in process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/logreader.h"
#include "backend/mirrowdprocess.h"
#include "backend/toolprocess.h"
#include "backend/unarycall.h"
#include "common.pb.h"
#include "common/config/testpeers.h"
#include "convert.grpc.pb.h"
#include "errors.pb.h"
#include "monitor.grpc.pb.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "os/uuid.h"
#include "ravel.grpc.pb.h"
#include "retention.pb.h"
#include "service/ravel/ravel.h"
#include "tempdir.h"
#include "vfs/local.h"
#include "vfs/zbk/imagewriter.h"
#include "zbk.grpc.pb.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

namespace pr = proto::ravel;

void writeText(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::size_t count(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The error record a failed call carries.
proto::Error errorOf(grpc::Status const& status) {
    proto::Error error;
    error.ParseFromString(status.error_details());
    return error;
}

class BrannockdTest : public ::testing::Test {
protected:
    BrannockdTest() : notify(dir / "notify.sock"), port(freePort()) {
        std::filesystem::create_directories(dir / "tmp");
    }

    MirrowdProcess::Env env(bool secure) const {
        return {
            {"DIRECTOR_SERVICE_NODE_ID", directorId},
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"LOG_LEVEL", "1"},
            {"GRPC_SECURE_CHANNELS", secure ? "true" : "false"},
            {"NOTIFY_SOCKET", notify.path().string()},
            // Where the mapping files go.
            {"TMPDIR", (dir / "tmp").string()},
        };
    }

    std::unique_ptr<MirrowdProcess> start(bool secure, std::vector<std::string> const& args = {},
                                          MirrowdProcess::Env const& extra = {}) {
        auto all = env(secure);
        for (auto const& [key, value] : extra) all[key] = value;
        readyBefore = readyCount();
        return std::make_unique<MirrowdProcess>(ZORV_BRANNOCKD, dir.path(), args, all);
    }

    std::size_t readyCount() {
        auto const messages = notify.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), "READY=1"));
    }
    // The program started last told systemd it is ready.
    bool ready() { return readyCount() > readyBefore; }
    bool waitReady(MirrowdProcess& p) {
        for (int i = 0; i < 3000; ++i) {
            if (ready()) return true;
            if (p.exited()) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The agent's TLS material: a server pair and, of the same CA, the director's client pair.
    void writeCertificates() {
        auto const auth = dir / "root" / "backend" / "auth";
        auto const server = ca.issue("backend@brannock", {"localhost"});
        client = ca.issue("director@" + directorId, {"localhost"});
        writeText(auth / "ca-certificate.pem", ca.certPem());
        writeText(auth / "certificate.pem", server.certPem);
        writeText(auth / "key.pem", server.keyPem);
    }

    std::shared_ptr<grpc::Channel> channel(bool secure) const { return channel(secure, client); }
    // A `fresh` channel shares no connection with the others, nor the backoff that gRPC keeps
    // for a connection refused before the agent listened.
    std::shared_ptr<grpc::Channel> channel(bool secure, KeyPair const& as, bool fresh = false) const {
        auto const address = "127.0.0.1:" + std::to_string(port);
        grpc::ChannelArguments args;
        if (fresh) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        if (!secure) return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = ca.certPem();
        options.pem_cert_chain = as.certPem;
        options.pem_private_key = as.keyPem;
        args.SetSslTargetNameOverride("localhost");
        return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
    }

    static grpc::Status launch(std::shared_ptr<grpc::Channel> const& channel, pr::LaunchRequest const& request,
                               std::chrono::milliseconds deadline = 30s) {
        auto stub = pr::Ravel::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        pr::LaunchResponse response;
        return stub->Launch(&context, request, &response);
    }

    // A unary call with an empty request, by method name; `message` sends it as a message of no
    // fields (what a real client sends), else as nothing at all.
    grpc::Status call(std::shared_ptr<grpc::Channel> const& channel, std::string const& method,
                      bool message = false) const {
        grpc::ByteBuffer request;
        if (message) {
            bool own = false;
            (void)grpc::SerializationTraits<google::protobuf::Empty>::Serialize(google::protobuf::Empty(), &request,
                                                                                &own);
        }
        return unary(channel, method, request);
    }

    static grpc::Status unary(std::shared_ptr<grpc::Channel> const& channel, std::string const& method,
                              grpc::ByteBuffer const& request) {
        grpc::GenericStub stub(channel);
        return zorv::test::unaryCall(stub, method, request);
    }

    // A script that records what it was given, then ends as `ending` says.
    std::string script(std::string const& name, std::string const& ending) const {
        auto const path = dir / "scripts" / name;
        auto const seen = dir / "seen";
        writeText(path, "#!/bin/sh\n"
                        "mkdir -p '" + seen.string() + "'\n"
                        "printf '%s' \"$#\" > '" + (seen / "argc").string() + "'\n"
                        "printf '%s' \"$1\" > '" + (seen / "argv1").string() + "'\n"
                        "cat \"$1\" > '" + (seen / "mapping").string() + "'\n"
                        "stat -c %a \"$1\" > '" + (seen / "mode").string() + "'\n"
                        "echo 'to standard output'; echo 'to standard error' >&2\n" + ending + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    bool ran() const { return std::filesystem::exists(dir / "seen"); }
    void forget() const { std::filesystem::remove_all(dir / "seen"); }
    bool tmpEmpty() const { return std::filesystem::is_empty(dir / "tmp"); }

    // A script that starts a child of its own (its output closed), records both pids in `pids`
    // and then becomes `then` (an exec): what a run that does not end looks like.
    std::string lasting(std::string const& name, std::string const& then) const {
        auto const path = dir / "scripts" / name;
        writeText(path, "#!/bin/sh\n"
                        "sleep 600 >/dev/null 2>&1 &\n"
                        "echo $! >> '" + (dir / "pids").string() + "'\n"
                        "echo $$ >> '" + (dir / "pids").string() + "'\n" +
                        then + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> result;
        std::istringstream in(readFile(dir / "pids"));
        for (pid_t pid; in >> pid;) result.push_back(pid);
        return result;
    }
    // Alive and not a zombie waiting for a parent that never reaps.
    // A process that ends between the open and the read fails the read (ESRCH): it is gone.
    static bool alive(pid_t pid) {
        int const fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::string text;
        char buffer[1024];
        for (;;) {
            ssize_t const got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ::close(fd);
                return false;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        auto const close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    bool waitAllGone(std::chrono::seconds timeout) const {
        auto const until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto const all = pids();
            bool const any = std::any_of(all.begin(), all.end(), alive);
            if (!all.empty() && !any) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool waitStarted(std::size_t count) const {
        for (int i = 0; i < 3000 && pids().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return pids().size() >= count;
    }
    ~BrannockdTest() override {
        // What a failing run left behind must not outlive the test.
        for (pid_t pid : pids())
            if (pid > 1 && alive(pid)) ::kill(pid, SIGKILL);
    }

    static long rssKiB(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    std::string directorId = to_string(UUID::random());
    std::size_t readyBefore = 0;
    TempDir dir;
    NotifySocket notify;
    int port;
    TestCA ca;
    KeyPair client;
};

TEST_F(BrannockdTest, VersionHelpAndCommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;
    };
    std::vector<Case> const cases{
        {{"--version"}, 0, {"Version: ", "Branch: ", "Commit: ", "Kernel Version: "}},
        {{"-v"}, 0, {"Version: ", "Branch: ", "Commit: ", "Kernel Version: "}},
        {{"--help"}, 0, {"Pellqyre Agent running in Brannock", "-v,--version", "Get the version",
                         "-d,--wait-for-debugger", "Wait for a debugger to attach"}},
        {{"--no-such-option"}, 109, {}},
        {{"positional"}, 109, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto p = start(false, c.args);
        EXPECT_EQ(p->wait(), c.status) << p->log();
        auto const out = p->out();
        for (auto const& text : c.out) EXPECT_NE(out.find(text), std::string::npos) << out;
        if (c.args.front() == "-v" || c.args.front() == "--version") {
            EXPECT_EQ(count(out, "\n"), 4u) << out;
            std::istringstream lines(out);
            std::string line;
            for (auto const& prefix : c.out) {
                ASSERT_TRUE(std::getline(lines, line));
                EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
                EXPECT_GT(line.size(), prefix.size()) << line;
            }
        }
        EXPECT_EQ(p->log().find("Agent serving"), std::string::npos) << p->log();
        EXPECT_FALSE(ready());
    }
}

TEST_F(BrannockdTest, ServesItsServicesAndStopsInOrder) {
    auto p = start(false);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    EXPECT_EQ(notify.messages().front(), "READY=1");
    // The log is written by a thread of its own: it may reach the file after systemd heard.
    ASSERT_TRUE(p->waitForLog("Notifying systemd we're ready")) << p->log();
    EXPECT_EQ(count(p->log(), "Agent serving gRPC insecurely"), 1u) << p->log();
    EXPECT_LT(p->log().find("Agent serving gRPC insecurely"), p->log().find("Notifying systemd we're ready"));

    auto const ch = channel(false);
    struct Served {
        std::string method;
        bool served;
    };
    std::vector<Served> const methods{
        {"/zorv.proto.storage.Storage/Query", true},
        {"/zorv.proto.repository.Repository/Check", true},
        {"/zorv.proto.consolidate.Consolidate/List", true},
        {"/zorv.proto.storagenode.StorageNode/Check", true},
        {"/zorv.proto.replication.Replication/List", true},
        {"/zorv.proto.vfs.VFS/Check", true},
        {"/zorv.proto.zbk.ZBK/Query", true},
        {"/zorv.proto.monitor.Monitor/StopAll", true},
        {"/zorv.proto.convert.Convert/List", true},
        {"/zorv.proto.ravel.Ravel/Launch", true},
        // No machine service and no job services of its own machine.
        {"/zorv.proto.machine.Machine/ProductVersion", false},
        {"/zorv.proto.backup.Backup/List", false},
        {"/zorv.proto.restore.Restore/List", false},
    };
    for (auto const& m : methods) {
        auto const status = call(ch, m.method);
        EXPECT_EQ(status.error_code() != grpc::StatusCode::UNIMPLEMENTED, m.served)
            << m.method << ": " << status.error_code() << " " << status.error_message();
    }

    // The second signal must change nothing: one shutdown, run to its end.
    p->signal(SIGTERM);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
    auto const log = p->log();
    std::vector<std::string> const lines{"Caught signal signal:15, error:system:0",
                                         "Shutting down agent",
                                         "Shutting down job service",
                                         "Stopping gRPC server",
                                         "Shutting down storage provider",
                                         "Stopping all Services",
                                         "Stopping io_context",
                                         "Removing gRPC server",
                                         "Clearing channel cache",
                                         "Agent shutdown complete"};
    auto const at = positions(log, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(at[i], std::string::npos) << lines[i] << "\n" << log;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_EQ(count(log, "Caught signal"), 1u) << log;
    EXPECT_EQ(count(log, "Shutting down agent"), 1u) << log;
    // Conversions first (cancelled at once), then replication, then consolidation: all run
    // streamed jobs on their callers' threads.
    EXPECT_EQ(count(log, "Shutting down job service"), 3u) << log;
    EXPECT_LT(log.find("Shutting down job service service:convert"),
              log.find("Shutting down job service service:replication"))
        << log;
    EXPECT_LT(log.find("Shutting down job service service:replication"),
              log.find("Shutting down job service service:consolidate"))
        << log;
    EXPECT_EQ(count(log, "Agent shutdown complete"), 1u) << log;
}

// Its standard error's reader goes away once it serves (a journal that restarts, the `tee` of
// `brannockd 2>&1 | tee LOG` killed): the lines it cannot write are lost, and nothing else. It
// serves on, and stops in order on TERM with 0, never by SIGPIPE.
TEST_F(BrannockdTest, ServesOnAndStopsInOrderWhenTheReaderOfItsLogGoes) {
    LogReader reader(dir / "mirrowd.err");
    auto p = start(false);
    reader.open();
    for (int i = 0; i < 3000 && !ready() && !p->exited(); ++i) {
        reader.text();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reader.waitFor("Notifying systemd we're ready")) << reader.text();
    EXPECT_NE(reader.text().find("brannockd is serving on 127.0.0.1:" + std::to_string(port) + " (insecure)"),
              std::string::npos)
        << reader.text();
    reader.close();

    auto const ch = channel(false);
    for (int i = 0; i < 5; ++i) {
        auto const status = call(ch, "/zorv.proto.storagenode.StorageNode/Check");
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    }
    EXPECT_FALSE(p->exited());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

// systemd restarts on failure only when the status says so; it must never hear READY.
TEST_F(BrannockdTest, StartUpFailuresExitOneWithoutReadiness) {
    struct Case {
        char const* what;
        bool secure;
        std::function<void()> prepare;
        std::string logged;
    };
    auto const auth = dir / "root" / "backend" / "auth";
    std::vector<Case> const cases{
        {"port in use", false, [] {}, "GRPC_FAILED_TO_LISTEN"},
        {"no TLS files", true, [] {}, "ca-certificate.pem"},
        {"empty certificate", true,
         [&] {
             writeCertificates();
             writeText(auth / "certificate.pem", "");
         },
         "MISSING_CONFIG_OPTION"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "root");
        c.prepare();
        std::optional<PortHolder> hold;
        if (std::string(c.what) == "port in use") hold.emplace(port);
        auto p = start(c.secure);
        EXPECT_EQ(p->wait(), 1) << p->log();
        EXPECT_NE(p->log().find(c.logged), std::string::npos) << p->log();
        EXPECT_EQ(p->log().find("Notifying systemd"), std::string::npos) << p->log();
        if (c.secure) {
            EXPECT_EQ(p->log().find("Agent serving gRPC insecurely"), std::string::npos) << p->log();
        }
        EXPECT_FALSE(ready());
    }
}

// With the log in the journal (the default), a start-up failure is still one line on standard
// error; a second agent on the root of a running one is such a failure, and names the root and
// the first one's pid.
TEST_F(BrannockdTest, StartUpFailuresReachStandardErrorWithoutTheLog) {
    auto const quiet = [&](bool secure, int agentPort) {
        auto e = env(secure);
        e["QYRE_AGENT_LOG_STDERR"] = std::nullopt;
        e["__ZORV_NATIVE_PORT"] = std::to_string(agentPort);
        return std::make_unique<MirrowdProcess>(ZORV_BRANNOCKD, dir.path(), std::vector<std::string>{}, e);
    };
    {
        auto p = quiet(true, port);
        EXPECT_EQ(p->wait(), 1) << p->log();
        auto const err = p->log();
        EXPECT_EQ(err.rfind("brannockd: ", 0), 0u) << err;
        EXPECT_NE(err.find((dir / "root" / "backend" / "auth").string()), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    auto first = start(false);
    ASSERT_TRUE(waitReady(*first)) << first->log();
    auto second = quiet(false, freePort());
    EXPECT_EQ(second->wait(), 1) << second->log();
    auto const err = second->log();
    EXPECT_NE(err.find("brannockd: Another agent runs on the mutable root " + (dir / "root").string() + " (pid " +
                       std::to_string(first->pid()) + ")"),
              std::string::npos)
        << err;
    EXPECT_NE(call(channel(false), "/zorv.proto.storagenode.StorageNode/Check").error_code(),
              grpc::StatusCode::UNAVAILABLE);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->log();
}

TEST_F(BrannockdTest, LaunchRefusesPeersThatTlsDidNotAuthenticate) {
    auto p = start(false);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    pr::LaunchRequest request;
    request.set_script(script("ok", "exit 0"));
    auto const status = launch(channel(false), request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
    EXPECT_EQ(errorOf(status).code(), proto::errors::UNAUTHORIZED_REQUEST) << status.error_message();
    EXPECT_FALSE(ran());
    EXPECT_TRUE(tmpEmpty());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

TEST_F(BrannockdTest, LaunchRunsTheScriptWithItsMappingFile) {
    writeCertificates();
    auto p = start(true);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    EXPECT_EQ(p->log().find("Agent serving gRPC insecurely"), std::string::npos) << p->log();
    auto const ch = channel(true);
    std::regex const name("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");

    using Mappings = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        char const* what;
        std::string script;
        Mappings mappings;
        // -1: the call succeeds; otherwise the exit code CHILD_PROCESS_FAILED reports.
        int exitCode;
    };
    std::vector<Case> const cases{
        {"three mappings", script("ok", "exit 0"),
         {{"/dev/sdb1", "/mnt/data"}, {"/dev/sdc", "/mnt/with blank"}, {"UUID=1234", "/"}}, -1},
        {"no mappings", script("ok", "exit 0"), {}, -1},
        {"exit 3", script("three", "exit 3"), {{"/dev/sdb1", "/mnt"}}, 3},
        {"killed", script("killed", "kill -9 $$"), {{"/dev/sdb1", "/mnt"}}, 9},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        pr::LaunchRequest request;
        request.set_script(c.script);
        std::string expected;
        for (auto const& [device, mountPoint] : c.mappings) {
            auto* m = request.add_mount_mappings();
            m->set_device(device);
            m->set_mount_point(mountPoint);
            expected += device + " " + mountPoint + "\n";
        }
        auto const status = launch(ch, request);
        if (c.exitCode < 0) {
            EXPECT_TRUE(status.ok()) << status.error_message();
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
            auto const error = errorOf(status);
            EXPECT_EQ(error.code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
            EXPECT_EQ(error.details().count("exit_code") ? error.details().at("exit_code") : "",
                      std::to_string(c.exitCode));
        }
        ASSERT_TRUE(ran());
        EXPECT_EQ(readFile(dir / "seen" / "argc"), "1");
        std::filesystem::path const argv1 = readFile(dir / "seen" / "argv1");
        EXPECT_EQ(argv1.parent_path(), dir / "tmp");
        EXPECT_TRUE(std::regex_match(argv1.filename().string(), name)) << argv1;
        EXPECT_EQ(readFile(dir / "seen" / "mapping"), expected);
        EXPECT_EQ(readFile(dir / "seen" / "mode"), "600\n");
        // Gone by the time the answer arrives.
        EXPECT_FALSE(std::filesystem::exists(argv1));
        EXPECT_TRUE(tmpEmpty());
    }
    auto const log = p->log();
    EXPECT_EQ(log.find("to standard output"), std::string::npos);
    EXPECT_EQ(log.find("to standard error"), std::string::npos);

    // Refused before anything runs or any file is made.
    struct Refusal {
        char const* what;
        std::string script;
        std::string device;
        std::string mountPoint;
        std::string field;
    };
    std::string const ok = script("ok", "exit 0");
    std::vector<Refusal> const refusals{
        {"newline in device", ok, "/dev/sdb1\n/dev/sda1", "/mnt", "device"},
        {"carriage return in device", ok, "/dev/sdb1\r", "/mnt", "device"},
        {"newline in mount point", ok, "/dev/sdb1", "/mnt\n/dev/sda1 /", "mount_point"},
        {"NUL in mount point", ok, "/dev/sdb1", std::string("/mnt\0x", 6), "mount_point"},
        {"tab in device", ok, "/dev/sdb1\t#", "/mnt", "device"},
        {"escape in mount point", ok, "/dev/sdb1", "/mnt\x1b[2J", "mount_point"},
        {"DEL in mount point", ok, "/dev/sdb1", "/mnt\x7f", "mount_point"},
        {"missing script", (dir / "scripts" / "missing").string(), "/dev/sdb1", "/mnt", ""},
        {"script with an option", ok + " -x", "/dev/sdb1", "/mnt", ""},
        {"a name PATH would find", "sh", "/dev/sdb1", "/mnt", ""},
        {"empty script", "", "/dev/sdb1", "/mnt", ""},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.what);
        forget();
        pr::LaunchRequest request;
        request.set_script(r.script);
        auto* m = request.add_mount_mappings();
        m->set_device(r.device);
        m->set_mount_point(r.mountPoint);
        auto const status = launch(ch, request);
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
        auto const error = errorOf(status);
        if (!r.field.empty()) {
            EXPECT_EQ(error.code(), proto::errors::BAD_PARAMETER) << status.error_message();
            EXPECT_EQ(error.details().count("name") ? error.details().at("name") : "", r.field);
        } else {
            EXPECT_NE(error.code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
        }
        EXPECT_FALSE(ran());
        EXPECT_TRUE(tmpEmpty());
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// Every enrolled machine holds a certificate of the agent's authority: only the name that
// directs this machine may have programs run as root here.
TEST_F(BrannockdTest, LaunchServesOnlyTheIdentityThatDirectsThisMachine) {
    writeCertificates();
    auto const enrolled = ca.issue("backend@" + to_string(UUID::random()), {"localhost"});
    auto const otherDirector = ca.issue("director@" + to_string(UUID::random()), {"localhost"});
    auto const operatorPair = ca.issue("operator@site", {"localhost"});
    struct Caller {
        char const* what;
        KeyPair const* pair;
        std::string name;
        bool allowed;
    };
    struct Setting {
        char const* what;
        MirrowdProcess::Env extra;
        std::vector<Caller> callers;
    };
    std::string const director = "director@" + directorId;
    std::vector<Setting> const settings{
        {"the director by default",
         {},
         {{"the director", &client, director, true},
          {"an enrolled machine", &enrolled, "backend@", false},
          {"another director", &otherDirector, "director@", false},
          {"another name", &operatorPair, "operator@site", false}}},
        {"a configured list in place of the director",
         {{"RAVEL_ALLOWED_IDENTITIES", "someone@else, operator@site"}},
         {{"a listed name", &operatorPair, "operator@site", true}, {"the director", &client, director, false}}},
        {"no director known", {{"DIRECTOR_SERVICE_NODE_ID", std::nullopt}}, {{"the director", &client, director, false}}},
    };
    // What the issue's probe sent: a mapping file that a shell reads as a command.
    auto const shell = std::filesystem::canonical("/bin/sh");
    auto const planted = dir / "planted";
    for (auto const& setting : settings) {
        SCOPED_TRACE(setting.what);
        auto p = start(true, {}, setting.extra);
        ASSERT_TRUE(waitReady(*p)) << p->log();
        for (auto const& caller : setting.callers) {
            SCOPED_TRACE(caller.what);
            forget();
            auto const ch = channel(true, *caller.pair);
            pr::LaunchRequest request;
            request.set_script(script("ok", "exit 0"));
            auto* m = request.add_mount_mappings();
            m->set_device("/dev/sdb1");
            m->set_mount_point("/mnt");
            auto const status = launch(ch, request);
            pr::LaunchRequest injection;
            injection.set_script(shell.string());
            auto* bad = injection.add_mount_mappings();
            bad->set_device("id >" + planted.string() + ";");
            bad->set_mount_point("#");
            auto const injected = launch(ch, injection);
            if (caller.allowed) {
                EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p->log();
                EXPECT_TRUE(ran());
                // A real shell is a program root owns: for the director it runs, as before.
                EXPECT_TRUE(injected.ok()) << injected.error_message();
                EXPECT_TRUE(std::filesystem::exists(planted));
                std::filesystem::remove(planted);
            } else {
                for (auto const* s : {&status, &injected}) {
                    EXPECT_EQ(s->error_code(), grpc::StatusCode::UNKNOWN) << s->error_message();
                    EXPECT_EQ(errorOf(*s).code(), proto::errors::UNAUTHORIZED_REQUEST) << s->error_message();
                }
                EXPECT_FALSE(ran());
                EXPECT_FALSE(std::filesystem::exists(planted));
            }
            EXPECT_TRUE(tmpEmpty());
        }
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->log();
        // Each launch and each refusal names its caller.
        auto const log = p->log();
        for (auto const& caller : setting.callers) {
            auto const line = std::string(caller.allowed ? "Launching script" : "Launch refused");
            auto const at = log.find(line);
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_NE(log.find("caller:" + caller.name, at), std::string::npos) << caller.name << "\n" << log;
        }
    }
}

// The program runs as root: a file that someone else could have written, or that a link
// stands for, is refused before anything runs or any file is made.
TEST_F(BrannockdTest, LaunchRunsOnlyARootOwnedFileNobodyElseMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away scripts";
    writeCertificates();
    auto p = start(true);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    auto const ch = channel(true);
    auto const ok = script("ok", "exit 0");
    auto const scripts = dir / "scripts";
    auto copy = [&](char const* name, std::filesystem::perms perms, uid_t owner) {
        auto const path = scripts / name;
        std::filesystem::copy_file(ok, path, std::filesystem::copy_options::overwrite_existing);
        if (::chown(path.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown " << path;
        std::filesystem::permissions(path, perms);
        return path.string();
    };
    using std::filesystem::perms;
    std::filesystem::create_symlink(ok, scripts / "link");
    ASSERT_EQ(::mkfifo((scripts / "fifo").c_str(), 0700), 0);
    struct Case {
        char const* what;
        std::string script;
    };
    std::vector<Case> const cases{
        {"a relative path", "scripts/ok"},
        {"a link to a good script", (scripts / "link").string()},
        {"a link the system ships (/bin/sh)", "/bin/sh"},
        {"a directory", scripts.string()},
        {"a FIFO", (scripts / "fifo").string()},
        {"owned by another user", copy("nobody", perms::owner_all, 65534)},
        {"writable by its group", copy("group", perms::owner_all | perms::group_all, 0)},
        {"writable by anyone", copy("others", perms::owner_all | perms::others_all, 0)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        pr::LaunchRequest request;
        request.set_script(c.script);
        auto const status = launch(ch, request);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
        auto const error = errorOf(status);
        EXPECT_EQ(error.code(), proto::errors::BAD_PARAMETER) << status.error_message();
        EXPECT_EQ(error.details().count("name") ? error.details().at("name") : "", "script");
        EXPECT_FALSE(ran());
        EXPECT_TRUE(tmpEmpty());
    }
    // Read and executable by all, written by root alone: runs.
    forget();
    pr::LaunchRequest request;
    request.set_script(copy("shared", perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                          perms::others_exec,
                            0));
    EXPECT_TRUE(launch(ch, request).ok());
    EXPECT_TRUE(ran());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// A program that writes without end and whose caller gives up, and one that outlasts the time
// limit: each is killed with what it started, the agent's memory stays flat, and the mapping
// file goes.
TEST_F(BrannockdTest, LaunchEndsARunThatDoesNotEnd) {
    writeCertificates();
    auto p = start(true, {}, {{"RAVEL_LAUNCH_TIME_LIMIT_SECONDS", "3"}});
    ASSERT_TRUE(waitReady(*p)) << p->log();
    auto const ch = channel(true);
    struct Case {
        char const* what;
        std::string script;
        std::chrono::milliseconds deadline;
        grpc::StatusCode code;
    };
    std::vector<Case> const cases{
        {"endless output, caller gives up", lasting("yes", "exec /usr/bin/yes"), 1500ms,
         grpc::StatusCode::DEADLINE_EXCEEDED},
        {"past the time limit", lasting("sleep", "exec sleep 600"), 30s, grpc::StatusCode::UNKNOWN},
        {"output closed, caller gives up", lasting("quiet-gone", "exec >/dev/null 2>&1; exec sleep 600"), 1500ms,
         grpc::StatusCode::DEADLINE_EXCEEDED},
        {"output closed, past the time limit", lasting("quiet", "exec >/dev/null 2>&1; exec sleep 25"), 30s,
         grpc::StatusCode::UNKNOWN},
    };
    long const before = rssKiB(p->pid());
    ASSERT_GT(before, 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "pids");
        std::atomic<bool> done{false};
        long peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, rssKiB(p->pid()));
                std::this_thread::sleep_for(20ms);
            }
        });
        pr::LaunchRequest request;
        request.set_script(c.script);
        auto const began = std::chrono::steady_clock::now();
        auto const status = launch(ch, request, c.deadline);
        auto const took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        if (c.code == grpc::StatusCode::UNKNOWN) {
            auto const error = errorOf(status);
            EXPECT_EQ(error.code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
            EXPECT_EQ(error.details().count("exit_code") ? error.details().at("exit_code") : "", "9");
            EXPECT_LT(took, 20s);
        }
        // The program and its own child end soon after the call does.
        EXPECT_TRUE(waitAllGone(10s)) << readFile(dir / "pids");
        for (int i = 0; i < 500 && !tmpEmpty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tmpEmpty());
        done = true;
        sampler.join();
        EXPECT_LT(peak - before, 128 * 1024) << "KiB before " << before << ", at most " << peak;
    }
    // The agent serves on.
    forget();
    pr::LaunchRequest request;
    request.set_script(script("ok", "exit 0"));
    EXPECT_TRUE(launch(ch, request).ok());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// A program still running when the agent is told to stop is killed with what it started, also
// one that closed its output; the shutdown runs to its end at once instead of sitting out its
// deadline.
TEST_F(BrannockdTest, SigtermKillsARunningLaunch) {
    writeCertificates();
    struct Case {
        char const* what;
        char const* then;
    };
    Case const cases[] = {{"output open", "exec sleep 600"}, {"output closed", "exec >/dev/null 2>&1; exec sleep 600"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "pids");
        auto p = start(true);
        ASSERT_TRUE(waitReady(*p)) << p->log();
        auto const ch = channel(true);
        pr::LaunchRequest request;
        request.set_script(lasting("hang", c.then));
        grpc::Status status;
        std::thread call([&] { status = launch(ch, request, 120s); });
        ASSERT_TRUE(waitStarted(2)) << p->log();
        auto const began = std::chrono::steady_clock::now();
        p->signal(SIGTERM);
        int const exit = p->wait(std::chrono::seconds(40));
        auto const took = std::chrono::steady_clock::now() - began;
        call.join();
        EXPECT_EQ(exit, 0) << p->log();
        EXPECT_LT(took, 30s);
        EXPECT_FALSE(status.ok());
        EXPECT_TRUE(waitAllGone(10s)) << readFile(dir / "pids");
        EXPECT_TRUE(tmpEmpty());
        EXPECT_NE(p->log().find("Agent shutdown complete"), std::string::npos) << p->log();
    }
}

// A script whose children leave its process group and session (setsid), one of them orphaned by
// a double fork; each records its pid in `pids`, then the script becomes `then`.
std::string escaping(TempDir const& dir, std::string const& name, std::string const& then) {
    auto const path = dir / "scripts" / name;
    auto const record = "echo \\$\\$ >> '" + (dir / "pids").string() + "'; exec sleep 600";
    // One more level of quoting: the grandchild's own pid, not that of the dash between.
    auto const deeper = "echo \\\\\\$\\\\\\$ >> '" + (dir / "pids").string() + "'; exec sleep 600";
    writeText(path, "#!/bin/sh\n"
                    "setsid /usr/bin/dash -c \"" + std::string(record) + "\" >/dev/null 2>&1 &\n"
                    "setsid /usr/bin/dash -c \"/usr/bin/dash -c \\\"" + deeper + "\\\" & exit 0\" >/dev/null 2>&1 &\n"
                    "while [ \"$(cat '" + (dir / "pids").string() + "' 2>/dev/null | wc -l)\" -lt 2 ]; do sleep 0.01; done\n" +
                    then + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// What a launched program started ends with the run even when it left the program's process
// group and session: past the time limit, when the caller gives up, when the agent stops and
// when the agent dies; so does the program itself and all it started when it killed its parent
// first (SIGKILL: the process that watches over it cannot block that one). The answer says the
// program was killed, and it was.
TEST_F(BrannockdTest, LaunchEndsWhatLeftItsProcessGroup) {
    writeCertificates();
    // The program records its own pid once its parent is dead.
    std::string const killsParent = "kill -KILL $PPID; echo $$ >> '" + (dir / "pids").string() + "'; exec sleep 600";
    struct Case {
        char const* what;
        std::string then;
        // Ended by the test's own call deadline, the agent's SIGTERM or its SIGKILL; else by itself.
        std::chrono::milliseconds deadline;
        int agentSignal;
        grpc::StatusCode code;
        // How many pids the run records: the two that left its group, and the program's own.
        std::size_t recorded;
    };
    Case const cases[] = {
        {"past the time limit", "exec sleep 600", 60s, 0, grpc::StatusCode::UNKNOWN, 2},
        {"the caller gives up", "exec sleep 600", 2000ms, 0, grpc::StatusCode::DEADLINE_EXCEEDED, 2},
        {"the agent stops", "exec sleep 600", 120s, SIGTERM, grpc::StatusCode::OK, 2},
        {"the agent dies", "exec sleep 600", 120s, SIGKILL, grpc::StatusCode::OK, 2},
        {"its parent killed, past the time limit", killsParent, 60s, 0, grpc::StatusCode::UNKNOWN, 3},
        {"its parent killed, the caller gives up", killsParent, 2000ms, 0, grpc::StatusCode::DEADLINE_EXCEEDED, 3},
        {"its parent killed, the agent stops", killsParent, 120s, SIGTERM, grpc::StatusCode::OK, 3},
        {"its parent killed, the agent dies", killsParent, 120s, SIGKILL, grpc::StatusCode::OK, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "pids");
        auto p = start(true, {}, {{"RAVEL_LAUNCH_TIME_LIMIT_SECONDS", "3"}});
        ASSERT_TRUE(waitReady(*p)) << p->log();
        pr::LaunchRequest request;
        request.set_script(escaping(dir, "escaping", c.then));
        grpc::Status status;
        std::thread call([&] { status = launch(channel(true), request, c.deadline); });
        if (c.agentSignal) {
            ASSERT_TRUE(waitStarted(c.recorded)) << p->log();
            p->signal(c.agentSignal);
            p->wait(std::chrono::seconds(40));
        }
        call.join();
        if (c.agentSignal) {
            EXPECT_FALSE(status.ok());
        } else {
            EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        }
        if (c.code == grpc::StatusCode::UNKNOWN) {
            EXPECT_EQ(errorOf(status).code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
            EXPECT_EQ(errorOf(status).message(), "The program ran past its time limit and was killed");
        }
        if (c.agentSignal == SIGTERM && status.error_code() == grpc::StatusCode::UNKNOWN) {
            EXPECT_EQ(errorOf(status).message(), "The agent is shutting down: the program was killed");
        }
        ASSERT_EQ(pids().size(), c.recorded) << readFile(dir / "pids");
        // Gone by the time the call answered, where the agent answered it; soon after the caller
        // gave up or the agent died.
        if (c.agentSignal == SIGKILL || c.code == grpc::StatusCode::DEADLINE_EXCEEDED) {
            EXPECT_TRUE(waitAllGone(10s)) << readFile(dir / "pids");
        } else {
            for (pid_t pid : pids()) EXPECT_FALSE(alive(pid)) << pid;
        }
        if (!c.agentSignal) {
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait(), 0) << p->log();
        }
        // What a failing case left behind must not outlive it.
        for (pid_t pid : pids())
            if (pid > 1 && alive(pid)) ::kill(pid, SIGKILL);
    }
}

// What a program that ended by itself left running is left alone: what it started outside its
// process group and session, orphaned by a double fork, outlives the call and the agent's stop,
// below a parent that reaps it.
TEST_F(BrannockdTest, LaunchLeavesRunningWhatAnEndedProgramLeft) {
    writeCertificates();
    auto p = start(true, {}, {{"RAVEL_LAUNCH_TIME_LIMIT_SECONDS", "3"}});
    ASSERT_TRUE(waitReady(*p)) << p->log();
    pr::LaunchRequest request;
    request.set_script(escaping(dir, "leaving", "exit 0"));
    auto const status = launch(channel(true), request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(pids().size(), 2u) << readFile(dir / "pids");
    // Past the time limit too: nothing bounds them any more.
    std::this_thread::sleep_for(3500ms);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
    for (pid_t pid : pids()) {
        EXPECT_TRUE(alive(pid)) << pid;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        EXPECT_TRUE(parent == 1 || alive(parent)) << pid << " below " << parent;
    }
}

// brannockd blocks SIGINT and SIGTERM in every thread, to take them on one of its own: none of
// that reaches a launched program. Its traps run, and what it leaves running (a mount's daemon,
// say) ends at a plain SIGTERM.
TEST_F(BrannockdTest, LaunchedProgramGetsNoSignalBlockedOrIgnored) {
    writeCertificates();
    auto p = start(true);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    auto const seen = dir / "signals";
    auto const path = dir / "scripts" / "signals";
    writeText(path, "#!/bin/sh\n"
                    "exec >'" + seen.string() + "'\n"
                    // Builtins only: the shell blocks signals of its own while it
                    // waits for a command.
                    "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; "
                    "done </proc/$$/status\n"
                    "trap 'echo trapped TERM' TERM\n"
                    "kill -TERM $$\n"
                    "trap 'echo trapped INT' INT\n"
                    "kill -INT $$\n"
                    "sleep 600 >/dev/null 2>&1 &\n"
                    "echo $! >> '" + (dir / "pids").string() + "'\n"
                    "echo end\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    pr::LaunchRequest request;
    request.set_script(path.string());
    auto const status = launch(channel(true), request);
    ASSERT_TRUE(status.ok()) << status.error_message() << p->log();
    EXPECT_EQ(readFile(seen), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                              "trapped TERM\ntrapped INT\nend\n");
    ASSERT_EQ(pids().size(), 1u) << readFile(dir / "pids");
    pid_t const left = pids().front();
    ASSERT_TRUE(alive(left));
    ::kill(left, SIGTERM);
    EXPECT_TRUE(waitAllGone(10s)) << left;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// A script that mounts an NTFS volume (mount starts the ntfs-3g FUSE daemon and returns) leaves
// a working mount behind, also once the agent has stopped.
TEST_F(BrannockdTest, LaunchOfAMountScriptLeavesAWorkingMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    auto const mkntfs = findProgram("mkntfs", systemProgramDirectories());
    auto const umount = findProgram("umount", systemProgramDirectories());
    ASSERT_TRUE(mkntfs && umount && findProgram("mount.ntfs-3g", systemProgramDirectories()))
        << "ntfs-3g or util-linux missing (scripts/install-deps installs them)";
    auto const image = dir / "ntfs.img";
    auto const point = dir / "mnt";
    std::filesystem::create_directories(point);
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, 16 << 20);
    auto const made = runCommand(*mkntfs, "-F", "-Q", "-q", image);
    ASSERT_TRUE(made && made.value().second == 0) << (made ? made.value().first : made.error().what());
    auto const mounted = [&] {
        std::ifstream mounts("/proc/self/mounts");
        for (std::string source, at, type, rest; mounts >> source >> at >> type && std::getline(mounts, rest);)
            if (at == point.string() && type.rfind("fuse", 0) == 0) return true;
        return false;
    };
    struct Unmount {
        std::filesystem::path umount, point;
        std::function<bool()> mounted;
        ~Unmount() {
            if (mounted()) (void)runCommand(umount, "-l", point);
        }
    } const unmount{*umount, point, mounted};
    auto const path = dir / "scripts" / "mount-ntfs";
    writeText(path, "#!/bin/sh\nread device point < \"$1\"\nexec mount -t ntfs-3g \"$device\" \"$point\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);

    writeCertificates();
    auto p = start(true);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    pr::LaunchRequest request;
    request.set_script(path.string());
    auto* mapping = request.add_mount_mappings();
    mapping->set_device(image.string());
    mapping->set_mount_point(point.string());
    auto const status = launch(channel(true), request);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << p->log();
    ASSERT_TRUE(mounted());
    writeText(point / "written.txt", "through the daemon");
    EXPECT_EQ(readFile(point / "written.txt"), "through the daemon");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
    EXPECT_TRUE(mounted());
    EXPECT_EQ(readFile(point / "written.txt"), "through the daemon");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(point / ".", ec)) << ec.message();
}

// A program that signals its parent (the process that watches over it) with what would end it
// (USR1, ALRM) or stop it (STOP) is still killed at the time limit, with what it started.
TEST_F(BrannockdTest, LaunchOfAProgramThatSignalsItsParentIsStillBounded) {
    writeCertificates();
    auto p = start(true, {}, {{"RAVEL_LAUNCH_TIME_LIMIT_SECONDS", "3"}});
    ASSERT_TRUE(waitReady(*p)) << p->log();
    for (std::string const signal : {"USR1", "ALRM", "STOP"}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(dir / "pids");
        pr::LaunchRequest request;
        request.set_script(lasting("signals-" + signal, "kill -" + signal + " $PPID; exec sleep 600"));
        auto const status = launch(channel(true), request, 30s);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
        auto const error = errorOf(status);
        EXPECT_EQ(error.code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
        EXPECT_EQ(error.message(), "The program ran past its time limit and was killed");
        EXPECT_TRUE(waitAllGone(10s)) << readFile(dir / "pids");
        EXPECT_TRUE(tmpEmpty());
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// A program that seeks out and kills the process that holds all it started (its parent's
// parent) as well as its parent is killed at the time limit with its process group, and the
// answer says that what it started outside that group may still run: it claims no more.
TEST_F(BrannockdTest, LaunchOfAProgramThatKillsWhatHoldsItSaysWhatMayStillRun) {
    writeCertificates();
    auto p = start(true, {}, {{"RAVEL_LAUNCH_TIME_LIMIT_SECONDS", "3"}});
    ASSERT_TRUE(waitReady(*p)) << p->log();
    pr::LaunchRequest request;
    request.set_script(escaping(dir, "kills-above",
                                "above=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status); "
                                "kill -KILL $PPID $above; echo $$ >> '" + (dir / "pids").string() +
                                    "'; exec sleep 600"));
    auto const status = launch(channel(true), request, 30s);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
    auto const error = errorOf(status);
    EXPECT_EQ(error.code(), proto::errors::CHILD_PROCESS_FAILED) << status.error_message();
    EXPECT_EQ(error.message(), "The program ran past its time limit and was killed with its process group only: "
                               "what it started outside that may still run, as the process that held it all was "
                               "killed");
    auto const all = pids();
    ASSERT_EQ(all.size(), 3u) << readFile(dir / "pids");
    EXPECT_FALSE(alive(all.back()));
    EXPECT_FALSE(p->exited());
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// A conversion the client stops reading from blocks in the server until it is interrupted:
// without the cancellation the server's shutdown would sit out its whole deadline.
TEST_F(BrannockdTest, SigtermCancelsARunningConversionFirst) {
    long const runs = 20000;
    {
        vfs::zbk::detail::Header h{};
        std::memcpy(h.magic, vfs::zbk::detail::Magic, 4);
        h.sector_size = 512;
        h.header_sectors = 1;
        h.volume_bytes = static_cast<std::uint64_t>(runs) * 1024;
        h.flags = vfs::zbk::detail::ExtensionFlag;
        std::memset(static_cast<void*>(&h.file_id), 0x55, 16);
        std::memset(static_cast<void*>(&h.chain_id), 0x22, 16);
        h.generation = 1;
        h.next_generation = 2;
        h.compression_type = 6;
        vfs::zbk::Writer w(vfs::local::open(dir / "many.zbk", vfs::Read | vfs::Write | vfs::Exclusive),
                           secure_string(), h, vfs::zbk::detail::defaultExtension(), {});
        std::string const sector(512, 'z');
        for (long i = 0; i < runs; ++i) w.write(i * 1024, std::span<char const>(sector.data(), sector.size()));
        w.close();
    }
    auto p = start(false);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    // A receive window of a few messages: the conversion blocks in its progress writes.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    auto stub = proto::convert::Convert::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    proto::convert::ConvertRequest request;
    request.mutable_source()->mutable_zbk()->add_paths((dir / "many.zbk").string());
    request.mutable_destination()->mutable_zbk()->add_paths((dir / "out.zbk").string());
    auto stream = stub->Convert(&context, request);
    proto::convert::ConvertResponse first;
    ASSERT_TRUE(stream->Read(&first)) << p->log();
    // Stopped where its window is full: its progress stands still.
    auto const lister = proto::convert::Convert::NewStub(channel(false));
    long long seen = -1;
    for (int i = 0; i < 100; ++i) {
        grpc::ClientContext c;
        proto::convert::ListResponse list;
        ASSERT_TRUE(lister->List(&c, proto::convert::ListRequest(), &list).ok()) << p->log();
        ASSERT_EQ(list.jobs_size(), 1) << p->log();
        long long const now = list.jobs(0).response().current_bytes();
        if (now == seen) break;
        seen = now;
        std::this_thread::sleep_for(200ms);
    }

    auto const began = std::chrono::steady_clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 50s);
    proto::convert::ConvertResponse r;
    bool final = false;
    while (stream->Read(&r)) final = final || r.has_result();
    EXPECT_FALSE(stream->Finish().ok());
    EXPECT_FALSE(final);
    auto const log = p->log();
    auto const at = positions(log, {"Caught signal", "Cancelling convert job", "Shutting down agent",
                                    "Stopping gRPC server", "Agent shutdown complete"});
    for (auto pos : at) EXPECT_NE(pos, std::string::npos) << log;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.zbk.tmp"));
}

// A monitor stream open when the stop comes ends it no later than a stop without one, whether
// its caller reads (it ends with UNAVAILABLE, saying why) or reads nothing (its send, which
// waits on the caller, is cut). The deadline of a minute would show if either held the stop.
TEST_F(BrannockdTest, AnOpenMonitorStreamDoesNotHoldTheStop) {
    struct Case {
        char const* name;
        bool reads;
    };
    for (auto const& c : {Case{"a caller that reads", true}, Case{"a caller that reads nothing", false}}) {
        SCOPED_TRACE(c.name);
        auto p = start(false, {}, {{"__ZORV_TEST_SHUTDOWN_DEADLINE_MS", "60000"}});
        ASSERT_TRUE(waitReady(*p)) << p->log();
        // A receive window of a few samples: a caller that reads nothing soon has the agent's
        // send wait on it.
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto stub = proto::monitor::Monitor::NewStub(
            grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext context;
        proto::monitor::StartRequest request;
        request.set_period_ms(c.reads ? 100 : 0);
        auto stream = stub->Start(&context, request);
        proto::monitor::StartResponse sample;
        ASSERT_TRUE(stream->Read(&sample)) << p->log();
        std::atomic<bool> ended{false};
        std::thread reader;
        if (c.reads) {
            reader = std::thread([&] {
                proto::monitor::StartResponse next;
                while (stream->Read(&next)) {
                }
                ended = true;
            });
        } else {
            // Long enough for the window to fill.
            std::this_thread::sleep_for(500ms);
        }

        auto const began = std::chrono::steady_clock::now();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(std::chrono::seconds(90)), 0) << p->log();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << p->log();
        if (reader.joinable()) reader.join();
        while (stream->Read(&sample)) {
        }
        auto const status = stream->Finish();
        EXPECT_FALSE(status.ok());
        auto const log = p->log();
        // Only the send that waits on its caller is cut; the other stream ends by itself.
        EXPECT_EQ(count(log, "Cancelled server streams whose callers took nothing while the server stopped"),
                  c.reads ? 0u : 1u)
            << log;
        if (c.reads) {
            EXPECT_TRUE(ended.load());
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
            EXPECT_EQ(status.error_message(), "The agent is stopping");
        }
        auto const at = positions(log, {"Stopping gRPC server", "Agent shutdown complete"});
        for (auto pos : at) EXPECT_NE(pos, std::string::npos) << log;
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    }
}

// The mapping file's failures end the call before anything runs, naming the file.
TEST(RavelMappingFile, ThatCannotBeCreatedFailsNamingIt) {
    TempDir dir;
    auto const marker = dir / "ran";
    auto const path = dir / "script";
    writeText(path, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    pr::LaunchRequest request;
    request.set_script(path.string());
    auto const missing = dir / "no-such-directory";
    try {
        RavelService::launch(request, missing);
        ADD_FAILURE() << "no error";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category())) << e.what();
        auto const json = e.to_json().dump();
        EXPECT_NE(json.find(missing.string()), std::string::npos) << json;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same script runs once the directory is there.
    std::filesystem::create_directories(missing);
    RavelService::launch(request, missing);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(std::filesystem::is_empty(missing));
}

} // namespace
} // namespace zorv::test

namespace zorv::test {
namespace {

// Every machine of a site holds a certificate of the same authority: who may make an agent act
// on its machine, against both agent programs, over mutual TLS and without TLS.
class CallersTest : public BrannockdTest {
protected:
    enum Caller { Director, Own, Enrolled, SecondName, OwnNameLast, Plain, OtherUser };
    static char const* name(Caller c) {
        switch (c) {
        case Director: return "the director";
        case Own: return "the machine's own certificate";
        case Enrolled: return "another enrolled machine";
        case SecondName: return "a certificate named as the second common name of the machine's own";
        case OwnNameLast: return "a certificate whose last common name is the machine's";
        case Plain: return "a plain connection of root";
        case OtherUser: return "a plain connection of another local account";
        }
        return "?";
    }

    // The agent's pair is this machine's own, as its tools use it; its subject has two common
    // names, of which peers read the first.
    void writeOwnCertificates() {
        writeCertificates();
        auto const auth = dir / "root" / "backend" / "auth";
        own = ca.issue("backend@brannock", {"localhost"}, {"backend@second"});
        writeText(auth / "certificate.pem", own.certPem);
        writeText(auth / "key.pem", own.keyPem);
    }

    std::unique_ptr<MirrowdProcess> startProgram(bool mirrowd, bool secure) {
        if (!mirrowd) return start(secure);
        auto all = env(secure);
        all["SERVICE_NODE_ID"] = ownServiceNodeId(to_string(UUID::random()));
        all["__ZORV_SUPER_SOCKET"] = (dir / "super.sock").string();
        all["DIRECTOR_ADDRESS"] = "";
        all["REAL_IP_ECHO_URL"] = "";
        // Where maintenance looks for leftover directories to remove.
        all["__ZORV_MAINTENANCE_TEMP_DIR"] = (dir / "maintenance").string();
        std::filesystem::create_directories(dir / "maintenance");
        readyBefore = readyCount();
        return std::make_unique<MirrowdProcess>(ZORV_MIRROWD, dir.path(),
                                                std::vector<std::string>{"--storage", "--convert", "--restore",
                                                                         "--retention", "--vmware-backup"},
                                                all);
    }
    // mirrowd tells systemd before it serves: wait for an answer instead.
    bool waitServing(MirrowdProcess& p, bool secure) {
        for (int i = 0; i < 3000; ++i) {
            if (p.exited()) return false;
            auto const code = call(channel(secure, client, true), "/zorv.proto.vfs.VFS/Check", true).error_code();
            if (code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::DEADLINE_EXCEEDED) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A unary call whose request is `body`, the bytes of a message.
    grpc::Status callWith(std::shared_ptr<grpc::Channel> const& channel, std::string const& method,
                          std::string const& body) const {
        grpc::Slice slice(body);
        grpc::ByteBuffer request(&slice, 1);
        return unary(channel, method, request);
    }

    // The same calls made by a process of the local account `uid` over a plain connection:
    // for each, its status code and the code of the error record it carries.
    std::vector<std::pair<int, int>> callsAs(unsigned uid, std::vector<std::pair<std::string, std::string>> const& calls,
                                             std::string const& host = "127.0.0.1") {
        std::vector<std::string> args{std::to_string(uid), host + ":" + std::to_string(port)};
        for (auto const& [method, body] : calls) {
            args.push_back(method);
            std::string hex;
            for (unsigned char c : body) {
                static char const digits[] = "0123456789abcdef";
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            args.push_back(hex);
        }
        auto const ran = runTool(dir.path(), ZORV_UIDCALLER, args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        std::vector<std::pair<int, int>> out;
        std::istringstream in(ran.out);
        for (int code, error; in >> code >> error;) out.emplace_back(code, error);
        return out;
    }

    KeyPair own;
};

TEST_F(CallersTest, MachineCallsAreServedOnlyToThoseThatActOnThisMachine) {
    writeOwnCertificates();
    auto const enrolled = ca.issue("backend@" + to_string(UUID::random()), {"localhost"});
    auto const secondName = ca.issue("backend@second", {"localhost"});
    auto const ownNameLast = ca.issue("backend@" + to_string(UUID::random()), {"localhost"}, {"backend@brannock"});
    // Who is served: the director, the machine itself (its own certificate; without TLS, root's
    // connections); a call other machines make is served to every enrolled machine.
    enum Who { Acting, Launching, Everyone };
    auto served = [](Who who, Caller caller) {
        switch (who) {
        case Acting: return caller == Director || caller == Own || caller == Plain;
        case Launching: return caller == Director;
        // Without TLS another local account is served nothing at all.
        case Everyone: return caller != OtherUser;
        }
        return false;
    };
    // The retention start another machine's replication job sends after copying to a cloud
    // node (the endpoint and that node, nothing more), and the same start with more in it.
    auto retention = [](bool cloud, bool policy, bool now) {
        proto::retention::StartRequest r;
        *r.mutable_endpoint_id() = UUID::random();
        *r.mutable_storage_node()->mutable_node_id() = UUID::random();
        if (cloud) r.mutable_storage_node()->mutable_zorv_cloud()->set_api_url("http://127.0.0.1:1");
        else r.mutable_storage_node()->mutable_server()->set_address("127.0.0.1:1");
        if (policy) r.mutable_policy()->set_retained_daily_count(1);
        if (now) r.mutable_now()->set_seconds(1770000000);
        return r.SerializeAsString();
    };
    struct Call {
        std::string method;
        Who who;
        bool brannockd;
        bool mirrowd;
        std::string body = {};
    };
    std::vector<Call> const calls{
        {"/zorv.proto.convert.Convert/Convert", Acting, true, true},
        {"/zorv.proto.convert.Convert/List", Acting, true, true},
        {"/zorv.proto.ravel.Ravel/Launch", Launching, true, false},
        {"/zorv.proto.backup.Backup/Start", Acting, false, true},
        {"/zorv.proto.backup.Backup/Update", Acting, false, true},
        {"/zorv.proto.backup.Backup/Cancel", Acting, false, true},
        {"/zorv.proto.backup.Backup/SetConfig", Acting, false, true},
        {"/zorv.proto.restore.Restore/Start", Acting, false, true},
        {"/zorv.proto.restore.Restore/Update", Acting, false, true},
        {"/zorv.proto.restore.Restore/Cancel", Acting, false, true},
        {"/zorv.proto.restore.Restore/SetConfig", Acting, false, true},
        {"/zorv.proto.storagenode.StorageNode/Create", Acting, true, true},
        {"/zorv.proto.storagenode.StorageNode/Delete", Acting, true, true},
        {"/zorv.proto.storagenode.StorageNode/Update", Acting, true, true},
        {"/zorv.proto.storagenode.StorageNode/UpdateCredentials", Acting, true, true},
        {"/zorv.proto.storagenode.StorageNode/Test", Acting, true, true},
        {"/zorv.proto.machine.Machine/SetConfig", Acting, false, true},
        {"/zorv.proto.machine.Machine/Decommission", Acting, false, true},
        {"/zorv.proto.machine.Machine/SystemShutdown", Acting, false, true},
        {"/zorv.proto.machine.Machine/DownloadUpdates", Acting, false, true},
        {"/zorv.proto.machine.Machine/ApplyUpdates", Acting, false, true},
        {"/zorv.proto.machine.Machine/AssignSiteLeader", Acting, false, true},
        {"/zorv.proto.machine.Machine/CreateSupportBundle", Acting, false, true},
        // Job starts that connect wherever their request says, or work on this machine.
        {"/zorv.proto.replication.Replication/Start", Acting, true, true},
        {"/zorv.proto.replication.Replication/Replicate", Acting, true, true},
        {"/zorv.proto.replication.Replication/Update", Acting, true, true},
        {"/zorv.proto.replication.Replication/Cancel", Acting, true, true},
        {"/zorv.proto.replication.Replication/SetConfig", Acting, true, true},
        {"/zorv.proto.consolidate.Consolidate/Start", Acting, true, true},
        {"/zorv.proto.consolidate.Consolidate/Consolidate", Acting, true, true},
        {"/zorv.proto.consolidate.Consolidate/Update", Acting, true, true},
        {"/zorv.proto.consolidate.Consolidate/Cancel", Acting, true, true},
        {"/zorv.proto.consolidate.Consolidate/SetConfig", Acting, true, true},
        {"/zorv.proto.maintenance.Maintenance/Start", Acting, false, true},
        {"/zorv.proto.maintenance.Maintenance/Update", Acting, false, true},
        {"/zorv.proto.maintenance.Maintenance/Cancel", Acting, false, true},
        {"/zorv.proto.maintenance.Maintenance/SetConfig", Acting, false, true},
        {"/zorv.proto.retention.Retention/Start", Acting, false, true},
        {"/zorv.proto.retention.Retention/Start", Acting, false, true, retention(false, false, false)},
        {"/zorv.proto.retention.Retention/Start", Acting, false, true, retention(true, true, false)},
        {"/zorv.proto.retention.Retention/Start", Acting, false, true, retention(true, false, true)},
        {"/zorv.proto.retention.Retention/Update", Acting, false, true},
        {"/zorv.proto.retention.Retention/Cancel", Acting, false, true},
        {"/zorv.proto.retention.Retention/SetConfig", Acting, false, true},
        // What replication and restores ask of the agent that holds a node.
        {"/zorv.proto.retention.Retention/Start", Everyone, false, true, retention(true, false, false)},
        {"/zorv.proto.storage.Storage/Create", Everyone, true, true},
        {"/zorv.proto.storage.Storage/Query", Everyone, true, true},
        {"/zorv.proto.storage.Storage/Read", Everyone, true, true},
        {"/zorv.proto.storage.Storage/ReadBlocks", Everyone, true, true},
        {"/zorv.proto.repository.Repository/Create", Everyone, true, true},
        {"/zorv.proto.repository.Repository/Lock", Everyone, true, true},
        {"/zorv.proto.repository.Repository/Unlock", Everyone, true, true},
        {"/zorv.proto.repository.Repository/List", Everyone, true, true},
        {"/zorv.proto.repository.Repository/Query", Everyone, true, true},
        {"/zorv.proto.storagenode.StorageNode/List", Everyone, true, true},
        {"/zorv.proto.storagenode.StorageNode/Query", Everyone, true, true},
        {"/zorv.proto.storagenode.StorageNode/SetConfig", Everyone, true, true},
        {"/zorv.proto.replication.Replication/List", Everyone, true, true},
        {"/zorv.proto.retention.Retention/List", Everyone, false, true},
        {"/zorv.proto.maintenance.Maintenance/GetConfig", Everyone, false, true},
        {"/zorv.proto.backup.Backup/List", Everyone, false, true},
        {"/zorv.proto.machine.Machine/ProductVersion", Everyone, false, true},
        {"/zorv.proto.convert.Convert/CancelAll", Acting, true, true},
    };
    for (bool const mirrowd : {false, true}) {
        for (bool const secure : {true, false}) {
            SCOPED_TRACE(std::string(mirrowd ? "mirrowd" : "brannockd") + (secure ? " over mutual TLS" : " without TLS"));
            std::vector<Caller> const callers = secure ? std::vector<Caller>{Director, Own, Enrolled, SecondName, OwnNameLast}
                                                       : std::vector<Caller>{Plain, OtherUser};
            auto channelOf = [&](Caller caller) {
                switch (caller) {
                case Director: return channel(true, client);
                case Own: return channel(true, own);
                case Enrolled: return channel(true, enrolled);
                case SecondName: return channel(true, secondName);
                case OwnNameLast: return channel(true, ownNameLast);
                default: return channel(false);
                }
            };
            std::vector<Call> mine;
            for (auto const& c : calls)
                if (mirrowd ? c.mirrowd : c.brannockd) mine.push_back(c);
            auto p = startProgram(mirrowd, secure);
            ASSERT_TRUE(waitServing(*p, secure)) << p->log();
            for (Caller const caller : callers) {
                SCOPED_TRACE(name(caller));
                std::vector<std::pair<int, int>> outcomes;
                if (caller == OtherUser) {
                    std::vector<std::pair<std::string, std::string>> asked;
                    for (auto const& c : mine) asked.emplace_back(c.method, c.body);
                    outcomes = callsAs(65534, asked);
                    ASSERT_EQ(outcomes.size(), mine.size());
                } else {
                    auto const ch = channelOf(caller);
                    for (auto const& c : mine) {
                        auto const status = callWith(ch, c.method, c.body);
                        outcomes.emplace_back(status.error_code(), errorOf(status).code());
                    }
                }
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    auto const& c = mine[i];
                    auto const [code, error] = outcomes[i];
                    EXPECT_NE(code, grpc::StatusCode::UNIMPLEMENTED) << c.method;
                    bool const refused = error == proto::errors::UNAUTHORIZED_REQUEST;
                    EXPECT_EQ(refused, !served(c.who, caller)) << c.method << " (request of " << c.body.size()
                                                              << " bytes): " << code;
                }
            }
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait(), 0) << p->log();
            // A refusal is one line naming the call and the caller (its certificate's name, or
            // without TLS the local account that owns its connection), and repeats from one
            // caller are summed up: far fewer lines than refusals, none with a backtrace.
            auto const log = p->log();
            std::string const refusal = secure ? "Machine call refused call:" : "Call refused call:";
            auto const at = log.find(refusal);
            ASSERT_NE(at, std::string::npos) << log;
            auto const end = log.find('\n', at);
            auto const line = log.substr(at, end - at);
            EXPECT_NE(line.find(secure ? "caller:backend@" : "uid:65534"), std::string::npos) << line;
            EXPECT_NE(line.find("count:"), std::string::npos) << line;
            EXPECT_LT(count(log, refusal), mine.size() / 2) << log;
        }
    }
}

// What the issue's probe did: a conversion of a root-only file over another root-only file.
TEST_F(CallersTest, AnotherMachineCannotConvertThisMachinesFiles) {
    writeOwnCertificates();
    auto const enrolled = ca.issue("backend@" + to_string(UUID::random()), {"localhost"});
    auto const secret = dir / "private" / "secret";
    auto const victim = dir / "private" / "victim";
    auto const copy = dir / "private" / "copy";
    writeText(secret, std::string(8192, 's'));
    writeText(victim, std::string(8192, 'v'));
    std::filesystem::permissions(dir / "private", std::filesystem::perms::owner_all);
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto convert = [](std::shared_ptr<grpc::Channel> const& ch, std::filesystem::path const& from,
                      std::filesystem::path const& to) {
        auto stub = proto::convert::Convert::NewStub(ch);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::convert::ConvertRequest request;
        request.mutable_source()->set_file(from.string());
        request.mutable_destination()->set_file(to.string());
        auto reader = stub->Convert(&context, request);
        proto::convert::ConvertResponse response;
        while (reader->Read(&response)) {}
        return std::pair{reader->Finish(), response};
    };
    for (bool const mirrowd : {false, true}) {
        SCOPED_TRACE(mirrowd ? "mirrowd --convert" : "brannockd");
        auto p = startProgram(mirrowd, true);
        ASSERT_TRUE(waitServing(*p, true)) << p->log();
        struct Case {
            char const* what;
            std::filesystem::path to;
        };
        for (auto const& c : {Case{"over a root-only file", victim}, Case{"into a new copy", copy}}) {
            SCOPED_TRACE(c.what);
            auto const [status, response] = convert(channel(true, enrolled), secret, c.to);
            EXPECT_EQ(errorOf(status).code(), proto::errors::UNAUTHORIZED_REQUEST) << status.error_message();
            EXPECT_FALSE(response.has_result());
        }
        EXPECT_EQ(readFile(victim), std::string(8192, 'v'));
        EXPECT_FALSE(std::filesystem::exists(copy));
        // The machine's own tools still convert.
        auto const [status, response] = convert(channel(true, own), secret, copy);
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p->log();
        EXPECT_FALSE(response.result().has_error()) << response.result().error().ShortDebugString();
        EXPECT_EQ(readFile(copy), std::string(8192, 's'));
        std::filesystem::remove(copy);
        // The header query opens a path of this machine too; header bytes sent with the
        // request stay open to every enrolled machine.
        auto query = [](std::shared_ptr<grpc::Channel> const& ch, proto::zbk::QueryRequest const& request) {
            auto stub = proto::zbk::ZBK::NewStub(ch);
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            proto::zbk::QueryResponse response;
            return errorOf(stub->Query(&context, request, &response)).code();
        };
        proto::zbk::QueryRequest byPath;
        byPath.set_path(secret.string());
        proto::zbk::QueryRequest byBytes;
        byBytes.set_raw_header(std::string(4096, 's'));
        EXPECT_EQ(query(channel(true, enrolled), byPath), proto::errors::UNAUTHORIZED_REQUEST);
        EXPECT_NE(query(channel(true, own), byPath), proto::errors::UNAUTHORIZED_REQUEST);
        EXPECT_NE(query(channel(true, enrolled), byBytes), proto::errors::UNAUTHORIZED_REQUEST);
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->log();
    }
}

// Without TLS nobody can be told apart: the server keeps to loopback unless told otherwise,
// and says where it serves.
TEST_F(CallersTest, WithoutTlsTheAgentListensOnLoopbackUnlessToldOtherwise) {
    writeOwnCertificates();
    struct Case {
        char const* what;
        bool secure;
        std::optional<std::string> host;
        std::string listens;
        bool warned;
        // Where the test reaches it.
        std::string reach = "127.0.0.1";
    };
    std::vector<Case> const cases{
        {"without TLS", false, std::nullopt, "127.0.0.1", false},
        {"without TLS, every interface asked for", false, "0.0.0.0", "0.0.0.0", true},
        {"without TLS, loopback by name", false, "localhost", "localhost", false},
        {"without TLS, IPv6 loopback", false, "::1", "[::1]", false, "[::1]"},
        {"without TLS, every IPv6 interface", false, "::", "[::]", true, "[::1]"},
        {"without TLS, every IPv6 interface, reached over IPv4", false, "::", "[::]", true},
        {"with TLS", true, std::nullopt, "0.0.0.0", false},
        {"with TLS, IPv6 loopback", true, "::1", "[::1]", false, "[::1]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MirrowdProcess::Env extra;
        if (c.host) extra["__ZORV_LISTEN_HOST"] = *c.host;
        auto p = start(c.secure, {}, extra);
        ASSERT_TRUE(waitReady(*p)) << p->log();
        ASSERT_TRUE(p->waitForLog("brannockd is serving on")) << p->log();
        auto const log = p->log();
        auto const line = "brannockd is serving on " + c.listens + ":" + std::to_string(port) + " (" +
                          (c.secure ? "mutual TLS" : "insecure") + ")";
        EXPECT_EQ(count(log, "brannockd is serving on"), 1u) << log;
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        // The warning goes through the log's own thread and may reach the output after the
        // serving line: waited for where it is due.
        std::string const warning = "Serving without TLS beyond the loopback interface";
        bool const warned = c.warned ? p->waitForLog(warning, std::chrono::seconds(10))
                                     : log.find(warning) != std::string::npos;
        EXPECT_EQ(warned, c.warned) << p->log();
        grpc::ChannelArguments args;
        std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
        if (c.secure) {
            grpc::SslCredentialsOptions options;
            options.pem_root_certs = ca.certPem();
            options.pem_cert_chain = client.certPem;
            options.pem_private_key = client.keyPem;
            args.SetSslTargetNameOverride("localhost");
            credentials = grpc::SslCredentials(options);
        }
        auto const reached =
            grpc::CreateCustomChannel(c.reach + ":" + std::to_string(port), credentials, args);
        EXPECT_TRUE(call(reached, "/zorv.proto.vfs.VFS/Check", true).ok());
        // This test runs as root: it acts on the machine however it reaches the agent.
        auto const listed = call(reached, "/zorv.proto.convert.Convert/List", true);
        EXPECT_TRUE(listed.ok()) << listed.error_message();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->log();
    }
}

}  // namespace
}  // namespace zorv::test

namespace zorv::test {
namespace {

// An IPv4 address of this machine's own that is not a loopback one; empty when it has none.
std::string ownNonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Without TLS the kernel's owner of a connection from this machine decides, by whatever address
// of the machine it comes: another local account is served no call at all, root every one.
TEST_F(CallersTest, APlainAgentServesAnotherLocalAccountNothing) {
    std::vector<std::string> hosts{"127.0.0.1"};
    if (auto own = ownNonLoopbackAddress(); !own.empty()) hosts.push_back(own);
    else std::cerr << "no non-loopback address of this machine: its own-address case is skipped\n";
    MirrowdProcess::Env extra{{"__ZORV_LISTEN_HOST", "0.0.0.0"}};
    auto p = start(false, {}, extra);
    ASSERT_TRUE(waitReady(*p)) << p->log();
    ASSERT_TRUE(p->waitForLog("brannockd is serving on")) << p->log();
    std::vector<std::pair<std::string, std::string>> asked;
    for (int round = 0; round < 25; ++round)
        for (char const* method : {"/zorv.proto.vfs.VFS/Check", "/zorv.proto.storage.Storage/Query",
                                   "/zorv.proto.storagenode.StorageNode/List", "/zorv.proto.convert.Convert/List"})
            asked.emplace_back(method, "");
    for (auto const& host : hosts) {
        SCOPED_TRACE(host);
        auto const outcomes = callsAs(65534, asked, host);
        ASSERT_EQ(outcomes.size(), asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(outcomes[i].second, proto::errors::UNAUTHORIZED_REQUEST) << asked[i].first;
        auto const root = grpc::CreateChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials());
        EXPECT_TRUE(call(root, "/zorv.proto.vfs.VFS/Check", true).ok());
        auto const listed = call(root, "/zorv.proto.convert.Convert/List", true);
        EXPECT_TRUE(listed.ok()) << listed.error_message();
    }
    // Root's connection and another account's socket on the same local port, the other one
    // reaching the agent at another of its addresses: which connection a call came on is told
    // by both ends, and root is served all the same.
    {
        auto const loopbackAt = [](char const* address, unsigned port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, address, &a.sin_addr);
            return a;
        };
        int const mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(mine, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto from = loopbackAt("127.0.0.1", 0);
        ASSERT_EQ(::bind(mine, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        socklen_t length = sizeof from;
        ASSERT_EQ(::getsockname(mine, reinterpret_cast<sockaddr*>(&from), &length), 0);
        auto to = loopbackAt("127.0.0.1", static_cast<unsigned>(port));
        ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t const other = ::fork();
        if (other == 0) {
            char verdict = 'n';
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                auto elsewhere = loopbackAt("127.0.0.2", static_cast<unsigned>(port));
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) == 0)
                    verdict = 'y';
            }
            (void)!::write(ready[1], &verdict, 1);
            ::sleep(5);
            ::_exit(0);
        }
        ::close(ready[1]);
        char verdict = 0;
        ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(verdict, 'y') << "the other account could not share the port";
        std::this_thread::sleep_for(300ms);
        auto const shared = grpc::CreateInsecureChannelFromFd("127.0.0.1:" + std::to_string(port), mine);
        auto const listed = call(shared, "/zorv.proto.convert.Convert/List", true);
        EXPECT_TRUE(listed.ok()) << listed.error_message();
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
    // One line for the first refusal, then at most one a second with the count since.
    auto const log = p->log();
    auto const at = log.find("Call refused call:");
    ASSERT_NE(at, std::string::npos) << log;
    auto const line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("uid:65534"), std::string::npos) << line;
    EXPECT_LT(count(log, "Call refused"), 20u) << log;
}

// The first flight of a TLS client asking for HTTP/2, as a real client sends it.
std::string clientHello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    static unsigned char const alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
    // Nothing comes back from the memory: the handshake waits with its first flight written.
    EXPECT_EQ(SSL_get_error(ssl.get(), SSL_do_handshake(ssl.get())), SSL_ERROR_WANT_READ);
    char* data = nullptr;
    long const size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(std::max(0L, size)));
}

// Rounds of connections that send a ClientHello and then nothing, each closed by the agent's
// handshake deadline: once the connections stop, the agent's memory after the last round is
// what it was after the first, instead of growing with every round.
TEST_F(CallersTest, StalledTlsHandshakesLeaveNoMemoryBehind) {
    writeOwnCertificates();
    auto p = start(true, {},
                   {{"GRPC_LIMITS", "server_handshake_timeout_seconds=1;server_max_connections_per_caller=1024"}});
    ASSERT_TRUE(waitReady(*p)) << p->log();
    auto const hello = clientHello();
    ASSERT_GT(hello.size(), 100u);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<std::uint16_t>(port));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // One round: every connection says hello, reads what the agent answers and waits for the
    // agent to close it.
    auto round = [&](int connections) {
        std::vector<pollfd> open;
        std::string failed;
        for (int i = 0; i < connections && failed.empty(); ++i) {
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                failed = std::string("socket: ") + std::strerror(errno);
                break;
            }
            open.push_back({fd, POLLIN, 0});
            if (::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0 ||
                ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
                failed = std::string("connect and send: ") + std::strerror(errno);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
        auto const until = std::chrono::steady_clock::now() + 20s;
        while (failed.empty() && !open.empty() && std::chrono::steady_clock::now() < until) {
            ::poll(open.data(), open.size(), 200);
            for (auto it = open.begin(); it != open.end();) {
                char buffer[16384];
                ssize_t n = 1;
                if (it->revents) do n = ::recv(it->fd, buffer, sizeof buffer, 0); while (n > 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    ::close(it->fd);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto const& o : open) ::close(o.fd);
        if (!failed.empty()) return ::testing::AssertionFailure() << failed;
        if (!open.empty()) return ::testing::AssertionFailure() << open.size() << " connections were never closed";
        return ::testing::AssertionSuccess();
    };

    // The agent's size once it has handed back what the closed connections freed, which it
    // tells in its log. One more connection, closed at once, has it do so after its deadline.
    auto const settled = [&] {
        std::string const handedBack = "Heap pages freed by ended connections handed back";
        auto const before = count(p->log(), handedBack);
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent), 0) << std::strerror(errno);
        ::close(fd);
        for (int i = 0; i < 300 && count(p->log(), handedBack) == before; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_GT(count(p->log(), handedBack), before) << "no hand-back within 15 s";
        return rssKiB(p->pid());
    };

    constexpr int kRounds = 20, kConnections = 250;
    ASSERT_TRUE(round(kConnections)) << p->log();
    long const first = settled();
    std::ostringstream figures;
    for (int i = 1; i < kRounds; ++i) {
        ASSERT_TRUE(round(kConnections)) << "round " << i << "\n" << p->log();
        figures << rssKiB(p->pid()) / 1024 << " ";
    }
    long const last = settled();
    ASSERT_GT(first, 0);
    // Before, each round of 250 left 5 to 30 MiB more behind; the heap keeps a few MiB of pages
    // that are only partly free.
    EXPECT_LT(last - first, 16L * 1024) << "MiB after the first round, settled: " << first / 1024
                                       << "; after each further round: " << figures.str()
                                       << "; after the last, settled: " << last / 1024;
    // A caller that completes its handshake is still served.
    auto const status = call(channel(true, client, true), "/zorv.proto.convert.Convert/List", true);
    EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << p->log();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->log();
}

// Connections opened by another local account, held idle or opened and closed as fast as it
// can, against an agent whose descriptors are few: the agent keeps serving its own caller
// while the flood holds its connections and within seconds of its end.
class ConnectionFloodTest : public CallersTest {
protected:
    // A child of the local account `uid`: `idle` connections held for `hold`, then as many
    // connect-and-close rounds as fit in `churn`.
    pid_t flood(unsigned uid, int idle, std::chrono::milliseconds hold, std::chrono::milliseconds churn) const {
        pid_t const child = ::fork();
        if (child != 0) return child;
        rlimit many{65536, 65536};
        ::setrlimit(RLIMIT_NOFILE, &many);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(static_cast<std::uint16_t>(port));
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> held;
        for (int i = 0; i < idle; ++i) {
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
            held.push_back(fd);
        }
        ::usleep(static_cast<useconds_t>(std::chrono::microseconds(hold).count()));
        for (int fd : held) ::close(fd);
        auto const until = std::chrono::steady_clock::now() + churn;
        while (std::chrono::steady_clock::now() < until) {
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            timeval limit{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
            ::close(fd);
        }
        ::_exit(0);
    }

    // The agent serves a fresh connection of its own caller (root; the director over TLS) a
    // call that acts on the machine within `within`.
    bool servesWithin(bool secure, std::chrono::seconds within) {
        auto const until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            grpc::GenericStub stub(channel(secure, client, true));
            grpc::ByteBuffer request;
            bool own = false;
            (void)grpc::SerializationTraits<google::protobuf::Empty>::Serialize(google::protobuf::Empty(), &request, &own);
            // A call that acts on the machine: on a plain agent its caller's owner decides.
            auto const status = unaryCall(stub, "/zorv.proto.convert.Convert/List", request, 2s);
            if (status.ok()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(ConnectionFloodTest, AnAgentServesItsOwnCallerThroughAndAfterAFlood) {
    writeOwnCertificates();
    struct Case {
        char const* what;
        bool mirrowd;
        bool secure;
        int idle;
        std::chrono::milliseconds churn;
    };
    // Each agent gets 256 descriptors: far fewer than the connections thrown at it.
    std::vector<Case> const cases{
        {"plain mirrowd, idle connections", true, false, 1500, 0ms},
        {"plain mirrowd, churn", true, false, 0, 3000ms},
        {"TLS brannockd, idle connections", false, true, 1500, 0ms},
        {"TLS brannockd, churn", false, true, 0, 3000ms},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto all = env(c.secure);
        // Connections that never handshake are closed after two seconds.
        all["GRPC_LIMITS"] = "server_handshake_timeout_seconds=2";
        std::vector<std::string> args{"--nofile=256:256", "--"};
        if (c.mirrowd) {
            all["SERVICE_NODE_ID"] = to_string(UUID::random());
            all["__ZORV_SUPER_SOCKET"] = (dir / "super.sock").string();
            all["DIRECTOR_ADDRESS"] = "";
            all["REAL_IP_ECHO_URL"] = "";
            for (char const* a : {ZORV_MIRROWD, "--storage", "--convert"}) args.emplace_back(a);
        } else {
            args.emplace_back(ZORV_BRANNOCKD);
        }
        auto p = std::make_unique<MirrowdProcess>("/usr/bin/prlimit", dir.path(), args, all);
        ASSERT_TRUE(servesWithin(c.secure, 60s)) << p->log();
        pid_t const flooder = flood(65534, c.idle, 4000ms, c.churn);
        ASSERT_GT(flooder, 0);
        // While the flood holds its connections, and once it has ended.
        std::this_thread::sleep_for(c.idle ? 2000ms : 1000ms);
        EXPECT_TRUE(servesWithin(c.secure, 5s)) << "during the flood\n" << p->log();
        int status = 0;
        ASSERT_EQ(::waitpid(flooder, &status, 0), flooder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(servesWithin(c.secure, 5s)) << "after the flood\n" << p->log();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->log();
    }
}

// Another account opening and closing connections as fast as three processes can: a connection
// its owner closed before the agent asked the kernel about it is nobody's, so it never counts
// against root's bound, and root's own calls, each on a new connection, are all served.
TEST_F(ConnectionFloodTest, ChurnByAnotherAccountNeverCountsAgainstRoot) {
    writeOwnCertificates();
    for (bool const secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS mirrowd, the machine's own certificate" : "plain mirrowd, root");
        auto all = env(secure);
        all["SERVICE_NODE_ID"] = ownServiceNodeId(to_string(UUID::random()));
        all["__ZORV_SUPER_SOCKET"] = (dir / "super.sock").string();
        all["DIRECTOR_ADDRESS"] = "";
        all["REAL_IP_ECHO_URL"] = "";
        auto p = std::make_unique<MirrowdProcess>(ZORV_MIRROWD, dir.path(),
                                                  std::vector<std::string>{"--storage", "--convert"}, all);
        ASSERT_TRUE(waitServing(*p, secure)) << p->log();
        std::vector<pid_t> flooders;
        for (int i = 0; i < 3; ++i) flooders.push_back(flood(65534, 0, 0ms, 15000ms));
        auto const until = std::chrono::steady_clock::now() + 15s;
        int calls = 0;
        std::vector<std::string> failures;
        while (std::chrono::steady_clock::now() < until) {
            grpc::GenericStub stub(channel(secure, secure ? own : client, true));
            grpc::ByteBuffer request;
            bool owned = false;
            (void)grpc::SerializationTraits<google::protobuf::Empty>::Serialize(google::protobuf::Empty(), &request,
                                                                                &owned);
            auto const status = unaryCall(stub, "/zorv.proto.convert.Convert/List", request, 20s);
            ++calls;
            if (!status.ok() && failures.size() < 10) failures.push_back(status.error_message());
            std::this_thread::sleep_for(50ms);
        }
        for (pid_t f : flooders) {
            int status = 0;
            ASSERT_EQ(::waitpid(f, &status, 0), f);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // A TLS handshake a call takes a while on a loaded machine: a few calls are enough, as
        // long as every one is served.
        EXPECT_GE(calls, 5);
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->log();
        // A failed call with what the agent said of the connections it turned away.
        if (!failures.empty()) {
            std::istringstream all(p->log());
            std::string refusals;
            for (std::string line; std::getline(all, line) && refusals.size() < 4000;)
                if (line.find("refused") != std::string::npos || line.find("Connection closed") != std::string::npos)
                    refusals += line + "\n";
            ADD_FAILURE() << failures.size() << " of " << calls << " calls failed, first: " << failures[0]
                          << "\nthe agent's refusals:\n" << refusals;
        }
        // No refusal names root: the kernel named no owner of the connections closed early.
        std::istringstream lines(p->log());
        static std::regex const root(R"(\buid:0\b)");
        for (std::string line; std::getline(lines, line);)
            if (line.find("refused") != std::string::npos) {
                EXPECT_FALSE(std::regex_search(line, root)) << line;
            }
    }
}

}  // namespace
}  // namespace zorv::test
