#include <ctime>
#include <iostream>
#include <optional>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "backend/mirrowctl/jobclient.h"
#include "backend/mirrowctl/mirrowctl.h"
#include "client/convert/convertclient.h"
#include "client/format/format.h"
#include "client/machine/machineclient.h"
#include "errors.pb.h"
#include "os/errors/grpc_status.h"
#include "os/startuperror.h"

namespace mirrowctl {

namespace {

using Job = zorv::proto::job::Job;

void listBaseJobs(Table& table, std::vector<Job> const& jobs) {
    table.push_back({"ID", "QUEUE", "START", "STATE", "PHASE"});
    for (auto const& job : jobs) {
        std::string state;
        if (zorv::proto::job::Job_State_IsValid(job.state()))
            state = zorv::proto::job::Job_State_Name(job.state());
        table.push_back({id(zorv::UUID(job.id())), time(job.queue_time()), time(job.start_time()), state,
                         currentPhase(job)});
    }
}

template <typename Detail>
zorv::proto::job::Phases::Copy firstCopy(Detail const& detail) {
    for (auto const& phase : detail.phases())
        if (phase.has_copy()) return phase.copy();
    return {};
}

void progressColumns(std::vector<std::string>& row, zorv::proto::job::Phases::Copy const& copy, std::int64_t now) {
    auto const speed = copy.throughput();
    auto const processed = copy.bytes_processed();
    auto const total = copy.total_bytes();
    row.push_back(bytes_int64(speed, "/s"));
    row.push_back(bytes_int64(processed, ""));
    row.push_back(bytes_int64(total, ""));
    row.push_back(total != 0 ? std::to_string(processed * 100 / total) : "-");
    if (speed != 0) {
        google::protobuf::Timestamp eta;
        eta.set_seconds(now + (total - processed) / speed);
        row.push_back(time(eta));
    } else {
        row.push_back("-");
    }
}

std::vector<std::string> progressHeader() { return {"SPEED", "PROCESSED", "TOTAL", "PERCENT", "ETA"}; }

void appendHeader(Table& table, std::vector<std::string> const& columns) {
    table[0].insert(table[0].end(), columns.begin(), columns.end());
}

} // namespace

std::string currentPhase(Job const& job) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    auto status = google::protobuf::util::MessageToJsonString(job, &text, options);
    if (!status.ok()) {
        zorv::Error error(std::errc::invalid_argument, "error creating json", zorv::proto::Error::SEV_ERROR);
        error.details()["why"] = std::string(status.message());
        throw error;
    }
    auto const json = nlohmann::json::parse(text);
    auto empty = [](nlohmann::json const& v) {
        return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
    };
    // nlohmann's object keeps its members sorted by name.
    for (auto const& [key, value] : json.items()) {
        if (!value.is_object()) continue;
        auto it = value.find("phases");
        if (it == value.end() || empty(*it)) continue;
        nlohmann::json last;
        if (it->is_array() || it->is_object()) last = it->is_array() ? it->back() : (--it->end()).value();
        else last = *it;
        if (last.is_array()) return "0";
        if (!last.is_object()) return {};
        if (last.empty()) return "?";
        return last.begin().key();
    }
    return "-";
}

static Table backupJobsTable() {
    JobClient<zorv::proto::backup::Backup> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto const& detail = jobs[i].backup();
        auto& row = table[i + 1];
        progressColumns(row, firstCopy(detail), now);
        row.push_back(id(zorv::UUID(detail.endpoint_id())));
        zorv::UUID const point(detail.recovery_point_id());
        row.push_back(point == zorv::UUID() ? "-" : id(point));
        row.push_back(std::to_string(detail.images_size()));
    }
    auto header = progressHeader();
    header.insert(header.end(), {"MACHINE", "RECOVERY_POINT", "IMAGES"});
    appendHeader(table, header);
    return table;
}

void listBackupJobs() {
    printTable(backupJobsTable());
}

static Table restoreJobsTable() {
    JobClient<zorv::proto::restore::Restore> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto const& detail = jobs[i].restore();
        auto& row = table[i + 1];
        progressColumns(row, firstCopy(detail), now);
        row.push_back(id(zorv::UUID(detail.vm().endpoint_id())));
        row.push_back(id(zorv::UUID(detail.recovery_point_id())));
        row.push_back(detail.vm_name());
    }
    auto header = progressHeader();
    header.insert(header.end(), {"MACHINE", "RECOVERY_POINT", "VM_NAME"});
    appendHeader(table, header);
    return table;
}

void listRestoreJobs() {
    printTable(restoreJobsTable());
}

