// mirrowctl against the real mirrowd: the storage listing, and the monitor's screens in a
// detached tmux window (100x30) read back with capture-pane, while a block-write stream is open.

#include <signal.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowctl/ctlprocess.h"
#include "backend/mirrowdsite.h"
#include "common/config/testpeers.h"
#include "errors.pb.h"
#include "os/uuid.h"
#include "repository.grpc.pb.h"
#include "storage.grpc.pb.h"

namespace {

using namespace zorv::test;
namespace proto = zorv::proto;

std::string const kNodeId = "3f1c9a52-7d4e-4b8a-a1c6-5e2d9b0f7a13";

// A program run to its end; its standard output. Through a file, not a pipe: the tmux server
// that a first tmux command forks keeps its standard output open.
std::string capture(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char name[] = "/tmp/zorv-capture-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    std::string out = slurp(name);
    ::unlink(name);
    return out;
}

class MirrowctlAgent : public testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        saveLocalDirectoryNode(kNodeId);
        startAgent();
    }
    // A stop's deadline of a minute: a stop held to it is told from one that is not.
    void startAgent() {
        agent.reset();
        agent = std::make_unique<MirrowdProcess>(
            dir.path(), std::vector<std::string>{"--storage"},
            env({{"DIRECTOR_ADDRESS", ""}, {"__ZORV_TEST_SHUTDOWN_DEADLINE_MS", "60000"}}));
        ASSERT_TRUE(agent->waitForLog("Agent serving gRPC insecurely")) << agent->log();
        proto::storagenode::ListResponse listed;
        auto const listing = listUntilProvisioned(listed);
        ASSERT_TRUE(listing.ok()) << listing.error_message();
        ASSERT_EQ(listed.nodes_size(), 1);
    }
    void TearDown() override {
        if (tmuxStarted) capture(tmux({"kill-server"}));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    std::vector<std::string> tmux(std::vector<std::string> args) const {
        std::vector<std::string> all{"tmux", "-S", (dir.path() / "tmux.sock").string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // A shell in a detached 100x30 window runs mirrowctl, then records how the terminal was
    // left and the tool's exit status. The shell itself survives Ctrl-C.
    void startWindow(std::string const& ctlArgs) {
        std::string const env = "env __ZORV_MUTABLE_ROOT=" + (dir.path() / "ctlroot").string() +
                                " GRPC_SECURE_CHANNELS=false " + ZORV_MIRROWCTL + " -a " + address() + " ";
        std::string const script = "trap : INT; " + env + ctlArgs + "; echo $? > " + (dir.path() / "rc").string() +
                                   "; stty -a > " + (dir.path() / "stty").string() + "; sleep 60";
        capture(tmux({"new-session", "-d", "-x", "100", "-y", "30", "-s", "m", "sh", "-c", script}));
        tmuxStarted = true;
    }
    std::string screen() const { return capture(tmux({"capture-pane", "-p", "-t", "m"})); }
    bool waitFor(std::function<bool()> ready, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ready();
    }
    bool fileHas(std::string const& name) const {
        std::error_code ec;
        return std::filesystem::file_size(dir.path() / name, ec) > 0 && !ec;
    }

    std::unique_ptr<MirrowdProcess> agent;
    bool tmuxStarted = false;
};

TEST_F(MirrowctlAgent, ListStorageNamesTheNode) {
    auto r = runCtl(dir.path(), {"-a", address(), "list", "storage"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("NAME"), std::string::npos);
    EXPECT_NE(r.out.find(" local "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kNodeId.substr(0, 8)), std::string::npos);
    // Its kind by name, not "Unknown".
    EXPECT_NE(r.out.find(" LocalDirectory "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unknown"), std::string::npos) << r.out;
    // Nothing runs: every service is named, none prints a table with no rows.
    auto jobs = runCtl(dir.path(), {"-a", address(), "list", "jobs"});
    EXPECT_EQ(jobs.status, 0) << jobs.err;
    for (auto const* service : {"Backup", "Replication", "Restore", "Retention", "Maintenance", "Consolidate", "Convert"})
        EXPECT_NE(jobs.out.find(std::string(service) + " jobs: "), std::string::npos) << service << "\n" << jobs.out;
    EXPECT_EQ(jobs.out.find(" ID "), std::string::npos) << jobs.out;
}

// A finished one-block image in a recovery point: the browsing commands find, show and delete it.
TEST_F(MirrowctlAgent, BrowsingCommands) {
    auto stub = proto::storage::Storage::NewStub(channel());
    zorv::UUID const image = zorv::UUID::random();
    zorv::UUID const endpoint = zorv::UUID::random();
    {
        grpc::ClientContext context;
        proto::storage::CreateRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        request.set_size(4096);
        request.set_block_size(4096);
        proto::storage::CreateResponse created;
        auto status = stub->Create(&context, request, &created);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    {
        grpc::ClientContext context;
        // A stream that never answers fails the test within a minute.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto stream = stub->WriteBlocks(&context);
        proto::storage::WriteBlocksRequest request;
        request.mutable_hello()->mutable_node_id()->set_value(kNodeId);
        *request.mutable_hello()->mutable_image_id() = image;
        ASSERT_TRUE(stream->Write(request));
        request.Clear();
        request.mutable_block()->set_offset(0);
        request.mutable_block()->mutable_zero();
        ASSERT_TRUE(stream->Write(request));
        request.Clear();
        request.mutable_eol();
        ASSERT_TRUE(stream->Write(request));
        stream->WritesDone();
        proto::storage::WriteResponse answer;
        while (stream->Read(&answer)) {
        }
        auto status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message() << agent->log();
    }
    zorv::UUID point;
    {
        auto repository = proto::repository::Repository::NewStub(channel());
        grpc::ClientContext context;
        proto::repository::CreateRequest request;
        *request.mutable_endpoint_id() = endpoint;
        *request.add_image_ids() = image;
        request.mutable_node_id()->set_value(kNodeId);
        request.mutable_snapshot_time()->set_seconds(1614834367);
        proto::repository::CreateResponse created;
        auto status = repository->Create(&context, request, &created);
        ASSERT_TRUE(status.ok()) << status.error_message();
        point = zorv::UUID(created.point().id());
    }
    auto ctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-a", address(), "-i"});
        return runCtl(dir.path(), args);
    };
    auto sets = ctl({"list", "sets", kNodeId});
    ASSERT_EQ(sets.status, 0) << sets.err;
    EXPECT_NE(sets.out.find(zorv::to_string(endpoint)), std::string::npos) << sets.out;
    auto points = ctl({"list", "points", kNodeId, zorv::to_string(endpoint)});
    ASSERT_EQ(points.status, 0) << points.err;
    EXPECT_NE(points.out.find(zorv::to_string(point)), std::string::npos) << points.out;
    auto shown = ctl({"query", "point", kNodeId, zorv::to_string(point)});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(zorv::to_string(image)), std::string::npos) << shown.out;
    auto imageJson = ctl({"query", "image", kNodeId, zorv::to_string(image)});
    ASSERT_EQ(imageJson.status, 0) << imageJson.err;
    EXPECT_NE(imageJson.out.find("\"size\": \"4096\""), std::string::npos) << imageJson.out;
    auto used = ctl({"query", "imagesize", kNodeId, zorv::to_string(image)});
    EXPECT_EQ(used.status, 0) << used.err;
    auto deleted = ctl({"delete", "point", kNodeId, zorv::to_string(point)});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    auto after = ctl({"list", "points", kNodeId, zorv::to_string(endpoint)});
    EXPECT_EQ(after.out.find(zorv::to_string(point)), std::string::npos) << after.out;
}

TEST_F(MirrowctlAgent, MonitorScreensAndTerminalRestoredOnCtrlC) {
    // An image with an open block-write stream: its entry carries no "flags".
    auto stub = proto::storage::Storage::NewStub(channel());
    zorv::UUID const image = zorv::UUID::random();
    {
        grpc::ClientContext context;
        proto::storage::CreateRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = zorv::UUID::random();
        request.set_size(1 << 20);
        request.set_block_size(4096);
        proto::storage::CreateResponse created;
        auto status = stub->Create(&context, request, &created);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    grpc::ClientContext writing;
    auto stream = stub->WriteBlocks(&writing);
    proto::storage::WriteBlocksRequest hello;
    hello.mutable_hello()->mutable_node_id()->set_value(kNodeId);
    *hello.mutable_hello()->mutable_image_id() = image;
    ASSERT_TRUE(stream->Write(hello));
    proto::storage::WriteResponse answer;
    ASSERT_TRUE(stream->Read(&answer));

    startWindow("monitor -p 200");
    std::string const imageText = zorv::to_string(image).substr(0, 8);
    ASSERT_TRUE(waitFor([&] {
        auto s = screen();
        return s.find("QUEUE STARTED SIZE") != std::string::npos && s.find(imageText) != std::string::npos;
    })) << screen();
    auto const shown = screen();
    EXPECT_NE(shown.find("STORAGE_NODE / IMAGE ID"), std::string::npos) << shown;
    EXPECT_NE(shown.find(kNodeId.substr(0, 8)), std::string::npos) << shown;
    // The write stream's row: the image and W in the last column.
    std::istringstream lines(shown);
    bool writeRow = false;
    for (std::string line; std::getline(lines, line);)
        if (line.find(imageText) != std::string::npos && line.find(" W ") != std::string::npos) writeRow = true;
    EXPECT_TRUE(writeRow) << shown;

    capture(tmux({"send-keys", "-t", "m", "C-c"}));
    ASSERT_TRUE(waitFor([&] { return fileHas("stty"); })) << screen();
    std::istringstream words(slurp(dir.path() / "stty"));
    std::set<std::string> settings;
    for (std::string w; words >> w;) settings.insert(w);
    EXPECT_TRUE(settings.count("icanon")) << slurp(dir.path() / "stty");
    EXPECT_TRUE(settings.count("echo")) << slurp(dir.path() / "stty");
    writing.TryCancel();
}

TEST_F(MirrowctlAgent, MonitorWithACountEndsByItself) {
    startWindow("monitor -p 100 -c 3");
    ASSERT_TRUE(waitFor([&] { return fileHas("rc"); })) << screen();
    EXPECT_EQ(slurp(dir.path() / "rc"), "0\n");
    auto raw = runCtl(dir.path(), {"-a", address(), "monitor", "-r", "-c", "2", "-p", "0"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    auto const first = raw.out.find("\"storage_service\"");
    ASSERT_NE(first, std::string::npos) << raw.out;
    EXPECT_NE(raw.out.find("\"storage_service\"", first + 1), std::string::npos);
    // The last sample asked for ends the command: no period is waited out after it. A period
    // of ten minutes would outlast the run's bound.
    auto one = runCtl(dir.path(), {"-a", address(), "monitor", "-r", "-c", "1", "-p", "600000"});
    ASSERT_EQ(one.status, 0) << one.err;
    auto const only = one.out.find("\"storage_service\"");
    ASSERT_NE(only, std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("\"storage_service\"", only + 1), std::string::npos) << one.out;
}

// An image of `size` bytes of data on the node, written through the Write stream.
void writeImage(proto::storage::Storage::Stub& stub, zorv::UUID const& image, std::int64_t size) {
    {
        grpc::ClientContext context;
        proto::storage::CreateRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = zorv::UUID::random();
        request.set_size(size);
        request.set_block_size(65536);
        proto::storage::CreateResponse created;
        auto status = stub.Create(&context, request, &created);
        ASSERT_TRUE(status.ok()) << status.error_message();
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    auto stream = stub.Write(&context);
    constexpr std::int64_t chunk = 1 << 20;
    std::string data(chunk, '\0');
    for (std::int64_t offset = 0; offset < size; offset += chunk) {
        for (std::size_t i = 0; i < data.size(); i += 8) {
            std::uint64_t const word = static_cast<std::uint64_t>(offset) + i;
            std::memcpy(&data[i], &word, sizeof word);
        }
        proto::storage::WriteRequest request;
        request.mutable_node_id()->set_value(kNodeId);
        *request.mutable_image_id() = image;
        auto* extent = request.add_extents()->mutable_data();
        extent->set_offset(offset);
        extent->set_data(data);
        ASSERT_TRUE(stream->Write(request));
    }
    stream->WritesDone();
    proto::storage::WriteResponse answer;
    while (stream->Read(&answer)) {
    }
    auto status = stream->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
}

// The agent stopped (SIGTERM) while the monitor shows its samples, as a screen or raw, and
// beside it a Read whose client reads nothing: the stop takes about as long as one without
// them, well inside its deadline of a minute, and the monitor ends with the one line that the
// agent stopped and the status of an agent it cannot reach (6, GRPC_UNAVAILABLE's low bits).
TEST_F(MirrowctlAgent, AStopIsNotHeldByOpenStreamsAndTheMonitorSaysTheAgentStopped) {
    enum class Monitor { none, raw, screen };
    struct Case {
        char const* name;
        Monitor monitor;
        bool stalledRead;
    };
    // More than the flow-control windows and the read-ahead hold: the Read is soon stuck in a send.
    constexpr std::int64_t kImageSize = 32 << 20;
    zorv::UUID image;
    for (auto const& c : {Case{"the monitor raw", Monitor::raw, false}, Case{"the monitor's screen", Monitor::screen, false},
                          Case{"a Read whose client reads nothing", Monitor::none, true},
                          Case{"the monitor raw beside a Read whose client reads nothing", Monitor::raw, true}}) {
        SCOPED_TRACE(c.name);
        if (!agent || agent->exited()) startAgent();
        std::string const stopped = "mirrowctl: the agent at " + address() + " stopped";
        std::unique_ptr<ChildProcess> raw;
        if (c.monitor == Monitor::screen) {
            std::filesystem::remove(dir.path() / "rc");
            startWindow("monitor -p 200");
            ASSERT_TRUE(waitFor([&] { return screen().find("QUEUE STARTED SIZE") != std::string::npos; }))
                << screen();
        } else if (c.monitor == Monitor::raw) {
            ToolEnv const env{{"SERVICE_NODE_ID", std::nullopt},
                              {"CLIENT_TIMEOUTS", std::nullopt},
                              {"QYRE_AGENT_LOG_STDERR", std::nullopt},
                              {"GRPC_LIMITS", std::nullopt},
                              {"__ZORV_MUTABLE_ROOT", (dir.path() / "ctlroot").string()},
                              {"GRPC_SECURE_CHANNELS", "false"}};
            raw = std::make_unique<ChildProcess>(
                ZORV_MIRROWCTL, std::vector<std::string>{"-a", address(), "monitor", "-r", "-p", "200"}, env,
                ChildProcess::Files{std::nullopt, dir.path() / "raw.out", dir.path() / "raw.err"});
            ASSERT_TRUE(waitFor([&] { return slurp(dir.path() / "raw.out").find("\"storage_service\"") != std::string::npos; }))
                << slurp(dir.path() / "raw.err");
        }
        std::unique_ptr<grpc::ClientContext> reading;
        std::unique_ptr<grpc::ClientReader<proto::storage::ReadResponse>> read;
        if (c.stalledRead) {
            // An image never finished is not kept from one run of the agent to the next.
            image = zorv::UUID::random();
            auto stub = proto::storage::Storage::NewStub(channel());
            writeImage(*stub, image, kImageSize);
            if (HasFatalFailure()) return;
            grpc::ChannelArguments args;
            args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
            args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            auto slow = proto::storage::Storage::NewStub(
                grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args));
            proto::storage::ReadRequest request;
            request.mutable_node_id()->set_value(kNodeId);
            *request.mutable_image_id() = image;
            request.set_length(kImageSize);
            reading = std::make_unique<grpc::ClientContext>();
            read = slow->Read(reading.get(), request);
            proto::storage::ReadResponse first;
            ASSERT_TRUE(read->Read(&first)) << agent->log();
            // Long enough for the windows to fill.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }

        auto const began = std::chrono::steady_clock::now();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(std::chrono::seconds(90)), 0) << agent->log();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15)) << agent->log();
        auto const log = agent->log();
        auto const at = positions(log, {"Stopping gRPC server", "Agent shutdown complete"});
        for (auto pos : at) EXPECT_NE(pos, std::string::npos) << log;
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
        // The Read is the stream that the stop had to cut.
        EXPECT_EQ(log.find("Cancelled server streams whose callers took nothing while the server stopped streams:1") !=
                      std::string::npos,
                  c.stalledRead)
            << log;

        if (c.monitor == Monitor::screen) {
            ASSERT_TRUE(waitFor([&] { return fileHas("rc"); })) << screen();
            EXPECT_EQ(slurp(dir.path() / "rc"), "6\n");
            EXPECT_NE(screen().find(stopped), std::string::npos) << screen();
            capture(tmux({"kill-server"}));
            tmuxStarted = false;
        } else if (raw) {
            EXPECT_EQ(raw->wait(std::chrono::seconds(30)), 6);
            EXPECT_EQ(slurp(dir.path() / "raw.err"), stopped + "\n");
        }
        if (read) {
            proto::storage::ReadResponse rest;
            while (read->Read(&rest)) {
            }
            EXPECT_FALSE(read->Finish().ok());
        }
    }
}

// mirrowctl at another agent's address over mutual TLS, with this machine's own pair: to that
// agent it is another enrolled machine of the same authority, neither the machine itself nor
// the director that directs it.
class MirrowctlAtAnotherAgent : public testing::Test, protected MirrowdSite {
protected:
    void SetUp() override {
        writePair(dir / "root" / "backend" / "auth", ca.issue(agentName, {agentName, "localhost"}));
        writePair(dir / "ctlroot" / "backend" / "auth", ca.issue(ctlName, {ctlName}));
        startAgent({});
    }

    void writePair(std::filesystem::path const& auth, KeyPair const& pair) const {
        std::filesystem::create_directories(auth);
        std::ofstream(auth / "ca-certificate.pem") << ca.certPem();
        std::ofstream(auth / "certificate.pem") << pair.certPem;
        std::ofstream(auth / "key.pem") << pair.keyPem;
    }

    // The agent with storage, conversions and restores; no backups.
    void startAgent(MirrowdProcess::Env extra) {
        agent.reset();
        extra["GRPC_SECURE_CHANNELS"] = "true";
        extra["SERVICE_NODE_ID"] = zorv::test::ownServiceNodeId(zorv::to_string(agentId));
        extra["DIRECTOR_SERVICE_NODE_ID"] = zorv::to_string(zorv::UUID::random());
        extra["DIRECTOR_ADDRESS"] = "";
        agent = std::make_unique<MirrowdProcess>(dir.path(), std::vector<std::string>{"--storage", "--convert", "--restore"},
                                                 env(extra));
        // Serving once a channel check from this machine's tool gets through.
        for (int i = 0; i < 600; ++i) {
            ASSERT_FALSE(agent->exited()) << agent->log();
            if (ctl({"inspect", "channel"}).status == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the agent never served: " << agent->log();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // This machine's tool; `own` uses the agent's own pair instead, as its local tools do.
    CtlResult ctl(std::vector<std::string> args, bool own = false) const {
        args.insert(args.begin(), {"-a", address(), "--tno", agentName});
        return runCtl(dir.path(), args,
                      {{"__ZORV_MUTABLE_ROOT", (dir / (own ? "root" : "ctlroot")).string()},
                       {"GRPC_SECURE_CHANNELS", "true"},
                       {"SERVICE_NODE_ID", zorv::to_string(own ? agentId : ctlId)}});
    }

    TestCA ca;
    zorv::UUID const agentId = zorv::UUID::random();
    zorv::UUID const ctlId = zorv::UUID::random();
    std::string const agentName = "backend@" + zorv::to_string(agentId);
    std::string const ctlName = "backend@" + zorv::to_string(ctlId);
    std::unique_ptr<MirrowdProcess> agent;
};

TEST_F(MirrowctlAtAnotherAgent, ListJobsShowsTheTablesNotServedToThisCaller) {
    auto const other = ctl({"list", "jobs"});
    ASSERT_EQ(other.status, 0) << other.err << agent->log();
    EXPECT_NE(other.out.find("Convert jobs: not served to this caller\n"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("Backup jobs: not served by this agent\n"), std::string::npos) << other.out;
    for (auto const* service : {"Replication", "Restore", "Retention", "Maintenance", "Consolidate"})
        EXPECT_NE(other.out.find(std::string(service) + " jobs: "), std::string::npos) << service << "\n" << other.out;
    EXPECT_EQ(other.err, "");
    // The machine's own tools are served the table.
    auto const own = ctl({"list", "jobs"}, true);
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find("Convert jobs: none\n"), std::string::npos) << own.out;
}

// A refused command says who the agent serves it to and which of its settings admits this
// machine; with that setting the same command is served.
TEST_F(MirrowctlAtAnotherAgent, ARefusedCommandNamesTheSettingThatAdmitsThisMachine) {
    auto refused = [&](std::string const& call) {
        return "mirrowctl: the agent at " + address() + " serves " + call +
               " only to those that act on its machine; to admit this machine, list its certificate name " + ctlName +
               " in MACHINE_ALLOWED_IDENTITIES on that agent (with its director's name, to keep it)\n";
    };
    std::string const job = zorv::to_string(zorv::UUID::random());
    std::string const spec = zorv::to_string(zorv::UUID::random()) + "," + address() + "," + agentName;
    int const unauthorized = proto::errors::UNAUTHORIZED_REQUEST % 256;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;  // the call named: any of these
        int status;
    };
    std::vector<Case> const cases{
        {{"set", "log", "debug"}, {"Machine.SetConfig"}, unauthorized},
        {{"create", "storage", "-n", "x", "directory", "-d", dir.path().string()}, {"StorageNode.Create"},
         unauthorized},
        {{"list", "convert"}, {"Convert.List"}, unauthorized},
        {{"restore", "-s", spec, "-p", job, "virtualdrive", "-p", (dir / "vd").string(), job}, {"Restore.Start"},
         unauthorized},
        // Backup is not served here at all; the first service that refuses is named, and the
        // job is not called missing.
        {{"cancel", job}, {"Replication.Cancel", "Restore.Cancel"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.calls.back());
        auto const r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto const end = r.err.find('\n');
        ASSERT_NE(end, std::string::npos) << r.err;
        auto const first = r.err.substr(0, end + 1);
        EXPECT_TRUE(std::any_of(c.calls.begin(), c.calls.end(), [&](auto const& call) { return first == refused(call); }))
            << r.err;
        // The agent's error follows as JSON.
        auto const json = nlohmann::json::parse(r.err.substr(end + 1));
        EXPECT_EQ(json.value("error_message", ""), "UNAUTHORIZED_REQUEST") << r.err;
        EXPECT_EQ(r.err.find("Job not found"), std::string::npos) << r.err;
    }
    auto const before = ctl({"list", "storage"}, true);
    EXPECT_EQ(before.out.find(" x "), std::string::npos) << before.out;

    startAgent({{"MACHINE_ALLOWED_IDENTITIES", ctlName}});
    auto const level = ctl({"set", "log", "debug"});
    EXPECT_EQ(level.status, 0) << level.err;
    EXPECT_EQ(level.err, "");
    auto const jobs = ctl({"list", "jobs"});
    EXPECT_EQ(jobs.status, 0) << jobs.err;
    EXPECT_NE(jobs.out.find("Convert jobs: none\n"), std::string::npos) << jobs.out;
}

} // namespace
