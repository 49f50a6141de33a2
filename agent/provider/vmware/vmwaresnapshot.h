#pragma once

// One vSphere snapshot of a virtual machine, owned by one job: constructing it takes the
// snapshot (quiesced first, crash-consistent when the guest cannot be quiesced), destroying it
// deletes it. While it lives it holds what vSphere reported: ids, the disks as of the snapshot
// with the paths they had before it, the configuration text and some settings. Include only
// where gRPC is used.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/errors/details.h"
#include "os/errors/error.h"
#include "os/uuid.h"
#include "vmware.pb.h"

class VMwareClient;

namespace zorv {

class VMwareSnapshot {
public:
    using Warning = std::function<void(proto::Error const&)>;
    enum class SnapshotOutcome { Created = 0, Canceled = 1, NotQuiesced = 2 };

    // Throws what the vSphere calls throw; no deletion is attempted then.
    VMwareSnapshot(std::shared_ptr<VMwareClient> client, UUID const& instanceId, UUID const& jobId,
                   std::string name, Warning onWarning);
    // Deletes the snapshot (unless creation was canceled); a failure is a warning only.
    ~VMwareSnapshot();
    VMwareSnapshot(VMwareSnapshot const&) = delete;
    VMwareSnapshot& operator=(VMwareSnapshot const&) = delete;

    void createSnapshot();
    SnapshotOutcome trySnapshot(bool quiesce);
    Details details() const;
    void deleteSnapFailed(Error error, std::string const& message) const;

    std::string name;
    std::string moid;
    std::int32_t snapshotId = 0;
    UUID instanceId;
    google::protobuf::RepeatedPtrField<proto::vmware::VMDK> vmdks;
    std::int32_t cpuCount = 0;
    std::int64_t memory = 0;
    std::int64_t reservedMemory = 0;
    std::int32_t nicCount = 0;
    std::string vmx;
    std::string bootType;
    std::string consistency = "unknown";
    std::shared_ptr<VMwareClient> client;
    bool canceled = false;
    UUID jobId;
    Warning onWarning;
};

// Pairs the snapshot's disks with the machine's by device key: each match is a copy of the
// snapshot disk whose original_path is the machine disk's path. A snapshot disk without a match
// is left out and reported to unmatched (its path), so that no disk drops out unnoticed.
google::protobuf::RepeatedPtrField<proto::vmware::VMDK> mergeVMDKList(
    google::protobuf::RepeatedPtrField<proto::vmware::VMDK> snapshotDisks,
    google::protobuf::RepeatedPtrField<proto::vmware::VMDK> vmDisks,
    std::function<void(std::string const& path)> const& unmatched = {});

}  // namespace zorv
