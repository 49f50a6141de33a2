#pragma once

// The actions of the control tool's commands. Each opens what it needs on the agent channel,
// prints its result on standard output and throws zorv::Error on failure.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/field_mask.pb.h>
#include <nlohmann/json.hpp>

#include "backup.pb.h"
#include "common.pb.h"
#include "job.pb.h"
#include "os/errors/error.h"
#include "os/uuid.h"
#include "replication.pb.h"
#include "restore.pb.h"
#include "storage.pb.h"
#include "storagenode.pb.h"

namespace grpc {
class ChannelInterface;
}
class StorageCombo;

namespace mirrowctl {

// Channel.
zorv::proto::Server server();
std::shared_ptr<grpc::ChannelInterface> channel();
// Where the agent channel goes, as a user would name it: the unix socket, or host:port.
std::string agentAddress();
// The line a call refused to this machine leads with (UNAUTHORIZED_REQUEST: the agent serves
// the call only to those that act on its machine): the call, the agent, and the setting on
// that agent that admits this machine. Empty for any other error; else ends in a newline.
std::string refusedLine(zorv::Error const& error);
// An action's failure with the line it leads with, where what the action knows of the call
// says more than the error's code; `alone` when that line says all (no details follow it).
class LedFailure : public zorv::Error {
public:
    LedFailure(zorv::Error const& error, std::string line, bool alone = false)
        : zorv::Error(error), m_line(std::move(line)), m_alone(alone) {}
    // Ends in a newline.
    std::string const& line() const { return m_line; }
    bool alone() const { return m_alone; }

private:
    std::string m_line;
    bool m_alone = false;
};
// Prints "Channel state good" or "Channel state bad"; false for bad.
bool checkChannel();
// The agent's certificate name at "host:port" or "host"; empty when none came.
std::string commonName(std::string const& address);

// Jobs.
std::string currentPhase(zorv::proto::job::Job const& job);
void listBackupJobs();
void listReplicationJobs();
void listRestoreJobs();
void listRetentionJobs();
void listMaintenanceJobs();
void listConsolidateJobs();
void listConvertJobs();
void listAllJobs();
// The ids no service cancelled (each also reported on standard error). Throws when the agent
// cannot be reached: no service was asked, so no id is known not to be found.
std::set<zorv::UUID> cancelJobs(std::set<zorv::UUID> ids);
void backup(zorv::proto::backup::StartRequest request);
void restore(zorv::proto::restore::StartRequest request);
void replicate(zorv::proto::replication::StartRequest request, std::vector<zorv::UUID> endpoints, bool wait);
void setLogLevel(std::string level);

// Storage nodes.
class StorageNodeSpec {
public:
    StorageNodeSpec() = default;
    // Throws std::invalid_argument "Invalid number of arguments for storage node spec" or
    // "Bad UUID".
    explicit StorageNodeSpec(std::string const& text);
    zorv::proto::storage::StorageNode protoNode() const;

    bool cloud = false;
    zorv::UUID nodeId;
    std::string address;
    zorv::UUID serviceNodeId;
    std::string targetName;
};
std::string nodeName(zorv::UUID const& id);
void debase64(nlohmann::json& json);
std::string django_pbkdf2_sha256_hash(std::string const& password);
void createStorage(zorv::proto::storagenode::Node node);
void updateStorage(zorv::proto::storagenode::Node node, google::protobuf::FieldMask const& mask);
void deleteStorage(std::vector<zorv::UUID> const& ids);
void listStorage();
void inspectStorage(zorv::UUID const& node, std::vector<zorv::UUID> const& endpoints, bool fix);

// Browsing.
std::shared_ptr<StorageCombo> storageCombo(zorv::UUID const& node);
void listSets(zorv::UUID const& node);
void listPoints(zorv::UUID const& node, zorv::UUID const& endpoint);
void queryPoint(zorv::UUID const& node, zorv::UUID const& point);
void queryImage(zorv::UUID const& node, zorv::UUID const& image);
void queryImageSize(zorv::UUID const& node, zorv::UUID const& image);
void deleteSet(zorv::UUID const& node, std::vector<zorv::UUID> const& sets);
void deletePoint(zorv::UUID const& node, std::vector<zorv::UUID> const& points);
void deleteImage(zorv::UUID const& node, std::vector<zorv::UUID> const& images);
void refreshRecoveryPoints(std::vector<zorv::UUID> const& nodes);

// Cloud.
void listMachines(zorv::UUID const& node);
void listMachineURLs(zorv::UUID const& node);
void queryRecoveryPointURL(zorv::UUID const& node, zorv::UUID const& point);
void queryMachineURL(zorv::UUID const& node, zorv::UUID const& id, int kind);
void queryBucket(zorv::UUID const& node, zorv::UUID const& machine);
void queryCustomerBucket(zorv::UUID const& node);
void cloudRequest(zorv::UUID const& node, std::string const& path, nlohmann::json const& data);

// Monitor.
void monitor(std::chrono::milliseconds period, int count);
void monitorRaw(std::chrono::milliseconds period, int count);

// The whole program: builds the command tree, loads common.env, parses and runs.
int run(int argc, char** argv);

} // namespace mirrowctl
