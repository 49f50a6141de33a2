/*
 * Turns calls on the Storage service into expected results, and passes its one channel on to the
 * readers, writers and sibling clients it builds. The unary calls hand a request to the inherited
 * call template, then complete or narrow the answer. Verify and ListExtents drive their streams by
 * hand in a fixed order: take the in-process pass, open the stream, drop the pass, read until Read
 * returns false, then Finish for the status. When the callback throws or the thread is
 * interrupted, they cancel and read out the stream before Finish, so that no call stays open
 * behind the exception.
 */
#include "client/storage/storageclient.h"

#include <chrono>
#include <optional>
#include <utility>

#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "common/asio/streamwatchdog.h"
#include "os/errors/grpc_status.h"
#include "os/interruptible.h"
#include "os/log/log.h"

using namespace std::chrono_literals;
namespace storage = zorv::proto::storage;
using zorv::UUID;
using zorv::ex::expected;

namespace {

// The cast cuts off the fraction: 1.9 s is logged as 1, and a call shorter than a second as 0.
long wholeSeconds(std::chrono::system_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start)
            .count());
}

} // namespace

StorageClient::StorageClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

StorageClient::~StorageClient() = default;

void StorageClient::setDiagnostic(std::function<void(zorv::Error const&)> diagnostic) {
    m_diagnostic = std::move(diagnostic);
}

std::unique_ptr<RepositoryClient> StorageClient::repositoryClient() {
    return std::make_unique<RepositoryClient>(channel);
}

std::unique_ptr<StorageNodeClient> StorageClient::nodeClient() {
    return std::make_unique<StorageNodeClient>(channel);
}

std::unique_ptr<ExtentReader> StorageClient::reader(UUID const& imageId, long offset, long length,
                                                   UUID const& nodeId, long stopGeneration) {
    return std::make_unique<ExtentReader>(channel, imageId, offset, length, nodeId, stopGeneration);
}

std::unique_ptr<BlockReader> StorageClient::blockReader(UUID const& imageId, long offset, long length,
                                                        UUID const& nodeId, long stopGeneration,
                                                        storage::ReadBlocksRequest_Flags flags) {
    return std::make_unique<BlockReader>(channel, imageId, offset, length, nodeId, stopGeneration,
                                         flags);
}

// The image key is a view, so the caller's bytes must stay valid at least until this returns; the
// suite and the callback are owned here and moved on.
std::unique_ptr<ExtentWriter> StorageClient::extentWriter(
    UUID const& imageId, long imageSize, long resumeOffset, long blockSize, UUID const& nodeId,
    std::shared_ptr<zorv::encryption::CipherSuite> suite, std::string_view imageKey,
    std::function<void()> onComplete) {
    return std::make_unique<ExtentWriter>(channel, imageId, imageSize, resumeOffset, blockSize,
                                          nodeId, std::move(suite), imageKey, std::move(onComplete));
}

std::unique_ptr<BlockWriter> StorageClient::blockWriter(
    UUID const& imageId, long imageSize, long resumeOffset, long blockSize, UUID const& nodeId,
    zorv::proto::storageencoding::Compression compression,
    std::shared_ptr<zorv::encryption::CipherSuite> suite, std::string_view imageKey,
    std::function<void()> onComplete) {
    return std::make_unique<BlockWriter>(channel, imageId, imageSize, resumeOffset, blockSize,
                                         nodeId, compression, std::move(suite), imageKey,
                                         std::move(onComplete));
}

expected<storage::CreateResponse> StorageClient::Create(storage::CreateRequest const& request) {
    auto context = makeContext("create", 15min);
    // The caller's request is already complete, so it goes to clientCallImpl with a context made
    // here; the other unary calls use clientCall, which starts from an empty request.
    auto result = clientCallImpl(&Stub::Create, std::optional<std::string>("create"), context, request);
    if (!result) return result;
    // A block size the server left out reads as 0; with the substitute a caller can divide by it
    // without a check.
    if (result->block_size() == 0) result->set_block_size(65536);
    if (!result->has_parent_id()) *result->mutable_parent_id() = request.parent_id();
    return result;
}

expected<storage::DeleteResponse> StorageClient::Delete(UUID const& imageId, UUID const& nodeId) {
    return clientCall(&Stub::Delete, "delete", 15min, [&](storage::DeleteRequest& request) {
        *request.mutable_image_id() = imageId;
        // A nil id leaves the field absent, which the server can tell from an id that is there;
        // GetSize, Verify and ListExtents set theirs even when it is nil.
        if (nodeId != UUID::null) *request.mutable_node_id() = nodeId;
    });
}

expected<storage::QueryResponse> StorageClient::Query(UUID const& imageId, UUID const& nodeId) {
    return clientCall(&Stub::Query, "query", 15min, [&](storage::QueryRequest& request) {
        *request.mutable_image_id() = imageId;
        if (nodeId != UUID::null) *request.mutable_node_id() = nodeId;
    });
}

// The stop generation comes before offset and length here and in ListExtents, but after them in
// reader and blockReader. All three are long, so a swapped call still compiles.
expected<std::int64_t> StorageClient::GetSize(UUID const& imageId, UUID const& nodeId,
                                              long stopGeneration, long offset, long length) {
    auto result = clientCall(&Stub::GetSize, "get_size", 15min, [&](storage::GetSizeRequest& request) {
        *request.mutable_image_id() = imageId;
        *request.mutable_node_id() = nodeId;
        request.set_offset(offset);
        request.set_length(length);
        request.set_stop_generation(stopGeneration);
    });
    // Only the error can be handed on, because the answer has another type than this method's
    // result; Create can return its failed result whole.
    if (!result) return zorv::ex::make_unexpected(result.error());
    return static_cast<std::int64_t>(result->used_size());
}

