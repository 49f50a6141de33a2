#pragma once

// A backup job's calls to its destination asked again while its agent is away (stopped,
// restarting, still provisioning the node), and the test of a write stream's failure for an
// image that the agent's restart let go of. Include only where gRPC is used.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "client/storage/storagecombo.h"
#include "client/storage/streambase.h"
#include "client/storage/streamwriter.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/uuid.h"

namespace zorv::storageretry {

inline bool hasCode(Error const& error, proto::errc code) {
    auto const wanted = proto::make_error_code(code);
    return error.code() == wanted || error.systemCode() == wanted;
}

// Runs `call` (returning an ex::expected); a thrown zorv::Error is its answer too. After each
// retryable failure (the connection refused or lost, UNAVAILABLE, the node still provisioning,
// RETRY_LATER) it waits for the agent (StorageCombo::awaitAgent: ended as soon as the channel
// connects again, a cancel of the calling thread's job ends it with Interruptible::Exception)
// and asks again, at most `retries` more times with the writers' doubling delays, and never
// waits past `deadline`: the last try is made before it. Any other failure, or the last
// retryable one, is the answer.
template <typename Call>
auto askAgain(StorageCombo& destination, UUID const& job, char const* what, int retries,
              std::chrono::steady_clock::time_point deadline, Call&& call) -> std::decay_t<decltype(call())> {
    using Answer = std::decay_t<decltype(call())>;
    auto once = [&]() -> Answer {
        try {
            return call();
        } catch (Error const& error) {
            return ex::make_unexpected(error);
        }
    };
    Answer answer = once();
    std::int64_t delayMs = streams::firstRetryDelay().count();
    for (int left = retries; !answer && answer.error().retryable() && left > 0; --left) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto const remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        std::int64_t const waitMs = std::min(delayMs, remaining);
        log::impl(4, false, "Destination did not answer; asking again once it serves", "job_id", to_string(job),
                  "call", what, "error", answer.error().what(), "timeout", waitMs);
        destination.awaitAgent(std::chrono::milliseconds(waitMs));
        delayMs = streams::nextRetryDelay(delayMs);
        answer = once();
    }
    return answer;
}

// The same without a deadline of its own.
template <typename Call>
auto askAgain(StorageCombo& destination, UUID const& job, char const* what, int retries, Call&& call)
    -> std::decay_t<decltype(call())> {
    return askAgain(destination, job, what, retries, std::chrono::steady_clock::time_point::max(),
                    std::forward<Call>(call));
}

// The same, within the agent's NETWORK_RETRY_COUNT.
template <typename Call>
auto askAgain(StorageCombo& destination, UUID const& job, char const* what, Call&& call) {
    return askAgain(destination, job, what, StartupConfig::instance()->networkRetryCount, std::forward<Call>(call));
}

// A job's clean-up waits under an interruptible of its own while this lives: the run's own one
// is interrupted by the cancel, and the clean-up is bounded by its deadline instead.
class OwnInterruptible {
public:
    OwnInterruptible() : m_saved(Interruptible::current()) { Interruptible::set(std::make_shared<Interruptible>()); }
    ~OwnInterruptible() {
        if (m_saved) Interruptible::set(m_saved);
        else Interruptible::unset();
    }
    OwnInterruptible(OwnInterruptible const&) = delete;
    OwnInterruptible& operator=(OwnInterruptible const&) = delete;

private:
    std::shared_ptr<Interruptible> m_saved;
};

// What a job's delete of an image of its run came to: done (deleted, gone already, or left to
// an older node that keeps it), or the failure that kept it, `away` when the destination did not
// answer within the retries.
struct RunImageDelete {
    bool done = false;
    std::optional<Error> failure;
    bool away = false;
};

// Deletes an image the job made for a run that ends without a point: asked again while the
// destination is away (askAgain, within `retries` and `deadline`; a delete whose answer was lost
// finds the image gone on the next try), and after a pause, at most `refusals` more times, while
// the node refuses it otherwise (as it may while the image's stream still winds down). The job's
// cancel ends it with Interruptible::Exception.
inline RunImageDelete deleteRunImage(StorageCombo& destination, UUID const& job, UUID const& image, int retries,
                                     std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause,
                                     int refusals) {
    for (int refused = 0;; ++refused) {
        auto deleted =
            askAgain(destination, job, "delete", retries, deadline, [&] { return destination.DeleteImage(image); });
        if (deleted) {
            log::impl(6, false, "Deleted an image of the run that no point names", "job_id", to_string(job),
                      "image_id", to_string(image));
            return {true, std::nullopt, false};
        }
        Error const& error = deleted.error();
        if (hasCode(error, proto::errc::IMAGE_NOT_FOUND)) return {true, std::nullopt, false};
        if (hasCode(error, proto::errc::READ_ONLY)) {
            // An older node keeps finished images for their writers' points and refuses to delete
            // them; it removes them once their grace period passes untouched.
            log::impl(6, false, "Read-only image of an unfinished run left to the node's check", "job_id",
                      to_string(job), "image_id", to_string(image));
            return {true, std::nullopt, false};
        }
        if (error.retryable()) return {false, error, true};
        if (refused >= refusals || std::chrono::steady_clock::now() + pause >= deadline)
            return {false, error, false};
        std::this_thread::sleep_for(pause);
    }
}

// Whether a write stream's failure says that the destination no longer holds the image under
// way as this writer left it: the writer lost its connection (the agent stopped, crashed or
// restarted) and on its reconnect the node knew the image no more, held it no longer writable,
// or held less than it had acknowledged. Such an image is written again from its start.
inline bool imageLostWithAgent(Error const& error, StreamWriter const& writer) {
    if (writer.lastLoss() == StreamWriter::Loss::None) return false;
    return hasCode(error, proto::errc::IMAGE_NOT_FOUND) || hasCode(error, proto::errc::IMAGE_NOT_WRITABLE) ||
           hasCode(error, proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE);
}

} // namespace zorv::storageretry
