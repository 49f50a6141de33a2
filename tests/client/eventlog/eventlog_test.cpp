#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/eventlog/eventlog.h"
#include "common/config/config.h"
#include "os/errors/capture.h"

using namespace zorv;

namespace {

TEST(EventLog, AgentInfoBlockHasItsExactLayout) {
    auto* config = StartupConfig::instance();
    auto const savedAddress = config->directorAddress;
    auto const savedMachine = config->machineId.get();
    config->serviceNodeId = UUID::random();
    config->machineId = UUID::null;
    config->directorAddress.clear();

    std::string block, thread;
    // The thread id is the calling thread's.
    std::thread([&] {
        block = EventLog::genericAgentInfo();
        thread = fmt::format("{:x}", static_cast<unsigned long>(::pthread_self()));
    }).join();
    EXPECT_EQ(block, fmt::format("\nProcess ID: {}\nThread ID: {}\nService Node ID: {}\n"
                                 "Machine ID: 00000000-0000-0000-0000-000000000000\n"
                                 "Director Address: \n        ",
                                 ::getpid(), thread, to_string(config->serviceNodeId)));

    config->directorAddress = "director.example:443";
    EXPECT_NE(EventLog::genericAgentInfo().find("\nDirector Address: director.example:443\n        "),
              std::string::npos);
    config->directorAddress = savedAddress;
    config->machineId = savedMachine;
}

TEST(EventLog, RecordChangesNothing) {
    auto const block = EventLog::genericAgentInfo();
    test::Capture capture;
    EventLog::record(block, EventLog::AgentInformation, EventLog::General,
                     spdlog::level::info);
    EventLog::record("", static_cast<EventLog::Event>(999), static_cast<EventLog::Category>(7),
                     spdlog::level::critical);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(capture.posted.empty());
}

} // namespace
