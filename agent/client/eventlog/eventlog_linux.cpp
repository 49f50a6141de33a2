#include "client/eventlog/eventlog.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "common/config/config.h"

namespace zorv {

void EventLog::record(std::string const&, Event, Category, spdlog::level::level_enum) noexcept {}

std::string EventLog::genericAgentInfo() {
    auto* config = StartupConfig::instance();
    std::string thread = "{Not-any-thread}";
    if (std::this_thread::get_id() != std::thread::id())
        thread = fmt::format("{:x}", static_cast<unsigned long>(::pthread_self()));
    return fmt::format(
        "\nProcess ID: {}\nThread ID: {}\nService Node ID: {}\nMachine ID: {}\nDirector Address: "
        "{}\n        ",
        ::getpid(), thread, to_string(config->serviceNodeId), to_string(config->machineId.get()),
        config->directorAddress);
}

} // namespace zorv
