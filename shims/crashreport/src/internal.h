// Shared by the value and client halves of the crash-report shim.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashreport.h"

namespace zorv::crashreport {

enum class Kind { String, Int, Object, List };

struct Node {
    std::atomic<std::size_t> refs{1};
    Kind kind;
    std::string text;
    std::int32_t number = 0;
    // Objects keep their members in insertion order, as the service shows them.
    std::vector<std::pair<std::string, sentry_value_t>> members;
    std::vector<sentry_value_t> items;

    explicit Node(Kind k) : kind(k) {}
};

inline Node* node(sentry_value_t v) { return static_cast<Node*>(v.ptr); }

nlohmann::ordered_json toJson(sentry_value_t value);

sentry_uuid_t randomUuid();
std::string uuidText(sentry_uuid_t const& uuid);
bool parseUuid(std::string const& text, sentry_uuid_t& out);
std::string utcTimestamp();

}  // namespace zorv::crashreport
