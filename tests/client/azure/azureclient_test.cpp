// The Azure Resource Manager client against azure-arm-standin over HTTPS on a loopback port,
// trusting the test's own CA through the system bundle candidates.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/http_client.h>
#include <gtest/gtest.h>

#include "client/azure/azureclient.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "common/freeport.h"
#include "os/certs.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "tempdir.h"
#include "vfs/azure/azurite.h"

using namespace zorv;
using namespace std::chrono_literals;
using zorv::azure::json;
namespace arm = zorv::azure;

namespace {

// Runs the Azure client over HTTPS against a child process that plays the Resource Manager, and
// checks both what the client returns and what the child recorded. The tests steer the child by
// files alone: a config written before it starts, one scenario file per operation, and a request
// log read back line by line. The fixture swaps the process-wide CA candidates, keeps a copy of
// the Azure options, and gives the client a pause hook that records waits instead of sleeping. The
// child has to be up before a client is built, because its port becomes part of the client's base
// URL. Two later tests work without the fixture: one adds azurite for a real page blob, the other
// asks for a sign-in token.
constexpr char kToken[] = "arm-token-5e1f";

// Owns one child process and the directory it works in. Killing the child leaves the certificate,
// config and state files where they are, so start() can bring up a new process on the same data.
// The destructor body kills the child before dir is destroyed, so nothing still writes there at
// that moment.
class ArmStandin {
public:
    explicit ArmStandin(test::TestCA& ca, json const& extra = json::object()) {
        auto pair = ca.issue("127.0.0.1", {"127.0.0.1"});
        // Each temporary stream is closed at the end of its own statement, so the files are
        // complete on disk before start() launches the process that reads them.
        std::ofstream(dir / "cert.pem") << pair.certPem;
        std::ofstream(dir / "key.pem") << pair.keyPem;
        json config = {{"token", kToken}, {"client_id", "app-1"}, {"client_secret", "s3cret"},
                       {"subscription", "sub"}};
        // A key in extra replaces the default of the same name as a whole and the others stay: the
        // sign-in test passes its own client_id and still gets kToken issued.
        config.update(extra);
        std::ofstream(dir / "config.json") << config.dump();
        // A claimed port: a test starts it again on the same one after a kill.
        start(test::freePort());
    }
    ~ArmStandin() { kill(); }

