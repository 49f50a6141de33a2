#include "provider/vmware/backup/job.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/icl/interval_set.hpp>

#include <google/protobuf/util/time_util.h>

#include "client/config/channel.h"
#include "client/config/config.h"
#include "client/config/logutil.h"
#include "client/config/service.h"
#include "client/storage/storagecombo.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/crypto/supportedciphers.h"
#include "common/image/validation.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "common/vmwareutil.h"
#include "os/volume.h"
#include "provider/jobs/phaselist.h"
#include "provider/maintenance/retention.h"
#include "provider/backup/seed.h"
#include "provider/vmware/vmwaresnapshot.h"
#include "provider/vmware/vmx.h"
#include "osinfo/sysinfonames.h"
#include "repository/recoverypointtransaction.h"

namespace zorv {

namespace vm = proto::vmware;
using Image = proto::job::Backup::Image;

namespace {

constexpr std::int64_t kBlockSize = 65536;
constexpr std::int64_t kChunk = std::int64_t{1} << 20;
constexpr std::int64_t kAllocatedQueryChunk = std::int64_t{32} << 30;
constexpr int kOpenAttempts = 40;
constexpr int kRetakeBudget = 5;

std::mutex g_pauseMutex;
VMwareBackupJob::Pause g_pause;

Error codeError(proto::errc code, std::string const& message, proto::Error::Severity severity) {
    return Error(proto::make_error_code(code), message, severity);
}

bool isSet(UUID const& id) { return id != UUID::null; }

// The client hands a task that ended in TASK_ERROR back as a value: only a success counts.
bool succeeded(ex::expected<vm::QueryTaskResponse> const& waited) {
    return waited.has_value() && waited->state() == vm::QueryTaskResponse::TASK_SUCCESS;
}

// Sorts by offset and merges overlapping or touching areas, so that the copy (which never goes
// back behind what it sent) reads every area it was given.
std::vector<vddk::Extent> normalised(std::vector<vddk::Extent> extents) {
    std::sort(extents.begin(), extents.end(),
              [](vddk::Extent const& a, vddk::Extent const& b) { return a.offset < b.offset; });
    std::vector<vddk::Extent> out;
    for (auto const& e : extents) {
        if (e.length <= 0) continue;
        if (!out.empty() && e.offset <= out.back().offset + out.back().length) {
            out.back().length = std::max(out.back().length, e.offset + e.length - out.back().offset);
            continue;
        }
        out.push_back(e);
    }
    return out;
}

char const* modeText(vddk::VMDK::Mode mode) {
    switch (mode) {
    case vddk::VMDK::FILE: return "file";
    case vddk::VMDK::NBD: return "nbd";
    case vddk::VMDK::NBDSSL: return "nbdssl";
    case vddk::VMDK::HOTADD: return "hotadd";
    case vddk::VMDK::SAN: return "san";
    default: return "unknown";
    }
}

}  // namespace

void VMwareBackupJob::setPause(Pause p) {
    std::lock_guard lock(g_pauseMutex);
    g_pause = std::move(p);
}

void VMwareBackupJob::pause(std::chrono::seconds duration) {
    Pause p;
    {
        std::lock_guard lock(g_pauseMutex);
        p = g_pause;
    }
    if (p) return p(duration);
    // sleep_for resumes after a signal on its own.
    std::this_thread::sleep_for(duration);
}

// ---- the disk ----

VMwareBackupJob::VMDK::VMDK(vm::VMDK disk, VMwareBackupJob* owner) : vmdk(std::move(disk)), job(owner) {}

Image::Type VMwareBackupJob::VMDK::backupType() const {
    if (!isSet(parentId)) return Image::FULL;
    std::string const& current = vmdk.change_id();
    if (hypervisorChangeId.size() >= 47 && current.size() >= 47 &&
        hypervisorChangeId.compare(0, 47, current, 0, 47) == 0)
        return Image::INCREMENTAL;
    return Image::DIFFERENTIAL;
}

StorageComparison VMwareBackupJob::VMDK::comparison() const {
    return backupType() == Image::DIFFERENTIAL ? StorageComparison::Differential : comparisonMode;
}

bool VMwareBackupJob::VMDK::findParent(std::vector<UUID> const& recoveryPointIds, StorageCombo& storageCombo) {
    for (auto const& pointId : recoveryPointIds) {
        auto point = storageCombo.QueryRecoveryPoint(pointId);
        if (!point.has_value()) {
            Error warning(point.error(), proto::errc::SKIPPING_IMAGE_UNABLE_TO_LOAD_RECOVERY_POINT);
            warning.details().recoveryPointId(pointId);
            job->addAsWarning(warning);
            continue;
        }
        bool valid = true;
        for (auto const& image : point->point().images()) {
            auto checked = image::validateImageProto(image);
            if (checked.has_value()) continue;
            Error warning = checked.error();
            warning.details().recoveryPointId(pointId);
            job->addAsWarning(warning);
            valid = false;
            break;
        }
        if (!valid) continue;
        proto::storage::Image const* found = nullptr;
        for (auto const& image : point->point().images())
            if (image.volume_id().SerializeAsString() == vmdk.id().SerializeAsString()) {
                found = &image;
                break;
            }
        if (!found) continue;
        log::impl(7, false, "Found parent", "job_id", to_string(job->id()), "parent", found->ShortDebugString());
        auto parent = storageCombo.queryForParentImage(UUID(found->id()));
        if (parent.has_value()) {
            storeParentInfo(*parent);
            return true;
        }
        auto const severity = parent.error().severity();
        if (severity == proto::Error::SEV_INFO) continue;
        if (severity == proto::Error::SEV_WARNING) {
            job->addAsWarning(parent.error());
            continue;
        }
        throw parent.error();
    }
    return false;
}

std::vector<vddk::Extent> VMwareBackupJob::VMDK::getExtents(std::int32_t snapshotId, std::string const& changeId) {
    if (changeId == "*") {
        if (vmdk.datastore().type() == "NFS") return {vddk::Extent{0, vmdk.capacity()}};
        try {
            return getExtentsWithVDDK();
        } catch (Error const& error) {
            log::impl(4, false, "GetAllocatedBlocks failed, trying vSphere", "error", error.what(), "job_id",
                      to_string(job->id()));
        }
    }
    return getExtentsWithVsphere(snapshotId, changeId);
}

std::vector<vddk::Extent> VMwareBackupJob::VMDK::getExtentsWithVDDK() {
    if (!job->vddkClient)
        throw Error(std::errc::not_connected, "No VDDK connection", proto::Error::SEV_ERROR);
    std::int64_t const size = job->vddkClient->capacity(vmdk.path()) * 512;
    std::vector<vddk::Extent> result;
    for (std::int64_t offset = 0; offset < size;) {
        Interruptible::checkpoint();
        std::int64_t const chunk = std::min(size - offset, kAllocatedQueryChunk);
        log::impl(0, false, "Query allocated blocks (VDDK)", "vmdk", vmdk.path(), "offset", offset, "chunk", chunk,
                  "total", size);
        auto blocks = job->vddkClient->allocatedBlocks(vmdk.path(), offset, chunk);
        result.insert(result.end(), blocks.begin(), blocks.end());
        offset += chunk;
    }
    return result;
}

std::vector<vddk::Extent> VMwareBackupJob::VMDK::getExtentsWithVsphere(std::int32_t snapshotId,
                                                                       std::string const& changeId) {
    std::vector<vddk::Extent> result;
    auto it = job->vsphereClient->listExtents(job->source.instanceId, vmdk, changeId, snapshotId, 0);
    for (; it != VMwareExtentsIterator(); ++it) {
        Interruptible::checkpoint();
        result.push_back(vddk::Extent{it->offset(), it->length()});
    }
    return result;
}

std::unique_ptr<StreamWriter> VMwareBackupJob::VMDK::createImage(StorageCombo& storageCombo, UUID const& machineId,
                                                                 std::string const& machineName,
                                                                 std::optional<seed::ImageWrapping> wrapping) {
    proto::storage::CreateRequest request;
    if (isSet(parentId)) *request.mutable_parent_id() = parentId;
    *request.mutable_volume_id() = vmdk.id();
    request.set_size(vmdk.capacity());
    *request.mutable_endpoint_id() = machineId;
    auto& map = *request.mutable_attributes()->mutable_attributes();
    for (auto const& [key, value] : attributes) map[key] = value;
    *request.mutable_node_id() = storageCombo.nodeID();
    request.set_block_size(static_cast<std::int32_t>(kBlockSize));
    encryption::CipherSuite::addSupportedCiphersWithOverride(request, "vmware_backup_cipher_suites",
                                                             "VMware Backup Job supported cipher suites");
    long resumeOffset = 0;
    auto started = storageCombo.StartImage(request, machineName, resumeOffset, backupBytes, std::move(wrapping),
                                           comparison());
    if (!started.has_value()) throw started.error();
    auto newWriter = std::move(started->first);
    UUID const chosenParent = started->second;
    id = newWriter->imageId();
    blockSize = newWriter->blockSize();
    cipherSuite = newWriter->cipherSuite();

    if (chosenParent != parentId) {
        log::impl(4, false, "Storage requested different parent", "original_parent_id", to_string(parentId),
                  "new_parent_id", to_string(chosenParent));
        Interruptible::checkpoint();
        if (isSet(chosenParent)) {
            auto queried = storageCombo.QueryImage(chosenParent);
            if (!queried.has_value()) throw queried.error();
            storeParentInfo(queried->image());
        } else {
            // The node starts the chain anew: there is no parent to ask about.
            parentId = UUID::null;
            parentSize = 0;
        }
        // The new parent decides the type as the first one did while scanning: a full or
        // differential image reads every allocated area. A change id of another tracking epoch
        // is one vSphere cannot list changes since.
        if (auto const type = backupType(); type == Image::FULL || type == Image::DIFFERENTIAL)
            hypervisorChangeId = "*";
        Interruptible::checkpoint();
        extents = normalised(getExtents(job->snapshot ? job->snapshot->snapshotId : 0, hypervisorChangeId));
        std::int64_t sum = 0;
        for (auto const& e : extents) sum += e.length;
        {
            std::lock_guard lock(job->jobMutex());
            auto& phases = job->phases().phasesLocked();
            if (!phases.empty())
                if (auto* copy = std::get_if<Phases::Copy>(&phases.back()))
                    copy->totalBytes += sum - backupBytes;
            backupBytes = sum;
            job->phases().phaseUpdateLocked();
        }
    }
    log::impl(6, false, "VMware Backup Job image cipher suite selection", "job_id", to_string(job->id()), "suite",
              cipherSuite ? cipherSuite->name() : std::string("none"), "image_id", to_string(id));
    return newWriter;
}

std::vector<vddk::Extent> VMwareBackupJob::VMDK::releasedAreas(StorageCombo& storageCombo) const {
    if (backupType() != Image::DIFFERENTIAL) return {};
    std::int64_t const capacity = vmdk.capacity();
    std::int64_t const block = blockSize > 0 ? blockSize : kBlockSize;
    auto down = [block](std::int64_t at) { return at / block * block; };
    auto up = [block, capacity](std::int64_t at) { return std::min((at + block - 1) / block * block, capacity); };
    using Areas = boost::icl::interval_set<std::int64_t>;
    using Area = Areas::interval_type;
    Areas areas;
    auto listed = storageCombo.ListExtents(parentId, 0, 0, capacity);
    if (listed.has_value()) {
        for (auto const& e : listed->extents())
            if (e.length() > 0 && e.offset() < capacity)
                areas += Area::right_open(down(e.offset()), up(e.offset() + e.length()));
    } else {
        // Zeros over every block not read are never wrong: the node stores nothing for those the
        // parent already holds as zeros.
        log::impl(4, false, "Listing the parent's areas failed; every area not read is written as zeros", "job_id",
                  to_string(job->id()), "parent_id", to_string(parentId), "error", listed.error().what());
        areas += Area::right_open(0, capacity);
    }
    for (auto const& e : extents)
        if (e.length > 0 && e.offset < capacity) areas -= Area::right_open(down(e.offset), up(e.offset + e.length));
    std::vector<vddk::Extent> out;
    for (auto const& area : areas) out.push_back(vddk::Extent{area.lower(), area.upper() - area.lower()});
    return out;
}

// ---- the job ----

VMwareBackupJob::VMwareBackupJob(proto::backup::StartRequest request, proto::job::UpdateConfig const& updateConfig,
                                 UUID const& id)
    : BackupJob(std::move(request), updateConfig, id) {}

VMwareBackupJob::~VMwareBackupJob() = default;

VMwareClient::Callbacks VMwareBackupJob::callbacks() {
    VMwareClient::Callbacks c;
    c.diagnostic = [this](proto::Error const& error) { addDiagnostic(error); };
    c.canceled = [this] { return state() == CANCELING; };
    c.progress = [this](int) { phases().phaseUpdate(); };
    return c;
}

void VMwareBackupJob::connectVSphere() {
    vsphereClient = std::make_shared<VMwareClient>(source.profile, callbacks(), proto::channel(Service::vSphere));
    vsphereClient->setPause([](std::chrono::seconds d) { VMwareBackupJob::pause(d); });
}

void VMwareBackupJob::cancel() {
    Job::cancel();
    // The client's Shutdown may wait up to its deadline on a hung program: it is sent without
    // the job mutex, so that the job's state and progress stay readable meanwhile; cleanup
    // keeps the client alive until it returns.
    vddk::Client* client = nullptr;
    {
        std::lock_guard lock(mutex);
        client = vddkClient.get();
        if (client) ++vddkCancels;
    }
    if (client) {
        try {
            client->cancel();
        } catch (...) {
            lippincott(NoPost{}, "Cancelling the VDDK service failed");
        }
    }
    std::lock_guard lock(mutex);
    if (client && --vddkCancels == 0) vddkCancelsDone.notify_all();
    if (writer) writer->cancel();
}

void VMwareBackupJob::replaceWriter(std::unique_ptr<StreamWriter> next) {
    std::unique_ptr<StreamWriter> old;
    {
        std::lock_guard lock(mutex);
        old = std::move(writer);
    }
    old.reset();
    std::lock_guard lock(mutex);
    writer = std::move(next);
}

bool VMwareBackupJob::precheck() {
    if (!request.has_seed_destination()) return true;
    auto combo = storageCombo();
    auto status = combo->node()->GetStatus(combo->nodeID());
    if (!status.has_value()) throw status.error();
    for (auto const& image : status->active_images()) {
        if (image.idle_time_seconds() >= maxIdleSeconds) continue;
        // No backup is made: the job ends failed, the warning says why.
        finish(codeError(proto::errc::WAITING_FOR_SEED_DRIVE, "Seed drive already being processed.",
                         proto::Error::SEV_WARNING),
               FAILED);
        return false;
    }
    return true;
}

void VMwareBackupJob::addDetailLocked(proto::job::Job& message) const {
    auto* backup = message.mutable_backup();
    auto* details = backup->mutable_vmware_details();
    details->set_moid(source.moid);
    backup->clear_images();
    details->clear_vmdks();
    for (auto const& disk : vmdks) {
        *backup->add_images() = disk.image;
        *details->add_vmdks() = disk.vmdk;
    }
    backup->set_is_seed_backup(request.has_seed_destination());
    backup->clear_phases();
    phaseList->updateDetailLocked(*backup);
    *backup->mutable_endpoint_id() = source.machineId;
}

ex::expected<std::vector<UUID>> VMwareBackupJob::recoveryPointIDs() {
    return storageCombo()->getRecoveryPointIDs(source.machineId, RepositoryClient::PointListSort(1));
}

ex::expected<bool> VMwareBackupJob::recoveryChainExists() {
    return storageCombo()->recoveryChainExists(source.machineId);
}

std::string VMwareBackupJob::vmMachineName() {
    auto listed = vsphereClient->listVMs(source.instanceId);
    if (!listed.has_value()) throw listed.error();
    if (listed->empty()) return "instance_id_" + to_string(source.instanceId);
    return listed->front().name();
}

std::unique_ptr<vddk::Client> VMwareBackupJob::initVDDK() {
    vddk::Connection::Params params;
    params.vmxSpec = vmware::util::managedObjectRef(source.moid);
    params.server = source.profile.server();
    params.thumbprint = source.profile.thumbprint();
    params.user = source.profile.user();
    params.password = source.profile.password();
    params.readOnly = true;
    vddkParams = params;
    return std::make_unique<vddk::Client>(std::move(params), std::filesystem::path());
}

void VMwareBackupJob::attemptVDDKCleanup(vddk::Connection::Params const& params) noexcept {
    try {
        vddk::Client::cleanup(params, std::filesystem::path());
    } catch (Error const& error) {
        log::impl(4, false, "VDDK cleanup failed", "error", error.what());
        addAsWarning(error);
    } catch (...) {
        addDiagnostic(lippincott(NoPost{}));
    }
}

void VMwareBackupJob::addTransportMode(vddk::VMDK::Mode mode) {
    switch (mode) {
    case vddk::VMDK::UNKNOWN: addWarning(proto::errc::UNKNOWN_MODE, ""); break;
    case vddk::VMDK::FILE: addInfo(proto::errc::FILE_MODE, ""); break;
    case vddk::VMDK::NBD:
    case vddk::VMDK::NBDSSL: addInfo(proto::errc::NBD_MODE, ""); break;
    case vddk::VMDK::HOTADD: addInfo(proto::errc::HOTADD_MODE, ""); break;
    case vddk::VMDK::SAN: addInfo(proto::errc::SAN_MODE, ""); break;
    default: break;
    }
}

void VMwareBackupJob::addBackupTypeDiagnostic() {
    for (auto const& disk : vmdks) addBackupTypeDiagnosticMessage(disk.backupType());
}

// ---- snapshots and change tracking ----

std::string VMwareBackupJob::backupSnapshotName() const { return "qyre-backup-" + to_string(source.instanceId); }

std::string VMwareBackupJob::legacyBackupSnapshotName() { return to_string(StartupConfig::instance()->serviceNodeId); }

ex::expected<vm::DeleteAllSnapshotsResponse> VMwareBackupJob::deleteSnapshotByName(std::string const& name) {
    return vsphereClient->deleteAllSnapshots(source.instanceId, name);
}

void VMwareBackupJob::removePreviousSnapshots() {
    auto reset = deleteSnapshotByName("qyre-cbt-reset");
    if (!reset.has_value()) {
        addWarning(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT, "");
        log::impl(4, false, "Failed to delete old CBT reset snapshot", "error", reset.error().what(), "job_id",
                  to_string(id()));
    }
    for (auto const& name : {backupSnapshotName(), legacyBackupSnapshotName()}) {
        Interruptible::checkpoint();
        auto deleted = deleteSnapshotByName(name);
        Interruptible::checkpoint();
        if (!deleted.has_value()) {
            addWarning(proto::errc::FAILED_TO_DELETE_EXISTING_SNAPSHOT, "");
            log::impl(4, false, "Failed to clean up existing snapshot", "error", deleted.error().what(), "job_id",
                      to_string(id()), "snapshot_name", name, "vm_instance_id", to_string(source.instanceId));
        } else if (deleted->snapshots_deleted() > 0) {
            addInfo(proto::errc::EXISTING_SNAPSHOT_DELETED, "");
            log::impl(4, false, "Cleaned up existing snapshot", "job_id", to_string(id()), "snapshot_name", name,
                      "vm_instance_id", to_string(source.instanceId));
        }
    }
}

bool VMwareBackupJob::attemptEnableCBT() {
    auto tracking = vsphereClient->queryChangeTracking(source.instanceId);
    if (!tracking.has_value()) throw tracking.error();
    if (tracking->change_tracking_enabled()) {
        log::impl(7, false, "Changed Block Tracking already enabled", "job_id", to_string(id()));
        return true;
    }
    auto setTracking = [this](bool enable) {
        auto task = vsphereClient->setChangeTrackingTask(source.instanceId, enable);
        if (!task.has_value()) throw task.error();
        return succeeded(vsphereClient->waitForTask(*task));
    };
    if (setTracking(true)) {
        log::impl(6, false, "Enabled Changed Block Tracking", "job_id", to_string(id()));
    } else {
        log::impl(4, false,
                  "Enabling of Changed Block Tracking failed. Removing any lingering Qyre snapshots and trying again...",
                  "job_id", to_string(id()));
        removePreviousSnapshots();
        if (!setTracking(false)) log::impl(4, false, "Toggle off CBT failed", "job_id", to_string(id()));
        if (!setTracking(true)) {
            addWarning(proto::errc::FAILED_TO_ENABLE_CHANGED_BLOCK_TRACKING, "");
            log::impl(4, false, "Could not enable Changed Block Tracking", "job_id", to_string(id()));
            return false;
        }
        log::impl(6, false, "Enabled Changed Block Tracking after toggle", "job_id", to_string(id()));
    }
    createAndDeleteTemporarySnapshot();
    return true;
}

void VMwareBackupJob::createAndDeleteTemporarySnapshot() {
    VMwareSnapshot reset(vsphereClient, source.instanceId, id(), "qyre-cbt-reset",
                         [this](proto::Error const& error) { addDiagnostic(error); });
}

std::unique_ptr<VMwareSnapshot> VMwareBackupJob::takeSnapshotAndPopulateVMDKs(std::vector<UUID> const& recoveryPointIds) {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    backupTime = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    log::impl(6, false, "Take vmware snapshot", "job_id", to_string(id()));
    phases().newPhase(Phases::CreateSnapshot{});
    removePreviousSnapshots();
    auto combo = storageCombo();
    int budget = kRetakeBudget;
    std::unique_ptr<VMwareSnapshot> taken;
    for (;;) {
        taken.reset();
        taken = std::make_unique<VMwareSnapshot>(vsphereClient, source.instanceId, id(), backupSnapshotName(),
                                                 [this](proto::Error const& error) { addDiagnostic(error); });
        Interruptible::checkpoint();
        {
            std::lock_guard lock(mutex);
            vmdks.clear();
            for (auto const& disk : taken->vmdks) vmdks.emplace_back(disk, this);
        }
        filterIndependentDisks();
        bool retake = false;
        for (auto& disk : vmdks) {
            if (disk.findParent(recoveryPointIds, *combo) && disk.vmdk.capacity() != disk.parentSize && budget != 0) {
                retake = true;
                break;
            }
        }
        if (!retake) return taken;
        pause(std::chrono::seconds(5));
        Interruptible::checkpoint();
        --budget;
    }
}

void VMwareBackupJob::filterIndependentDisks() {
    std::lock_guard lock(mutex);
    std::vector<VMDK> kept;
    for (auto& disk : vmdks) {
        auto const mode = disk.vmdk.disk_mode();
        if (mode == vm::VMDK::INDEPENDENT_NONPERSISTENT || mode == vm::VMDK::INDEPENDENT_PERSISTENT) {
            Error skipped = codeError(proto::errc::INDEPENDENT_DISK_SKIPPED, "", proto::Error::SEV_WARNING);
            skipped.details().path(disk.vmdk.path());
            addDiagnosticLocked(skipped);
            continue;
        }
        kept.push_back(std::move(disk));
    }
    vmdks = std::move(kept);
}

// ---- one disk ----

ex::expected<void> VMwareBackupJob::openVmdk(VMDK& disk) {
    std::string const& path = disk.vmdk.path();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        vddkClient->open(path, vddk::VMDK::OPEN_BACKUP);
        std::int64_t const size = vddkClient->capacity(path) * 512;
        if (size == disk.vmdk.capacity()) return {};
        vddkClient->close(path);
        log::impl(6, false, "VDDK size does not match VSphere", "path", path, "job_id", to_string(id()),
                  "vsphere_size", disk.vmdk.capacity(), "vddk_size", size);
        log::impl(6, false, "VDDK open failed, retrying.", "path", path, "job_id", to_string(id()));
        pause(std::chrono::seconds(5));
        phases().phaseUpdate();
        Interruptible::checkpoint();
    }
    Error error = codeError(proto::errc::VDDK_OPEN, "", proto::Error::SEV_ERROR);
    error.details().path(path);
    throw error;
}

