/*
 * Prepares a seed drive, a storage node that carries a machine's first backup to a cloud
 * destination, and reports its progress as events. Construction resolves the cloud client and
 * machine URL and, for a destination given by server, fetches the wrapping key; only then does it
 * announce the transfer. During the backup the object checks space and supplies image keys and
 * attributes. Finalizing registers the images with the cloud and sets the state that the
 * destructor posts, so it must come after the images are written and before the object goes.
 */
#include "provider/backup/seed.h"

#include <algorithm>
#include <utility>

#include "client/cloud/brannockclient.h"
#include "client/cloud/halvernclient.h"
#include "client/storage/storagecombo.h"
#include "common/crypto/ciphersuite.h"
#include "common/proto/secrets.h"
#include "os/crypto/crypto.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/storage/eventqueue/eventqueue.h"

namespace zorv::seed {

namespace {

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR);
}

// The view borrows the string's memory, so it must not outlive the argument.
std::string_view view(secure_string const& s) { return std::string_view(s.data(), s.size()); }
secure_string secret(std::string const& s) { return secure_string(s.begin(), s.end()); }

// Turns an error result into a thrown Error, for callers whose return type has no room for one.
template <typename T>
T must(ex::expected<T> result) {
    if (!result.has_value()) throw result.error();
    return std::move(result).value();
}

// Throws both when the combo has no node client and when the query itself fails, so a returned
// node is a real answer.
proto::storagenode::Node queryNode(StorageCombo& combo, UUID const& node,
                                   std::optional<UUID> const& endpoint = std::nullopt) {
    auto* client = combo.node();
    if (!client)
        throw Error(proto::make_error_code(proto::errc::STORAGE_NOT_FOUND), "", proto::Error::SEV_ERROR);
    return must(client->Query(node, endpoint));
}

} // namespace

// The transit message travels packed inside the detail of a general CHANGED event. The backup
// precheck passes a null drive id, as it knows the machine but no particular drive.
void postSeedDriveTransitState(UUID const& endpointId, UUID const& seedDriveNodeId,
                               proto::SeedDriveTransitState::State state) {
    proto::SeedDriveTransitState transit;
    *transit.mutable_endpoint_id() = endpointId;
    *transit.mutable_seed_drive_node_id() = seedDriveNodeId;
    transit.set_state(state);
    auto e = event::make(std::chrono::seconds(300), proto::Event::CHANGED, 0, "");
    e.mutable_detail()->PackFrom(transit);
    event::enqueue(e);
}

// A null result means the destination is not a recognised cloud node. Callers differ on it: the
// backup precheck then skips the seed check, while the SeedDrive constructor throws.
std::shared_ptr<cloud::Client> cloudClientFor(StorageCombo& combo,
                                              proto::storage::StorageNode const& description) {
    if (combo.halvern() && description.has_zorv_cloud()) {
        auto const& account = description.zorv_cloud();
        // Both URLs are needed for this form. An account with an api_url but an empty portal_url
        // takes the talq_url form below.
        if (!account.api_url().empty() && !account.portal_url().empty())
            return cloud::HalvernClient::makeClient(account.api_url(), account.portal_url(),
                                                    account.username(), account.password(),
                                                    account.masq_user());
        return cloud::HalvernClient::makeClient(account.talq_url(), account.username(), account.password());
    }
    if (combo.brannock()) {
        // The URL and token come from the node's own answer, not from the description passed in.
        auto const& gcs = combo.queriedNode().gcs();
        // A node tells its credentials only to callers with a verified certificate (or its own
        // agent); masked, the token would only fail at the cloud service, naming nothing.
        if (gcs.api_token() == proto::maskedSecret) {
            Error error(proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED),
                        "The cloud node tells its credentials only over mutual TLS or its agent's own channel.",
                        proto::Error::SEV_ERROR);
            error.details().nodeId(UUID(description.node_id()));
            throw error;
        }
        return cloud::BrannockClient::makeClient(gcs.api_url(), gcs.api_token());
    }
    return nullptr;
}

// If anything here throws, the destructor does not run, so a drive that could not be set up posts
// neither a starting nor a final state.
SeedDrive::SeedDrive(proto::storage::StorageNode const& destination, std::shared_ptr<StorageCombo> drive,
                     UUID const& endpointId, std::string machineName)
    : m_drive(std::move(drive)), m_destination(destination), m_endpointId(endpointId),
      m_machineName(std::move(machineName)) {
    // The id is read through the member because the parameter has already been moved from.
    m_driveNodeId = m_drive->nodeID();
    if (m_destination.has_server()) {
        StorageCombo combo(m_destination);
        m_client = cloudClientFor(combo, m_destination);
        if (!m_client) throw badParameter("Seed destination must be a cloud storage node");
        m_machineUrl = m_client->createMachine(m_endpointId, m_machineName);
        // Only makes sure the set is known at the destination; the answer does not matter.
        (void)combo.SetExists(m_endpointId);
        // The query names the endpoint, and its answer supplies the key that wraps image keys
        // along with the initial cipher suite and compression.
        auto const node = queryNode(combo, UUID(m_destination.node_id()), m_endpointId);
        ImageWrapping wrapping;
        wrapping.cipherSuite = node.encryption().cipher_suite();
        wrapping.compression = node.compression();
        wrapping.wrappingKey = secret(node.encryption().wrapping_key());
        // Set in this branch alone. With a zorv_cloud destination m_wrapping stays empty, and
        // imageWrapping then returns nothing.
        m_wrapping = std::move(wrapping);
        log::impl(6, false, "Wrapping for brannock", "seed_node_id", to_string(m_driveNodeId),
                  "cloud_node_id", to_string(m_destination.node_id()), "endpoint_id",
                  to_string(m_endpointId), "cipher_suite", static_cast<int>(m_wrapping->cipherSuite),
                  "compression", static_cast<int>(m_wrapping->compression));
    } else if (m_destination.has_zorv_cloud()) {
        auto const& account = m_destination.zorv_cloud();
        m_client = cloud::HalvernClient::makeClient(account.talq_url(), account.username(), account.password());
        // A machine URL already in the account is reused; the machine is created only when it is
        // empty.
        m_machineUrl = account.machine_url();
        if (m_machineUrl.empty()) m_machineUrl = m_client->createMachine(m_endpointId, m_machineName);
    } else {
        throw badParameter("Seed destination must be set");
    }
    postSeedDriveTransitState(m_endpointId, m_driveNodeId, proto::SeedDriveTransitState::TRANSFERRING_TO_DRIVE);
}