    // Starts the child on a given port and returns once it has reported that port through a file.
    // A restart must get the old port, because clients built earlier hold a fixed URL.
    void start(int port) {
        // All argument strings are built before the fork. In a program with several threads a
        // child must not allocate between fork and exec, since another thread may have held the
        // allocator's lock at the moment of the fork.
        auto const portFile = (dir / "port").string(), state = (dir / "state").string(),
                   cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                   config = (dir / "config.json").string(), fixed = std::to_string(port);
        // A port file left by an earlier run would end the wait below at once, before the new
        // process listens.
        std::filesystem::remove(portFile);
        m_pid = ::fork();
        // The child asks the kernel to kill it when the thread that started it ends, so a crashed
        // test leaves no process behind. If execl fails, _exit ends the copy without running the
        // exit handlers inherited from the test program.
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_AZURE_ARM_STANDIN, ZORV_AZURE_ARM_STANDIN, "--dir", state.c_str(),
                    "--port-file", portFile.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
                    "--config", config.c_str(), "--port", fixed.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // At most 400 rounds of 25 ms, which makes 10 s, and less as soon as the file appears.
        for (int i = 0; i < 400 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(25ms);
        std::ifstream(portFile) >> m_port;
        if (m_port <= 0) throw std::runtime_error("azure-arm-standin did not start");
    }
    // Does nothing when no child runs, so the destructor may follow an explicit kill(). Waiting
    // for the process matters as much as the signal: once waitpid returns, the child has let go of
    // its port and start() can claim the same one.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int port() const { return m_port; }
    // Opening the file truncates it, so a scenario replaces the previous one for that operation
    // entirely; nothing is merged. An empty object therefore takes an earlier script away.
    void scenario(std::string const& operation, json const& s) const {
        std::filesystem::create_directories(dir / "state/scenarios");
        std::ofstream(dir / "state/scenarios" / (operation + ".json")) << s.dump();
    }
    // Parses the log afresh on each call, one JSON document per line. With no log file yet the
    // loop ends at once and the result is empty, which is how a test shows that nothing was sent.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(dir / "state/requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // Public because tests look into state/ themselves, for a stored disk or for secrets that must
    // not be there.
    test::TempDir dir;

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

class AzureClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(caFile.path() / "ca.pem") << ca.certPem();
        m_candidates = detail::caBundleCandidates();
        detail::caBundleCandidates() = {caFile.path() / "ca.pem"};
        m_azureOpts = StartupConfig::instance()->azureOpts;
    }
    void TearDown() override {
        detail::caBundleCandidates() = m_candidates;
        StartupConfig::instance()->azureOpts = m_azureOpts;
    }
    std::unique_ptr<arm::Client> client(std::string const& group = "rg1",
                                          std::string const& token = kToken) {
        auto c = std::make_unique<arm::Client>(secure_string(token), subscription, group,
                                                 "westeurope", standin.base());
        // The wait is recorded before the hook runs, so a hook that reads pauses.size() counts the
        // current wait as well. The lambda holds the fixture's address, so the client must not
        // outlive the test.
        c->setPause([this](std::chrono::seconds s) {
            pauses.push_back(s);
            if (onPause) onPause();
        });
        return c;
    }
    // The group is fixed to rg1, client()'s default, so the paths match only clients built without
    // another group.
    std::string resource(std::string const& type, std::string const& name,
                         std::string const& provider = "Microsoft.Compute") const {
        return "/subscriptions/" + to_string(subscription) + "/resourceGroups/rg1/providers/" +
               provider + "/" + type + "/" + name;
    }
    // The requests after the first n.
    std::vector<json> since(std::size_t n) const {
        // Clamping n to the log's length keeps the first iterator inside the vector even if the
        // log is shorter than the caller thought.
        auto all = standin.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }

    test::TestCA ca;
    test::TempDir caFile;
    ArmStandin standin{ca};
    UUID const subscription = UUID::random();
    std::vector<std::chrono::seconds> pauses;
    // Runs within each recorded wait, the one point between two polls where a test can step in.
    // Hooks capture locals of the test by reference, so they are reset once their part is over.
    std::function<void()> onPause;
    std::vector<std::filesystem::path> m_candidates;
    std::string m_azureOpts;
};

TEST(AzureResourceManagerUrl, IsASettingWithThePublicEndpointByDefault) {
    {
        // The block ends this override before the next begins. Both expectations hold in one
        // process only because the URL is looked up on each call and not remembered.
        test::ScopedEnv unset("__ZORV_AZURE_RESOURCE_MANAGER_URL", nullptr);
        EXPECT_EQ(arm::resourceManagerUrl(), "https://management.azure.com/");
    }
    test::ScopedEnv set("__ZORV_AZURE_RESOURCE_MANAGER_URL", "https://arm.example:8443/");
    EXPECT_EQ(arm::resourceManagerUrl(), "https://arm.example:8443/");
}

TEST_F(AzureClientTest, ResourceBodiesAndPaths) {
    auto az = client();
    json const tags = {{"job_id", "j-1"}};

    // The size is 2^30 + 512 bytes, not a round number, so rounding to whole megabytes or
    // gigabytes on the way would show in uploadSizeBytes.
    auto disk = az->createDisk("disk0", 1073742336, tags);
    EXPECT_EQ(disk["sku"]["name"], "Standard_LRS");
    auto nic = az->createNIC("nic0", "net1", tags);
    json const storage = {{"osDisk", {{"managedDisk", {{"id", "/d/disk0"}}}, {"osType", "Linux"}}}};
    az->createVM("vm0", "Standard_B2s", nic["id"], storage, tags);

    auto const r = standin.requests();
    // An assertion and not an expectation, because the lines below index r[0] to r[2].
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["method"], "PUT");
    EXPECT_EQ(r[0]["target"], resource("disks", "disk0") + "?api-version=2020-06-30");
    EXPECT_EQ(r[0]["content_type"], "application/json");
    auto const diskBody = json::parse(r[0]["body"].get<std::string>());
    // The whole body is compared, so a superfluous member fails as well as a missing one. The
    // outer parentheses keep the commas inside the braces from being taken for macro argument
    // separators.
    EXPECT_EQ(diskBody, (json{{"tags", tags},
                              {"location", "westeurope"},
                              {"properties",
                               {{"creationData",
                                 {{"createOption", "Upload"}, {"uploadSizeBytes", 1073742336}}}}}}));
    // JSON equality compares numbers by value, so 1073742336.0 would have passed the comparison
    // above. This check makes sure that the size was written as an integer.
    EXPECT_TRUE(diskBody["properties"]["creationData"]["uploadSizeBytes"].is_number_integer());

