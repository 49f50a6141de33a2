// try-backup-client: the Backup and Restore calls scripts/try-backup makes against a running
// mirrowd (insecure), each job followed until it leaves its service:
//
//   try-backup-client backup ADDRESS NODE MACHINE AGENT_LOG VOLUME...
//   try-backup-client restore ADDRESS NODE POINT IMAGE DEVICE AGENT_LOG
//   try-backup-client wait-node ADDRESS NODE   (until the agent provisioned the node)
//   try-backup-client cancel backup|restore ADDRESS JOB AGENT_LOG
//                                              (cancels a running job through its service and
//                                              prints how it ended)
//
// A finished job leaves its service at once, so how it ended is read from the agent's debug log
// (LOG_LEVEL=1), as the end-to-end tests read it. A backup then prints the point it made:
// "point POINT image IMAGE type TYPE bytes N". Exits 0 when the job succeeded, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include "backup.grpc.pb.h"
#include "client/storage/storagecombo.h"
#include "common/config/config.h"
#include "common/jobending.h"
#include "os/uuid.h"
#include "restore.grpc.pb.h"
#include "storagenode.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using zorv::UUID;

// gRPC connects lazily, so this succeeds even when nothing listens at the address. An unreachable
// server shows up only as a failed status on the first call.
std::shared_ptr<grpc::Channel> channel(std::string const& address) {
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// Describes the storage node by its id and by the same ADDRESS the jobs are started on, so the one
// server is asked both to run the job and to hold its points.
zorv::proto::storage::StorageNode node(std::string const& address, std::string const& id) {
    zorv::proto::storage::StorageNode d;
    *d.mutable_node_id() = UUID(id);
    d.mutable_server()->set_address(address);
    d.mutable_server()->set_insecure(true);
    return d;
}

// "RUNNING, copy 12 of 200 MiB": the state and the latest phase of a Backup or Restore job.
std::string progress(zorv::proto::job::Job const& job) {
    // Without a phase to show, each early return below leaves the state name alone as the line.
    std::string out = zorv::proto::job::Job::State_Name(job.state());
    google::protobuf::Message const* type = nullptr;
    if (job.has_backup()) type = &job.backup();
    if (job.has_restore()) type = &job.restore();
    if (!type) return out;
    // The backup and restore messages are different types, so the phases are looked up by field
    // name through reflection, and one path serves both.
    auto const* field = type->GetDescriptor()->FindFieldByName("phases");
    auto const* reflection = type->GetReflection();
    if (!field || reflection->FieldSize(*type, field) == 0) return out;
    // Phases are read as oldest first, so the last element is the current one. The index cannot
    // underflow, because an empty list has already returned.
    auto const& phase = reflection->GetRepeatedMessage(*type, field, reflection->FieldSize(*type, field) - 1);
    auto const* oneof = phase.GetDescriptor()->FindOneofByName("phase");
    // Gives null when the phase entry has no member of its oneof set. Otherwise the name of the
    // set member is the phase name that gets printed.
    auto const* set = oneof ? phase.GetReflection()->GetOneofFieldDescriptor(phase, oneof) : nullptr;
    if (!set) return out;
    out += ", " + set->name();
    if (set->name() == "copy") {
        // The cast relies on the oneof member named "copy" being a Phases::Copy in the generated
        // code. Renaming that member would drop the byte counts from the line, and giving it
        // another type would make the cast invalid.
        auto const& copy = static_cast<zorv::proto::job::Phases::Copy const&>(phase.GetReflection()->GetMessage(phase, set));
        // A shift by 20 turns bytes into whole MiB, rounded down: 12582912 bytes print as 12, and
        // anything under 1048576 prints as 0.
        out += " " + std::to_string(copy.bytes_processed() >> 20) + " of " + std::to_string(copy.total_bytes() >> 20) +
               " MiB";
    }
    return out;
}

// Queries the job until its service no longer knows it, printing each new progress line.
template <typename Stub, typename QueryRequest, typename QueryResponse>
void follow(Stub& stub, zorv::proto::job::Job const& started) {
    // The id is formatted through UUID so that the printed text has one form, while the query
    // below sends back the id message exactly as Start returned it.
    std::string const id = zorv::to_string(UUID(started.id()));
    std::string shown;
    // The overall limit uses the steady clock, which clock changes cannot move. The per-call
    // deadline below is a wall-clock time, as gRPC expects.
    auto const until = std::chrono::steady_clock::now() + 10min;
    while (std::chrono::steady_clock::now() < until) {
        // A ClientContext serves one call only, so each pass makes a new one.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        QueryRequest query;
        *query.mutable_id() = started.id();
        QueryResponse answer;
        // Any status but OK ends the loop, and nothing is concluded from it here. Whether the job
        // went well is decided afterwards from the log.
        if (!stub.Query(&context, query, &answer).ok()) return;
        // Polling runs ten times a second, so a line is printed only when it differs from the last
        // one shown. A phase shorter than the polling gap may never appear.
        if (auto line = progress(answer.job()); line != shown) {
            std::cout << "job " << id << ": " << line << std::endl;
            shown = line;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Running out of time is only reported. The caller still goes on to look for an ending in the
    // log.
    std::cout << "job " << id << " did not end in 10 minutes" << std::endl;
}

// "succeeded", "canceled", "failed", or "" when the log does not say within a minute.
std::string ending(std::string const& log, zorv::proto::UUID const& job) {
    std::string const id = zorv::to_string(UUID(job));
    auto const until = std::chrono::steady_clock::now() + 60s;
    // The log is read at least once before the time is checked, so an ending that is already
    // written is returned without any wait.
    do {
        // Opening the file anew on each pass starts again at its beginning and picks up lines the
        // agent has added since.
        std::ifstream in(log);
        auto how = zorv::test::loggedEnding(in, id);
        if (!how.empty()) return how;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

// Only "succeeded" gives true. A canceled job, a failed one and one whose ending never reached the
// log all count as not succeeded.
bool reportEnding(std::string const& log, zorv::proto::job::Job const& job) {
    auto const how = ending(log, job.id());
    std::cout << "job " << zorv::to_string(UUID(job.id())) << " " << (how.empty() ? "ended (not logged)" : how)
              << std::endl;
    return how == "succeeded";
}

int backup(std::vector<std::string> const& args) {
    auto const& address = args.at(0);
    // The same node description goes into the request and into the StorageCombo below, so the
    // points are counted where the backup writes them.
    auto const destination = node(address, args.at(1));
    UUID const machine(args.at(2));
    auto const& log = args.at(3);
    zorv::proto::backup::StartRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Calling the mutable accessor is enough to mark this message as present, though nothing is
    // written into it.
    request.mutable_local();  // what routes the request to the local backup
#pragma GCC diagnostic pop
    *request.mutable_source()->mutable_machine()->mutable_machine_id() = machine;
    *request.mutable_destination() = destination;
    // The first four arguments are address, node, machine and log; every one from index 4 on is a
    // volume.
    for (std::size_t i = 4; i < args.size(); ++i) request.add_volume_device_names_to_include(args[i]);

    ::StorageCombo combo(destination);
    // Sorted newest first, which is what lets the code below take front() as the point just made.
    auto const points = [&]() -> std::vector<::StorageCombo::RecoveryPoint> {
        auto listed = combo.ListRecoveryPoints(machine, std::nullopt,
                                               ::RepositoryClient::PointListSort::CreateDescending);
        // A machine with no set yet has no points.
        return listed ? *listed : std::vector<::StorageCombo::RecoveryPoint>{};
    };
    // Has to be counted before Start, or the new point could already be included and the
    // comparison after the job would fail.
    auto const before = points().size();

    auto stub = zorv::proto::backup::Backup::NewStub(channel(address));
    grpc::ClientContext context;
    // Bounds the Start call alone, not the job, which follow() watches under its own limit.
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    zorv::proto::backup::StartResponse started;
    if (auto status = stub->Start(&context, request, &started); !status.ok()) {
        std::cerr << "Backup Start refused: " << status.error_message() << std::endl;
        return 1;
    }
    std::cout << "job " << zorv::to_string(UUID(started.job().id())) << " started" << std::endl;
    follow<zorv::proto::backup::Backup::Stub, zorv::proto::backup::QueryRequest, zorv::proto::backup::QueryResponse>(
        *stub, started.job());
    if (!reportEnding(log, started.job())) return 1;

    auto const after = points();
    // Exactly one more point is accepted: with 3 before, there must be 4 now. That also makes
    // front() valid, since before + 1 is at least 1 and the size is tested first. Another backup
    // of the same machine finishing meanwhile would fail this check.
    if (after.size() != before + 1 || after.front().images_size() == 0) {
        std::cerr << "the backup left " << after.size() << " points, " << before << " before it" << std::endl;
        return 1;
    }
    // The listing is not taken as proof: the point is fetched again by id, and the values printed
    // below come from that second read.
    auto queried = combo.QueryRecoveryPoint(UUID(after.front().id()));
    if (!queried || queried->point().images_size() != 1) {
        std::cerr << "the new point cannot be read back with one image" << std::endl;
        return 1;
    }
    auto const& point = queried->point();
    auto const& image = point.images(0);
    // Matches on the end of the attribute key, whatever its prefix. The suffix ".backup_type" has
    // 12 characters, so "x.backup_type", 13 long, is compared from position 1 and matches, while
    // the bare suffix does not. With no match the type stays "unknown".
    std::string type = "unknown";
    for (auto const& [key, value] : image.attributes().attributes())
        if (key.size() > 12 && key.compare(key.size() - 12, 12, ".backup_type") == 0) type = value;
    std::cout << "point " << zorv::to_string(UUID(point.id())) << " image " << zorv::to_string(UUID(image.id()))
              << " type " << type << " bytes " << image.bytes_written() << std::endl;
    return 0;
}

// Maps one image to one device. The image id passes through UUID and back, so the map key has the
// form to_string gives, however it was typed. Success is judged from the log alone; the device is
// not read.
int restore(std::vector<std::string> const& args) {
    auto const& address = args.at(0);
    zorv::proto::restore::StartRequest request;
    *request.mutable_recovery_point_id() = UUID(args.at(2));
    *request.mutable_storage_node() = node(address, args.at(1));
    (*request.mutable_local()->mutable_disks())[zorv::to_string(UUID(args.at(3)))] = args.at(4);
    auto const& log = args.at(5);

    auto stub = zorv::proto::restore::Restore::NewStub(channel(address));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    zorv::proto::restore::StartResponse started;
    if (auto status = stub->Start(&context, request, &started); !status.ok()) {
        std::cerr << "Restore Start refused: " << status.error_message() << std::endl;
        return 1;
    }
    std::cout << "job " << zorv::to_string(UUID(started.job().id())) << " started" << std::endl;
    follow<zorv::proto::restore::Restore::Stub, zorv::proto::restore::QueryRequest,
           zorv::proto::restore::QueryResponse>(*stub, started.job());
    return reportEnding(log, started.job()) ? 0 : 1;
}

// The agent makes the node's repository shortly after it starts serving.
int waitNode(std::vector<std::string> const& args) {
    auto nodes = zorv::proto::storagenode::StorageNode::NewStub(channel(args.at(0)));
    UUID const id(args.at(1));
    // 1500 passes with 20 ms between them make 30 seconds of sleep; the time spent in the calls
    // comes on top.
    for (int i = 0; i < 1500; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        zorv::proto::storagenode::ListResponse listed;
        // A failed List counts as "not yet", so this can be started before the agent is listening.
        if (nodes->List(&context, zorv::proto::storagenode::ListRequest(), &listed).ok())
            for (auto const& n : listed.nodes())
                if (UUID(n.id()) == id && n.state() == zorv::proto::storagenode::Node::PROVISIONED) return 0;
        std::this_thread::sleep_for(20ms);
    }
    std::cerr << "the storage node " << args.at(1) << " was not provisioned" << std::endl;
    return 1;
}

// Cancels the job through the service that runs it, then waits for the agent's log to say how
// it ended. A job that had already left its service is told apart from a refused cancel.
template <typename Service, typename Request, typename Response>
int cancel(std::string const& address, std::string const& id, std::string const& log) {
    auto stub = Service::NewStub(channel(address));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    Request request;
    *request.mutable_id() = UUID(id);
    Response answer;
    // The status is kept instead of returning on failure, so the log is still searched and the
    // job's ending printed after a refusal.
    auto const status = stub->Cancel(&context, request, &answer);
    if (!status.ok()) {
        std::cout << "job " << id << ": cancel refused (status " << status.error_code() << ": "
                  << status.error_message() << ")" << std::endl;
    } else {
        std::cout << "job " << id << ": cancel asked" << std::endl;
    }
    zorv::proto::UUID job = UUID(id);
    auto const how = ending(log, job);
    std::cout << "job " << id << " " << (how.empty() ? "ended (not logged)" : how) << std::endl;
    // Both parts are needed: a job that finished with "succeeded" although the cancel was accepted
    // still gives 1.
    return status.ok() && how == "canceled" ? 0 : 1;
}

// Exit code 2 sets a wrong command line apart from the 1 of a failed job or call.
int usage() {
    std::cerr << "usage: try-backup-client backup ADDRESS NODE MACHINE AGENT_LOG VOLUME...\n"
                 "       try-backup-client restore ADDRESS NODE POINT IMAGE DEVICE AGENT_LOG\n"
                 "       try-backup-client wait-node ADDRESS NODE\n"
                 "       try-backup-client cancel backup|restore ADDRESS JOB AGENT_LOG\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    auto const command = args.front();
    // With the command name removed, index 0 is the first argument after it in each function
    // called below.
    args.erase(args.begin());
    try {
        // Set before any command runs, so the client code works under a fresh random node id and
        // with secure channels off, matching the insecure channels made here.
        auto* config = zorv::StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->grpcSecureChannels = false;
        // Four fixed arguments and at least one volume. A wrong count for any command falls
        // through to the usage text.
        if (command == "backup" && args.size() >= 5) return backup(args);
        if (command == "restore" && args.size() == 6) return restore(args);
        if (command == "wait-node" && args.size() == 2) return waitNode(args);
        if (command == "cancel" && args.size() == 4 && args[0] == "backup")
            return cancel<zorv::proto::backup::Backup, zorv::proto::backup::CancelRequest,
                          zorv::proto::backup::CancelResponse>(args[1], args[2], args[3]);
        if (command == "cancel" && args.size() == 4 && args[0] == "restore")
            return cancel<zorv::proto::restore::Restore, zorv::proto::restore::CancelRequest,
                          zorv::proto::restore::CancelResponse>(args[1], args[2], args[3]);
    } catch (std::exception const& e) {
        // Exceptions from the commands end here as exit code 1 with their message, instead of
        // terminating the process.
        std::cerr << "try-backup-client: " << e.what() << std::endl;
        return 1;
    }
    return usage();
}
