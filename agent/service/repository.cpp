/*
 * Serves the repository RPCs: creating, deleting, locking, listing and querying recovery points on
 * storage nodes, and reporting them to the director. A handler runs inside serviceCall, turns the
 * request's ids into a node or backend of the provider, and unwraps their results with must, so a
 * failure travels as a thrown Error up to serviceCall. Create and Delete post their single change
 * when done, while Refresh starts one background thread per node that reads the node's points and
 * sends them together. The thread map and the stopping flag are shared between those threads and
 * the destructor, which joins what still runs.
 */
#include "service/repository.h"

#include <sys/prctl.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/field_mask_util.h>

#include "client/refresh/refreshclient.h"
#include "common/servicecall/streamstop.h"
#include "os/crashpoint.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/storageprovider.h"
#include "service/jobservice.h"
#include "storage/backend/backend.h"
#include "storage/repository/recoverypoint.h"
#include "zorvex/future.h"

using namespace zorv;
namespace pr = zorv::proto::repository;
using google::protobuf::util::FieldMaskUtil;

namespace {

using BackendPtr = std::shared_ptr<storage::Backend>;

// The line comes in as an argument because __LINE__ in this body would name this function instead
// of the handler.
source_location here(char const* rpc, std::uint32_t line) {
    return source_location{"agent/service/repository", rpc, line};
}

// A macro, so that __LINE__ is taken at the handler. The lambda goes through the variadic part
// because the commas in its capture list would otherwise split it into several arguments. It uses
// the name context from the scope around it, so a handler has to call its parameter that.
#define ZORV_REPOSITORY_CALL(rpc, details, ...) serviceCall(context, __VA_ARGS__, details, here(rpc, __LINE__))

// Unwraps a result or throws its Error. The value is returned by value, not as a reference into
// the dying parameter, so a range loop over must(node->allSets()) keeps the list alive until the
// loop ends.
template <typename T>
T must(ex::expected<T> result) {
    if (!result.has_value()) throw result.error();
    return std::move(*result);
}

// Being no template, this overload wins for expected<void>, which has no value to move out.
inline void must(ex::expected<void> const& result) {
    if (!result.has_value()) throw result.error();
}

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR);
}

// A required id of a request: only presence is tested; an empty value is the nil UUID and text
// that is not a UUID throws INVALID_UUID_CONVERSION.
template <typename Request>
UUID required(Request const* request, bool (Request::*has)() const, proto::UUID const& (Request::*get)() const,
              char const* field) {
    // The default instance is what a protobuf getter hands back for an unset sub-message, so it
    // counts as carrying no field.
    if (request != &Request::default_instance() && (request->*has)()) return UUID((request->*get)());
    throw badParameter(std::string(field) + " is required");
}

// Deduces the request type so that one helper serves the different request messages. A request
// type without a node_id field fails to compile here.
UUID requireNodeID(auto const* request) {
    using R = std::remove_cvref_t<decltype(*request)>;
    return required<R>(request, &R::has_node_id, &R::node_id, "node_id");
}
UUID requireEndpointID(auto const* request) {
    using R = std::remove_cvref_t<decltype(*request)>;
    return required<R>(request, &R::has_endpoint_id, &R::endpoint_id, "endpoint_id");
}
UUID requireRecoveryPointID(auto const* request) {
    using R = std::remove_cvref_t<decltype(*request)>;
    return required<R>(request, &R::has_recovery_point_id, &R::recovery_point_id, "recovery_point_id");
}
UUID requireID(pr::QueryRequest const* request) {
    return required<pr::QueryRequest>(request, &pr::QueryRequest::has_id, &pr::QueryRequest::id, "id");
}

// Completes the image entries with the full image messages the backend finds.
void addImageDetails(BackendPtr const& backend, pr::RecoveryPoint* point) {
    for (auto& entry : *point->mutable_images()) {
        // The try block sits inside the loop, so one image that fails does not keep the later ones
        // from being completed. Only Error is absorbed; another exception type still reaches the
        // caller.
        try {
            auto found = backend->image(UUID(entry.id()));
            if (found) entry = (*found)->toMessage();
        } catch (Error const&) {
            // An entry that cannot be looked up keeps its id.
        }
    }
}

