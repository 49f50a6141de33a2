/*
 * Fills Repository requests from ids and attributes, sends them and turns the answers into
 * expected values. Each unary method gives clientCall a stub method, a label, a duration and,
 * where the request has fields, a lambda that fills them; it then returns the response, one part
 * of it, or through nothing() just success or the error. List goes its own way: it opens the
 * stream itself, gathers points message by message, reads the final status and only then sorts.
 * machineName makes no call and works on a point already received.
 */
#include "client/repository/repositoryclient.h"

#include <algorithm>
#include <optional>

#include <google/protobuf/util/field_mask_util.h>

#include "common/asio/streamwatchdog.h"
#include "os/errors/categories.h"
#include "os/interruptible.h"
#include "os/timestamp.h"

using namespace std::chrono_literals;
namespace repo = zorv::proto::repository;
using zorv::UUID;
using zorv::ex::expected;

namespace {

// List looks for this text anywhere in the status message, so words around it do no harm, but a
// different wording falls through to the 404 test.
constexpr char kNoSuchMachine[] = "Machine matching query does not exist.";

// Drops the response of a call whose answer carries nothing the caller needs, keeping only success
// or the error.
template <typename Response>
expected<void> nothing(expected<Response> const& result) {
    if (!result) return result.error();
    return {};
}

// Takes the field's mutable accessor: calling it would already make the field present.
template <typename Mutable>
void setIfNotNull(UUID const& id, Mutable&& field) {
    // A null id leaves the field absent, which the server can tell apart from a field that is
    // present and holds the null id.
    if (id != UUID::null) *field() = id;
}

// With points at times 10 and 20, CreateDescending sets before to 2: comparing 20 with 10 gives 2,
// so 20 goes first. Equal times match neither value, which keeps the ordering strict as std::sort
// requires; the order among such points is unspecified.
void sortPoints(std::vector<repo::RecoveryPoint>& points, RepositoryClient::PointListSort sort) {
    if (sort == RepositoryClient::PointListSort::None) return;
    // 2: the first is later; 0: the first is earlier. A point without a time counts as the
    // epoch, so it sorts as the oldest.
    int const before = sort == RepositoryClient::PointListSort::CreateDescending ? 2 : 0;
    std::sort(points.begin(), points.end(),
              [before](repo::RecoveryPoint const& a, repo::RecoveryPoint const& b) {
                  return zorv::compareGRPCTimestamps(a.create_time(), b.create_time()) == before;
              });
}

} // namespace

RepositoryClient::RepositoryClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

expected<repo::RecoveryPoint> RepositoryClient::Create(
    UUID const& endpointId, std::vector<UUID> const& imageIds, UUID const& nodeId,
    Attributes const& attributes, google::protobuf::Timestamp const& snapshotTime,
    UUID const& recoveryPointId) {
    auto result = clientCall(&Stub::Create, "create", 15min, [&](repo::CreateRequest& request) {
        *request.mutable_endpoint_id() = endpointId;
        // Ids go out in vector order, duplicates included.
        for (auto const& id : imageIds) *request.add_image_ids() = id;
        *request.mutable_snapshot_time() = snapshotTime;
        auto& map = *request.mutable_attributes()->mutable_attributes();
        for (auto const& [key, value] : attributes) map[key] = value;
        setIfNotNull(nodeId, [&] { return request.mutable_node_id(); });
        setIfNotNull(recoveryPointId, [&] { return request.mutable_recovery_point_id(); });
    });
    if (!result) return result.error();
    return result->point();
}

expected<repo::DeleteResponse> RepositoryClient::DeleteAll(UUID const& endpointId,
                                                           UUID const& nodeId) {
    // Shares the Delete call with the method below; the request differs in naming an endpoint
    // instead of a recovery point. The node id is set directly, so even a null one is present in
    // the request.
    return clientCall(&Stub::Delete, "delete_all", 15min, [&](repo::DeleteRequest& request) {
        *request.mutable_endpoint_id() = endpointId;
        *request.mutable_node_id() = nodeId;
    });
}

