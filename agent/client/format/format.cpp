#include "client/format/format.h"

#include <cmath>
#include <ctime>
#include <iostream>

#include <google/protobuf/util/time_util.h>

namespace mirrowctl {

bool longBytes = false;
bool longID = false;
bool longTimes = false;

void printTable(Table const& table) {
    std::vector<std::size_t> widths;
    for (auto const& row : table) {
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (std::size_t j = 0; j < row.size(); ++j) widths[j] = std::max(widths[j], row[j].size());
    }
    for (auto const& row : table) {
        for (std::size_t j = 0; j < row.size(); ++j)
            std::cout << std::string(widths[j] + 1 - row[j].size(), ' ') << row[j];
        std::cout << std::endl;
    }
}

std::string id(zorv::UUID const& uuid) {
    auto text = zorv::to_string(uuid);
    return longID ? text : text.substr(0, 8);
}

std::string id(nlohmann::json const& uuid) {
    // The agent prints an empty UUID as {}: no "value" reads as an empty id. operator[] of a
    // const object would be undefined for a missing key, so the member is looked up.
    if (!uuid.is_object()) return uuid["value"].get<std::string>();
    auto const value = uuid.find("value");
    if (value == uuid.end()) return {};
    std::string text = value->get<std::string>();
    return longID ? text : text.substr(0, 8);
}

std::string bytes_int64(std::int64_t count, std::string suffix) {
    if (longBytes) {
        std::string digits = std::to_string(count);
        std::size_t const start = digits[0] == '-' ? 1 : 0;
        std::string grouped;
        std::size_t const n = digits.size() - start;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 && (n - i) % 3 == 0) grouped += ',';
            grouped += digits[start + i];
        }
        return digits.substr(0, start) + grouped + suffix;
    }
    static char const* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
    double x = static_cast<double>(count);
    for (char const* unit : units) {
        if (x < 1024) return std::to_string(static_cast<long long>(std::round(x))) + unit + suffix;
        x *= 0.0009765625;
    }
    return std::to_string(static_cast<long long>(std::round(x))) + "YiB" + suffix;
}

std::string time(google::protobuf::Timestamp timestamp) {
    if (timestamp.seconds() == 0) return {};
    if (!longTimes) timestamp.set_nanos(0);
    std::string text = google::protobuf::util::TimeUtil::ToString(timestamp);
    auto const now = static_cast<std::int64_t>(std::time(nullptr));
    auto const diff = timestamp.seconds() - now;
    if (diff <= 86399 && diff >= -86399) text = text.size() > 11 ? text.substr(11) : std::string();
    return text;
}

} // namespace mirrowctl
