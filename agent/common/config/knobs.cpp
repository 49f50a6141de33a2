// Knob strings: "key=value;key=value". Parsed pairs are cached per knob string, since the
// same few settings are asked for on every gRPC call.

#include <memory>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "common/config/config.h"
#include "os/log/log.h"

namespace zorv {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bounds the cache when callers pass ever new knob strings.
constexpr std::size_t kMaxCachedKnobStrings = 256;

std::shared_ptr<Pairs const> parseKnobs(std::string const& knobs) {
    static std::regex const pattern(
        R"((?:(?:([a-z_0-9]+)=([a-zA-Z0-9/:\\?{},_\-]+))(?:;|$)))", std::regex::ECMAScript);
    static std::shared_mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<Pairs const>> cache;

    {
        std::shared_lock lock(mutex);
        auto it = cache.find(knobs);
        if (it != cache.end()) return it->second;
    }
    auto pairs = std::make_shared<Pairs>();
    for (auto it = std::sregex_iterator(knobs.begin(), knobs.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        pairs->emplace_back((*it)[1].str(), (*it)[2].str());
    }
    std::unique_lock lock(mutex);
    if (cache.size() >= kMaxCachedKnobStrings) cache.clear();
    cache.emplace(knobs, pairs);
    return pairs;
}

template <typename T>
bool convert(std::string const& text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = text;
        return true;
    } else {
        try {
            out = boost::lexical_cast<T>(text);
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
    auto pairs = parseKnobs(knobs);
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
