// The Storage service's queries of an image (Query, GetSize, ListExtents) and Verify.
#include "service/storage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include <google/protobuf/io/coded_stream.h>

#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "os/errors/grpc_status.h"
#include "os/log/log.h"
#include "provider/storage/storageprovider.h"
#include "service/callertrust.h"
#include "service/readstreams.h"
#include "service/storage_impl.h"
#include "storage/backend/backend.h"

namespace enc = zorv::proto::storageencoding;

using namespace zorv;
using namespace zorv::storage::storageservice;

namespace {

// A ListExtents message never passes gRPC's default receive limit, so any client reads it.
constexpr std::size_t kMaxListMessageBytes = 4 << 20;

}  // namespace

grpc::Status StorageService::Query(grpc::ServerContext* context, st::QueryRequest const* given,
                                   st::QueryResponse* response) {
    std::optional<grpc::Status> answered;
    auto status = ZORV_STORAGE_CALL("Query", [&] {
        try {
            st::QueryRequest request(*given);
            storage::fixBrokenClientsThatDontSendTheNodeID(*m_storageProvider, &request);
            UUID const nodeId = storage::requireNodeID(&request);
            UUID const imageId = storage::requireImageID(&request);
            auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
            if (!take(backend->imageExists(imageId))) {
                Error error = failure(proto::errc::IMAGE_NOT_FOUND, "");
                error.details().imageId(imageId);
                throw error;
            }
            auto image = take(backend->image(imageId));
            // A writer run again asks whether its image is there before it asks for the point;
            // a writer still at work asks of its images too, and keeps those it finished.
            backend->askedForByItsWriter(*image);
            *response->mutable_image() = image->toMessage();
            *response->mutable_node_id() = nodeId;
            auto* encoding = response->mutable_encoding();
            encoding->set_cipher(image->cipherSuite()->toProto());
            auto compression = image->info().compression;
            if (compression == enc::COMPRESS_UNSPECIFIED || compression == enc::COMPRESS_ON)
                compression = backend->compression();
            encoding->set_compression(compression);
            // Seed drives read the destination's wrapped key from here. The key in the clear
            // goes only to callers that showed a certificate this agent verified (mutual TLS)
            // and to this agent's own in-process channel; replication copies encoded blocks
            // only then, and reads them decoded otherwise.
            auto const imageKey = image->info().imageKey;
            encoding->set_wrapped_image_key(imageKey.wrapped);
            if (mayReceiveSecrets(*context))
                encoding->set_unwrapped_image_key(std::string(imageKey.key.begin(), imageKey.key.end()));
        } catch (Error& error) {
            if (error.code() == make_error_code(proto::errc::IMAGE_NOT_FOUND) ||
                error.code() == make_error_code(proto::errc::OBJECT_NOT_FOUND))
                error.setSeverity(proto::Error::SEV_INFO);
            response->Clear();
            answered = static_cast<grpc::Status>(error);
        }
    });
    return answered ? *answered : status;
}

grpc::Status StorageService::GetSize(grpc::ServerContext* context, st::GetSizeRequest const* request,
                                     st::GetSizeResponse* response) {
    return ZORV_STORAGE_CALL("GetSize", [&] {
        UUID const imageId = storage::requireImageID(request);
        UUID const nodeId = storage::requireNodeID(request);
        std::int64_t const length = checkedLength(request->offset(), request->length(), false);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        auto projection = storage::retryProjection(*backend, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
            return take(b.imageProjection(imageId, request->stop_generation(), request->offset(), length, collect));
        });
        // Summed as the walk goes: an image of many small runs costs no list.
        std::int64_t used = 0;
        backend->forEachExtent(projection, request->offset(), length,
                               [&](std::int64_t, std::int64_t extentLength) { used += extentLength; });
        response->set_used_size(used);
    });
}

