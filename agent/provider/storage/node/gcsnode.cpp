/*
 * Finds, opens and shares one repository per machine bucket. An id of a set, image or recovery
 * point goes through machineURL, which answers from the cache or asks the service, and backend
 * then turns that URL into an open Backend that later callers share. Provisioning and the
 * credential methods take another path: they work on the customer bucket that fileSystem opens.
 * m_cacheMutex guards the id cache, while m_backendsMutex guards the open backends and the table
 * of per-machine opening locks, and is not held while a bucket is being opened.
 */
#include "provider/storage/node/gcsnode.h"

#include <limits>

#include "client/cloud/client.h"
#include "client/cloud/downscopedcredentials.h"
#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "provider/storage/node/remoteseam.h"
#include "repository.pb.h"
#include "storage/backend/backend.h"
#include "storage/driver/header.h"
#include "storage/engine/image.h"
#include "storage/repository/driverfactory.h"
#include "storage/repository/recoverypoint.h"

using zorv::Error;
using zorv::UUID;
using zorv::cloud::BrannockClient;
using zorv::ex::expected;

namespace {

bool isCode(Error const& error, zorv::proto::errc code) {
    return error.code() == zorv::proto::make_error_code(code);
}

// The error text for an unknown id, and the detail key under which machineURL files that id.
struct LookupText {
    char const* message;
    char const* key;
};

// What a lookup by each kind of id reports when the service does not know the id.
std::optional<LookupText> notFoundText(BrannockClient::IDType type) {
    // A type outside these three yields no text, and machineURL then passes the service's own
    // error on.
    switch (type) {
        case BrannockClient::MachineID: return LookupText{"Machine not found (by set ID)", "set_id"};
        case BrannockClient::ImageID: return LookupText{"Machine not found (by image ID)", "image_id"};
        case BrannockClient::RecoveryPointID:
            return LookupText{"Machine not found (by recovery point ID)", "recovery_point_id"};
    }
    return std::nullopt;
}

// Only the scope is filled in; backend adds a password to one copy and a public key to another
// before using them as key slots.
zorv::encryption::AtRestCredentials metaCredentials() {
    zorv::encryption::AtRestCredentials credentials;
    credentials.scope = zorv::encryption::AtRestCredentials::Scope::Meta;
    return credentials;
}

}  // namespace

GoogleCloudStorageNode::GoogleCloudStorageNode(StorageProvider& provider, Node const& message)
    : StorageNode(provider, NodeType::GCS, message),
      m_machineCache(std::make_unique<std::map<UUID, std::string>>()),
      m_client(BrannockClient::makeClient(message.gcs().api_url(), message.gcs().api_token())) {
    // Has to be set through the field, because this class overrides setCompression to do nothing.
    setCompressionField(zorv::proto::storageencoding::COMPRESS_ON);
    update(message);
}

GoogleCloudStorageNode::~GoogleCloudStorageNode() {
    // client() hands out shared pointers, so this drops only the node's own reference; a holder
    // elsewhere keeps the client alive.
    m_client.reset();
    {
        std::lock_guard lock(m_cacheMutex);
        m_machineCache.reset();
    }
    std::lock_guard lock(m_backendsMutex);
    m_backends.clear();
}

// The client keeps the API URL and token it was built with: a change takes a new node.
void GoogleCloudStorageNode::update(Node const& message) {
    // provision takes the same lock, so the storage path does not change in the middle of a
    // provisioning run.
    auto operation = operationLock();
    setStoragePath(message.target());
}

// Must agree with update: a field may be accepted here only if update really applies it.
bool GoogleCloudStorageNode::updateTakes(std::string const& field) const { return field == "target"; }

