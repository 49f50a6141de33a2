// Records what the logger's worker hands to its sinks, and a logger fixture that reads it.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "os/log/log.h"
#include "os/log/logger.h"

namespace zorv::test {

struct LoggedLine {
    spdlog::level::level_enum level;
    std::string text;
    std::size_t threadId;
};

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LoggedLine> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }
    void flush_() override {}

private:
    std::vector<LoggedLine> m_lines;
};

// A running logger (on standard error, so nothing reaches the real journal) with a memory sink.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QYRE_AGENT_LOG_STDERR", "", 1);
        // Sinks may only be added while nothing is queued: start silent, then open up.
        zorv::initDebugLogging(6);
        zorv::addLoggingSink(m_sink);
        zorv::adjustDebugLoggingLevel(0);
    }
    void TearDown() override {
        zorv::shutdownDebugLogging();
        zorv::log::s_poster = nullptr;
    }
    // Ends logging, so every queued line has reached the sink; the start and end lines are
    // left out.
    std::vector<LoggedLine> drain() {
        zorv::shutdownDebugLogging();
        std::vector<LoggedLine> out;
        for (auto& l : m_sink->lines())
            if (l.text.rfind("----- Logging", 0) != 0 && l.text.rfind("Qyre build", 0) != 0)
                out.push_back(l);
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : drain()) out.push_back(l.text);
        return out;
    }

    std::shared_ptr<MemorySink> m_sink = std::make_shared<MemorySink>();
};

}  // namespace zorv::test
