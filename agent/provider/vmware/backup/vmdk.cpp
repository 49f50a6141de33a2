// The VMware backup job's disks: backup type, parent image, changed areas, released areas and
// the image each one is written to.

#include "provider/vmware/backup/job.h"

#include <algorithm>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "client/storage/askagain.h"
#include "client/storage/storagecombo.h"
#include "common/crypto/supportedciphers.h"
#include "common/image/validation.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "provider/backup/seed.h"
#include "provider/jobs/phaselist.h"
#include "provider/vmware/backup/jobhelpers.h"
#include "provider/vmware/vmwaresnapshot.h"

namespace zorv {

namespace vm = proto::vmware;
using Image = proto::job::Backup::Image;
using namespace vmwarebackup;

namespace {

// 32 GiB for each query, so a disk of 100 GiB takes four: three full ones and one of 4 GiB. The
// 64-bit literal is needed, as the shifted value does not fit in 32 bits.
constexpr std::int64_t kAllocatedQueryChunk = std::int64_t{32} << 30;

bool isSet(UUID const& id) { return id != UUID::null; }

}  // namespace

// ---- the disk ----

VMwareBackupJob::VMDK::VMDK(vm::VMDK disk, VMwareBackupJob* owner) : vmdk(std::move(disk)), job(owner) {}

// No parent means FULL. With one, the first 47 characters of both change ids decide: ids that
// differ only after them still give INCREMENTAL, while a shorter id, such as "*", gives
// DIFFERENTIAL.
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

// Tries the points in the order given and stops at the first whose image the storage accepts as
// parent. False leaves parentId as it was, so a disk just built from the snapshot becomes a full
// backup.
bool VMwareBackupJob::VMDK::findParent(std::vector<UUID> const& recoveryPointIds, StorageCombo& storageCombo) {
    for (auto const& pointId : recoveryPointIds) {
        auto point = storageretry::askAgain(storageCombo, job->id(), "query_point",
                                            [&] { return storageCombo.QueryRecoveryPoint(pointId); });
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
            // One invalid image rules out the whole point, even if it belongs to another disk.
            break;
        }
        if (!valid) continue;
        proto::storage::Image const* found = nullptr;
        // The ids are messages, compared by their serialised bytes.
        for (auto const& image : point->point().images())
            if (image.volume_id().SerializeAsString() == vmdk.id().SerializeAsString()) {
                found = &image;
                break;
            }
        if (!found) continue;
        log::impl(7, false, "Found parent", "job_id", to_string(job->id()), "parent", found->ShortDebugString());
        // An agent away is no answer about the parent: asked again, never taken for an image
        // the destination lacks.
        auto parent = storageretry::askAgain(storageCombo, job->id(), "query_parent",
                                             [&] { return storageCombo.queryForParentImage(UUID(found->id())); });
        if (parent.has_value()) {
            storeParentInfo(*parent);
            return true;
        }
        // The severity steers the search: an info moves on silently, a warning is recorded before
        // moving on, and anything else ends the search with an exception.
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
    // The id "*" asks for all allocated areas, which the disk library can list itself; changes
    // since a real id are known to vSphere alone. On NFS the whole disk is returned as one area.
    if (changeId == "*") {
        if (vmdk.datastore().type() == "NFS") return {vddk::Extent{0, vmdk.capacity()}};
        try {
            // A missing connection is thrown as an Error as well, so it also ends in the vSphere
            // query below.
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
    // The capacity is in sectors of 512 bytes: 2048 sectors make 1048576 bytes.
    std::int64_t const size = job->vddkClient->capacity(vmdk.path()) * 512;
    std::vector<vddk::Extent> result;
    for (std::int64_t offset = 0; offset < size;) {
        Interruptible::checkpoint();
        std::int64_t const chunk = std::min(size - offset, kAllocatedQueryChunk);
        log::impl(0, false, "Query allocated blocks (VDDK)", "vmdk", vmdk.path(), "offset", offset, "chunk", chunk,
                  "total", size);
        auto blocks = job->vddkClient->allocatedBlocks(vmdk.path(), offset, chunk);
        result.insert(result.end(), blocks.begin(), blocks.end());
        // Moves on by what was asked, not by what came back, so a chunk without allocated blocks
        // does not stall the loop. An area crossing a chunk border arrives in two touching pieces,
        // which normalised() joins.
        offset += chunk;
    }
    return result;
}

std::vector<vddk::Extent> VMwareBackupJob::VMDK::getExtentsWithVsphere(std::int32_t snapshotId,
                                                                       std::string const& changeId) {
    std::vector<vddk::Extent> result;
    auto it = job->vsphereClient->listExtents(job->source.instanceId, vmdk, changeId, snapshotId, 0);
    // A default-built iterator marks the end of the listing.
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
    // Left unset for a full image, which has no parent.
    if (isSet(parentId)) *request.mutable_parent_id() = parentId;
    *request.mutable_volume_id() = vmdk.id();
    request.set_size(vmdk.capacity());
    *request.mutable_endpoint_id() = machineId;
    auto& map = *request.mutable_attributes()->mutable_attributes();
    for (auto const& [key, value] : attributes) map[key] = value;
    *request.mutable_node_id() = storageCombo.nodeID();
    // The node keeps the run's finished images for its point as long as the run writes.
    *request.mutable_writer_id() = job->writerId;
    request.set_block_size(static_cast<std::int32_t>(kBlockSize));
    encryption::CipherSuite::addSupportedCiphersWithOverride(request, "vmware_backup_cipher_suites",
                                                             "VMware Backup Job supported cipher suites");
    // The id is chosen once: a Create asked again after a lost answer finds the image the first
    // try made (nothing written yet) instead of leaving it behind unclaimed.
    *request.mutable_image_id() = UUID::random();
    long resumeOffset = 0;
    auto started = storageretry::askAgain(storageCombo, job->id(), "create", [&] {
        return storageCombo.StartImage(request, machineName, resumeOffset, backupBytes, wrapping, comparison());
    });
    if (!started.has_value()) throw started.error();
    auto newWriter = std::move(started->first);
    UUID const chosenParent = started->second;
    id = newWriter->imageId();
    // What the storage settled on may differ from what was asked. releasedAreas() rounds to this
    // size, so it belongs after this call.
    blockSize = newWriter->blockSize();
    cipherSuite = newWriter->cipherSuite();

    // The extents were listed against the parent found while scanning. With another one they no
    // longer fit, so parent data, change id, extents and byte counts are all renewed before
    // anything is written.
    if (chosenParent != parentId) {
        log::impl(4, false, "Storage requested different parent", "original_parent_id", to_string(parentId),
                  "new_parent_id", to_string(chosenParent));
        Interruptible::checkpoint();
        if (isSet(chosenParent)) {
            auto queried = storageretry::askAgain(storageCombo, job->id(), "query_parent",
                                                  [&] { return storageCombo.QueryImage(chosenParent); });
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
        // Uses the change id as just settled, so it cannot move up. Sorting and merging also keep
        // the sum below from counting an overlap twice.
        extents = normalised(getExtents(job->snapshot ? job->snapshot->snapshotId : 0, hypervisorChangeId));
        std::int64_t sum = 0;
        for (auto const& e : extents) sum += e.length;
        {
            std::lock_guard lock(job->jobMutex());
            auto& phases = job->phases().phasesLocked();
            // The progress total covers all disks, so only this disk's difference is added: with a
            // total of 500 and this disk going from 100 to 160, it becomes 560. The old
            // backupBytes is needed for that and is overwritten afterwards.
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

// Finds what the parent holds and this image does not read. A differential image reads allocated
// areas only, so a block released since the parent was made would otherwise still show the
// parent's old data.
std::vector<vddk::Extent> VMwareBackupJob::VMDK::releasedAreas(StorageCombo& storageCombo) const {
    if (backupType() != Image::DIFFERENTIAL) return {};
    std::int64_t const capacity = vmdk.capacity();
    std::int64_t const block = blockSize > 0 ? blockSize : kBlockSize;
    // Both round outwards to whole blocks: with 65536, down(70000) is 65536 and up(70000) is
    // 131072. The end is capped at the capacity, which need not be a multiple of the block size.
    auto down = [block](std::int64_t at) { return at / block * block; };
    auto up = [block, capacity](std::int64_t at) { return std::min((at + block - 1) / block * block, capacity); };
    using Areas = boost::icl::interval_set<std::int64_t>;
    using Area = Areas::interval_type;
    Areas areas;
    auto listed = storageretry::askAgain(storageCombo, job->id(), "list_parent_extents",
                                         [&] { return storageCombo.ListExtents(parentId, 0, 0, capacity); });
    if (listed.has_value()) {
        // The parent can be larger than the disk: an area that begins at or past the capacity is
        // left out, since the cap would put its end before its start.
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
    // A block read even in part is taken out whole, or zeros would cover the data just copied. If
    // the parent holds 0 to 196608 and 1000 bytes at 70000 are read, 0 to 65536 and 131072 to
    // 196608 remain.
    for (auto const& e : extents)
        if (e.length > 0 && e.offset < capacity) areas -= Area::right_open(down(e.offset), up(e.offset + e.length));
    std::vector<vddk::Extent> out;
    // The interval set is ordered and joins touching areas, so the result is ascending and free of
    // overlaps without normalised().
    for (auto const& area : areas) out.push_back(vddk::Extent{area.lower(), area.upper() - area.lower()});
    return out;
}

}  // namespace zorv
