#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>

#include <CLI/CLI.hpp>
#include <google/protobuf/util/field_mask_util.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/azure/azureclient.h"
#include "client/azure/token.h"
#include "client/cloud/client.h"
#include "client/format/format.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "errors.pb.h"
#include "os/env.h"
#include "os/secretinput.h"
#include "os/startuperror.h"
#include "os/errors/error.h"

namespace mirrowctl {

namespace {

// "-" reads the secret from one line of standard input (not echoed on a terminal), so that
// it need not appear in the process list.
std::string secret(std::string const& value) { return zorv::tools::readSecretOption(value); }

CLI::Validator const uuidCheck(
    [](std::string& text) -> std::string { return zorv::UUID::isValid(text) ? "" : "Bad UUID: " + text; }, "UUID");

CLI::Validator const specCheck(
    [](std::string& text) -> std::string {
        try {
            StorageNodeSpec spec(text);
        } catch (std::exception const& e) {
            return e.what();
        }
        return "";
    },
    "SPEC");

std::vector<zorv::UUID> uuids(std::vector<std::string> const& texts) {
    std::vector<zorv::UUID> result;
    for (auto const& t : texts) result.emplace_back(t);
    return result;
}

zorv::proto::storageencoding::Compression toCompression(int value) {
    if (value < 0 || value > 5)
        throw zorv::Error(std::errc::invalid_argument, "invalid compression option", zorv::proto::Error::SEV_ERROR);
    return static_cast<zorv::proto::storageencoding::Compression>(value);
}

// Why the settings file could not be read; none when it was.
std::error_code loadCommonEnv() {
    auto const path = zorv::configPath();
    if (auto const why = zorv::settingsReadError(path)) return why;
    std::ifstream in(path);
    if (!in) return std::make_error_code(std::errc::io_error);
    for (auto const& [key, value] : zorv::parseKeyValue(std::move(in))) zorv::setEnvVar(key, value);
    return {};
}

// Without the settings the tool asks for TLS, with this machine's certificates from the default
// root: the line names the file that is not there and both ways out, the agent's root or a
// plain channel to an agent without TLS.
std::string missingSettingsLine(zorv::Error const& error) {
    std::string const file = error.details().at("path");
    std::string why = error.systemCode() ? error.systemCode().message() : std::string("not found");
    return "mirrowctl: Couldn't find common.env at " + zorv::configPath().string() +
           ", nor the certificates of a channel with TLS (" + file + ": " + why +
           "); set __ZORV_MUTABLE_ROOT to the agent's mutable root (default /var/opt/Varnholt), or "
           "GRPC_SECURE_CHANNELS=false to reach an agent without TLS\n";
}

// The line a failure leads with: the action's own, a refusal's advice, the settings that
// could not be read or were missing, or the error's cause.
std::string leadLine(zorv::Error const& error, std::exception_ptr const& thrown, std::error_code const& settings) {
    try {
        std::rethrow_exception(thrown);
    } catch (LedFailure const& failure) {
        return failure.line();
    } catch (...) {
    }
    if (auto line = refusedLine(error); !line.empty()) return line;
    // Settings that are there but unreadable (another account than the agent's) may name
    // another port or transport: whatever failed, they are the first cause to mend.
    if (settings && !zorv::settingsMissing(settings))
        return zorv::unreadableSettingsLine("mirrowctl", zorv::configPath().string(), settings);
    // Without the settings file the channel looks for this machine's certificates where the
    // defaults put them: a file missing there says first that the settings were not found.
    if (settings && zorv::missingAgentCertificate(error)) return missingSettingsLine(error);
    return zorv::toolErrorLine("mirrowctl", error, "the agent at " + agentAddress());
}

// Whether the failure's own line says all.
bool ledAlone(std::exception_ptr const& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (LedFailure const& failure) {
        return failure.alone();
    } catch (...) {
    }
    return false;
}

// What every command shares: the arguments live here while the command line is parsed.
struct Arguments {
    // list / query / delete
    std::string nodeId, endpointId, secondId;
    std::vector<std::string> ids, nodeIds;
    // cancel
    std::vector<std::string> jobIds;
    // backup / replicate / restore
    std::string destination, source, seed;
    bool hasSeed = false;
    bool wait = true;
    zorv::proto::replication::StartRequest::ReplicationType type = zorv::proto::replication::StartRequest::SYNC;
    std::vector<std::string> endpoints;
    std::string restoreSource, pointId;
    std::string vdPath;
    std::vector<std::string> imageIds;
    zorv::proto::restore::StartRequest restoreRequest;
    zorv::proto::restore::StartRequest::Azure azure;
    std::string subscriptionId, tenantId, clientId, clientSecret;
    // inspect
    bool fix = false;
    // create / update storage
    zorv::proto::storagenode::Node node;
    zorv::proto::storagenode::SMBNode smb;
    google::protobuf::FieldMask mask;
    std::string updateId;
    // monitor
    int period = 2000;
    int count = 0;
    bool raw = false;
    // set log
    std::string level;
    // cloud
    std::string path;
    std::string json;
    bool jsonGiven = false;
    // outcome
    bool failed = false;
};

void addMask(google::protobuf::FieldMask& mask, std::string const& path) {
    if (!google::protobuf::util::FieldMaskUtil::GetFieldDescriptors(
            zorv::proto::storagenode::Node::descriptor(), path, nullptr))
        throw zorv::Error(std::errc::invalid_argument, "bad mask path " + path);
    mask.add_paths(path);
}

// The node-type subcommands of create and update storage.
void addTypeCommands(CLI::App* parent, Arguments& a, bool update) {
    auto* smb = parent->add_subcommand("smb", update ? "Update SMB storage" : "Create SMB storage");
    smb->add_option("-s,--server", *a.node.mutable_server(), "SMB server")->required();
    smb->add_option("-t,--target", *a.node.mutable_target(), "SMB target")->required();
    smb->add_option("-d,--domain", *a.smb.mutable_domain(), "SMB domain")->required();
    smb->add_option("-u,--user", *a.smb.mutable_username(), "SMB username")->required();
    smb->add_option_function<std::string>(
           "-p,--password", [&a](std::string const& v) { a.smb.set_password(secret(v)); }, "SMB password")
        ->required();
    smb->callback([&a, update] {
        *a.node.mutable_smb() = a.smb;
        if (update) addMask(a.mask, "smb");
    });

    auto* nfs = parent->add_subcommand("nfs", update ? "Update NFS storage" : "Create NFS storage");
    nfs->add_option("-s,--server", *a.node.mutable_server(), "NFS server")->required();
    nfs->add_option("-t,--target", *a.node.mutable_target(), "NFS path")->required();
    nfs->callback([&a, update] {
        a.node.mutable_nfs();
        if (update) addMask(a.mask, "nfs");
    });

    auto* local = parent->add_subcommand("local", update ? "Update Local storage" : "Create Local storage");
    local->add_option("-d,--device", *a.node.mutable_target(), "Device path")->required()->check(CLI::ExistingFile);
    local->callback([&a, update] {
        a.node.set_server("localhost");
        a.node.mutable_local()->set_filesystem("auto");
        if (update) addMask(a.mask, "local");
    });

    auto* gcs = parent->add_subcommand("gcs", update ? "Update GCS storage" : "Create GCS storage");
    gcs->callback([&a, update] {
        a.node.set_server("localhost");
        a.node.clear_target();
        if (apiURL.empty()) apiURL = zorv::cloud::location(talqURL, zorvUser, zorvPass).apiURL;
        auto token = zorv::cloud::login(apiURL, zorvUser, zorvPass);
        a.node.mutable_gcs()->set_api_url(apiURL);
        a.node.mutable_gcs()->set_api_token(std::string(token.data(), token.size()));
        if (update) addMask(a.mask, "gcs");
    });

    auto* directory = parent->add_subcommand("directory", update ? "Update local directory" : "Create local directory");
    directory->add_option("-d,--directory", *a.node.mutable_target(), "Local directory")
        ->required()
        ->check(CLI::ExistingDirectory);
    directory->callback([&a, update] {
        a.node.set_server("localhost");
        a.node.mutable_local_directory();
        if (update) addMask(a.mask, "local_directory");
    });
}

void buildTree(CLI::App& app, Arguments& a) {
    app.require_subcommand(1, 0);

    app.add_option("-a,--address", address, "Address of agent <addr:port>");
    app.add_option("-w,--wan-address", wanAddress, "WAN Address of agent <addr:port>");
    app.add_option("--socket", unixSocket, "UNIX socket");
    app.add_option("--tno", targetNameOverride, "Target Name Override");
    app.add_option("--zorvuser", zorvUser, "Username for the cloud storage service");
    app.add_option_function<std::string>(
        "--zorvpass", [](std::string const& v) { zorvPass = secret(v); }, "Password for the cloud storage service");
    app.add_option("--talqurl", talqURL,
                   std::string("Use TALQ URL instead of the default. Use 'qa' for ") + kQaTalqURL);
    app.add_option("--apiurl", apiURL, "Use API URL instead of asking the TALQ");
    app.add_option_function<std::string>(
        "--apitoken", [](std::string const& v) { apiToken = secret(v); }, "Use API token");
    app.add_option("--portalurl", portalURL, "Use portal URL instead of asking the TALQ");
    app.add_option("--machineurl", machineURL, "Use Machine URL instead of asking the portal");
    app.add_option("--masquser", masqUser, "Halvern masq user");
    app.add_option_function<std::string>(
        "--password", [](std::string const& v) { password = secret(v); }, "Symmetric encryption password");
    app.add_option_function<std::string>(
        "--imagepassword", [](std::string const& v) { imagePasswordHash = django_pbkdf2_sha256_hash(secret(v)); },
        "Image Password");
    app.add_option_function<std::string>(
        "--imagepasswordhash", [](std::string const& v) { imagePasswordHash = secret(v); }, "Image Password Hash");
    app.add_option("--publickey", publicKeyFile, "Asymmetric public encryption key");
    app.add_option("--privatekey", privateKeyFile, "Asymmetric private encryption key");
    app.add_flag("-b,--longbytes", longBytes, "Show full byte counts");
    app.add_flag("-i,--longid", longID, "Show full UUIDs");
    app.add_flag("-t,--longtimes", longTimes, "Show full times");

    // list
    auto* list = app.add_subcommand("list", "List objects");
    list->require_subcommand(1, 0);
    list->add_subcommand("backup", "List running backup jobs")->callback(listBackupJobs);
    list->add_subcommand("replication", "List running replication jobs")->callback(listReplicationJobs);
    list->add_subcommand("restore", "List running restore jobs")->callback(listRestoreJobs);
    list->add_subcommand("retention", "List running retention jobs")->callback(listRetentionJobs);
    list->add_subcommand("maintenance", "List running maintenance jobs")->callback(listMaintenanceJobs);
    list->add_subcommand("consolidate", "List running consolidation jobs")->callback(listConsolidateJobs);
    list->add_subcommand("convert", "List running convert jobs")->callback(listConvertJobs);
    list->add_subcommand("jobs", "List all running jobs")->callback(listAllJobs);
    list->add_subcommand("storage", "List configured storage nodes")->callback(listStorage);
    {
        auto* points = list->add_subcommand("points", "List recovery points in a set");
        points->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
        points->add_option("endpoint_id", a.endpointId, "Endpoint ID")->required()->check(uuidCheck);
        points->callback([&a] { listPoints(zorv::UUID(a.nodeId), zorv::UUID(a.endpointId)); });
        auto oneNode = [&](char const* word, char const* help, void (*action)(zorv::UUID const&)) {
            auto* sub = list->add_subcommand(word, help);
            sub->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
            sub->callback([&a, action] { action(zorv::UUID(a.nodeId)); });
        };
        oneNode("sets", "List sets on a storage node", listSets);
        oneNode("machines", "List cloud machines", listMachines);
        oneNode("machineurls", "List cloud machine URLs", listMachineURLs);
    }

    // query
    auto* query = app.add_subcommand("query", "Query single objects");
    {
        auto two = [&](char const* word, char const* help, char const* second, char const* secondHelp,
                       std::function<void(zorv::UUID const&, zorv::UUID const&)> action) {
            auto* sub = query->add_subcommand(word, help);
            sub->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
            sub->add_option(second, a.secondId, secondHelp)->required()->check(uuidCheck);
            sub->callback([&a, action] { action(zorv::UUID(a.nodeId), zorv::UUID(a.secondId)); });
        };
        two("point", "Query a single recovery point", "point_id", "Recovery point ID", queryPoint);
        two("image", "Query a single image", "image_id", "Image ID", queryImage);
        two("imagesize", "Query the size of an image", "image_id", "Image ID", queryImageSize);
        two("pointurl", "Query the cloud recovery point URL", "point_id", "Recovery point ID", queryRecoveryPointURL);
        two("machineurl", "Query the cloud machine URL by machine ID", "machine_id", "Machine ID",
            [](auto const& n, auto const& i) { queryMachineURL(n, i, 1); });
        two("machineurlbyimageid", "Query the cloud machine URL by image ID", "image_id", "Image ID",
            [](auto const& n, auto const& i) { queryMachineURL(n, i, 2); });
        two("machineurlbypointid", "Query the cloud machine URL by recovery point ID", "point_id", "Point ID",
            [](auto const& n, auto const& i) { queryMachineURL(n, i, 0); });
        two("bucket", "Query the cloud machine bucket", "machine_id", "Machine ID", queryBucket);
        auto* customer = query->add_subcommand("customerbucket", "Query the cloud customer bucket");
        customer->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
        customer->callback([&a] { queryCustomerBucket(zorv::UUID(a.nodeId)); });
    }

    // cancel
    auto* cancel = app.add_subcommand("cancel", "Cancel jobs");
    cancel->add_option("job_id", a.jobIds, "Jobs to cancel")->required()->check(uuidCheck);
    cancel->callback([&a] {
        std::set<zorv::UUID> ids;
        for (auto const& t : a.jobIds) ids.emplace(t);
        if (!cancelJobs(ids).empty()) a.failed = true;
    });

    // backup
    auto* backupCommand = app.add_subcommand("backup", "Start a backup job");
    backupCommand->add_option("-d,--destination", a.destination, "Destination of the backup")
        ->required()
        ->check(specCheck);
    backupCommand->callback([&a] {
        zorv::proto::backup::StartRequest request;
        *request.mutable_destination() = StorageNodeSpec(a.destination).protoNode();
        // The agent's own machine; the field is marked deprecated for other callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        request.mutable_local();
#pragma GCC diagnostic pop
        backup(request);
    });

    // replicate
    auto* replicateCommand = app.add_subcommand("replicate", "Start replication jobs");
    replicateCommand->add_flag_callback(
        "--sync", [&a] { a.type = zorv::proto::replication::StartRequest::SYNC; },
        "Replicate all recovery points for the endpoint (default)");
    replicateCommand->add_flag_callback(
        "--latest", [&a] { a.type = zorv::proto::replication::StartRequest::LATEST; },
        "Replicate only the latest recovery point for the endpoint");
    replicateCommand->add_option("-s,--source", a.source, "Source of the replication")->required()->check(specCheck);
    replicateCommand->add_option("-d,--destination", a.destination, "Destination of the replication")
        ->required()
        ->check(specCheck);
    replicateCommand->add_option("--seed", a.seed, "Final seed destination of the replication")->check(specCheck);
    replicateCommand->add_flag("--wait,!--no-wait", a.wait, "Wait for the jobs to complete, reporting status as we go");
    replicateCommand->add_option("endpoint_id", a.endpoints, "Endpoints to replicate")->check(uuidCheck);
    replicateCommand->callback([&a, replicateCommand] {
        zorv::proto::replication::StartRequest request;
        request.set_type(a.type);
        *request.mutable_source() = StorageNodeSpec(a.source).protoNode();
        *request.mutable_destination() = StorageNodeSpec(a.destination).protoNode();
        if (replicateCommand->count("--seed") > 0)
            *request.mutable_seed_destination() = StorageNodeSpec(a.seed).protoNode();
        replicate(request, uuids(a.endpoints), a.wait);
    });

    // inspect
    auto* inspect = app.add_subcommand("inspect", "Inspect objects");
    {
        auto* sets = inspect->add_subcommand("sets", "Inspect sets");
        sets->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
        sets->add_option("endpoint_id", a.endpoints, "Endpoints to inspect")->required()->check(uuidCheck);
        sets->add_flag("--fix,!--no-fix", a.fix, "Fix problems found");
        sets->callback([&a] { inspectStorage(zorv::UUID(a.nodeId), uuids(a.endpoints), a.fix); });
        inspect->add_subcommand("channel", "Inspect channel")->callback([&a] {
            if (!checkChannel()) a.failed = true;
        });
    }

    // create storage
    auto* create = app.add_subcommand("create", "Create objects");
    create->require_subcommand(1, 0);
    {
        auto* storage = create->add_subcommand("storage", "Create storage node");
        storage->require_subcommand(1, 0);
        storage->add_option("-n,--name", *a.node.mutable_name(), "Name of the storage node")->required();
        storage->add_option_function<std::string>(
            "-p,--password",
            [&a](std::string const& v) {
                a.node.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
                a.node.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(secret(v));
            },
            "Encryption password");
        storage->add_flag_callback(
            "-c,--compress", [&a] { a.node.set_compression(zorv::proto::storageencoding::COMPRESS_ON); },
            "Turn compression on");
        addTypeCommands(storage, a, false);
        storage->callback([&a] { createStorage(a.node); });
    }

    // update storage
    auto* update = app.add_subcommand("update", "Update objects");
    update->require_subcommand(1, 0);
    {
        auto* storage = update->add_subcommand("storage", "Update storage node");
        storage->add_option_function<std::string>(
                   "-i,--id",
                   [&a](std::string const& v) {
                       *a.node.mutable_id() = zorv::UUID(v);
                       addMask(a.mask, "id");
                   },
                   "ID of the storage node")
            ->required()
            ->check(uuidCheck);
        storage->add_option_function<std::string>(
            "-n,--name",
            [&a](std::string const& v) {
                a.node.set_name(v);
                addMask(a.mask, "name");
            },
            "Name of the storage node");
        storage->add_option_function<int>(
                   "-c,--compression",
                   [&a](int v) {
                       a.node.set_compression(toCompression(v));
                       addMask(a.mask, "compression");
                   },
                   "Compression (0 to 5)")
            ->type_name("INT");
        addTypeCommands(storage, a, true);
        storage->callback([&a] { updateStorage(a.node, a.mask); });
    }

    // monitor
    auto* monitorCommand = app.add_subcommand("monitor", "Monitor agent activity");
    monitorCommand->add_option("-p,--period", a.period, "Refresh period in ms")->capture_default_str();
    monitorCommand->add_option("-c,--count", a.count, "Limit the number of samples")->capture_default_str();
    monitorCommand->add_flag("-r,--raw", a.raw, "Display raw JSON");
    monitorCommand->callback([&a] {
        if (a.raw) monitorRaw(std::chrono::milliseconds(a.period), a.count);
        else monitor(std::chrono::milliseconds(a.period), a.count);
    });

    // set log
    auto* set = app.add_subcommand("set", "Change agent settings");
    set->require_subcommand(1, 0);
    {
        auto* log = set->add_subcommand("log", "Change log level");
        log->add_option("level", a.level, "Log level")
            ->required()
            ->check(CLI::IsMember({"trace", "info", "debug", "warn", "error"}));
        log->callback([&a] { setLogLevel(a.level); });
    }

    // delete
    auto* del = app.add_subcommand("delete", "Delete objects");
    del->require_subcommand(1, 0);
    {
        auto* storage = del->add_subcommand("storage", "Delete storage node");
        storage->add_option("node_ids", a.nodeIds, "Storage node IDs")->required()->check(uuidCheck);
        storage->callback([&a] { deleteStorage(uuids(a.nodeIds)); });
        auto withNode = [&](char const* word, char const* help, char const* listName, char const* listHelp,
                            void (*action)(zorv::UUID const&, std::vector<zorv::UUID> const&)) {
            auto* sub = del->add_subcommand(word, help);
            sub->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
            sub->add_option(listName, a.ids, listHelp)->required()->check(uuidCheck);
            sub->callback([&a, action] { action(zorv::UUID(a.nodeId), uuids(a.ids)); });
        };
        withNode("set", "Delete set", "set_ids", "Set IDs", deleteSet);
        withNode("point", "Delete recovery point", "point_ids", "Point IDs", deletePoint);
        withNode("image", "Delete image", "image_ids", "Image IDs", deleteImage);
    }

    // restore
    auto* restoreCommand = app.add_subcommand("restore", "Start a restore job");
    restoreCommand->require_subcommand(1, 0);
    restoreCommand->add_option("-s,--source", a.restoreSource, "Source storage node")->required()->check(specCheck);
    restoreCommand->add_option_function<std::string>(
                      "-p,--point",
                      [&a](std::string const& v) { *a.restoreRequest.mutable_recovery_point_id() = zorv::UUID(v); },
                      "Recovery point ID")
        ->required()
        ->check(uuidCheck);
    {
        auto* vd = restoreCommand->add_subcommand("virtualdrive", "Create a virtual disk");
        vd->add_option("-p,--path", a.vdPath, "Target path")->required();
        vd->add_option("image_ids", a.imageIds, "Image IDs")->required()->check(uuidCheck);
        vd->callback([&a] {
            zorv::proto::restore::StartRequest::VirtualDrive drive;
            drive.set_target_path(a.vdPath);
            for (auto const& image : a.imageIds) *drive.add_image_ids() = zorv::UUID(image);
            *a.restoreRequest.mutable_virtual_drive() = drive;
        });

        a.azure.set_location("westus");
        a.azure.set_vm_size("Standard_A2_v2");
        a.azure.set_os_type("Windows");
        auto* az = restoreCommand->add_subcommand(
            "azure", "Restore to azure (see https://learn.microsoft.com/en-us/rest/api/compute/virtualmachines/createorupdate)");
        az->add_option_function<std::string>(
              "-s,--subscription-id",
              [&a](std::string const& v) { *a.azure.mutable_subscription_id() = zorv::UUID(v); }, "Subscription ID")
            ->required()
            ->check(uuidCheck);
        az->add_option("-g,--resource-group", *a.azure.mutable_resource_group(), "Resource Group")->required();
        az->add_option("-n,--name", *a.azure.mutable_name(), "Machine Hostname (see #osprofile)");
        az->add_option("-l,--location", *a.azure.mutable_location(), "Location (eastus, westus, etc.)");
        az->add_option("-v,--vm-size", *a.azure.mutable_vm_size(), "VM Size (see #hardwareprofile)");
        az->add_option("--os-type", *a.azure.mutable_os_type(), "Azure OS Type (see #operatingsystemtypes)");
        az->add_option("-i,--nic-name", *a.azure.mutable_nic_name(), "NIC Name (see #networkinterfacereference)");
        az->add_option("--vnet-name", *a.azure.mutable_vnet_name(), "Virtual Network Name");
        az->add_option("--tenant-id", a.tenantId, "Tenant ID")->check(uuidCheck);
        az->add_option("--client-id", a.clientId, "Client ID")->check(uuidCheck);
        az->add_option_function<std::string>(
            "--client-secret", [&a](std::string const& v) { a.clientSecret = secret(v); }, "Client Secret");
        az->callback([&a] {
            if (a.azure.nic_name().empty()) a.azure.set_nic_name(a.azure.name() + "-nic");
            zorv::UUID const tenant = a.tenantId.empty() ? zorv::UUID() : zorv::UUID(a.tenantId);
            zorv::UUID const client = a.clientId.empty() ? zorv::UUID() : zorv::UUID(a.clientId);
            a.azure.set_token(
                zorv::azure::clientCredentialsToken(tenant, client, a.clientSecret, zorv::azure::resourceManagerUrl()));
            *a.restoreRequest.mutable_azure() = a.azure;
        });
    }
    restoreCommand->callback([&a] {
        *a.restoreRequest.mutable_storage_node() = StorageNodeSpec(a.restoreSource).protoNode();
        restore(a.restoreRequest);
    });

    // cloud
    auto* cloud = app.add_subcommand("cloud", "ZORV Cloud request");
    cloud->add_option("node_id", a.nodeId, "Storage node ID")->required()->check(uuidCheck);
    cloud->add_option("path", a.path, "API path")->required();
    cloud->add_option("json", a.json, "JSON data to post")->type_name("TEXT");
    cloud->callback([&a, cloud] {
        nlohmann::json data = cloud->count("json") > 0 ? nlohmann::json(a.json) : nlohmann::json();
        cloudRequest(zorv::UUID(a.nodeId), a.path, data);
    });

    // refresh
    auto* refresh = app.add_subcommand("refresh", "Refresh the recovery points on the director");
    refresh->add_option("node_id", a.nodeIds, "Storage node ID")->required()->check(uuidCheck);
    refresh->callback([&a] { refreshRecoveryPoints(uuids(a.nodeIds)); });
}

// Whether the command line asks for help (which needs no settings).
bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg(argv[i]);
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

// A command that needs a subcommand and got a word it does not know: CLI11 says only that one
// is required, which hides the mistyped word. Named instead, with the words taken there, as
// CLI11 names an argument it did not expect (and with its status for one).
std::optional<CLI::ExtrasError> unknownSubcommand(CLI::App& app, CLI::ParseError const& error) {
    if (error.get_name() != "RequiredError") return std::nullopt;
    CLI::App* command = &app;
    for (auto chosen = command->get_subcommands(); !chosen.empty(); chosen = command->get_subcommands())
        command = chosen.front();
    if (command->get_require_subcommand_min() <= command->get_subcommands().size()) return std::nullopt;
    auto const left = command->remaining();
    // An option there is not a subcommand's name; the missing subcommand keeps CLI11's line.
    if (left.empty() || left.front().empty() || left.front().front() == '-') return std::nullopt;
    std::string known;
    for (auto const* sub : command->get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }))
        known += (known.empty() ? "" : ", ") + sub->get_name();
    std::string const where = command == &app ? std::string() : " of " + command->get_name();
    return CLI::ExtrasError("Unknown subcommand '" + left.front() + "'" + where + "; give one of: " + known,
                            CLI::ExitCodes::ExtrasError);
}