    EXPECT_EQ(r[1]["target"], resource("networkInterfaces", "nic0", "Microsoft.Network") +
                                  "?api-version=2020-05-01");
    auto const nicBody = json::parse(r[1]["body"].get<std::string>());
    ASSERT_EQ(nicBody["properties"]["ipConfigurations"].size(), 1u);
    auto const& ip = nicBody["properties"]["ipConfigurations"][0];
    EXPECT_EQ(ip["name"], "ipconfig1");
    EXPECT_EQ(ip["properties"]["subnet"]["id"],
              "/subscriptions/" + to_string(subscription) +
                  "/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/net1/subnets/default");

    EXPECT_EQ(r[2]["target"], resource("virtualMachines", "vm0") + "?api-version=2020-06-01");
    auto const vmBody = json::parse(r[2]["body"].get<std::string>());
    EXPECT_EQ(vmBody["properties"]["hardwareProfile"]["vmSize"], "Standard_B2s");
    EXPECT_EQ(vmBody["properties"]["storageProfile"], storage);
    EXPECT_EQ(vmBody["properties"]["networkProfile"]["networkInterfaces"],
              (json::array({{{"id", nic["id"]}, {"properties", {{"primary", true}}}}})));
    EXPECT_EQ(vmBody["tags"], tags);
    EXPECT_EQ(vmBody["location"], "westeurope");
}

TEST_F(AzureClientTest, BodilessCallsAndDeletes) {
    auto az = client();
    az->createDisk("disk0", 512, json::object());
    az->createVM("vm0", "s", "n", json::object(), json::object());
    // Counts the two creations so that since() leaves them out.
    auto const before = standin.requests().size();
    // A status document with an output: revokeAccess still returns nothing.
    standin.scenario("revokeAccess",
                     {{"status", 202}, {"retry_after", "0"},
                      {"polls", {{{"status", "Succeeded"}, {"properties", {{"output", {{"x", 1}}}}}}}}});
    az->revokeAccess("disk0");
    EXPECT_TRUE(az->startVM("vm0").is_null());
    auto const posts = since(before);
    // The scripted revokeAccess answers 202 and is polled, so GETs lie between the two POSTs and
    // are skipped. The first entry is still the revoke and the last one the start, which has no
    // scenario here and needs no polling.
    for (auto const& p : posts) {
        if (p["method"] != "POST") continue;
        SCOPED_TRACE(p["target"].get<std::string>());
        EXPECT_EQ(p["content_length"], "0");
        EXPECT_EQ(p["content_type"], "text/plain; charset=utf-8");
        EXPECT_EQ(p["body"], "");
    }
    EXPECT_EQ(posts.front()["target"], resource("disks", "disk0") + "/endGetAccess?api-version=2020-06-30");
    EXPECT_EQ(posts.back()["target"], resource("virtualMachines", "vm0") + "/start?api-version=2020-06-01");

    // Deleting what exists answers 200 and an empty body; what is gone, 204: both succeed.
    EXPECT_TRUE(az->deleteDisk("disk0").is_null());
    // The second call on the same disk is the 204 case; the NIC below was never created and has to
    // end the same way.
    EXPECT_TRUE(az->deleteDisk("disk0").is_null());
    EXPECT_TRUE(az->deleteNIC("never-made").is_null());
    EXPECT_FALSE(std::filesystem::exists(standin.dir / "state/resources/disks/disk0.json"));
}

