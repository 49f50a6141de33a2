/*
 * Adds one to or takes one from a JSON value in place; inc and dec both go through step, which
 * picks the arithmetic from the type the value holds at that moment.
 */
#include "os/jsonops.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace zorv::json {

namespace {

void step(nlohmann::json& value, int delta) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        value = std::int64_t{delta};
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
        // The low 32 bits, stepped with two's-complement wrap-around.
        auto const low = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        // The sum is unsigned, where overflow is defined: 2147483647 stepped by 1 is 0x80000000,
        // stored as -2147483648.
        auto const next = static_cast<std::int32_t>(low + static_cast<std::uint32_t>(delta));
        value = std::int64_t{next};
        break;
    }
    case nlohmann::json::value_t::number_float:
        value = value.get<double>() + delta;
        break;
    default:
        break;
    }
}

} // namespace

void inc(nlohmann::json& value) {
    step(value, 1);
}

void dec(nlohmann::json& value) {
    step(value, -1);
}

} // namespace zorv::json