// Reports one change of a node's points. A failed report never fails the caller's call: the
// point is already created or deleted, and the next full refresh carries it.
void postRecoveryPointWithAction(pr::RecoveryPoint const& point, UUID const& nodeId, RefreshClient::Action action) {
    // Without a director there is nobody to report to, which is a normal setup and not a failure
    // of the change.
    if (!RefreshClient::directorConfigured()) {
        log::impl(7, false, "No director address: recovery point not posted", "storage_node_id", to_string(nodeId),
                  "recovery_point_id", to_string(UUID(point.id())), "action", static_cast<int>(action));
        return;
    }
    // A report can fail by throwing, for instance while the client is built, or by returning an
    // error. Both end up here, so a single place below logs them.
    std::optional<Error> failure;
    try {
        RefreshClient client;
        auto sent = client.SetStorageNodeRecoveryPoints(nodeId, {point}, action);
        if (!sent) failure = sent.error();
    } catch (...) {
        failure = lippincott(NoLog{});
    }
    if (failure) {
        log::impl(4, false, "Failed to post recovery point", "storage_node_id", to_string(nodeId), "recovery_point_id",
                  to_string(UUID(point.id())), "action", static_cast<int>(action), "error", *failure);
    }
}

void writeRecoveryPoint(grpc::ServerWriter<pr::ListResponse>* writer, StreamStop::Open& open,
                        pr::RecoveryPoint const& point) {
    pr::ListResponse response;
    *response.add_points() = point;
    // The calls to sending and sent bracket the blocking Write. The result is tested only after
    // sent, so the bracket is closed for a failed write as well.
    open.sending();
    bool const sent = writer->Write(response, grpc::WriteOptions());
    open.sent();
    // gRPC returns false from Write once the stream is broken, and no later message could arrive.
    // Throwing leaves the listing callback instead of reading further points for a caller that has
    // gone.
    if (!sent) {
        throw Error(grpc::Status(grpc::StatusCode::CANCELLED, "List stream closed"),
                    source_location{"agent/service/repository", "writeRecoveryPoint", __LINE__});
    }
}

// An open image whose data has not reached its size would become a point that cannot be read
// back; refused, and left open so that its writer can resume it.
void refuseIncompleteImages(storage::Backend& backend, std::set<UUID> const& imageIds) {
    // Only images that are still active are looked at; a requested id that is not among them
    // passes without a test here.
    for (auto const& image : backend.activeImages()) {
        // Skips active images that were not asked for, and foreign ones, whose progress is not
        // judged here.
        if (!imageIds.count(image->id()) || image->foreign()) continue;
        auto* state = image->writeStateNoThrow();
        if (state == nullptr) continue;
        auto const expected = state->expectedOffset();
        // With a size of 8192, an expected offset of 4096 is refused and one of 8192 passes. The
        // first incomplete image ends the check, so the error names one image even if several are
        // short.
        if (expected >= image->size()) continue;
        Error error(proto::make_error_code(proto::errc::IMAGE_NOT_READABLE), "Image data has not reached its size",
                    proto::Error::SEV_ERROR);
        error.details()["image_id"] = to_string(image->id());
        error.details()["expected_offset"] = std::to_string(expected);
        error.details()["size"] = std::to_string(image->size());
        throw error;
    }
}

// The detail text of an id field; left out when the text is not a UUID (the handler then fails
// with the conversion's own error).
void addIdDetail(Details& details, char const* key, bool present, proto::UUID const& id) {
    // Absent and empty ids are both recorded as the nil UUID, the same value List works with when
    // no endpoint is named.
    if (!present || id.value().empty()) {
        details[key] = to_string(UUID::null);
    } else if (UUID::isValid(id.value())) {
        details[key] = to_string(UUID(id.value()));
    }
}

}  // namespace

// The hold shares ownership of the provider, so that it outlives the refresh threads using it. If
// no shared_ptr owns the provider, lock() gives null and the creator has to keep the provider
// alive itself.
RepositoryService::RepositoryService(StorageProvider& provider)
    : m_provider(provider), m_providerHold(provider.weak_from_this().lock()) {}