// Each case scripts one answer to startVM and states the waits, the number of polls and the result
// that must follow. The same client and VM serve all of them, so the counters are taken anew in
// every round.
TEST_F(AzureClientTest, LongRunningOperationsArePolledToTheirEnd) {
    json const inProgress = {{"status", "InProgress"}};
    json const succeeded = {{"status", "Succeeded"}};
    struct Case {
        char const* name;
        json scenario;
        std::vector<std::chrono::seconds> pauses;
        std::size_t polls;
        json result;
        // A part of the status URL that must be asked. The cases that offer a second URL script
        // Failed for the one to be avoided, so following the wrong one also makes the call throw.
        char const* polled = "/operations/a";
    };
    std::vector<Case> const cases = {
        {"retry-after 0 polls at once",
         {{"status", 202}, {"retry_after", "0"}, {"polls", {succeeded}}}, {}, 1, nullptr},
        {"no retry-after waits 2 s", {{"status", 202}, {"polls", {succeeded}}}, {2s}, 1, nullptr},
        {"7s is read as 7 seconds, on every poll",
         {{"status", 202}, {"retry_after", "7s"}, {"polls", {inProgress, succeeded}}}, {7s, 7s}, 2,
         nullptr},
        {"the async-operation URL wins over location",
         {{"status", 202}, {"retry_after", "0"}, {"headers", {"location", "azure-asyncoperation"}},
          {"polls", {succeeded}}, {"location_polls", {{{"status", "Failed"}}}}},
         {}, 1, nullptr},
        {"location alone is polled",
         {{"status", 202}, {"retry_after", "0"}, {"headers", {"location"}},
          {"polls", {{{"status", "Failed"}}}}, {"location_polls", {succeeded}}},
         {}, 1, nullptr, "/operations/l"},
        {"succeeded with an output yields it",
         {{"status", 202}, {"retry_after", "0"},
          {"polls", {{{"status", "Succeeded"}, {"properties", {{"output", {{"vm", "up"}}}}}}}}},
         {}, 1, {{"vm", "up"}}},
        {"an error member while in progress keeps polling",
         {{"status", 202}, {"retry_after", "0"},
          {"polls", {{{"status", "InProgress"}, {"error", {{"code", "Transient"}}}}, succeeded}}},
         {}, 2, nullptr},
    };
    auto az = client();
    az->createVM("vm0", "s", "n", json::object(), json::object());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        standin.scenario("startVM", c.scenario);
        // The fixture gathers waits over the whole test, so the previous case's entries have to go
        // first.
        pauses.clear();
        auto const before = standin.requests().size();
        EXPECT_EQ(az->startVM("vm0"), c.result);
        EXPECT_EQ(pauses, c.pauses);
        auto const sent = since(before);
        // One POST plus the polls. In the "7s" case the order is POST, wait 7 s, InProgress, wait
        // 7 s, Succeeded: three requests and two waits. With a retry-after of 0 the pause hook is
        // not called at all.
        ASSERT_EQ(sent.size(), 1 + c.polls);
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i]["method"], "GET");
            EXPECT_NE(sent[i]["target"].get<std::string>().find(c.polled), std::string::npos)
                << "polled the other status URL";
        }
    }
}

TEST_F(AzureClientTest, GrantAccessAnswersTheAccessUrl) {
    auto az = client();
    az->createDisk("disk0", 1 << 20, json::object());
    auto const before = standin.requests().size();
    standin.scenario("grantAccess", {{"status", 202}, {"retry_after", "0"},
                                     {"polls", {{{"status", "InProgress"}}, {{"status", "Succeeded"}}}}});
    auto const granted = az->grantAccess("disk0", 24 * 3600, "Write");
    // value() yields the default text when the member is missing, so a missing URL shows up as a
    // failed expectation and not as an exception.
    EXPECT_NE(granted.value("accessSAS", "").find("disk0.vhd?"), std::string::npos);
    // The first request after the mark is the POST; the two polls follow it. Its duration must
    // reach the wire in seconds, 24 * 3600 = 86400.
    auto const post = since(before).front();
    EXPECT_EQ(post["target"], resource("disks", "disk0") + "/beginGetAccess?api-version=2020-06-30");
    EXPECT_EQ(json::parse(post["body"].get<std::string>()),
              (json{{"access", "Write"}, {"durationInSeconds", 86400}}));
}

