// Knob strings: "key=value;key=value". Parsed pairs are cached per knob string, since the
// same few settings are asked for on every gRPC call.

#include <algorithm>
#include <cctype>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>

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

template <typename T>
bool convert(std::string const& text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Taken as written: a list that ends in a space is refused by its reader, not guessed at.
        if (text.empty() || !std::all_of(text.begin(), text.end(), isValueChar)) return false;
        out = text;
        return true;
    } else {
        auto const number = knobNumberText(text);
        if (number.empty() || !std::all_of(number.begin(), number.end(), isValueChar)) return false;
        try {
            out = boost::lexical_cast<T>(number);
            return true;
        } catch (boost::bad_lexical_cast const&) {
            return false;
        }
    }
}

} // namespace

template <typename T>
T StartupConfig::valueFromConfigKnobKey(std::string const& knobs, std::string const& key,
                                        T const& defaultValue,
                                        std::string const& description) const {
    if (knobs.empty()) return defaultValue;
    auto pairs = knobPairs(knobs);
    for (auto const& [k, v] : *pairs) {
        if (k != key) continue;
        T value{};
        if (!convert(v, value)) continue;
        log::impl(6, false, "Using configuration knob value", "desc", description, "key", key,
                  "value", value);
        return value;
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