StorageNode::Node GoogleCloudStorageNode::toMessage() const {
    auto message = StorageNode::toMessage();
    // A recorded error is looked at before the provisioned flag, so a node that has both is
    // reported as ERRORED. The compression is filled in only for a provisioned node.
    if (auto error = lastError()) {
        message.set_state(Node::ERRORED);
        *message.mutable_error() = static_cast<zorv::proto::Error>(*error);
    } else if (provisioned()) {
        message.set_state(Node::PROVISIONED);
        message.set_compression(compression());
    } else {
        message.set_state(Node::PROVISIONING);
    }
    auto* gcs = message.mutable_gcs();
    if (m_client) {
        gcs->set_api_url(m_client->url());
        auto token = m_client->token();
        gcs->set_api_token(std::string(token.begin(), token.end()));
    }
    return message;
}

// --- machines and their backends

expected<std::string> GoogleCloudStorageNode::machineURL(UUID const& id, BrannockClient::IDType type) {
    // Keeping the lock during the request means that two threads asking for the same new id send
    // one request: the second finds the first one's answer. The price is that lookups of other ids
    // wait too.
    std::lock_guard lock(m_cacheMutex);
    // The cache is keyed by the id alone; the type matters only when the service has to be asked.
    if (auto found = m_machineCache->find(id); found != m_machineCache->end()) return found->second;
    auto url = m_client->machineURL(id, type);
    // Only successes are cached, so an id that the service does not know yet is asked for again
    // next time.
    if (url) {
        (*m_machineCache)[id] = *url;
        return *url;
    }
    auto text = notFoundText(type);
    // An HTTP 404 becomes OBJECT_NOT_FOUND, the code that listRecoveryPointIDs tests for. An
    // unknown image id, for example, gives "Machine not found (by image ID)" with the id under
    // "image_id". Other failures go back unchanged.
    if (text && url.error().code() == zorv::http::make_error_code(zorv::http::errc(404))) {
        Error error(zorv::proto::make_error_code(zorv::proto::errc::OBJECT_NOT_FOUND), text->message);
        error.details()[text->key] = zorv::to_string(id);
        return error;
    }
    return url.error();
}

// Replaces an entry that the id already has.
void GoogleCloudStorageNode::addMachineToCache(UUID const& id, std::string const& machineURL) {
    std::lock_guard lock(m_cacheMutex);
    (*m_machineCache)[id] = machineURL;
}

expected<StorageNode::BackendPtr> GoogleCloudStorageNode::backend(std::string const& machineURL) {
    // Returns the open backend or null. An entry that holds a null pointer is erased and counts as
    // not opened. The lock is released on return, so the calls below can take it again.
    auto stored = [&]() -> BackendPtr {
        std::lock_guard lock(m_backendsMutex);
        if (auto found = m_backends.find(machineURL); found != m_backends.end()) {
            if (found->second) return found->second;
            m_backends.erase(found);
        }
        return nullptr;
    };
    if (auto found = stored()) return found;
    // Two first openings of one machine would both create its repository, and the one whose
    // header lands second fails: the later ones wait for the first and take what it stored.
    std::shared_ptr<std::mutex> opening;
    {
        std::lock_guard lock(m_backendsMutex);
        // Each URL has its own mutex, so different machines can open at the same time. It is held
        // by shared pointer, and the local copy keeps it alive once m_backendsMutex is released.
        auto& slot = m_openings[machineURL];
        if (!slot) slot = std::make_shared<std::mutex>();
        opening = slot;
    }
    std::lock_guard openingLock(*opening);
    // The second look is what makes waiting useful: if threads A and B both miss above and A gets
    // the opening lock, B finds A's backend here. If A failed, nothing was stored and B makes its
    // own attempt.
    if (auto found = stored()) return found;
    auto info = m_client->bucketInfo(machineURL);
    zorv::log::impl(6, false, "Provisioning brannock", "machine_bucket", info.name, "customer_bucket",
                    info.customerBucketName);
    auto bucketCredentials = m_client->credentials(machineURL);
    auto bucket = zorv::provider::remoteseam::openGoogleBucket(info.name, bucketCredentials);
    // The cache size is passed as a function that reads the configuration when called, not as a
    // number fixed at this point.
    auto created = std::make_shared<zorv::storage::Backend>(
        [] { return static_cast<int>(zorv::StartupConfig::instance()->gcsMaxCacheSize); }, bucket, "/",
        info.customerBucketName);
    // The repository must be provisioned before key slots are added to it. A failure here or below
    // returns before m_backends is touched, so the next call starts afresh.
    if (auto provisioned = created->provision(*this); !provisioned) return provisioned.error();

    auto const nodeCredentials = credentials();
    // A repository opened before already has these slots, so DUPLICATE_CREDS counts as success;
    // any other error ends the opening.
    auto addSlot = [&](zorv::encryption::AtRestCredentials const& slot, std::string const& label) -> expected<void> {
        auto added = created->addCreds(nodeCredentials, slot, label);
        if (!added && !isCode(added.error(), zorv::proto::errc::DUPLICATE_CREDS)) return added.error();
        return {};
    };
    // A bucket without a retention key simply gets no slot for one.
    if (!info.retentionKey.empty()) {
        auto retention = metaCredentials();
        retention.password = info.retentionKey;
        if (auto added = addSlot(retention, ""); !added) return added.error();
    }
    auto seed = metaCredentials();
    auto const key = zorv::cloud::publicKey();
    seed.publicKey = zorv::secure_string(key.begin(), key.end());
    if (auto added = addSlot(seed, zorv::cloud::kSyncServiceKeyLabel); !added) return added.error();

    // The backend is published only now, with its key slots in place, so no other caller can get
    // it from the map half set up.
    std::lock_guard lock(m_backendsMutex);
    auto& entry = m_backends[machineURL];
    // Another thread may have opened the same bucket meanwhile: the first one stored wins.
    if (!entry) entry = created;
    return entry;
}