TEST_F(AzureClientTest, FailuresByAnswer) {
    auto az = client();
    az->createVM("vm0", "s", "n", json::object(), json::object());
    // Turns a thrown Error into a value the table can compare, with a flag for whether one was
    // thrown. Other exception types pass through and fail the test, so a library error cannot be
    // mistaken for the client's own.
    auto code = [](std::function<void()> const& call) -> std::pair<Error, bool> {
        try {
            call();
        } catch (Error const& e) {
            return {e, true};
        }
        return {Error(), false};
    };
    json const azureDoc = {{"error", {{"code", "Conflict"}, {"message", "VM busy"}, {"target", "vm0"}}}};
    struct Case {
        char const* name;
        json scenario;
        std::error_code code;
        std::string message;
        std::map<std::string, std::string> details;
    };
    // The code comes from the Azure document if there is one, else from the HTTP status of the
    // last reply. That is why an operation that ends as Failed without an error member carries
    // 200: the poll itself was answered with 200.
    std::vector<Case> const cases = {
        {"an error document", {{"status", 409}, {"body", azureDoc}},
         proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR), "VM busy",
         {{"code", "Conflict"}, {"message", "VM busy"}, {"target", "vm0"}}},
        {"an error document without message", {{"status", 400}, {"body", {{"error", {{"code", "Bad"}}}}}},
         proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR), "", {{"code", "Bad"}}},
        {"an error member that is no object", {{"status", 400}, {"body", {{"error", "nope"}}}},
         proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR), "", {}},
        {"no error document", {{"status", 500}, {"empty", true}},
         http::make_error_code(static_cast<http::errc>(500)), "", {}},
        {"202 without a status URL", {{"status", 202}, {"headers", json::array()}},
         proto::make_error_code(proto::errc::BAD_PARAMETER), "No retry uri found", {}},
        {"failed without error: the poll's status",
         {{"status", 202}, {"retry_after", "0"}, {"polls", {{{"status", "Failed"}}}}},
         http::make_error_code(static_cast<http::errc>(200)), "", {}},
        {"canceled with an error document",
         {{"status", 202}, {"retry_after", "0"},
          {"polls", {{{"status", "Canceled"}, {"error", {{"code", "OperationCanceled"}}}}}}},
         proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR), "", {{"code", "OperationCanceled"}}},
        {"an unknown status", {{"status", 202}, {"retry_after", "0"}, {"polls", {{{"status", "Paused"}}}}},
         proto::make_error_code(proto::errc::BAD_PARAMETER), "Unknown Azure retry status", {}},
        {"a status document without status",
         {{"status", 202}, {"retry_after", "0"}, {"polls", {{{"state", "Succeeded"}}}}},
         proto::make_error_code(proto::errc::BAD_PARAMETER), "Unknown Azure retry status", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        standin.scenario("startVM", c.scenario);
        auto [error, thrown] = code([&] { az->startVM("vm0"); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(std::string(error.what()), c.message);
        for (auto const& [k, v] : c.details) EXPECT_EQ(error.details().at(k), v) << k;
        // Checks the absent keys too: for the document that holds only a code, details must have
        // no "message" and no "target", not empty ones.
        for (char const* k : {"code", "message", "target"})
            EXPECT_EQ(error.details().find(k) != error.details().end(), c.details.count(k) > 0) << k;
    }

    // What is not Azure's: the libraries' own errors.
    standin.scenario("startVM", {{"status", 502}, {"body", "<html>gateway</html>"}, {"content_type", "text/html"}});
    EXPECT_THROW(az->startVM("vm0"), web::http::http_exception);
    standin.scenario("startVM", {{"status", 202}, {"retry_after", "soon"}});
    // The delay is read from its leading digits: "7s" gives 7 in the polling test, "soon" has none
    // and is an invalid argument, and 99999999999 does not fit the integer type.
    EXPECT_THROW(az->startVM("vm0"), std::invalid_argument);
    standin.scenario("startVM", {{"status", 202}, {"retry_after", "99999999999"}});
    EXPECT_THROW(az->startVM("vm0"), std::out_of_range);
    standin.scenario("startVM", {{"status", 400}, {"body", json::array({1, 2})}});
    EXPECT_THROW(az->startVM("vm0"), json::exception);
    standin.scenario("startVM", {{"status", 400}, {"body", {{"error", {{"message", 7}}}}}});
    // The message has to be a string; a number there surfaces as the JSON library's type error and
    // is not converted.
    EXPECT_THROW(az->startVM("vm0"), json::type_error);

    // Azure's own refusals.
    auto [badName, t1] = code([&] { az->createDisk("disk*0", 512, json::object()); });
    ASSERT_TRUE(t1);
    EXPECT_EQ(badName.code(), proto::make_error_code(proto::errc::AZURE_CLIENT_ERROR));
    EXPECT_EQ(badName.details().at("code"), "InvalidResourceName");
    EXPECT_EQ(badName.details().at("target"), "disk*0");
    // What no URL may hold fails in the HTTP library before anything is sent.
    auto const sent = standin.requests().size();
    EXPECT_THROW(az->createDisk("disk 0", 512, json::object()), web::uri_exception);
    EXPECT_EQ(standin.requests().size(), sent);
    auto [badToken, t2] = code([&] { client("rg1", "stale")->startVM("vm0"); });
    ASSERT_TRUE(t2);
    EXPECT_EQ(badToken.details().at("code"), "InvalidAuthenticationToken");
}

// Each name would alter the request's path if pasted in: a slash adds a segment, "?" starts the
// query, "#" the fragment, and ".." can climb to the parent. Nine bad strings in three positions
// make 27 cases.
TEST_F(AzureClientTest, NamesThatWouldChangeTheUrlAreRefusedBeforeAnyRequest) {
    struct Case {
        std::string group, name, network, field;
    };
    std::vector<Case> cases;
    for (std::string bad : std::vector<std::string>{"a/b", "a\\b", "a?b", "a#b", "a%2F", "a\nb", "a\x7f", ".", ".."}) {
        cases.push_back({"rg1", bad, "net1", "resource name"});
        cases.push_back({bad, "disk0", "net1", "resource group"});
        cases.push_back({"rg1", "nic0", bad, "virtual network"});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.field + ": " + c.group + "|" + c.name + "|" + c.network);
        auto az = client(c.group);
        try {
            // The field also picks the call, since only createNIC takes a network name; deleteDisk
            // covers both the resource name and the group.
            if (c.field == "virtual network") az->createNIC(c.name, c.network, json::object());
            else az->deleteDisk(c.name);
            FAIL() << "accepted";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_EQ(e.details().at("field"), c.field);
        }
    }
    // Checked once after the loop: an empty log covers all the cases together.
    EXPECT_TRUE(standin.requests().empty());
}

