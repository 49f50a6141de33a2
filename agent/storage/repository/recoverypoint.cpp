#include "storage/repository/recoverypoint.h"

#include "repository.pb.h"

RecoveryPoint::RecoveryPoint(RecoveryPointInfo const& pointInfo) : info(pointInfo) {}

void RecoveryPoint::setKeys(zorv::secure_string const& metaKey, std::string const& wrappedMetaKey) {
    // The allocator wipes any buffer it gives back, so growing the key leaves no copy behind.
    info.metaKey = metaKey;
    info.wrappedMetaKey = wrappedMetaKey;
}

zorv::proto::repository::RecoveryPoint RecoveryPoint::toMessage() const {
    zorv::proto::repository::RecoveryPoint message;
    *message.mutable_id() = info.id;
    *message.mutable_endpoint_id() = info.endpointId;
    for (auto const& image : images) *message.add_images()->mutable_id() = image;
    *message.mutable_create_time() = info.createTime;
    *message.mutable_attributes() = info.attributes;
    return message;
}