// Posts whatever state was reached, which is ON_DRIVE once finalize has completed. A
// std::exception is logged rather than let out, since one leaving a destructor would end the
// process.
SeedDrive::~SeedDrive() {
    try {
        postSeedDriveTransitState(m_endpointId, m_driveNodeId, m_transitState);
    } catch (std::exception const& e) {
        log::impl(4, false, "Failed to post the seed drive state", "error", e.what());
    }
    // The key strings wipe themselves as they are released.
}

// Keeps back 2 percent of the node's size, at most 1 GiB, a cap reached at 50 GiB. On a 100 GiB
// node with 5 GiB free, 4 GiB count as available, and a request for exactly 4 GiB passes. The
// error reports the figure after the reserve, not the raw free space.
ex::expected<void> SeedDrive::ensureSpace(std::int64_t bytes) {
    auto const node = queryNode(*m_drive, m_driveNodeId);
    auto const reserve = std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(node.size()) * 0.02),
                                                std::int64_t{1} << 30);
    auto const available = node.free() - reserve;
    if (available >= bytes) return {};
    Error error(proto::make_error_code(proto::errc::INSUFFICIENT_SPACE), "", proto::Error::SEV_ERROR);
    error.details().nodeId(m_driveNodeId);
    error.details()["free_space"] = std::to_string(available);
    error.details()["size"] = std::to_string(bytes);
    return error;
}

// Yields the key for one image: the existing one if the image is already described or can be
// queried, otherwise a fresh one. A null id with no response goes straight to a fresh key. The
// wrapping key itself is not copied into the result.
std::optional<ImageWrapping> SeedDrive::imageWrapping(UUID const& imageId,
                                                      std::optional<proto::storage::QueryResponse> response) {
    if (!m_wrapping) return std::nullopt;
    if (!response && imageId != UUID::null) {
        // An image that cannot be asked about simply gets a key of its own.
        if (auto queried = m_drive->QueryImage(imageId); queried.has_value()) response = std::move(queried).value();
    }
    ImageWrapping out;
    if (response) {
        auto const& encoding = response->encoding();
        // A key that cannot be unwrapped throws. Falling back to a new key here would leave the
        // image's existing data unreadable with it.
        out.imageKey = must(crypt::keyUnwrap(m_wrapping->wrappingKey, encoding.wrapped_image_key()));
        out.wrappedImageKey = encoding.wrapped_image_key();
        // The image's own cipher and compression replace the stored ones, so they also apply to
        // later images that get a new key. The order of calls therefore matters.
        m_wrapping->cipherSuite = encoding.cipher();
        m_wrapping->compression = encoding.compression();
    } else {
        auto suite = encryption::CipherSuite::createCipherSuite(m_wrapping->cipherSuite, 65536);
        out.imageKey = must(suite->generateImageKey());
        // The plain key is for encrypting the image, and the wrapped form can be stored beside it.
        out.wrappedImageKey = must(crypt::keyWrap(m_wrapping->wrappingKey, view(out.imageKey)));
    }
    out.cipherSuite = m_wrapping->cipherSuite;
    out.compression = m_wrapping->compression;
    return out;
}

// Empty values are left out, so their absence means unknown. An attribute of the same name already
// in the map is overwritten.
void SeedDrive::addCloudAttributes(std::map<std::string, std::string>& attributes) const {
    if (!m_machineUrl.empty()) attributes["zorv_cloud_machine_url"] = m_machineUrl;
    if (m_destination.has_zorv_cloud()) {
        auto const& account = m_destination.zorv_cloud();
        if (!account.username().empty()) attributes["zorv_cloud_username"] = account.username();
        if (!account.image_password_hash().empty())
            attributes["zorv_cloud_image_password_hash"] = account.image_password_hash();
    }
}

// The serial is optional: if the drive has no node client or the query fails, the images are
// registered with an empty one.
void SeedDrive::finalize(std::vector<UUID> const& imageIds, UUID const& recoveryPointId, std::int64_t bytes) {
    std::string serial;
    if (auto* client = m_drive->node()) {
        if (auto node = client->Query(m_driveNodeId); node.has_value())
            serial = node.value().backing_media_info().serial();
    }
    for (auto const& image : imageIds)
        m_client->seedImage(m_machineUrl, to_string(image), recoveryPointId, bytes, serial);
    // Reached only after every seedImage call has returned. If one throws, the state stays as it
    // was and the destructor does not report ON_DRIVE on the strength of a partial registration.
    m_transitState = proto::SeedDriveTransitState::ON_DRIVE;
}

} // namespace zorv::seed
