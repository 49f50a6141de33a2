// Support bundles end to end: CreateSupportBundle on a loopback server, the archive uploaded to
// gcs-standin (which checks the key's JWT signature and reports the stored MD5), read back and
// opened; the failure rows, the masked settings file, links another user owns, the command
// time limit and the object name's fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "common/config/config.h"
#include "gcs/client.h"
#include "os/command.h"
#include "os/log/memory_sink.h"
#include "provider/jobs/job.h"
#include "service/loopback.h"
#include "service/machine.h"
#include "service/supportbundle.h"
#include "tempdir.h"
#include "vfs/google/gcsstandin.h"

namespace zorv {
namespace {

namespace pm = proto::machine;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The real service with the test's own list and without the five-second stack-dump wait.
class TestMachine : public MachineService {
public:
    bundle::DiagnosticList list;
    bundle::DiagnosticList diagnosticList() const override { return list; }
    void dumpPythonGRPCStacks() override {}
};

std::map<std::string, std::string> readArchive(std::string const& bytes, fs::path const& scratch) {
    auto const file = scratch / "read.zip";
    std::ofstream(file, std::ios::binary) << bytes;
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!z) throw std::runtime_error("not a zip archive");
    std::map<std::string, std::string> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (st.size > 0) zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        entries[st.name] = data;
    }
    zip_close(z);
    return entries;
}

class SupportBundle : public test::LoggerFixture {
protected:
    void SetUp() override {
        test::LoggerFixture::SetUp();
        ::setenv("CLOUD_STORAGE_EMULATOR_ENDPOINT", gcs.endpoint().c_str(), 1);
        ::setenv("TMPDIR", (dir.path() / "scratch").c_str(), 1);
        ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "root").c_str(), 1);
        fs::create_directories(dir.path() / "scratch");
        auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(gcs.keyJson);
        ASSERT_TRUE(credentials.ok());
        gcs::ClientOptions options;
        options.credentials = *credentials;
        options.projectId = "project";
        options.endpoint = gcs.endpoint();
        client = std::make_unique<gcs::Client>(std::move(options));
        ASSERT_TRUE(client->CreateBucket("project", {"bundles", "", ""}).ok());
        JobEvents::setSink([this](proto::Event const& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
            m_arrived.notify_all();
        });
    }
    void TearDown() override {
        JobEvents::setSink(nullptr);
        ::unsetenv("CLOUD_STORAGE_EMULATOR_ENDPOINT");
        ::unsetenv("TMPDIR");
        ::unsetenv("__ZORV_MUTABLE_ROOT");
        test::LoggerFixture::TearDown();
    }

    pm::CreateSupportBundleRequest request(std::string const& key) {
        pm::CreateSupportBundleRequest r;
        *r.mutable_request_id() = static_cast<proto::UUID>(UUID::random());
        r.set_node_type("agent/linux.x");
        r.mutable_target_bucket()->set_project_id("project");
        r.mutable_target_bucket()->set_bucket_name("bundles");
        r.mutable_target_bucket()->set_credentials_json(key);
        return r;
    }

    // Calls the RPC and waits for the bundle's event.
    pm::CreateSupportBundleEvent bundle(pm::CreateSupportBundleRequest const& r) {
        std::size_t const before = events();
        auto stub = pm::Machine::NewStub(server.channel());
        grpc::ClientContext context;
        pm::CreateSupportBundleResponse response;
        EXPECT_TRUE(stub->CreateSupportBundle(&context, r, &response).ok());
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return m_events.size() > before; });
        if (m_events.size() <= before) throw std::runtime_error("no bundle event arrived");
        auto const& event = m_events[before];
        EXPECT_EQ(event.ttl_seconds(), 300);
        EXPECT_EQ(event.event_type(), proto::Event::INFO);
        pm::CreateSupportBundleEvent outcome;
        EXPECT_TRUE(event.detail().UnpackTo(&outcome));
        EXPECT_EQ(outcome.request_id().SerializeAsString(), r.request_id().SerializeAsString());
        // The worker's event comes after its scratch directory is gone.
        EXPECT_TRUE(fs::is_empty(dir.path() / "scratch"));
        return outcome;
    }

    std::size_t events() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    fs::path write(fs::path const& relative, std::string const& text) {
        auto const p = dir.path() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    test::TempDir dir;
    vfs::google::test::Standin gcs;
    std::unique_ptr<gcs::Client> client;
    std::shared_ptr<TestMachine> service = std::make_shared<TestMachine>();
    test::LoopbackServer server{static_cast<MachineService*>(service.get())};

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<proto::Event> m_events;
};

