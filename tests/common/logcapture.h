#pragma once

// Every log line written while a capture lives, as text: by default the message and its pairs,
// or in the spdlog pattern given (for example "%l %v" to see each line's level).

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "os/log/log.h"

namespace zorv::test {

class LogCapture {
public:
    explicit LogCapture(std::string const& pattern = "%v") {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_lines);
        sink->set_pattern(pattern);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        m_saved = zorv::detail::spdLogger;
        zorv::detail::spdLogger = logger;
    }
    ~LogCapture() { zorv::detail::spdLogger = m_saved; }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::string text() const { return m_lines.str(); }
    int count(std::string const& needle) const {
        auto all = text();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream m_lines;
    std::shared_ptr<spdlog::logger> m_saved;
};

}  // namespace zorv::test
