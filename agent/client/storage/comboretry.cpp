// The storage combination's listings under the cloud retry policy, and for an agent's node
// asked again once the agent serves.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/channel.h>

#include "client/storage/storagecombo.h"
#include "client/storage/streambase.h"
#include "common/config/config.h"
#include "common/retry/cloudretrypolicy.h"
#include "common/retry/retryableoperation.h"
#include "os/log/log.h"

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

namespace {

[[noreturn]] void throwCanceled() {
    throw boost::system::system_error(boost::system::error_code(ECANCELED, boost::system::generic_category()));
}

// A listing of an agent's node, asked again after each retryable failure (the agent stopped,
// restarting or still provisioning the node) once the agent serves, within NETWORK_RETRY_COUNT
// retries: what a job's calls to that agent do. Any other failure is the answer.
template <typename T>
ex::expected<T> askAgentAgain(proto::storage::StorageNode const& node, std::function<bool()> const& canceled,
                              std::function<ex::expected<T>(StorageCombo&)> const& query) {
    auto isCanceled = [&] { return canceled && canceled(); };
    auto combo = std::make_unique<StorageCombo>(node);
    auto answer = query(*combo);
    std::int64_t delayMs = streams::firstRetryDelay().count();
    for (int left = StartupConfig::instance()->networkRetryCount; !answer && answer.error().retryable() && left > 0;
         --left) {
        if (isCanceled()) throwCanceled();
        log::impl(4, false, "Destination did not answer the listing; asking again once it serves", "node_id",
                  to_string(combo->nodeID()), "address", combo->address(), "error", answer.error(), "timeout",
                  delayMs);
        // In short waits, so that a cancel is seen within one; a wait that ended before its
        // time saw the agent connect again.
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kSlice{250};
        auto const until = Clock::now() + std::chrono::milliseconds(delayMs);
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            auto const slice =
                std::min<std::chrono::milliseconds>(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
            combo->awaitAgent(slice);
            if (isCanceled()) throwCanceled();
            if (Clock::now() < now + slice) break;
        }
        delayMs = streams::nextRetryDelay(delayMs);
        if (combo->channel()->GetState(true) == GRPC_CHANNEL_SHUTDOWN) combo = std::make_unique<StorageCombo>(node);
        answer = query(*combo);
    }
    if (isCanceled()) throwCanceled();
    return answer;
}

} // namespace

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
    std::function<ex::expected<std::vector<RecoveryPoint>>(StorageCombo&)> query =
        [endpoint, mask, sort](StorageCombo& combo) { return combo.getRecoveryPoints(endpoint, mask, sort); };
    // An agent away (stopped, restarting) serves again within seconds, as its connection shows:
    // the cloud policy's half-minute waits are for the cloud service.
    if (node.has_server()) return askAgentAgain<std::vector<RecoveryPoint>>(node, canceled, query);
    return getWithRetry<std::vector<RecoveryPoint>>(node, std::move(canceled), std::move(query));
}