TEST_F(AzureClientTest, CancellationDeadlineAndForeignStatusHosts) {
    auto az = client();
    az->createVM("vm0", "s", "n", json::object(), json::object());
    json const endless = {{"status", 202}, {"retry_after", "1"}, {"polls", {{{"status", "InProgress"}}}}};

    // The job is cancelled while the operation runs: the next poll does not go out.
    standin.scenario("startVM", endless);
    auto job = std::make_shared<Interruptible>();
    std::size_t const before = standin.requests().size();
    // Interrupts within the third wait. By then the POST and two polls have gone out, each poll
    // after its own wait, so the log must hold exactly 1 + 2 requests.
    onPause = [&] {
        if (pauses.size() == 3) job->interrupt();
    };
    try {
        Interruptible::Scope scope(job);
        az->startVM("vm0");
        FAIL() << "not cancelled";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::JOB_CANCELED));
    }
    EXPECT_EQ(since(before).size(), 1u + 2u);
    onPause = nullptr;

    // A wait that would pass the overall deadline ends the operation, naming its URL.
    StartupConfig::instance()->azureOpts = "operation_timeout_minutes=1";
    // The reply asks for 120 s while the whole operation may take one minute, so the call must
    // fail although the next poll would have said Succeeded.
    standin.scenario("startVM", {{"status", 202}, {"retry_after", "120"}, {"polls", {{{"status", "Succeeded"}}}}});
    try {
        az->startVM("vm0");
        FAIL() << "no deadline";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::SERVICE_REQUEST_TIMEOUT));
        EXPECT_NE(e.details().at("url").find("/operations/a"), std::string::npos);
    }

    // The bearer token goes to the Resource Manager host only.
    standin.scenario("startVM", {{"status", 202}, {"retry_after", "0"}, {"foreign_status_host", true}});
    auto const beforeForeign = standin.requests().size();
    try {
        az->startVM("vm0");
        FAIL() << "polled a foreign host";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_NE(e.details().at("url").find("status.example.invalid"), std::string::npos);
    }
    // Only the POST arrived. The details name the foreign host, which shows that the URL was
    // refused and not merely unreachable.
    EXPECT_EQ(since(beforeForeign).size(), 1u);
}

