// The cloud service clients against the cloud stand-in: what they send, how they read the
// replies, and what they do with bad ones.

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/cloud/brannockclient.h"
#include "client/cloud/client.h"
#include "client/cloud/cloudstandin.h"
#include "client/cloud/comboclients.h"
#include "client/cloud/downscopedcredentials.h"
#include "client/cloud/halvernclient.h"
#include "client/cloud/transport.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "client/storage/cloudseam.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/config/testpeers.h"
#include "common/logcapture.h"
#include "os/errors/categories.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "repository.pb.h"
#include "tempdir.h"

using namespace zorv;
using namespace zorv::cloud;
using namespace zorv::test;
using nlohmann::json;

namespace {

std::error_code httpCode(int status) { return http::make_error_code(http::errc(status)); }
std::error_code protoCode(proto::errc code) { return proto::make_error_code(code); }

// A fixed machine id, so that tables and expected JSON can quote it; where an unknown machine is
// wanted the tests draw a random one.
std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

// The stand-in with the client's log lines, short time-outs and a temporary mutable root.
class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", m_root.path().c_str(), 1);
        StartupConfig::instance();
        // Saved by value, then changed through a reference: the options are shared by every
        // exchange in the process, and TearDown must be able to put back the old ones.
        m_savedOptions = cloud::detail::exchangeOptions();
        auto& o = cloud::detail::exchangeOptions();
        // Three seconds bound each phase of an exchange, so the replies that are scripted to hang
        // cost seconds and not the usual time-out.
        o.connectTimeout = o.handshakeTimeout = o.readTimeout = std::chrono::seconds(3);
        // Capture begins here and ends in TearDown, so lines() sees only what this test logged,
        // and may be called only between the two.
        m_log.emplace();
    }
    void TearDown() override {
        m_log.reset();
        cloud::detail::exchangeOptions() = m_savedOptions;
    }
    std::string lines() const { return m_log->text(); }
    BrannockClient brannock() const { return BrannockClient(s.url(), s.account().token); }
    HalvernClient halvern() const {
        return HalvernClient(s.url(), s.account().token, s.portalUrl(), s.account().user, s.account().password, "");
    }
    std::vector<CloudRequest> requests() const { return s.requests(); }

    TempDir m_root;
    CloudStandin s;

private:
    http::RequestOptions m_savedOptions;
    std::optional<zorv::test::LogCapture> m_log;
};

} // namespace

TEST_F(CloudClientTest, LogsInAndFindsTheAccount) {
    auto const& a = s.account();
    EXPECT_EQ(login(s.url(), a.user, a.password), secure_string(a.token.begin(), a.token.end()));
    // The password holds "&", "=" and a blank: the form keeps its two fields.
    auto where = location(s.locationUrl(), a.user, a.password);
    EXPECT_EQ(where.portalURL, s.portalUrl());
    EXPECT_EQ(where.apiURL, s.url());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/token-auth/");
    EXPECT_EQ(seen[0].token, "none");
    EXPECT_EQ(seen[0].credentials, "right");
    EXPECT_EQ(seen[1].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].credentials, "right");

    try {
        login(s.url(), a.user, "wrong");
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), httpCode(401));
        EXPECT_EQ(e.details().at("url"), s.url() + "/api/token-auth/");
    }
}

TEST_F(CloudClientTest, MakeClientAsksOnlyWhatItNeeds) {
    auto const& a = s.account();
    // With both URLs given there is nothing to look up, so the login is the only request. The
    // masquerade user comes out in lower case: "Ops" becomes "ops".
    auto direct = HalvernClient::makeClient(s.url(), s.portalUrl(), a.user, a.password, "Ops");
    EXPECT_EQ(direct->token(), secure_string(a.token.begin(), a.token.end()));
    EXPECT_EQ(direct->masqUser(), "ops");
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/token-auth/");

    s.clearRequests();
    // Without the URLs the client asks for the account's location first and then logs in at the
    // API URL it was told, in that order.
    auto located = HalvernClient::makeClient(s.locationUrl(), a.user, a.password);
    EXPECT_EQ(located->url(), s.url());
    EXPECT_EQ(located->portalURL(), s.portalUrl());
    EXPECT_EQ(located->masqUser(), "");
    seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/location/");
    EXPECT_EQ(seen[1].path, "/api/token-auth/");
}

