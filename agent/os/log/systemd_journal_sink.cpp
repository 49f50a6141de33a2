/*
 * Sends each log message to the systemd journal as one entry, using the raw payload and not the
 * sink's formatter.
 */
#include "os/log/systemd_journal_sink.h"

#include <string>

#include <systemd/sd-journal.h>

#include "os/uuid.h"

namespace spdlog::sinks {

int systemd_journal_sink::priority(level::level_enum level) noexcept {
    auto index = static_cast<std::size_t>(level);
    // Error has index 4 and gives 3; an index past the table gives 7.
    return index < s_priorities.size() ? s_priorities[index] : 7;
}

void systemd_journal_sink::sink_it_(details::log_msg const& msg) {
    std::string prio = std::to_string(priority(msg.level));
    std::string id = zorv::to_string(zorv::UUID::random());
    // The payload is a view that need not end in a null byte, which %s requires, hence the copy.
    std::string text(msg.payload.data(), msg.payload.size());
    std::size_t tid = msg.thread_id;
    // A refused entry is lost; there is nowhere better to report it.
    (void)sd_journal_send("MESSAGE=[%zu] %s", tid, text.c_str(), "MESSAGE_ID=%s", id.c_str(),
                          "PRIORITY=%s", prio.c_str(), "TID=%zu", tid, nullptr);
}

}  // namespace spdlog::sinks