TEST_F(AzureClientTest, AStandinKilledMidOperationFailsItAndTheNextStartsAfresh) {
    auto az = client();
    az->createVM("vm0", "s", "n", json::object(), json::object());
    standin.scenario("startVM", {{"status", 202}, {"retry_after", "1"}, {"polls", {{{"status", "InProgress"}}}}});
    onPause = [&] {
        if (pauses.size() == 2) standin.kill();
    };
    EXPECT_THROW(az->startVM("vm0"), web::http::http_exception);
    onPause = nullptr;

    // Takes the same port because az keeps its URL. The state directory outlived the kill and
    // still holds the endless startVM script, hence the empty scenario that follows.
    standin.start(standin.port());
    standin.scenario("startVM", json::object());
    EXPECT_TRUE(az->startVM("vm0").is_null());
}

TEST_F(AzureClientTest, TheTokenStaysOutOfTheStateAndTheTokenEndpointIssuesIt) {
    auto az = client();
    az->createDisk("disk0", 512, json::object());
    az->grantAccess("disk0", 60, "Write");
    web::http::client::http_client_config config;
    config.set_ssl_context_callback([](boost::asio::ssl::context& c) { loadCerts(c); });
    web::http::client::http_client http(standin.base(), config);
    auto ask = [&](std::string const& secret) {
        web::http::http_request r(web::http::methods::POST);
        r.set_request_uri("tenant-1/oauth2/token");
        r.set_body("grant_type=client_credentials&client_id=app-1&client_secret=" + secret +
                       "&resource=https%3A%2F%2Fmanagement.azure.com%2F",
                   "application/x-www-form-urlencoded");
        return http.request(r).get();
    };
    auto issued = ask("s3cret");
    ASSERT_EQ(issued.status_code(), 200);
    EXPECT_EQ(json::parse(issued.extract_string().get())["access_token"], kToken);
    EXPECT_EQ(ask("wrong").status_code(), 401);

    // Runs after the token has been used and issued, and after the secret has been posted, so any
    // of these exchanges could have left a trace. The walk covers the request log as well as the
    // stored resources.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(standin.dir / "state")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find(kToken), std::string::npos) << entry.path();
        EXPECT_EQ(text.str().find("s3cret"), std::string::npos) << entry.path();
    }
}

} // namespace