std::string VMwareBackupJob::partTableType(VMDK& disk) {
    volume::HeadSectors head{};
    vddkClient->read(disk.vmdk.path(), 0, boost::asio::buffer(head.data(), head.size()));
    switch (volume::mbrTableType(head)) {
    case volume::MBRTableType::MBR: return "mbr";
    case volume::MBRTableType::GPT:
    case volume::MBRTableType::HYBRID: return "gpt";
    default: return "";
    }
}

void VMwareBackupJob::scanDisk(VMDK& disk, std::int64_t& total) {
    openVmdk(disk);
    Interruptible::checkpoint();
    log::impl(7, false, "VMDK opened", "path", disk.vmdk.path(), "job_id", to_string(id()));
    auto const mode = vddkClient->mode(disk.vmdk.path());
    {
        std::lock_guard lock(mutex);
        disk.image.set_transport_mode(modeText(mode));
    }
    addTransportMode(mode);
    disk.attributes["disk_size_bytes"] = std::to_string(disk.vmdk.capacity());
    if (disk.vmdk.capacity() < disk.parentSize) {
        Error error = codeError(proto::errc::VMDK_READ_ERROR, "The VMDK size is smaller than previous backups.",
                                proto::Error::SEV_ERROR);
        error.details().jobId(id()).path(disk.vmdk.path()).size(disk.vmdk.capacity()).parentSize(disk.parentSize);
        throw error;
    }
    auto const type = disk.backupType();
    if (type == Image::FULL && request.check_seed()) {
        Error error = codeError(proto::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE, "", proto::Error::SEV_ERROR);
        error.details().jobId(id()).path(disk.vmdk.path());
        throw error;
    }
    if (type == Image::FULL || type == Image::DIFFERENTIAL) disk.hypervisorChangeId = "*";
    std::int32_t const snapshotId = snapshot ? snapshot->snapshotId : 0;
    disk.allocatedBytes = 0;
    for (auto const& e : disk.getExtents(snapshotId, "*")) disk.allocatedBytes += e.length;
    disk.extents = normalised(disk.getExtents(snapshotId, disk.hypervisorChangeId));
    Interruptible::checkpoint();
    std::int64_t sum = 0;
    for (auto const& e : disk.extents) {
        {
            std::lock_guard lock(mutex);
            auto& list = phaseList->phasesLocked();
            if (!list.empty())
                if (auto* scan = std::get_if<Phases::ScanExtents>(&list.back())) {
                    scan->currentOffset = e.offset;
                    scan->totalBytesFound = total;
                }
            phaseList->phaseUpdateLocked();
        }
        total += e.length;
        sum += e.length;
    }
    disk.backupBytes = sum;
    log::impl(7, false, "Total backup bytes for disk", "disk", disk.vmdk.path(), "bytes", total, "job_id",
              to_string(id()));
    Interruptible::checkpoint();
    disk.attributes["hypervisor_change_id"] = disk.vmdk.change_id();
    disk.attributes["disk_model"] = "VMWare Virtual Disk";
    disk.attributes["disk_serial"] = to_string(UUID(disk.vmdk.id()));
    disk.attributes["disk_allocated_bytes"] = std::to_string(disk.allocatedBytes);
    disk.attributes["disk_controller_id"] = std::to_string(disk.vmdk.controller_id());
    disk.attributes["disk_unit_id"] = std::to_string(disk.vmdk.unit_id());
    disk.attributes["pttype"] = partTableType(disk);
}