// As in the two lookups below, a failed id lookup returns its error unchanged, before any bucket
// is opened. Callers can therefore still tell OBJECT_NOT_FOUND from other failures.
expected<StorageNode::BackendPtr> GoogleCloudStorageNode::backendByRecoveryPoint(UUID const& id) {
    auto url = machineURL(id, BrannockClient::RecoveryPointID);
    if (!url) return url.error();
    return backend(*url);
}

expected<StorageNode::BackendPtr> GoogleCloudStorageNode::backendByImage(UUID const& id) {
    auto url = machineURL(id, BrannockClient::ImageID);
    if (!url) return url.error();
    return backend(*url);
}

expected<StorageNode::BackendPtr> GoogleCloudStorageNode::backendBySet(UUID const& id) {
    auto url = machineURL(id, BrannockClient::MachineID);
    if (!url) return url.error();
    return backend(*url);
}

expected<std::vector<StorageNode::BackendPtr>> GoogleCloudStorageNode::activeBackends() {
    std::vector<BackendPtr> open;
    std::lock_guard lock(m_backendsMutex);
    // Erasing invalidates the current iterator, so the loop goes on from the one that erase
    // returns. The result holds shared pointers, which stay valid after the lock is released and
    // after resetBackends.
    for (auto it = m_backends.begin(); it != m_backends.end();) {
        if (it->second) {
            open.push_back(it->second);
            ++it;
        } else {
            it = m_backends.erase(it);
        }
    }
    return open;
}

// Whatever the client throws is turned into a returned error.
expected<std::vector<UUID>> GoogleCloudStorageNode::allSets() {
    try {
        return m_client->machineIDs();
    } catch (...) {
        return zorv::lippincott();
    }
}

// Drops the node's references only: a caller that still holds a backend keeps it. The id cache
// stays, so the next use reopens the bucket without asking for the machine URL again.
void GoogleCloudStorageNode::resetBackends() {
    std::lock_guard lock(m_backendsMutex);
    m_backends.clear();
}

// Buckets have no size worth reporting: everything is available.
expected<zorv::storage::DiskUsage> GoogleCloudStorageNode::diskUsage() const {
    // The total is 0 beside the largest 64-bit available value, so used space cannot be worked out
    // as total minus available.
    zorv::storage::DiskUsage usage{};
    usage.available = std::numeric_limits<std::int64_t>::max();
    usage.total = 0;
    return usage;
}