TEST_F(CloudClientTest, ListsPageByPage) {
    struct Case {
        int machines;
        json faults;
        std::size_t requests;
    };
    // Pages hold 100 items, so 250 machines take 100 + 100 + 50, three requests, and a single
    // machine takes one. The object form is scripted for every reply, since all three pages have
    // to come in that shape.
    std::vector<Case> cases = {
        {1, json::array(), 1},
        {250, json::array(), 3},
        // Items of a page given as an object's members count the same.
        {250, json::array({{{"path", "/api/v1/machines/"}, {"results", "object"}, {"count", -1}}}), 3},
    };
    auto client = brannock();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.machines) + " " + c.faults.dump());
        // Emptying the list also restarts the numbering, so the first machine added in each round
        // is machine 1 again.
        s.setState("machines", json::array());
        std::vector<std::string> guids;
        for (int i = 0; i < c.machines; ++i) {
            guids.push_back(to_string(UUID::random()));
            s.addMachine(guids.back(), "m" + std::to_string(i));
        }
        s.script(c.faults);
        s.clearRequests();
        auto ids = client.machineIDs();
        ASSERT_EQ(ids.size(), guids.size());
        // Compares position by position: the ids must come back in the order the machines were
        // added, across page borders too.
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(to_string(ids[i]), guids[i]);
        auto seen = requests();
        ASSERT_EQ(seen.size(), c.requests);
        EXPECT_EQ(seen[0].query, "page_size=100");
        for (auto const& r : seen) EXPECT_EQ(r.token, "right");
        // Called after the requests were copied into seen, so its own paging does not disturb the
        // count above.
        auto urls = client.machineURLs();
        EXPECT_EQ(urls.front(), s.machineUrl(1));
    }

    // A page without "next" fails once its items are read; one that points back ends too.
    s.script(json::array({{{"path", "/api/v1/machines/"}, {"drop", {"next"}}}}));
    EXPECT_THROW(client.listItems(s.url() + "/api/v1/machines/?page_size=100"), json::out_of_range);
    s.script(json::array({{{"path", "/api/v1/machines/"}, {"next", "self"}, {"count", -1}}}));
    s.clearRequests();
    // The page names itself as the next one. Following it would never end, so the client must give
    // up after that single request and name the URL in the error.
    try {
        client.listItems(s.url() + "/api/v1/machines/?page_size=100");
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
        EXPECT_EQ(e.details().at("url"), s.url() + "/api/v1/machines/?page_size=100");
    }
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CloudClientTest, RawRequestTriesPostAfter405) {
    auto client = brannock();
    s.script(json::array({{{"path", "/api/v1/echo/"}, {"status", 405}}}));
    // A null body means there is nothing to send. The first try is a GET; after the 405 the same
    // target is asked once more by POST, still with an empty body.
    auto reply = client.request("/api/v1/echo/", json());
    EXPECT_EQ(reply["method"], "POST");
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, seen[0].target);
    EXPECT_EQ(seen[1].body, "");

    // Two 405 replies use up the first try and its repeat, so the status reaches the caller.
    s.script(json::array({{{"path", "/api/v1/echo/"}, {"status", 405}, {"count", 2}}}));
    try {
        client.request("/api/v1/echo/", json{{"a", 1}});
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), httpCode(405));
    }
}

TEST_F(CloudClientTest, UploadsAndSeededImages) {
    auto client = brannock();
    s.addMachine(kGuid, "m");
    auto machine = s.machineUrl(1);
    // startUpload returns what finishUpload needs to close this upload, so the two calls belong
    // together and the second must get the value of the first.
    auto finish = client.startUpload(machine, "image-1", 1 << 20);
    client.finishUpload(finish, "hash-1");
    auto uploads = s.state("uploads");
    ASSERT_EQ(uploads.size(), 1u);
    auto const& u = uploads[0];
    EXPECT_EQ(u["machine"], machine);
    EXPECT_EQ(u["file_name"], "image-1");
    EXPECT_EQ(u["file_size"], 1 << 20);
    // Only the prefix is compared, so the test does not depend on the version that follows it.
    EXPECT_EQ(u["im_version"].get<std::string>().rfind("Qyre:", 0), 0u);
    EXPECT_EQ(u["im_instance_id"], to_string(StartupConfig::instance()->directorServiceNodeId));
    EXPECT_EQ(u["im_queue_size"], 0);
    EXPECT_EQ(u["finished"], true);
    EXPECT_EQ(u["image_password_hash"], "hash-1");
    EXPECT_NE(lines().find("Cloud upload request target:" + s.url() + "/api/v1/uploads/, method:POST, machine:" + machine),
              std::string::npos)
        << lines();

    UUID point("0b1d5f0e-3a4f-4f0e-8d7f-2c9c1d2e3f40");
    client.seedImage(machine, "image-2", point, 4096, "SER-1");
    auto seeded = s.state("seeded_images");
    ASSERT_EQ(seeded.size(), 1u);
    json expected = {{"machine", machine}, {"file_name", "image-2"}, {"pit_guid", to_string(point)},
                     {"file_type", 0},     {"file_size_bytes", 4096}, {"drive_serial_number", "SER-1"}};
    for (auto const& [k, v] : expected.items()) EXPECT_EQ(seeded[0][k], v) << k;
    EXPECT_NE(lines().find("Cloud seed request target:" + s.url() + "/api/v1/seeded_images/, method:POST"),
              std::string::npos);

    s.script(json::array({{{"path", "/api/v1/uploads/"}, {"drop", {"actions"}}}}));
    try {
        client.startUpload(machine, "image-3", 1);
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
        // The message of the error is the reply itself. This is the second upload of the test, so
        // with "actions" dropped what is left is its id, 2.
        EXPECT_EQ(json::parse(e.what()), json({{"id", 2}}));
    }
}

