/*
 * Replaces the process-wide logger with one that writes only to memory, from construction until
 * destruction. Messages logged by the code under test go through that logger to a shared sink, and
 * the queries work on a copy taken under the sink's mutex. The object therefore has to exist
 * before the lines of interest are logged.
 */
#pragma once

// Log lines kept in memory, readable while other threads still log.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "os/log/log.h"

namespace zorv::test {

class LogLines {
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> snapshot() {
            std::lock_guard lock(mutex_);
            return lines;
        }
        // base_sink calls this with mutex_ held, so taking the lock here again would deadlock. The
        // payload is only a view into the message, hence the copy.
        void sink_it_(spdlog::details::log_msg const& msg) override {
            lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };

public:
    LogLines() : m_sink(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("test", m_sink);
        logger->set_level(spdlog::level::trace);
        zorv::detail::spdLogger = logger;
    }
    ~LogLines() { zorv::detail::spdLogger.reset(); }

    // Lines that start with text.
    std::vector<std::string> starting(std::string const& text,
                                      spdlog::level::level_enum* level = nullptr) {
        std::vector<std::string> found;
        for (auto const& [l, line] : m_sink->snapshot()) {
            if (line.rfind(text, 0) == 0) {
                found.push_back(line);
                // With several matches the last one's level remains; with none, *level is
                // untouched.
                if (level) *level = l;
            }
        }
        return found;
    }
    std::vector<std::string> all() {
        std::vector<std::string> out;
        for (auto const& [l, line] : m_sink->snapshot()) out.push_back(line);
        return out;
    }

private:
    std::shared_ptr<Sink> m_sink;
};

} // namespace zorv::test
