// mirrowctl's commands against an agent of the test's own on loopback, with canned replies:
// what reaches the services, what the tool prints and how it ends.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/mirrowctl/ctlprocess.h"
#include "backup.grpc.pb.h"
#include "common/closedport.h"
#include "common/grpcpeer.h"
#include "consolidate.grpc.pb.h"
#include "convert.grpc.pb.h"
#include "errors.pb.h"
#include "machine.grpc.pb.h"
#include "maintenance.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "os/errors/error.h"
#include "replication.grpc.pb.h"
#include "repository.grpc.pb.h"
#include "restore.grpc.pb.h"
#include "retention.grpc.pb.h"
#include "storagenode.grpc.pb.h"
#include "tempdir.h"

// The older request kinds are deprecated in the schema, yet still what the tool sends.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace zorv::test;
namespace proto = zorv::proto;

// These ids differ in their first eight digits, which is the part a table prints by default. The
// names fit the cancel tests; elsewhere the same values serve as endpoint, image or recovery point
// ids, so a name says nothing about the kind of object in those tests.
std::string const kRestoreJob = "22222222-0000-4000-8000-000000000002";
std::string const kBackupJob = "11111111-0000-4000-8000-000000000001";
std::string const kUnknownJob = "33333333-0000-4000-8000-000000000003";
std::string const kNode = "44444444-0000-4000-8000-000000000004";

// Builds the refusal as a zorv::Error and lets the return convert it to a grpc::Status, so the
// service's own error code travels with it. The cancel tests rely on that code: it makes the tool
// ask the next service instead of stopping.
grpc::Status notFound() {
    return zorv::Error(proto::make_error_code(proto::errors::JOB_NOT_FOUND), "no such job");
}

// Makes the smallest job the tests need, with an id and the state RUNNING. Phases, endpoint and
// times stay unset, so a table built from it shows how the tool prints absent values. Callers add
// what they need afterwards.
proto::job::Job job(std::string const& id) {
    proto::job::Job j;
    j.mutable_id()->set_value(id);
    j.set_state(proto::job::Job::RUNNING);
    return j;
}

// Cancel answers with the job when the service knows it, else JOB_NOT_FOUND.
#define CANCEL_KNOWING(known)                                                                      \
    grpc::Status Cancel(grpc::ServerContext* context, CancelRequest const* request, CancelResponse* out) \
        override {                                                                                 \
        auto status = recorder.answer(context, "Cancel", *request);                                \
        if (!status.ok()) return status;                                                           \
        if (request->id().value() != (known)) return notFound();                                    \
        *out->mutable_job() = job(known);                                                          \
        return grpc::Status::OK;                                                                   \
    }

// The two aliases are needed by CANCEL_KNOWING, which names its request and reply types without a
// namespace. That macro records the request before it compares the id, so a call for an unknown
// job counts in the recorder too, and a failure set on the recorder takes precedence over the
// comparison.
struct Backup : proto::backup::Backup::Service {
    using CancelRequest = proto::backup::CancelRequest;
    using CancelResponse = proto::backup::CancelResponse;
    Recorder recorder;
    proto::backup::ListResponse listed;
    proto::backup::StartResponse started;
    ZORV_RECORDED_UNARY(List, proto::backup::ListRequest, proto::backup::ListResponse, listed)
    ZORV_RECORDED_UNARY(Start, proto::backup::StartRequest, proto::backup::StartResponse, started)
    CANCEL_KNOWING(kBackupJob)
};
// Offers two ways to start a replication: Start, a recorded single call, and Replicate, a stream
// that bypasses the recorder. A test that inspects the request must therefore make the tool use
// Start. Cancel knows none of the ids the tests pass, so it records them and answers
// JOB_NOT_FOUND.
struct Replication : proto::replication::Replication::Service {
    using CancelRequest = proto::replication::CancelRequest;
    using CancelResponse = proto::replication::CancelResponse;
    Recorder recorder;
    proto::replication::ListResponse listed;
    proto::replication::StartResponse started;
    ZORV_RECORDED_UNARY(List, proto::replication::ListRequest, proto::replication::ListResponse, listed)
    ZORV_RECORDED_UNARY(Start, proto::replication::StartRequest, proto::replication::StartResponse, started)
    CANCEL_KNOWING(std::string())
    // Two updates per endpoint; the endpoint kFailing ends its stream with an error.
    grpc::Status Replicate(grpc::ServerContext*, proto::replication::StartRequest const* request,
                           grpc::ServerWriter<proto::job::Job>* writer) override {
        // The job id repeats the endpoint id of the request, so a printed line can be traced to
        // the endpoint it came from. The update's own text goes into the endpoint id of the
        // replication part, which is how the test tells the first line from the second.
        for (auto const* state : {"first", "second"}) {
            auto update = job(request->endpoint_id().value());
            update.mutable_replication()->mutable_endpoint_id()->set_value(state);
            writer->Write(update);
        }
        // The error comes after both updates were written, so a failing endpoint still yields two
        // lines of output before the tool learns of it. Returning earlier would change the line
        // count that the waiting test expects.
        if (request->endpoint_id().value() == failing) return grpc::Status(grpc::StatusCode::ABORTED, "stream broke");
        return grpc::Status::OK;
    }
    // Endpoint id whose stream is to break. A test sets it before it runs the tool, since
    // Replicate compares it with the request when the stream ends.
    std::string failing;
};
// Does not override List, so the generated base class answers that call with UNIMPLEMENTED even
// when the service is registered. The same holds for Retention and Maintenance. Cancel succeeds
// for kRestoreJob alone, which makes this the service where the first cancel test ends its search.
struct Restore : proto::restore::Restore::Service {
    using CancelRequest = proto::restore::CancelRequest;
    using CancelResponse = proto::restore::CancelResponse;
    Recorder recorder;
    proto::restore::StartResponse started;
    ZORV_RECORDED_UNARY(Start, proto::restore::StartRequest, proto::restore::StartResponse, started)
    CANCEL_KNOWING(kRestoreJob)
};
// Takes part in the tests as a stop on the way of a cancel: it knows none of the ids they pass,
// and the number of calls in its recorder shows whether the search got this far.
struct Retention : proto::retention::Retention::Service {
    using CancelRequest = proto::retention::CancelRequest;
    using CancelResponse = proto::retention::CancelResponse;
    Recorder recorder;
    CANCEL_KNOWING(std::string())
};
struct Maintenance : proto::maintenance::Maintenance::Service {
    using CancelRequest = proto::maintenance::CancelRequest;
    using CancelResponse = proto::maintenance::CancelResponse;
    Recorder recorder;
    CANCEL_KNOWING(std::string())
};
// Its List reply can hold jobs, and its Cancel refuses the ids the tests pass. It is thus both the
// one filled table of the partial agent and the lone service of the agent that serves nothing
// else.
struct Consolidate : proto::consolidate::Consolidate::Service {
    using CancelRequest = proto::consolidate::CancelRequest;
    using CancelResponse = proto::consolidate::CancelResponse;
    Recorder recorder;
    proto::consolidate::ListResponse listed;
    ZORV_RECORDED_UNARY(List, proto::consolidate::ListRequest, proto::consolidate::ListResponse, listed)
    CANCEL_KNOWING(std::string())
};
struct Convert : proto::convert::Convert::Service {
    Recorder recorder;
    proto::convert::ListResponse listed;
    ZORV_RECORDED_UNARY(List, proto::convert::ListRequest, proto::convert::ListResponse, listed)
};
// The replies are plain members that a test may edit between two runs, as the storage listing does
// to turn a node from served to failed. Requests are read back through the recorder, so a test
// checks what arrived and not just what was printed.
struct StorageNodes : proto::storagenode::StorageNode::Service {
    Recorder recorder;
    proto::storagenode::ListResponse listed;
    proto::storagenode::CreateResponse created;
    proto::storagenode::UpdateResponse updated;
    ZORV_RECORDED_UNARY(List, proto::storagenode::ListRequest, proto::storagenode::ListResponse, listed)
    ZORV_RECORDED_UNARY(Create, proto::storagenode::CreateRequest, proto::storagenode::CreateResponse, created)
    ZORV_RECORDED_UNARY(Update, proto::storagenode::UpdateRequest, proto::storagenode::UpdateResponse, updated)
};
// The reply is left empty because the test that inspects a set makes this call fail through the
// recorder.
struct Repository : proto::repository::Repository::Service {
    Recorder recorder;
    proto::repository::InspectSetResponse inspected;
    ZORV_RECORDED_UNARY(InspectSet, proto::repository::InspectSetRequest, proto::repository::InspectSetResponse,
                        inspected)
};
struct Machine : proto::machine::Machine::Service {
    Recorder recorder;
    proto::machine::SetConfigResponse configured;
    ZORV_RECORDED_UNARY(SetConfig, proto::machine::SetConfigRequest, proto::machine::SetConfigResponse, configured)
};
// Streams exactly as many samples as the request's limit, numbered from 0, then ends the stream
// itself with OK. A limit of 2 gives the values 0 and 1; a limit of 0 or less sends nothing and
// still succeeds.
struct Monitor : proto::monitor::Monitor::Service {
    grpc::Status Start(grpc::ServerContext*, proto::monitor::StartRequest const* request,
                       grpc::ServerWriter<proto::monitor::StartResponse>* writer) override {
        for (std::int64_t i = 0; i < request->limit(); ++i) {
            proto::monitor::StartResponse response;
            (*response.mutable_data()->mutable_fields())["sample"].set_number_value(static_cast<double>(i));
            writer->Write(response);
        }
        return grpc::Status::OK;
    }
};

