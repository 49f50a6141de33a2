#pragma once

// The agent's interface to an operating-system event log, apart from the journal. Linux has
// no such log, so record accepts its arguments and does nothing; the interface stays for the
// agent core's shutdown record and the jobs' outcome records.

#include <cstdint>
#include <string>

#include <spdlog/common.h>

namespace zorv {

class EventLog {
public:
    // Codes are passed through as callers give them.
    enum Event : std::uint32_t { AgentInformation = 4 };
    enum Category : std::uint16_t { General = 0 };

    static void record(std::string const& message, Event event, Category category,
                       spdlog::level::level_enum level) noexcept;
    // Process, calling thread, service-node id, machine id and director address, one a line,
    // ending in a line break and eight blanks.
    static std::string genericAgentInfo();
};

} // namespace zorv