// Low eight bits of the code; a code whose low eight bits are all zero would read as success.
int exitStatus(zorv::Error const& error) {
    int const status = error.code().value() & 0xff;
    return status == 0 ? 1 : status;
}

} // namespace

int run(int argc, char** argv) {
    CLI::App app{"Control the Pellqyre Agent", ""};
    Arguments a;
    buildTree(app, a);
    auto const settings = loadCommonEnv();
    // Settings that are there but not for this account (another account than the agent's):
    // whatever the command, going on would call the agent as if it were secure and fail on a
    // cause (a certificate, a port) that is not the one to mend. One line, then the end; help
    // is still given.
    if (settings && !zorv::settingsMissing(settings) && !asksForHelp(argc, argv)) {
        std::cerr << zorv::unreadableSettingsLine("mirrowctl", zorv::configPath().string(), settings)
                  << std::flush;
        return zorv::proto::errors::FAILED_TO_READ_FILE & 0xff;
    }
    try {
        try {
            app.parse(argc, argv);
        } catch (CLI::ParseError const& e) {
            if (auto const unknown = unknownSubcommand(app, e)) return app.exit(*unknown);
            return app.exit(e);
        }
    } catch (...) {
        auto const thrown = std::current_exception();
        auto error = zorv::lippincott("", {});
        std::cerr << leadLine(error, thrown, settings);
        if (!ledAlone(thrown))
            std::cerr << error.to_json().dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return exitStatus(error);
    }
    return a.failed ? 1 : 0;
}

} // namespace mirrowctl