RepositoryService::~RepositoryService() {
    // Set before the mutex is taken: a refresh thread that gets the mutex after the map was moved
    // out is then certain to see the flag, and leaves its entry to the join below.
    m_stopping.exchange(true);
    std::map<UUID, std::thread> threads;
    {
        std::lock_guard lock(m_refreshMutex);
        // Moving the map out passes ownership of the threads to this function, so the loop below
        // can join them without touching the shared map.
        threads = std::move(m_refreshThreads);
        m_refreshThreads.clear();
    }
    // Joined without the mutex: a finishing thread may still be waiting for it.
    for (auto& [nodeId, thread] : threads) {
        std::ostringstream id;
        id << thread.get_id();
        log::impl(8, false, "Waiting on Storage Node Refresh thread", "id", id.str(), "storage_node_id",
                  to_string(nodeId));
        if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Released only after the joins, because a running refresh still reads through m_provider.
    m_providerHold.reset();
}

grpc::Status RepositoryService::Create(grpc::ServerContext* context, pr::CreateRequest const* request,
                                       pr::CreateResponse* response) {
    return ZORV_REPOSITORY_CALL("Create", Details(), [this, request, response] {
        crashPoint("__ZORV_TEST_POINT_KILL_AT", "create");
        // A set, so an image id sent twice counts once.
        std::set<UUID> imageIds;
        for (auto const& id : request->image_ids()) imageIds.insert(UUID(id));
        if (imageIds.empty()) {
            throw Error(proto::make_error_code(proto::errc::RECOVERY_POINT_HAS_NO_IMAGES),
                        "Cannot create a RecoveryPoint with no images", proto::Error::SEV_ERROR);
        }
        // The node may be left out and then falls back to the provider's default; the recovery set
        // has no such fallback and is required.
        UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : m_provider.defaultId();
        UUID const setId = requireEndpointID(request);
        auto backend = must(m_provider.backendBySet(nodeId, setId));
        UUID const pointId = request->has_recovery_point_id() ? UUID(request->recovery_point_id()) : UUID::random();

        // Tested before anything is created, so a refusal leaves no point behind to be removed.
        refuseIncompleteImages(*backend, imageIds);
        auto point = must(backend->createRecoveryPoint(pointId, imageIds, setId, request->snapshot_time(),
                                                       request->attributes()));
        auto message = point->toMessage();
        addImageDetails(backend, &message);

        // The point exists by now, so a chain that cannot be updated has to take it away again.
        // The result of that deletion is dropped on purpose: the caller should see why the chain
        // failed, not a follow-up error.
        if (auto chained = backend->updateRecoveryChain(setId, point); !chained) {
            (void)backend->deleteRecoveryPoint(pointId);
            auto error = chained.error();
            error.details()["node_id"] = to_string(nodeId);
            throw error;
        }

        auto node = must(m_provider.storageNode(nodeId));
        // The cast gives null for other kinds of node, which keep no separate cloud record and
        // skip this step.
        if (auto* cloud = dynamic_cast<GoogleCloudStorageNode*>(node.get())) {
            // A client failure removes the local point too, so that no point stays without its
            // cloud record. The original exception is what gets raised.
            try {
                cloud->client()->createRecoveryPoint(message);
            } catch (...) {
                (void)backend->deleteRecoveryPoint(pointId);
                throw lippincott();
            }
        }

        // Comes after the steps that can still undo the point, so the director is not told of one
        // that was rolled back. It also has to precede the move below, which empties the message.
        postRecoveryPointWithAction(message, nodeId, RefreshClient::Action::Create);
        *response->mutable_point() = std::move(message);
    });
}

// Deletes one point for both forms of Delete. Backend and node are looked up first, so an unknown
// id or node throws before anything is changed.
void RepositoryService::deleteRecoveryPoint(UUID const& recoveryPointId, UUID const& nodeId) {
    auto backend = must(m_provider.backendByRecoveryPoint(nodeId, recoveryPointId));
    auto node = must(m_provider.storageNode(nodeId));

    // The cloud record goes only once the point is known to be unlocked, and before the point,
    // so that a failure there leaves the point as it was.
    storage::Backend::BeforeDelete removeCloudRecord;
    // The shared cast lets the hook own a reference to the node. For other nodes the hook stays
    // empty.
    if (auto cloud = std::dynamic_pointer_cast<GoogleCloudStorageNode>(node)) {
        // The id is captured by reference, so the hook must have run before this function returns;
        // it must not be stored for later.
        removeCloudRecord = [cloud, &recoveryPointId](RecoveryPoint const&) {
            auto client = cloud->client();
            auto url = client->recoveryPointURL(recoveryPointId);
            log::impl(6, false, "Deleting recovery point from cloud", "id", to_string(recoveryPointId), "url", url);
            client->deleteRecoveryPoint(url);
        };
    }
    auto deleted = must(backend->deleteUnlockedRecoveryPoint(recoveryPointId, removeCloudRecord));
    // The report is built from the point that the deletion hands back, since it can no longer be
    // looked up by id.
    postRecoveryPointWithAction(deleted->toMessage(), nodeId, RefreshClient::Action::Delete);
}

grpc::Status RepositoryService::Delete(grpc::ServerContext* context, pr::DeleteRequest const* request,
                                       pr::DeleteResponse*) {
    // Holds the answer for a request that names neither a point nor a set. It is kept outside the
    // handler and returned as it is, instead of being thrown through serviceCall.
    std::optional<grpc::Status> direct;
    auto status = ZORV_REPOSITORY_CALL("Delete", Details(), [this, request, &direct] {
        UUID const nodeId = requireNodeID(request);
        switch (request->id_case()) {
        case pr::DeleteRequest::kRecoveryPointId:
            deleteRecoveryPoint(UUID(request->recovery_point_id()), nodeId);
            return;
        case pr::DeleteRequest::kEndpointId: {
            UUID const setId(request->endpoint_id());
            auto node = must(m_provider.storageNode(nodeId));
            std::vector<UUID> ids;
            // A listing that fails deletes nothing: the set's points are all known first.
            must(node->listRecoveryPointIDs(setId, [&ids](StorageNode::BackendPtr const&, UUID const& id) {
                ids.push_back(id);
            }));
            // The points go one at a time, and the first failure ends the loop. If the second of
            // three fails, the first stays deleted and the third is not attempted.
            for (auto const& id : ids) deleteRecoveryPoint(id, nodeId);
            return;
        }
        default:
            direct = badParameter("id is required");
            return;
        }
    });
    // A failure inside the handler, such as a missing node_id, takes precedence over the stored
    // answer.
    if (status.ok() && direct) return *direct;
    return status;
}

grpc::Status RepositoryService::Lock(grpc::ServerContext* context, pr::LockRequest const* request,
                                     pr::LockResponse* response) {
    return ZORV_REPOSITORY_CALL("Lock", Details(), [this, request, response] {
        UUID const nodeId = requireNodeID(request);
        UUID const pointId = requireRecoveryPointID(request);
        auto backend = must(m_provider.backendByRecoveryPoint(nodeId, pointId));
        // An absent lock id is passed on as the nil UUID. The response carries the id that the
        // backend returns, not the requested one, so callers should keep that one for Unlock.
        UUID const lockId = request->has_lock_id() ? UUID(request->lock_id()) : UUID::null;
        auto const taken = must(backend->createRecoveryPointLock(pointId, lockId));
        *response->mutable_lock()->mutable_id() = taken;
        *response->mutable_lock()->mutable_recovery_point_id() = pointId;
    });
}

grpc::Status RepositoryService::Unlock(grpc::ServerContext* context, pr::UnlockRequest const* request,
                                       pr::UnlockResponse*) {
    return ZORV_REPOSITORY_CALL("Unlock", Details(), [this, request] {
        UUID const nodeId = requireNodeID(request);
        UUID const pointId = requireRecoveryPointID(request);
        auto backend = must(m_provider.backendByRecoveryPoint(nodeId, pointId));
        // Absent becomes nil exactly as in Lock, so both calls hand the backend the same value for
        // a request without a lock id.
        UUID const lockId = request->has_lock_id() ? UUID(request->lock_id()) : UUID::null;
        must(backend->removeRecoveryPointLock(pointId, lockId));
    });
}

grpc::Status RepositoryService::SetExists(grpc::ServerContext* context, pr::SetExistsRequest const* request,
                                          pr::SetExistsResponse* response) {
    return ZORV_REPOSITORY_CALL("SetExists", Details(), [this, request, response] {
        UUID const nodeId = requireNodeID(request);
        UUID const setId = requireEndpointID(request);
        auto backend = m_provider.backendBySet(nodeId, setId);
        if (!backend) {
            // Only a set that was not found means "does not exist". Other errors fail the call, so
            // a node that cannot be read is not mistaken for one without the set.
            if (backend.error().code() != proto::make_error_code(proto::errc::OBJECT_NOT_FOUND)) throw backend.error();
            response->set_exists(false);
            return;
        }
        // Finding a backend for the set is not yet the answer; what counts is whether that backend
        // has a recovery chain for it.
        response->set_exists(must((*backend)->recoveryChainExists(setId)));
    });
}

grpc::Status RepositoryService::InspectSet(grpc::ServerContext* context, pr::InspectSetRequest const* request,
                                           pr::InspectSetResponse*) {
    return ZORV_REPOSITORY_CALL("InspectSet", Details(), [this, request] {
        UUID const nodeId = requireNodeID(request);
        UUID const setId = requireEndpointID(request);
        auto node = must(m_provider.storageNode(nodeId));
        // The findings are not part of the response: the caller learns only whether the inspection
        // succeeded. With fix_problems set, the call may change the repository.
        must(node->inspectSet(setId, request->fix_problems()));
    });
}

// Reads one point as a message and throws if it cannot be read. Asking for images costs a further
// lookup for each image of the point, so List does so only when the field mask wants them, while a
// refresh always does.
pr::RecoveryPoint RepositoryService::recoveryPointProtoFromID(BackendPtr backend, UUID const& id, bool images) const {
    // The stored record with its image ids (the repository's references), not the cached point.
    if (!images) return must(backend->repositoryDriver()->recoveryPoint(id))->toMessage();
    auto message = must(backend->recoveryPoint(id))->toMessage();
    addImageDetails(backend, &message);
    return message;
}

grpc::Status RepositoryService::List(grpc::ServerContext* context, pr::ListRequest const* request,
                                     grpc::ServerWriter<pr::ListResponse>* writer) {
    // Built before serviceCall is entered, where a thrown conversion error would not be caught.
    // This is why addIdDetail tests the text first instead of just converting it.
    Details details;
    addIdDetail(details, "node_id", request->has_node_id(), request->node_id());
    addIdDetail(details, "endpoint_id", request->has_endpoint_id(), request->endpoint_id());
    // A listing goes on while its caller takes it, also once the server stops.
    StreamStop::Open open(*context);
    return ZORV_REPOSITORY_CALL("List", details, [this, request, writer, &open] {
        UUID const nodeId = requireNodeID(request);
        auto node = must(m_provider.storageNode(nodeId));
        // No mask means all fields, so a plain request takes the most expensive path, images
        // included.
        auto const mask = request->has_field_mask() ? request->field_mask()
                                                    : FieldMaskUtil::GetFieldMaskForAllFields<pr::RecoveryPoint>();
        bool const images = FieldMaskUtil::IsPathInFieldMask("images", mask);
        // The mask decides how much is read, not what is trimmed. A mask of "id" alone sends bare
        // ids with no lookup per point, "create_time" sends the whole stored record, and "images"
        // sends the point with its image details.
        bool const full = images || FieldMaskUtil::IsPathInFieldMask("attributes", mask) ||
                          FieldMaskUtil::IsPathInFieldMask("create_time", mask);
        // An unset endpoint_id reads as an empty message and becomes the nil UUID, which selects
        // all sets below.
        UUID const endpointId(request->endpoint_id());

        // Called once per listed id, and writes right away, so points reach the caller while the
        // listing is still going on.
        auto const send = [this, writer, &open, full, images](StorageNode::BackendPtr const& backend, UUID const& id) {
            if (!full) {
                pr::RecoveryPoint point;
                *point.mutable_id() = id;
                writeRecoveryPoint(writer, open, point);
                return;
            }
            writeRecoveryPoint(writer, open, recoveryPointProtoFromID(backend, id, images));
        };
        // A set whose listing fails ends the call with its error, after every other set.
        std::optional<Error> failure;
        // Keeps the first error only. With sets A, B and C where B cannot be listed, the points of
        // A and C are still streamed and the call ends with B's error.
        auto const listSet = [&](UUID const& setId) {
            auto listed = node->listRecoveryPointIDs(setId, send);
            if (!listed && !failure) failure = listed.error();
        };
        if (endpointId != UUID::null) {
            listSet(endpointId);
        } else {
            for (auto const& setId : must(node->allSets())) listSet(setId);
        }
        if (failure) throw *failure;
    });
}

grpc::Status RepositoryService::ListRecoverySets(grpc::ServerContext* context,
                                                 pr::ListRecoverySetsRequest const* request,
                                                 pr::ListRecoverySetsResponse* response) {
    return ZORV_REPOSITORY_CALL("ListRecoverySets", Details(), [this, request, response] {
        UUID const nodeId = requireNodeID(request);
        auto node = must(m_provider.storageNode(nodeId));
        for (auto const& id : must(node->allSets())) *response->add_sets() = id;
    });
}

grpc::Status RepositoryService::Query(grpc::ServerContext* context, pr::QueryRequest const* request,
                                      pr::QueryResponse* response) {
    return ZORV_REPOSITORY_CALL("Query", Details(), [this, request, response] {
        UUID const nodeId = requireNodeID(request);
        UUID const pointId = requireID(request);
        auto backend = must(m_provider.backendByRecoveryPoint(nodeId, pointId));
        auto point = must(backend->recoveryPoint(pointId));
        auto message = point->toMessage();
        addImageDetails(backend, &message);
        *response->mutable_point() = std::move(message);
        auto locks = backend->recoveryPointLocks(pointId);
        // Locks are an extra to the point: if they cannot be read, the answer goes out without
        // them and the failure is only logged.
        if (locks) {
            *response->mutable_locks() = std::move(*locks);
        } else {
            log::impl(4, false, "Failed to enumerate recovery point locks", "recovery_point_id", to_string(pointId),
                      "error", locks.error());
        }
    });
}

grpc::Status RepositoryService::GetStatus(grpc::ServerContext* context, pr::GetStatusRequest const*,
                                          pr::GetStatusResponse*) {
    return ZORV_REPOSITORY_CALL("GetStatus", Details(), [] {});
}

grpc::Status RepositoryService::GetConfig(grpc::ServerContext* context, pr::GetConfigRequest const*,
                                          pr::GetConfigResponse*) {
    return ZORV_REPOSITORY_CALL("GetConfig", Details(), [] {});
}

grpc::Status RepositoryService::SetConfig(grpc::ServerContext* context, pr::SetConfigRequest const*,
                                          pr::SetConfigResponse*) {
    return ZORV_REPOSITORY_CALL("SetConfig", Details(), [] {});
}

grpc::Status RepositoryService::Check(grpc::ServerContext* context, proto::HealthCheckRequest const*,
                                      proto::HealthCheckResponse* response) {
    return ZORV_REPOSITORY_CALL("Check", Details(), [this, response] {
        auto diagnostics = m_provider.healthCheckDiagnostics();
        // Problems do not fail the call. It still answers OK, and the caller has to read the
        // status field and the diagnostics beside it.
        if (diagnostics.empty()) {
            response->set_status(proto::HealthCheckResponse::SERVING);
            return;
        }
        *response->mutable_diagnostics() = std::move(diagnostics);
        response->set_status(proto::HealthCheckResponse::UNHEALTHY);
    });
}

grpc::Status RepositoryService::Refresh(grpc::ServerContext* context, pr::RefreshRequest const* request,
                                        pr::RefreshResponse*) {
    // Returns once the node threads are started, not when they finish; the outcome of a refresh
    // shows up in the log alone.
    return ZORV_REPOSITORY_CALL("Refresh", Details(), [this, request] { refreshWorker(request); });
}

// Runs on the thread of the call and names it; on Linux, threads started from here inherit that
// name. A request of an unknown kind is logged and the call still answers OK.
void RepositoryService::refreshWorker(pr::RefreshRequest const* request) {
    ::prctl(PR_SET_NAME, "RepoRefresh", 0, 0, 0);
    if (request->what_case() == pr::RefreshRequest::kStorageNodeRecoveryPoints) {
        refreshStorageNodeRecoveryPoints(request->storage_node_recovery_points());
        return;
    }
    log::impl(3, true, "Invalid or unknown Refresh request", "request", request->ShortDebugString());
}

void RepositoryService::refreshStorageNodeRecoveryPoints(pr::RefreshRequest::StorageNodes const& nodes) {
    for (auto const& entry : nodes.storage_node_ids()) {
        // Held while the thread is started and stored. A refresh that finishes at once blocks on
        // this mutex in its exit step, and so finds its entry instead of missing it and leaving it
        // behind for good.
        std::lock_guard lock(m_refreshMutex);
        UUID const nodeId(entry);
        // A node whose refresh still runs gets no second one.
        if (m_refreshThreads.count(nodeId)) continue;
        // The id is copied into the thread, since the request and this loop's variables are gone
        // long before the refresh ends.
        m_refreshThreads.emplace(nodeId, std::thread([this, nodeId] { refreshRecoveryPoints(nodeId); }));
    }
}

// Body of one refresh thread. It lists the node's sets, reads the points in parallel tasks, waits
// for them and sends the result in one call. A listing that fails ends the refresh before anything
// is sent, so a partial listing does not reach the director.
void RepositoryService::refreshRecoveryPoints(UUID const& nodeId) {
    // Runs last, after everything else of the refresh has gone.
    struct ExitStep {
        RepositoryService& service;
        UUID nodeId;
        ~ExitStep() {
            // An early way out that needs no mutex; the decisive test is the one repeated under
            // the lock.
            if (service.m_stopping.load()) return;
            log::impl(8, false, "Removing tracking for Storage Node refresh thread", "storage_node_id",
                      to_string(nodeId));
            std::lock_guard lock(service.m_refreshMutex);
            // The destructor took the map meanwhile and joins this thread: leave it alone.
            if (service.m_stopping.load()) return;
            auto found = service.m_refreshThreads.find(nodeId);
            if (found == service.m_refreshThreads.end()) return;
            // The thread is removing its own entry and cannot join itself. Detaching must come
            // before the erase, because destroying a joinable std::thread terminates the process.
            found->second.detach();
            service.m_refreshThreads.erase(found);
        }
    } exitStep{*this, nodeId};

    try {
        auto node = must(m_provider.storageNode(nodeId));
        std::mutex pointsMutex;
        std::vector<pr::RecoveryPoint> points;
        std::vector<future<void>> pending;
        // Blocks until the started tasks are done. The tasks hold references to points and
        // pointsMutex, so this has to run on every way out of the scope once a task has been
        // started.
        auto const waitForTasks = [&pending] {
            detail::when_all_helper::when_all_iter(pending.begin(), pending.end()).get();
            pending.clear();
        };
        try {
            for (auto const& setId : must(node->allSets())) {
                must(node->listRecoveryPointIDs(setId, [&, setId](StorageNode::BackendPtr const& backend,
                                                                  UUID const& pointId) {
                    pending.push_back(async([this, backend, setId, pointId, &points, &pointsMutex] {
                        // Whatever goes wrong with one point is caught inside its task. The point
                        // is logged and left out, and the rest of the refresh goes on.
                        try {
                            auto point = recoveryPointProtoFromID(backend, pointId, true);
                            // Taken only after the point has been read, so the slow lookups run
                            // side by side and just the append is serialized.
                            std::lock_guard lock(pointsMutex);
                            points.push_back(std::move(point));
                        } catch (...) {
                            Details details;
                            details["endpoint_id"] = to_string(setId);
                            details["recovery_point_id"] = to_string(pointId);
                            (void)lippincott("Failed to get recovery point", details);
                        }
                    }));
                }));
            }
        } catch (...) {
            // No task may outlive the points it appends to.
            waitForTasks();
            throw;
        }
        waitForTasks();

        RefreshClient client;
        std::vector<pr::RecoveryPoint> copy;
        {
            std::lock_guard lock(pointsMutex);
            copy = points;
        }
        // RefreshNode marks the list as the node's points taken together, unlike the single
        // changes posted by Create and Delete.
        auto sent = client.SetStorageNodeRecoveryPoints(nodeId, copy, RefreshClient::Action::RefreshNode);
        // A failed send is logged with the number of points it carried and is not tried again
        // here; another Refresh request has to repeat it.
        if (!sent) {
            std::size_t count = 0;
            {
                std::lock_guard lock(pointsMutex);
                count = points.size();
            }
            log::impl(4, false, "Failed to send refresh of storage node recovery point(s)", "storage_node_id",
                      to_string(nodeId), "recovery_point_count", count, "error", sent.error());
        }
    } catch (Error const& error) {
        error.log("");
    } catch (...) {
        // Anything else would end the process from this thread.
        (void)lippincott();
    }
}