TEST_F(CloudClientTest, TellsSeededDrives) {
    struct Case {
        json seeded;
        bool expected;
    };
    // Anything empty counts as not seeded, be it a missing member, an object or an array; a single
    // entry in either form is enough for yes.
    std::vector<Case> cases = {
        {json(), false}, {json::object(), false}, {json::array(), false},
        {json::array({1}), true}, {json{{"a", 1}}, true},
    };
    auto client = brannock();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seeded.dump());
        s.setState("machines", json::array());
        json extra = json::object();
        // A null case leaves the member out altogether, which is not the same as sending an empty
        // one.
        if (!c.seeded.is_null()) extra["seeded_images"] = c.seeded;
        s.addMachine(kGuid, "m", extra);
        EXPECT_EQ(client.isDriveSeeded(s.machineUrl(1)), c.expected);
    }
    // The double slash is expected: the machine URL already ends in one, and the client adds
    // "/seeded_images/" to it as it stands.
    EXPECT_EQ(requests().back().path, "/api/v1/machines/1//seeded_images/");
    EXPECT_NE(lines().find("Cloud seeded images request target:" + s.machineUrl(1) + "/seeded_images/, method:GET, machine:" +
                           s.machineUrl(1)),
              std::string::npos);
}

TEST_F(CloudClientTest, FindsOrRegistersMachines) {
    auto client = brannock();
    auto image = to_string(UUID::random());
    s.addMachine(kGuid, "known", json{{"images", {image}}});
    // A known machine is found by the lookup alone, so exactly one request goes out and nothing is
    // registered twice.
    EXPECT_EQ(client.createMachine(UUID(kGuid), "known"), s.machineUrl(1));
    EXPECT_EQ(requests().size(), 1u);

    s.clearRequests();
    auto fresh = UUID::random();
    // An unknown one takes two: the lookup answers 404, which here is no failure but the reason to
    // register, and the new machine becomes number 2.
    EXPECT_EQ(client.createMachine(fresh, "new"), s.machineUrl(2));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, 404);
    EXPECT_EQ(seen[1].path, "/api/v1/machines/");
    EXPECT_EQ(seen[1].json(), json({{"machine_guid", to_string(fresh)}, {"machine_name", "new"}, {"service_level", 4}}));

    s.clearRequests();
    auto byImage = client.machineURL(UUID(image), BrannockClient::ImageID);
    ASSERT_TRUE(byImage);
    EXPECT_EQ(*byImage, s.machineUrl(1));
    // The kind of id decides both members of the body: an image is looked up with type "upload"
    // and under the key image_id.
    EXPECT_EQ(requests()[0].json(), json({{"type", "upload"}, {"image_id", image}}));

    auto missing = client.machineURL(UUID::random(), BrannockClient::RecoveryPointID);
    // This lookup hands back its failure as a value, which is what lets createMachine go on after
    // a 404.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), httpCode(404));
    // A reply without a usable machine is the error value, never thrown.
    s.script(json::array({{{"path", "/api/v1/machine_operations/"}, {"set", {{"machine", 7}}}}}));
    // The reply is a success by status, but its machine is a number and not a URL. The error
    // quotes the reply so that the log shows what came.
    auto unusable = client.machineURL(UUID(kGuid), BrannockClient::MachineID);
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
    EXPECT_STREQ(unusable.error().what(), "{\"machine\":7}");
}