namespace {

// One step of a disk's copy, in the order the image's stream takes them: either `length` bytes
// read at `offset` and sent as `sent` bytes (padded with zeros to whole blocks, never past the
// disk's end), or an area the parent holds and the disk released, sent as `length` zeros.
struct CopyStep {
    bool zeros = false;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t sent = 0;
};

// Walks a disk's extents (sorted and merged) and released areas step by step. Reads are
// aligned to the block size, at most a chunk each, and never go back behind what was sent; the
// released areas lie between the ranges read (they never overlap one) and go out as zeros in
// their place, so that the stream stays in offset order. Made afresh, it gives the same steps
// again: the reader and the writer of a copy each walk their own.
class CopySteps {
public:
    CopySteps(std::vector<vddk::Extent> const& extents, std::vector<vddk::Extent> const& released,
              std::int64_t capacity, std::int64_t block)
        : m_extents(extents), m_released(released), m_capacity(capacity), m_block(block) {}

    std::optional<CopyStep> next() {
        for (;;) {
            // Zeros of the released area under way.
            if (m_zeroAt < m_zeroEnd) {
                CopyStep step{true, m_zeroAt, std::min(m_zeroEnd - m_zeroAt, kChunk), 0};
                step.sent = step.length;
                m_zeroAt += step.length;
                m_done = m_zeroAt;
                return step;
            }
            // Between ranges: the next released area below the range to read next (or, at the
            // end, below the disk's end).
            bool const between = m_rangeDue || m_ended;
            if (between && m_nextReleased < m_released.size() && m_released[m_nextReleased].offset < m_start) {
                auto const& area = m_released[m_nextReleased++];
                m_zeroAt = std::max(area.offset, m_done);
                m_zeroEnd = std::min(area.offset + area.length, m_capacity);
                continue;
            }
            if (m_remaining > 0) {
                std::int64_t const chunk = std::min(m_remaining, kChunk);
                std::int64_t const padded = (chunk + m_block - 1) / m_block * m_block;
                CopyStep step{false, m_start, chunk, std::min(padded, m_capacity - m_start)};
                m_remaining -= chunk;
                m_start += chunk;
                m_done = m_start;
                return step;
            }
            if (m_rangeDue) {
                m_rangeDue = false;
                m_remaining = m_rangeEnd - m_start;
                continue;
            }
            if (m_ended) return std::nullopt;
            if (m_nextExtent < m_extents.size()) {
                auto const& extent = m_extents[m_nextExtent++];
                std::int64_t const start = std::max(extent.offset / m_block * m_block, m_done);
                if (start < m_capacity) {
                    m_start = start;
                    m_rangeEnd = std::min((extent.offset + extent.length + m_block - 1) / m_block * m_block,
                                          m_capacity);
                    // The released areas below it go first.
                    m_rangeDue = true;
                    continue;
                }
                // An extent at or past the disk's end ends the reads.
                m_nextExtent = m_extents.size();
            }
            m_ended = true;
            m_start = m_capacity;
        }
    }

