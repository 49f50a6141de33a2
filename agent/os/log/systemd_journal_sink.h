// One journal entry per line: MESSAGE, MESSAGE_ID, PRIORITY and TID, nothing else.
#pragma once

#include <array>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace spdlog::sinks {

class systemd_journal_sink : public base_sink<std::mutex> {
public:
    // Journal priority of a logging-library level.
    static int priority(level::level_enum level) noexcept;

protected:
    void sink_it_(details::log_msg const& msg) override;
    void flush_() override {}

private:
    // Indexed by logging-library level: trace, debug, info, warning, error, critical, off.
    static constexpr std::array<int, 7> s_priorities{7, 7, 6, 4, 3, 2, 6};
};

}  // namespace spdlog::sinks
