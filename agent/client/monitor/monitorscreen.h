#pragma once

// The monitor's two screens: the job queues and the open storage streams of one sample of the
// agent's monitor document, as tables handed to a sink, and the drawing of a table into a
// window.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::ncurses {
class ChildWindow;
}

namespace zorv::monitor {

using Table = std::vector<std::vector<std::string>>;
using Sink = std::function<void(Table const&)>;

void monitorQueues(nlohmann::json const& sample, Sink const& sink);
// Missing parts of the document (an agent without storage, a stream without "request" or
// "flags") read as empty; values of the wrong type raise the JSON library's error.
void monitorStorage(nlohmann::json const& sample, Sink const& sink);
// A count (number or decimal string) in the tool's byte form.
std::string bytes(nlohmann::json const& value, std::string const& suffix);
void windowTable(Table const& table, std::shared_ptr<zorv::ncurses::ChildWindow> const& window);

} // namespace zorv::monitor
