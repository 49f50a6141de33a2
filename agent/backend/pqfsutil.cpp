// pqfsutil: works directly on one repository root, a local directory or a Google Cloud
// Storage bucket, without a running agent: creates and destroys the root, provisions a
// repository, tests and manages its passwords, shows and tunes its header, checks it, and
// measures or performs the consolidation of one recovery set.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <argh.h>

#include "backend/secretdash.h"
#include "os/secretinput.h"
#include "os/startuperror.h"
#include "common/config/config.h"
#include "common/crypto/storageencryption.h"
#include "job.pb.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/repositorylock.h"
#include "os/uuid.h"
#include "provider/maintenance/consolidatejob.h"
#include "storage/backend/backend.h"
#include "storage/backend/keptimages.h"
#include "storage/backend/scanner.h"
#include "storage/driver/header.h"
#include "storage/repository/driverfactory.h"
#include "storage/vfs/target/target.h"
#include "vfs/google/google.h"
#include "vfs/local.h"

using namespace zorv;

namespace {

std::string keyFile;

char const kUsage[] = R"(Directly manages a Pellqyre filesystem.
Do not run against an in-use filesystem!

Usage:

  pqfsutil create <root>
    Creates a new directory or bucket.

  pqfsutil destroy <root>
    Destroys the directory or bucket.

  pqfsutil provision <root> --type=<cloud,archival,primary> [--password=<password>]
    Creates a new Pellqyre filesystem.  The 'type' determines the format
    of the filesystem, and sets default properties.  Specify a master password
    to enable encryption.

  pqfsutil open <root> [--password=<password>]
    Opens the filesystem (testing access and the password).

  pqfsutil add-creds <root> --password=<password> --new-password=<password> [--scope=<master,meta>]
    Adds an additional password.  Existing password must be specified, of equal
    or greater scope than the password being added.  Master passwords have
    full access to data.  Meta passwords are limited to metadata manipulation.

  pqfsutil change-creds <root> --password=<password> --new-password=<password>
    Changes an existing password.  The scope of the password is unaffected.

  pqfsutil delete-creds <root> --del-password=<password>
    Deletes a password.  The last password per scope may not be deleted.

  pqfsutil info <root>
    Lists read-only and editable properties.

  pqfsutil tune <root> <key>=<value>
    Tunes editable properties.

  pqfsutil fsck <root> [--dry-run] [--password=<password>]
    Checks the filesystem for consistency.  Unreferenced images will be
    deleted, except finished images that this machine's agent keeps for their
    writers' points.  For an encrypted filesystem, a password of at least 'meta'
    scope must be specified.

  pqfsutil audit <root> <setID> [--password=<password>]
    Audits a set of recovery points for potential consolidation space savings.
    For an encrypted filesystem, a password of at least 'meta' scope must be
    specified.

  pqfsutil consolidate <root> <setID> [--password=<password>]
    Performs all possible consolidations for a set of recovery points.
    For an encrypted filesystem, a password of at least 'meta' scope must be
    specified.

Authentication:

  --key-file=<file> may be specified when accessing GCS storage, eg:
    pqfsutil info --key-file=/path/key.json gs://examplebucket/
)";

// The reason, when there is one, comes last, where a terminal leaves it in sight.
[[noreturn]] void usage(std::string const& why = {}) {
    std::cerr << kUsage;
    if (!why.empty()) std::cerr << "\npqfsutil: " << why << "\n";
    std::cerr << std::flush;
    std::exit(-1);
}

Error failure(proto::errc code, std::string const& message) {
    return Error(proto::make_error_code(code), message, proto::Error::SEV_ERROR);
}

// The exit status of an error: its code modulo 256, except that a code whose low eight bits
// are 0 (UNKNOWN, GRPC_UNKNOWN) must not read as success.
int exitStatus(Error const& error) {
    int const status = error.code().value() & 0xff;
    return status == 0 ? 1 : status;
}

template <typename T>
T take(ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}
void take(ex::expected<void> result) {
    if (!result) throw result.error();
}

std::string getBucket(std::string& root) {
    if (root.compare(0, 5, "gs://") != 0) return {};
    std::string const rest = root.substr(5);
    auto const slash = rest.find('/');
    if (slash == std::string::npos) {
        root.clear();
        return rest;
    }
    root = rest.substr(slash + 1);
    return rest.substr(0, slash);
}