// Succeeds with the null id, as repositories here are opened per machine by backend, not one for
// the node.
expected<UUID> GoogleCloudStorageNode::instantiateFileBackend() { return UUID::null; }

bool GoogleCloudStorageNode::provisioned() const { return m_client && m_provisioned.load(); }

// Searches only the backends that are open now; it opens no bucket and asks the service nothing.
bool GoogleCloudStorageNode::backendIDExists(UUID const& id) const {
    std::lock_guard lock(m_backendsMutex);
    for (auto const& [url, backend] : m_backends)
        if (backend && backend->backendID() == id) return true;
    return false;
}

expected<void> GoogleCloudStorageNode::listRecoveryPointIDs(UUID const& setId, RecoveryPointCallback const& callback) {
    auto setBackend = backendBySet(setId);
    if (!setBackend) {
        // A set that the service does not know is an empty list, not a failure: the callback is
        // not called and the result is success.
        if (isCode(setBackend.error(), zorv::proto::errc::OBJECT_NOT_FOUND)) return {};
        return setBackend.error();
    }
    // Answered from the cache, which backendBySet has just filled for the same id.
    auto url = machineURL(setId, BrannockClient::MachineID);
    if (!url) {
        if (isCode(url.error(), zorv::proto::errc::OBJECT_NOT_FOUND)) return {};
        return url.error();
    }
    // The service's list, not the repository's: what the cloud knows of the machine.
    for (auto const& point : m_client->recoveryPointIDs(*url)) {
        // Each call gets its own copy of the pointer, so nothing a callback does to it changes
        // setBackend for the next point.
        BackendPtr copy = *setBackend;
        callback(copy, point);
    }
    return {};
}

// --- the customer bucket

expected<vfs::FileSystem> GoogleCloudStorageNode::fileSystem() {
    auto info = m_client->customerBucketInfo();
    return zorv::provider::remoteseam::openGoogleBucket(info.name, m_client->credentials(""));
}

// Opens the bucket and its drivers anew for each operation. The drivers are destroyed when this
// returns, so an operation must not keep the reference it is given.
template <typename Operation>
expected<void> GoogleCloudStorageNode::onCustomerRepository(Operation&& operation) {
    auto bucket = fileSystem();
    if (!bucket) return bucket.error();
    auto drivers = zorv::storage::makeFileDrivers(*bucket, "/", "");
    return operation(*drivers.first);
}

expected<void> GoogleCloudStorageNode::changeCreds(zorv::encryption::AtRestCredentials const& oldCreds,
                                                   zorv::encryption::AtRestCredentials const& newCreds) {
    auto changed = onCustomerRepository(
        [&](zorv::storage::FileStorageDriverBase& driver) { return driver.changeCreds(oldCreds, newCreds); });
    // A successful change marks the node as provisioned without a run of provision; a failed one
    // leaves the flag as it was. The other credential methods do not touch it.
    if (changed) m_provisioned = true;
    return changed;
}

expected<void> GoogleCloudStorageNode::addCreds(zorv::encryption::AtRestCredentials const& existing,
                                                zorv::encryption::AtRestCredentials const& added) {
    return onCustomerRepository(
        [&](zorv::storage::FileStorageDriverBase& driver) { return driver.addCreds(existing, added, ""); });
}

expected<void> GoogleCloudStorageNode::deleteCreds(zorv::encryption::AtRestCredentials const& creds) {
    return onCustomerRepository(
        [&](zorv::storage::FileStorageDriverBase& driver) { return driver.deleteCreds(creds); });
}

expected<void> GoogleCloudStorageNode::testCreds(zorv::encryption::AtRestCredentials const& creds) {
    return onCustomerRepository([&](zorv::storage::FileStorageDriverBase& driver) { return driver.testCreds(creds); });
}

