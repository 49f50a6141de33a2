// The Machine service on a loopback server against the super stand-in: disks from a planted
// lshw, version and configuration, the log-level table, the update channel, updates passing
// and failing, shutdown actions, the site-leader signal, the unserved support-bundle stream,
// and malformed requests after which the service still answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/command.h"
#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/log/memory_sink.h"
#include "os/version.h"
#include "os/network_interfaces.h"
#include "client/machineid/machineidentifier.h"
#include "common/hypervstandin.h"
#include "provider/jobs/job.h"
#include "service/loopback.h"
#include "service/machine.h"
#include "service/superstandin.h"
#include "tempdir.h"

namespace zorv {
namespace {

namespace pm = proto::machine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MachineTest : public test::LoggerFixture {
protected:
    void SetUp() override {
        test::LoggerFixture::SetUp();
        // This is a copy, taken before a test can replace the sources. TearDown assigns it back
        // through the same reference, so a planted lshw cannot reach the next test.
        m_savedSources = disk::detail::sources();
    }
    void TearDown() override {
        disk::detail::sources() = m_savedSources;
        test::LoggerFixture::TearDown();
    }

    // Method is a pointer to a member of the generated stub, so one helper serves the unary calls
    // whatever their message types. The context is made anew for each call because gRPC does not
    // allow one to be reused. No deadline is set: a handler that never returns blocks the test
    // here instead of failing it.
    template <typename Request, typename Response, typename Method>
    grpc::Status call(Method method, Request const& request, Response* response) {
        auto stub = pm::Machine::NewStub(server.channel());
        grpc::ClientContext context;
        return ((*stub).*method)(&context, request, response);
    }

    // Tests end with this to show that the failures before it left the service healthy. The call's
    // own status is tested first, so a transport error gives false without the unfilled response
    // being consulted.
    bool checkAnswers() {
        proto::HealthCheckResponse response;
        return call(&pm::Machine::Stub::Check, proto::HealthCheckRequest(), &response).ok() &&
               response.status() == proto::HealthCheckResponse::SERVING && response.diagnostics_size() == 0;
    }

    // An lshw that prints the given report.
    void plantLshw(std::string const& report) {
        // The quoted 'EOF' keeps the shell from expanding dollar signs or backquotes in the
        // report, so the text is printed as given. The newline before the closing EOF is needed
        // because the terminator must stand alone on its line. The script ignores its arguments
        // and exits with cat's status, so even a nonsense report looks like a successful run.
        auto const script = dir.write("bin/lshw", "#!/bin/sh\ncat <<'EOF'\n" + report + "\nEOF\n");
        ::chmod(script.c_str(), 0755);
        // Replaces the whole candidate list, leaving the script as its one entry. TearDown undoes
        // it.
        disk::detail::sources().lshwCandidates = {script};
    }

    // Rebuilds the Error from the status as a caller would and returns its bare number. The
    // category is dropped, so this suits comparison with the proto::errors values; where the
    // category matters, compare the whole code.
    static int codeOf(grpc::Status const& status) {
        return Error(status).code().value();
    }

    test::TempDir dir;
    test::SuperStandin super{dir / "super"};
    std::shared_ptr<MachineService> service = std::make_shared<MachineService>();
    test::LoopbackServer server{service.get()};

private:
    disk::detail::Sources m_savedSources;
};

TEST_F(MachineTest, ListDisksSortedByName) {
    // The entries are deliberately out of order and differ in shape. The first and third have a
    // plain name and a product. The second has a list of names, of which the first is used, and no
    // product, so its description becomes the model.
    plantLshw(R"([
      {"id": "disk:1", "class": "disk", "logicalname": "/dev/sdb", "product": "B", "serial": "S-B", "size": 2048, "dev": "8:16"},
      {"id": "disk:0", "class": "disk", "logicalname": ["/dev/nvme0n1", "/dev/nvme0n1p1"], "description": "NVMe disk",
       "serial": "N1", "size": 4096, "dev": "259:0"},
      {"id": "disk:2", "class": "disk", "logicalname": "/dev/sda", "product": "A", "serial": "S-A", "size": 1024, "dev": "8:0"}
    ])");
    pm::ListDisksResponse response;
    ASSERT_TRUE(call(&pm::Machine::Stub::ListDisks, pm::ListDisksRequest(), &response).ok());
    std::vector<std::string> names;
    for (auto const& d : response.disks()) names.push_back(d.name());
    // Plain string order: "n" sorts before "s", so the NVMe disk leads although it came second in
    // the report. The indexes below count in this order, which makes disks(2) /dev/sdb with its
    // 2048.
    EXPECT_THAT(names, ElementsAre("/dev/nvme0n1", "/dev/sda", "/dev/sdb"));
    EXPECT_EQ(response.disks(0).model(), "NVMe disk");
    EXPECT_EQ(response.disks(1).model(), "A");
    EXPECT_EQ(response.disks(1).serial(), "S-A");
    EXPECT_EQ(response.disks(2).size(), 2048);