TEST_F(SupportBundle, UploadsTheDiagnosticsArchive) {
    auto const root = dir.path() / "root";
    write("root/common/common.env",
          "DIRECTOR_ADDRESS=director:443\nDIRECTOR_DEPLOY_TOKEN=deploy-secret-1\n"
          "DIRECTOR_AUTH_TOKEN=6f1c3a52-1111-4222-8333-944455556666\nSITE_REGISTRATION_TOKEN=site-secret-3\n"
          "LOG_LEVEL=2\n");
    write("root/common/service-discovery.json", "{\"services\":[]}");
    write("root/common/key.pem", "-----BEGIN PRIVATE KEY-----root-only");
    auto const logs = dir.path() / "logs";
    write("logs/new.log", "fresh line\n");
    write("logs/deep/nested.log", "nested line\n");
    auto const old = write("logs/old.log", "stale line\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    auto const outside = write("elsewhere/target.log", "linked line\n");
    fs::create_symlink(outside, logs / "rootlink.log");
    fs::create_symlink(root / "common" / "key.pem", logs / "planted.log");
    ASSERT_EQ(::lchown((logs / "planted.log").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(dir.path() / "elsewhere", logs / "dirlink");

    auto const full = service->MachineService::diagnosticList();
    ASSERT_GE(full.size(), 3u);
    service->list = {{"echo hello", "hello.txt"},
                     {"true", "empty.txt"},
                     {"sh -c \"stat -c %a $TMPDIR/supportbundle-*\"", "scratch-mode.txt"},
                     {"sh -c \"echo oops; exit 1\"", "fail.txt"},
                     {"/nonexistent/program", "missing.txt"},
                     {"#file", (dir.path() / "no-such-file").string()},
                     {"#limitfile", logs.string()},
                     {"#limitfile", (dir.path() / "no-such-dir").string()}};
    service->list.insert(service->list.end(), full.end() - 3, full.end());

    auto r = request(gcs.keyJson);
    r.set_tenant_name("  Acme/Corp?  ");
    r.set_user_email("");
    auto const tenant = UUID::random();
    *r.mutable_tenant_id() = static_cast<proto::UUID>(tenant);
    auto const outcome = bundle(r);
    ASSERT_EQ(outcome.status(), pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_SUCCESS);

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::regex const name("Acme_Corp_-UnknownEmail-" + to_string(tenant) + "/" + host + "-agent/linux\\.x\\." +
                          to_string(StartupConfig::instance()->serviceNodeId) +
                          "\\.[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\.zip");
    EXPECT_TRUE(std::regex_match(outcome.created_object().name(), name)) << outcome.created_object().name();
    auto const stored = client->GetObjectMetadata("bundles", outcome.created_object().name());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(outcome.created_object().size(), stored->size);
    EXPECT_EQ(outcome.created_object().md5(), stored->md5Hash);

    auto const bytes = client->ReadObject("bundles", outcome.created_object().name());
    ASSERT_TRUE(bytes.ok());
    auto const entries = readArchive(*bytes, dir.path());
    auto const rel = [](fs::path const& p) { return p.string().substr(1); };
    std::map<std::string, std::string> expected{
        {"hello.txt", "hello\n"},
        {"empty.txt", ""},
        {"scratch-mode.txt", "700\n"},  // the scratch directory is the agent's alone
        {"fail.txt", "oops\n"},
        {rel(logs / "new.log"), "fresh line\n"},
        {rel(logs / "deep/nested.log"), "nested line\n"},
        {rel(logs / "rootlink.log"), "linked line\n"},
        {rel(root / "common/common.env"),
         "DIRECTOR_ADDRESS=director:443\nDIRECTOR_DEPLOY_TOKEN=\nDIRECTOR_AUTH_TOKEN=\nSITE_REGISTRATION_TOKEN=\n"
         "LOG_LEVEL=2\n"},
        {rel(root / "common/service-discovery.json"), "{\"services\":[]}"},
    };
    EXPECT_EQ(entries, expected);
    for (auto const* secret : {"deploy-secret-1", "6f1c3a52", "site-secret-3", "root-only"})
        for (auto const& [entry, data] : entries) EXPECT_THAT(data, Not(HasSubstr(secret))) << entry;

    auto const lines = texts();
    EXPECT_THAT(lines, Contains(HasSubstr("Support bundle diagnostic operation reported failure")));
    EXPECT_THAT(lines, Contains(HasSubstr("Failed to execute support bundle diagnostic operation")));
    EXPECT_THAT(lines, Contains(HasSubstr("Failed adding file to bundle archive")));
    EXPECT_THAT(lines, Contains(HasSubstr("Support bundle uploaded successfully")));
    for (auto const& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("PRIVATE KEY")));
        EXPECT_THAT(line, Not(HasSubstr("eyJhbGci")));  // a JWT's header
        EXPECT_THAT(line, Not(HasSubstr("ya29.")));
    }
}

// Files are read when the archive is written, after the commands have run: one removed,
// emptied, or swapped for a link to a root-only file or for a FIFO by then leaves an empty
// entry, and the bundle still succeeds.
TEST_F(SupportBundle, FilesChangedBeforeTheArchiveIsWritten) {
    auto const logs = dir.path() / "logs";
    auto const key = write("root/common/key.pem", "-----BEGIN PRIVATE KEY-----root-only");
    for (auto const* name : {"gone.log", "cut.log", "swap.log", "fifo.log", "kept.log"})
        write(fs::path("logs") / name, std::string(name) + " line\n");
    auto const l = logs.string();
    service->list = {{"#limitfile", l},
                     {"sh -c \"rm " + l + "/gone.log; : > " + l + "/cut.log; rm " + l + "/swap.log; ln -s " +
                          key.string() + " " + l + "/swap.log; rm " + l + "/fifo.log; mkfifo " + l + "/fifo.log\"",
                      "changed.txt"},
                     {"echo hello", "hello.txt"}};
    auto const outcome = bundle(request(gcs.keyJson));
    ASSERT_EQ(outcome.status(), pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_SUCCESS);
    auto const bytes = client->ReadObject("bundles", outcome.created_object().name());
    ASSERT_TRUE(bytes.ok());
    auto const entries = readArchive(*bytes, dir.path());
    auto const rel = [&](char const* name) { return (logs / name).string().substr(1); };
    std::map<std::string, std::string> const expected{
        {rel("gone.log"), ""}, {rel("cut.log"), ""}, {rel("swap.log"), ""}, {rel("fifo.log"), ""},
        {rel("kept.log"), "kept.log line\n"}, {"changed.txt", ""}, {"hello.txt", "hello\n"},
    };
    EXPECT_EQ(entries, expected);
    int unread = 0;
    for (auto const& line : texts())
        if (line.rfind("Support bundle file could not be read when the archive was written", 0) == 0) ++unread;
    EXPECT_EQ(unread, 3);  // the removed one, the link and the FIFO
}

TEST_F(SupportBundle, FailedBundlesReportFailure) {
    bundle::DiagnosticList const items{{"echo hello", "hello.txt"}};
    auto const scratch = dir.path() / "scratch";
    write("plain-file", "");
    struct Case {
        char const* what;
        std::function<void(pm::CreateSupportBundleRequest&)> change;
        char const* message;
    };
    std::vector<Case> const cases{
        {"scratch directory can't be made",
         [this](auto&) { ::setenv("TMPDIR", (dir.path() / "plain-file" / "tmp").c_str(), 1); },
         "Failed to create support bundle scratch directory"},
        // The archive is written into the scratch directory when it closes: gone by then, the
        // writer can't finish.
        {"archive can't be finalized",
         [this](auto&) { service->list.push_back({"sh -c \"rm -rf $TMPDIR/supportbundle-*\"", "gone.txt"}); },
         "Failed to finalize zip archive"},
        {"no bucket", [](auto& r) { r.clear_target_bucket(); }, "Failed to create service credentials"},
        {"broken key", [](auto& r) { r.mutable_target_bucket()->set_credentials_json("{\"private_key\": sec"); },
         "Failed to create service credentials"},
        {"key the service refuses", [this](auto& r) { r.mutable_target_bucket()->set_credentials_json(gcs.wrongKeyJson); },
         "Failed to upload support bundle"},
        {"unknown bucket", [](auto& r) { r.mutable_target_bucket()->set_bucket_name("absent"); },
         "Failed to upload support bundle"},
        {"stored MD5 differs", [this](auto&) { gcs.control({{"wrong_md5", true}}); }, "Failed to upload support bundle"},
        {"bad tenant id", [](auto& r) { r.mutable_tenant_id()->set_value("not-a-uuid"); }, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        service->list = items;
        auto r = request(gcs.keyJson);
        c.change(r);
        auto const outcome = bundle(r);
        EXPECT_EQ(outcome.status(), pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_FAILED);
        EXPECT_FALSE(outcome.has_created_object());
        gcs.control({{"reset", true}});
        ::setenv("TMPDIR", scratch.c_str(), 1);
    }
    auto const lines = texts();
    for (auto const& c : cases) {
        if (*c.message) {
            EXPECT_THAT(lines, Contains(HasSubstr(c.message))) << c.what;
        }
    }
    for (auto const& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("PRIVATE KEY")));
        EXPECT_THAT(line, Not(HasSubstr("eyJhbGci")));  // a JWT's header
        EXPECT_THAT(line, Not(HasSubstr("sec\"")));
    }
    // The service still answers.
    auto stub = pm::Machine::NewStub(server.channel());
    grpc::ClientContext context;
    proto::HealthCheckResponse health;
    EXPECT_TRUE(stub->Check(&context, proto::HealthCheckRequest(), &health).ok());
}

