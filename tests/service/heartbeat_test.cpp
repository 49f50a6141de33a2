#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "client/director/directorclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "service/heartbeat.h"
#include "service/registration.h"
#include "service/trustfixture.h"

using namespace std::chrono_literals;

namespace {

class HeartbeatTest : public zorv::test::TrustFixture {
protected:
    void SetUp() override {
        TrustFixture::SetUp();
        director(zorv::test::DirectorStandinOptions::plain());
        config()->grpcSecureChannels = false;
        zorv::proto::clearChannelCache();
    }
    void TearDown() override {
        zorv::proto::clearChannelCache();
        TrustFixture::TearDown();
    }

    // Short waits; the outcome of each call and the wait before it are recorded.
    Heartbeat::Options options(std::uint32_t interval, std::uint32_t ceiling) {
        Heartbeat::Options o;
        o.interval = interval;
        o.ceiling = ceiling;
        o.onWait = [this](std::uint32_t w) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(w);
        };
        o.onResult = [this](bool ok) {
            std::lock_guard lock(m_mutex);
            m_results.push_back(ok);
        };
        return o;
    }
    bool waitForResults(std::size_t n) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(m_mutex);
                if (m_results.size() >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::mutex m_mutex;
    std::vector<std::uint32_t> m_waits;
    std::vector<bool> m_results;
};

// With an interval of 20 ms the jitter (r mod 20) / 20 is always 0, so the waits are exact.
TEST_F(HeartbeatTest, FailuresDoubleTheWaitUpToTheCeilingAndASuccessResetsIt) {
    m_director->script("Heartbeat.fail", "14 down");
    m_director->script("Heartbeat.fail-times", "5");
    {
        Heartbeat heartbeat(nodeId, options(20, 100));
        ASSERT_TRUE(waitForResults(7));
    }
    std::lock_guard lock(m_mutex);
    std::vector<bool> const results(m_results.begin(), m_results.begin() + 7);
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, false, false, true, true}));
    std::vector<std::uint32_t> const waits(m_waits.begin(), m_waits.begin() + 8);
    EXPECT_EQ(waits, (std::vector<std::uint32_t>{20, 40, 80, 100, 100, 100, 20, 20}));
    auto calls = m_director->calls("Heartbeat");
    ASSERT_GE(calls.size(), 7u);
    EXPECT_NE(calls[0].find("id=" + to_string(nodeId)), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("snid=" + to_string(nodeId)), std::string::npos) << calls[0];
    // A failed heartbeat only lengthens the wait; it leaves no line.
    EXPECT_EQ(log().find("down"), std::string::npos) << log();
}

TEST_F(HeartbeatTest, DestroyedDuringTheFirstWaitSendsNothing) {
    { Heartbeat heartbeat(nodeId, options(60000, 1800000)); }
    EXPECT_TRUE(m_director->calls("Heartbeat").empty());
    std::lock_guard lock(m_mutex);
    EXPECT_LE(m_waits.size(), 1u);
    EXPECT_TRUE(m_results.empty());
}

// A call that hangs far beyond any test's patience is cancelled by the destruction.
TEST_F(HeartbeatTest, DestroyedDuringAHungCallReturnsWithoutWaitingForTheDeadline) {
    config()->clientTimeouts = "director_heartbeat_seconds=3600";
    m_director->script("Heartbeat.hang", "");
    auto heartbeat = std::make_unique<Heartbeat>(nodeId, options(20, 100));
    ASSERT_TRUE(m_director->waitForCalls("Heartbeat", 1));
    auto done = std::async(std::launch::async, [&] { heartbeat.reset(); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_results, std::vector<bool>{false});
}

// A channel that cannot be made (no certificates to read) fails the pass instead of the process.
TEST_F(HeartbeatTest, APassWithoutAChannelIsAFailedPass) {
    config()->grpcSecureChannels = true;
    {
        Heartbeat heartbeat(nodeId, options(20, 100));
        ASSERT_TRUE(waitForResults(2));
    }
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_results[0], false);
    EXPECT_EQ(m_results[1], false);
    EXPECT_EQ(m_waits[1], 40u);
    EXPECT_NE(log().find("Director heartbeat has no channel"), std::string::npos);
    EXPECT_TRUE(m_director->calls("Heartbeat").empty());
}

// With secure channels the heartbeat goes over mutual TLS with this node's enrolment.
TEST_F(HeartbeatTest, SecureHeartbeatPresentsTheEnrolment) {
    m_director.reset();
    director();
    zorv::establishDirectorTrust(Service::Agent, false);
    {
        Heartbeat heartbeat(nodeId, options(20, 100));
        ASSERT_TRUE(waitForResults(1));
    }
    std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_results[0]);
    auto calls = m_director->calls("Heartbeat");
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls[0].find("client=backend@" + to_string(nodeId)), std::string::npos) << calls[0];

    // The agent's Register takes the same channel: it too presents this node's enrolment and
    // verifies the director under its own name. (Here and not in a test of its own: the
    // process keeps the certificate store it loaded first.)
    m_director->script("Register.reply", "event_sequence_id: 7");
    DirectorClient client(directorChannel());
    auto registered = client.Register(nodeId, "host", {});
    ASSERT_TRUE(registered.has_value()) << registered.error().what() << "\n" << log();
    EXPECT_EQ(registered->event_sequence_id(), 7);
    auto registers = m_director->calls("Register");
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_NE(registers[0].find("client=backend@" + to_string(nodeId)), std::string::npos) << registers[0];
}

} // namespace