// Checks that the customer bucket's repository, where there is one, opens with this node's
// credentials; an empty bucket is fine and stays empty.
expected<void> GoogleCloudStorageNode::provision(RemoteMountStrategy) {
    auto operation = operationLock();
    // Both are reset first, so a failure at any later step leaves the node unprovisioned. The old
    // error has to go as well, since toMessage would report it ahead of a new success.
    m_provisioned = false;
    clearLastError();
    try {
        // value() throws on failure, so that one catch block handles errors from every step.
        auto bucket = fileSystem().value();
        // Without a header there is nothing to test the credentials against, and the node counts
        // as provisioned.
        if (auto header = zorv::storage::probeHeader(bucket, "/")) {
            auto opened = zorv::storage::openHeader(header->header, credentials());
            if (!opened) throw opened.error();
        }
        m_provisioned = true;
        return {};
    } catch (...) {
        auto error = zorv::lippincott(zorv::NoPost{}, "Failed to provision GCS", details());
        // An Error keeps only its own details through the conversion: name the node too.
        error.details() += details();
        setError(error);
        return error;
    }
}

// --- set inspection

expected<void> GoogleCloudStorageNode::inspectSet(UUID const& setId, bool fixProblems) {
    try {
        auto setBackend = backendBySet(setId).value();
        auto const chains = setBackend->allRecoveryChains().value();
        auto const nodeId = zorv::to_string(id());
        auto const set = zorv::to_string(setId);
        for (auto const& chainId : chains) {
            auto const chain = zorv::to_string(chainId);
            auto points = setBackend->recoveryChain(chainId);
            // A chain that cannot be read is logged and skipped, as is a single point below, so
            // one damaged item does not stop the inspection of the rest.
            if (!points) {
                points.error().log("");
                continue;
            }
            for (auto const& pointId : *points) {
                auto point = setBackend->recoveryPoint(pointId);
                if (!point) {
                    point.error().log("");
                    continue;
                }
                auto const pointText = zorv::to_string(pointId);
                bool missing = false;
                // Asks the client directly instead of the node's machineURL, whose cache could
                // answer for a record that the service no longer has.
                if (m_client->machineURL(pointId, BrannockClient::RecoveryPointID)) {
                    zorv::log::impl(6, false, "Found brannock recovery point", "recovery_point_id", pointText,
                                    "set_id", set, "chain_id", chain, "node_id", nodeId);
                } else {
                    zorv::log::impl(3, true, "Brannock missing recovery point", "recovery_point_id", pointText,
                                    "set_id", set, "chain_id", chain, "node_id", nodeId);
                    missing = true;
                }
                // Images are checked even when their recovery point is already known to be
                // missing, so the log names each missing record.
                for (auto const& imageId : (*point)->images) {
                    auto const imageText = zorv::to_string(imageId);
                    if (m_client->machineURL(imageId, BrannockClient::ImageID)) {
                        zorv::log::impl(6, false, "Found brannock image", "image_id", imageText, "recovery_point_id",
                                        pointText, "set_id", set, "chain_id", chain, "node_id", nodeId);
                    } else {
                        zorv::log::impl(3, true, "Brannock missing image", "image_id", imageText,
                                        "recovery_point_id", pointText, "set_id", set, "chain_id", chain, "node_id",
                                        nodeId);
                        missing = true;
                    }
                }
                if (!missing && !fixProblems) continue;
                // The try block covers one point: if an image cannot be read or the service
                // refuses the record, the loop goes on with the next point and the method can
                // still return success.
                try {
                    // The images in the point's message are replaced by the full messages of the
                    // same ids, read from the repository, before the record is sent.
                    auto message = (*point)->toMessage();
                    for (auto& image : *message.mutable_images())
                        image = setBackend->image(UUID(image.id())).value()->toMessage();
                    m_client->createRecoveryPoint(message);
                } catch (...) {
                    zorv::lippincott();
                }
            }
        }
        return {};
    } catch (...) {
        return zorv::lippincott();
    }
}