    // The largest buffer a read step needs: a chunk, padded to whole blocks.
    std::int64_t bufferBytes() const { return (kChunk + m_block - 1) / m_block * m_block; }

private:
    std::vector<vddk::Extent> const& m_extents;
    std::vector<vddk::Extent> const& m_released;
    std::int64_t const m_capacity;
    std::int64_t const m_block;
    std::size_t m_nextExtent = 0;
    std::size_t m_nextReleased = 0;
    std::int64_t m_done = 0;
    std::int64_t m_start = 0;
    std::int64_t m_rangeEnd = 0;
    std::int64_t m_remaining = 0;
    bool m_rangeDue = false;
    bool m_ended = false;
    std::int64_t m_zeroAt = 0;
    std::int64_t m_zeroEnd = 0;
};

// Reads a disk's read steps on a thread of its own, ahead of the writer, into a bounded set of
// buffers: the disk's reads and the image's writes overlap instead of taking turns on the
// job's thread. The thread is the VDDK client's only user while it runs; it stops at the end
// of the steps, at its first failure (kept for the writer, after the pieces read before it), at
// the job's cancel (it checks the job's interruption, and the cancel ends a read held in the
// service program), and when the writer lets go of it (the destructor stops and joins it).
class DiskReadAhead {
public:
    struct Piece {
        CopyStep step;
        std::unique_ptr<char[]> data;
    };