grpc::Status StorageService::ListExtents(grpc::ServerContext* context, st::ListExtentsRequest const* given,
                                         grpc::ServerWriter<st::ListExtentsResponse>* writer) {
    return ZORV_STORAGE_CALL("ListExtents", [&] {
        st::ListExtentsRequest request(*given);
        storage::fixBrokenClientsThatDontSendTheNodeID(*m_storageProvider, &request);
        UUID const imageId = storage::requireImageID(&request);
        UUID const nodeId = storage::requireNodeID(&request);
        std::int64_t const length = checkedLength(request.offset(), request.length(), false);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        // Only the projection is built under the retry: the walk reads what it loaded, and a
        // retry after messages went out would send them twice.
        auto projection = storage::retryProjection(*backend, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
            return take(b.imageProjection(imageId, request.stop_generation(), request.offset(), length, collect));
        });
        // The extents go in messages of at most kMaxListMessageBytes, as the walk finds them: a
        // list that fits goes in one message, a longer one in several, and a range without
        // data in one empty message.
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "ListExtents", imageId);
        st::ListExtentsResponse batch;
        std::size_t batchBytes = 0;
        std::int64_t count = 0;
        bool sentAny = false;
        auto send = [&] {
            watch.sending();
            bool const sent = writer->Write(batch);
            watch.sent();
            if (!sent) throw Error(grpc::Status::CANCELLED);
            sentAny = true;
            batch.Clear();
            batchBytes = 0;
        };
        proto::Extent extent;
        backend->forEachExtent(projection, request.offset(), length, [&](std::int64_t at, std::int64_t extentLength) {
            extent.set_offset(at);
            extent.set_length(extentLength);
            std::size_t const size = extent.ByteSizeLong();
            // The field's tag, the length of the element and the element.
            std::size_t const field =
                1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
            if (batchBytes + field > kMaxListMessageBytes) send();
            *batch.add_extents() = extent;
            batchBytes += field;
            ++count;
        });
        if (batch.extents_size() > 0 || !sentAny) send();
        zorv::log::impl(6, false, "ListExtents", "image", to_string(imageId), "offset", request.offset(), "length",
                  request.length(), "count", count);
    });
}

grpc::Status StorageService::Verify(grpc::ServerContext* context, st::VerifyRequest const* request,
                                    grpc::ServerWriter<st::VerifyResponse>* writer) {
    // A verify reads the whole image: like a Read it ends at the server's stop.
    grpc::Status ended = grpc::Status::OK;
    struct Stopped {};
    auto status = ZORV_STORAGE_CALL("Verify", [&] {
        UUID const imageId = storage::requireImageID(request);
        UUID const nodeId = storage::requireNodeID(request);
        zorv::log::impl(7, false, "Verify", "image_id", to_string(imageId), "node_id", to_string(nodeId));
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        auto projection =
            take(backend->imageProjection(imageId, 0, 0, std::numeric_limits<std::int64_t>::max()));
        auto const top = projection.image();
        auto const blockSize = static_cast<std::int64_t>(top->blockSize());
        std::int64_t const size = top->size();
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "Verify", imageId);
        st::VerifyResponse response;
        auto each = [&](storage::MerkleTree::Node const& node, std::string const& hash, UUID const& image,
                        std::int64_t fileOffset) {
            std::int64_t const offset = blockSize * node.index;
            if (watch.stopping()) {
                ended = watch.endAtStop(offset);
                throw Stopped{};
            }
            auto const span = static_cast<std::int64_t>(static_cast<double>(blockSize) *
                                                        std::pow(static_cast<double>(node.fanOut), node.depth));
            std::int64_t const length = std::min(size - offset, span);
            response.Clear();
            if (!hash.empty() || node.depth != 0) {
                auto* bad = response.mutable_bad_extent();
                bad->set_offset(offset);
                bad->set_length(length);
                bad->set_depth(node.depth);
                bad->set_hash(hash);
                if (image != UUID::null) *bad->mutable_image_id() = image;
                bad->set_file_offset(fileOffset);
            } else {
                auto* good = response.mutable_good_extent();
                good->set_offset(offset);
                good->set_length(length);
            }
            watch.sending();
            bool const sent = writer->Write(response);
            watch.sent();
            if (!sent) throw Error(grpc::Status::CANCELLED);
        };
        try {
            take(backend->verifyProjection(projection, each));
        } catch (Stopped const&) {
            // Ended at the stop, with `ended`.
        }
    });
    return status.ok() ? ended : status;
}