namespace {

// The access URL of a granted disk names a real page blob in azurite, so a restore can write it.
TEST(AzureArmStandinWithAzurite, GrantAccessAnswersAWritablePageBlob) {
    test::TestCA ca;
    test::TempDir caDir;
    std::ofstream(caDir.path() / "ca.pem") << ca.certPem();
    // A copy, not a reference: the next line overwrites the list itself.
    auto const saved = detail::caBundleCandidates();
    detail::caBundleCandidates() = {caDir.path() / "ca.pem"};
    vfs::azure::test::Azurite azurite;
    ArmStandin standin(ca, {{"azurite",
                             {{"endpoint", azurite.blobEndpoint()},
                              {"account", azurite.account},
                              {"key", azurite.key},
                              {"container", "disks"}}}});
    arm::Client az(secure_string(kToken), UUID::random(), "rg1", "westeurope", standin.base());
    // 1 MiB + 512 = 1049088 bytes, a multiple of the 512-byte page that a page blob's size must
    // keep to.
    std::int64_t const size = (1 << 20) + 512;
    az.createDisk("disk0", size, json::object());
    auto const url = az.grantAccess("disk0", 3600, "Write").value("accessSAS", "");
    // rfind with position 0 can match only at the very start, so this is a prefix test: endpoint,
    // container and blob name have to open the URL.
    ASSERT_EQ(url.rfind(azurite.blobEndpoint() + "/disks/disk0.vhd?", 0), 0u) << url;

    web::uri const sas(url);
    // The client gets the URL without its query, and each request below adds the signature again
    // behind its own parameters.
    web::http::client::http_client blob(web::uri_builder(sas).set_query("").to_uri());
    web::http::http_request page(web::http::methods::PUT);
    page.set_request_uri("?comp=page&" + sas.query());
    page.headers().add("x-ms-page-write", "update");
    // Both ends of the range are included, so 0-511 is exactly the 512 bytes of the body, one
    // whole page.
    page.headers().add("x-ms-range", "bytes=0-511");
    page.headers().add("x-ms-version", "2021-08-06");
    page.set_body(std::vector<unsigned char>(512, 0xAB));
    EXPECT_EQ(blob.request(page).get().status_code(), 201);
    web::http::http_request head(web::http::methods::HEAD);
    head.set_request_uri("?" + sas.query());
    head.headers().add("x-ms-version", "2021-08-06");
    auto properties = blob.request(head).get();
    EXPECT_EQ(properties.status_code(), 200);
    // For a HEAD reply the length is that of the blob, so this shows that the blob was made at the
    // full disk size although only one page was written.
    EXPECT_EQ(properties.headers().content_length(), static_cast<std::uint64_t>(size));
    EXPECT_EQ(properties.headers()["x-ms-blob-type"], "PageBlob");
    detail::caBundleCandidates() = saved;
}

} // namespace

#include "client/azure/token.h"

namespace {

// The control tool's client-credentials token from the stand-in's token endpoint.
TEST(AzureToken, ClientCredentialsGrant) {
    test::TestCA ca;
    test::TempDir caFile;
    std::ofstream(caFile.path() / "ca.pem") << ca.certPem();
    auto const candidates = detail::caBundleCandidates();
    detail::caBundleCandidates() = {caFile.path() / "ca.pem"};
    UUID const tenant = UUID::random();
    UUID const client = UUID::random();
    ArmStandin standin(ca, {{"client_id", to_string(client)}, {"client_secret", "s3cret"}});
    {
        // The login host is set apart from the Resource Manager URL, which is passed only as the
        // resource the token is meant for. The override ends with the block, before the default is
        // checked.
        test::ScopedEnv login("__ZORV_AZURE_LOGIN_URL", ("https://127.0.0.1:" + std::to_string(standin.port())).c_str());
        EXPECT_EQ(arm::clientCredentialsToken(tenant, client, "s3cret", arm::resourceManagerUrl()), kToken);
        // An error reply carries no bearer token; the endpoint's own message is not the error.
        try {
            arm::clientCredentialsToken(tenant, client, "wrong", arm::resourceManagerUrl());
            ADD_FAILURE() << "a refused secret gave a token";
        } catch (Error const& e) {
            EXPECT_EQ(std::string(e.what()), "No bearer token found");
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errors::BAD_PARAMETER));
        }
    }
    // The public cloud's sign-in host by default.
    {
        test::ScopedEnv unset("__ZORV_AZURE_LOGIN_URL", nullptr);
        EXPECT_EQ(arm::loginUrl(), "https://login.microsoftonline.com");
    }
    detail::caBundleCandidates() = candidates;
}

} // namespace