expected<repo::DeleteResponse> RepositoryClient::Delete(UUID const& recoveryPointId,
                                                        UUID const& nodeId) {
    return clientCall(&Stub::Delete, "delete", 15min, [&](repo::DeleteRequest& request) {
        *request.mutable_recovery_point_id() = recoveryPointId;
        setIfNotNull(nodeId, [&] { return request.mutable_node_id(); });
    });
}

// Takes the node before the lock, while Unlock takes the lock before the node. All are UUIDs, so
// swapped arguments still compile.
expected<repo::RecoveryPointLock> RepositoryClient::Lock(UUID const& recoveryPointId,
                                                         UUID const& nodeId, UUID const& lockId) {
    auto result = clientCall(&Stub::Lock, "lock", 10min, [&](repo::LockRequest& request) {
        *request.mutable_recovery_point_id() = recoveryPointId;
        *request.mutable_node_id() = nodeId;
        // Without a lock id the field stays absent; the lock the server answers with is what the
        // caller gets back.
        setIfNotNull(lockId, [&] { return request.mutable_lock_id(); });
    });
    if (!result) return result.error();
    return result->lock();
}

expected<void> RepositoryClient::Unlock(UUID const& recoveryPointId, UUID const& lockId,
                                        UUID const& nodeId) {
    return nothing(clientCall(&Stub::Unlock, "unlock", 10min, [&](repo::UnlockRequest& request) {
        *request.mutable_recovery_point_id() = recoveryPointId;
        *request.mutable_lock_id() = lockId;
        *request.mutable_node_id() = nodeId;
    }));
}

expected<repo::QueryResponse> RepositoryClient::Query(UUID const& recoveryPointId,
                                                      UUID const& nodeId) {
    return clientCall(&Stub::Query, "query", 15min, [&](repo::QueryRequest& request) {
        *request.mutable_id() = recoveryPointId;
        setIfNotNull(nodeId, [&] { return request.mutable_node_id(); });
    });
}

expected<bool> RepositoryClient::SetExists(UUID const& nodeId, UUID const& endpointId) {
    auto result = clientCall(&Stub::SetExists, "recovery_set_exists", 5min,
                             [&](repo::SetExistsRequest& request) {
                                 *request.mutable_endpoint_id() = endpointId;
                                 *request.mutable_node_id() = nodeId;
                             });
    if (!result) return result.error();
    return result->exists();
}

expected<void> RepositoryClient::InspectSet(UUID const& nodeId, UUID const& endpointId,
                                            bool fixProblems) {
    return nothing(clientCall(&Stub::InspectSet, "inspect_set", 60min,
                              [&](repo::InspectSetRequest& request) {
                                  *request.mutable_endpoint_id() = endpointId;
                                  *request.mutable_node_id() = nodeId;
                                  request.set_fix_problems(fixProblems);
                              }));
}

expected<std::vector<UUID>> RepositoryClient::ListRecoverySets(UUID const& nodeId) {
    auto result = clientCall(&Stub::ListRecoverySets, "list_recovery_sets", 15min,
                             [&](repo::ListRecoverySetsRequest& request) {
                                 *request.mutable_node_id() = nodeId;
                             });
    if (!result) return result.error();
    std::vector<UUID> sets;
    sets.reserve(static_cast<std::size_t>(result->sets_size()));
    // Converts each protobuf id into a UUID, keeping the server's order.
    for (auto const& id : result->sets()) sets.emplace_back(id);
    return sets;
}

expected<zorv::proto::HealthCheckResponse> RepositoryClient::GetHealth() {
    return clientCall(&Stub::Check, "check", 120s);
}

expected<void> RepositoryClient::Refresh(std::vector<UUID> const& nodeIds) {
    return nothing(clientCall(&Stub::Refresh, "refresh_storage_nodes", 1min,
                              [&](repo::RefreshRequest& request) {
                                  // Taking the mutable submessage before the loop makes it present
                                  // even when nodeIds is empty, so the request then carries it
                                  // with no ids.
                                  auto* nodes = request.mutable_storage_node_recovery_points();
                                  for (auto const& id : nodeIds) *nodes->add_storage_node_ids() = id;
                              }));
}

