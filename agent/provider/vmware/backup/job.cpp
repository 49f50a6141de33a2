// The VMware backup job: its set-up, cancel and details, and the run over every disk.

#include "provider/vmware/backup/job.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/logutil.h"
#include "common/config/service.h"
#include "client/storage/askagain.h"
#include "client/storage/storagecombo.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/crypto/supportedciphers.h"
#include "common/image/validation.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "common/vmwareutil.h"
#include "provider/jobs/phaselist.h"
#include "provider/maintenance/retention.h"
#include "provider/backup/seed.h"
#include "provider/vmware/vmwaresnapshot.h"
#include "provider/vmware/vmx.h"
#include "osinfo/sysinfonames.h"
#include "provider/vmware/backup/jobhelpers.h"
#include "repository/recoverypointtransaction.h"

namespace zorv {

using namespace vmwarebackup;

namespace {

// Guards g_pause, which all jobs of the process share: setPause may replace it while a job's
// thread is reading it.
std::mutex g_pauseMutex;
VMwareBackupJob::Pause g_pause;

// How long the deletes of a run that ends without a point ask again while the destination is
// away: a failed run within its retries, a cancelled one briefly, so that the cancel still ends
// the job at once.
constexpr std::chrono::seconds kCleanupTime{180};
constexpr std::chrono::seconds kCancelledCleanupTime{10};
constexpr std::chrono::milliseconds kDeleteRetryDelay{200};

}  // namespace

void VMwareBackupJob::setPause(Pause p) {
    std::lock_guard lock(g_pauseMutex);
    g_pause = std::move(p);
}

// Copies the function under the lock and calls it after the lock is released, so a wait of minutes
// in one job blocks neither setPause nor another job's wait. An empty function means a real sleep.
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

// ---- the job ----

VMwareBackupJob::VMwareBackupJob(proto::backup::StartRequest request, proto::job::UpdateConfig const& updateConfig,
                                 UUID const& id)
    : BackupJob(std::move(request), updateConfig, id) {}

// Defined here because the header only forward-declares VMwareSnapshot: a unique_ptr to an
// incomplete type cannot be destroyed, and this file includes the full type.
VMwareBackupJob::~VMwareBackupJob() = default;

// The callbacks capture the raw job pointer, so nothing may call them once the job is destroyed;
// cleanup drops the job's hold on the client at the end of a run.
VMwareClient::Callbacks VMwareBackupJob::callbacks() {
    VMwareClient::Callbacks c;
    c.diagnostic = [this](proto::Error const& error) { addDiagnostic(error); };
    c.canceled = [this] { return state() == CANCELING; };
    c.progress = [this](int) { phases().phaseUpdate(); };
    return c;
}

void VMwareBackupJob::connectVSphere() {
    vsphereClient = std::make_shared<VMwareClient>(source.profile, callbacks(), proto::channel(Service::vSphere));
    // The lambda looks the pause up at each wait, so a setPause made after the client was
    // connected still takes effect.
    vsphereClient->setPause([](std::chrono::seconds d) { VMwareBackupJob::pause(d); });
}

// Runs on another thread than run. The base class is told first, then the VDDK client is cancelled
// without the mutex, and last the writer under it. A client or writer that does not exist yet is
// skipped.
void VMwareBackupJob::cancel() {
    Job::cancel();
    // The client's Shutdown may wait up to its deadline on a hung program: it is sent without
    // the job mutex, so that the job's state and progress stay readable meanwhile; cleanup
    // keeps the client alive until it returns.
    vddk::Client* client = nullptr;
    {
        std::lock_guard lock(mutex);
        client = vddkClient.get();
        // Counted under the same lock that read the pointer. cleanup moves the client out only
        // under this mutex and with the count at zero, so the client cannot be destroyed between
        // here and the call below.
        if (client) ++vddkCancels;
    }
    if (client) {
        try {
            client->cancel();
        } catch (...) {
            // Nothing may escape here: the decrement below has to run, or cleanup would wait for
            // the count to reach zero for ever.
            lippincott(NoPost{}, "Cancelling the VDDK service failed");
        }
    }
    std::lock_guard lock(mutex);
    // Overlapping cancels each hold one count. With two under way the count is 2, the first to
    // return leaves 1 and stays silent, and the second reaches 0 and wakes cleanup.
    if (client && --vddkCancels == 0) vddkCancelsDone.notify_all();
    // Called with the mutex held because replaceWriter takes the writer out under it; the pointer
    // therefore stays valid for the length of the call.
    if (writer) writer->cancel();
}

// Swaps the writer in three steps: the old one is taken out under the mutex, destroyed without it,
// and only then is the next one stored. Closing a stream thus never blocks cancel or the job's
// details, and a cancel in between finds no writer. Passing nullptr just closes the current one.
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

// Matters only for a seed backup; other jobs pass at once. A false return means finish has already
// been called, so the job has its final state. A failed status request is thrown instead.
bool VMwareBackupJob::precheck() {
    if (!request.has_seed_destination()) return true;
    auto combo = storageCombo();
    auto status = combo->node()->GetStatus(combo->nodeID());
    if (!status.has_value()) throw status.error();
    for (auto const& image : status->active_images()) {
        // An image idle for 60 seconds or more does not count as being worked on: one idle for 59
        // seconds stops this job, one idle for 60 does not.
        if (image.idle_time_seconds() >= maxIdleSeconds) continue;
        // No backup is made: the job ends failed, the warning says why.
        finish(codeError(proto::errc::WAITING_FOR_SEED_DRIVE, "Seed drive already being processed.",
                         proto::Error::SEV_WARNING),
               FAILED);
        return false;
    }
    return true;
}

// The caller holds the job mutex, under which run changes the images' ids and the phases. The
// lists are cleared before they are filled, so using the same message again does not double its
// disks.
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

// Gives back an error rather than throwing it; run throws it. The ids are later handed to the
// snapshot step as the points known before this run.
ex::expected<std::vector<UUID>> VMwareBackupJob::recoveryPointIDs() {
    auto combo = storageCombo();
    return storageretry::askAgain(*combo, id(), "list_points", [&] {
        return combo->getRecoveryPointIDs(source.machineId, RepositoryClient::PointListSort(1));
    });
}

ex::expected<bool> VMwareBackupJob::recoveryChainExists() {
    return storageCombo()->recoveryChainExists(source.machineId);
}

// The name ends up on each image, in the seed drive and in the point's machine_name. An empty
// listing is not an error: a name is built from the instance id instead. A failed listing is
// thrown.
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
    // Kept before the parameters are moved into the client, because cleanup needs them after that
    // client has been destroyed.
    vddkParams = params;
    return std::make_unique<vddk::Client>(std::move(params), std::filesystem::path());
}