    DiskReadAhead(vddk::Client& client, std::string path, CopySteps steps, std::size_t depth)
        : m_client(client), m_path(std::move(path)), m_steps(std::move(steps)),
          m_bufferBytes(static_cast<std::size_t>(m_steps.bufferBytes())), m_unlent(depth) {
        m_thread = std::thread([this, interruptible = Interruptible::current()] { run(interruptible); });
    }
    ~DiskReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    DiskReadAhead(DiskReadAhead const&) = delete;
    DiskReadAhead& operator=(DiskReadAhead const&) = delete;

    // The next piece read, in order; throws the reader's failure once the pieces before it are
    // taken, and the job's cancel while it waits.
    Piece take() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_ready.empty()) {
                Piece piece = std::move(m_ready.front());
                m_ready.pop_front();
                lock.unlock();
                m_changed.notify_all();
                return piece;
            }
            if (m_failure) std::rethrow_exception(m_failure);
            if (m_ended) throw Error(std::errc::io_error, "The disk's reads ended early", proto::Error::SEV_ERROR);
            // Woken by the reader; the short wait only lets a cancel through while a read is held.
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            Interruptible::checkpoint();
            lock.lock();
        }
    }
    // Hands a piece's buffer back once the writer has sent it.
    void giveBack(Piece&& piece) {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(piece.data));
        }
        m_changed.notify_all();
    }