TEST_F(CloudClientTest, RecoveryPoints) {
    auto client = brannock();
    int machine = s.addMachine(kGuid, "host-a");
    proto::repository::RecoveryPoint point;
    UUID id = UUID::random();
    *point.mutable_id() = id;
    *point.mutable_endpoint_id() = UUID::random();
    (*point.mutable_attributes()->mutable_attributes())["machine_name"] = "host-a";
    *point.add_images()->mutable_id() = UUID::random();
    client.createRecoveryPoint(point);
    auto stored = s.state("recovery_points");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["machine_name"], "host-a");
    EXPECT_EQ(stored[0]["machine_id"], machine);
    EXPECT_EQ(stored[0]["recovery_point"], toJSON(point));
    // An unset flag must still be sent as false, since a plain protobuf mapping would leave
    // default values out.
    EXPECT_EQ(stored[0]["recovery_point"]["images"][0]["immutable"], false);

    EXPECT_EQ(client.recoveryPointURL(id), s.recoveryPointUrl(1));
    EXPECT_EQ(client.recoveryPointIDs(s.machineUrl(machine)), std::vector<UUID>{id});
    EXPECT_EQ(requests().back().query, "machine_id=1&page_size=100");

    // Exactly one match, or the reply is the error.
    s.addRecoveryPoint(machine, to_string(id));
    // After the second entry was added id matches two points, and the random one matches none.
    // Both have to fail, as picking one of two would let a later delete hit the wrong point.
    for (auto const& uuid : {id, UUID::random()}) {
        try {
            client.recoveryPointURL(uuid);
            FAIL() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
            EXPECT_TRUE(json::parse(e.what()).contains("results"));
        }
    }
    client.deleteRecoveryPoint(s.recoveryPointUrl(1));
    EXPECT_EQ(requests().back().method, "DELETE");
    // Two points carried this id, and only the one named by the URL is gone.
    EXPECT_EQ(s.state("recovery_points").size(), 1u);
}

TEST_F(CloudClientTest, BucketTokens) {
    auto client = brannock();
    s.addMachine(kGuid, "m");
    auto machine = s.machineUrl(1);
    s.setBucket(kGuid, json{{"name", "b1"},
                            {"token", "bt-1"},
                            {"expires_in", 3600},
                            {"retention_key", "rk-1"},
                            {"customer_bucket_name", "cust"}});
    auto full = client.bucketInfo(machine);
    EXPECT_EQ(full.name, "b1");
    EXPECT_EQ(full.token, secure_string("bt-1"));
    EXPECT_EQ(full.expiresIn, 3600);
    EXPECT_EQ(full.retentionKey, secure_string("rk-1"));
    EXPECT_EQ(full.customerBucketName, "cust");
    EXPECT_EQ(requests().back().path, "/api/v1/machines/1/bucket_token/");
    // The request has no parameters but still sends an empty JSON object, not an empty body.
    EXPECT_EQ(requests().back().body, "{}");

    s.setBucket(kGuid, json{{"name", "b1"}, {"token", "bt-1"}, {"expires_in", 60}});
    // The retention key and the customer's bucket name are optional: when the reply lacks them the
    // fields stay empty and the call succeeds.
    auto bare = client.bucketInfo(machine);
    EXPECT_TRUE(bare.retentionKey.empty());
    EXPECT_TRUE(bare.customerBucketName.empty());

    s.setBucket(kGuid, json{{"name", "b1"}, {"token", "bt-1"}, {"expires_in", 60}, {"customer_bucket_name", 5}});
    // An optional member of the wrong type is not treated as missing; the JSON library's exception
    // passes through.
    EXPECT_THROW(client.bucketInfo(machine), json::type_error);

    // Without a lifetime: the error, and the line the credentials log, carry no token.
    s.setBucket(kGuid, json{{"name", "b1"}, {"token", "bt-secret"}, {"retention_key", "rk-secret"}});
    // Making the credentials does not fail; the broken reply shows when a header is asked for. Its
    // text becomes the status message, so the token and the retention key must be masked in it.
    auto creds = client.credentials(machine);
    auto header = creds->AuthorizationHeader();
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.status().message(), "{\"name\":\"b1\",\"retention_key\":\"********\",\"token\":\"********\"}");
    // Both scripted values end in "secret", so one search covers the token and the retention key.
    EXPECT_EQ(lines().find("secret"), std::string::npos) << lines();

    s.setBucket("customer", json{{"name", "cb"}, {"token", "ct"}, {"expires_in", 900}});
    s.clearRequests();
    // Takes two steps: the list of accounts gives the account's URL, and the bucket token is then
    // asked for below that URL.
    auto customer = client.customerBucketInfo();
    EXPECT_EQ(customer.name, "cb");
    EXPECT_EQ(customer.token, secure_string("ct"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/v1/accounts/");
    EXPECT_EQ(seen[1].path, "/api/v1/accounts/1/bucket_token/");

    // A list that yields no usable account must end the call there, before a bucket token is
    // requested; hence the count of one.
    for (json results : {json::array(), json::array({{{"url", ""}}})}) {
        SCOPED_TRACE(results.dump());
        s.script(json::array({{{"path", "/api/v1/accounts/"}, {"set", {{"results", results}}}}}));
        s.clearRequests();
        try {
            client.customerBucketInfo();
            FAIL() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), protoCode(proto::errc::ZORV_CLOUD_FAILED_DESTINATION));
        }
        EXPECT_EQ(requests().size(), 1u);
    }
}