expected<std::vector<repo::RecoveryPoint>> RepositoryClient::List(
    UUID const& nodeId, UUID const& endpointId, std::optional<google::protobuf::FieldMask> const& mask,
    PointListSort sort) {
    using google::protobuf::util::FieldMaskUtil;
    // A plain context: the stream has no deadline, only the watchdog, and no identity metadata.
    grpc::ClientContext context;
    repo::ListRequest request;
    *request.mutable_endpoint_id() = endpointId;
    *request.mutable_node_id() = nodeId;
    if (mask) {
        *request.mutable_field_mask() = *mask;
        // Sorting needs the creation time even if the caller's mask omits it: without it every
        // point would count as the epoch and compare equal. The path is added to the request's
        // copy, so the caller's mask is unchanged, but the returned points may carry a time that
        // was not asked for.
        if (sort != PointListSort::None)
            FieldMaskUtil::AddPathToFieldMask<repo::RecoveryPoint>("create_time",
                                                                   request.mutable_field_mask());
    } else {
        *request.mutable_field_mask() = FieldMaskUtil::GetFieldMaskForAllFields<repo::RecoveryPoint>();
    }

    auto const start = std::chrono::system_clock::now();
    std::vector<repo::RecoveryPoint> points;
    grpc::Status status;
    {
        // Made before the stream opens, so that the first period also covers the first answer.
        std::optional<zorv::GRPCStreamWatchdog<grpc::ClientContext>> watchdog;
        watchdog.emplace(context, "repository_list");
        // The pass covers just the opening of the stream and is given up before the first read. A
        // refusal returns before any call is made.
        std::optional<zorv::proto::InProcessCallPass> pass(std::in_place, channel.get());
        if (pass->refused()) return zorv::proto::InProcessCallPass::refusal();
        auto reader = stub->List(&context, request);
        pass.reset();
        repo::ListResponse message;
        while (reader->Read(&message)) {
            // Tested once per received message, before its points are taken.
            if (zorv::Interruptible::interrupted()) {
                // Cancelling comes before the draining loop; otherwise that loop would read
                // through the rest of the listing.
                context.TryCancel();
                // A cancelled call ends its reads at once; Finish wants them all consumed.
                while (reader->Read(&message)) {
                }
                reader->Finish();
                throw zorv::Interruptible::Exception();
            }
            // Each message starts a new period, so a long listing may run on as long as messages
            // keep coming.
            watchdog->resetTimeout();
            // Moving the points out is fine because the next Read overwrites the message anyway.
            for (auto& point : *message.mutable_points()) points.push_back(std::move(point));
        }
        // The watchdog goes before the final status is read.
        watchdog.reset();
        status = reader->Finish();
    }
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start);
    // Written for failed listings too, since the status is examined only afterwards.
    zorv::log::impl(8, false, "Time for Repository::List", "seconds", seconds.count(), "node_id",
                    nodeId, "endpoint_id", endpointId);

    // Tested ahead of the general failure branch, so an unknown machine is neither logged nor
    // returned as an error. If nothing was received, the caller sees an empty list, just as for an
    // empty set.
    if (status.error_message().find(kNoSuchMachine) != std::string::npos) return points;
    if (!status.ok()) {
        zorv::Error error(status);
        if (error.systemCode() == zorv::http::make_error_code(zorv::http::errc(404))) return points;
        error.log("");
        // Points gathered before the failure are dropped; the caller gets the error alone.
        return error;
    }
    sortPoints(points, sort);
    return points;
}

namespace zorv {

std::string machineName(proto::repository::RecoveryPoint const& point) {
    auto const& attributes = point.attributes().attributes();
    // An attribute that is present but empty is returned as it is, without the fallback.
    if (auto it = attributes.find("machine_name"); it != attributes.end()) return it->second;
    std::string names;
    // Gathers the keys for the log line alone, as in "a,b"; a protobuf map has no fixed iteration
    // order, so neither has this list.
    for (auto const& [key, value] : attributes) {
        if (!names.empty()) names += ',';
        names += key;
    }
    // A point without an endpoint id ends up with the bare prefix "endpoint_id_", so such points
    // share one name.
    std::string const endpoint = point.has_endpoint_id() ? point.endpoint_id().value() : "";
    log::impl(4, false, "Machine name attribute not found. Will use generic.", "recovery_point_id",
              point.id().value(), "attribute_names", names);
    return "endpoint_id_" + endpoint;
}

} // namespace zorv