private:
    void run(std::shared_ptr<Interruptible> interruptible) {
        pthread_setname_np(pthread_self(), "VMBackRead");
        std::optional<Interruptible::Scope> scope;
        if (interruptible) scope.emplace(std::move(interruptible));
        try {
            while (auto step = m_steps.next()) {
                if (step->zeros) continue;
                std::unique_ptr<char[]> buffer;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_stop || !m_free.empty() || m_unlent > 0; });
                    if (m_stop) return;
                    if (!m_free.empty()) {
                        buffer = std::move(m_free.back());
                        m_free.pop_back();
                    } else {
                        --m_unlent;
                    }
                }
                // Made outside the lock, and only as deep as the reads get ahead.
                if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(m_bufferBytes);
                Interruptible::checkpoint();
                auto const length = static_cast<std::size_t>(step->length);
                m_client.read(m_path, step->offset, boost::asio::buffer(buffer.get(), length));
                auto const sent = static_cast<std::size_t>(step->sent);
                if (sent > length) std::fill(buffer.get() + length, buffer.get() + sent, '\0');
                {
                    std::lock_guard lock(m_mutex);
                    if (m_stop) return;
                    m_ready.push_back(Piece{*step, std::move(buffer)});
                }
                m_changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_failure = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    vddk::Client& m_client;
    std::string const m_path;
    CopySteps m_steps;
    std::size_t const m_bufferBytes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    std::deque<Piece> m_ready;
    std::vector<std::unique_ptr<char[]>> m_free;
    // Buffers not made yet: the bound of pieces read and not yet written back.
    std::size_t m_unlent;
    std::exception_ptr m_failure;
    bool m_ended = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