// Works from the parameters alone, without a client object. A failure becomes a diagnostic of the
// job and does not change the result of the run.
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

// Only an unknown mode is a warning, the others are information. NBD and NBDSSL report the same
// code, and a mode not listed here adds nothing.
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

// ---- the run ----

std::chrono::steady_clock::time_point VMwareBackupJob::cleanupDeadline() const {
    // The state is read once, at the call: a cancel that comes later does not shorten a deadline
    // already handed out.
    return std::chrono::steady_clock::now() + (state() == CANCELING ? kCancelledCleanupTime : kCleanupTime);
}

// Reports its failures as warnings and throws nothing, so the error that ended the run stays the
// one reported. It can therefore be called from a destructor while an exception is on its way.
void VMwareBackupJob::deleteRunImage(StorageCombo& combo, UUID const& image,
                                     std::chrono::steady_clock::time_point deadline) noexcept {
    // Lowers the severity on a copy, leaving the outcome's own error as it was. It swallows what
    // it throws itself, since it also runs inside a catch handler of a noexcept method.
    auto warn = [&](Error const& error) {
        try {
            log::impl(4, false, "Deleting an image of a failed run failed", "job_id", to_string(id()), "image_id",
                      to_string(image), "error", error.what());
            Error warning = error;
            warning.setSeverity(proto::Error::SEV_WARNING);
            warning.details().imageId(image).jobId(id()).why("the image of an unfinished run could not be deleted");
            addAsWarning(warning);
        } catch (...) {
        }
    };
    try {
        auto const outcome = storageretry::deleteRunImage(combo, id(), image,
                                                          StartupConfig::instance()->networkRetryCount, deadline,
                                                          kDeleteRetryDelay, 9);
        if (!outcome.done) warn(*outcome.failure);
    } catch (Interruptible::Exception const&) {
        // An interrupt during the waits ends the delete but goes no further than this; the image
        // may remain, and the warning names it.
        warn(Error(proto::make_error_code(proto::errc::JOB_CANCELED),
                   "Deleting the run's image was cut short by the cancel", proto::Error::SEV_WARNING));
    } catch (...) {
        lippincott(NoPost{}, "Deleting an image of a failed run failed");
    }
}

