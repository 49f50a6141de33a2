// The repository-level records of one repository: recovery points, their references to
// images, recovery chains and locks. The engine reaches them only through this interface.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "os/errors/expected.h"
#include "os/uuid.h"
#include "repository.pb.h"
#include "storage/driver/presets.h"
#include "storage/repository/recoverypoint.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {
// Forward declarations suffice, as the interface uses these types only by reference or through a
// shared pointer.
struct AtRestCredentials;
class CipherUtils;
}  // namespace zorv::encryption

namespace zorv::storage {

// Drivers are owned through shared pointers to their concrete class, hence no virtual
// destructor here.
class RepositoryDriver {
public:
    using Locks = google::protobuf::RepeatedPtrField<proto::repository::RecoveryPointLock>;

    // The CipherUtils returned here is of the type that open() takes.
    virtual ex::expected<std::shared_ptr<encryption::CipherUtils>> provision(
        encryption::AtRestCredentials const& credentials, proto::storageencryption::CipherSuite suite,
        Presets presets) = 0;
    virtual ex::expected<void> open(std::shared_ptr<encryption::CipherUtils> cipherUtils) = 0;
    // Success and answer are separate: testing the expected itself tells only that the query
    // worked, and the bool inside says whether the point exists.
    virtual ex::expected<bool> recoveryPointExists(UUID const& pointId) = 0;
    // RecoveryPoint holds an atomic flag and so cannot be copied, which is why it travels by
    // shared pointer. RecoveryPointInfo is plain data and is passed by reference or returned by
    // value.
    virtual ex::expected<void> createRecoveryPoint(std::shared_ptr<RecoveryPoint> point) = 0;
    virtual ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPointMetadata(UUID const& pointId) = 0;
    virtual ex::expected<std::shared_ptr<RecoveryPoint>> recoveryPoint(UUID const& pointId) = 0;
    virtual ex::expected<std::set<UUID>> recoveryPointRefs(UUID const& imageId) = 0;
    virtual ex::expected<void> addRecoveryPointReference(std::set<UUID> const& images, UUID const& pointId) = 0;
    // Takes a single image, while addRecoveryPointReference() takes a set: undoing an addition of
    // 3 images takes 3 calls.
    virtual ex::expected<void> deleteRecoveryPointReference(UUID const& imageId, UUID const& pointId) = 0;
    // The chain comes first and the point second. Both are UUIDs, so swapped arguments still
    // compile.
    virtual ex::expected<void> deleteRecoveryPointFromChain(UUID const& chainId, UUID const& pointId) = 0;
    virtual ex::expected<void> deleteRecoveryPoint(UUID const& pointId) = 0;
    virtual ex::expected<UUID> createRecoveryPointLock(UUID const& pointId, UUID const& lockId) = 0;
    virtual ex::expected<void> removeRecoveryPointLock(UUID const& pointId, UUID const& lockId) = 0;
    virtual ex::expected<Locks> recoveryPointLocks(UUID const& pointId) = 0;
    virtual ex::expected<bool> recoveryChainExists(UUID const& chainId) = 0;
    virtual ex::expected<void> createRecoveryChain(UUID const& chainId) = 0;
    virtual ex::expected<void> continueRecoveryChain(UUID const& chainId, UUID const& pointId) = 0;
    virtual ex::expected<void> recoveryChain(UUID const& chainId, std::function<void(UUID const&)> visit) = 0;
    virtual ex::expected<std::vector<UUID>> allRecoveryChains() = 0;
    // The result carries the metadata key in clear beside its wrapped form, so it must be handled
    // as a secret.
    virtual ex::expected<RecoveryPointInfo> recoveryPointInfo(UUID const& pointId) const = 0;
    virtual ex::expected<void> saveRecoveryPoint(RecoveryPointInfo const& info) const = 0;

protected:
    // Protected, so deleting through a RepositoryDriver pointer does not compile. A shared pointer
    // converted from one to the concrete class still destroys the object correctly.
    ~RepositoryDriver() = default;
};

}  // namespace zorv::storage
