// The control tool's output forms, storage-node specifications and monitor screens, in
// process: one table of cases per function.

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/commonname/commonname.h"
#include "client/convert/convertclient.h"
#include "client/format/format.h"
#include "client/monitor/monitorscreen.h"
#include "job.pb.h"
#include "storage.pb.h"

namespace {

using json = nlohmann::json;

// Sets the three global output switches for one scope. The destructor sets them all to false
// instead of restoring earlier values, so these objects must not be nested.
struct Switches {
    Switches(bool bytes, bool ids, bool times) {
        mirrowctl::longBytes = bytes;
        mirrowctl::longID = ids;
        mirrowctl::longTimes = times;
    }
    ~Switches() { mirrowctl::longBytes = mirrowctl::longID = mirrowctl::longTimes = false; }
};

// In the short form the unit is chosen before rounding: 1048575 is just under 1 MiB, so it stays
// in KiB and rounds to 1024KiB. Halves go up, as 1536 (1.5 KiB) gives 2KiB and 2621440 (2.5 MiB)
// gives 3MiB. Negative counts are not scaled. The long form groups digits by commas and drops the
// B but keeps the suffix.
TEST(MirrowctlFormat, BytesShortAndLong) {
    struct Case {
        std::int64_t count;
        std::string suffix;
        bool longForm;
        std::string expected;
    };
    std::vector<Case> const cases{
        {0, "", false, "0B"},          {1023, "", false, "1023B"},    {1024, "", false, "1KiB"},
        {1536, "", false, "2KiB"},     {2621440, "", false, "3MiB"},  {1048575, "", false, "1024KiB"},
        {1048576, "", false, "1MiB"},  {1048576, "/s", false, "1MiB/s"}, {12582912, "/s", false, "12MiB/s"},
        {-5000000, "", false, "-5000000B"}, {0, "", true, "0"},     {999, "", true, "999"},
        {1000, "", true, "1,000"},     {1234567, "", true, "1,234,567"}, {-123456, "", true, "-123,456"},
        {0, "/s", true, "0/s"},
    };
    for (auto const& c : cases) {
        Switches s(c.longForm, false, false);
        EXPECT_EQ(mirrowctl::bytes_int64(c.count, c.suffix), c.expected) << c.count << " long=" << c.longForm;
    }
}

TEST(MirrowctlFormat, TimesWithinADayLoseTheDate) {
    // Read once and used for all relative cases. Three hours back and 23 hours ahead both leave at
    // least an hour before the one-day limit, so a slow run does not change the form.
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    auto at = [](std::int64_t seconds, int nanos = 0) {
        google::protobuf::Timestamp t;
        t.set_seconds(seconds);
        t.set_nanos(nanos);
        return t;
    };
    // Zero seconds counts as no time at all and gives empty text, not 1970.
    EXPECT_EQ(mirrowctl::time(at(0)), "");
    auto const threeHoursAgo = mirrowctl::time(at(now - 3 * 3600));
    // Nine characters are HH:MM:SS and the Z. Only the length and the last character are checked,
    // since the digits depend on when the test runs.
    EXPECT_EQ(threeHoursAgo.size(), 9u) << threeHoursAgo;
    EXPECT_EQ(threeHoursAgo.back(), 'Z');
    // The window reaches into the future as well as the past.
    EXPECT_EQ(mirrowctl::time(at(now + 23 * 3600)).size(), 9u);
    EXPECT_EQ(mirrowctl::time(at(1614834367)), "2021-03-04T05:06:07Z");
    EXPECT_EQ(mirrowctl::time(at(1614834367, 500000000)), "2021-03-04T05:06:07Z");
    {
        Switches s(false, false, true);
        EXPECT_EQ(mirrowctl::time(at(1614834367, 500000000)), "2021-03-04T05:06:07.500Z");
        auto const recent = mirrowctl::time(at(now - 60, 500000000));
        EXPECT_EQ(recent.substr(recent.size() - 5), ".500Z") << recent;
        // Long times add the milliseconds but do not bring back the date of a recent time: 9
        // characters plus the 4 of ".500" make 13.
        EXPECT_EQ(recent.size(), 13u);
    }
}

TEST(MirrowctlFormat, IdsAndTables) {
    zorv::UUID const uuid("1a2b3c4d-0000-4000-8000-000000000001");
    EXPECT_EQ(mirrowctl::id(uuid), "1a2b3c4d");
    EXPECT_EQ(mirrowctl::id(json{{"value", "ABC"}}), "ABC");
    // A value that is present but not a string throws, unlike a missing value, which gives empty
    // text.
    EXPECT_THROW(mirrowctl::id(json{{"value", 5}}), json::type_error);
    {
        Switches s(false, true, false);
        EXPECT_EQ(mirrowctl::id(uuid), "1a2b3c4d-0000-4000-8000-000000000001");
    }
    testing::internal::CaptureStdout();
    // Cells are right-aligned to the widest of their column, with one space before each: "ID" gets
    // 6 spaces to match the 8 characters of "1a2b3c4d", plus the separator. The row with one cell
    // ends there without padding, and the empty table prints nothing.
    mirrowctl::printTable({{"ID", "STATE"}, {"1a2b3c4d", "RUNNING"}, {"x"}});
    mirrowctl::printTable({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "       ID   STATE\n 1a2b3c4d RUNNING\n        x\n");
}

TEST(MirrowctlFormat, CurrentPhaseNamesTheLatestPhase) {
    zorv::proto::job::Job none;
    EXPECT_EQ(mirrowctl::currentPhase(none), "-");
    zorv::proto::job::Job backup;
    // Calling the mutable accessor is enough to mark which phase this is; no field needs a value.
    backup.mutable_backup()->add_phases()->mutable_startup();
    backup.mutable_backup()->add_phases()->mutable_copy()->set_throughput(5);
    backup.mutable_backup()->add_phases()->mutable_create_recovery_point();
    // The last phase added wins, and its field name create_recovery_point is shown in camel case.
    EXPECT_EQ(mirrowctl::currentPhase(backup), "createRecoveryPoint");
    zorv::proto::job::Job retention;
    retention.mutable_retention()->add_phases()->mutable_delete_recovery_points();
    EXPECT_EQ(mirrowctl::currentPhase(retention), "deleteRecoveryPoints");
}

TEST(MirrowctlFormat, VfsTargets) {
    using T = zorv::proto::vfs::Target;
    T zbk;
    zbk.mutable_zbk()->add_paths("a");
    zbk.mutable_zbk()->add_paths("b");
    T chain;
    chain.mutable_chain()->add_targets()->set_file("f");
    chain.mutable_chain()->add_targets()->mutable_qcow()->set_path("q");
    T emptyChain;
    // Selects the chain kind while adding no targets, which must print empty brackets and not the
    // unknown text.
    emptyChain.mutable_chain();
    T gcs;
    gcs.mutable_gcs()->set_bucket("bk");
    T rbd;
    rbd.mutable_rbd()->set_cluster("c");
    rbd.mutable_rbd()->set_image("i");
    // A chain prints its members by the same rules, joined by commas. Unset parts keep their
    // labels: the rbd target shows "pool:" with nothing after it, and an unset gcs image id shows
    // as eight zeros.
    std::vector<std::pair<T, std::string>> const cases{
        {zbk, "ZBK:a,b"},
        {chain, "chain:[File:f,qCow:q]"},
        {emptyChain, "chain:[]"},
        {gcs, "GCS: bucket:bk image:00000000"},
        {rbd, "RBD: cluster:c pool: configpath: user: keyring_path: image:i snapshot:"},
        {T(), "UNKNOWN TARGET"},
    };
    for (auto const& [target, text] : cases) EXPECT_EQ(mirrowctl::vfsTarget(target), text);
}

TEST(MirrowctlSpec, ParsesAndBuildsNodes) {
    std::string const node = "11111111-2222-4333-8444-555555555555";
    std::string const snid = "66666666-7777-4888-8999-000000000000";
    struct Case {
        std::string text;
        std::string error;
    };
    // The word for the cloud is matched by case, so "Cloud" is read as a node id and fails as one.
    // A trailing comma counts as a fifth, empty field, which is why the fourth case is refused for
    // its number of arguments.
    std::vector<Case> const bad{
        {"Cloud", "Bad UUID"},
        {"," + node, "Bad UUID"},
        {node + ",a,b," + snid + ",x", "Invalid number of arguments for storage node spec"},
        {node + ",a,b," + snid + ",", "Invalid number of arguments for storage node spec"},
        {node + ",a,b,nope", "Bad UUID"},
    };
    for (auto const& c : bad) {
        try {
            mirrowctl::StorageNodeSpec spec(c.text);
            // Reached only if the constructor did not throw. An exception of another type is not
            // caught here and fails the test too.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
    mirrowctl::StorageNodeSpec cloud("cloud");
    EXPECT_TRUE(cloud.cloud);
    EXPECT_FALSE(cloud.protoNode().has_node_id());
    EXPECT_TRUE(cloud.protoNode().has_zorv_cloud());

    // A name with a digits-and-hyphens id after the at sign gives the service node id.
    std::string const numeric = "12345678-1234-1234-1234-123456789012";
    // The empty second field is replaced by the default address, localhost:40051.
    auto named = mirrowctl::StorageNodeSpec(node + ",,backend@" + numeric).protoNode();
    EXPECT_EQ(named.server().address(), "localhost:40051");
    EXPECT_EQ(named.server().target_name_override(), "backend@" + numeric);
    EXPECT_EQ(zorv::to_string(zorv::UUID(named.server().service_node_id())), numeric);
    EXPECT_EQ(zorv::to_string(zorv::UUID(named.node_id())), node);

    // With a fourth field the service node id is taken from there, so the name needs no id of its
    // own.
    auto four = mirrowctl::StorageNodeSpec(node + ",host:1,name," + snid).protoNode();
    EXPECT_EQ(four.server().address(), "host:1");
    EXPECT_EQ(zorv::to_string(zorv::UUID(four.server().service_node_id())), snid);
    // The last digit becomes "a": still a well-formed UUID, but no longer digits and hyphens only,
    // so no service node id is derived from the name.
    auto hex = mirrowctl::StorageNodeSpec(node + ",,backend@" + snid.substr(0, 35) + "a").protoNode();
    EXPECT_FALSE(hex.server().has_service_node_id());
}

TEST(MirrowctlSpec, AgentCommonNamesOnly) {
    EXPECT_TRUE(zorv::isAgentCommonName("backend@66666666-7777-4888-8999-000000000000"));
    // Each name breaks one part of the form: no id, no at sign, a longer word before the at sign,
    // a character that is not hexadecimal, another word before the at sign.
    for (auto const* name : {"backend@", "evil", "backendx@66666666-7777-4888-8999-000000000000",
                             "backend@66666666-7777-4888-8999-000000000000x", "director@66666666-7777-4888-8999-000000000000"})
        EXPECT_FALSE(zorv::isAgentCommonName(name)) << name;
}

TEST(MirrowctlSpec, Debase64AndPasswordHash) {
    json point{{"attributes", {{"attributes", {{"machine_name", "aG9zdA=="}}}}},
               {"images", json::array({json{{"attributes", {{"attributes", {{"k", "dg=="}}}}}}})}};
    // Decodes in place, both in the point's own nested attributes and in those of each image.
    mirrowctl::debase64(point);
    EXPECT_EQ(point["attributes"]["attributes"]["machine_name"], "host");
    EXPECT_EQ(point["images"][0]["attributes"]["attributes"]["k"], "v");
    // Attributes that are not an object are left as they are, without an exception.
    json odd{{"attributes", "x"}};
    mirrowctl::debase64(odd);
    EXPECT_EQ(odd, (json{{"attributes", "x"}}));

    auto const a = mirrowctl::django_pbkdf2_sha256_hash("secret");
    auto const b = mirrowctl::django_pbkdf2_sha256_hash("secret");
    // The prefix takes 20 characters, the salt 12 (positions 20 to 31), the separator 1 at
    // position 32, and the base64 of a 32-byte SHA-256 result 44: 77 in all.
    EXPECT_EQ(a.size(), 77u);
    EXPECT_EQ(a.rfind("pbkdf2_sha256$10000$", 0), 0u);
    EXPECT_EQ(a[32], '$');
    // The salt is drawn anew for each call, so equal passwords give different texts.
    EXPECT_NE(a, b);
}

// Returns the last table the builder handed to its sink, or an empty one if it handed over none.
// The sink refers to a local, so the builder must call it before returning.
mirrowctl::Table screen(void (*builder)(json const&, zorv::monitor::Sink const&), json const& sample) {
    mirrowctl::Table result;
    builder(sample, [&](mirrowctl::Table const& t) { result = t; });
    return result;
}

TEST(MirrowctlMonitor, QueueRows) {
    EXPECT_EQ(screen(zorv::monitor::monitorQueues, json::object()), (mirrowctl::Table{{"QUEUE", "STARTED", "SIZE"}}));
    // The rows follow the builder's order for the named queues, not the JSON's: VMware comes
    // before Hyper-V although its key sorts later. Replication nodes come sorted by name. A queue
    // without counters shows -1, while a replication node's size is the count of its active
    // endpoints, 0 when they are missing.
    json sample{{"vmware_backup_provider", {{"start_count", 3.0}, {"queue_size", 1.0}}},
                {"hyperv_backup_provider", json::object()},
                {"replication_provider", {{"nodeB", {{"start_count", 2.0}}},
                                          {"nodeA", {{"start_count", 1.0}, {"active_endpoints", {"e1", "e2"}}}}}}};
    EXPECT_EQ(screen(zorv::monitor::monitorQueues, sample),
              (mirrowctl::Table{{"QUEUE", "STARTED", "SIZE"},
                                {"VMware Backup", "3", "1"},
                                {"Hyper-V Backup", "-1", "-1"},
                                {"Replication Node nodeA", "1", "2"},
                                {"Replication Node nodeB", "2", "0"}}));
}

TEST(MirrowctlMonitor, StorageRowsSurviveMissingParts) {
    mirrowctl::Table const heading{{"STORAGE_NODE / IMAGE ID", "CURRENT", "OFFSET", "LENGTH", ""}};
    // An agent without storage, and one whose stream maps are missing.
    EXPECT_EQ(screen(zorv::monitor::monitorStorage, json::object()), heading);
    EXPECT_EQ(screen(zorv::monitor::monitorStorage, json{{"storage_service", json::object()}}), heading);
    // Numbers come both as JSON numbers and as strings, and both must be read. The streams w1, w2
    // and w3 each lack more or other parts than r1 does.
    json sample{{"storage_service",
                 {{"read_streams",
                   {{"r1", {{"request", {{"nodeId", {{"value", "aaaaaaaa-1"}}},
                                         {"imageId", {{"value", "iiiiiiii-1"}}},
                                         {"offset", "1024"},
                                         {"length", 2048.0}}},
                            {"current", 1536.0}}}}},
                  {"write_streams",
                   {{"w1", {{"request", {{"nodeId", {{"value", "aaaaaaaa-1"}}}, {"imageId", {{"value", "jjjjjjjj-1"}}}}},
                            {"current", 0.0}}},
                    {"w2", {{"request", {{"nodeId", {{"value", "bbbbbbbb-1"}}},
                                         {"imageId", {{"value", "kkkkkkkk-1"}}},
                                         {"flags", 2.0}}}}},
                    {"w3", json::object()}}}}}};
    // Streams are grouped by node, reads and writes together, under a row holding only the node's
    // short id. The empty w3 has an empty node id, which sorts first. Missing offsets and lengths
    // stay blank, but a missing current shows 0B. The flags value of 2 in w2 adds the D after W,
    // and 1536 rounds up to 2KiB.
    EXPECT_EQ(screen(zorv::monitor::monitorStorage, sample),
              (mirrowctl::Table{heading[0],
                                {"  ", "", "", "", ""},
                                {"  ", "0B", "", "", "W"},
                                {"aaaaaaaa  ", "", "", "", ""},
                                {"  iiiiiiii", "2KiB", "1KiB", "2KiB", "R"},
                                {"  jjjjjjjj", "0B", "", "", "W"},
                                {"bbbbbbbb  ", "", "", "", ""},
                                {"  kkkkkkkk", "0B", "", "", "WD"}}));
    // Text that is not a number is an error here, whereas "1024" above is converted.
    EXPECT_THROW(zorv::monitor::bytes(json("x"), ""), std::invalid_argument);
}

// The agent prints an empty UUID as {} and records a Read before checking it: such a stream
// shows an empty image id instead of ending the monitor.
TEST(MirrowctlMonitor, AnEmptyIdShowsAsEmptyText) {
    EXPECT_EQ(mirrowctl::id(json::object()), "");
    EXPECT_EQ(mirrowctl::id(json{{"other", "x"}}), "");
    {
        // The long form has to accept the missing value as well, as it does not go through the
        // shortening to eight characters.
        Switches s(false, true, false);
        EXPECT_EQ(mirrowctl::id(json::object()), "");
    }
    json sample{{"storage_service",
                 {{"read_streams",
                   {{"r1", {{"request", {{"nodeId", {{"value", "aaaaaaaa-1"}}},
                                         {"imageId", json::object()},
                                         {"offset", "0"},
                                         {"length", "4096"}}},
                            {"current", 0.0}}}}},
                  {"write_streams",
                   {{"w1", {{"request", {{"nodeId", json::object()}, {"imageId", json::object()}}}}}}}}}};
    // An offset that is present as "0" prints 0B, while w1, which has none, leaves the cell blank.
    // The empty image id leaves only the indent in r1's first cell, and its other columns are
    // filled as usual.
    EXPECT_EQ(screen(zorv::monitor::monitorStorage, sample),
              (mirrowctl::Table{{"STORAGE_NODE / IMAGE ID", "CURRENT", "OFFSET", "LENGTH", ""},
                                {"  ", "", "", "", ""},
                                {"  ", "0B", "", "", "W"},
                                {"aaaaaaaa  ", "", "", "", ""},
                                {"  ", "0B", "0B", "4KiB", "R"}}));
}

} // namespace
