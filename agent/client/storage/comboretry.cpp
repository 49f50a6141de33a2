// The storage combination's listings under the cloud retry policy.

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/use_future.hpp>
#include <grpcpp/channel.h>

#include "client/storage/storagecombo.h"
#include "common/retry/cloudretrypolicy.h"
#include "common/retry/retryableoperation.h"

using namespace zorv;

namespace zorv {

template <typename T>
ex::expected<T> getWithRetry(proto::storage::StorageNode const& node,
                             std::function<bool()> canceled,
                             std::function<ex::expected<T>(StorageCombo&)> query) {
    // Built here so that a node that cannot be reached at all fails before any retry; the run's
    // thread alone uses and replaces it afterwards.
    auto combo = std::make_shared<std::unique_ptr<StorageCombo>>(std::make_unique<StorageCombo>(node));
    auto isCanceled = [canceled] { return canceled && canceled(); };

    auto operation = [combo, query] { return query(**combo); };
    auto validator = [combo, isCanceled, node](ex::expected<T> const& result) {
        if (isCanceled()) return RetryVerdict::Cancel;
        if (result) return RetryVerdict::Accept;
        if ((*combo)->channel()->GetState(true) == GRPC_CHANNEL_SHUTDOWN) {
            combo->reset();
            *combo = std::make_unique<StorageCombo>(node);
        }
        // Every failure is retried, whatever it is: the node may come back.
        return RetryVerdict::Retry;
    };

    CancelToken token;
    auto future = async_retry(std::move(operation), std::move(validator), boost::asio::use_future,
                              token, retryPolicy());
    // The waits between runs last half a minute and more: a cancel must not sit them out.
    bool interrupted = false;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!interrupted && isCanceled()) {
            token.cancel();
            interrupted = true;
        }
    }
    return future.get();
}

template ex::expected<std::vector<UUID>> getWithRetry<std::vector<UUID>>(
    proto::storage::StorageNode const&, std::function<bool()>,
    std::function<ex::expected<std::vector<UUID>>(StorageCombo&)>);
template ex::expected<std::vector<StorageCombo::RecoveryPoint>>
getWithRetry<std::vector<StorageCombo::RecoveryPoint>>(
    proto::storage::StorageNode const&, std::function<bool()>,
    std::function<ex::expected<std::vector<StorageCombo::RecoveryPoint>>(StorageCombo&)>);

} // namespace zorv

ex::expected<std::vector<UUID>> StorageCombo::getRecoveryPointIDsWithRetry(
    proto::storage::StorageNode const& node, UUID const& endpoint, std::function<bool()> canceled,
    RepositoryClient::PointListSort sort) {
    return getWithRetry<std::vector<UUID>>(
        node, std::move(canceled),
        [endpoint, sort](StorageCombo& combo) { return combo.getRecoveryPointIDs(endpoint, sort); });
}

ex::expected<std::vector<StorageCombo::RecoveryPoint>> StorageCombo::getRecoveryPointsWithRetry(
    proto::storage::StorageNode const& node, UUID const& endpoint, google::protobuf::FieldMask mask,
    std::function<bool()> canceled, RepositoryClient::PointListSort sort) {
    return getWithRetry<std::vector<RecoveryPoint>>(
        node, std::move(canceled), [endpoint, mask, sort](StorageCombo& combo) {
            return combo.getRecoveryPoints(endpoint, mask, sort);
        });
}
