/*
 * Restores a recovery point into a newly created vSphere machine. The run locks the point, drops
 * the disks it cannot restore, creates the machine and then takes one of three paths: it copies
 * every image through VDDK, leaves the machine running from the recovery point, or powers it on
 * and watches its migration. The creation record owns the new machine and deletes it unless keep
 * has been set. Progress reports arrive through update on another thread and meet the watching
 * loop in restoreStates, under the job's mutex.
 */
#include "provider/restore/vmwarerestorejob.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "common/recoverypointlock.h"
#include "common/vmwareutil.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "provider/vmware/imageutil.h"
#include "provider/jobs/phaselist.h"
#include "provider/vmware/virtualdiskutil.h"
#include "provider/vmware/vmx.h"
#include "repository/recoverypointlockjournal.h"
#include "storage.pb.h"
#include "vddk/client.h"

namespace zorv {

namespace vm = proto::vmware;

namespace {

constexpr auto kError = proto::Error::SEV_ERROR;

// Guards g_seam and g_pause, which all jobs of the process share. update takes this mutex while it
// already holds the job's mutex, so code that holds this one must not go on to take a job's mutex.
std::mutex g_seamMutex;
VMwareRestoreJob::MonitorSeam g_seam;
VMwareRestoreJob::Pause g_pause;

// The replacement clock is called with g_seamMutex held, so it must not call setMonitorSeam or
// setPause: the mutex is not recursive and the call would deadlock.
VMwareRestoreJob::Clock::time_point seamNow() {
    std::lock_guard lock(g_seamMutex);
    if (g_seam.now) return g_seam.now();
    return VMwareRestoreJob::Clock::now();
}

void seamWait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::seconds duration) {
    // Copied out so that the wait runs without g_seamMutex. Were it held, update would block in
    // seamNow for the whole wait, while holding the job's mutex.
    decltype(g_seam.wait) wait;
    {
        std::lock_guard guard(g_seamMutex);
        wait = g_seam.wait;
    }
    if (wait) return wait(cv, lock, duration);
    cv.wait_for(lock, duration);
}

Error badParameter(std::string const& message, UUID const& jobId) {
    Error e(proto::make_error_code(proto::errc::BAD_PARAMETER), message, kError);
    e.details().jobId(jobId);
    return e;
}

// The last component of a slash-separated path.
std::string lastComponent(std::string const& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Takes effect for running jobs too, at their next clock reading or wait. An empty member brings
// back the real clock or the real wait.
void VMwareRestoreJob::setMonitorSeam(MonitorSeam seam) {
    std::lock_guard lock(g_seamMutex);
    g_seam = std::move(seam);
}

void VMwareRestoreJob::setPause(Pause pause) {
    std::lock_guard lock(g_seamMutex);
    g_pause = std::move(pause);
}

// ---------------------------------------------------------------------------------------------
// The creation record

VMwareRestoreJob::CreateVM::CreateVM(std::shared_ptr<VMwareClient> client, std::string const& vmx,
                                     std::string const& name, std::string const& datastoreMoid,
                                     std::string const& computeMoid, bool isVirtualBoot,
                                     vm::VMSettings const& settings,
                                     vm::CreateVMRequest::DiskProperties const& diskProperties)
    : vsphereClient(std::move(client)) {
    // When this call fails there is no machine to clean up, so the error is thrown outside the try
    // block below.
    auto created = vsphereClient->createVM(vmx, name, datastoreMoid, computeMoid, isVirtualBoot,
                                           settings, diskProperties);
    if (!created) throw created.error();
    UUID const instance(created->vm_data().instance_id());
    // No destructor runs for a constructor that throws: the machine just made goes here.
    try {
        // Asks vSphere for the machine it has just made, because the disk paths used later are
        // those of the listed machine and not those in the creation answer.
        auto listed = vsphereClient->listVMs(instance);
        if (!listed) throw listed.error();
        if (listed->empty())
            throw Error(proto::make_error_code(proto::errc::OBJECT_NOT_FOUND),
                        "Newly created VM not found after creating it", kError);
        vmData = listed->front();
        for (auto const& mapping : created->device_to_image()) {
            auto const& disks = vmData.disks();
            // Compares file names only, so a differing folder does not matter: "[ds] a/disk.vmdk"
            // and "b/disk.vmdk" both come down to "disk.vmdk". The path stored is the one vSphere
            // lists.
            auto found = std::find_if(disks.begin(), disks.end(), [&](vm::VMDK const& d) {
                return lastComponent(d.path()) == lastComponent(mapping.vmdk_path());
            });
            if (found == disks.end())
                throw Error(proto::make_error_code(proto::errc::OBJECT_NOT_FOUND),
                            "VMDK Not found in newly created VM", kError);
            imagePaths[UUID(mapping.image_id())] = found->path();
        }
    } catch (...) {
        // Uses the instance id from the creation answer, since vmData is still unset when the
        // listing itself failed.
        remove(*vsphereClient, instance);
        throw;
    }
}

// Deletion is the default: an early return or an exception takes the machine away, and a path that
// wants to leave it behind must set keep first.
VMwareRestoreJob::CreateVM::~CreateVM() {
    if (!keep) remove(*vsphereClient, UUID(vmData.instance_id()));
}

// Runs from a destructor and from a catch block, so no exception may leave it. Failed results are
// thrown only to reach the one handler below, and a failed removal does not replace the error that
// led here.
void VMwareRestoreJob::CreateVM::remove(VMwareClient& client, UUID const& instance) noexcept {
    try {
        auto task = client.removeVMTask(instance);
        if (!task) throw task.error();
        auto done = client.waitForTask(*task);
        if (!done) throw done.error();
    } catch (...) {
        lippincott("Failed to remove partially restored VM");
    }
}

// ---------------------------------------------------------------------------------------------
// The job

VMwareRestoreJob::VMwareRestoreJob(proto::restore::StartRequest const& startRequest,
                                   proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), request(startRequest) {}

VMwareRestoreJob::~VMwareRestoreJob() = default;

// Returns quietly for a new-machine target and throws for the others, despite a name that reads
// like a question. Without the check, new_vm() on another target would give protobuf's default
// message, with empty fields in place of an error.
void VMwareRestoreJob::invalidTarget() const {
    if (request.target_case() != proto::restore::StartRequest::kNewVm)
        throw badParameter("Invalid target type in VMwareRestoreJob", id());
}

vm::Profile VMwareRestoreJob::profile() const {
    invalidTarget();
    return request.new_vm().profile();
}

// Built on first use and without a lock. In a run, setupVM makes the first call before any
// power-on starts, so the power-on thread finds the client already there. The callbacks hold a
// plain pointer to this job, so the client must not be used after the job is gone.
std::shared_ptr<VMwareClient> VMwareRestoreJob::vmwareClient() {
    if (!vsphereClient) {
        VMwareClient::Callbacks callbacks;
        callbacks.diagnostic = [this](proto::Error const& error) { addDiagnostic(error); };
        // Stops reporting a cancel once removingVM is set. Otherwise the wait for the removal task
        // could be broken off by the same cancel that caused the removal.
        callbacks.canceled = [this] { return state() == CANCELING && !removingVM.load(); };
        callbacks.progress = [this](int) { phases().phaseUpdate(); };
        vsphereClient = std::make_shared<VMwareClient>(
            profile(), std::move(callbacks),
            proto::channel(request.new_vm().vsphere(), Service::vSphere));
        // The replacement is copied under the lock and called outside it, so a long pause in one
        // job does not hold up the others.
        vsphereClient->setPause([](std::chrono::seconds d) {
            Pause pause;
            {
                std::lock_guard lock(g_seamMutex);
                pause = g_pause;
            }
            if (pause) pause(d);
            else std::this_thread::sleep_for(d);
        });
    }
    return vsphereClient;
}

// Adds up the full sizes of the images still in the point. Called after filterUnsupportedDisks it
// leaves out the skipped disks, which keeps the copy phase's total in line with what is copied.
std::int64_t VMwareRestoreJob::recoveryPointSize() const {
    std::int64_t total = 0;
    for (auto const& image : point.images()) total += image.size();
    return total;
}

// Needs the instance id that setupVM records. The mutex is held through the vSphere call, so a
// second caller waits and then finds the machine already on. poweredOn is set only on success, so
// a failed attempt can be repeated.
ex::expected<void> VMwareRestoreJob::powerOn() {
    std::lock_guard lock(powerMutex);
    if (poweredOn) return {};
    auto powered = vmwareClient()->powerOnVM(UUID(vm.instance_id()));
    if (!powered) {
        Error wrapped(powered.error(), proto::errc::FAILED_TO_POWER_ON);
        // The warning is what shows the failure on the job, since the callers in run and
        // monitorBackfill discard the returned error.
        addAsWarning(wrapped);
        return wrapped;
    }
    poweredOn = true;
    return {};
}

// Removes images from point itself, so the size total, the disk list and the copy loop all see
// only what is left. A point that had no images to begin with ends in the same error as one whose
// images were all removed.
ex::expected<void> VMwareRestoreJob::filterUnsupportedDisks() {
    auto* images = point.mutable_images();
    // The index moves on only past an image that stays, because a deletion shifts the next one
    // into its place. With sector sizes 512, 4096, 512, index 1 is deleted, the third image moves
    // to 1 and is then tested there.
    for (int i = 0; i < images->size();) {
        if (provider::util::getLogicalSectorSize(images->Get(i)) != 512) {
            addWarning(proto::errc::UNSUPPORT_DISK_SKIPPED, "");
            images->DeleteSubrange(i, 1);
        } else {
            ++i;
        }
    }
    if (images->empty())
        return Error(proto::make_error_code(proto::errc::CANNOT_RESTORE_UNSUPPORT_DISKS), "", kError);
    return {};
}

// Takes no lock itself. vm and vmName are written under the job's mutex while the job runs, so the
// caller must hold that mutex.
void VMwareRestoreJob::addDetailLocked(proto::job::Job& message) const {
    auto* restore = message.mutable_restore();
    *restore->mutable_recovery_point_id() = request.recovery_point_id();
    *restore->mutable_vm() = vm;
    restore->set_vm_name(vmName);
    // Empties the list first, so that a message used before does not carry old phases along.
    restore->clear_phases();
    phaseList->updateDetailLocked(*restore);
}

void VMwareRestoreJob::update(proto::restore::Update const& report) {
    {
        // The report's state and byte count replace the earlier ones, so bytes_restored is taken
        // as a running total. Diagnostics are appended instead, as several reports may arrive
        // before the watcher collects them.
        std::lock_guard lock(mutex);
        auto& entry = restoreStates[UUID(report.image_id())];
        entry.lastUpdate = seamNow();
        entry.state = report.state();
        entry.bytesRestored = report.bytes_restored();
        for (auto const& d : report.diagnostics()) entry.diagnostics.push_back(d);
    }
    // Sent after the mutex is released, so the woken watcher does not run straight into a lock
    // that is still held.
    updated.notify_one();
}

ex::expected<void> VMwareRestoreJob::run() {
    storage = std::make_shared<::StorageCombo>(request.storage_node());
    storage->setDiagnostic([this](Error const& e) { addAsWarning(e); });
    UUID const pointId(request.recovery_point_id());
    // Taken before StartRestore, so the lock is in place before the contents of the point are
    // read. Being declared before the creation record, it is also destroyed after it, and so
    // outlasts the removal of an unkept machine.
    RecoveryPointLock lock(storage, pointId, id(),
                           std::make_unique<RecoveryPointLockJournal>(request.storage_node()));
    auto started = storage->StartRestore(pointId);
    if (!started) throw started.error();
    point = *started;

    if (auto filtered = filterUnsupportedDisks(); !filtered) return filtered;
    {
        // addDetailLocked reads vmName for status messages, possibly while the job is running, so
        // the write goes under the mutex.
        std::lock_guard guard(mutex);
        vmName = request.new_vm().name();
    }
    phases().newPhase(Phases::CreateVM{});
    auto created = setupVM();
    // Destroyed before the record: the removal of an unkept machine runs to its end even when
    // the job is being cancelled, which is what brought it there.
    struct RemovalGuard {
        std::atomic<bool>& flag;
        ~RemovalGuard() { flag = true; }
    } removal{removingVM};

    auto const& target = request.new_vm();
    // This flag decides first: a migration target on a request without virtual boot has no effect,
    // and the images are copied in full.
    if (!target.is_virtual_boot()) {
        if (auto restored = vddkRestore(); !restored) return restored;
    } else if (target.migrate_case() == proto::restore::StartRequest::NewVM::kVmwareMigrate) {
        // The record moves along, so from here monitorBackfill decides whether the machine is
        // kept.
        return monitorBackfill(std::move(created));
    } else {
        // The machine goes on reading from the point after the job has ended, so the virtual-boot
        // lock is left behind on purpose. If this throws, keep is still unset and the machine is
        // removed.
        RecoveryPointLock::leak(*storage, pointId, RecoveryPointLock::LockIDs::virtualBoot);
    }
    phases().newPhase(Phases::Cleanup{});
    created->keep = true;
    // The restore counts as successful even when the machine does not start; powerOn has then left
    // a warning on the job.
    if (request.power_on()) (void)powerOn();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Creating the machine

std::unique_ptr<VMwareRestoreJob::CreateVM> VMwareRestoreJob::setupVM() {
    invalidTarget();
    auto const target = request.new_vm();
    // Both checks come before the first call to vSphere, so a request that fails them leaves
    // nothing behind there.
    if (!target.has_vsphere()) throw badParameter("vsphere service not set", id());
    if (!point.has_attributes()) throw badParameter("No attributes on recovery point", id());

    // One number from 1 to 2147483647 serves the whole machine. It goes to the vmx builder and
    // into each generated disk file name, so both work from the same value.
    int diskNameNumber;
    {
        std::random_device device("default");
        std::mt19937 generator(device());
        diskNameNumber = std::uniform_int_distribution<int>(1, 2147483647)(generator);
    }
    log::impl(6, false, "Starting restore of recovery point", "job_id", id(), "point_id",
              UUID(point.id()));

    auto const& attributes = point.attributes().attributes();
    std::string vmx;
    // A point that carries its own vmx text is restored with that text; the description is built
    // from the request only when the attribute is absent.
    if (auto found = attributes.find("vmware_vmx"); found != attributes.end())
        vmx = found->second;
    else
        vmx = vmx::vmxFromPhysicalRestoreRequest(request, point, diskNameNumber);

    bool const virtualBoot = target.is_virtual_boot();
    bool const migrate =
        target.migrate_case() == proto::restore::StartRequest::NewVM::kVmwareMigrate;
    vm::CreateVMRequest::DiskProperties disks;
    std::shared_ptr<StartupConfig::CertStore> certs;
    std::string storageAddress, storageName, restoreAddress, restoreName, apiToken;
    bool cloud = false;
    // These values are the same for each disk, so they are gathered once before the loop. They
    // tell a virtual-boot disk how to reach the storage service and, for a migration, where to
    // send its reports.
    if (virtualBoot) {
        certs = StartupConfig::instance()->lazyLoadCertStore(Service::Agent);
        auto const& node = request.storage_node();
        // Prefers the address of the storage connection in use. Without one, or when it reports no
        // address, the address is put together from the request's node and the storage service's
        // port.
        storageAddress = storage ? storage->address() : std::string();
        if (storageAddress.empty())
            storageAddress = node.server().address() + ":" +
                             std::to_string(proto::servicePort(Service::Storage));
        storageName = node.server().target_name_override();
        cloud = node.has_zorv_cloud();
        if (cloud) apiToken = node.zorv_cloud().api_token();
        if (migrate) {
            restoreAddress = target.vmware_migrate().restore_service_node().address() + ":" +
                             std::to_string(proto::servicePort(Service::Restore));
            restoreName = proto::getBackendTargetNameOverride();
        }
    }
    for (auto const& image : point.images()) {
        auto& properties = *disks.add_storage_profiles()->mutable_properties();
        std::string const imageId = to_string(UUID(image.id()));
        // The point may hold a disk path under the image's id. Only its file name is used, and an
        // attribute that is present but empty passes on an empty name instead of a generated one.
        if (auto found = attributes.find(imageId); found != attributes.end())
            properties["vmdk"] = found->second.empty() ? std::string() : lastComponent(found->second);
        else
            properties["vmdk"] =
                virtualDiskFileNameFromImage(image, ".vmdk", std::to_string(diskNameNumber));
        properties["size"] = std::to_string(image.size());
        properties["image_id"] = imageId;
        // A disk that will be filled by copying needs only its file name, size and image id.
        if (!virtualBoot) continue;
        properties["storage"] = storageAddress;
        properties["storage_name"] = storageName;
        properties["root_certs"] = certs ? certs->rootCerts : std::string();
        properties["cert_chain"] = certs ? certs->certChain : std::string();
        properties["private_key"] =
            certs ? std::string(certs->privateKey.begin(), certs->privateKey.end()) : std::string();
        properties["image"] = imageId;
        properties["job"] = to_string(id());
        if (cloud) properties["api_token"] = apiToken;
        properties["migrate"] = migrate ? "1" : "0";
        if (migrate) {
            properties["restore"] = restoreAddress;
            properties["restore_name"] = restoreName;
        }
    }
    lastDiskProperties = disks;

    log::impl(6, false, "Creating new virtual machine.", "job_id", id(), "name", target.name(),
              "compute_moid", target.compute_moid(), "datastore_moid", target.datastore_moid(),
              "virtual_boot", virtualBoot ? "true" : "false");
    // From here the record owns the machine: an exception further down destroys the record and the
    // machine with it.
    auto record = std::make_unique<CreateVM>(vmwareClient(), vmx, target.name(),
                                             target.datastore_moid(), target.compute_moid(),
                                             virtualBoot, target.vm_settings(), disks);
    {
        // Status messages copy vm under this mutex, so both ids have to appear together.
        std::lock_guard lock(mutex);
        *vm.mutable_instance_id() = record->vmData.instance_id();
        vm.set_moid(record->vmData.moid());
    }
    for (auto const& image : point.images()) {
        UUID const imageId(image.id());
        // Each image gets an entry, with an empty path when the creation answer named no disk for
        // it. watchMigration takes its list of images from these keys, so a left-out entry would
        // go unwatched.
        auto found = record->imagePaths.find(imageId);
        imagePaths[imageId] = found == record->imagePaths.end() ? std::string() : found->second;
    }
    log::impl(7, false, "Restore destination images", "job_id", id(), "endpoint_id",
              to_string(UUID(vm.endpoint_id())), "instance_id", to_string(UUID(vm.instance_id())),
              "moid", vm.moid());
    for (auto const& [imageId, path] : imagePaths)
        log::impl(7, false, "image", "job_id", id(), "image_id", imageId, "path", path);
    return record;
}

// ---------------------------------------------------------------------------------------------
// Full restore

ex::expected<void> VMwareRestoreJob::vddkRestore() {
    // Relies on setupVM having recorded the machine's moid, which tells VDDK whose disks to open.
    auto const p = profile();
    vddk::Connection::Params params;
    params.vmxSpec = vmware::util::managedObjectRef(vm.moid());
    params.server = p.server();
    params.thumbprint = p.thumbprint();
    params.user = p.user();
    params.password = p.password();
    params.readOnly = false;

    log::impl(6, false, "Start VDDK service", "job_id", id());
    vddk::Client client(params, {});
    client.prepareAndConnect("");
    log::impl(7, false, "Connected to VDDK service", "job_id", id());

    Interruptible::checkpoint();
    phases().newCopyPhase(recoveryPointSize());
    // Images go one after another over the one connection. An error returned here travels through
    // run, where keep is still unset, so a partly filled machine is deleted.
    for (auto const& image : point.images()) {
        UUID const imageId(image.id());
        auto const path = imagePaths[imageId];
        log::impl(7, false, "Restore to VMDK", "job_id", id(), "path", path);
        client.open(path, vddk::VMDK::OPEN_RESTORE);
        Interruptible::checkpoint();
        ExtentReader reader(storage->channel(), imageId, 0, static_cast<long>(image.size()),
                            storage->nodeID(), 0);
        auto read = reader.readAll([&](proto::storage::ExtentData const& extent) {
            return writeExtent(client, path, imageId, extent);
        });
        if (!read) return read;
    }
    // The extents need not cover a whole image, so the bytes counted on the way can stay below the
    // total. This brings the phase to its full size.
    phases().setBytesProcessed(recoveryPointSize());
    phases().phaseUpdate();
    return {};
}

// The stream's extents follow the image's data, not the disk's 64 KiB grid: each piece goes
// out in writes of at most 1 MiB at aligned offsets, and a block it covers only in part is
// read back first so that the bytes around it stay as an earlier piece wrote them.
ex::expected<void> VMwareRestoreJob::writeExtent(vddk::Client& client, std::string const& path,
                                                 UUID const& imageId,
                                                 proto::storage::ExtentData const& extent) {
    Interruptible::checkpoint();
    auto const& data = extent.data();
    // Damaged source blocks do not stop the restore: the warning records the extent's offset and
    // length, and its data is written like the rest.
    if (extent.bad_blocks_size() > 0) {
        Error warning(proto::make_error_code(proto::errc::DATA_CORRUPTION), "", kError);
        warning.details()
            .imageId(imageId)
            .jobId(id())
            .offset(extent.offset())
            .length(static_cast<std::int64_t>(data.size()));
        addAsWarning(warning);
    }
    constexpr std::int64_t block = vddk::transferAlignment;
    constexpr std::int64_t maxWrite = static_cast<std::int64_t>(vddk::maxTransferBytes);
    std::int64_t const start = extent.offset();
    // One past the last byte. All positions here are byte offsets on the disk, which is why the
    // capacity, given in sectors, is multiplied by 512.
    std::int64_t const end = start + static_cast<std::int64_t>(data.size());
    std::int64_t const diskEnd = client.capacity(path) * 512;
    std::string buffer;
    // Data of 200 KiB at offset 100 KiB gets one window from 64 to 320 KiB. The blocks at 64 and
    // 256 KiB are read back, the data is laid over 100 to 300 KiB, and the window is written
    // whole. Data from 0 to 2.5 MiB gets three windows and needs no reading.
    for (std::int64_t pos = start; pos < end;) {
        std::int64_t const windowStart = pos / block * block;
        std::int64_t windowEnd =
            std::min(windowStart + maxWrite, (end + block - 1) / block * block);
        // The last block of a disk whose size is no multiple of the block ends with the disk.
        if (diskEnd >= end) windowEnd = std::min(windowEnd, diskEnd);
        std::int64_t const pieceEnd = std::min(end, windowEnd);
        auto const windowLength = static_cast<std::size_t>(windowEnd - windowStart);
        // The piece fills its window exactly, so it is written straight from the extent without a
        // copy.
        if (windowStart == pos && pieceEnd == windowEnd) {
            client.write(path, windowStart,
                         boost::asio::buffer(data.data() + (pos - start), windowLength));
        } else {
            buffer.assign(windowLength, '\0');
            std::int64_t headEnd = windowStart;
            if (pos > windowStart) {
                headEnd = std::min(windowStart + block, windowEnd);
                client.read(path, windowStart,
                            boost::asio::buffer(buffer.data(),
                                                static_cast<std::size_t>(headEnd - windowStart)));
            }
            if (pieceEnd < windowEnd) {
                // Starts no earlier than the end of the head read, so one block is not read twice.
                // For 20 KiB at offset 10 KiB the head read already covers 0 to 64 KiB, tailStart
                // becomes 64 KiB and the second read is skipped.
                std::int64_t const tailStart = std::max(pieceEnd / block * block, headEnd);
                if (tailStart < windowEnd)
                    client.read(path, tailStart,
                                boost::asio::buffer(buffer.data() + (tailStart - windowStart),
                                                    static_cast<std::size_t>(windowEnd - tailStart)));
            }
            // Has to follow both reads, which fill whole blocks and would otherwise put old bytes
            // over the new ones.
            std::memcpy(buffer.data() + (pos - windowStart), data.data() + (pos - start),
                        static_cast<std::size_t>(pieceEnd - pos));
            client.write(path, windowStart, boost::asio::buffer(buffer.data(), windowLength));
        }
        // Unless the data ends here, this is the window's aligned end, so only the first and the
        // last piece can cover a block in part.
        pos = pieceEnd;
    }
    // Counts the extent's own bytes and not the wider windows, so a block shared by two extents is
    // not counted twice.
    phases().addBytesProcessed(static_cast<std::int64_t>(data.size()));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Migration

ex::expected<void> VMwareRestoreJob::monitorBackfill(std::unique_ptr<CreateVM> created) {
    UUID const pointId(request.recovery_point_id());
    ex::expected<void> result;
    bool finished = false;
    try {
        std::future<void> powering;
        try {
            Interruptible::checkpoint();
            // Powering on runs beside the watch, so reports are handled even while the vSphere
            // call is still going on.
            powering = std::async(std::launch::async, [this] {
                log::impl(6, false, "Powering on to start migration", "job_id", id());
                (void)powerOn();
            });
            // From here on neither a cancel nor a failed migration deletes the machine.
            created->keep = true;
            result = watchMigration();
            finished = result.has_value();
        } catch (...) {
            // The task uses this job, so it must end before the function is left. wait, unlike
            // get, does not rethrow what the task threw, so the exception in flight stays the one
            // reported.
            if (powering.valid()) powering.wait();
            throw;
        }
        if (powering.valid()) powering.wait();
    } catch (...) {
        // The machine still runs from the point: it must not be deleted under it.
        try {
            RecoveryPointLock::leak(*storage, pointId, RecoveryPointLock::LockIDs::virtualBoot);
        } catch (...) {
            // A failure to keep the lock is handled here, so that the rethrow below still passes
            // on the error that ended the migration.
            lippincott("Unable to keep the recovery point locked for the virtual machine");
        }
        throw;
    }
    // Reached with an error when the watch timed out. The machine may still depend on the point
    // then, so the lock stays; after a finished migration this is skipped.
    if (!finished) RecoveryPointLock::leak(*storage, pointId, RecoveryPointLock::LockIDs::virtualBoot);
    return result;
}

// Ends with a value once every watched image has succeeded, with JOB_TIMEOUT when all stayed
// silent too long; a failed image is thrown.
ex::expected<void> VMwareRestoreJob::watchMigration() {
    std::vector<UUID> watched;
    for (auto const& [imageId, path] : imagePaths) watched.push_back(imageId);
    std::map<UUID, proto::Error> firstDiagnostic;

    log::impl(6, false, "Start monitoring", "job_id", id());
    {
        std::lock_guard lock(mutex);
        auto const now = seamNow();
        // Only the time is set. The machine is being powered on already, so a report may have come
        // in before this, and its state and bytes must survive. The silence limit counts from this
        // moment.
        for (auto const& imageId : watched) restoreStates[imageId].lastUpdate = now;
    }
    phases().newCopyPhase(recoveryPointSize());

    for (;;) {
        Interruptible::checkpoint();
        // Taken before the entries are read. A report that arrives during the pass has a later
        // time, which gives a negative difference and counts as not silent.
        auto const passTime = seamNow();
        if (watched.empty()) break;
        bool running = false, silent = true;
        for (auto const& imageId : watched) {
            std::int64_t bytes;
            Clock::time_point lastUpdate;
            std::int32_t state;
            std::vector<proto::Error> moved;
            {
                std::lock_guard lock(mutex);
                auto& entry = restoreStates[imageId];
                // Turns the running total into the part not yet counted: after reports of 100 and
                // then 250 bytes, the second pass adds 150.
                bytes = entry.bytesRestored - entry.bytesCounted;
                entry.bytesCounted = entry.bytesRestored;
                lastUpdate = entry.lastUpdate;
                state = entry.state;
                // Moves the diagnostics out under the lock so that they are processed without it,
                // and so that each is passed on once.
                moved.swap(entry.diagnostics);
            }
            // One image heard from within the limit keeps the whole watch going, however long the
            // others have been quiet.
            if (passTime - lastUpdate <= silenceLimit) silent = false;
            if (bytes > 0) {
                log::impl(6, false, "Processing restore job update", "job_id", id(), "image_id",
                          imageId, "bytes", bytes);
                phases().addBytesProcessed(bytes);
            }
            if (state != proto::job::Job::SUCCEEDED && state != proto::job::Job::FAILED)
                running = true;
            for (auto const& diagnostic : moved) {
                Error e(diagnostic);
                e.details().jobId(id()).imageId(imageId);
                // Kept across passes, so an image that fails later is reported with the first
                // cause it gave. Diagnostics are handled before the failure test below, so one
                // sent along with the failed state is found too.
                if (!firstDiagnostic.count(imageId)) firstDiagnostic.emplace(imageId, proto::Error(e));
                addDiagnostic(e);
            }
            if (state == proto::job::Job::FAILED) {
                if (auto found = firstDiagnostic.find(imageId); found != firstDiagnostic.end())
                    throw Error(found->second);
                Error e(proto::make_error_code(proto::errc::VIRTUAL_DISK_CREATION_FAILED),
                        "Migration of image " + to_string(imageId) + " failed", kError);
                e.details().jobId(id()).imageId(imageId);
                throw e;
            }
        }
        if (!running) {
            log::impl(6, false, "Done monitoring", "job_id", id());
            phases().newPhase(Phases::Cleanup{});
            return {};
        }
        // Tested after the running check, so images that have all succeeded end the watch well
        // even after a long silence.
        if (silent)
            return Error(proto::make_error_code(proto::errc::JOB_TIMEOUT),
                         "You may need to power the VM back on to complete the migration.", kError);
        // The mutex is held only for the wait, which gives it up while sleeping. Each pass reads
        // all entries afresh, so an early wake-up does no harm and a missed one costs at most
        // passWait.
        std::unique_lock lock(mutex);
        seamWait(updated, lock, passWait);
    }
    log::impl(6, false, "Done monitoring", "job_id", id());
    phases().newPhase(Phases::Cleanup{});
    return {};
}

}  // namespace zorv