    // An empty report is a valid answer with no disks, not an error. It has to be told apart from
    // output that cannot be parsed, which is tried next.
    plantLshw("[]");
    response.Clear();
    ASSERT_TRUE(call(&pm::Machine::Stub::ListDisks, pm::ListDisksRequest(), &response).ok());
    EXPECT_EQ(response.disks_size(), 0);

    // The script still exits normally, so the failure can come from parsing alone. The specific
    // code has to survive the trip through grpc::Status for codeOf to find it.
    plantLshw("not json");
    auto const status = call(&pm::Machine::Stub::ListDisks, pm::ListDisksRequest(), &response);
    EXPECT_EQ(codeOf(status), proto::errors::MALFORMED_JSON);
    EXPECT_TRUE(checkAnswers());
}

// The machine's own lshw, where the distribution put it (Debian: /usr/bin) after the product's
// paths: the disks are those it reports with a size. Without one anywhere, the error names it.
TEST_F(MachineTest, ListDisksRunsTheInstalledLshw) {
    // No lshw is planted in this test, so the service searches with its default sources. The test
    // needs the real program and fails with a hint when it is absent.
    auto const installed = findProgram("lshw", systemProgramDirectories());
    ASSERT_TRUE(installed) << "lshw is not installed (scripts/install-deps installs it)";
    pm::ListDisksResponse response;
    auto const status = call(&pm::Machine::Stub::ListDisks, pm::ListDisksRequest(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Runs the same program directly to build the expected list independently of the service's
    // answer. The disks must not change between the two runs.
    auto const report = runCommand(*installed, "-class", "disk", "-json", "-quiet");
    ASSERT_TRUE(report);
    std::vector<std::string> expected;
    for (auto const& disk : nlohmann::json::parse(report.value().first)) {
        // Both members are checked before they are read, because operator[] on a const json object
        // is undefined for a missing key. An entry without a size, such as a card reader with no
        // card, is not expected in the answer; neither are names containing /cdrom nor disks
        // marked removable.
        if (!disk.contains("size") || !disk.contains("logicalname")) continue;
        auto const& name = disk["logicalname"].is_array() ? disk["logicalname"][0] : disk["logicalname"];
        if (name.get<std::string>().find("/cdrom") == std::string::npos &&
            !(disk.contains("capabilities") && disk["capabilities"].contains("removable")))
            expected.push_back(name.get<std::string>());
    }
    // The service answers sorted by name, while lshw reports in an order of its own, so the
    // expected names are sorted before the exact comparison.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names;
    for (auto const& d : response.disks()) names.push_back(d.name());
    EXPECT_EQ(names, expected);

    // The three settings together close each way to an installed lshw: the fixed candidates, the
    // directories searched and the PATH. Leaving one open would let the machine's own copy be
    // found and the call succeed.
    disk::detail::sources().lshwCandidates = {dir / "opt" / "lshw"};
    disk::detail::sources().lshwDirectories = {dir / "bin"};
    disk::detail::sources().lshwAlongPath = false;
    auto const missing = call(&pm::Machine::Stub::ListDisks, pm::ListDisksRequest(), &response);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNKNOWN);
    // Comparing whole error codes checks the category as well as the number, so an ENOENT filed
    // under another category would not pass.
    EXPECT_EQ(Error(missing).code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_THAT(missing.error_message(), HasSubstr("lshw is not installed"));
    // The candidates come first and the directories after them, joined by a comma and a space, so
    // the caller can read where the search went.
    EXPECT_EQ(Error(missing).details()["searched"], (dir / "opt" / "lshw").string() + ", " + (dir / "bin").string());
    EXPECT_TRUE(checkAnswers());
}

TEST_F(MachineTest, VersionConfigurationAndCheck) {
    pm::ProductVersionResponse version;
    ASSERT_TRUE(call(&pm::Machine::Stub::ProductVersion, pm::ProductVersionRequest(), &version).ok());
    // Protobuf messages have no equality operator, so the serialized bytes are compared, which
    // covers all the fields of the version at once.
    EXPECT_EQ(version.product_version().SerializeAsString(),
              static_cast<proto::Version>(Version::qyreCurrent()).SerializeAsString());

    pm::GetConfigResponse config;
    ASSERT_TRUE(call(&pm::Machine::Stub::GetConfig, pm::GetConfigRequest(), &config).ok());
    // Client and service run in one process and share the StartupConfig singleton, so the expected
    // values are read from it instead of being written out here.
    EXPECT_EQ(config.config().director_address(), StartupConfig::instance()->directorAddress);
    EXPECT_EQ(UUID(config.config().service_node_id()), StartupConfig::instance()->serviceNodeId);

    pm::GetStatusResponse status;
    EXPECT_TRUE(call(&pm::Machine::Stub::GetStatus, pm::GetStatusRequest(), &status).ok());
    EXPECT_TRUE(checkAnswers());
}

// The rows fix how a comma-separated list is reduced to one number. Blanks and letter case do not
// matter, and the last entry without a name before "=" decides. An entry with a name is passed
// over, so "debug,qyre=trace" stays at 1. An unknown word counts as 2 and still overrides what
// came before it: "debug,bogus" gives 1, then 2.
TEST_F(MachineTest, LogLevelLists) {
    struct Case {
        char const* levels;
        int level;
    } const cases[] = {
        {"debug", 1},          {"trace", 0},           {" warn ", 3},       {"ERR", 4},
        {"critical", 5},       {"off", 6},             {"qyre=debug", 2},   {"debug,trace", 0},
        {"trace, debug", 1},   {"bogus", 2},           {"debug,bogus", 2},  {"debug,qyre=trace", 1},
        {"=warning", 3},       {",,info,,", 2},        {"warning", 3},      {"", 2},
    };
    for (auto const& c : cases) EXPECT_EQ(machine::defaultLogLevel(c.levels), c.level) << c.levels;

    // Through the service: the process logger follows at once.
    struct Rpc {
        // This scale runs the other way from the table above: 0 there is 8 here, 1 is 7, 2 is 6
        // and 4 is 3. "debug" is therefore 1 in the table and 7 here.
        char const* levels;
        int shown;   // the most detailed system level that is logged (8 trace ... 3 error)
    } const rpcs[] = {{"debug", 7}, {"qyre=debug", 6}, {"trace", 8}, {"bogus", 6}, {"error", 3}};
    // The order of the rows matters at the end: the last one leaves the process at "error", and
    // the empty request after the loop is checked against that level.
    for (auto const& r : rpcs) {
        pm::SetConfigRequest request;
        request.set_log_level(r.levels);
        pm::SetConfigResponse response;
        ASSERT_TRUE(call(&pm::Machine::Stub::SetConfig, request, &response).ok());
        EXPECT_TRUE(log::willLog(r.shown)) << r.levels;
        // Testing the level and its more detailed neighbour pins the threshold from both sides. At
        // 8 there is no further level to ask about.
        if (r.shown < 8) {
            EXPECT_FALSE(log::willLog(r.shown + 1)) << r.levels;
        }
    }
    // Both empty: nothing changes, nothing is asked of the super service.
    pm::SetConfigResponse response;
    ASSERT_TRUE(call(&pm::Machine::Stub::SetConfig, pm::SetConfigRequest(), &response).ok());
    EXPECT_TRUE(log::willLog(3));
    EXPECT_FALSE(log::willLog(4));
    // This covers the calls in the loop too: setting a log level alone does not reach the super
    // service as a channel change.
    EXPECT_THAT(super.requests(), ::testing::Not(HasSubstr("SetUpdateChannel")));
}

TEST_F(MachineTest, UpdateChannelChangesOrReportsWhyNot) {
    pm::SetConfigRequest request;
    request.set_update_channel_url("https://updates.example/beta");
    pm::SetConfigResponse response;
    ASSERT_TRUE(call(&pm::Machine::Stub::SetConfig, request, &response).ok());
    EXPECT_EQ(super.read("update-channel"), "https://updates.example/beta");

    // A refused change is the caller's error; the level given with it stays set.
    super.script("SetUpdateChannel.fail", "9 channel unknown");
    request.set_update_channel_url("https://updates.example/nope");
    // The request still carries the new channel, so both settings travel in one call. A failed
    // SetConfig therefore does not mean that nothing changed: the level is applied although the
    // channel is refused.
    request.set_log_level("debug");
    auto const status = call(&pm::Machine::Stub::SetConfig, request, &response);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.error_message(), HasSubstr("channel unknown"));
    EXPECT_TRUE(log::willLog(7));
    EXPECT_FALSE(log::willLog(8));
    // The value is from the first call, which shows that the refused address did not replace the
    // stored one.
    EXPECT_EQ(super.read("update-channel"), "https://updates.example/beta");
}

TEST_F(MachineTest, UpdatesPassAndFail) {
    // The reply is protobuf text format. Its three packages differ in install time: one positive
    // with a fraction, one zero and one negative, to show which of them reach the caller as a
    // time.
    super.script("CheckUpdates.reply", R"(
        packageinfo { name: "mirrowd" version: "9.1.0" installTime { seconds: 1700000000 nanos: 500000000 } }
        packageinfo { name: "zero" version: "1" installTime { seconds: 0 } }
        packageinfo { name: "old" version: "2" installTime { seconds: -5 } }
    )");
    pm::CheckUpdatesRequest plain, windows;
    // Calling mutable_win() is enough to make that submessage present, even with nothing set in
    // it. Requests with and without it must give the same answer.
    windows.mutable_win();
    for (auto const* request : {&plain, &windows}) {
        pm::CheckUpdatesResponse response;
        ASSERT_TRUE(call(&pm::Machine::Stub::CheckUpdates, *request, &response).ok());
        ASSERT_EQ(response.packageinfo_size(), 3);
        EXPECT_EQ(response.packageinfo(0).name(), "mirrowd");
        EXPECT_EQ(response.packageinfo(0).version(), "9.1.0");
        EXPECT_EQ(response.packageinfo(0).installtime().seconds(), 1700000000);
        // Times are passed on in whole seconds: 1700000000 s and 500000000 ns come back as
        // 1700000000 s and 0 ns. Zero and negative times are left out altogether, so callers must
        // test has_installtime() before they read one.
        EXPECT_EQ(response.packageinfo(0).installtime().nanos(), 0);
        EXPECT_FALSE(response.packageinfo(1).has_installtime());
        EXPECT_FALSE(response.packageinfo(2).has_installtime());
    }
    pm::DownloadUpdatesResponse downloaded;
    ASSERT_TRUE(call(&pm::Machine::Stub::DownloadUpdates, pm::DownloadUpdatesRequest(), &downloaded).ok());
    EXPECT_EQ(downloaded.packageinfo_size(), 0);
    pm::ApplyUpdatesResponse applied;
    EXPECT_TRUE(call(&pm::Machine::Stub::ApplyUpdates, pm::ApplyUpdatesRequest(), &applied).ok());

    super.script("ApplyUpdates.fail", "13 package broken");
    // Both refusals are scripted before either call, so each answer has to carry the message of
    // its own method.
    super.script("DownloadUpdates.fail", "14 mirror down");
    auto status = call(&pm::Machine::Stub::ApplyUpdates, pm::ApplyUpdatesRequest(), &applied);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.error_message(), HasSubstr("package broken"));
    status = call(&pm::Machine::Stub::DownloadUpdates, pm::DownloadUpdatesRequest(), &downloaded);
    EXPECT_THAT(status.error_message(), HasSubstr("mirror down"));

    // With the super service gone the updates fail, while Decommission and SystemShutdown
    // still answer OK: the super service may end such a call by acting on it.
    super.stop();
    pm::CheckUpdatesResponse checked;
    EXPECT_FALSE(call(&pm::Machine::Stub::CheckUpdates, plain, &checked).ok());
    EXPECT_FALSE(call(&pm::Machine::Stub::ApplyUpdates, pm::ApplyUpdatesRequest(), &applied).ok());
    pm::DecommissionResponse decommissioned;
    EXPECT_TRUE(call(&pm::Machine::Stub::Decommission, pm::DecommissionRequest(), &decommissioned).ok());
    proto::super::SystemShutdownResponse shut;
    EXPECT_TRUE(call(&pm::Machine::Stub::SystemShutdown, proto::super::SystemShutdownRequest(), &shut).ok());
    // Check reports SERVING without diagnostics even now, so the service's health does not depend
    // on the super service running.
    EXPECT_TRUE(checkAnswers());
}

TEST_F(MachineTest, ShutdownActionsAndDecommission) {
    using Request = proto::super::SystemShutdownRequest;
    struct Case {
        // A plain int, so that a row can hold a raw number such as 7 beside the named actions. It
        // is cast to the enum just before sending.
        int action;
        std::int32_t delay;
        char const* reason;
        char const* sent;
        char const* word;
    } const cases[] = {
        {Request::SHUTDOWN_ACTION_UNDEFINED, 0, "", "SHUTDOWN_ACTION_REBOOT", "reboot"},
        {Request::SHUTDOWN_ACTION_POWEROFF, 5, "maintenance window", "SHUTDOWN_ACTION_POWEROFF", "power_off"},
        {Request::SHUTDOWN_ACTION_REBOOT, -3, "kernel update", "SHUTDOWN_ACTION_REBOOT", "reboot"},
        {7, 1, "odd", "SHUTDOWN_ACTION_REBOOT", "reboot"},
    };
    // An undefined action and the raw 7 are both forwarded as a reboot, while power-off stays what
    // it is. The delay is not clamped: -3 arrives as -3.
    for (auto const& c : cases) {
        Request request;
        request.set_action(static_cast<Request::ShutdownAction>(c.action));
        request.set_delay_minutes(c.delay);
        request.set_reason_message(c.reason);
        proto::super::SystemShutdownResponse response;
        ASSERT_TRUE(call(&pm::Machine::Stub::SystemShutdown, request, &response).ok());
        // The requests of all rows pile up in one text, so each row looks for its own complete
        // line. The closing newline makes the reason match to its end and not as a mere prefix.
        EXPECT_THAT(super.requests(), HasSubstr(std::string("SystemShutdown action=") + c.sent + " delay_minutes=" +
                                                std::to_string(c.delay) + " reason_message=" + c.reason + "\n"));
    }
    // A refused shutdown or decommission still answers OK.
    super.script("SystemShutdown.fail", "7 not now");
    super.script("Decommission.fail", "7 not now");
    proto::super::SystemShutdownResponse shut;
    // A default request, so it counts as a reboot. It is logged like the others, which matters for
    // the number of lines below.
    EXPECT_TRUE(call(&pm::Machine::Stub::SystemShutdown, Request(), &shut).ok());
    pm::DecommissionResponse decommissioned;
    EXPECT_TRUE(call(&pm::Machine::Stub::Decommission, pm::DecommissionRequest(), &decommissioned).ok());
    EXPECT_THAT(super.requests(), HasSubstr("Decommission\n"));

    std::vector<std::string> words;
    // rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
    // Lines that mention a shutdown further in are not counted.
    for (auto const& line : drain())
        if (line.text.rfind("System shutdown requested", 0) == 0) words.push_back(line.text);
    // Four lines come from the table and the fifth from the refused shutdown, so the request is
    // logged whether or not the super service accepts it.
    ASSERT_EQ(words.size(), 5u);
    EXPECT_THAT(words[0], HasSubstr("action:reboot, delay:0, reason:"));
    EXPECT_THAT(words[1], HasSubstr("action:power_off, delay:5, reason:maintenance window"));
    EXPECT_THAT(words[2], HasSubstr("action:reboot, delay:-3, reason:kernel update"));
    EXPECT_THAT(words[3], HasSubstr("action:reboot"));
}

TEST_F(MachineTest, SupportBundleStreamIsNotServed) {
    auto stub = pm::Machine::NewStub(server.channel());
    grpc::ClientContext context;
    auto reader = stub->GetSupportBundle(&context, pm::GetSupportBundleRequest());
    pm::GetSupportBundleResponse response;
    // On a server stream a false Read means that no more messages will come. The reason is then
    // fetched with Finish, which is why the two calls stand in this order.
    EXPECT_FALSE(reader->Read(&response));
    auto const status = reader->Finish();
    // The same code that a generated gRPC service returns for a method it does not override.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_TRUE(checkAnswers());
    int incoming = 0, supportBundle = 0;
    for (auto const& line : drain()) {
        if (line.text.rfind("Incoming RPC", 0) == 0) ++incoming;
        if (line.text.find("SupportBundle") != std::string::npos) ++supportBundle;
    }
    // Two calls were made, but one "Incoming RPC" line is expected: the stream request leaves no
    // trace in the log, neither as an incoming call nor by its name.
    EXPECT_EQ(incoming, 1);  // the Check
    EXPECT_EQ(supportBundle, 0);
}

TEST_F(MachineTest, SiteLeaderSignalledOnAThreadOfItsOwn) {
    // Shared with the slots, which may outlive the test body by a moment.
    struct Seen {
        // Guards calls and released, which the slot threads and the test body both touch. The
        // condition variable serves both directions: slots announce a recorded call, and the test
        // announces the release.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<MachineService::SiteLeaderInfo, std::thread::id>> calls;
        bool released = false;
    };
    auto const state = std::make_shared<Seen>();
    // Every slot holds its thread until all calls are answered: the answers never wait for
    // the slots, and each assignment has a thread of its own.
    service->siteLeaderAssigned.connect([state](MachineService::SiteLeaderInfo const& info) {
        std::unique_lock lock(state->mutex);
        state->calls.emplace_back(info, std::this_thread::get_id());
        state->changed.notify_all();
        // Waiting gives the mutex up, so the other slots can enter and record their calls while
        // this one is held. The flag covers spurious wakeups and a slot that arrives after the
        // release.
        state->changed.wait(lock, [&] { return state->released; });
    });
    auto const leader = UUID::random();
    // Four variants: a full leader with two addresses, no leader at all, an address without a
    // usable id, and an id that does not parse.
    pm::AssignSiteLeaderRequest full, absent, empty, bad;
    *full.mutable_site_leader()->mutable_service_node_id() = static_cast<proto::UUID>(leader);
    full.mutable_site_leader()->add_addresses("10.0.0.2:40051");
    full.mutable_site_leader()->add_addresses("leader.example:40051");
    empty.mutable_site_leader()->add_addresses("10.0.0.3:40051");
    empty.mutable_site_leader()->mutable_service_node_id()->set_value("");
    bad.mutable_site_leader()->mutable_service_node_id()->set_value("not-a-uuid");

    pm::AssignSiteLeaderResponse response;
    // Sent first, so a signal wrongly raised for it would show up as an extra call beside the
    // three that follow.
    auto const status = call(&pm::Machine::Stub::AssignSiteLeader, bad, &response);
    EXPECT_EQ(codeOf(status), proto::errors::INVALID_UUID_CONVERSION);
    // The slots are still held while these calls are made. If an answer waited for its slot, the
    // first call would hang here, because the release comes later in this same thread.
    for (auto const* request : {&full, &absent, &empty})
        ASSERT_TRUE(call(&pm::Machine::Stub::AssignSiteLeader, *request, &response).ok());

    // The lock is held from here to the end of the body except during the wait, so the calls can
    // be read without copying them. The slots need the same mutex to leave their wait, so they
    // finish after the body has let it go.
    std::unique_lock lock(state->mutex);
    bool const all = state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->calls.size() >= 3; });
    // Released before the result of the wait is asserted, so that a timeout still frees the slots
    // that did arrive.
    state->released = true;
    state->changed.notify_all();
    ASSERT_TRUE(all);
    auto const& seen = state->calls;
    std::map<std::string, MachineService::SiteLeaderInfo> byFirstAddress;
    std::set<std::thread::id> threads;
    for (auto const& [info, thread] : seen) {
        // The slots run in no fixed order, so the calls are told apart by their first address and
        // not by their position.
        byFirstAddress[info.addresses.empty() ? "" : info.addresses.front()] = info;
        threads.insert(thread);
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(seen.size(), 3u);  // none for the bad id
    // Three different ids prove three threads because all of them were held at the same time. A
    // thread id may be used again once its thread has ended, so slots that returned at once could
    // have shown fewer.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(byFirstAddress.at("10.0.0.2:40051").serviceNodeId, leader);
    EXPECT_THAT(byFirstAddress.at("10.0.0.2:40051").addresses, ElementsAre("10.0.0.2:40051", "leader.example:40051"));
    EXPECT_EQ(byFirstAddress.at("").serviceNodeId, UUID());
    // An assignment whose id is not usable still reaches the slot, with a default UUID, and keeps
    // its address.
    EXPECT_EQ(byFirstAddress.at("10.0.0.3:40051").serviceNodeId, UUID());
}

} // namespace
} // namespace zorv

