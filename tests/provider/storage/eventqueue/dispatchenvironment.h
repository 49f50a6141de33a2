#pragma once

// The process's event queue posting to a Dispatch server of the test program's own: started
// once before the first test, drained at the end. A test program registers it once:
//
//   [[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);
//
// and reads what was posted at DispatchEnvironment::server().

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "provider/storage/eventqueue/dispatchserver.h"
#include "provider/storage/eventqueue/eventqueue.h"

namespace zorv::test {

class DispatchEnvironment : public ::testing::Environment {
public:
    // The running program's server; null outside the environment.
    static DispatchServer* server() { return s_server; }

    void SetUp() override {
        auto* config = StartupConfig::instance();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        m_server = std::make_unique<DispatchServer>();
        s_server = m_server.get();
        ::setenv("__ZORV_EVENTQUEUE_PORT", std::to_string(m_server->port()).c_str(), 1);
        proto::clearChannelCache();
        event::setNextSequenceID(1);
        event::initConsumer();
    }
    void TearDown() override {
        event::shutdownConsumer();
        s_server = nullptr;
        m_server.reset();
    }

private:
    inline static DispatchServer* s_server = nullptr;
    std::unique_ptr<DispatchServer> m_server;
};

}  // namespace zorv::test