TEST_F(CloudClientTest, PortalRegistrationAndStorageService) {
    struct Case {
        std::string url, expected;
    };
    // Each ":8889" in the URL becomes ":8888", wherever it stands: the second case has one in its
    // path and that changes too. A URL without it is passed on unchanged.
    std::vector<Case> cases = {
        {"https://cloud.test:8889/m/1/", "https://cloud.test:8888/m/1/"},
        {"https://cloud.test:8889/x:8889/", "https://cloud.test:8888/x:8888/"},
        {"https://cloud.test/m/1/", "https://cloud.test/m/1/"},
    };
    auto client = halvern();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        s.setState("machines", json::array());
        s.addMachine(kGuid, "m", json{{"url", c.url}});
        s.clearRequests();
        EXPECT_EQ(client.createMachine(UUID(kGuid), "m"), c.expected);
        auto seen = requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/portal/services/machine");
        // The portal is asked with the account's user and password inside the body, and the API
        // token must not go along.
        EXPECT_EQ(seen[0].token, "none");
        EXPECT_EQ(seen[0].credentials, "right");
        EXPECT_EQ(seen[0].json()["machine"],
                  json({{"machine_guid", kGuid}, {"machine_name", "m"}, {"user", s.account().user}, {"sp_key", kGuid},
                        {"serviceLevel", 4}}));
    }
    s.setStorageService("127.0.0.1:4444");
    EXPECT_EQ(client.storageServiceAddress(), "127.0.0.1:4444");
}

TEST_F(CloudClientTest, RequestsSnapshotsAndWaits) {
    // Gives the replies in order, the error code if one is due, and the exact paths asked, which
    // shows when the client stops polling.
    struct Case {
        json states;
        std::optional<std::error_code> code;
        std::vector<std::string> paths;
    };
    std::string const first = "/api/v1/machines/1/request_snapshot/";
    // The first state answers the POST, each further one a poll: "processing" twice and then
    // "succeeded" makes three requests. A 409 means success only if its body carries
    // error_no_new_data, as there was nothing to save; with other bodies it stays an error.
    std::vector<Case> cases = {
        {json::array({"succeeded"}), std::nullopt, {first}},
        {json::array({"processing", "processing", "succeeded"}), std::nullopt,
         {first, "/api/v1/machines/1/snapshot/1/", "/api/v1/machines/1/snapshot/2/"}},
        {json::array({{{"status", 409}, {"body", {{"error_no_new_data", "Nothing new"}}}}}), std::nullopt, {first}},
        {json::array({{{"status", 409}, {"body", "busy"}}}), httpCode(409), {first}},
        {json::array({{{"status", 409}, {"body", {{"detail", "busy"}}}}}), httpCode(409), {first}},
        {json::array({"locked"}), protoCode(proto::errc::ZORV_CLOUD_SNAPSHOT_LOCKED), {first}},
        {json::array({"aborted"}), protoCode(proto::errc::ZORV_CLOUD_SNAPSHOT_ABORTED), {first}},
        {json::array({"failed"}), protoCode(proto::errc::ZORV_CLOUD_SNAPSHOT_FAILED), {first}},
        {json::array({"melted"}), protoCode(proto::errc::ZORV_CLOUD_SNAPSHOT_UNKNOWN), {first}},
    };
    auto client = halvern();
    s.addMachine(kGuid, "m");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.states.dump());
        s.setSnapshots(kGuid, c.states);
        s.clearRequests();
        if (c.code) {
            try {
                client.requestSnapshot(s.machineUrl(1));
                FAIL() << "no error";
            } catch (Error const& e) {
                EXPECT_EQ(e.code(), *c.code);
            }
        } else {
            client.requestSnapshot(s.machineUrl(1));
        }
        auto seen = requests();
        ASSERT_EQ(seen.size(), c.paths.size());
        // Only the first request may be a POST. Polling by POST would ask for another snapshot
        // each time.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].path, c.paths[i]);
            EXPECT_EQ(seen[i].method, i == 0 ? "POST" : "GET");
            EXPECT_EQ(seen[i].token, "right");
        }
    }
    EXPECT_NE(lines().find("ZORV Cloud Snapshot succeeded machine_url:" + s.machineUrl(1)), std::string::npos);
    EXPECT_NE(lines().find("Cloud snapshot request target:" + s.url() + first + ", method:POST"), std::string::npos);

    // A wait without end stops once its thread is interrupted.
    s.setSnapshots(kGuid, json::array({"processing"}));
    auto interruptible = std::make_shared<Interruptible>();
    std::promise<bool> stopped;
    // The scope has to be opened inside the thread, because it ties the interruptible to the
    // thread that runs it.
    std::thread waiter([&] {
        Interruptible::Scope scope(interruptible);
        try {
            client.requestSnapshot(s.machineUrl(1));
            stopped.set_value(false);
        } catch (Interruptible::Exception const&) {
            stopped.set_value(true);
        } catch (...) {
            // Any other exception has to fulfil the promise as well; otherwise get() below would
            // wait for a value that is never set, or the exception would end the program.
            stopped.set_value(false);
        }
    });
    while (requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // By now the POST and one poll have been recorded, so the interrupt meets the waiting loop and
    // not the first request.
    interruptible->interrupt();
    EXPECT_TRUE(stopped.get_future().get());
    waiter.join();
}