expected<zorv::proto::HealthCheckResponse_ServingStatus> StorageClient::GetHealth() {
    auto result = clientCall(&Stub::Check, "check", 120s);
    if (!result) return zorv::ex::make_unexpected(result.error());
    return result->status();
}

expected<zorv::proto::Status> StorageClient::GetStatus() {
    auto result = clientCall(&Stub::GetStatus, "get_status", 120s);
    if (!result) return zorv::ex::make_unexpected(result.error());
    // status() of an answer without one is the empty default.
    return result->status();
}

expected<void> StorageClient::Verify(UUID const& imageId, UUID const& nodeId,
                                     std::function<void(storage::VerifyResponse&)> onMessage) {
    // No deadline is set on the context, so the stream may run for as long as the server keeps
    // verifying.
    grpc::ClientContext context;
    storage::VerifyRequest request;
    *request.mutable_image_id() = imageId;
    *request.mutable_node_id() = nodeId;
    auto const start = std::chrono::system_clock::now();
    auto logTime = [&] {
        zorv::log::impl(8, false, "Time for Storage::Verify", "seconds", wholeSeconds(start),
                        "node_id", nodeId, "image_id", imageId);
    };
    // Optional so that the pass can end as soon as the stream is open; held to the end of the
    // scope, it would last through all the reads and callbacks. A refusal returns before anything
    // was opened, so there is nothing to finish and no time is logged.
    std::optional<zorv::proto::InProcessCallPass> pass(std::in_place, channel.get());
    if (pass->refused()) return zorv::proto::InProcessCallPass::refusal();
    auto reader = stub->Verify(&context, request);
    pass.reset();
    storage::VerifyResponse message;
    try {
        while (reader->Read(&message)) onMessage(message);
    } catch (...) {
        // Leave the call finished before the callback's exception goes on.
        context.TryCancel();
        while (reader->Read(&message)) {
        }
        // The status is dropped: the call was cancelled just above, and the caller gets the
        // callback's exception instead.
        reader->Finish();
        logTime();
        throw;
    }
    grpc::Status status = reader->Finish();
    logTime();
    if (!status.ok()) return zorv::Error(status);
    return {};
}

expected<storage::ListExtentsResponse> StorageClient::ListExtents(UUID const& imageId,
                                                                  UUID const& nodeId,
                                                                  long stopGeneration, long offset,
                                                                  long length) {
    grpc::ClientContext context;
    storage::ListExtentsRequest request;
    *request.mutable_image_id() = imageId;
    *request.mutable_node_id() = nodeId;
    request.set_offset(offset);
    request.set_length(length);
    request.set_stop_generation(stopGeneration);

    auto const start = std::chrono::system_clock::now();
    storage::ListExtentsResponse listed;
    // Counts messages, not extents.
    long totalReads = 0;
    // Kept until after the log line instead of being returned on the spot, so that a failed
    // stream's time is logged too.
    std::optional<zorv::Error> failure;
    {
        // Armed before the stream opens, so that the first period covers the first answer.
        std::optional<zorv::GRPCStreamWatchdog<grpc::ClientContext>> watchdog;
        watchdog.emplace(context, "list_extents");
        std::optional<zorv::proto::InProcessCallPass> pass(std::in_place, channel.get());
        if (pass->refused()) return zorv::proto::InProcessCallPass::refusal();
        auto reader = stub->ListExtents(&context, request);
        pass.reset();
        storage::ListExtentsResponse message;
        while (reader->Read(&message)) {
            // Looked at once after each message that arrives; between messages only the watchdog
            // keeps an eye on the stream.
            if (zorv::Interruptible::interrupted()) {
                context.TryCancel();
                // A cancelled call ends its reads at once; Finish wants them consumed.
                while (reader->Read(&message)) {
                }
                watchdog.reset();
                reader->Finish();
                throw zorv::Interruptible::Exception();
            }
            // Each message starts a new period, so a long list may take longer than one period in
            // all, as long as no single gap does.
            watchdog->resetTimeout();
            ++totalReads;
            // A long list comes in several messages, in order: the answer is all of them.
            if (listed.extents_size() == 0) {
                // The first extents are swapped in without a copy, later ones are moved to the
                // end. Messages with 3, 0 and 2 extents give a list of 5 and totalReads 3; if the
                // first message were empty, the next would be swapped in. Only the extents are
                // carried over from a message.
                listed.mutable_extents()->Swap(message.mutable_extents());
            } else {
                for (auto& extent : *message.mutable_extents()) *listed.add_extents() = std::move(extent);
            }
        }
        // Ended before Finish, so that its period does not run on while the final status is
        // awaited.
        watchdog.reset();
        try {
            grpc::Status status = reader->Finish();
            if (!status.ok()) failure = zorv::Error(status);
        } catch (...) {
            failure = zorv::lippincott();
        }
    }
    zorv::log::impl(8, false, "Time for Storage::ListExtents", "seconds", wholeSeconds(start),
                    "node_id", nodeId, "image_id", imageId, "total_reads", totalReads);
    // A stream that broke off part way gives the error alone; the extents read until then are
    // dropped, so a caller cannot take a partial list for a whole one.
    if (failure) return *failure;
    return listed;
}
