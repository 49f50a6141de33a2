#pragma once

// Routes log lines and posts into memory for the duration of a test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv::test {

struct Line {
    spdlog::level::level_enum level;
    std::string text;
};

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines;

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

class Capture {
public:
    Capture() : m_sink(std::make_shared<MemorySink>()) {
        auto logger = std::make_shared<spdlog::logger>("test", m_sink);
        logger->set_level(spdlog::level::trace);
        zorv::detail::spdLogger = logger;
        errorPoster() = [this](Error const& e) { posted.push_back(e); };
        log::s_poster = [this](std::string message, log::TagMap const& tags,
                               sentry::StackTrace const&) { linePosts.push_back({message, tags}); };
    }
    ~Capture() {
        zorv::detail::spdLogger.reset();
        errorPoster() = nullptr;
        log::s_poster = nullptr;
    }
    std::vector<Line> const& lines() const { return m_sink->lines; }

    std::vector<Error> posted;
    std::vector<std::pair<std::string, log::TagMap>> linePosts;

private:
    std::shared_ptr<MemorySink> m_sink;
};

} // namespace zorv::test
