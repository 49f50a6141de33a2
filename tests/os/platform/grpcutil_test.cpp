#include "os/grpcutil.h"

#include <grpc/grpc.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "os/sysinfo.h"
#include "os/version.h"
#include "scrub_test.pb.h"

namespace {

TEST(ScrubPasswords, BlanksSetPasswordStringsAtEveryDepth) {
    zorv::test::Node node;
    node.set_password("hunter2");
    node.set_image_password_hash("abc");
    node.set_adminpassword("upper-case name is not matched");
    node.mutable_target()->set_name("t");
    node.mutable_target()->set_session_password("s");
    node.mutable_target()->set_password_bytes("raw");
    node.mutable_target()->add_old_passwords("o1");
    node.add_targets()->set_session_password("r1");
    node.add_targets();  // empty password stays empty
    (*node.mutable_by_name())["k"].set_session_password("m");

    zorv::scrubPasswords(node);
    EXPECT_EQ(node.password(), "********");
    EXPECT_EQ(node.image_password_hash(), "********");
    EXPECT_EQ(node.adminpassword(), "upper-case name is not matched");
    EXPECT_EQ(node.target().name(), "t");
    EXPECT_EQ(node.target().session_password(), "********");
    EXPECT_EQ(node.target().password_bytes(), "raw");
    EXPECT_EQ(node.target().old_passwords(0), "********");
    EXPECT_EQ(node.targets(0).session_password(), "********");
    EXPECT_EQ(node.targets(1).session_password(), "");
    EXPECT_EQ(node.by_name().at("k").session_password(), "********");

    zorv::test::Node empty;
    zorv::scrubPasswords(empty);
    EXPECT_EQ(empty.password(), "");
}

TEST(ClientContext, DeadlineInSeconds) {
    zorv::ClientContext none(0);
    EXPECT_EQ(none.deadline(), std::chrono::system_clock::time_point::max());
    auto before = std::chrono::system_clock::now();
    zorv::ClientContext thirty(30);
    auto after = std::chrono::system_clock::now();
    EXPECT_GE(thirty.deadline(), before + std::chrono::seconds(30));
    EXPECT_LE(thirty.deadline(), after + std::chrono::seconds(30));
}

TEST(UserAgent, ProductDistributionAndKernel) {
    grpc::ChannelArguments args;
    zorv::setUserAgentPrefix(args);
    grpc_channel_args c = args.c_channel_args();
    std::string agent;
    for (std::size_t i = 0; i < c.num_args; ++i)
        if (std::string(c.args[i].key) == GRPC_ARG_PRIMARY_USER_AGENT_STRING)
            agent = c.args[i].value.string;
    auto kernel = zorv::systeminformation::osKernelVersion();
    ASSERT_TRUE(kernel);
    // gRPC appends its own agent text after ours.
    std::string ours = "Qyre/" + zorv::Version::qyreCurrent().toString(zorv::Version::Full) + " (" +
                       zorv::systeminformation::osVersion() + "; " +
                       kernel->toString(zorv::Version::Full) + ")";
    EXPECT_EQ(agent.substr(0, ours.size() + 1), ours + " ") << agent;
}

}  // namespace