namespace zorv {
namespace {

// Adds two process-wide hooks to the fixture: one collects the events sent, the other the messages
// posted. They can run on server threads while the test body reads, so both lists are guarded by
// m_mutex and read through copies.
class MachineRefresh : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        JobEvents::setSink([this](proto::Event const& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        });
        log::s_poster = [this](std::string const& message, auto const&, auto const&) {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(message);
        };
    }
    void TearDown() override {
        // The sink captures this fixture, so it has to be removed before the fixture is destroyed;
        // an event sent later would reach freed memory.
        JobEvents::setSink(nullptr);
        MachineTest::TearDown();
    }
    grpc::Status refresh(pm::RefreshRequest const& request) {
        pm::RefreshResponse response;
        return call(&pm::Machine::Stub::Refresh, request, &response);
    }
    // Builds a request whose kind is machine_info; the mutable calls create the nested messages on
    // the way. The external id has a default because most callers here care about the machine id
    // alone.
    static pm::RefreshRequest forMachine(UUID const& id, std::string const& external = "other") {
        pm::RefreshRequest request;
        auto& identifier = *request.mutable_machine_info()->mutable_id();
        *identifier.mutable_machine_id() = static_cast<proto::UUID>(id);
        identifier.set_external_id(external);
        return request;
    }
    // Returns a snapshot, so the test can walk it without the lock. Events sent later do not
    // appear in it: after another refresh it has to be fetched again.
    std::vector<proto::Event> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> posted() {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }

private:
    std::mutex m_mutex;
    std::vector<proto::Event> m_events;
    std::vector<std::string> m_posted;
};