void VMwareBackupJob::copyDisk(VMDK& disk) {
    std::int64_t const capacity = disk.vmdk.capacity();
    std::int64_t const block = disk.blockSize > 0 ? disk.blockSize : kBlockSize;
    StreamWriter::BadBlocks const noBadBlocks;
    auto currentWriter = [this] {
        std::lock_guard lock(mutex);
        return writer.get();
    };
    CopySteps steps(disk.extents, disk.released, capacity, block);
    // Started only when there is something to read: it owns the VDDK client while it runs.
    std::optional<DiskReadAhead> reads;
    std::vector<char> zeros;
    while (auto step = steps.next()) {
        Interruptible::checkpoint();
        if (step->zeros) {
            if (zeros.empty()) zeros.assign(static_cast<std::size_t>(kChunk), '\0');
            currentWriter()->Write(static_cast<long>(step->offset),
                                   gsl::span<char const>(zeros.data(), static_cast<std::size_t>(step->sent)),
                                   disk.comparison(), noBadBlocks);
            continue;
        }
        if (!reads) reads.emplace(*vddkClient, disk.vmdk.path(), CopySteps(disk.extents, disk.released, capacity, block),
                                  kReadAhead);
        auto piece = reads->take();
        if (piece.step.offset != step->offset || piece.step.length != step->length)
            throw Error(std::errc::io_error, "The disk's reads went out of order", proto::Error::SEV_ERROR);
        Interruptible::checkpoint();
        currentWriter()->Write(static_cast<long>(step->offset),
                               gsl::span<char const>(piece.data.get(), static_cast<std::size_t>(step->sent)),
                               disk.comparison(), noBadBlocks);
        reads->giveBack(std::move(piece));
        phases().addBytesProcessed(step->length);
    }
}

// ---- the run ----

