// The agent replays the connection records a crashed run left, before any job service exists.

#include <fstream>

#include <gtest/gtest.h>

#include "os/crypto/keyfile.h"
#include "service/agent.h"
#include "vddk.pb.h"
#include "vddk/vmwareconnectionsession.h"
#include "vddkfixture.h"

namespace {

using zorv::test::VddkFixture;

TEST_F(VddkFixture, AgentConstructionEndsLeftoverConnections) {
    pid_t pid = startStandIn();
    ASSERT_GT(pid, 0);
    ::setenv("__VDDK_SERVICE_PID", std::to_string(pid).c_str(), 1);
    auto sessions = zorv::sessionMutableDir();
    std::filesystem::create_directories(sessions);
    std::filesystem::create_directories(zorv::commonMutableDir());
    auto text = vddk::toProto(params()).SerializeAsString();
    std::ofstream(sessions / "0f4c1f6e-2f5e-4d8e-9a51-6c1d2e3f4a5b.vmwcs")
        << zorv::crypt::encrypt(text, zorv::commonMutableDir()).value();
    {
        Agent agent;
        EXPECT_FALSE(std::filesystem::exists(sessions / "0f4c1f6e-2f5e-4d8e-9a51-6c1d2e3f4a5b.vmwcs"));
        auto cleanups = calls("cleanup");
        ASSERT_EQ(cleanups.size(), 1u);
        EXPECT_EQ(cleanups[0]["vmx_spec"], "moref=vm-17");
        EXPECT_EQ(cleanups[0]["credentials_ok"], true);
        agent.shutdown();
    }
}

}  // namespace