TEST_F(SupportBundle, CommandsPastTheLimitAreKilledWithTheirOutputKept) {
    auto const file = dir.path() / "scratch" / "limit.zip";
    {
        bundle::Archive archive(file);
        auto const started = std::chrono::steady_clock::now();
        bundle::collect({{"sh -c \"echo partial; sleep 30 & wait\"", "slow.txt"}}, archive,
                        fs::file_time_type::clock::now(), std::chrono::milliseconds(300));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        archive.close();
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto const entries = readArchive(bytes.str(), dir.path());
    ASSERT_EQ(entries.count("slow.txt"), 1u);
    EXPECT_EQ(entries.at("slow.txt"), "partial\n");
    EXPECT_THAT(texts(), Contains(HasSubstr("signal:9")));
}

// The archive writer's two failures name their step and say why.
TEST(SupportBundleArchive, WriterFailures) {
    test::TempDir dir;
    struct Case {
        char const* what;
        std::function<void(fs::path const&)> beforeOpen, beforeClose;
        char const* message;
        char const* why;
    };
    std::vector<Case> const cases{
        {"a file already has the name", [](fs::path const& p) { std::ofstream(p) << "older"; }, {},
         "Failed to initialize zip writer", "File already exists"},
        {"its directory is gone when it closes", {}, [](fs::path const& p) { fs::remove_all(p.parent_path()); },
         "Failed to finalize zip archive", "Failure to create temporary file"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const path = dir.path() / std::to_string(++n) / "bundle.zip";
        fs::create_directories(path.parent_path());
        if (c.beforeOpen) c.beforeOpen(path);
        try {
            bundle::Archive archive(path);
            ASSERT_TRUE(archive.addMemory("entry.txt", "text")) << archive.lastError();
            if (c.beforeClose) c.beforeClose(path);
            archive.close();
            ADD_FAILURE() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::CREATE_SUPPORT_BUNDLE));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_THAT(e.details().at("why"), HasSubstr(c.why));
        }
    }
    // A name already taken is left as it was.
    std::ifstream in(dir.path() / "1" / "bundle.zip");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older");
}