TEST_F(CloudClientTest, SeedPublicKeyFallsBackToTheLocalCopy) {
    auto local = m_root.write(proto::name(Service::Agent) + "/seed-public.pem", "LOCAL KEY");
    // A reference into the shared configuration: assigning to it redirects publicKey(), which is
    // why the old value is copied and put back at the end.
    auto& url = StartupConfig::instance()->seedPublicKeyUrl;
    auto saved = url;
    struct Case {
        std::string url;
        std::optional<std::string> served;
        std::string expected;
        bool logged;
    };
    // The cloud's key wins if it is served. If the cloud answers but has none, the local copy is
    // used silently; the warning is logged only when the cloud could not be reached.
    std::vector<Case> cases = {
        {s.seedKeyUrl(), std::string("CLOUD KEY"), "CLOUD KEY", false},
        {s.seedKeyUrl(), std::nullopt, "LOCAL KEY", false},
        {"https://127.0.0.1:1/seed-public", std::nullopt, "LOCAL KEY", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        url = c.url;
        s.setSeedPublicKey(c.served);
        auto before = lines().size();
        EXPECT_EQ(publicKey(), c.expected);
        // The search starts at the length the log had before the call, so a line from an earlier
        // case is not counted again.
        bool logged = lines().find("Failed to get seed public key from cloud.  Using local key.", before) != std::string::npos;
        EXPECT_EQ(logged, c.logged);
    }
    std::filesystem::remove(local);
    // The URL is still the unreachable one of the last case and the local copy is gone, so no
    // source is left and the call must throw.
    EXPECT_THROW(publicKey(), Error);
    url = saved;
}

// Bad replies, a service that never answers or dies mid-way, and redirects that would take a
// credential elsewhere.
TEST_F(CloudClientTest, BadRepliesAndRedirects) {
    auto client = brannock();
    s.addMachine(kGuid, "m");
    auto machine = s.machineUrl(1);
    std::string const path = "/api/v1/machines/1/";
    // An empty code does not mean success: it marks cases that the loop judges by their kind, such
    // as the hang, which must fail, or the redirect to another origin, which ends in a 401.
    struct Case {
        json fault;
        std::optional<std::error_code> code;
    };
    std::vector<Case> cases = {
        {{{"path", path}, {"body", "not json"}}, protoCode(proto::errc::MALFORMED_JSON)},
        {{{"path", path}, {"set", {{"error", "boom"}}}}, protoCode(proto::errc::BAD_PARAMETER)},
        {{{"path", path}, {"status", 503}, {"retry_after", "1"}}, std::nullopt},
        {{{"path", path}, {"encoding", "gzip"}}, std::nullopt},
        {{{"path", path}, {"redirect", "same"}}, std::nullopt},
        {{{"path", path}, {"redirect", "other"}}, std::nullopt},
        {{{"path", path}, {"redirect", "relative"}}, protoCode(proto::errc::BAD_PARAMETER)},
        {{{"path", path}, {"redirect", "plain"}}, protoCode(proto::errc::HTTP_ERROR)},
        {{{"path", path}, {"hang", true}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        s.script(json::array({c.fault}));
        s.clearRequests();
        try {
            auto reply = client.request("/api/v1/machines/1/", json());
            bool hang = c.fault.contains("hang");
            // Reaching this line means the request succeeded, which is allowed only for the cases
            // without a code that do not hang.
            EXPECT_FALSE(c.code || hang);
            // Another origin was asked without the token, and its refusal stands.
            EXPECT_EQ(reply["machine_guid"], kGuid);
        } catch (Error const& e) {
            // The redirect is followed, but the token stays behind, so the other listener refuses
            // the request with 401 and that answer is final.
            if (c.fault.contains("redirect") && c.fault["redirect"] == "other") {
                EXPECT_EQ(e.code(), httpCode(401));
            } else if (c.code) {
                EXPECT_EQ(e.code(), *c.code) << e.what();
            }
            // A reply judged bad carries its own details; every failed exchange names its URL.
            if (!c.fault.contains("set") && !c.fault.contains("body")) {
                // Asks whether the key exists before reading it, so that a missing URL fails the
                // comparison with a message.
                EXPECT_EQ(e.details().map().count("url") ? e.details().at("url") : "", machine) << e.what();
            }
        }
        auto seen = requests();
        ASSERT_FALSE(seen.empty());
        // The main listener must see the right token on every request, and any other listener none
        // at all.
        for (auto const& r : seen) EXPECT_EQ(r.token, r.listener == "https" ? "right" : "none") << r.listener;
        // Two is the most a case may take: the request and one more for a retry or a followed
        // redirect.
        EXPECT_LE(seen.size(), 2u);
    }

    // Posts of the token, the portal's password and the location form are not sent elsewhere.
    auto const& a = s.account();
    // With no path the fault applies to every request. A 307 asks the sender to repeat the same
    // method and body at the new place, which for these calls would hand over a token or a
    // password.
    s.script(json::array({{{"redirect", "other"}, {"status", 307}, {"count", -1}}}));
    s.clearRequests();
    EXPECT_THROW(client.startUpload(machine, "image", 1), Error);
    EXPECT_THROW(halvern().createMachine(UUID(kGuid), "m"), Error);
    EXPECT_THROW(location(s.locationUrl(), a.user, a.password), Error);
    EXPECT_THROW(login(s.url(), a.user, a.password), Error);
    for (auto const& r : requests()) EXPECT_EQ(r.listener, "https");
    // Four calls, four requests: none was repeated and none followed its redirect.
    EXPECT_EQ(requests().size(), 4u);

    // Killed in the middle of an exchange: an error naming the URL.
    s.script(json::array({{{"path", path}, {"hang", true}}}));
    std::thread killer([&] {
        while (requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.kill();
    });
    try {
        client.request("/api/v1/machines/1/", json());
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.details().at("url"), machine);
    }
    killer.join();
    // Looks through the log of the whole test, so the failures above are covered as well: neither
    // the token nor the password may appear in any line.
    EXPECT_EQ(lines().find(a.token), std::string::npos);
    EXPECT_EQ(lines().find(a.password), std::string::npos);
}

// The whole road through the storage combination's seam: the account logs in at the stand-in
// (directly, or after looking up its location), which names a TLS Storage service of the
// test's own; every call on the cloud channel carries the account's token and user.
TEST_F(CloudClientTest, StorageComboReachesTheCloudThroughItsSeam) {
    installComboClients();
    auto keys = s.ca().issue("localhost", {"localhost", "127.0.0.1"});
    TestServerOptions options;
    options.insecure = false;
    options.requireClientCertificate = false;
    options.caPem = s.caPem();
    options.certPem = keys.certPem;
    options.keyPem = keys.keyPem;
    TestStorageServer server(options);
    // This is the address the discovery request will return; the node itself never names the
    // storage server.
    s.setStorageService(server.tlsAddress());

    auto const& a = s.account();
    proto::storage::StorageNode node;
    *node.mutable_node_id() = server.defaultNode();
    auto* account = node.mutable_zorv_cloud();
    account->set_username(a.user);
    account->set_password(a.password);
    account->set_image_password_hash("hash");
    account->set_machine_url(s.machineUrl(1));
    account->set_masq_user("Ops@Example");

    struct Case {
        bool direct;
        std::vector<std::string> paths;
        std::optional<std::string> masq;
    };
    std::vector<Case> cases = {
        {true, {"/api/token-auth/", "/api/v1/storage_service_discovery/"}, "ops@example"},
        // The account's location names no masquerade user.
        {false, {"/location/", "/api/token-auth/", "/api/v1/storage_service_discovery/"}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.direct);
        // The node is used for both rounds, so the URLs of the first must go, or the second would
        // still count as direct.
        account->clear_api_url();
        account->clear_portal_url();
        account->clear_talq_url();
        if (c.direct) {
            account->set_api_url(s.url());
            account->set_portal_url(s.portalUrl());
        } else {
            account->set_talq_url(s.locationUrl());
        }
        s.clearRequests();
        server.clearRequests();
        // Logging in and finding the storage service happen while the combination is built. The
        // requests are therefore read before the first storage call.
        StorageCombo combo(node);
        EXPECT_EQ(combo.address(), server.tlsAddress());
        ASSERT_TRUE(combo.halvern());
        auto seen = requests();
        ASSERT_EQ(seen.size(), c.paths.size());
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, c.paths[i]);

        auto sets = combo.ListRecoverySets();
        ASSERT_TRUE(sets) << sets.error().what();
        auto calls = server.requests();
        ASSERT_FALSE(calls.empty());
        auto const& metadata = calls.back().metadata;
        // Asserted before the entry is dereferenced two lines on, because find() would return
        // end() if there were none.
        ASSERT_EQ(metadata.count("authorization"), 1u);
        EXPECT_EQ(metadata.find("authorization")->second, "Token " + a.token);
        // The masquerade user is lower-cased in the direct round. After a location lookup the key
        // must be absent, not present with an empty value.
        EXPECT_EQ(metadata.count("masq_user"), c.masq ? 1u : 0u);
        if (c.masq && metadata.count("masq_user")) {
            EXPECT_EQ(metadata.find("masq_user")->second, *c.masq);
        }
        // The first round registers the machine and the second finds it again, so both return
        // machine 1.
        EXPECT_EQ(combo.halvern()->createMachine(UUID(kGuid), "m"), s.machineUrl(1));
    }
    // The seam is shared by the process, so the installed clients are taken out again for the
    // tests that follow.
    seam::install({});
}

// A storage node that reports itself as a Google Cloud Storage node gets the provisioning
// service's client through the seam, with the node's API URL and token.
TEST_F(CloudClientTest, GoogleCloudStorageNodeUsesTheProvisioningService) {
    installComboClients();
    TestServerOptions options;
    options.tls = false;
    TestStorageServer server(options);
    auto const& a = s.account();
    TestNodeOptions gcs;
    // Lets the storage node describe itself as a Google Cloud Storage node. The cloud's URL and
    // token are given only here and not in the description passed to StorageCombo, so the client
    // must have them from the node. The lambda refers to locals, which live as long as the server.
    gcs.describe = [&](proto::storagenode::Node& node) {
        node.mutable_gcs()->set_api_url(s.url());
        node.mutable_gcs()->set_api_token(a.token);
    };
    auto gcsNode = server.addNode(gcs);
    proto::storage::StorageNode description;
    *description.mutable_node_id() = gcsNode;
    description.mutable_server()->set_address(server.insecureAddress());
    description.mutable_server()->set_insecure(true);
    s.addMachine(kGuid, "host-9");

    StorageCombo combo(description);
    ASSERT_TRUE(combo.brannock());
    // Building the combination and its client must not contact the provisioning service; the first
    // request comes with createMachine.
    EXPECT_TRUE(requests().empty());
    auto brannock = combo.brannock();
    EXPECT_EQ(brannock->createMachine(UUID(kGuid), "host-9"), s.machineUrl(1));
    auto finish = brannock->startUpload(s.machineUrl(1), "image-1", 4096);
    brannock->finishUpload(finish, secure_string("hash-9"));
    auto uploads = s.state("uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["finished"], true);
    EXPECT_EQ(uploads[0]["image_password_hash"], "hash-9");
    for (auto const& r : requests()) EXPECT_EQ(r.token, "right");
    seam::install({});
}

TEST(CloudRecoveryPoint, PrintsEveryScalar) {
    proto::repository::RecoveryPoint point;
    *point.mutable_id() = UUID("6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01");
    *point.mutable_endpoint_id() = UUID("0b1d5f0e-3a4f-4f0e-8d7f-2c9c1d2e3f40");
    auto* image = point.add_images();
    *image->mutable_id() = UUID("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    // 1 << 20 is 1048576, which the JSON below holds as text because the field is 64 bits wide;
    // blockSize, a narrower field, stays a number.
    image->set_size(1 << 20);
    auto j = toJSON(point);
    EXPECT_EQ(j["id"]["value"], "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01");
    EXPECT_EQ(j["endpointId"]["value"], "0b1d5f0e-3a4f-4f0e-8d7f-2c9c1d2e3f40");
    ASSERT_EQ(j["images"].size(), 1u);
    auto const& i = j["images"][0];
    // Zero values are printed too, 64-bit numbers as text as the protobuf mapping has it.
    json expected = {{"size", "1048576"}, {"generation", "0"}, {"bytesWritten", "0"}, {"lastImageOffset", "0"},
                     {"blockSize", 0},    {"immutable", false}, {"hash", ""},         {"corrupt", false},
                     {"unreadable", false}};
    for (auto const& [name, value] : expected.items()) {
        // Has to be an assertion: i is const, and reading a missing key of a const JSON object is
        // undefined behaviour.
        ASSERT_TRUE(i.contains(name)) << name << " in " << i.dump();
        EXPECT_EQ(i[name], value) << name;
    }
}

TEST(CloudMachineLookup, UnknownIdTypeFailsBeforeAnyRequest) {
    EXPECT_EQ(toString(BrannockClient::RecoveryPointID), "recovery_point_id");
    EXPECT_EQ(toString(BrannockClient::MachineID), "machine_id");
    EXPECT_EQ(toString(BrannockClient::ImageID), "image_id");
    // Nothing listens at this address: a request would fail differently.
    BrannockClient client("https://127.0.0.1:9", "t0k");
    // The cast makes a value that none of the three named kinds has. Here the failure is thrown
    // and not returned as a value, since it is a mistake of the caller and not an answer of the
    // service.
    try {
        (void)client.machineURL(UUID::random(), static_cast<BrannockClient::IDType>(3));
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown ID type");
    }
}