void setGcsCreds() {
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) {
        int const why = errno;
        throw std::runtime_error("Cannot read the service account key file '" + keyFile + "': " + std::strerror(why));
    }
    std::string const json((std::istreambuf_iterator<char>(in)), {});
    auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(json);
    if (!credentials.ok()) throw std::runtime_error(credentials.status().message());
    vfs::google::setDefaultCredentials(*credentials);
}

vfs::FileSystem makeVfs(std::string& root) {
    auto const bucket = getBucket(root);
    if (!bucket.empty()) {
        setGcsCreds();
        return vfs::google::bucket::open(bucket, vfs::google::defaultCredentials());
    }
    return vfs::local::filesystem();
}

std::shared_ptr<storage::Backend> makeBackend(std::string const& root) {
    std::string path = root;
    auto fileSystem = makeVfs(path);
    return std::make_shared<storage::Backend>([] { return 128; }, fileSystem, std::filesystem::path(path), "");
}

encryption::AtRestCredentials makeCreds(std::string const& password, encryption::AtRestCredentials::Scope scope) {
    encryption::AtRestCredentials credentials;
    if (!password.empty()) {
        credentials.password = secure_string(password.begin(), password.end());
        credentials.scope = scope;
    }
    return credentials;
}

encryption::AtRestCredentials::Scope parseScope(std::string const& text) {
    if (text.empty() || text == "master") return encryption::AtRestCredentials::Scope::Master;
    if (text == "meta") return encryption::AtRestCredentials::Scope::Meta;
    throw failure(proto::errc::BAD_PARAMETER, "Unknown credential scope");
}

storage::Presets parsePresets(std::string const& text) {
    if (text == "primary") return storage::Presets::Primary;
    if (text == "archival") return storage::Presets::Archival;
    if (text == "cloud") return storage::Presets::Cloud;
    throw failure(proto::errc::BAD_PARAMETER, "Unknown preset");
}

// --- storage commands

void create(std::string const& root) {
    std::string path = root;
    auto const bucket = getBucket(path);
    if (!bucket.empty()) {
        setGcsCreds();
        vfs::google::bucket::create(bucket, vfs::google::defaultCredentials());
        return;
    }
    vfs::local::filesystem().createDirectory(root);
}

void destroy(std::string const& root) {
    std::string path = root;
    auto const bucket = getBucket(path);
    if (bucket.empty()) {
        // A local root is the administrator's directory: removing it is left to them.
        auto error = failure(proto::errc::BAD_PARAMETER,
                             "destroy removes buckets only; the local directory is left in place");
        error.details()["path"] = root;
        throw error;
    }
    setGcsCreds();
    vfs::google::bucket::destroy(bucket, vfs::google::defaultCredentials());
}

void provision(std::string const& root, storage::Presets presets, encryption::AtRestCredentials const& credentials) {
    auto backend = makeBackend(root);
    bool const keyed = credentials.password.has_value() || credentials.publicKey.has_value() ||
                       credentials.privateKey.has_value();
    auto const suite = keyed ? proto::storageencryption::AES_256_GCM_V1 : proto::storageencryption::AES_256_GMAC_V1;
    take(backend->provision(UUID::random(), credentials, suite, presets));
}

void open(std::string const& root, encryption::AtRestCredentials const& credentials) {
    take(makeBackend(root)->open(credentials));
}

[[noreturn]] void noCompatibleHeader(std::string const& root) {
    log::impl(3, true, "No compatible header found");
    // The log may go to the journal: the user at the terminal is told here why nothing showed.
    // One write, so that a log line on the same stream cannot land inside it.
    std::string path = root;
    std::error_code ec;
    bool const absent = getBucket(path).empty() && !std::filesystem::exists(root, ec);
    std::string const line = "pqfsutil: no repository at " + root + ": " +
                             (absent ? std::string(std::strerror(ENOENT)) : "No compatible header found") + "\n";
    std::cerr << line << std::flush;
    shutdownDebugLogging();
    std::exit(1);
}

void info(std::string const& root) {
    std::string path = root;
    auto fileSystem = makeVfs(path);
    auto header = storage::probeHeader(fileSystem, path);
    if (!header) noCompatibleHeader(root);
    log::impl(6, false, "header", "version", static_cast<int>(header->header.version()));
    for (auto const& [key, value] : header->header.properties())
        log::impl(6, false, "header property", "key", key, "value", value);
}