TEST(SupportBundleNames, CleanedFields) {
    struct Case {
        std::string value;
        std::string expected;
    };
    std::vector<Case> const cases{
        {"", "F"},
        {"    ", "F"},
        {"a/b?c", "a_b_c"},
        {"x#y[z]", "x_y_z_"},
        {"keep\x85it", "keep\x85it"},
        {"not\x86this", "not_this"},
        {"  Name  ", "Name"},
    };
    for (auto const& c : cases) EXPECT_EQ(bundle::cleanNameField(c.value, "F"), c.expected) << c.value;
    EXPECT_EQ(bundle::maskSettings("A=1\nDIRECTOR_AUTH_TOKEN=x\nSITE_REGISTRATION_TOKEN=\nB=DIRECTOR_AUTH_TOKEN=y"),
              "A=1\nDIRECTOR_AUTH_TOKEN=\nSITE_REGISTRATION_TOKEN=\nB=DIRECTOR_AUTH_TOKEN=y");
}

TEST(SupportBundleList, PlatformItems) {
    test::TempDir dir;
    ::setenv("__ZORV_INSTALL_ROOT", dir.path().c_str(), 1);
    MachineService service;
    auto row = [&](std::size_t i) { return service.platformDiags().at(i - 1); };
    // Without the product's own, the system's, wherever the distribution put it.
    auto const system = findProgram("lshw", systemProgramDirectories());
    ASSERT_TRUE(system) << "lshw is not installed (scripts/install-deps installs it)";
    EXPECT_EQ(row(13).first, system->string() + " -class network -quiet");
    fs::create_directories(dir.path() / "sdk/sbin");
    std::ofstream(dir.path() / "sdk/sbin/lshw") << "";
    EXPECT_EQ(row(13).first, (dir.path() / "sdk/sbin/lshw").string() + " -class network -quiet");
    EXPECT_EQ(row(22).first, (dir.path() / "bin/mirrowctl").string() + " list storage");
    EXPECT_EQ(row(24).first, "sudo su zorv-director -c \"pg_dump zorv-director\"");
    EXPECT_EQ(service.platformDiags().size(), 28u);
    ::setenv("__ZORV_MUTABLE_ROOT", "/srv/agent", 1);
    auto const list = service.diagnosticList();
    ASSERT_EQ(list.size(), 31u);
    EXPECT_EQ(list[28].second, "/srv/agent/common/common.env");
    EXPECT_EQ(list[29].second, "/srv/agent/common/service-discovery.json");
    ::unsetenv("__ZORV_MUTABLE_ROOT");
    ::unsetenv("__ZORV_INSTALL_ROOT");
}

} // namespace
} // namespace zorv