// Runs the built tool against servers on loopback and compares exit status, standard output and
// standard error. Google Test makes a new fixture object for each test, so the recorders start
// empty and the call counts below hold for one test, but they add up over the runs inside it.
class MirrowctlCommands : public testing::Test {
protected:
    // Registers the complete set of services with one agent. The server keeps raw pointers to the
    // members, and tests that need a smaller agent register some of the same objects with a second
    // server, so both servers then share recorders and replies.
    void SetUp() override {
        full = std::make_unique<LoopbackServer>(std::vector<grpc::Service*>{
            &backupService, &replication, &restore, &retention, &maintenance, &consolidate, &convert, &nodes,
            &repository, &machine, &monitorService});
    }
    // Runs the tool against the given server, or against the full agent when none is given. A
    // server that has been stopped may be passed as well: its port is still used for the address,
    // which is how the unreachable case is made.
    CtlResult ctl(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> const& env = {},
                  std::string const& input = {}, LoopbackServer* server = nullptr) {
        // The address goes in front because it is a global option and has to stand before the
        // command word. The vector is taken by value, so this insertion does not reach the
        // caller's list.
        args.insert(args.begin(), {"-a", "127.0.0.1:" + std::to_string((server ? server : full.get())->port())});
        return runCtl(dir.path(), args, env, input);
    }

    // Working area of a run. The tool's mutable root is the folder root below it, as the test that
    // writes root/common/common.env there shows, so settings placed by one test vanish with its
    // directory and do not reach another.
    TempDir dir;
    Backup backupService;
    Replication replication;
    Restore restore;
    Retention retention;
    Maintenance maintenance;
    Consolidate consolidate;
    Convert convert;
    StorageNodes nodes;
    Repository repository;
    Machine machine;
    Monitor monitorService;
    // Declared last so that it is destroyed first: the server must stop before the service objects
    // above it go away, as a call still being served would otherwise touch a dead object.
    std::unique_ptr<LoopbackServer> full;
};

