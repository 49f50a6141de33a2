#pragma once

// Runs an operation on a thread of its own until a validator accepts its result, waiting between
// runs as a retry policy says. The run can be cancelled and joined through a zorv::CancelToken;
// its outcome goes to an Asio completion handler (with boost::asio::use_future, a std::future).

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/interruptible.h"
#include "os/log/log.h"

namespace zorv {

// What a validator makes of one run's result.
enum class RetryVerdict { Accept, Retry, Cancel };

// Retries errors that say they may be retried; accepts everything else.
struct ResultValidator {
    template <typename T, typename E, typename P>
    RetryVerdict operator()(ex::expected<T, E, P> const& result) const {
        if (!result.has_value() && result.error().retryable()) {
            return RetryVerdict::Retry;
        }
        return RetryVerdict::Accept;
    }
};

template <typename Operation, typename Validator, typename Handler, typename Policy>
class RetryableOperation {
public:
    using Result = std::invoke_result_t<Operation&>;

    struct State {
        State(Operation&& op, Validator&& validator, Handler&& handler, Policy&& policy)
            : operation(std::move(op)), validator(std::move(validator)),
              handler(std::move(handler)), policy(std::move(policy)) {}
        ~State() {
            // The last share may go on the run's own thread or after nobody joined it.
            if (thread.joinable()) {
                thread.detach();
            }
        }

        void run();

        boost::thread thread;
        Operation operation;
        Validator validator;
        Handler handler;
        Policy policy;
    };

    class Token : public CancelToken::Detail {
    public:
        Token(boost::thread* thread, std::weak_ptr<State> state)
            : m_thread(thread), m_state(std::move(state)) {}

        void cancel() override {
            std::lock_guard lock(m_mutex);
            if (auto state = m_state.lock()) {
                m_thread->interrupt();
            }
        }

        void wait() override {
            std::shared_ptr<State> state;
            {
                std::lock_guard lock(m_mutex);
                state = m_state.lock();
            }
            // The share keeps the thread handle alive while joining.
            if (!state) {
                return;
            }
            if (m_thread->get_id() == boost::this_thread::get_id()) {
                throw boost::thread_resource_error(
                    static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                    "boost thread: trying joining itself");
            }
            // Waiters queue on a lock of their own, not on the one cancel takes, so that a
            // cancel from another thread still reaches the run during a wait; a second waiter
            // then finds the thread joined instead of racing the first.
            std::lock_guard join(m_joinMutex);
            if (m_thread->joinable()) {
                m_thread->join();
            }
        }

    private:
        boost::thread* m_thread;
        std::weak_ptr<State> m_state;
        std::mutex m_mutex;
        std::mutex m_joinMutex;
    };

    RetryableOperation(Operation&& op, Validator&& validator, Handler&& handler, Policy&& policy,
                       CancelToken& token)
        : m_state(std::make_shared<State>(std::move(op), std::move(validator), std::move(handler),
                                          std::move(policy))) {
        token.install(std::make_unique<Token>(&m_state->thread, m_state));
        m_state->thread = boost::thread([state = m_state]() mutable {
            state->run();
            state.reset();
        });
    }

private:
    std::shared_ptr<State> m_state;
};

namespace detail {
template <typename R>
R noResult(boost::system::error_code const& ec) {
    if constexpr (std::is_default_constructible_v<R>) {
        return R{};
    } else {
        return R(ex::make_unexpected(
            Error(std::error_code(ec.value(), std::generic_category()), ec.message())));
    }
}
} // namespace detail

template <typename Operation, typename Validator, typename Handler, typename Policy>
void RetryableOperation<Operation, Validator, Handler, Policy>::State::run() {
    boost::system::error_code ec;
    std::optional<Result> result;
    bool canceled = false;
    try {
        for (;;) {
            result.reset();
            result.emplace(operation());
            RetryVerdict const verdict = validator(std::as_const(*result));
            if (verdict == RetryVerdict::Accept) {
                break;
            }
            if (verdict == RetryVerdict::Cancel) {
                canceled = true;
                break;
            }
            auto const delay = policy.next();
            if (!delay) {
                break;
            }
            log::impl(6, false, "Retry", "delay (ms)", delay->count());
            boost::this_thread::sleep_for(boost::chrono::milliseconds(delay->count()));
        }
    } catch (Interruptible::Exception const&) {
        log::impl(6, false, "Retry operation canceled");
        ec = boost::system::error_code(ECANCELED, boost::system::generic_category());
    } catch (boost::thread_interrupted const&) {
        log::impl(6, false, "Retry operation canceled");
        ec = boost::system::error_code(ECANCELED, boost::system::generic_category());
    } catch (boost::system::system_error const& e) {
        ec = e.code();
        log::impl(4, false, "Unhandled exception during retry", "value", ec.value(), "message",
                  ec.message());
    } catch (...) {
        Error const e = lippincott();
        log::impl(4, false, "Unhandled exception during retry", "error", e.what());
        int const n = e.code().value();
        ec = boost::system::error_code(n != 0 ? n : -1, boost::system::generic_category());
    }
    if (canceled && !ec) {
        ec = boost::system::error_code(ECANCELED, boost::system::generic_category());
    }
    // The handler is called exactly once, and nothing it throws leaves this thread.
    try {
        if (result) {
            handler(ec, std::move(*result));
        } else {
            handler(ec, detail::noResult<Result>(ec));
        }
    } catch (...) {
        lippincott("Completion handler of a retried operation failed");
    }
}

// Starts op on a thread of its own and returns what the completion token makes of the outcome;
// token then cancels or joins the run.
template <typename Operation, typename Validator, typename CompletionToken, typename Policy>
auto async_retry(Operation&& op, Validator&& validator, CompletionToken const& completion,
                 CancelToken& token, Policy&& policy) {
    using Op = std::decay_t<Operation>;
    using Result = std::invoke_result_t<Op&>;
    using Signature = void(boost::system::error_code, Result);
    return boost::asio::async_initiate<CompletionToken const&, Signature>(
        [&](auto handler) {
            using H = decltype(handler);
            RetryableOperation<Op, std::decay_t<Validator>, H, std::decay_t<Policy>>(
                Op(std::forward<Operation>(op)),
                std::decay_t<Validator>(std::forward<Validator>(validator)), std::move(handler),
                std::decay_t<Policy>(std::forward<Policy>(policy)), token);
        },
        completion);
}

// Runs op with retries and waits for the outcome; an abnormal end (cancellation, an exception)
// is thrown as boost::system::system_error.
template <typename Operation, typename Validator, typename Policy>
auto retry(Operation&& op, Validator&& validator, Policy&& policy) {
    CancelToken token;
    auto future = async_retry(std::forward<Operation>(op), std::forward<Validator>(validator),
                              boost::asio::use_future, token, std::forward<Policy>(policy));
    return future.get();
}

} // namespace zorv