namespace zorv {
namespace {

// A process serving the Machine service gets SIGTERM while a bundle collects, stops its server
// and then the bundle workers, as the agent does, and exits 0 without a crash.
TEST(SupportBundleShutdown, TermDuringABundleExitsCleanly) {
    test::TempDir dir;
    vfs::google::test::Standin gcs;
    auto const scratch = dir.path() / "scratch";
    fs::create_directories(scratch);
    {
        auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(gcs.keyJson);
        ASSERT_TRUE(credentials.ok());
        gcs::ClientOptions options;
        options.credentials = *credentials;
        options.endpoint = gcs.endpoint();
        ASSERT_TRUE(gcs::Client(std::move(options)).CreateBucket("project", {"bundles", "", ""}).ok());
    }
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // Blocked before any thread starts, so that only sigwait below takes it.
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        ::setenv("CLOUD_STORAGE_EMULATOR_ENDPOINT", gcs.endpoint().c_str(), 1);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        auto service = std::make_shared<TestMachine>();
        service->list = {{"sleep 1", "first.txt"}, {"echo late", "late.txt"}};
        auto server = std::make_unique<test::LoopbackServer>(static_cast<MachineService*>(service.get()));
        pm::CreateSupportBundleRequest r;
        r.mutable_target_bucket()->set_bucket_name("bundles");
        r.mutable_target_bucket()->set_credentials_json(gcs.keyJson);
        {
            auto stub = pm::Machine::NewStub(server->channel());
            grpc::ClientContext context;
            pm::CreateSupportBundleResponse response;
            if (!stub->CreateSupportBundle(&context, r, &response).ok()) std::_Exit(2);
        }
        int signal = 0;
        sigwait(&term, &signal);
        server.reset();
        MachineService::BundleWorkers::stop();
        bool const idle =
            MachineService::BundleWorkers::waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        service.reset();
        std::exit(idle ? 0 : 3);
    }
    // Signalled once the worker has made its scratch directory, that is, while it collects.
    for (int i = 0; i < 3000 && fs::is_empty(scratch); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::is_empty(scratch));
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(scratch));
}

} // namespace
} // namespace zorv

