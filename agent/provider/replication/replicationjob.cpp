#include "provider/replication/replicationjob.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gsl/span>
#include <openssl/crypto.h>

#include "client/grpc/grpcclient.h"
#include "client/repository/repositoryclient.h"
#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/askagain.h"
#include "client/storage/storagecombo.h"
#include "common/config/config.h"
#include "common/recoverypointlock.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "provider/jobs/phaselist.h"
#include "provider/backup/seed.h"
#include "retention.grpc.pb.h"
#include "storage/backend/scanner.h"

namespace pb = zorv::proto;

namespace {

using zorv::Error;
using zorv::UUID;

UUID uuidOf(pb::UUID const& message, bool has) { return has ? UUID(message) : UUID::null; }

using zorv::storageretry::hasCode;

// A query whose answer keeps no image key in the clear outside wiping memory: the one caller
// that needs it (sourceWrap) copies it into its wrapping first.
zorv::ex::expected<pb::storage::QueryResponse> queryImage(StorageCombo& combo, UUID const& image,
                                                          zorv::secure_string* key = nullptr) {
    auto answer = combo.QueryImage(image);
    if (answer && answer->has_encoding()) {
        auto& clear = *answer->mutable_encoding()->mutable_unwrapped_image_key();
        if (key) key->assign(clear.begin(), clear.end());
        if (!clear.empty()) OPENSSL_cleanse(clear.data(), clear.size());
        answer->mutable_encoding()->clear_unwrapped_image_key();
    }
    return answer;
}

Error info(pb::errc code) { return Error(pb::make_error_code(code), "", pb::Error::SEV_INFO); }

// A refusal that another writer of the same destination image causes (another runner of this
// replication, or this job's own earlier stream that the node still held): that writer's Create
// resumed the image under this one's stream, or it finished the image first, or both wrote and
// this one fell below what the other had stored. A refusal of another set's or volume's image
// is none: it names them.
bool byAnotherWriter(Error const& e) {
    // This job's own refusal of bytes that are not the source's.
    if (e.details().has("compared_bytes")) return false;
    if (hasCode(e, pb::errc::EXISTS)) return true;
    if (hasCode(e, pb::errc::IMAGE_NOT_WRITABLE)) return !e.details().has("endpoint_id");
    if (hasCode(e, pb::errc::BAD_PARAMETER)) return e.details().has("resume_offset");
    return false;
}

// The image the destination holds finished under the id is the source's: what the job would
// have written (the same size and volume). Anything else is refused, naming both.
void expectSameImage(pb::storage::Image const& source, pb::storage::Image const& there, UUID const& job) {
    UUID const sourceVolume = uuidOf(source.volume_id(), source.has_volume_id());
    UUID const volume = uuidOf(there.volume_id(), there.has_volume_id());
    if (there.size() == source.size() && volume == sourceVolume) return;
    Error error(pb::make_error_code(pb::errc::EXISTS),
                "The destination holds another finished image under this image's id.", pb::Error::SEV_ERROR);
    error.details().imageId(UUID(source.id())).jobId(job).size(there.size());
    error.details()["expected_size"] = std::to_string(source.size());
    error.details()["volume_id"] = to_string(volume);
    error.details()["expected_volume_id"] = to_string(sourceVolume);
    throw error;
}

// The comparison of a destination image with the source's goes a window at a time: what a
// window of bytes holds on both sides stays well below a writer's memory.
constexpr std::int64_t kCompareWindow = 16 << 20;

// The keys in the clear of one comparison's stored blocks, each by a number of its own: a
// block's description names its key by that number and keeps no key outside wiping memory.
class KeyTable {
public:
    std::size_t indexOf(std::string& key) {
        std::size_t i = 0;
        for (; i < m_keys.size(); ++i)
            if (m_keys[i].size() == key.size() && CRYPTO_memcmp(m_keys[i].data(), key.data(), key.size()) == 0) break;
        if (i == m_keys.size()) m_keys.emplace_back(key.begin(), key.end());
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
        key.clear();
        return i;
    }

private:
    std::vector<zorv::secure_string> m_keys;
};

// A stored block as a comparison sees it: two blocks of the same bytes stored alike (the same
// suite, compression and image key) have the same description, and blocks of other bytes
// others, for the hash is the suite's tag or digest of what it stores. Empty where the block
// says nothing of its bytes (no hash, or damaged): those are compared by the bytes.
std::string describeBlock(pb::storage::Block& block, KeyTable& keys) {
    if (block.has_zero()) return "zero";
    if (block.has_trim()) return "trim";
    if (!block.has_data()) return "hole";
    auto& data = *block.mutable_data();
    auto& encoding = *data.mutable_encoding();
    std::size_t const key = keys.indexOf(*encoding.mutable_unwrapped_image_key());
    if (data.hash().empty() || data.corrupt()) return {};
    return "data " + std::to_string(encoding.cipher()) + " " + std::to_string(encoding.compression()) + " " +
           std::to_string(key) + " " + data.hash();
}

// Sleeps, the job's cancel checked about every 50 ms.
void pause(std::chrono::milliseconds delay) {
    auto const until = std::chrono::steady_clock::now() + delay;
    for (;;) {
        zorv::Interruptible::checkpoint();
        auto const now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

// How often a job that lost its image to another writer looks at the image, and how long the
// image may stand still (neither grown nor finished) before that writer counts as gone and the
// job resumes the image itself. A live writer stores something within seconds; one that went
// away mid-retry and comes back finds the image resumed and waits in turn.
constexpr std::chrono::milliseconds kOtherWriterPoll{250};
constexpr std::chrono::seconds kOtherWriterStill{10};

// The source agent's Retention service, asked to start a run after a point reached the cloud.
class RetentionStartClient : public pb::GRPCClient<pb::retention::Retention> {
public:
    using GRPCClient::GRPCClient;
    zorv::ex::expected<pb::job::Job> start(pb::retention::StartRequest const& request) {
        auto answer = clientCall(&pb::retention::Retention::Stub::Start, "start", std::chrono::seconds(60), request);
        if (!answer) return answer.error();
        return answer->job();
    }
};

} // namespace

ReplicationJob::ReplicationJob(pb::replication::StartRequest const& request, pb::repository::RecoveryPoint const& point,
                               pb::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_request(request), m_point(point) {
    m_sourceCombo = std::make_shared<StorageCombo>(m_request.source());
    m_pointLock = std::make_unique<RecoveryPointLock>(m_sourceCombo, recoveryPointID());
}

ReplicationJob::~ReplicationJob() {
    {
        std::lock_guard lock(mutex);
        m_currentReader.reset();
    }
    // Unlocks the source point of a job that never ran.
    m_pointLock.reset();
}

UUID ReplicationJob::endpointID() const { return uuidOf(m_request.endpoint_id(), m_request.has_endpoint_id()); }
UUID ReplicationJob::sourceID() const { return uuidOf(m_request.source().node_id(), m_request.source().has_node_id()); }
UUID ReplicationJob::destinationID() const {
    return uuidOf(m_request.destination().node_id(), m_request.destination().has_node_id());
}
UUID ReplicationJob::recoveryPointID() const { return uuidOf(m_point.id(), m_point.has_id()); }
bool ReplicationJob::isSeed() const { return m_request.has_seed_destination(); }

bool replicationJobBefore(google::protobuf::Timestamp const& a, UUID const& aId, google::protobuf::Timestamp const& b,
                          UUID const& bId) {
    if (a.seconds() != b.seconds()) return a.seconds() < b.seconds();
    if (a.nanos() != b.nanos()) return a.nanos() < b.nanos();
    auto const& x = aId.bytes();
    auto const& y = bId.bytes();
    for (std::size_t i = 0; i < x.size(); ++i) {
        auto const l = static_cast<unsigned char>(x[i]);
        auto const r = static_cast<unsigned char>(y[i]);
        if (l != r) return l < r;
    }
    return false;
}

bool ReplicationJob::operator<(ReplicationJob const& other) const {
    return replicationJobBefore(m_point.create_time(), id(), other.m_point.create_time(), other.id());
}

void ReplicationJob::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex);
    m_updateCallback = callback;
    // Copy-phase progress reaches the stream too, and is most of what a long copy publishes: a
    // stream gone by then cancels the job as any other publication does. The hook runs under
    // the job mutex.
    if (callback)
        phaseList->setJobUpdateHookLocked([this, callback](pb::job::Job const& message) {
            if (!callback(message)) streamGoneLocked();
        });
    else
        phaseList->setJobUpdateHookLocked({});
}

void ReplicationJob::streamGoneLocked() {
    if (!isRunningLocked() || currentState == CANCELING) return;
    zorv::log::impl(4, false, "Replicate stream closed; cancelling the job", "job_id", id());
    currentState = CANCELING;
    interruptible->interrupt();
    if (m_currentReader) m_currentReader->cancel();
    if (m_currentWriter) m_currentWriter->cancel();
    addDiagnosticLocked(Error(pb::make_error_code(pb::errc::JOB_CANCELING), "", pb::Error::SEV_INFO));
}

void ReplicationJob::installReader(std::unique_ptr<StreamReader> reader) {
    std::unique_ptr<StreamReader> previous;
    {
        std::lock_guard lock(mutex);
        previous = std::move(m_currentReader);
        m_currentReader = std::move(reader);
        if (m_currentReader && (currentState == CANCELING || currentState == CANCELED)) m_currentReader->cancel();
    }
}

void ReplicationJob::installWriter(StreamWriter* writer) {
    std::lock_guard lock(mutex);
    m_currentWriter = writer;
    if (m_currentWriter && (currentState == CANCELING || currentState == CANCELED)) m_currentWriter->cancel();
}

void ReplicationJob::cancel() {
    {
        std::lock_guard lock(mutex);
        if (m_currentReader) m_currentReader->cancel();
        // A writer that waits for room in its window (a destination that takes nothing more)
        // stops at once too, not at its storage timeout.
        if (m_currentWriter) m_currentWriter->cancel();
    }
    Job::cancel();
}

void ReplicationJob::addDetailLocked(pb::job::Job& message) const {
    auto* detail = message.mutable_replication();
    if (m_request.has_endpoint_id()) *detail->mutable_endpoint_id() = m_request.endpoint_id();
    if (m_point.has_id()) *detail->mutable_recovery_point_id() = m_point.id();
    if (m_request.destination().has_node_id())
        *detail->mutable_destination_node_id() = m_request.destination().node_id();
    detail->set_is_seed_replication(isSeed());
    phaseList->updateDetailLocked(*detail);
}

void ReplicationJob::postEvent() {
    pb::job::Job message;
    UpdateCallback callback;
    {
        std::lock_guard lock(mutex);
        message = toMessageLocked();
        phaseList->resetLastUpdateLocked();
        callback = m_updateCallback;
    }
    auto event = zorv::JobEvents::make(300, pb::Event::TYPE_UNSPECIFIED, 4, "");
    event.mutable_detail()->PackFrom(message);
    zorv::JobEvents::enqueue(event);
    if (!callback) return;
    if (callback(message)) return;
    auto const now = state();
    if (now == CANCELING || now == CANCELED) return;
    cancel();
}

zorv::ex::expected<void> ReplicationJob::run() {
    m_writerId = UUID::random();
    m_destinationCombo = std::make_shared<StorageCombo>(m_request.destination());
    auto diagnostic = [this](Error const& error) { addAsWarning(error); };
    m_sourceCombo->setDiagnostic(diagnostic);
    m_destinationCombo->setDiagnostic(diagnostic);

    {
        Error path = info(pb::errc::REPLICATION_PATH);
        path.details()["source_node"] = m_sourceCombo->name();
        path.details()["dest_node"] = m_destinationCombo->name();
        path.details().address(m_destinationCombo->address());
        path.details().recoveryPointId(recoveryPointID());
        addAsInfo(path);
    }

    std::unique_ptr<zorv::seed::SeedDrive> seedDrive;
    if (isSeed()) {
        seedDrive = std::make_unique<zorv::seed::SeedDrive>(m_request.seed_destination(), m_destinationCombo,
                                                            endpointID(), zorv::machineName(m_point));
        m_seedDrive = seedDrive.get();
    }
    struct SeedReset {
        zorv::seed::SeedDrive*& drive;
        ~SeedReset() { drive = nullptr; }
    } seedReset{m_seedDrive};

    // The source point is unlocked when run returns, whatever the outcome.
    std::unique_ptr<RecoveryPointLock> lock = std::move(m_pointLock);

    std::int64_t total = 0;
    for (auto const& image : m_point.images()) {
        zorv::Interruptible::checkpoint();
        total += prepareImage(image);
    }

    if (seedDrive) {
        if (auto room = seedDrive->ensureSpace(total); !room) return room.error();
    }

    phaseList->newCopyPhase(total);

    std::vector<UUID> imageIds;
    for (auto const& image : m_point.images()) {
        zorv::Interruptible::checkpoint();
        copyImage(image);
        imageIds.emplace_back(image.id());
    }

    {
        std::lock_guard guard(mutex);
        if (currentState != CANCELING) {
            if (auto* copy = std::get_if<zorv::Phases::Copy>(&phaseList->phasesLocked().back())) {
                copy->bytesProcessed = copy->totalBytes;
                phaseList->phaseUpdateLocked();
            }
        }
    }
    zorv::Interruptible::checkpoint();

    phaseList->newPhase(zorv::Phases::CreateRecoveryPoint{});
    // The last moment a cancel (a stream gone) keeps the point from being made.
    zorv::Interruptible::checkpoint();

    std::map<std::string, std::string> attributes(m_point.attributes().attributes().begin(),
                                                  m_point.attributes().attributes().end());
    if (seedDrive) {
        seedDrive->addCloudAttributes(attributes);
        RecoveryPointLock::leak(*m_sourceCombo, recoveryPointID(), RecoveryPointLock::LockIDs::seedDrive);
    }

    // A destination agent that stops or restarts now is asked again once it serves: the
    // images it holds finished are kept for the point. Every try, the first too, goes by the
    // source point's id: a point of that id that names the job's images on its endpoint is this
    // job's, made by a try whose answer was lost or by another runner of the same replication.
    auto created = m_destinationCombo->CreateRecoveryPointRetried(
        UUID(m_point.endpoint_id()), imageIds, attributes, m_point.create_time(), recoveryPointID(),
        zorv::StartupConfig::instance()->networkRetryCount, true);
    if (!created) throw created.error();

    if (m_request.destination().has_zorv_cloud()) startRetention();

    if (seedDrive) seedDrive->finalize(imageIds, UUID(created->id()), total);

    phaseList->newPhase(zorv::Phases::Cleanup{});
    zorv::log::impl(6, false, "Replication completed", "job_id", id(), "recovery_point_id", recoveryPointID());
    return {};
}

void ReplicationJob::startRetention() {
    // Its outcome changes nothing in this job: the source's agent keeps the cloud tidy.
    try {
        pb::retention::StartRequest request;
        *request.mutable_endpoint_id() = m_request.endpoint_id();
        *request.mutable_storage_node() = m_request.destination();
        RetentionStartClient client(m_sourceCombo->channel());
        (void)client.start(request);
    } catch (...) {
        (void)zorv::lippincott(zorv::NoPost{}, "Retention start after replication failed");
    }
}

// ---- image copy

std::int64_t ReplicationJob::prepareImage(pb::storage::Image const& image) {
    UUID const imageId(image.id());
    auto onDestination = zorv::storageretry::askAgain(*m_destinationCombo, id(), "query",
                                        [&] { return queryImage(*m_destinationCombo, imageId); });
    // An agent that did not answer within the retries says nothing of the image: no absence.
    if (!onDestination && onDestination.error().retryable()) throw onDestination.error();
    // Finished there already (by an earlier run, or another runner of this replication): the
    // job's image, when it is the same one.
    if (onDestination && onDestination->image().immutable()) {
        expectSameImage(image, onDestination->image(), id());
        expectSourceBytes(image, 0, image.size(), true);
        return 0;
    }

    ImageInfo entry;
    entry.baseGeneration = -1;
    entry.parentId = findCommonParent(imageId, entry.baseGeneration);
    entry.imageId = imageId;
    entry.imageSize = image.size();
    entry.existsOnDestination = onDestination.has_value();

    zorv::Interruptible::checkpoint();
    auto bytes = m_sourceCombo->GetImageSize(imageId, static_cast<long>(entry.baseGeneration + 1), 0,
                                             static_cast<long>(entry.imageSize));
    if (!bytes) throw bytes.error();
    entry.bytesToCopy = *bytes;

    if (m_seedDrive) {
        std::optional<pb::storage::QueryResponse> response;
        if (onDestination) response = *onDestination;
        entry.seedWrapping = m_seedDrive->imageWrapping(imageId, response);
    } else {
        entry.sourceWrapping = sourceWrap(imageId, entry.existsOnDestination);
    }
    auto const count = entry.bytesToCopy;
    m_imageInfos[imageId] = std::move(entry);
    return count;
}

UUID ReplicationJob::findCommonParent(UUID const& image, std::int64_t& generation) {
    zorv::log::impl(7, false, "Searching for common parent image", "job_id", id(), "image_id", image);
    UUID current = image;
    for (;;) {
        auto queried = queryImage(*m_sourceCombo, current);
        if (!queried) throw queried.error();
        UUID const parent = uuidOf(queried->image().parent_id(), queried->image().has_parent_id());
        zorv::log::impl(8, false, "Trying common parent image", "job_id", id(), "image_id", image, "parent_id",
                        parent);
        if (parent == UUID::null) {
            if (m_request.check_seed()) {
                Error error(pb::make_error_code(pb::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE), "",
                            pb::Error::SEV_ERROR);
                error.details().jobId(id());
                throw error;
            }
            zorv::log::impl(7, false, "No common parent image found", "job_id", id(), "image_id", image);
            return UUID::null;
        }
        auto held = zorv::storageretry::askAgain(*m_destinationCombo, id(), "query_parent",
                                   [&] { return m_destinationCombo->queryForParentImage(parent); });
        if (held) {
            zorv::log::impl(7, false, "Found common parent image", "job_id", id(), "image_id", image, "parent_id",
                            parent);
            auto source = queryImage(*m_sourceCombo, parent);
            if (!source) throw source.error();
            generation = source->image().generation();
            return parent;
        }
        auto const& error = held.error();
        if (error.severity() == pb::Error::SEV_INFO) {
            current = parent;
        } else if (error.severity() == pb::Error::SEV_WARNING) {
            addAsWarning(error);
            current = parent;
        } else {
            throw error;
        }
    }
}

bool ReplicationJob::keysMayPass() const {
    return m_sourceCombo && m_destinationCombo && m_sourceCombo->carriesImageKeys() &&
           m_destinationCombo->carriesImageKeys();
}

zorv::seed::ImageWrapping ReplicationJob::sourceWrap(UUID const& image, bool existsOnDestination) {
    zorv::secure_string key;
    auto queried = queryImage(*m_sourceCombo, image, &key);
    if (!queried) throw queried.error();
    auto const& encoding = queried->encoding();
    zorv::seed::ImageWrapping wrapping;
    wrapping.cipherSuite = encoding.cipher();
    wrapping.compression = encoding.compression();
    if (m_sourceCombo->seedDrive()) {
        wrapping.wrappedImageKey = encoding.wrapped_image_key();
    } else if (!existsOnDestination && keysMayPass() && destinationSuiteIs(wrapping.cipherSuite)) {
        // The key in the clear stays in wiping memory from here on.
        wrapping.imageKey = std::move(key);
    }
    return wrapping;
}

bool ReplicationJob::destinationSuiteIs(pb::storageencryption::CipherSuite suite) const {
    // A key is only of use to a node that seals with the same suite; any other refuses it
    // (another key size) or would hold it for nothing. A node whose suite is not known gets
    // none: the copy then goes decoded, which every node takes.
    if (!m_destinationCombo) return false;
    auto const& node = m_destinationCombo->queriedNode();
    return node.has_encryption() && node.encryption().cipher_suite() == suite;
}

std::optional<std::int64_t> ReplicationJob::firstDifferentBlock(pb::storage::Image const& image, std::int64_t begin,
                                                                std::int64_t end, bool finishedThere) {
    UUID const imageId(image.id());
    std::int64_t const block = image.block_size() > 0 ? image.block_size() : 4096;
    std::int64_t const window = std::max(block, kCompareWindow / block * block);
    end = std::min<std::int64_t>(end, image.size());

    // [from, from + length) of the image on one node, its whole chain, as a restore reads it.
    auto readBytes = [&](StorageCombo& combo, std::int64_t from, std::int64_t length, std::string& into) {
        into.assign(static_cast<std::size_t>(length), '\0');
        auto owned = combo.reader(imageId, static_cast<long>(from), static_cast<long>(length), 0);
        auto* reader = owned.get();
        installReader(std::move(owned));
        auto read = reader->readViews([&](zorv::storage::ReadReply::Extent const& extent) -> zorv::ex::expected<void> {
            zorv::Interruptible::checkpoint();
            std::int64_t at = extent.offset();
            for (auto const& piece : extent.data) {
                // A read asked again may deliver a piece once more: it lands where it did.
                std::int64_t const first = std::max(at, from);
                std::int64_t const last = std::min<std::int64_t>(at + static_cast<std::int64_t>(piece.size()), from + length);
                if (first < last)
                    std::copy_n(piece.data() + (first - at), last - first, into.data() + (first - from));
                at += static_cast<std::int64_t>(piece.size());
            }
            return {};
        });
        installReader(nullptr);
        if (!read) throw read.error();
    };
    // The first block of [from, from + length) whose bytes differ between the nodes.
    std::string mine, theirs;
    auto compareBytes = [&](std::int64_t from, std::int64_t length) -> std::optional<std::int64_t> {
        readBytes(*m_sourceCombo, from, length, mine);
        readBytes(*m_destinationCombo, from, length, theirs);
        auto const differs = std::mismatch(mine.begin(), mine.end(), theirs.begin());
        if (differs.first == mine.end()) return std::nullopt;
        return from + (differs.first - mine.begin()) / block * block;
    };

    // Stored blocks, and their keys, cross only where keys may pass; ReadBlocks serves finished
    // images only.
    bool const byHashes = finishedThere && keysMayPass();
    KeyTable keys;
    auto describe = [&](StorageCombo& combo, std::int64_t from, std::int64_t length,
                        std::map<std::int64_t, std::string>& into) {
        into.clear();
        auto owned = combo.blockReader(imageId, static_cast<long>(from), static_cast<long>(length), 0,
                                       pb::storage::ReadBlocksRequest::ENCODED);
        auto* reader = owned.get();
        installReader(std::move(owned));
        auto read = reader->readAll([&](pb::storage::Block& item) -> zorv::ex::expected<void> {
            zorv::Interruptible::checkpoint();
            std::string described = describeBlock(item, keys);
            if (described != "hole") into[item.offset()] = std::move(described);
            return {};
        });
        installReader(nullptr);
        if (!read) throw read.error();
    };
    std::map<std::int64_t, std::string> sourceBlocks, destinationBlocks;
    for (std::int64_t from = begin / block * block; from < end; from += window) {
        zorv::Interruptible::checkpoint();
        std::int64_t const length = std::min(window, end - from);
        if (byHashes) {
            // Whole blocks: the image's last one may end past its size.
            std::int64_t const blocks = (length + block - 1) / block * block;
            describe(*m_sourceCombo, from, blocks, sourceBlocks);
            describe(*m_destinationCombo, from, blocks, destinationBlocks);
            bool const told = std::none_of(sourceBlocks.begin(), sourceBlocks.end(),
                                           [](auto const& b) { return b.second.empty(); });
            if (told && sourceBlocks == destinationBlocks) continue;
        }
        if (auto const differs = compareBytes(from, length)) return differs;
    }
    return std::nullopt;
}

void ReplicationJob::expectSourceBytes(pb::storage::Image const& image, std::int64_t begin, std::int64_t end,
                                       bool finishedThere) {
    if (begin >= end) return;
    UUID const imageId(image.id());
    zorv::log::impl(7, false, "Comparing the destination's image with the source's", "job_id", id(), "image_id",
                    imageId, "offset", begin, "length", end - begin, "finished", finishedThere);
    auto const differs = firstDifferentBlock(image, begin, end, finishedThere);
    if (!differs) return;
    Error error(pb::make_error_code(pb::errc::EXISTS),
                "The destination holds another image under the id of image " + to_string(imageId) + " (" +
                    (finishedThere ? "finished" : "unfinished") +
                    "): its bytes differ from the source's in the block at offset " + std::to_string(*differs) +
                    "; nothing more of the image was sent and no point made.",
                pb::Error::SEV_ERROR);
    error.details().imageId(imageId).jobId(id()).offset(*differs);
    error.details()["compared_bytes"] = std::to_string(end);
    error.details()["finished"] = finishedThere ? "true" : "false";
    throw error;
}

void ReplicationJob::waitToRetry(std::int64_t delayMs) {
    m_destinationCombo->awaitAgent(std::chrono::milliseconds(delayMs));
}

void ReplicationJob::copyImage(pb::storage::Image const& image) {
    UUID const imageId(image.id());
    auto found = m_imageInfos.find(imageId);
    if (found == m_imageInfos.end()) {
        Error done = info(pb::errc::IMAGE_ALREADY_TRANSFERRED);
        done.details().imageId(imageId);
        addAsInfo(done);
        return;
    }
    auto& entry = found->second;
    std::int64_t processedBefore = 0;
    {
        std::lock_guard guard(mutex);
        if (auto* copy = std::get_if<zorv::Phases::Copy>(&phaseList->phasesLocked().back()))
            processedBefore = copy->bytesProcessed;
    }
    int passesLeft = zorv::StartupConfig::instance()->networkRetryCount;
    std::int64_t delayMs = zorv::streams::firstRetryDelay().count();
    bool again = false;
    for (;;) {
        bool nodeLost = false;
        try {
            copyImagePass(image, entry, nodeLost);
            return;
        } catch (Error const& error) {
            // The destination's agent restarted under the copy: it no longer knows the image (or
            // holds less than it acknowledged), and Create starts it again from what it holds.
            bool const gone = nodeLost && (hasCode(error, pb::errc::IMAGE_NOT_FOUND) ||
                                           hasCode(error, pb::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE) ||
                                           hasCode(error, pb::errc::IMAGE_NOT_WRITABLE));
            // The next pass's Create met the agent still starting.
            bool const starting = again && error.retryable();
            bool const conflict = byAnotherWriter(error);
            if (conflict) {
                zorv::log::impl(4, false, "Another writer holds the destination image; waiting for it", "job_id", id(),
                                "image_id", imageId, "error", error);
                if (awaitOtherWriter(image)) {
                    Error done = info(pb::errc::IMAGE_ALREADY_TRANSFERRED);
                    done.details().imageId(imageId);
                    addAsInfo(done);
                    phaseList->setBytesProcessed(processedBefore + entry.bytesToCopy);
                    return;
                }
                if (passesLeft-- <= 0) {
                    Error named(error);
                    named.details()["reason"] =
                        "another writer of the image on the destination kept it from this job on each of its tries";
                    throw named;
                }
                zorv::log::impl(4, false, "The other writer of the destination image is gone; copying it again",
                                "job_id", id(), "image_id", imageId);
                again = true;
                phaseList->setBytesProcessed(processedBefore);
                continue;
            }
            if (!(gone || starting) || passesLeft-- <= 0) throw;
            zorv::log::impl(4, false, "Destination lost the image with its agent's restart; copying it again", "job_id",
                            id(), "image_id", imageId, "error", error);
            if (starting) {
                waitToRetry(delayMs);
                delayMs = zorv::streams::nextRetryDelay(delayMs);
            }
            again = true;
            // The pass counts what it copies afresh.
            phaseList->setBytesProcessed(processedBefore);
        }
    }
}

bool ReplicationJob::awaitOtherWriter(pb::storage::Image const& image) {
    UUID const imageId(image.id());
    std::optional<std::pair<std::int64_t, std::int64_t>> seen;
    auto still = std::chrono::steady_clock::now();
    for (;;) {
        auto held =
            zorv::storageretry::askAgain(*m_destinationCombo, id(), "query", [&] { return queryImage(*m_destinationCombo, imageId); });
        if (!held) {
            // Given up and let go: the image is this job's to make again.
            if (hasCode(held.error(), pb::errc::IMAGE_NOT_FOUND) || hasCode(held.error(), pb::errc::OBJECT_NOT_FOUND))
                return false;
            throw held.error();
        }
        auto const& there = held->image();
        if (there.immutable()) {
            expectSameImage(image, there, id());
            expectSourceBytes(image, 0, image.size(), true);
            zorv::log::impl(6, false, "Another writer finished the destination image; taken as transferred", "job_id",
                            id(), "image_id", imageId);
            return true;
        }
        std::pair const now{there.last_image_offset(), there.bytes_written()};
        if (now != seen) {
            seen = now;
            still = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still >= kOtherWriterStill) {
            return false;
        }
        pause(kOtherWriterPoll);
    }
}

void ReplicationJob::copyImagePass(pb::storage::Image const& image, ImageInfo& entry, bool& nodeLost) {
    UUID const imageId(image.id());

    pb::storage::CreateRequest request;
    if (entry.parentId != UUID::null) *request.mutable_parent_id() = entry.parentId;
    if (image.has_volume_id()) *request.mutable_volume_id() = image.volume_id();
    *request.mutable_image_id() = image.id();
    if (image.has_attributes()) *request.mutable_attributes() = image.attributes();
    request.set_size(image.size());
    request.set_block_size(image.block_size());
    *request.mutable_endpoint_id() = m_request.endpoint_id();
    *request.mutable_node_id() = m_destinationCombo->nodeID();
    request.set_bytes_to_write(entry.bytesToCopy);
    *request.mutable_writer_id() = m_writerId;

    std::optional<zorv::seed::ImageWrapping> wrapping;
    if (entry.seedWrapping) wrapping = entry.seedWrapping;
    else if (entry.sourceWrapping) wrapping = entry.sourceWrapping;

    // What the destination holds of an unfinished image under the id becomes this job's image only
    // when it is the source's: compared before the Create, with no stream held open meanwhile,
    // and nothing more sent before that is known. The node never lets a writer change what
    // stands below an image's offset.
    std::int64_t compared = 0;
    auto held = zorv::storageretry::askAgain(*m_destinationCombo, id(), "query",
                                             [&] { return queryImage(*m_destinationCombo, imageId); });
    // One of another size or volume the Create refuses.
    if (held && !held->image().immutable() && held->image().last_image_offset() > 0 &&
        held->image().size() == image.size() &&
        uuidOf(held->image().volume_id(), held->image().has_volume_id()) ==
            uuidOf(image.volume_id(), image.has_volume_id())) {
        compared = std::min(held->image().last_image_offset(), image.size());
        try {
            expectSourceBytes(image, 0, compared, false);
        } catch (Error const& error) {
            // One that cannot be read (its stores failed, say) the Create gives up and starts
            // afresh; what the Create then resumes from is compared below before anything is sent.
            if (!hasCode(error, pb::errc::IMAGE_NOT_READABLE)) throw;
            zorv::log::impl(6, false, "Destination image under the id cannot be read; left to the Create", "job_id",
                            id(), "image_id", imageId, "error", error.what());
            compared = 0;
        }
    }

    long resumeOffset = 0;
    // The node's refusal comes thrown: asked again, like the answers, when it is retryable.
    auto started = zorv::storageretry::askAgain(*m_destinationCombo, id(), "create", [&] {
        return m_destinationCombo->StartImage(request, zorv::machineName(m_point), resumeOffset,
                                              static_cast<long>(entry.bytesToCopy), wrapping, entry.comparisonMode);
    });
    if (!started) throw started.error();
    std::unique_ptr<StreamWriter> writer = std::move(started->first);
    UUID const chosen = started->second;

    if (chosen != entry.parentId) {
        zorv::log::impl(4, false, "Storage requested different parent", "image_id", imageId, "original_parent_id",
                        entry.parentId, "new_parent_id", chosen);
        entry.parentId = chosen;
        updateImageInfoForNewParent(entry);
    }

    long const stopGeneration = static_cast<long>(entry.baseGeneration + 1);
    if (resumeOffset > compared) {
        // What it stored since it was compared (another runner's bytes).
        try {
            expectSourceBytes(image, compared, resumeOffset, false);
        } catch (...) {
            writer->cancel();
            throw;
        }
    }
    if (resumeOffset == image.size()) {
        // The destination holds every byte already; it is finished still, or the point would
        // be created over an image that never closed.
        Error done = info(pb::errc::IMAGE_ALREADY_TRANSFERRED);
        done.details().imageId(imageId);
        addAsInfo(done);
        try {
            writer->Finish();
        } catch (Error const&) {
            nodeLost = writer->lastLoss() != StreamWriter::Loss::None;
            throw;
        }
        return;
    }

    if (resumeOffset > 0) {
        auto remaining = m_sourceCombo->GetImageSize(imageId, stopGeneration, resumeOffset,
                                                     static_cast<long>(entry.imageSize) - resumeOffset);
        if (!remaining) throw remaining.error();
        if (*remaining >= 0 && entry.bytesToCopy > 0) {
            std::int64_t const done = entry.bytesToCopy - *remaining;
            phaseList->addBytesProcessed(done);
            char percent[64];
            std::snprintf(percent, sizeof percent, "%f", static_cast<double>(done * 100 / entry.bytesToCopy));
            Error resuming = info(pb::errc::RESUMING_IMAGE_TRANSFER);
            resuming.details().imageId(imageId).offset(resumeOffset);
            resuming.details()["percent"] = percent;
            addAsInfo(resuming);
        }
    }

    zorv::log::impl(7, false, "Created image", "job_id", id(), "image_id", imageId, "resume_offset", resumeOffset);
    zorv::log::impl(7, false, "Reading image data", "job_id", id(), "image_id", imageId, "generation",
                    stopGeneration);

    installWriter(writer.get());
    struct WriterReset {
        ReplicationJob& job;
        ~WriterReset() { job.installWriter(nullptr); }
    } writerReset{*this};
    try {
        if (auto* blocks = dynamic_cast<BlockWriter*>(writer.get())) {
            copyBlocks(image, resumeOffset, stopGeneration, blocks);
        } else {
            copyExtents(image, resumeOffset, stopGeneration, writer.get(), entry.comparisonMode);
        }
        writer->Finish();
    } catch (Error const&) {
        nodeLost = writer->lastLoss() != StreamWriter::Loss::None;
        throw;
    }
}

void ReplicationJob::updateImageInfoForNewParent(ImageInfo& entry) {
    UUID parent = entry.parentId;
    for (;;) {
        if (parent == UUID::null) {
            entry.baseGeneration = -1;
            break;
        }
        zorv::Interruptible::checkpoint();
        auto source = queryImage(*m_sourceCombo, parent);
        if (source) {
            entry.baseGeneration = source->image().generation();
            break;
        }
        if (!hasCode(source.error(), pb::errc::IMAGE_NOT_FOUND) && !hasCode(source.error(), pb::errc::OBJECT_NOT_FOUND))
            throw source.error();
        entry.comparisonMode = StorageComparison::Differential;
        auto destination =
            zorv::storageretry::askAgain(*m_destinationCombo, id(), "query", [&] { return queryImage(*m_destinationCombo, parent); });
        if (!destination) throw destination.error();
        parent = uuidOf(destination->image().parent_id(), destination->image().has_parent_id());
    }
    zorv::Interruptible::checkpoint();
    auto bytes = m_sourceCombo->GetImageSize(entry.imageId, static_cast<long>(entry.baseGeneration + 1), 0,
                                             static_cast<long>(entry.imageSize));
    if (!bytes) throw bytes.error();
    std::lock_guard lock(mutex);
    if (auto* copy = std::get_if<zorv::Phases::Copy>(&phaseList->phasesLocked().back())) {
        copy->totalBytes -= entry.bytesToCopy;
        entry.bytesToCopy = *bytes;
        copy->totalBytes += entry.bytesToCopy;
        phaseList->phaseUpdateLocked();
    } else {
        entry.bytesToCopy = *bytes;
    }
}

void ReplicationJob::copyExtents(pb::storage::Image const& image, long startOffset, long stopGeneration,
                                 StreamWriter* writer, StorageComparison comparison) {
    UUID const imageId(image.id());
    auto owned = m_sourceCombo->reader(imageId, startOffset, static_cast<long>(image.size()) - startOffset,
                                       stopGeneration);
    auto* reader = owned.get();
    installReader(std::move(owned));
    auto read = reader->readAll([&](pb::storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        zorv::Interruptible::checkpoint();
        auto const length = static_cast<std::int64_t>(extent.data().size());
        if (extent.bad_blocks_size() > 0) {
            Error corrupt(pb::make_error_code(pb::errc::DATA_CORRUPTION), "", pb::Error::SEV_WARNING);
            corrupt.details().imageId(imageId).jobId(id()).offset(extent.offset()).length(length);
            addAsWarning(corrupt);
        }
        writer->Write(static_cast<long>(extent.offset()), gsl::span<char const>(extent.data().data(), extent.data().size()),
                      comparison, extent.bad_blocks());
        phaseList->addBytesProcessed(length);
        phaseList->phaseUpdate();
        return {};
    });
    if (!read) throw read.error();
}

void ReplicationJob::copyBlocks(pb::storage::Image const& image, long startOffset, long stopGeneration,
                                BlockWriter* writer) {
    UUID const imageId(image.id());
    long const block = writer->blockSize();
    long length = static_cast<long>(image.size()) - startOffset;
    if (length % block != 0) length += block - length % block;

    auto& entry = m_imageInfos[imageId];
    auto mode = pb::storage::ReadBlocksRequest::DECODED;
    // Encoded blocks carry their image keys in the clear, and are stored under the source's key:
    // only where that key went with the image (sourceWrap's rule).
    if (!entry.seedWrapping && entry.sourceWrapping && keysMayPass() &&
        destinationSuiteIs(entry.sourceWrapping->cipherSuite)) {
        auto const& suite = writer->cipherSuite();
        auto const writerCipher = suite ? suite->toProto() : pb::storageencryption::NULL_CIPHER;
        if (writerCipher == entry.sourceWrapping->cipherSuite && writer->compression() == entry.sourceWrapping->compression)
            mode = pb::storage::ReadBlocksRequest::ENCODED;
    }

    zorv::log::impl(7, false, "Reading image blocks", "job_id", id(), "image_id", imageId, "mode",
                    mode == pb::storage::ReadBlocksRequest::ENCODED ? "ENCODED" : "DECODED", "offset",
                    static_cast<std::int64_t>(startOffset), "length", static_cast<std::int64_t>(length));
    auto owned = m_sourceCombo->blockReader(imageId, startOffset, length, stopGeneration, mode);
    auto* reader = owned.get();
    installReader(std::move(owned));
    auto const corruptWarning = [&](pb::storage::Block const& item) {
        if (item.has_data() && item.data().corrupt()) {
            Error corrupt(pb::make_error_code(pb::errc::DATA_CORRUPTION), "", pb::Error::SEV_WARNING);
            corrupt.details().imageId(imageId).jobId(id()).offset(item.offset()).length(block);
            addAsWarning(corrupt);
        }
    };
    auto const write = [&](pb::storage::Block& item) {
        bool const counted = item.has_data() || item.has_zero();
        if (mode == pb::storage::ReadBlocksRequest::DECODED) writer->WriteDecodedBlock(item);
        else writer->WriteBlock(item);
        if (counted) {
            phaseList->addBytesProcessed(block);
            phaseList->phaseUpdate();
        }
    };
    // The writer sends what it was given on a thread of its own and has the pool encode decoded
    // blocks, so the reading runs on while those go out: a thread between reader and writer
    // would only add a wake-up per block.
    auto read = reader->readAll([&](pb::storage::Block& item) -> zorv::ex::expected<void> {
        zorv::Interruptible::checkpoint();
        corruptWarning(item);
        write(item);
        return {};
    });
    if (!read) throw read.error();
}