// Whether the repository holds any image at all.
bool holdsImages(vfs::FileSystem const& fileSystem, storage::StoragePaths const& paths) {
    Error error;
    auto const children = fileSystem.children(paths.image(), error);
    if (error) return !fileSystem.exists(paths.image()) ? false : true;
    return !children.empty();
}

void tune(std::string const& root, std::string const& property) {
    std::string path = root;
    auto fileSystem = makeVfs(path);
    auto drivers = storage::makeFileDrivers(fileSystem, path, "");
    auto header = take(drivers.first->loadHeader());
    if (!header || header->header.version() != proto::storagebackend::StorageHeader::VER_3) noCompatibleHeader(root);

    auto const eq = property.find('=');
    std::string const key = eq == std::string::npos ? property : property.substr(0, eq);
    std::string const value = eq == std::string::npos ? property : property.substr(eq + 1);

    // Without these sizes the repository could no longer be opened.
    if (value.empty() && (key == "block" || key == "chunk" || key == "object")) {
        auto error = failure(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Unsupported value for property");
        error.details()["key"] = key;
        error.details()["value"] = value;
        throw error;
    }
    // Where images and references are found changes with these: the images already stored
    // would vanish from view, then look unreferenced to the checks and be removed.
    auto& properties = *header->header.mutable_properties();
    if (key == "chunk" || key == "refs") {
        auto const current = properties.find(key);
        bool const changes = current == properties.end() || current->second != value;
        if (changes && holdsImages(fileSystem, drivers.first->paths())) {
            auto error = failure(proto::errc::BAD_PARAMETER,
                                 "The property cannot change once the repository holds an image");
            error.details()["key"] = key;
            error.details()["value"] = value;
            throw error;
        }
    }
    properties[key] = value;
    take(storage::validateProperties(header->header));
    take(drivers.first->saveHeader(*header));
}

// --- check and consolidation

void fsck(std::string const& root, encryption::AtRestCredentials const& credentials, bool dryRun) {
    std::string path = root;
    auto fileSystem = makeVfs(path);
    auto drivers = storage::makeFileDrivers(fileSystem, path, "");
    auto utils = take(drivers.first->open(credentials));
    take(drivers.second->open(utils));
    // Said before the checks: what they keep then goes by the images' own age.
    if (auto unknown = storage::kept::unknownRecord(drivers.first->id())) {
        std::error_code ec;
        std::string const why = std::filesystem::exists(*unknown, ec)
                                    ? "the record of kept images at " + unknown->string() + " cannot be read"
                                    : "no record of kept images at " + unknown->string() +
                                          "; set __ZORV_MUTABLE_ROOT to the agent's";
        std::cerr << "pqfsutil: " + why + "; finished images of no point younger than " +
                         std::to_string(storage::kept::gracePeriod().count()) + " seconds are kept\n"
                  << std::flush;
    }
    storage::Scanner::FSCheckStats stats;
    std::set<UUID> malformedImages, malformedPoints, uninspected;
    {
        storage::Scanner scanner(drivers.first, drivers.second, nullptr);
        stats = scanner.performFileSystemChecks(dryRun ? 0 : 2);
        malformedImages = scanner.malformedImages();
        malformedPoints = scanner.malformedPoints();
        uninspected = scanner.uninspectedImages();
    }
    // The scanner checks nothing on a repository it has no driver for: all zeros would read as
    // a healthy repository.
    if (stats.empty()) throw failure(proto::errc::INCOMPATIBLE_STORAGE_VERSION, "Filesystem checks only work with v1 or v2 storage");
    using Stat = storage::Scanner::FSCheckStat;
    auto count = [&](Stat stat) {
        auto it = stats.find(stat);
        return it == stats.end() ? std::int64_t(0) : it->second;
    };
    std::pair<Stat, char const*> const lines[] = {
        {Stat::ImagesScanned, "ImagesScanned: "}, {Stat::PointsScanned, "PointsScanned: "},
        {Stat::Retained, "     Retained: "},      {Stat::Garbage, "      Garbage: "},
        {Stat::Referenced, "   Referenced: "},    {Stat::Mutable, "      Mutable: "},
        {Stat::Malformed, "    Malformed: "},     {Stat::Repaired, "     Repaired: "},
        {Stat::Unreferenced, "Unreferenced: "},   {Stat::UnknownError, " UnknownError: "},
        {Stat::LocksRemoved, " LocksRemoved: "},
    };
    // One write, so that the logger's lines on the same stream never land inside the counts.
    std::string text;
    for (auto const& [stat, label] : lines) text += label + std::to_string(count(stat)) + "\n";
    std::cerr << text << std::flush;
    // A repository is clean only when every image and point was inspected and read: what the
    // checks could not read is kept, not repaired, and what they could not inspect is unchecked.
    auto ids = [](std::set<UUID> const& set) {
        std::string listed;
        for (auto const& id : set) listed += (listed.empty() ? "" : ",") + to_string(id);
        return listed;
    };
    if (count(Stat::Malformed) > 0) {
        auto error = failure(proto::errc::DATA_CORRUPTION, "The repository holds images or recovery points that cannot be read");
        error.details()["malformed"] = std::to_string(count(Stat::Malformed));
        if (!malformedImages.empty()) error.details()["image_ids"] = ids(malformedImages);
        if (!malformedPoints.empty()) error.details()["point_ids"] = ids(malformedPoints);
        if (!uninspected.empty()) error.details()["uninspected_image_ids"] = ids(uninspected);
        throw error;
    }
    if (count(Stat::UnknownError) > 0) {
        auto error = failure(proto::errc::STORAGE_IO_ERROR, "The checks could not inspect every image");
        error.details()["unknown_error"] = std::to_string(count(Stat::UnknownError));
        error.details()["uninspected_image_ids"] = ids(uninspected);
        throw error;
    }
}

void consolidateJob(std::string const& root, UUID const& setId, encryption::AtRestCredentials const& credentials,
                    bool audit) {
    auto backend = makeBackend(root);
    take(backend->open(credentials));
    {
        auto job = std::make_unique<ConsolidateJob>(backend, setId,
                                                    audit ? ConsolidateJob::Type::DryRun : ConsolidateJob::Type::Consolidate,
                                                    proto::job::UpdateConfig());
        // Runs to its final state on this thread, so the wait returns at once; it stays so
        // that nothing is read from a job that has not ended, however it comes to be run.
        job->executeInCurrentThread();
        job->wait();
        if (auto stats = job->stats()) {
            std::string const text = "delta bytes       : " + std::to_string(stats->deltaBytes) + "\n" +
                                     "extent bytes      : " + std::to_string(stats->extentBytes) + "\n" +
                                     "stored bytes      : " + std::to_string(stats->storedBytes) + "\n" +
                                     "consolidated bytes: " + std::to_string(stats->consolidatedBytes) + "\n";
            std::cerr << text << std::flush;
        }
        auto const state = job->state();
        if (state == Job::FAILED || state == Job::CANCELED) {
            // The job keeps its failure among its diagnostics; the last error-level one ends it.
            std::optional<Error> cause;
            for (auto const& diagnostic : job->diagnosticsCopy())
                if (diagnostic.severity() >= proto::Error::SEV_ERROR) cause = Error(diagnostic);
            if (!cause)
                cause = failure(state == Job::FAILED ? proto::errc::UNKNOWN : proto::errc::JOB_CANCELED,
                                state == Job::FAILED ? "Consolidation job failed" : "Consolidation job was canceled");
            throw *cause;
        }
    }
}

std::string option(argh::parser const& cmdl, char const* name) {
    auto value = cmdl(name);
    return value ? value.str() : std::string();
}

// A command that changes a repository of this machine holds it as an agent does, so that it
// never runs beside the agent serving it (whose start-up check and writes it would undo, or
// that would undo its own). A root it cannot open is left to the command to report.
std::optional<RepositoryLock> holdRepository(std::string const& root) {
    std::string path = root;
    if (!getBucket(path).empty()) return std::nullopt;
    try {
        return std::optional<RepositoryLock>(std::in_place, root);
    } catch (Error const& error) {
        if (error.code() != std::errc::device_or_resource_busy) return std::nullopt;
        Error refused(std::errc::device_or_resource_busy,
                      std::string(error.what()) + ": stop the agent that serves it first");
        refused.details() += error.details();
        throw refused;
    }
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QYRE_AGENT_LOG_STDERR", "1", 1);
    zorv::warnOfSettingsOnStandardError("pqfsutil");
    auto args = zorv::backend::joinSecretDash(argc, argv, {"p", "password", "new-password", "del-password"});
    std::vector<char const*> argp;
    for (auto const& a : args) argp.push_back(a.c_str());
    argp.push_back(nullptr);
    argh::parser cmdl;
    cmdl.add_params({"p", "password", "new-password", "del-password", "type", "scope", "key-file"});
    cmdl.parse(static_cast<int>(args.size()), argp.data());

    // An unknown word is a usage error before anything starts, so the usage stands alone.
    static std::set<std::string> const commands{"create", "destroy", "provision", "open", "add-creds", "change-creds",
                                                "delete-creds", "info", "tune", "fsck", "audit", "consolidate"};
    bool const help = cmdl[{"h", "help", "?"}];
    std::string const command = cmdl[1];
    std::string const unknown = "unknown command \"" + command + "\"";
    if (cmdl[2].empty()) {
        if (help || command.empty()) usage();
        usage(commands.count(command) ? "missing <root> after " + command : unknown);
    }
    if (help) usage();

    std::string const root = cmdl[2];
    keyFile = option(cmdl, "key-file");
    if (!commands.count(command)) usage(unknown);

    try {
        // Inside the try: a setting these read that does not parse ends the tool with its line.
        initDebugLogging(2);
        // Consolidation re-encodes objects over a foreign volume from that volume's bytes.
        vfs::target::installForeignVolumeOpener();
        // What this machine's agent keeps for its writers' points (under the same mutable root)
        // the checks and the image cache keep too; the record stays the agent's to write.
        storage::kept::setDirectory(storage::kept::agentDirectory(), storage::kept::Access::ReadOnly);
        static std::set<std::string> const changing{"destroy", "provision", "add-creds", "change-creds",
                                                    "delete-creds", "tune", "fsck", "consolidate"};
        bool const changes = changing.count(command) && !(command == "fsck" && cmdl[{"n", "dry-run"}]);
        auto const held = changes ? holdRepository(root) : std::optional<RepositoryLock>();
        auto password = [&] {
            auto const p = cmdl("p");
            return tools::readSecretOption(p ? p.str() : option(cmdl, "password"));
        };
        using Scope = encryption::AtRestCredentials::Scope;
        if (command == "create") {
            create(root);
        } else if (command == "destroy") {
            destroy(root);
        } else if (command == "provision") {
            auto type = option(cmdl, "type");
            if (!cmdl("type")) type = option(cmdl, "t");
            auto const presets = parsePresets(type);
            provision(root, presets, makeCreds(password(), Scope::Master));
        } else if (command == "open") {
            open(root, makeCreds(password(), Scope::Master));
        } else if (command == "add-creds") {
            auto const scope = parseScope(option(cmdl, "scope"));
            auto const added = makeCreds(tools::readSecretOption(option(cmdl, "new-password")), scope);
            auto const current = makeCreds(password(), Scope::Master);
            take(makeBackend(root)->addCreds(current, added, ""));
        } else if (command == "change-creds") {
            auto const changed = makeCreds(tools::readSecretOption(option(cmdl, "new-password")), Scope::Master);
            auto const current = makeCreds(password(), Scope::Master);
            take(makeBackend(root)->changeCreds(current, changed));
        } else if (command == "delete-creds") {
            auto const deleted = makeCreds(tools::readSecretOption(option(cmdl, "del-password")), Scope::Master);
            take(makeBackend(root)->deleteCreds(deleted));
        } else if (command == "info") {
            info(root);
        } else if (command == "tune") {
            tune(root, cmdl[3]);
        } else if (command == "fsck") {
            fsck(root, makeCreds(password(), Scope::Master), cmdl[{"n", "dry-run"}]);
        } else if (command == "audit" || command == "consolidate") {
            std::string const text = cmdl[3];
            if (!UUID::isValid(text)) throw failure(proto::errc::BAD_PARAMETER, "Set ID is required");
            consolidateJob(root, UUID(text), makeCreds(password(), Scope::Master), command == "audit");
        } else {
            usage();
        }
    } catch (...) {
        auto error = lippincott();
        std::cerr << toolErrorLine("pqfsutil", error) << error << std::endl;
        return exitStatus(error);
    }
    shutdownDebugLogging();
    return 0;
}
