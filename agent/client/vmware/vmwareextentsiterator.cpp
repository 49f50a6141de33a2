#include "client/vmware/vmwareextentsiterator.h"

#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"

namespace vm = zorv::proto::vmware;

VMwareExtentsIterator::VMwareExtentsIterator(vm::VSphere::StubInterface& stub,
                                             vm::Profile const& profile, zorv::UUID const& vmId,
                                             vm::VMDK const& vmdk, std::string const& changeId,
                                             int snapshotId, std::int64_t startingOffset) {
    vm::ListExtentsRequest request;
    *request.mutable_profile() = profile;
    *request.mutable_vm()->mutable_instance_id() = vmId;
    *request.mutable_vmdk() = vmdk;
    request.set_starting_offset(startingOffset);
    request.set_change_id(changeId);
    if (snapshotId != 0) request.set_snapshot_id(snapshotId);

    context = std::make_unique<grpc::ClientContext>();
    reader = stub.ListExtents(context.get(), request);
    readBatch();
}

VMwareExtentsIterator& VMwareExtentsIterator::operator=(VMwareExtentsIterator&& other) noexcept {
    if (this != &other) {
        abandon();
        context = std::move(other.context);
        reader = std::move(other.reader);
        batch = std::move(other.batch);
        position = std::move(other.position);
    }
    return *this;
}

VMwareExtentsIterator::~VMwareExtentsIterator() { abandon(); }

void VMwareExtentsIterator::abandon() noexcept {
    if (!context) return;
    try {
        context->TryCancel();
        grpc::Status status = reader->Finish();
        // Our own cancel ends the call as CANCELLED; that is the drop, not a failure.
        if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
            auto const& message = status.error_message();
            zorv::log::impl(3, true, "Failed to finish extents listing.", "status", message);
        }
    } catch (...) {
        zorv::lippincott("Failed to finish extents listing.");
    }
    reader.reset();
    context.reset();
    batch.reset();
    position.reset();
}

void VMwareExtentsIterator::readBatch() {
    vm::ListExtentsResponse message;
    while (reader->Read(&message)) {
        if (message.extents_size() == 0) continue;
        batch = std::make_unique<Batch>(std::move(*message.mutable_extents()));
        position = std::make_unique<int>(0);
        return;
    }
    grpc::Status status = reader->Finish();
    auto finished = std::move(context);
    reader.reset();
    batch.reset();
    position.reset();
    if (!status.ok()) throw zorv::Error(status, *finished);
}

zorv::proto::Extent const& VMwareExtentsIterator::dereference() const {
    return batch->Get(*position);
}

void VMwareExtentsIterator::increment() {
    if (!position) return;
    if (++*position < batch->size()) return;
    readBatch();
}

bool VMwareExtentsIterator::equal(VMwareExtentsIterator const& other) const {
    if (!context || !other.context) return !context && !other.context;
    return batch.get() == other.batch.get() && *position == *other.position;
}
