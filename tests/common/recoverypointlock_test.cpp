/*
 * Checks how a recovery point lock is taken, given back and journalled, with no real node behind
 * it. RecordingLocker answers lock and unlock requests and appends each to one list;
 * RecordingJournal appends its own entries to that same list, so their relative order can be
 * compared. A test sets the locker's switches, lets a RecoveryPointLock be built and go out of
 * scope, then reads the list. The scope must have closed before a release can be expected there.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/recoverypointlock.h"
#include "os/errors/capture.h"
#include "os/errors/error.h"

using namespace zorv;
namespace repo = zorv::proto::repository;

namespace {

// Stands where a storage node's combination will: records each request and answers as told.
class RecordingLocker final : public RecoveryPointLocker {
public:
    // op is "lock" or "unlock" from the locker itself, or "add", "released" or "kept" when a
    // RecordingJournal writes here.
    struct Request {
        std::string op;
        UUID point, lock;
    };

    ex::expected<repo::RecoveryPointLock> LockRecoveryPoint(UUID const& point,
                                                            UUID const& lock) override {
        // Recorded before any scripted failure, so a refused attempt still counts in the list.
        requests.push_back({"lock", point, lock});
        if (lockFailure) return *lockFailure;
        repo::RecoveryPointLock answer;
        // Leaves the id field unset while still reporting success. Otherwise a null requested id
        // is answered with `chosen`, and a given id is echoed back.
        if (answerWithoutId) {
            *answer.mutable_recovery_point_id() = point;
            return answer;
        }
        *answer.mutable_id() = lock == UUID::null ? chosen : lock;
        *answer.mutable_recovery_point_id() = point;
        return answer;
    }
    ex::expected<void> UnlockRecoveryPoint(UUID const& point, UUID const& lock) override {
        requests.push_back({"unlock", point, lock});
        // The exception wins over unlockFailure when both are set; either way the request is
        // already recorded.
        if (throwOnUnlock) throw std::runtime_error("connection reset");
        if (unlockFailure) return *unlockFailure;
        return {};
    }

    std::vector<Request> requests;
    UUID chosen = UUID::random();
    // These stay in force for every later call until a test resets them.
    std::optional<Error> lockFailure, unlockFailure;
    bool throwOnUnlock = false;
    bool answerWithoutId = false;
};

Error nodeError() {
    return Error(proto::errc::RECOVERY_POINT_NOT_FOUND, 0, std::generic_category(), "gone");
}

TEST(RecoveryPointLock, HoldsTheNodesLockForItsLifetime) {
    auto node = std::make_shared<RecordingLocker>();
    UUID const point = UUID::random();
    {
        RecoveryPointLock lock(node, point);
        ASSERT_EQ(node->requests.size(), 1u);
        EXPECT_EQ(node->requests[0].op, "lock");
        EXPECT_EQ(node->requests[0].point, point);
        // The node chooses the lock's identity.
        EXPECT_EQ(node->requests[0].lock, UUID::null);
        // The null id sent above was answered with `chosen`; the unlock must later carry that
        // answered id, not the null one from the request.
        EXPECT_EQ(UUID(lock.lock().id()), node->chosen);
    }
    ASSERT_EQ(node->requests.size(), 2u);
    EXPECT_EQ(node->requests[1].op, "unlock");
    EXPECT_EQ(node->requests[1].point, point);
    EXPECT_EQ(node->requests[1].lock, node->chosen);
}

TEST(RecoveryPointLock, ARefusedLockThrowsAndLeavesNothingToRelease) {
    auto node = std::make_shared<RecordingLocker>();
    node->lockFailure = nodeError();
    try {
        RecoveryPointLock lock(node, UUID::random());
        FAIL() << "refused lock constructed";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND));
    }
    // One entry means the lock attempt alone: a constructor that throws never gets its destructor
    // run, so no unlock may follow.
    EXPECT_EQ(node->requests.size(), 1u);
}

TEST(RecoveryPointLock, ALockWithoutIdSendsNoUnlock) {
    auto node = std::make_shared<RecordingLocker>();
    node->answerWithoutId = true;
    { RecoveryPointLock lock(node, UUID::random()); }
    // Without an id in the answer there is nothing to name in an unlock, so the list still holds
    // just the lock request after the scope closes.
    EXPECT_EQ(node->requests.size(), 1u);
}

TEST(RecoveryPointLock, AFailedUnlockIsLoggedNeverThrownEvenWhileUnwinding) {
    struct Case {
        char const* name;
        bool throws;
    };
    // Both ways an unlock can fail are covered: an error returned as a value and an exception
    // thrown out of the locker.
    for (auto const& c : {Case{"error result", false}, Case{"exception", true}}) {
        SCOPED_TRACE(c.name);
        test::Capture capture;
        auto node = std::make_shared<RecordingLocker>();
        if (c.throws) node->throwOnUnlock = true;
        else node->unlockFailure = nodeError();
        // The job fails while it holds the lock: the unlock failure must not end the process.
        EXPECT_THROW(
            {
                RecoveryPointLock lock(node, UUID::random());
                throw std::logic_error("job failed");
            },
            std::logic_error);
        // The same failure on a normal scope exit, with no other exception in flight.
        EXPECT_NO_THROW({ RecoveryPointLock lock(node, UUID::random()); });
        // Two locks were built, one per block above, each giving a lock and an unlock: 2 x 2 = 4.
        // Each failed unlock logs one line, hence the two expected below.
        EXPECT_EQ(node->requests.size(), 4u);
        std::size_t logged = 0;
        for (auto const& line : capture.lines())
            logged += line.text.find("Failed to unlock recovery point") != std::string::npos;
        EXPECT_EQ(logged, 2u);
    }
}

// leak sends a lock request and no unlock. Repeating it with the same id sends the same request
// again, so two calls leave two "lock" entries.
TEST(RecoveryPointLock, LeakLocksUnderTheGivenIdAndKeepsIt) {
    RecordingLocker node;
    UUID const point = UUID::random(), id = UUID::random();
    RecoveryPointLock::leak(node, point, id);
    RecoveryPointLock::leak(node, point, id);
    ASSERT_EQ(node.requests.size(), 2u);
    for (auto const& r : node.requests) {
        EXPECT_EQ(r.op, "lock");
        EXPECT_EQ(r.point, point);
        EXPECT_EQ(r.lock, id);
    }

    try {
        RecoveryPointLock::leak(node, point, UUID::null);
        FAIL() << "nil lock id accepted";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(e.what(), "lockID must be non-null");
        EXPECT_EQ(e.severity(), proto::Error::SEV_ERROR);
    }
    // Still two: the null id is rejected before the node is asked.
    EXPECT_EQ(node.requests.size(), 2u);

    // A refusal by the node reaches the caller as a thrown Error, as it does from the constructor.
    node.lockFailure = nodeError();
    EXPECT_THROW(RecoveryPointLock::leak(node, point, id), Error);
}

} // namespace

namespace {

// A journal that writes into the locker's request list, so that the order shows.
class RecordingJournal final : public RecoveryPointLock::Journal {
public:
    // Holds a plain reference, so the locker must outlive the journal; the test keeps its own
    // shared_ptr to it while the lock lives.
    explicit RecordingJournal(RecordingLocker& node) : m_node(node) {}
    void add(UUID const& point, UUID const& lock) noexcept override { m_node.requests.push_back({"add", point, lock}); }
    // `released` tells the endings apart: true is written as "released", false as "kept", meaning
    // the entry stays.
    void settle(UUID const& point, UUID const& lock, bool released) noexcept override {
        m_node.requests.push_back({released ? "released" : "kept", point, lock});
    }

private:
    RecordingLocker& m_node;
};

// Reduces the list to its operation names, so a whole sequence can be compared in one step.
std::vector<std::string> ops(RecordingLocker const& node) {
    std::vector<std::string> out;
    for (auto const& r : node.requests) out.push_back(r.op);
    return out;
}

} // namespace

// A job's lock is in its journal before the node is asked, and leaves it only once the node
// let go; every other ending keeps the entry for the clean-up.
TEST(RecoveryPointLock, AJobsLockIsJournalledFromBeforeItIsTakenUntilItIsReleased) {
    struct Case {
        char const* name;
        std::function<void(RecordingLocker&)> arrange;
        bool constructs;
        std::vector<std::string> expected;
    };
    // With a refused lock the constructor itself settles the entry: "add", "lock", "kept", and no
    // unlock. A failed unlock gives "add", "lock", "unlock", "kept", whether it was returned or
    // thrown.
    std::vector<Case> const cases{
        {"released", [](RecordingLocker&) {}, true, {"add", "lock", "unlock", "released"}},
        {"lock refused", [](RecordingLocker& n) { n.lockFailure = nodeError(); }, false, {"add", "lock", "kept"}},
        {"unlock refused", [](RecordingLocker& n) { n.unlockFailure = nodeError(); }, true,
         {"add", "lock", "unlock", "kept"}},
        {"unlock throws", [](RecordingLocker& n) { n.throwOnUnlock = true; }, true, {"add", "lock", "unlock", "kept"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = std::make_shared<RecordingLocker>();
        c.arrange(*node);
        UUID const point = UUID::random(), job = UUID::random();
        // Worked out apart from the lock, from the job and the point, to compare with the id that
        // each request and journal entry carries.
        UUID const id = RecoveryPointLock::lockIdFor(job, point);
        test::Capture capture;
        // The lock is built and destroyed within one call, so the list is complete once take()
        // returns or throws.
        auto take = [&] { RecoveryPointLock lock(node, point, job, std::make_unique<RecordingJournal>(*node)); };
        if (c.constructs) {
            EXPECT_NO_THROW(take());
        } else {
            EXPECT_THROW(take(), Error);
        }
        EXPECT_EQ(ops(*node), c.expected);
        // Journal entries are checked along with node requests: an entry under another id would
        // not match the lock the node holds.
        for (auto const& r : node->requests) {
            EXPECT_EQ(r.point, point);
            EXPECT_EQ(r.lock, id) << r.op;
        }
    }
}
