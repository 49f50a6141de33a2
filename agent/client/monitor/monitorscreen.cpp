#include "client/monitor/monitorscreen.h"

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "client/format/format.h"
#include "os/zorvncurses/zorvncurses.h"

namespace zorv::monitor {

namespace {
nlohmann::json const& member(nlohmann::json const& object, char const* key) {
    static nlohmann::json const null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

int intOr(nlohmann::json const& entry, char const* key, int fallback) {
    auto const& value = member(entry, key);
    return value.is_null() ? fallback : value.get<int>();
}

std::size_t count(nlohmann::json const& value) {
    if (value.is_null()) return 0;
    if (value.is_array() || value.is_object()) return value.size();
    return 1;
}

// An identifier object of a stream's request; a missing one reads as empty text.
std::string idText(nlohmann::json const& request, char const* key) {
    auto const& value = member(request, key);
    if (value.is_null()) return {};
    return mirrowctl::id(value);
}

std::string bytesOrZero(nlohmann::json const& value) {
    return value.is_null() ? bytes(0, "") : bytes(value, "");
}
} // namespace

void monitorQueues(nlohmann::json const& sample, Sink const& sink) {
    Table table{{"QUEUE", "STARTED", "SIZE"}};
    for (auto [label, key] : {std::pair{"VMware Backup", "vmware_backup_provider"},
                              std::pair{"Hyper-V Backup", "hyperv_backup_provider"}}) {
        if (!sample.is_object() || !sample.contains(key)) continue;
        auto const& entry = sample[key];
        table.push_back({label, std::to_string(intOr(entry, "start_count", -1)),
                         std::to_string(intOr(entry, "queue_size", -1))});
    }
    if (sample.is_object() && sample.contains("replication_provider")) {
        auto const& providers = sample["replication_provider"];
        std::size_t position = 0;
        for (auto it = providers.begin(); it != providers.end(); ++it, ++position) {
            std::string const key = providers.is_object() ? it.key() : std::to_string(position);
            table.push_back({fmt::format("Replication Node {}", key),
                             std::to_string(intOr(*it, "start_count", -1)),
                             std::to_string(count(member(*it, "active_endpoints")))});
        }
    }
    sink(table);
}

void monitorStorage(nlohmann::json const& sample, Sink const& sink) {
    std::map<std::string, Table> nodes;
    auto const& service = member(sample, "storage_service");
    auto const& reads = member(service, "read_streams");
    if (reads.is_object()) {
        for (auto const& [key, entry] : reads.items()) {
            auto const& request = member(entry, "request");
            nodes[idText(request, "nodeId")].push_back(
                {"  " + idText(request, "imageId"), bytesOrZero(member(entry, "current")),
                 bytesOrZero(member(request, "offset")), bytesOrZero(member(request, "length")), "R"});
        }
    }
    auto const& writes = member(service, "write_streams");
    if (writes.is_object()) {
        for (auto const& [key, entry] : writes.items()) {
            auto const& request = member(entry, "request");
            auto const& flagsValue = member(request, "flags");
            std::int64_t const flags = flagsValue.is_null() ? 0 : flagsValue.get<std::int64_t>();
            nodes[idText(request, "nodeId")].push_back({"  " + idText(request, "imageId"),
                                                        bytesOrZero(member(entry, "current")), "", "",
                                                        (flags & 2) ? "WD" : "W"});
        }
    }
    Table table{{"STORAGE_NODE / IMAGE ID", "CURRENT", "OFFSET", "LENGTH", ""}};
    for (auto const& [node, rows] : nodes) {
        table.push_back({node + "  ", "", "", "", ""});
        table.insert(table.end(), rows.begin(), rows.end());
    }
    sink(table);
}

std::string bytes(nlohmann::json const& value, std::string const& suffix) {
    std::int64_t count = 0;
    if (value.is_string()) count = std::stoll(value.get<std::string>());
    else count = value.get<std::int64_t>();
    return mirrowctl::bytes_int64(count, suffix);
}

void windowTable(Table const& table, std::shared_ptr<zorv::ncurses::ChildWindow> const& window) {
    window->erase();
    std::vector<std::size_t> widths;
    for (auto const& row : table) {
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (std::size_t j = 0; j < row.size(); ++j) widths[j] = std::max(widths[j], row[j].size());
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        int column = 1;
        for (std::size_t j = 0; j < table[r].size(); ++j) {
            window->move(static_cast<int>(r + 1), column);
            window->addString(table[r][j]);
            column += static_cast<int>(widths[j]) + 1;
        }
    }
    window->addBorder();
    window->refresh();
}

} // namespace zorv::monitor
