#pragma once

// The cloud REST service as the stand-in answers it: state in plain JSON files under one
// directory, a request log, and faults scripted in a file. Every call runs under one lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloudstandin {

using json = nlohmann::json;

struct Request {
    std::string listener;  // "https", "other" or "plain"
    std::string method;
    std::string target;    // as received: absolute or origin form
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Reply {
    enum class Action { Answer, Hang, Close };
    Action action = Action::Answer;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t hangMs = -1;  // with Hang: how long before the connection is dropped; -1 forever
};

class Service {
public:
    // origins: listener name to "scheme://127.0.0.1:port".
    Service(std::filesystem::path dir, std::map<std::string, std::string> origins);
    Reply handle(Request const& request);

private:
    struct Cached {
        std::uintmax_t size = 0;
        std::int64_t mtime = 0;
        std::uintmax_t inode = 0;
        json value;
    };
    struct Context;

    // The file's contents, parsed once per change of the file; valid until the next load of
    // the same name.
    json const& load(std::string const& name, json const& fallback);
    void save(std::string const& name, json const& value);
    Reply dispatch(Context& c);
    Reply api(Context& c);
    Reply machines(Context& c, std::vector<std::string> const& parts);
    Reply recoveryPoints(Context& c, std::vector<std::string> const& parts);
    Reply uploads(Context& c, std::vector<std::string> const& parts);
    Reply accounts(Context& c, std::vector<std::string> const& parts);
    Reply location(Context& c);
    Reply login(Context& c);
    Reply portal(Context& c);
    Reply scripted(std::string const& counterKey, json const& entry, Context& c);
    json const* findFault(Context& c, int& index);
    Reply faultReply(json const& fault, Context& c);
    void modify(json const& fault, Reply& reply, Context& c);
    void log(Context const& c, Reply const& reply);
    std::optional<json> accountByToken(std::string const& token);
    std::optional<json> accountByCredentials(std::string const& user, std::string const& password);
    std::string machineUrl(Context const& c, json const& machine) const;

    std::filesystem::path m_dir;
    std::map<std::string, std::string> m_origins;
    std::mutex m_mutex;
    std::map<std::string, Cached> m_cache;
    std::map<std::string, json> m_fallbacks;
    // Faults of the current script generation and how often each has been used.
    json m_script;
    std::int64_t m_faultGeneration = -1;
    std::vector<int> m_faultUses;
    // Replies answered in turn ("replies" lists), by state key.
    std::map<std::string, std::size_t> m_turns;
};

}  // namespace cloudstandin