#include "storagenode.grpc.pb.h"

namespace zorv {
namespace {

// The local agent's storage nodes, as the bundle's mirrowctl rows ask for them.
struct BundledNodes : proto::storagenode::StorageNode::Service {
    grpc::Status List(grpc::ServerContext*, proto::storagenode::ListRequest const*,
                      proto::storagenode::ListResponse* out) override {
        out->add_nodes()->set_name("bundled-node");
        return grpc::Status::OK;
    }
};

// The built mirrowctl planted under the install root: its listings land in the archive.
TEST_F(SupportBundle, RunsTheInstalledControlTool) {
    BundledNodes nodes;
    test::LoopbackServer agent{&nodes};
    fs::create_directories(dir.path() / "install" / "bin");
    fs::copy_file(ZORV_MIRROWCTL, dir.path() / "install" / "bin" / "mirrowctl");
    ::setenv("__ZORV_INSTALL_ROOT", (dir.path() / "install").c_str(), 1);
    // The tool reads the agent's port and channel settings from the agent's common.env.
    write("root/common/common.env",
          "GRPC_SECURE_CHANNELS=false\n__ZORV_NATIVE_PORT=" + std::to_string(agent.port()) + "\n");
    bundle::DiagnosticList rows;
    for (auto const& row : service->MachineService::diagnosticList())
        if (row.first.find("mirrowctl") != std::string::npos) rows.push_back(row);
    ::unsetenv("__ZORV_INSTALL_ROOT");
    ASSERT_EQ(rows.size(), 2u);
    service->list = rows;
    auto const outcome = bundle(request(gcs.keyJson));
    ASSERT_EQ(outcome.status(), pm::CreateSupportBundleEvent::CREATE_BUNDLE_STATUS_SUCCESS);
    auto const bytes = client->ReadObject("bundles", outcome.created_object().name());
    ASSERT_TRUE(bytes.ok());
    auto const entries = readArchive(*bytes, dir.path());
    ASSERT_TRUE(entries.count(rows[0].second)) << rows[0].second;
    EXPECT_THAT(entries.at(rows[0].second), HasSubstr("bundled-node"));
    // list jobs: every job service unserved, each named on a line of its own (the tool's log
    // lines follow when the test's log goes to standard error).
    ASSERT_TRUE(entries.count(rows[1].second)) << rows[1].second;
    std::string_view const jobs = entries.at(rows[1].second);
    EXPECT_TRUE(jobs.starts_with("Backup jobs: not served by this agent\n")) << jobs;
    for (char const* service : {"Replication", "Restore", "Retention", "Maintenance", "Consolidate", "Convert"})
        EXPECT_THAT(jobs, HasSubstr(std::string(service) + " jobs: not served by this agent\n")) << jobs;
}

} // namespace
} // namespace zorv