static Table replicationJobsTable() {
    JobClient<zorv::proto::replication::Replication> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto const& detail = jobs[i].replication();
        auto& row = table[i + 1];
        progressColumns(row, firstCopy(detail), now);
        row.push_back(id(zorv::UUID(detail.endpoint_id())));
        row.push_back(id(zorv::UUID(detail.recovery_point_id())));
        row.push_back(detail.has_destination_node_id() ? nodeName(zorv::UUID(detail.destination_node_id()))
                                                       : nodeName(zorv::UUID()));
    }
    auto header = progressHeader();
    header.insert(header.end(), {"MACHINE", "RECOVERY_POINT", "DESTINATION"});
    appendHeader(table, header);
    return table;
}

void listReplicationJobs() {
    printTable(replicationJobsTable());
}

static Table retentionJobsTable() {
    JobClient<zorv::proto::retention::Retention> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto const& detail = jobs[i].retention();
        table[i + 1].push_back(id(zorv::UUID(detail.endpoint_id())));
        table[i + 1].push_back(nodeName(zorv::UUID(detail.node_id())));
    }
    appendHeader(table, {"MACHINE", "NODE"});
    return table;
}

void listRetentionJobs() {
    printTable(retentionJobsTable());
}

static Table maintenanceJobsTable() {
    JobClient<zorv::proto::maintenance::Maintenance> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto const& detail = jobs[i].maintenance();
        table[i + 1].push_back(id(zorv::UUID(detail.vm().endpoint_id())));
        table[i + 1].push_back(detail.vm().moid());
    }
    appendHeader(table, {"MACHINE", "MOID"});
    return table;
}

void listMaintenanceJobs() {
    printTable(maintenanceJobsTable());
}