void VMwareBackupJob::deleteRunImage(StorageCombo& combo, UUID const& image) noexcept {
    try {
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto deleted = combo.DeleteImage(image);
            if (deleted.has_value() ||
                deleted.error().code() == proto::make_error_code(proto::errc::IMAGE_NOT_FOUND))
                return;
            // A finished image is refused for good; the node's start-up check collects images
            // that no point holds, so asking again only delays the job's end.
            if (deleted.error().code() == proto::make_error_code(proto::errc::READ_ONLY)) {
                log::impl(6, false, "Read-only image of an unfinished run left to the node's check", "job_id",
                          to_string(id()), "image_id", to_string(image));
                return;
            }
            if (attempt == 9) {
                log::impl(4, false, "Deleting an image of a failed run failed", "job_id", to_string(id()),
                          "image_id", to_string(image), "error", deleted.error().what());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (...) {
        lippincott(NoPost{}, "Deleting an image of a failed run failed");
    }
}

void VMwareBackupJob::cleanup(std::optional<vddk::Connection::Params>& kept) noexcept {
    try {
        log::impl(7, false, "exiting", "job_id", to_string(id()));
        replaceWriter(nullptr);
        if (vddkClient) {
            kept = vddkParams;
            std::unique_ptr<vddk::Client> gone;
            {
                std::unique_lock lock(mutex);
                vddkCancelsDone.wait(lock, [this] { return vddkCancels == 0; });
                gone = std::move(vddkClient);
            }
            gone.reset();
        }
        snapshot.reset();
        if (vsphereClient) {
            auto task = vsphereClient->consolidateVMTask(source.instanceId);
            if (!task.has_value()) throw task.error();
            if (!succeeded(vsphereClient->waitForTask(*task)))
                log::impl(4, false, "Failed to consolidate VM after removing snapshot.", "job_id", to_string(id()),
                          "vm_instance_id", to_string(source.instanceId));
            vsphereClient.reset();
        }
        if (kept && !kept->vmxSpec.empty()) attemptVDDKCleanup(*kept);
    } catch (...) {
        try {
            addDiagnostic(lippincott(NoPost{}));
        } catch (...) {
        }
    }
}

ex::expected<void> VMwareBackupJob::run() {
    std::optional<vddk::Connection::Params> kept;
    std::unique_ptr<seed::SeedDrive> seedDrive;
    struct CleanupStep {
        VMwareBackupJob& job;
        std::optional<vddk::Connection::Params>& kept;
        std::unique_ptr<seed::SeedDrive>& seed;
        ~CleanupStep() {
            job.cleanup(kept);
            seed.reset();
        }
    } cleanupStep{*this, kept, seedDrive};

    Interruptible::checkpoint();
    auto ids = recoveryPointIDs();
    if (!ids.has_value()) throw ids.error();
    auto combo = storageCombo();
    combo->setDiagnostic([this](Error const& error) { addAsWarning(error); });

    Interruptible::checkpoint();
    log::impl(6, false, "Connecting to vsphere service", "job_id", to_string(id()));
    connectVSphere();
    Interruptible::checkpoint();
    std::string const machineName = vmMachineName();
    if (request.has_seed_destination())
        seedDrive = std::make_unique<seed::SeedDrive>(request.seed_destination(), combo, source.machineId, machineName);

    Interruptible::checkpoint();
    bool const cbtEnabled = attemptEnableCBT();

    Interruptible::checkpoint();
    log::impl(6, false, "Initializing VDDK service", "job_id", to_string(id()));
    {
        auto client = initVDDK();
        std::lock_guard lock(mutex);
        vddkClient = std::move(client);
    }
    log::impl(6, false, "Started VDDK service", "job_id", to_string(id()), "pid", vddkClient->pid());
    vddkClient->prepare();

    Interruptible::checkpoint();
    snapshot = takeSnapshotAndPopulateVMDKs(*ids);

    Interruptible::checkpoint();
    if (!cbtEnabled) {
        log::impl(4, false, "Enabling of Changed Block Tracking failed. Resetting parent IDs.", "job_id",
                  to_string(id()));
        for (auto& disk : vmdks) disk.hypervisorChangeId = "*";
    }
    if (vmdks.empty()) {
        Error error = codeError(proto::errc::NO_DISKS, "No VMDKs found to back up", proto::Error::SEV_ERROR);
        error.details().jobId(id());
        return error;
    }

    Interruptible::checkpoint();
    RecoveryPointTransaction transaction(request.has_destination() ? request.destination()
                                                                   : proto::storage::StorageNode{});
    bool committed = false;
    // The writer's stream closes before an uncommitted transaction deletes the images; a node
    // refuses to delete an image while its stream is still winding down, so a failed run's
    // images are deleted here, a few times over, and the transaction finds them gone.
    struct WriterRelease {
        VMwareBackupJob& job;
        RecoveryPointTransaction& transaction;
        std::shared_ptr<StorageCombo> combo;
        bool const& committed;
        ~WriterRelease() {
            job.replaceWriter(nullptr);
            if (committed) return;
            for (auto const& image : transaction.imageIDs()) job.deleteRunImage(*combo, image);
        }
    } writerRelease{*this, transaction, combo, committed};
    Interruptible::checkpoint();
    vddkClient->connect(snapshot->moid);

    phases().newPhase(Phases::ScanExtents{});
    std::int64_t total = 0;
    for (auto& disk : vmdks) scanDisk(disk, total);
    addBackupTypeDiagnostic();
    if (seedDrive)
        if (auto room = seedDrive->ensureSpace(total); !room.has_value()) return room.error();

    std::map<std::string, std::string> attributes;
    attributes["creator"] = "vsphere";
    phases().newCopyPhase(total);
    for (auto& disk : vmdks) {
        log::impl(6, false, "Creating image.", "volumeId", to_string(UUID(disk.vmdk.id())), "parentId",
                  to_string(disk.parentId), "size", disk.vmdk.capacity(), "job_id", to_string(id()));
        std::optional<seed::ImageWrapping> wrapping;
        if (seedDrive) wrapping = seedDrive->imageWrapping(UUID::null, std::nullopt);
        replaceWriter(nullptr);
        replaceWriter(disk.createImage(*combo, source.machineId, machineName, std::move(wrapping)));
        log::impl(6, false, "Image Created", "job_id", to_string(id()), "image_id", to_string(disk.id));
        transaction.addImage(disk.id);
        attributes[to_string(disk.id)] = disk.vmdk.original_path();
        {
            std::lock_guard lock(mutex);
            *disk.image.mutable_image_id() = disk.id;
            disk.image.set_change_id(disk.vmdk.change_id());
        }
        disk.released = disk.releasedAreas(*combo);
        if (!disk.released.empty()) {
            std::int64_t bytes = 0;
            for (auto const& area : disk.released) bytes += area.length;
            log::impl(6, false, "Areas the parent holds and the disk no longer does are written as zeros", "job_id",
                      to_string(id()), "image_id", to_string(disk.id), "areas", disk.released.size(), "bytes",
                      bytes);
        }
        Interruptible::checkpoint();
        copyDisk(disk);
        writer->Finish();
    }
    {
        std::lock_guard lock(mutex);
        auto& list = phaseList->phasesLocked();
        if (!list.empty())
            if (auto* copy = std::get_if<Phases::Copy>(&list.back())) copy->bytesProcessed = copy->totalBytes;
        phaseList->phaseUpdateLocked();
    }

    phases().newPhase(Phases::CreateRecoveryPoint{});
    attributes["machine_name"] = machineName;
    attributes["cpu_count"] = std::to_string(snapshot->cpuCount);
    attributes["memory"] = std::to_string(snapshot->memory);
    attributes["reserved_memory"] = std::to_string(snapshot->reservedMemory);
    attributes["nic_count"] = std::to_string(snapshot->nicCount);
    attributes["vmware_vmx"] = snapshot->vmx;
    attributes["external_id"] = to_string(source.instanceId);
    attributes["vmware_vm_moid"] = source.moid;
    attributes["boot_type"] = snapshot->bootType;
    attributes["consistency"] = snapshot->consistency;
    if (auto guestOS = vmx::getVMXValue(snapshot->vmx, "guestOS"); guestOS.has_value())
        if (auto info = vmx::guestOSInformation(*guestOS)) {
            attributes["os"] = systeminformation::to_string(info->os);
            attributes["os_type"] = systeminformation::to_string(info->osType);
            attributes["os_version"] = info->version;
        }
    if (seedDrive) seedDrive->addCloudAttributes(attributes);

    auto point = combo->CreateRecoveryPoint(source.machineId, transaction.imageIDs(), attributes, backupTime,
                                            UUID::null);
    if (!point.has_value()) throw point.error();
    log::impl(6, false, "Created Recovery Point", "recovery_point_id", to_string(UUID(point->id())), "machine_id",
              to_string(source.machineId), "destination", logutil::debugString(request.destination()));
    if (seedDrive) seedDrive->finalize(transaction.imageIDs(), UUID(point->id()), total);
    transaction.commit();
    committed = true;
    if (request.destination().target_case() == proto::storage::StorageNode::kZorvCloud)
        retention::postMachineRecoveryPointsRefresh(request.destination(), UUID(point->endpoint_id()));

    phases().newPhase(Phases::Cleanup{});
    log::impl(7, false, "Cleanup VDDK session", "job_id", to_string(id()));
    return {};
}

}  // namespace zorv