// Uses runCtl without an address, since help and parsing must settle these runs before an agent
// matters. Note that query and inspect without a further word end with status 0, while list
// without one is an error.
TEST_F(MirrowctlCommands, HelpAndParseErrors) {
    auto help = runCtl(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Control the Pellqyre Agent"), std::string::npos);
    EXPECT_NE(help.out.find("'qa' for http://"), std::string::npos);
    // Each listing's line as a reader looks it up.
    auto listHelp = runCtl(dir.path(), {"list", "--help"});
    EXPECT_EQ(listHelp.status, 0) << listHelp.err;
    for (auto const* line : {"List running maintenance jobs", "List running consolidation jobs", "List cloud machines\n"})
        EXPECT_NE(listHelp.out.find(line), std::string::npos) << line << "\n" << listHelp.out;
    // For a rejected command line just a status other than 0 is required, so the table stays valid
    // if the parser's own codes change. The next test pins the exact codes and texts.
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    std::vector<Case> const cases{
        {{}, false},
        {{"list"}, false},
        {{"create", "storage", "-n", "x"}, false},
        {{"query"}, true},
        {{"inspect"}, true},
        {{"list", "jobs", "-b"}, false},
        {{"set", "log", "verbose"}, false},
        {{"cancel", "not-a-uuid"}, false},
        {{"backup", "-d", "Cloud"}, false},
    };
    for (auto const& c : cases) {
        auto r = runCtl(dir.path(), c.args);
        if (c.ok) EXPECT_EQ(r.status, 0) << c.args.size() << r.err;
        else EXPECT_NE(r.status, 0) << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_TRUE(machine.recorder.calls().empty());
}

// A word where a subcommand goes that is none is named, with the words taken there; a missing
// subcommand (or an option in its place) keeps CLI11's line. Nothing is called.
TEST_F(MirrowctlCommands, AnUnknownSubcommandIsNamed) {
    // The parser puts this line after its error text, so each exact comparison below adds it to
    // the expected message.
    std::string const again = "Run with --help for more information.\n";
    // An empty err does not mean that nothing is printed. It marks the case whose message is
    // compared by its beginning only, in the branch at the end of the loop.
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // The status tells the two failures apart: 109 for a word that is no subcommand, 106 for none
    // at all. An option in that place counts as none, so list -i gets the same line as list. The
    // leading -i of the first case shows that a global switch does not hide the wrong word after
    // it.
    std::vector<Case> const cases{
        {{"-i", "lsit", "storage"},
         "Unknown subcommand 'lsit'; give one of: list, query, cancel, backup, replicate, inspect, create, update, "
         "monitor, set, delete, restore, cloud, refresh\n",
         109},
        {{"list", "stroage"},
         "Unknown subcommand 'stroage' of list; give one of: backup, replication, restore, retention, maintenance, "
         "consolidate, convert, jobs, storage, points, sets, machines, machineurls\n",
         109},
        {{"create", "storage", "-n", "x", "smbb"}, "", 109},
        {{}, "A subcommand is required\n", 106},
        {{"list"}, "A subcommand is required\n", 106},
        {{"list", "-i"}, "A subcommand is required\n", 106},
    };
    for (auto const& c : cases) {
        std::string joined;
        for (auto const& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match nowhere but at the start, so a result of 0 means that
        // the text begins with this prefix. The list of storage types may grow at its end without
        // breaking the test.
        if (!c.err.empty()) EXPECT_EQ(r.err, c.err + again);
        else EXPECT_EQ(r.err.rfind("Unknown subcommand 'smbb' of storage; give one of: smb, nfs, local, gcs, directory", 0), 0u) << r.err;
    }
    EXPECT_TRUE(nodes.recorder.calls().empty());
    EXPECT_TRUE(machine.recorder.calls().empty());
}

TEST_F(MirrowctlCommands, JobTablesAndGlobalSwitches) {
    auto& b = *backupService.listed.add_jobs();
    // b refers to the job inside the canned reply, and this assignment replaces the whole message.
    // The phases must therefore be added after it, or they would be lost.
    b = job(kBackupJob);
    auto* copy = b.mutable_backup()->add_phases()->mutable_copy();
    // 12582912 is 12 * 1024 * 1024, hence the 12MiB/s expected below. The processed bytes exceed
    // the total on purpose of the check: 150 of 100 must be printed as 150 and not cut down to the
    // total.
    copy->set_throughput(12582912);
    copy->set_bytes_processed(150);
    copy->set_total_bytes(100);
    // A second phase without figures follows the copy. The table has to name cleanup and still
    // show the copy's speed and byte count, so figures are not taken from the last phase alone.
    b.mutable_backup()->add_phases()->mutable_cleanup();
    auto r = ctl({"list", "backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ID"), std::string::npos);
    EXPECT_NE(r.out.find("11111111"), std::string::npos);
    EXPECT_NE(r.out.find("RUNNING"), std::string::npos);
    EXPECT_NE(r.out.find("cleanup"), std::string::npos);
    EXPECT_NE(r.out.find("12MiB/s"), std::string::npos);
    EXPECT_NE(r.out.find(" 150 "), std::string::npos) << r.out;
    // The global switch before the command word takes effect.
    auto longer = runCtl(dir.path(), {"-a", "127.0.0.1:" + std::to_string(full->port()), "-b", "-i", "list", "backup"});
    ASSERT_EQ(longer.status, 0) << longer.err;
    // With both switches the same job shows its speed as an exact byte count, 12,582,912/s in
    // place of 12MiB/s, and its complete id in place of the first eight digits.
    EXPECT_NE(longer.out.find("12,582,912/s"), std::string::npos) << longer.out;
    EXPECT_NE(longer.out.find(kBackupJob), std::string::npos);
}

TEST_F(MirrowctlCommands, ListJobsAgainstAPartialAgent) {
    // The job has neither phase nor endpoint nor times. Its row below shows how each gap is
    // printed: blanks for queue and start, a dash for the phase and eight zeros for the endpoint.
    consolidate.listed.add_jobs()->CopyFrom(job(kUnknownJob));
    // Three services are registered: one with a job and two without. For the others gRPC answers
    // UNIMPLEMENTED, which the listing must report as a line of its own and not as a failure of
    // the command.
    LoopbackServer partial({&replication, &consolidate, &convert});
    auto r = ctl({"list", "jobs"}, {}, {}, &partial);
    ASSERT_EQ(r.status, 0) << r.err;
    // This header and the one for conversions are expected to be absent: a service without jobs
    // gets the word none and no empty table.
    std::string const replicationHeader =
        " ID QUEUE START STATE PHASE SPEED PROCESSED TOTAL PERCENT ETA MACHINE RECOVERY_POINT DESTINATION\n";
    // Columns are right-aligned and as wide as their widest cell, with one space in front. The id
    // takes eight characters, so ID has 1 + 6 blanks before it; RUNNING has seven, so STATE is
    // moved by two more than the separator.
    std::string const consolidateHeader = "       ID QUEUE START   STATE PHASE ENDPOINT\n";
    std::string const consolidateRow = " 33333333             RUNNING     - 00000000\n";
    std::string const convertHeader = " OFFSET CURRENT LENGTH TOTAL POINT ENDPOINT SOURCE DESTINATION\n";
    // Each service named: a table where jobs run, one line where none do or the agent serves
    // no such service.
    EXPECT_EQ(r.out, "Backup jobs: not served by this agent\n"
                     "Replication jobs: none\n"
                     "Restore jobs: not served by this agent\n"
                     "Retention jobs: not served by this agent\n"
                     "Maintenance jobs: not served by this agent\n"
                     "Consolidate jobs:\n" +
                         consolidateHeader + consolidateRow +
                         "\n"
                         "Convert jobs: none\n");
    EXPECT_EQ(r.out.find(replicationHeader), std::string::npos);
    EXPECT_EQ(r.out.find(convertHeader), std::string::npos);
    // An unreachable agent: nothing printed, the channel's error reported, non-zero.
    partial.stop();
    auto down = ctl({"list", "jobs"}, {}, {}, &partial);
    EXPECT_EQ(down.out, "");
    // An exit status keeps eight bits, so the error code is reduced: 11014 - 43 * 256 = 6. The
    // code's name in standard error is what identifies the failure in full.
    EXPECT_EQ(down.status, 11014 % 256);
    EXPECT_NE(down.err.find("GRPC_UNAVAILABLE"), std::string::npos);
}

TEST_F(MirrowctlCommands, CancelRouting) {
    // A restore job: Backup and Replication do not know it, Restore cancels it, nobody after.
    auto r = ctl({"cancel", kRestoreJob});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // One call each shows the search order: Backup and Replication refuse the id, Restore accepts
    // it, and the search stops there. Were it to go on after a success, Retention and Consolidate
    // would have calls as well.
    EXPECT_EQ(backupService.recorder.calls().size(), 1u);
    EXPECT_EQ(replication.recorder.calls().size(), 1u);
    EXPECT_EQ(restore.recorder.calls().size(), 1u);
    EXPECT_TRUE(retention.recorder.calls().empty());
    EXPECT_TRUE(consolidate.recorder.calls().empty());

    // One known to Backup, one unknown everywhere (given twice): the unknown one fails.
    auto mixed = ctl({"cancel", kUnknownJob, kBackupJob, kUnknownJob});
    // One failed id decides the status even though another was cancelled. The count for Backup
    // rises from 1 to 3, one call for each distinct id, so the repeated id is asked and reported
    // once. Retention sees just the unknown id, because kBackupJob ends at Backup.
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "mirrowctl: Job not found: " + kUnknownJob + "\n");
    EXPECT_EQ(backupService.recorder.calls().size(), 3u);
    EXPECT_EQ(retention.recorder.calls().size(), 1u);
    EXPECT_EQ(consolidate.recorder.calls().size(), 1u);
    EXPECT_EQ(maintenance.recorder.calls().size(), 1u);

    // A service the agent does not serve holds none of its jobs: passed over quietly, and the
    // next are still asked.
    LoopbackServer noBackup({&replication, &restore, &retention, &maintenance, &consolidate});
    auto partial = ctl({"cancel", kRestoreJob}, {}, {}, &noBackup);
    EXPECT_EQ(partial.status, 0);
    EXPECT_EQ(partial.out + partial.err, "");
    // The second server shares the restore object, so its count goes on: one call from the first
    // cancel, one for the unknown id of the mixed run and one now.
    EXPECT_EQ(restore.recorder.calls().size(), 3u);
    LoopbackServer onlyConsolidate({&consolidate});
    // Here five of the services asked are not served at all, and the remaining one refuses.
    // Unserved services must not hide the result: the id is still reported as not found, with
    // status 1.
    auto unknown = ctl({"cancel", kUnknownJob}, {}, {}, &onlyConsolidate);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "mirrowctl: Job not found: " + kUnknownJob + "\n");
}

// What a user reads first is one plain line naming the cause; the error's details follow.
// An agent that cannot be reached was asked nothing: a cancel says so, not "Job not found".
TEST_F(MirrowctlCommands, FailuresLeadWithOnePlainLine) {
    ClosedPort closed;
    std::string const nowhere = "127.0.0.1:" + std::to_string(closed.port());
    // Shared by the three cases whose agent refuses the connection. The address is repeated as it
    // was given, and the text in brackets is the system's reason.
    std::string const unreachable = "mirrowctl: cannot reach the agent at " + nowhere + " (Connection refused)\n";
    auto const missing = (dir / "none.pem").string();
    // A status of -1 stands for any failure: the key file case fixes the message but leaves the
    // code open. The other cases compare the reduced error code exactly.
    struct Case {
        char const* what;
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // the whole line, or its start when it ends in no newline
    };
    std::vector<Case> const cases{
        {"list", {"-a", nowhere, "list", "storage"}, 11014 % 256, unreachable},
        {"list jobs", {"-a", nowhere, "list", "jobs"}, 11014 % 256, unreachable},
        {"cancel", {"-a", nowhere, "cancel", kUnknownJob}, 11014 % 256, unreachable},
        {"key file", {"-a", "127.0.0.1:" + std::to_string(full->port()), "--publickey", missing, "create", "storage",
                      "-n", "x", "directory", "-d", dir.path().string()},
         -1, "mirrowctl: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runCtl(dir.path(), c.args);
        if (c.status >= 0) EXPECT_EQ(r.status, c.status) << r.err;
        else EXPECT_NE(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        auto const end = r.err.find('\n');
        // An assertion that ends the test is needed here, because the position is used to split
        // the text into the plain line and what follows it.
        ASSERT_NE(end, std::string::npos) << r.err;
        auto const first = r.err.substr(0, end + 1);
        // Looks at the last character to choose between a full comparison and one of the
        // beginning, so firstLine must not be empty.
        if (c.firstLine.back() == '\n') EXPECT_EQ(first, c.firstLine) << r.err;
        else EXPECT_EQ(first.rfind(c.firstLine, 0), 0u) << r.err;
        // Then the error as JSON, once.
        auto const json = nlohmann::json::parse(r.err.substr(end + 1));
        EXPECT_TRUE(json.contains("error_code")) << r.err;
        EXPECT_EQ(r.err.find("Job not found"), std::string::npos) << r.err;
    }
    // Runs the last case again to look inside its line, so the key file case has to stay at the
    // end of the table. The path and the system's reason must both be in the first line.
    auto keyFile = runCtl(dir.path(), cases.back().args);
    auto const first = keyFile.err.substr(0, keyFile.err.find('\n'));
    EXPECT_NE(first.find(missing), std::string::npos) << keyFile.err;
    EXPECT_NE(first.find("No such file or directory"), std::string::npos) << keyFile.err;
    // The one case aimed at a live agent is the key file. An empty recorder shows that the file is
    // read before the node is created there.
    EXPECT_TRUE(nodes.recorder.calls().empty());
}

// The first line of each tool's failure, for what a newcomer meets first: the cause, named by
// the tool, with what to do where the tool knows it.
TEST_F(MirrowctlCommands, EachToolsFailureLeadsWithItsCause) {
    // Leaves out Backup, among others, while an agent is reachable at the port. The backup case
    // thus fails because of a missing service, not because of the connection.
    LoopbackServer storageOnly({&replication, &restore, &retention, &maintenance, &consolidate, &convert, &nodes});
    std::string const storageAgent = "127.0.0.1:" + std::to_string(storageOnly.port());
    std::string const fullAgent = "127.0.0.1:" + std::to_string(full->port());
    // Exists but holds neither common/common.env nor a certificate, so a run with this root has no
    // settings file and, with TLS on, nothing to build a channel from.
    auto const noSettings = dir / "bare";
    std::filesystem::create_directories(noSettings);
    auto const folder = dir / "folder";
    std::filesystem::create_directories(folder);
    auto const nowhere = dir / "missing" / "out.bin";
    auto const out = (dir / "out.bin").string();
    // These codes are larger than an exit status can hold, or may be, so the expected values are
    // cut to eight bits like the status itself.
    int const unimplemented = proto::errors::GRPC_UNIMPLEMENTED % 256;
    int const unreadable = proto::errors::FAILED_TO_READ_FILE % 256;
    int const invalid = EINVAL;
    std::string const noCertificates =
        "mirrowctl: Couldn't find common.env at " + (noSettings / "common" / "common.env").string() +
        ", nor the certificates of a channel with TLS (" + (noSettings / "backend" / "auth" / "ca-certificate.pem").string() +
        ": No such file or directory); set __ZORV_MUTABLE_ROOT to the agent's mutable root (default "
        "/var/opt/Varnholt), or GRPC_SECURE_CHANNELS=false to reach an agent without TLS\n";
    // Uses the port of the running agent. The address forms refused below would name a live port,
    // so the refusal cannot come from a failed connection.
    std::string const localAgent = "localhost:" + std::to_string(full->port());
    std::string const list = localAgent + ",127.0.0.1:" + std::to_string(full->port());
    // The missing brackets make the text ambiguous: in a form such as ::1:8080 the last part reads
    // as a group of the address just as well as a port.
    std::string const bareV6 = "::1:" + std::to_string(full->port());
    std::string const forms =
        "HOST:PORT, [IPv6]:PORT, dns:///HOST:PORT, ipv4:A:PORT[,B:PORT...], ipv6:[A]:PORT[,[B]:PORT...] or unix:PATH";
    ClosedPort closed;
    std::string const closedAgent = "127.0.0.1:" + std::to_string(closed.port());
    // Knobs are split at semicolons, so this is a single one: storage_timeout_ms with the value
    // 3000,max_write_packet_bytes=1048576. That value is no whole number, so neither setting takes
    // effect, and the warning names both.
    std::string const commas = "storage_timeout_ms=3000,max_write_packet_bytes=1048576";
    std::string const commasWarning =
        "STORAGE_OPTS " + commas +
        " is not read as written: knobs are separated by \";\", not \",\"; the value of storage_timeout_ms holds a "
        "\",\" and is no whole number, so it is not used, nor is max_write_packet_bytes, which it holds (write "
        "key=value;key=value)\n";
    // Composes the line for an address the tool will not use. Its end is the system's text for
    // EINVAL, which goes with the status the cases expect.
    auto refused = [](std::string const& address, std::string const& advice) {
        return "mirrowctl: cannot tell where " + address + " leads, so no call without TLS is made to it; " + advice +
               ": Invalid argument\n";
    };
    // Holds one run of one tool. The entries in env are laid over the common environment of the
    // loop, and an entry without a value removes that variable for the run.
    struct Case {
        char const* what;
        std::string tool;
        std::vector<std::string> args;
        ToolEnv env;
        int status;
        std::string firstLine;
        // A tool whose log goes to standard error beside it (pqfsutil): the line is one of its
        // lines, not its first.
        bool amongLines = false;
    };
    std::vector<Case> const cases{
        // Secure channels by default, the certificates looked for under the root: the missing
        // settings file is the cause, the missing file is named, and so are both ways out;
        // with --address too, where the agent's certificate name is asked first.
        {"mirrowctl without common.env", ZORV_MIRROWCTL, {"list", "storage"},
         {{"__ZORV_MUTABLE_ROOT", noSettings.string()}, {"GRPC_SECURE_CHANNELS", std::nullopt}}, unreadable,
         noCertificates},
        {"mirrowctl --address without common.env", ZORV_MIRROWCTL, {"--address", fullAgent, "list", "storage"},
         {{"__ZORV_MUTABLE_ROOT", noSettings.string()}, {"GRPC_SECURE_CHANNELS", std::nullopt}}, unreadable,
         noCertificates},
        // A refused address is named as it was written, with what to write instead.
        {"mirrowctl at a list without its scheme", ZORV_MIRROWCTL, {"-a", list, "list", "storage"}, {}, invalid,
         refused(list, "write a list of addresses as ipv4:A:PORT,B:PORT or ipv6:[A]:PORT,[B]:PORT")},
        {"mirrowctl at another scheme", ZORV_MIRROWCTL, {"-a", "http://" + localAgent, "list", "storage"}, {},
         invalid, refused("http://" + localAgent, "take one of " + forms)},
        {"mirrowctl at a scheme in capitals", ZORV_MIRROWCTL, {"-a", "DNS:///" + localAgent, "list", "storage"}, {},
         invalid, refused("DNS:///" + localAgent, "take one of " + forms)},
        {"mirrowctl at an IPv6 address and port without brackets", ZORV_MIRROWCTL, {"-a", bareV6, "list", "storage"},
         {}, invalid, refused(bareV6, "write an IPv6 address in brackets and its port after them: [IPv6]:PORT")},
        {"mirrowctl backup at a storage agent", ZORV_MIRROWCTL, {"-a", storageAgent, "backup", "-d", "cloud"}, {},
         unimplemented,
         "mirrowctl: the agent at " + storageAgent +
             " serves no backups; an agent started with mirrowd -g (--local-backup) does\n"},
        {"mirrowctl cancel of an unknown job", ZORV_MIRROWCTL, {"-a", fullAgent, "cancel", kUnknownJob}, {}, 1,
         "mirrowctl: Job not found: " + kUnknownJob + "\n"},
        {"pbencode into a folder", ZORV_PBENCODE, {"--rpt", "-o", folder.string(), "-j", R"({"imageIds":[]})"}, {}, 254,
         "pbencode: Failed to save proto file " + folder.string() + ": Is a directory\n"},
        {"pbencode into a missing folder", ZORV_PBENCODE, {"--rpt", "-o", nowhere.string(), "-j", R"({"imageIds":[]})"},
         {}, 254, "pbencode: Failed to save proto file " + nowhere.string() + ": No such file or directory\n"},
        {"pbencode with an unknown field", ZORV_PBENCODE, {"-p", "-o", out, "-j", R"({"nosuchfield":1})"}, {}, 254,
         "pbencode: Error parsing request: nosuchfield: Cannot find field.\n"},
        {"pbencode without -o", ZORV_PBENCODE, {"-p", "-j", "{}"}, {}, 254, "pbencode: Missing output path\n"},
        {"pbencode without JSON", ZORV_PBENCODE, {"-p", "-o", out}, {}, 254, "pbencode: Missing JSON to encode\n"},
        {"stowcmd write without -filename", ZORV_STOWCMD, {"write", "-insecure", "-address=" + fullAgent}, {}, 255,
         "stowcmd: write needs -filename=FILE, the file to upload\n"},
        {"stowcmd read without -filename", ZORV_STOWCMD, {"read", "-insecure", "-address=" + fullAgent}, {}, 255,
         "stowcmd: read needs -filename=FILE, the file to write the image (or its hashes) to\n"},
        {"stowcmd read without -image-id", ZORV_STOWCMD, {"read", "-insecure", "-address=" + fullAgent, "-filename=" + out},
         {}, 255, "stowcmd: read needs -image-id=UUID, the image to read\n"},
        // An option it does not know is named, not passed over for its default.
        {"stowcmd -bogus", ZORV_STOWCMD, {"-bogus"}, {}, 255, "stowcmd: unknown option -bogus\n"},
        {"stowcmd -adress", ZORV_STOWCMD, {"list", "-adress=" + fullAgent, "-insecure"}, {}, 255,
         "stowcmd: unknown option -adress\n"},
        // A number setting that is none is named, with what it takes.
        {"stowcmd with a retry count that is no number", ZORV_STOWCMD, {"list", "-insecure", "-address=" + fullAgent},
         {{"NETWORK_RETRY_COUNT", "abc"}}, 255,
         "stowcmd: NETWORK_RETRY_COUNT=abc is no whole number: it takes a whole number from 0 to 2147483647: "
         "BAD_PARAMETER\n"},
        {"mirrowctl with a negative retry count", ZORV_MIRROWCTL, {"-a", fullAgent, "list", "storage"},
         {{"NETWORK_RETRY_COUNT", "-1"}}, proto::errors::BAD_PARAMETER % 256,
         "mirrowctl: NETWORK_RETRY_COUNT=-1 is out of bounds: it takes a whole number from 0 to 2147483647: "
         "BAD_PARAMETER\n"},
        {"mountvfs with a retry count past its bounds", ZORV_MOUNTVFS, {folder.string(), "-f", "-a", fullAgent},
         {{"NETWORK_RETRY_COUNT", "99999999999"}, {"SERVICE_NODE_ID", "0123456789abcdef0123456789abcdef"}}, 1,
         "mountvfs: NETWORK_RETRY_COUNT=99999999999 is out of bounds: it takes a whole number from 0 to 2147483647: "
         "BAD_PARAMETER\n"},
        // The settings' warnings reach a user without a journal: each tool says them first, once.
        {"stowcmd with knobs written comma-separated", ZORV_STOWCMD, {"list", "-insecure", "-address=" + closedAgent},
         {{"STORAGE_OPTS", commas}}, 255, "stowcmd: " + commasWarning},
        {"mirrowctl with knobs written comma-separated", ZORV_MIRROWCTL, {"-a", closedAgent, "list", "storage"},
         {{"STORAGE_OPTS", commas}}, proto::errors::GRPC_UNAVAILABLE % 256, "mirrowctl: " + commasWarning},
        {"mirrowctl with a knob that is no number", ZORV_MIRROWCTL, {"-a", closedAgent, "list", "storage"},
         {{"CLIENT_TIMEOUTS", "storagenode_list_minutes=3m"}}, proto::errors::GRPC_UNAVAILABLE % 256,
         "mirrowctl: CLIENT_TIMEOUTS storagenode_list_minutes=3m is no whole number: it takes a whole number from "
         "-9223372036854775808 to 9223372036854775807; its default, 5, is used instead\n"},
        {"mountvfs with knobs written comma-separated", ZORV_MOUNTVFS, {folder.string(), "-f", "-a", closedAgent},
         {{"STORAGE_OPTS", commas}, {"SERVICE_NODE_ID", "0123456789abcdef0123456789abcdef"}}, 1,
         "mountvfs: " + commasWarning},
        {"pqfsutil with knobs written comma-separated", ZORV_PQFSUTIL, {"info", (dir / "norepository").string()},
         {{"STORAGE_OPTS", commas}}, 1, "pqfsutil: " + commasWarning, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The common environment cuts the runs off from the machine's own settings: no node id or
        // log switch is inherited, the mutable root lies in the test's directory, and TLS is off.
        // Without it a result could depend on where the test runs.
        ToolEnv env{{"SERVICE_NODE_ID", std::nullopt},
                    {"QYRE_AGENT_LOG_STDERR", std::nullopt},
                    {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                    {"GRPC_SECURE_CHANNELS", "false"}};
        // Must come after the defaults, so that a case can win over them. The certificate cases
        // depend on this: they take GRPC_SECURE_CHANNELS away again to get the tool's default.
        for (auto const& [key, value] : c.env) env[key] = value;
        auto const r = runTool(dir.path(), c.tool, c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.amongLines) {
            // The line break put before both texts makes the match start at a line's beginning and
            // lets the very first line count as well.
            EXPECT_NE(("\n" + r.err).find("\n" + c.firstLine), std::string::npos) << r.err;
        } else {
            // If there is no line break, find gives npos and adding 1 wraps to 0, so the compared
            // text is empty and the check fails instead of passing on a partial line.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine) << r.err;
        }
        // Said once, however often the settings are read.
        if (c.firstLine.find(" is not read as written") != std::string::npos ||
            c.firstLine.find(" is used instead") != std::string::npos) {
            // Cuts off the tool's name and keeps the text from the first colon on. The second
            // search starts one character after the first hit, so a repeat is found even if it is
            // printed under another prefix.
            auto const said = c.firstLine.substr(c.firstLine.find(": "));
            EXPECT_EQ(r.err.find(said, r.err.find(said) + 1), std::string::npos) << r.err;
        }
    }
    // The failing runs of pbencode and stowcmd were given this path, and none may leave a file
    // there. The folder passed as an output file must likewise still be a folder.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Checks the names of the calls and not their number, because cancelling the unknown job does
    // ask Backup. What must not have reached it is a start.
    for (auto const& call : backupService.recorder.calls()) EXPECT_NE(call.rpc, "Start");
}

// Another account than root's, as the README's settings for a new shell have it: a settings
// file that is there but root's alone is named unreadable, with who may read it; one that is
// not there is still named missing.
TEST_F(MirrowctlCommands, SettingsAnotherAccountMayNotReadAreNamedUnreadable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another account";
    namespace fs = std::filesystem;
    // Lets other accounts enter and read the temporary directory. Otherwise the tool could not get
    // as far as the settings file, and both kinds of root would fail for the same reason.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    auto const owned = dir / "owned";
    fs::create_directories(owned / "common");
    auto const settings = owned / "common" / "common.env";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before its permissions change and before a tool runs.
    std::ofstream(settings) << "GRPC_SECURE_CHANNELS=false\n";
    // Root keeps the file for itself. The folders above it stay open, so the tool can see that the
    // file is there and fails on reading it, which separates this case from the missing one.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    auto const bare = dir / "bare";
    fs::create_directories(bare / "common");
    auto const mountPoint = dir / "mnt";
    fs::create_directories(mountPoint);
    // Open to all accounts, so that the mount point gives mountvfs no reason of its own to fail.
    fs::permissions(mountPoint, fs::perms::all);
    int const unreadableFile = proto::errors::FAILED_TO_READ_FILE % 256;
    auto const unreadable = [&](std::string const& tool) {
        return tool + ": cannot read " + settings.string() + ": permission denied; run " + tool +
               " as root or as the agent's own user\n";
    };
    // mirrowctl also names the certificate it then lacks, and the plain channel's setting.
    auto const missing = [&](std::string const& tool) {
        if (tool == "mirrowctl")
            return tool + ": Couldn't find common.env at " + (bare / "common" / "common.env").string() +
                   ", nor the certificates of a channel with TLS (" +
                   (bare / "backend" / "auth" / "ca-certificate.pem").string() +
                   ": No such file or directory); set __ZORV_MUTABLE_ROOT to the agent's mutable root (default "
                   "/var/opt/Varnholt), or GRPC_SECURE_CHANNELS=false to reach an agent without TLS\n";
        // mountvfs needs a node id, which it would take from the settings file or from the
        // environment. Its line therefore names SERVICE_NODE_ID where mirrowctl's names the
        // certificate.
        return tool + ": Couldn't find common.env at " + (bare / "common" / "common.env").string() +
               ", nor SERVICE_NODE_ID in the environment; set __ZORV_MUTABLE_ROOT to the agent's mutable root "
               "(default /var/opt/Varnholt), or SERVICE_NODE_ID to this machine's node id (with "
               "GRPC_SECURE_CHANNELS=false to reach an agent without TLS)\n";
    };
    // tool is the short name that the expected line starts with. The path of the program is chosen
    // from it in the loop, so a further tool needs a branch there as well.
    struct Case {
        char const* what;
        std::string tool;
        std::vector<std::string> args;
        fs::path root;
        int status;
        std::string firstLine;
    };
    std::vector<Case> const cases{
        {"mirrowctl, unreadable", "mirrowctl", {"list", "storage"}, owned, unreadableFile, unreadable("mirrowctl")},
        {"mirrowctl, missing", "mirrowctl", {"list", "storage"}, bare, unreadableFile, missing("mirrowctl")},
        {"mountvfs, unreadable", "mountvfs", {mountPoint.string()}, owned, 255, unreadable("mountvfs")},
        {"mountvfs, missing", "mountvfs", {mountPoint.string()}, bare, 255, missing("mountvfs")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // setpriv changes the account and then becomes the tool, so status and output are the
        // tool's own. Clearing the groups matters: supplementary groups kept from root could still
        // grant access.
        std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups",
                                      c.tool == "mirrowctl" ? ZORV_MIRROWCTL : ZORV_MOUNTVFS};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The variables are removed so that the environment cannot supply what the settings file
        // lacks. With SERVICE_NODE_ID or GRPC_SECURE_CHANNELS set, the tools would have another
        // way to go on.
        ToolEnv const env{{"SERVICE_NODE_ID", std::nullopt},
                          {"QYRE_AGENT_LOG_STDERR", std::nullopt},
                          {"GRPC_SECURE_CHANNELS", std::nullopt},
                          {"__ZORV_MUTABLE_ROOT", c.root.string()}};
        auto const r = runTool(dir.path(), "/usr/bin/setpriv", args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine) << r.err;
        // Settings it may not read end it there: no second error of a channel built without them.
        if (c.firstLine == unreadable(c.tool)) {
            EXPECT_EQ(r.err, c.firstLine);
        }
    }
}

// Without TLS the agent tells its callers apart by their local account, not by a certificate:
// a refusal says what admits the tool there. A job table refused to this caller is named and
// the others still listed.
TEST_F(MirrowctlCommands, RefusalsOverAPlainChannel) {
    // The declared return type makes the zorv::Error convert to a status here, as fail takes one.
    // The name of the call goes into the text only and does not select what is refused.
    auto refusal = [](char const* call) -> grpc::Status {
        return zorv::Error(proto::make_error_code(proto::errors::UNAUTHORIZED_REQUEST),
                           std::string(call) + " acts on this machine and is not served to this caller");
    };
    machine.recorder.fail("SetConfig", refusal("Machine.SetConfig"));
    convert.recorder.fail("List", refusal("Convert.List"));
    std::string const agent = "127.0.0.1:" + std::to_string(full->port());
    auto const level = ctl({"set", "log", "debug"});
    EXPECT_EQ(level.status, proto::errors::UNAUTHORIZED_REQUEST % 256) << level.err;
    EXPECT_EQ(level.err.substr(0, level.err.find('\n') + 1),
              "mirrowctl: the agent at " + agent +
                  " serves Machine.SetConfig only to those that act on its machine; over a plain channel, run this "
                  "tool on that machine as root or as the agent's own user\n")
        << level.err;
    auto const jobs = ctl({"list", "jobs"});
    // One refused table does not fail the command while other services answered. Consolidate has
    // no jobs and says none, which keeps the two situations apart in the output.
    EXPECT_EQ(jobs.status, 0) << jobs.err;
    EXPECT_NE(jobs.out.find("Consolidate jobs: none\nConvert jobs: not served to this caller\n"), std::string::npos)
        << jobs.out;
    // Refused by every job service it asks: served nothing, it ends as a refusal does.
    for (auto* recorder : {&backupService.recorder, &replication.recorder, &restore.recorder, &retention.recorder,
                           &maintenance.recorder, &consolidate.recorder})
        recorder->fail("List", refusal("List"));
    // Convert was already told to refuse above, so the loop does not name it. Compared with the
    // run before, the status changes from 0 to the refusal's code, while the lines for the
    // services are still printed.
    auto const none = ctl({"list", "jobs"});
    EXPECT_EQ(none.status, proto::errors::UNAUTHORIZED_REQUEST % 256) << none.out << none.err;
    EXPECT_NE(none.out.find("Backup jobs: not served to this caller\n"), std::string::npos) << none.out;
    EXPECT_NE(none.err.find("only to those that act on its machine"), std::string::npos) << none.err;
}

TEST_F(MirrowctlCommands, ReplicateTypesAndSeeds) {
    // Three fields separated by commas: the node id, a middle one left empty, and the name
    // expected of the server's certificate. The last one is found again as target_name_override in
    // the request.
    std::string const spec = kNode + ",,backend@12345678-1234-1234-1234-123456789012";
    struct Case {
        std::vector<std::string> flags;
        proto::replication::StartRequest::ReplicationType type;
    };
    // Pins how the type is chosen: SYNC without a flag or with --sync, LATEST as soon as --latest
    // is given, even when --sync stands after it.
    for (auto const& c : std::vector<Case>{{{}, proto::replication::StartRequest::SYNC},
                                           {{"--sync"}, proto::replication::StartRequest::SYNC},
                                           {{"--latest"}, proto::replication::StartRequest::LATEST},
                                           {{"--latest", "--sync"}, proto::replication::StartRequest::LATEST}}) {
        // --no-wait makes the tool use Start, the call that is recorded. Without it the request
        // would go to the Replicate stream, and last would have nothing to show.
        std::vector<std::string> args{"replicate", "--no-wait", "-s", spec, "-d", spec};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(kUnknownJob);
        auto r = ctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto const request = replication.recorder.last().as<proto::replication::StartRequest>();
        EXPECT_EQ(request.type(), c.type);
        EXPECT_FALSE(request.has_seed_destination());
        EXPECT_EQ(request.endpoint_id().value(), kUnknownJob);
        EXPECT_EQ(request.source().server().target_name_override(), "backend@12345678-1234-1234-1234-123456789012");
    }
    // The seed is an optional destination: the runs above must leave the field unset, and this one
    // must set it.
    auto seeded = ctl({"replicate", "--no-wait", "-s", spec, "-d", spec, "--seed", spec, kUnknownJob});
    ASSERT_EQ(seeded.status, 0);
    EXPECT_TRUE(replication.recorder.last().as<proto::replication::StartRequest>().has_seed_destination());
}

TEST_F(MirrowctlCommands, ReplicateWaitingReportsEveryUpdate) {
    std::string const spec = kNode + ",,backend@12345678-1234-1234-1234-123456789012";
    // The failing endpoint is the second of three, so the test covers one stream that ends well,
    // one that breaks and one that must not be started.
    replication.failing = kRestoreJob;
    auto r = ctl({"replicate", "-s", spec, "-d", spec, kUnknownJob, kRestoreJob, kBackupJob});
    // 11010 - 43 * 256 = 2. The broken stream decides the status although the first endpoint had
    // succeeded.
    EXPECT_EQ(r.status, 11010 % 256) << r.err;
    EXPECT_NE(r.err.find("stream broke"), std::string::npos);
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Two updates from kUnknownJob and two from kRestoreJob before its error make four lines. The
    // check ends the test on another count, because the entries 0 and 3 are read next.
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_NE(got[0].find(kUnknownJob), std::string::npos);
    EXPECT_NE(got[0].find("first"), std::string::npos);
    EXPECT_NE(got[3].find(kRestoreJob), std::string::npos);
    EXPECT_EQ(r.out.find(kBackupJob), std::string::npos) << "the endpoint after the failure is never sent";
}

TEST_F(MirrowctlCommands, RestoreToAVirtualDrive) {
    std::string const spec = kNode + ",,backend@12345678-1234-1234-1234-123456789012";
    // -p occurs twice with different meanings: before virtualdrive it is the recovery point of the
    // restore, after it the target path of the drive. The remaining words are image ids and keep
    // their order in the request.
    auto r = ctl({"restore", "-s", spec, "-p", kUnknownJob, "virtualdrive", "-p", "/srv/vd", kBackupJob, kRestoreJob});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto const request = restore.recorder.last().as<proto::restore::StartRequest>();
    EXPECT_EQ(request.recovery_point_id().value(), kUnknownJob);
    EXPECT_EQ(request.storage_node().node_id().value(), kNode);
    ASSERT_EQ(request.virtual_drive().image_ids_size(), 2);
    EXPECT_EQ(request.virtual_drive().target_path(), "/srv/vd");
    EXPECT_EQ(request.virtual_drive().image_ids(0).value(), kBackupJob);
    EXPECT_EQ(request.virtual_drive().image_ids(1).value(), kRestoreJob);
    EXPECT_NE(ctl({"restore", "-s", spec, "-p", kUnknownJob}).status, 0) << "a target is required";
}

TEST_F(MirrowctlCommands, ImagePasswordOptionsAndSecretsFromStandardInput) {
    // Reads the latest Start request anew at each call, so it has to be used right after the run
    // it is meant to check.
    auto cloudHash = [&] { return backupService.recorder.last().as<proto::backup::StartRequest>()
                               .destination().zorv_cloud().image_password_hash(); };
    auto both = ctl({"--imagepassword", "pw", "--imagepasswordhash", "HASH", "backup", "-d", "cloud"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(cloudHash(), "HASH");
    // The options are swapped against the run above. The given hash must win in both orders, so
    // the result cannot depend on which option is read last.
    auto reversed = ctl({"--imagepasswordhash", "HASH", "--imagepassword", "pw", "backup", "-d", "cloud"});
    ASSERT_EQ(reversed.status, 0);
    EXPECT_EQ(cloudHash(), "HASH");
    auto hashed = ctl({"--imagepassword", "pw", "backup", "-d", "cloud"});
    ASSERT_EQ(hashed.status, 0);
    // The prefix below takes 20 characters. A SHA-256 digest in base64 takes 44 and the separator
    // before it one, which leaves 12 for the salt: 20 + 12 + 1 + 44 = 77.
    EXPECT_EQ(cloudHash().size(), 77u);
    EXPECT_EQ(cloudHash().rfind("pbkdf2_sha256$10000$", 0), 0u);
    // "-" reads the value from standard input, so it never shows in the process list.
    auto piped = ctl({"--zorvpass", "-", "backup", "-d", "cloud"}, {}, "s3cret\n");
    ASSERT_EQ(piped.status, 0) << piped.err;
    auto const request = backupService.recorder.last().as<proto::backup::StartRequest>();
    // The line break that ended the input must not become part of the password.
    EXPECT_EQ(request.destination().zorv_cloud().password(), "s3cret");
    EXPECT_TRUE(request.has_local());
}

TEST_F(MirrowctlCommands, CommonEnvWinsOverTheEnvironment) {
    std::string const fromFile = "55555555-0000-4000-8000-000000000005";
    std::string const fromEnv = "66666666-0000-4000-8000-000000000006";
    auto r = ctl({"list", "backup"}, {{"SERVICE_NODE_ID", fromEnv}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a settings file the value from the environment is sent. This first run shows that
    // the variable works at all, so the second can prove that the file overrides it.
    EXPECT_EQ(backupService.recorder.last().header("x-zorv-snid"), fromEnv);
    std::filesystem::create_directories(dir.path() / "root" / "common");
    // Written below the root that the runs use. The temporary stream is closed at the end of the
    // statement, so the tool finds the complete line.
    std::ofstream(dir.path() / "root" / "common" / "common.env") << "SERVICE_NODE_ID=" << fromFile << "\n";
    r = ctl({"list", "backup"}, {{"SERVICE_NODE_ID", fromEnv}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(backupService.recorder.last().header("x-zorv-snid"), fromFile);
}

TEST_F(MirrowctlCommands, UpdateMasks) {
    auto onlyId = ctl({"update", "storage", "-i", kNode});
    ASSERT_EQ(onlyId.status, 0) << onlyId.err;
    // The canned reply is empty, so this text cannot come from the agent: the tool prints the mask
    // of the fields it sends. The id is part of it even when nothing else changes.
    EXPECT_EQ(onlyId.out, "id\n");
    auto smb = ctl({"update", "storage", "-i", kNode, "-n", "nas", "-c", "5", "smb", "-s", "srv", "-t", "share", "-d",
                    "dom", "-u", "user", "-p", "-"},
                   {}, "smbpw\n");
    ASSERT_EQ(smb.status, 0) << smb.err;
    // The mask lists what was given on the command line, with one entry for the whole smb group
    // and not one for each of its options. Hence four paths for eight options.
    EXPECT_EQ(smb.out, "id,name,compression,smb\n");
    auto const request = nodes.recorder.last().as<proto::storagenode::UpdateRequest>();
    EXPECT_EQ(request.node().smb().password(), "smbpw");
    EXPECT_EQ(request.node().name(), "nas");
    EXPECT_EQ(request.update_mask().paths_size(), 4);
    auto directory = ctl({"update", "storage", "-i", kNode, "directory", "-d", dir.path().string()});
    ASSERT_EQ(directory.status, 0) << directory.err;
    // The entry carries the field's name in the message, local_directory, and not the word typed
    // on the command line.
    EXPECT_EQ(directory.out, "id,local_directory\n");
    EXPECT_TRUE(nodes.recorder.last().as<proto::storagenode::UpdateRequest>().node().has_local_directory());
    // Taken before the refused run, since earlier updates are already counted. Compression 5 was
    // accepted above and 6 is not; an equal count afterwards shows that the value is rejected
    // before the agent is asked.
    auto const before = nodes.recorder.calls().size();
    auto bad = ctl({"update", "storage", "-i", kNode, "-c", "6"});
    EXPECT_EQ(bad.status, 22);
    EXPECT_NE(bad.err.find("invalid compression option"), std::string::npos);
    EXPECT_EQ(nodes.recorder.calls().size(), before);
}

TEST_F(MirrowctlCommands, FailedRepliesEndNonZero) {
    // A plain gRPC status without an error code of the services. The tool must map it to a code of
    // its own: 11007 - 42 * 256 = 255 is the status expected for each command below.
    grpc::Status const refused(grpc::StatusCode::PERMISSION_DENIED, "refused");
    nodes.recorder.fail("Create", refused);
    nodes.recorder.fail("Update", refused);
    repository.recorder.fail("InspectSet", refused);
    machine.recorder.fail("SetConfig", refused);
    struct Case {
        std::vector<std::string> args;
    };
    for (auto const& c : std::vector<Case>{{{"create", "storage", "-n", "x", "directory", "-d", dir.path().string()}},
                                           {{"update", "storage", "-i", kNode}},
                                           {{"inspect", "sets", kNode, kUnknownJob}},
                                           {{"set", "log", "debug"}}}) {
        auto r = ctl(c.args);
        EXPECT_EQ(r.status, 11007 % 256) << c.args[0] << r.err;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << c.args[0];
    }
    // The recorder keeps a request even when it answers with a failure, so the arguments of the
    // refused command can still be checked.
    EXPECT_EQ(machine.recorder.last().as<proto::machine::SetConfigRequest>().log_level(), "debug");
    // A code whose low eight bits are zero (11008) must not read as success.
    nodes.recorder.fail("List", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"));
    auto zeroLow = ctl({"list", "storage"});
    // 11008 is 43 * 256, so its low eight bits are 0. The tool has to end with 1 instead, or a
    // script would take the failure for success.
    EXPECT_EQ(zeroLow.status, 1);
    EXPECT_NE(zeroLow.err.find("GRPC_RESOURCE_EXHAUSTED"), std::string::npos) << zeroLow.err;
}

TEST_F(MirrowctlCommands, SuccessfulStorageCommands) {
    auto* node = nodes.listed.add_nodes();
    // Used space is not in the reply: the tool derives it as size less free, 2048 - 1024 = 1024,
    // and prints 1KiB. No id is set, which gives the eight zeros in the table and in the line for
    // the failed node.
    node->set_name("local");
    node->set_target("/srv/x");
    node->set_size(2048);
    node->set_free(1024);
    node->mutable_local_directory();
    auto listed = ctl({"list", "storage"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "  NAME TARGET SIZE USED FREE           TYPE     NODE  SERIAL SEED\n"
              " local /srv/x 2KiB 1KiB 1KiB LocalDirectory 00000000 unknown   NO\n");
    // A node that is not served says why under the table.
    auto* held = nodes.listed.add_nodes();
    held->set_name("copy");
    held->set_target("/srv/y");
    held->mutable_local_directory();
    held->set_state(proto::storagenode::Node::ERRORED);
    held->mutable_error()->set_message("Another process holds the repository /srv/y (pid 12)");
    auto withHeld = ctl({"list", "storage"});
    ASSERT_EQ(withHeld.status, 0) << withHeld.err;
    EXPECT_NE(withHeld.out.find("\n  copy /srv/y "), std::string::npos) << withHeld.out;
    EXPECT_NE(withHeld.out.find("SEED\n"), std::string::npos) << withHeld.out;
    // Finds the last line: the search starts at the second character from the end, so the final
    // line break is skipped and the one before it is found.
    auto const lastLine = withHeld.out.substr(withHeld.out.rfind('\n', withHeld.out.size() - 2) + 1);
    EXPECT_EQ(lastLine, "node copy (00000000) is not served: Another process holds the repository /srv/y (pid 12)\n");
    // An error with no text of its own (a second node of the agent over the same directory) is
    // named by its code.
    held->mutable_error()->clear_message();
    held->mutable_error()->set_code(proto::errors::DUPLICATE_STORAGE_NODE_UUID);
    auto const duplicate = ctl({"list", "storage"});
    ASSERT_EQ(duplicate.status, 0) << duplicate.err;
    EXPECT_EQ(duplicate.out.substr(duplicate.out.rfind('\n', duplicate.out.size() - 2) + 1),
              "node copy (00000000) is not served: DUPLICATE_STORAGE_NODE_UUID\n")
        << duplicate.out;
    // Takes the failed node out of the reply again. held points to that entry and must not be used
    // after this.
    nodes.listed.mutable_nodes()->RemoveLast();
    auto created = ctl({"create", "storage", "-n", "x", "-p", "pw", "directory", "-d", dir.path().string()});
    ASSERT_EQ(created.status, 0) << created.err;
    auto const request = nodes.recorder.last().as<proto::storagenode::CreateRequest>();
    // A password selects AES-GCM, which encrypts and authenticates. The run without one expects
    // the GMAC suite, which authenticates the data but leaves it readable, so the option changes
    // more than the credentials.
    EXPECT_EQ(request.node().encryption().creds().symmetric().password(), "pw");
    EXPECT_EQ(request.node().encryption().cipher_suite(), proto::storageencryption::AES_256_GCM_V1);
    auto plain = ctl({"create", "storage", "-n", "x", "directory", "-d", dir.path().string()});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(nodes.recorder.last().as<proto::storagenode::CreateRequest>().node().encryption().cipher_suite(),
              proto::storageencryption::AES_256_GMAC_V1);
    // The test creates no k.pem, and the expected message speaks of the missing public key. The
    // pair of options is thus checked before the file matters.
    auto privateOnly = ctl({"--privatekey", "k.pem", "create", "storage", "-n", "x", "directory", "-d",
                            dir.path().string()});
    EXPECT_EQ(privateOnly.status, proto::errors::BAD_PARAMETER);
    EXPECT_NE(privateOnly.err.find("Must specify public key with private key"), std::string::npos);
    auto level = ctl({"set", "log", "trace"});
    EXPECT_EQ(level.status, 0);
    EXPECT_EQ(machine.recorder.last().as<proto::machine::SetConfigRequest>().log_level(), "trace");
}

TEST_F(MirrowctlCommands, ChannelCheckAndRawMonitor) {
    auto good = ctl({"inspect", "channel"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "Channel state good\n");
    auto raw = ctl({"monitor", "-r", "-c", "2", "-p", "0"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // -c reaches the service as the limit, so two samples arrive. Numbers in a protobuf Struct are
    // doubles, which is why the counter is printed as 0.0 and 1.0.
    EXPECT_EQ(raw.out, "{\n    \"sample\": 0.0\n}\n{\n    \"sample\": 1.0\n}\n");
    // A port bound but never listened on refuses every connection, and nothing else can take
    // it while it is held: a stopped server's port could be reused by another test meanwhile.
    ClosedPort closed;
    auto bad = runCtl(dir.path(), {"-a", "127.0.0.1:" + std::to_string(closed.port()), "inspect", "channel"});
    EXPECT_EQ(bad.out, "Channel state bad\n");
    // A channel found bad is a result of this command, printed on standard output, yet the status
    // is 1 so that a script can test for it.
    EXPECT_EQ(bad.status, 1);
}

} // namespace