static Table consolidateJobsTable() {
    JobClient<zorv::proto::consolidate::Consolidate> client(channel());
    auto jobs = getJobs(client);
    Table table;
    listBaseJobs(table, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        table[i + 1].push_back(id(zorv::UUID(jobs[i].consolidate().endpoint_id())));
    appendHeader(table, {"ENDPOINT"});
    return table;
}

void listConsolidateJobs() {
    printTable(consolidateJobsTable());
}

static Table convertJobsTable() {
    ConvertClient client(channel());
    Table table{{"OFFSET", "CURRENT", "LENGTH", "TOTAL", "POINT", "ENDPOINT", "SOURCE", "DESTINATION"}};
    auto jobs = client.List();
    if (!jobs) throw jobs.error();
    for (auto const& job : *jobs) {
        auto const& request = job.request();
        auto const& response = job.response();
        table.push_back({bytes_int64(request.offset(), ""), bytes_int64(response.current_bytes(), ""),
                         bytes_int64(request.length(), ""), bytes_int64(response.total_bytes(), ""),
                         id(zorv::UUID(request.recovery_point_id())), id(zorv::UUID(request.endpoint_id())),
                         vfsTarget(request.source()), vfsTarget(request.destination())});
    }
    return table;
}

void listConvertJobs() {
    printTable(convertJobsTable());
}

void listAllJobs() {
    // Each table under its service's name: header-only tables one after the other tell a
    // reader nothing. A service without jobs says so in one line.
    struct Service {
        char const* name;
        Table (*table)();
    };
    static Service const services[] = {
        {"Backup", backupJobsTable},           {"Replication", replicationJobsTable},
        {"Restore", restoreJobsTable},         {"Retention", retentionJobsTable},
        {"Maintenance", maintenanceJobsTable}, {"Consolidate", consolidateJobsTable},
        {"Convert", convertJobsTable},
    };
    // A caller that every service refused was served nothing: that ends as their refusal does.
    std::optional<zorv::Error> refused;
    bool served = false;
    for (auto const& service : services) {
        try {
            Table const table = service.table();
            served = true;
            if (table.size() > 1) {
                std::cout << service.name << " jobs:" << std::endl;
                printTable(table);
                std::cout << std::endl;
            } else {
                std::cout << service.name << " jobs: none" << std::endl;
            }
        } catch (zorv::Error const& error) {
            // A service the agent does not run, or one whose jobs it shows only to those that
            // act on its machine (another machine's tool at --address): the others still count.
            if (error.code() == zorv::proto::make_error_code(zorv::proto::errors::GRPC_UNIMPLEMENTED))
                std::cout << service.name << " jobs: not served by this agent" << std::endl;
            else if (error.code() == zorv::proto::make_error_code(zorv::proto::errors::UNAUTHORIZED_REQUEST)) {
                std::cout << service.name << " jobs: not served to this caller" << std::endl;
                if (!refused) refused = error;
            } else {
                throw;
            }
        }
    }
    if (!served && refused) throw *refused;
}

namespace {
// Asks one job service to cancel each id still open. `unsure` collects the ids this service
// could not answer for (it failed or refused the call): those are not known to be missing.
template <typename Client>
void cancelJobsTmpl(std::set<zorv::UUID>& ids, std::set<zorv::UUID>& unsure, bool& refusalSaid,
                    char const* serviceName) {
    Client client(channel());
    for (auto it = ids.begin(); it != ids.end();) {
        auto result = client.Cancel(*it);
        if (result) {
            unsure.erase(*it);
            it = ids.erase(it);
            continue;
        }
        auto const& error = result.error();
        // A job service this agent does not run holds none of its jobs.
        if (error.code() == zorv::proto::make_error_code(zorv::proto::errors::GRPC_UNIMPLEMENTED)) return;
        if (zorv::unreachable(error)) throw error;
        if (auto const refused = refusedLine(error); !refused.empty()) {
            // It refuses this caller whichever the id: said once, for every id still open. The
            // job services share one rule, so the first refusal speaks for the others.
            if (!refusalSaid) std::cerr << refused << error << std::endl;
            refusalSaid = true;
            unsure.insert(it, ids.end());
            return;
        }
        if (error.code() != zorv::proto::make_error_code(zorv::proto::errors::JOB_NOT_FOUND)) {
            std::cerr << "mirrowctl: cancel of " << zorv::to_string(*it) << " by the " << serviceName
                      << " service failed: " << zorv::oneLine(error) << "\n"
                      << error << std::endl;
            unsure.insert(*it);
        }
        ++it;
    }
}
} // namespace

std::set<zorv::UUID> cancelJobs(std::set<zorv::UUID> ids) {
    std::set<zorv::UUID> unsure;
    bool refusalSaid = false;
    cancelJobsTmpl<JobClient<zorv::proto::backup::Backup>>(ids, unsure, refusalSaid, "Backup");
    cancelJobsTmpl<JobClient<zorv::proto::replication::Replication>>(ids, unsure, refusalSaid, "Replication");
    cancelJobsTmpl<JobClient<zorv::proto::restore::Restore>>(ids, unsure, refusalSaid, "Restore");
    cancelJobsTmpl<JobClient<zorv::proto::retention::Retention>>(ids, unsure, refusalSaid, "Retention");
    cancelJobsTmpl<JobClient<zorv::proto::maintenance::Maintenance>>(ids, unsure, refusalSaid, "Maintenance");
    cancelJobsTmpl<JobClient<zorv::proto::consolidate::Consolidate>>(ids, unsure, refusalSaid, "Consolidate");
    for (auto const& id : ids)
        if (!unsure.count(id)) std::cerr << "mirrowctl: Job not found: " << zorv::to_string(id) << std::endl;
    return ids;
}

void backup(zorv::proto::backup::StartRequest request) {
    JobClient<zorv::proto::backup::Backup> client(channel());
    auto result = client.Start(request);
    if (!result) {
        // `mirrowd --storage` (what make run starts) serves storage only: say which agent does.
        if (result.error().code() == zorv::proto::make_error_code(zorv::proto::errors::GRPC_UNIMPLEMENTED))
            throw LedFailure(result.error(), "mirrowctl: the agent at " + agentAddress() +
                                                 " serves no backups; an agent started with mirrowd -g "
                                                 "(--local-backup) does\n");
        throw result.error();
    }
}

void restore(zorv::proto::restore::StartRequest request) {
    JobClient<zorv::proto::restore::Restore> client(channel());
    auto result = client.Start(request);
    if (!result) throw result.error();
}

void replicate(zorv::proto::replication::StartRequest request, std::vector<zorv::UUID> endpoints, bool wait) {
    if (!wait) {
        JobClient<zorv::proto::replication::Replication> client(channel());
        for (auto const& endpoint : endpoints) {
            *request.mutable_endpoint_id() = endpoint;
            auto result = client.Start(request);
            if (!result) throw result.error();
        }
        return;
    }
    auto stub = zorv::proto::replication::Replication::NewStub(channel());
    for (auto const& endpoint : endpoints) {
        grpc::ClientContext context;
        *request.mutable_endpoint_id() = endpoint;
        auto reader = stub->Replicate(&context, request);
        zorv::proto::job::Job job;
        while (reader->Read(&job)) std::cout << job.ShortDebugString() << std::endl;
        auto status = reader->Finish();
        if (!status.ok()) throw zorv::Error(status);
    }
}

void setLogLevel(std::string level) {
    MachineClient client(channel());
    // The agent's refusal is the command's failure: a level that did not take must not look
    // as if it did.
    auto result = client.setLogLevel(level);
    if (!result) throw result.error();
}

} // namespace mirrowctl