TEST_F(MachineRefresh, ThisMachineSendsItsHardwareReport) {
    plantLshw(R"([{"logicalname": "/dev/vdb", "product": "B", "size": 2, "dev": "252:16"},
                  {"logicalname": "/dev/vda", "product": "A", "size": 1, "dev": "252:0"}])");
    auto const self = MachineIdentifier::thisAgent();
    // The machine id alone decides that this agent is meant. The external id in the request does
    // not match, and the report below carries the agent's own one instead.
    ASSERT_TRUE(refresh(forMachine(self.machineId, "whatever")).ok());
    // Read straight after the answer without waiting, which holds because the event is sent before
    // the call returns.
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event_type(), proto::Event::INFO);
    EXPECT_EQ(sent[0].ttl_seconds(), 300);
    EXPECT_EQ(sent[0].priority().value(), 4);
    EXPECT_EQ(sent[0].comment(), "");
    proto::hardware::MachineInfo info;
    // The detail is a protobuf Any. UnpackTo gives false when it holds another message type, so
    // this checks the kind of report as well as its bytes.
    ASSERT_TRUE(sent[0].detail().UnpackTo(&info));
    EXPECT_EQ(UUID(info.id().machine_id()), self.machineId);
    EXPECT_EQ(info.id().external_id(), self.externalId);
    EXPECT_TRUE(info.name().empty());
    EXPECT_EQ(info.hardware().cpus_size(), 0);
    EXPECT_GT(info.hardware().memory().total_memory_bytes(), 0);
    ASSERT_EQ(info.hardware().disks_size(), 2);
    // The planted report lists vdb first, so the disks are sorted here as well.
    EXPECT_EQ(info.hardware().disks(0).path(), "/dev/vda");
    EXPECT_EQ(info.hardware().disks(1).path(), "/dev/vdb");
    // The planted sizes are 1 and 2, yet the capacity and the volumes stay unset: the report names
    // the disks without describing them further.
    EXPECT_EQ(info.hardware().disks(0).capacity_bytes(), 0);
    EXPECT_EQ(info.hardware().disks(0).volumes_size(), 0);
    // The interfaces in report order: loopback after every Ethernet or wireless link.
    std::vector<network::Interface> expected;
    for (auto& [name, record] : network::interfaces()) expected.push_back(record);
    std::sort(expected.begin(), expected.end());
    // The sizes are asserted equal before the loop, since indexing past the end of a repeated
    // field is not allowed.
    ASSERT_EQ(info.hardware().interfaces_size(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(info.hardware().interfaces(static_cast<int>(i)).name(), expected[i].name());

    // A failed disk enumeration leaves the disks out and still sends the report.
    plantLshw("garbage");
    ASSERT_TRUE(refresh(forMachine(self.machineId)).ok());
    sent = events();
    ASSERT_EQ(sent.size(), 2u);
    // The events add up over the test, so the second report is at index 1. Unpacking replaces the
    // whole of info, so the two disks of the first report cannot linger in it.
    ASSERT_TRUE(sent[1].detail().UnpackTo(&info));
    EXPECT_EQ(info.hardware().disks_size(), 0);
    EXPECT_GT(info.hardware().interfaces_size(), 0);
    bool warned = false;
    for (auto const& line : drain()) warned |= line.text.rfind("Failed enumerating disk device information.", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(MachineRefresh, UnknownKindsAndOtherMachines) {
    // Without a kind: answered OK, reported once, nothing sent.
    EXPECT_TRUE(refresh(pm::RefreshRequest()).ok());
    EXPECT_TRUE(events().empty());
    EXPECT_THAT(posted(), ElementsAre("Invalid or unknown Refresh request"));

    pm::RefreshRequest bad;
    bad.mutable_machine_info()->mutable_id()->mutable_machine_id()->set_value("not-a-uuid");
    // An unreadable machine id is the caller's error and is returned as such, unlike the Hyper-V
    // failure below, which is answered OK. It is not posted either: the list further down holds no
    // entry for it.
    EXPECT_EQ(codeOf(refresh(bad)), proto::errors::INVALID_UUID_CONVERSION);

    // Another machine goes to Hyper-V; where no channel can be made (no certificates here, and
    // nothing listens on the port) the refresh fails, is reported, and the call still answers OK.
    ::setenv("__ZORV_HYPERV_PORT", "1", 1);
    // A random id is not this agent's, which is what sends the request down the Hyper-V path.
    EXPECT_TRUE(refresh(forMachine(UUID::random())).ok());
    ::unsetenv("__ZORV_HYPERV_PORT");
    EXPECT_TRUE(events().empty());
    EXPECT_THAT(posted(), ElementsAre("Invalid or unknown Refresh request", "Failed to handle HyperV VM refresh"));
    EXPECT_TRUE(checkAnswers());
    int errors = 0;
    for (auto const& line : drain())
        if (line.text.rfind("Invalid or unknown Refresh request", 0) == 0 ||
            line.text.rfind("Failed to handle HyperV VM refresh", 0) == 0)
            ++errors;
    // Each of the two failures is logged as well as posted. The refused id adds no line under
    // either text.
    EXPECT_EQ(errors, 2);
}

// The agent's Hyper-V port names the stand-in while it lives.
class HyperVStandin : public test::HyperVStandin {
public:
    // The base class is built before this body runs, so port() is already known. On the way out
    // the order is reversed: the variable is removed while the base still exists.
    HyperVStandin() { ::setenv("__ZORV_HYPERV_PORT", std::to_string(port()).c_str(), 1); }
    ~HyperVStandin() { ::unsetenv("__ZORV_HYPERV_PORT"); }
    // The qualified name is needed: this fail hides the one of the base class, which takes the id
    // as text.
    void fail(UUID const& machine) const { test::HyperVStandin::fail(to_string(machine)); }
};

// Another machine is refreshed by the Hyper-V service: each refresh reaches it once with the
// machine's ids; one it refuses is reported with its reason, and the call still answers OK.
TEST_F(MachineRefresh, OtherMachinesGoToHyperV) {
    // The stand-in serves without TLS.
    struct Insecure {
        bool const secure = StartupConfig::instance()->grpcSecureChannels;
        Insecure() {
            StartupConfig::instance()->grpcSecureChannels = false;
            // Cached channels were made under the previous setting and would be used again, so the
            // cache is emptied once the flag has changed. The destructor empties it too, so that
            // no insecure channel is left for later tests.
            proto::clearChannelCache();
        }
        ~Insecure() {
            proto::clearChannelCache();
            StartupConfig::instance()->grpcSecureChannels = secure;
        }
    } insecure;
    HyperVStandin hyperv;
    UUID const vm = UUID::random(), refused = UUID::random();
    hyperv.fail(refused);

    EXPECT_TRUE(refresh(forMachine(vm, "vm-one")).ok());
    EXPECT_EQ(hyperv.refreshed(), std::vector<std::string>{to_string(vm) + "\tvm-one"});
    EXPECT_TRUE(posted().empty());

    EXPECT_TRUE(refresh(forMachine(refused, "vm-two")).ok());
    EXPECT_EQ(hyperv.refreshed(),
              (std::vector<std::string>{to_string(vm) + "\tvm-one", to_string(refused) + "\tvm-two"}));
    EXPECT_THAT(posted(), ElementsAre("Failed to handle HyperV VM refresh"));
    // Neither refresh is this machine's: no hardware report is sent.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(checkAnswers());
    // Only the refused refresh is logged as failed, with the stand-in's reason.
    int reported = 0;
    for (auto const& line : drain())
        if (line.text.rfind("Failed to handle HyperV VM refresh", 0) == 0) {
            // The line has to carry both the reason given by the Hyper-V side and the id of the
            // refused machine, since the caller's OK tells nothing of either.
            ++reported;
            EXPECT_THAT(line.text, HasSubstr("VM not on this host"));
            EXPECT_THAT(line.text, HasSubstr(to_string(refused)));
        }
    EXPECT_EQ(reported, 1);
}

} // namespace
} // namespace zorv
