// Knob strings: "key=value;key=value". Parsed pairs are cached per knob string, since the
// same few settings are asked for on every gRPC call.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "os/log/log.h"

namespace zorv {

namespace {

// Bounds the cache when callers pass ever new knob strings.
constexpr std::size_t kMaxCachedKnobStrings = 256;

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
// What a value read by valueFromConfigKnobKey may hold: a value with anything else is not used.
bool isValueChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/:\\?{},_-").find(c) != std::string_view::npos;
}

KnobPairs parse(std::string_view knobs) {
    KnobPairs pairs;
    for (std::size_t at = 0; at <= knobs.size();) {
        auto const end = std::min(knobs.find(';', at), knobs.size());
        auto pair = knobs.substr(at, end - at);
        at = end + 1;
        while (!pair.empty() && isSpace(pair.front())) pair.remove_prefix(1);
        auto const equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = pair.substr(0, equals);
        while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
        // The key is the run of key characters before the "=": "x.a=1" names a, as it always has.
        std::size_t from = key.size();
        while (from > 0 && isKeyChar(key[from - 1])) --from;
        key.remove_prefix(from);
        if (key.empty()) continue;
        auto value = pair.substr(equals + 1);
        while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
        pairs.emplace_back(std::string(key), std::string(value));
    }
    return pairs;
}

} // namespace

std::shared_ptr<KnobPairs const> knobPairs(std::string const& knobs) {
    static std::shared_mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<KnobPairs const>> cache;

    {
        std::shared_lock lock(mutex);
        auto it = cache.find(knobs);
        if (it != cache.end()) return it->second;
    }
    auto pairs = std::make_shared<KnobPairs const>(parse(knobs));
    std::unique_lock lock(mutex);
    if (cache.size() >= kMaxCachedKnobStrings) cache.clear();
    cache.emplace(knobs, pairs);
    return pairs;
}

std::string_view knobNumberText(std::string_view value) {
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    return value;
}

namespace {

// What a knob value read as T is, when it is none: why, and what the knob takes.
struct Refusal {
    std::string why;
    std::string takes;
};

template <typename T>
std::optional<Refusal> convert(std::string const& text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Taken as written: a list that ends in a space is refused by its reader, not guessed at.
        if (text.empty() || !std::all_of(text.begin(), text.end(), isValueChar)) return Refusal{};
        out = text;
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        std::string word(knobNumberText(text));
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "1" || word == "true") out = true;
        else if (word == "0" || word == "false") out = false;
        else return Refusal{"is neither true nor false", "1 or true, 0 or false"};
        return std::nullopt;
    } else {
        auto const number = knobNumberText(text);
        std::string const takes = "a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                                  std::to_string(std::numeric_limits<T>::max());
        Refusal const none{"is no whole number", takes};
        if (number.empty() || !std::all_of(number.begin(), number.end(), isValueChar)) return none;
        T value{};
        auto const [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (end != number.data() + number.size()) return none;
        if (ec == std::errc::result_out_of_range) return Refusal{"is out of bounds", takes};
        if (ec != std::errc()) return none;
        out = value;
        return std::nullopt;
    }
}

template <typename T>
std::string shownDefault(T const& value) {
    if constexpr (std::is_same_v<T, std::string>) return value;
    else if constexpr (std::is_same_v<T, bool>) return value ? "1" : "0";
    else return std::to_string(value);
}

} // namespace

template <typename T>
T StartupConfig::valueFromConfigKnobKey(std::string const& knobs, std::string const& key,
                                        T const& defaultValue,
                                        std::string const& description) const {
    if (knobs.empty()) return defaultValue;
    auto pairs = knobPairs(knobs);
    std::optional<std::pair<std::string, Refusal>> refused;
    for (auto const& [k, v] : *pairs) {
        if (k != key) continue;
        T value{};
        if (auto refusal = convert(v, value)) {
            if (!refused) refused.emplace(v, std::move(*refusal));
            continue;
        }
        log::impl(6, false, "Using configuration knob value", "desc", description, "key", key,
                  "value", value);
        return value;
    }
    // A value with a comma in it was said at the load, with every knob it loses; a text knob's
    // reader says what it refuses.
    if constexpr (!std::is_same_v<T, std::string>) {
        if (refused && refused->first.find(',') == std::string::npos)
            warnOfKnobValue(knobs, key, refused->first, refused->second.why, refused->second.takes,
                            shownDefault(defaultValue));
    }
    return defaultValue;
}

template int StartupConfig::valueFromConfigKnobKey<int>(std::string const&, std::string const&,
                                                        int const&, std::string const&) const;
template long StartupConfig::valueFromConfigKnobKey<long>(std::string const&, std::string const&,
                                                          long const&, std::string const&) const;
template bool StartupConfig::valueFromConfigKnobKey<bool>(std::string const&, std::string const&,
                                                          bool const&, std::string const&) const;
template std::string StartupConfig::valueFromConfigKnobKey<std::string>(
    std::string const&, std::string const&, std::string const&, std::string const&) const;

} // namespace zorv