// Takes the run's resources down in order: writer, VDDK client, snapshot, vSphere client, then the
// VDDK leftovers. It is called from a destructor, so whatever is thrown on the way ends as a
// diagnostic.
void VMwareBackupJob::cleanup(std::optional<vddk::Connection::Params>& kept) noexcept {
    try {
        log::impl(7, false, "exiting", "job_id", to_string(id()));
        replaceWriter(nullptr);
        if (vddkClient) {
            // Filled only when a client was made; a run that failed earlier leaves it empty and
            // skips the VDDK cleanup at the end.
            kept = vddkParams;
            std::unique_ptr<vddk::Client> gone;
            {
                std::unique_lock lock(mutex);
                // The wait gives up the mutex, which a returning cancel needs to lower the count.
                // The pointer is moved out under the same lock that saw zero, so a later cancel
                // finds null.
                vddkCancelsDone.wait(lock, [this] { return vddkCancels == 0; });
                gone = std::move(vddkClient);
            }
            // Destroyed outside the lock, so that a slow shutdown does not hold up readers of the
            // job's state.
            gone.reset();
        }
        // Released after the VDDK client, which was connected to it, and before the consolidation,
        // which follows the snapshot's removal.
        snapshot.reset();
        if (vsphereClient) {
            auto task = vsphereClient->consolidateVMTask(source.instanceId);
            if (!task.has_value()) throw task.error();
            // A consolidation that ends without success is only logged; the backup's result does
            // not depend on it.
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

// Does the whole backup on the job's thread. Errors leave it either as a returned value or as an
// exception, and both ways pass through the two local guards, which undo what the run has built.
// The checkpoints between the steps are where an interrupt can end it.
ex::expected<void> VMwareBackupJob::run() {
    std::optional<vddk::Connection::Params> kept;
    std::unique_ptr<seed::SeedDrive> seedDrive;
    // Declared ahead of the transaction and the writer guard, so it is destroyed after them:
    // images are deleted while the connections still stand. The seed drive goes last, once cleanup
    // has closed the writer that may use it.
    struct CleanupStep {
        VMwareBackupJob& job;
        std::optional<vddk::Connection::Params>& kept;
        std::unique_ptr<seed::SeedDrive>& seed;
        ~CleanupStep() {
            job.cleanup(kept);
            seed.reset();
        }
    } cleanupStep{*this, kept, seedDrive};

    writerId = UUID::random();
    Interruptible::checkpoint();
    // Asked before any work on the virtual machine, so storage that cannot answer ends the run
    // before a snapshot exists.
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
        // Built without the mutex, which is held just for the assignment: cancel needs it too and
        // must not wait for the client to be made.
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
        // Without change tracking an earlier change id cannot tell what changed. In vSphere's
        // changed-area query "*" stands for the areas in use instead of the changes since some id.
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
    // The guard below holds a reference to this flag, so it sees the value at the moment run is
    // left and not the one at its construction.
    bool committed = false;
    // The writer's stream closes before an uncommitted transaction deletes the images; a node
    // refuses to delete an image while its stream is still winding down, so a failed or
    // cancelled run's images (finished or not) are deleted here, a few times over and while the
    // destination is away, and the transaction finds them gone.
    struct WriterRelease {
        VMwareBackupJob& job;
        RecoveryPointTransaction& transaction;
        std::shared_ptr<StorageCombo> combo;
        bool const& committed;
        ~WriterRelease() {
            job.replaceWriter(nullptr);
            if (committed) return;
            auto const images = transaction.imageIDs();
            if (images.empty()) return;
            log::impl(6, false, "Run made no point; deleting its images", "job_id", to_string(job.id()), "images",
                      images.size());
            // After a cancel the clean-up's waits are its own, and short.
            std::optional<storageretry::OwnInterruptible> own;
            if (job.state() == CANCELING || Interruptible::interrupted()) own.emplace();
            // One deadline for all the images, not one for each: three images of a failed run
            // share the same 180 seconds.
            auto const deadline = job.cleanupDeadline();
            for (auto const& image : images) job.deleteRunImage(*combo, image, deadline);
        }
    } writerRelease{*this, transaction, combo, committed};
    Interruptible::checkpoint();
    vddkClient->connect(snapshot->moid);

    phases().newPhase(Phases::ScanExtents{});
    // Summed over all disks before the first byte is copied, because both the seed drive's space
    // check and the copy phase need the whole amount.
    std::int64_t total = 0;
    for (auto& disk : vmdks) scanDisk(disk, total);
    addBackupTypeDiagnostic();
    if (seedDrive)
        if (auto room = seedDrive->ensureSpace(total); !room.has_value()) return room.error();

    std::map<std::string, std::string> attributes;
    attributes["creator"] = "vsphere";
    phases().newCopyPhase(total);
    // The point's images: each disk's last, the one it was written into in full.
    std::vector<UUID> pointImages;
    for (auto& disk : vmdks) {
        // A destination agent that restarted under the disk's stream let go of its unfinished
        // image: the disk is read again from the snapshot into a new one, within the retries.
        int passesLeft = StartupConfig::instance()->networkRetryCount;
        // The progress reached before this disk, to go back to if it is sent again. If earlier
        // disks copied 40 MiB and this one breaks off after 25, the counter goes from 65 back to
        // 40.
        std::int64_t processedBefore = 0;
        {
            std::lock_guard lock(mutex);
            auto& list = phaseList->phasesLocked();
            if (!list.empty())
                if (auto* copy = std::get_if<Phases::Copy>(&list.back())) processedBefore = copy->bytesProcessed;
        }
        for (;;) {
            bool lostUnknown = false;
            log::impl(6, false, "Creating image.", "volumeId", to_string(UUID(disk.vmdk.id())), "parentId",
                      to_string(disk.parentId), "size", disk.vmdk.capacity(), "job_id", to_string(id()));
            std::optional<seed::ImageWrapping> wrapping;
            if (seedDrive) wrapping = seedDrive->imageWrapping(UUID::null, std::nullopt);
            // Needed although the next call replaces the writer too: its argument is evaluated
            // first, so without this line the new image would be created while the old stream was
            // still open.
            replaceWriter(nullptr);
            replaceWriter(disk.createImage(*combo, source.machineId, machineName, std::move(wrapping)));
            log::impl(6, false, "Image Created", "job_id", to_string(id()), "image_id", to_string(disk.id));
            // Registered as soon as it exists; from here on any failure leads the writer guard to
            // delete it.
            transaction.addImage(disk.id);
            attributes[to_string(disk.id)] = disk.vmdk.original_path();
            {
                std::lock_guard lock(mutex);
                *disk.image.mutable_image_id() = disk.id;
                // Set under the mutex because addDetailLocked copies disk.image from other
                // threads.
                disk.image.set_change_id(disk.vmdk.change_id());
                // A cancel that came while the image was created did not reach its writer.
                if (currentState == CANCELING && writer) writer->cancel();
            }
            // Worked out again on each pass, after createImage has settled the parent of this
            // pass's image.
            disk.released = disk.releasedAreas(*combo);
            if (!disk.released.empty()) {
                std::int64_t bytes = 0;
                for (auto const& area : disk.released) bytes += area.length;
                log::impl(6, false, "Areas the parent holds and the disk no longer does are written as zeros",
                          "job_id", to_string(id()), "image_id", to_string(disk.id), "areas", disk.released.size(),
                          "bytes", bytes);
            }
            Interruptible::checkpoint();
            try {
                copyDisk(disk);
                writer->Finish();
                break;
            } catch (Error const& error) {
                bool lost = false;
                {
                    std::lock_guard lock(mutex);
                    // Looks at the writer that failed, so it has to come before that writer is
                    // replaced. Once the job is being cancelled, no loss leads to another pass.
                    lost = currentState != CANCELING && writer && storageretry::imageLostWithAgent(error, *writer);
                }
                // The count is tested before it is lowered: a retry count of 3 allows three more
                // passes, four in all, and the next loss is thrown to the caller.
                if (!lost || passesLeft-- <= 0) throw;
                lostUnknown = storageretry::hasCode(error, proto::errc::IMAGE_NOT_FOUND);
                log::impl(4, false, "Destination lost the image with its agent's restart; sending the disk again",
                          "job_id", to_string(id()), "disk", disk.vmdk.path(), "image_id", to_string(disk.id), "error",
                          error.what());
            }
            // The stream is closed before the image goes: a node may refuse to delete an image
            // that is still being written.
            replaceWriter(nullptr);
            // An image the node said it no longer knows is gone already; one it holds no longer
            // writable, or with less than it acknowledged, goes now.
            if (!lostUnknown) deleteRunImage(*combo, disk.id, cleanupDeadline());
            // The key is the lost image's id; left in, it would be sent with a point that does not
            // contain that image.
            attributes.erase(to_string(disk.id));
            // The new pass counts what it copies afresh.
            phases().setBytesProcessed(processedBefore);
            Interruptible::checkpoint();
        }
        // Reached only after Finish succeeded, so each disk adds exactly one id, in the order of
        // vmdks.
        pointImages.push_back(disk.id);
    }
    {
        // Sets the copy phase to its full total, so it ends complete even where the passes counted
        // less. The phase list is touched only under the mutex.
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
    // A missing or unrecognised guestOS value is no failure: the point is then made without the
    // three os attributes.
    if (auto guestOS = vmx::getVMXValue(snapshot->vmx, "guestOS"); guestOS.has_value())
        if (auto info = vmx::guestOSInformation(*guestOS)) {
            attributes["os"] = systeminformation::to_string(info->os);
            attributes["os_type"] = systeminformation::to_string(info->osType);
            attributes["os_version"] = info->version;
        }
    if (seedDrive) seedDrive->addCloudAttributes(attributes);

    // The point's id is chosen once, before the first try: a try whose answer was lost (the
    // node's agent made the point as the connection broke, or restarted) is found by that id on
    // the next one, never made twice.
    auto point = combo->CreateRecoveryPointRetried(source.machineId, pointImages, attributes, backupTime,
                                                   UUID::random(), StartupConfig::instance()->networkRetryCount);
    // Thrown before the commit, so the guards delete the finished images along with the rest.
    if (!point.has_value()) throw point.error();
    log::impl(6, false, "Created Recovery Point", "recovery_point_id", to_string(UUID(point->id())), "machine_id",
              to_string(source.machineId), "destination", logutil::debugString(request.destination()));
    if (seedDrive) seedDrive->finalize(pointImages, UUID(point->id()), total);
    transaction.commit();
    // From here on the writer guard only closes the writer and leaves the images to the point.
    committed = true;
    if (request.destination().target_case() == proto::storage::StorageNode::kZorvCloud)
        retention::postMachineRecoveryPointsRefresh(request.destination(), UUID(point->endpoint_id()));

    // Announced before the return because the real work of this phase happens after it, when the
    // guard at the top of run is destroyed.
    phases().newPhase(Phases::Cleanup{});
    log::impl(7, false, "Cleanup VDDK session", "job_id", to_string(id()));
    return {};
}

}  // namespace zorv
