/*
 * Answers HTTP requests from JSON state files in one directory, so a test steers the replies by
 * writing those files and can read back what was asked. handle() works on one request at a time:
 * it splits the target, checks the token, looks for a scripted fault and otherwise routes by path
 * to an endpoint method. A fault either takes the place of the endpoint or reshapes its reply.
 * Endpoints read state through load(), which caches by file identity, and change it through
 * save(), which replaces the whole file and refreshes that cache. Normal, faulted and failed
 * replies all pass log() before they are returned.
 */
#include "service.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <stdexcept>

namespace cloudstandin {

namespace fs = std::filesystem;

namespace {

// Fixed text, so that a masked field in the log does not show even the length of its value.
constexpr char const* kMask = "********";

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lower(std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Matches anywhere in the name and in any case, so "Password" and "image_password_hash" both count
// as secret.
bool secretName(std::string const& name) {
    auto n = lower(name);
    return n.find("password") != std::string::npos || n.find("token") != std::string::npos ||
           n.find("secret") != std::string::npos;
}

// Walks the whole value in place. A secret name hides everything below it, even an object or
// array, while a null stays null so that the log still shows that no value was given.
void mask(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (secretName(it.key()) && !it.value().is_null()) it.value() = kMask;
            else mask(it.value());
        }
    } else if (value.is_array()) {
        for (auto& v : value) mask(v);
    }
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the sign; anything else stays as literal text.
        // "%41" becomes "A", while "%4" at the end and "%zz" pass through unchanged.
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // The digits were checked above, so stoi cannot throw here.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Form and query text as ordered pairs, so that a test can see how many fields arrived.
std::vector<std::pair<std::string, std::string>> fields(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto piece = text.substr(0, amp);
        auto eq = piece.find('=');
        // Splits at the first '=' only, so "a=b=c" gives "a" and "b=c". A piece with no '='
        // becomes a name with an empty value, and an empty piece between two '&' still counts as a
        // field. Decoding comes after the split, so an escaped '&' or '=' stays inside its value.
        out.emplace_back(percentDecode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? "" : percentDecode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// Throws if the file cannot be opened, which handle() turns into a 500.
std::string readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whole under a temporary name, then renamed: a killed stand-in leaves no half-written state.
void writeFile(fs::path const& path, std::string const& data) {
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    // The block above has closed the stream, so buffered data has been flushed before the file
    // takes its final name. The renamed file also brings a new inode, one of the things load()
    // compares.
    fs::rename(tmp, path);
}

// Empty pieces are dropped, so leading, trailing and doubled slashes make no difference:
// "/api/v1/machines/7/" gives "api", "v1", "machines", "7".
std::vector<std::string> segments(std::string const& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < path.size()) {
        auto slash = path.find('/', at);
        auto piece = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// Accepts plain digits only, so signs and spaces fail. The limit of 15 digits keeps stoll from
// overflowing. On failure `out` is left as it was, and callers rely on that for their defaults.
bool number(std::string const& text, long long& out) {
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(text);
    return true;
}

Reply jsonReply(int status, json const& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply textReply(int status, std::string body, std::string type = "text/plain") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
}

Reply detail(int status, std::string const& text) { return jsonReply(status, json{{"detail", text}}); }

Reply notFound() { return textReply(404, "Not found"); }

Reply notAllowed() { return detail(405, "Method not allowed"); }

// A reply written into the state: {"status": n, "body": ..., "retry_after": ...} is answered
// as such, anything else as the JSON body of a 200.
Reply entryReply(json const& e) {
    // The "status" key alone decides: {"status": 503, "retry_after": 5} is a 503 with an empty
    // body and "Retry-After: 5", while the same object without "status" would itself be sent as
    // the body of a 200.
    if (!e.is_object() || !e.contains("status")) return jsonReply(200, e);
    Reply r;
    r.status = e["status"].get<int>();
    if (e.contains("body")) {
        // A string is sent as its raw text, which lets a state file script a body that is not
        // JSON. Other values are serialized.
        if (e["body"].is_string()) {
            r.body = e["body"].get<std::string>();
            r.contentType = e.value("content_type", "text/plain");
        } else {
            r.body = e["body"].dump();
        }
    } else {
        r.body.clear();
    }
    // Strings are copied as they are because dump() would put them in quotes; a number is written
    // as its digits. The free-form headers below follow the same rule.
    if (e.contains("retry_after"))
        r.headers.emplace_back("Retry-After", e["retry_after"].is_string() ? e["retry_after"].get<std::string>()
                                                                          : e["retry_after"].dump());
    if (e.contains("headers"))
        for (auto const& [k, v] : e["headers"].items()) r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    return r;
}

std::string compress(std::string const& data, bool gzip) {
    z_stream zs{};
    // The window bits also choose the wrapper: 15 gives a zlib stream, which is what HTTP calls
    // "deflate", and adding 16 gives gzip.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The buffer is sized for the worst case up front, so that one deflate() call with Z_FINISH
    // can complete the stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Cuts the buffer to the bytes really produced. The result code is checked only after
    // deflateEnd(), so that a failure does not leak the zlib state.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Takes a copy, so the stored record keeps the two bookkeeping fields removed here. "images"
// serves the lookup by image id, and "seeded_images" has an endpoint of its own.
json publicMachine(json m, std::string const& url) {
    m.erase("images");
    m.erase("seeded_images");
    m["url"] = url;
    return m;
}

// One above the highest id present, and 1 for an empty list. Ids 1, 2 and 5 give 6; if 5 is then
// deleted, the next is 3, so ids at the top can come back.
int nextId(json const& list) {
    int id = 0;
    for (auto const& e : list) id = std::max(id, e.value("id", 0));
    return id + 1;
}

}  // namespace

// Working data for a single request. It refers to the Request rather than copying it, so it must
// not outlive the handle() call that made it.
struct Service::Context {
    explicit Context(Request const& r) : req(r) {}
    Request const& req;
    std::string origin;
    std::string path;
    std::string query;
    // Decoded query fields; if a name is repeated, the last value wins.
    std::map<std::string, std::string> q;
    // Set only when the token matched an account, which is the case whenever `token` is "right".
    std::optional<json> account;
    // "none" without an Authorization header, "wrong" for one that matches no account, "right" for
    // a match. It drives the 401 replies of api() and is logged in place of the header.
    std::string token = "none";
    // "right" or "wrong" once an endpoint has checked a user name and password; empty if none did.
    std::string credentials;
    // Position of the applied fault in the script, or -1 for none, so that a test can tell from
    // the log which one fired.
    int fault = -1;

    std::string self() const { return origin + path + (query.empty() ? "" : "?" + query); }
    // An empty body reads as null, which fails the is_object() checks of the endpoints and so ends
    // in their 400. Malformed text throws, and handle() makes that a 400 too.
    json body() const {
        if (req.body.empty()) return nullptr;
        return json::parse(req.body);
    }
};

Service::Service(fs::path dir, std::map<std::string, std::string> origins)
    : m_dir(std::move(dir)), m_origins(std::move(origins)) {}

// Returns a reference to stored data, not a copy: a later load() or save() of the same name can
// replace what it points to. Callers that change the value or save it first take a copy.
json const& Service::load(std::string const& name, json const& fallback) {
    auto path = m_dir / (name + ".json");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Forgets the old contents, so that a file created again later is parsed afresh.
        m_cache.erase(name);
        return m_fallbacks[name] = fallback;
    }
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = m_cache.find(name);
    // Size, time and inode must all agree. The inode catches a file replaced by rename with one of
    // the same size within the same clock tick.
    if (it != m_cache.end() && it->second.size == static_cast<std::uintmax_t>(st.st_size) && it->second.mtime == mtime &&
        it->second.inode == st.st_ino)
        return it->second.value;
    Cached c;
    c.size = static_cast<std::uintmax_t>(st.st_size);
    c.mtime = mtime;
    c.inode = st.st_ino;
    try {
        c.value = json::parse(readFile(path));
    } catch (json::exception const& e) {
        // Rethrown as another type on purpose: handle() answers a json::exception with 400, as the
        // client's mistake, but a broken state file has to show up as a 500.
        throw std::runtime_error("state file " + path.string() + " is not JSON: " + e.what());
    }
    // New contents start their replies-in-turn from the first again.
    for (auto t = m_turns.begin(); t != m_turns.end();)
        t = t->first.starts_with(name + ":") ? m_turns.erase(t) : std::next(t);
    return (m_cache[name] = std::move(c)).value;
}

void Service::save(std::string const& name, json const& value) {
    writeFile(m_dir / (name + ".json"), value.dump(2));
    // Dropping the entry makes load() read the new file back, so the cached size, time and inode
    // belong to what is now on disk. Saving also restarts the scripted turns kept under this name.
    m_cache.erase(name);
    load(name, value);
}

std::optional<json> Service::accountByToken(std::string const& token) {
    // The check for an empty token is needed because an account without a "token" field reads as
    // "", which would otherwise match the header "Token " with nothing after it.
    for (auto const& a : load("accounts", json::array()))
        if (!token.empty() && a.value("token", "") == token) return a;
    return std::nullopt;
}

std::optional<json> Service::accountByCredentials(std::string const& user, std::string const& password) {
    for (auto const& a : load("accounts", json::array()))
        if (a.value("user", "") == user && a.value("password", "") == password) return a;
    return std::nullopt;
}

// A "url" in the state wins. Otherwise the URL is built on the origin of the listener that was
// asked, so the same machine has a different URL on each listener.
std::string Service::machineUrl(Context const& c, json const& machine) const {
    if (machine.contains("url") && machine["url"].is_string()) return machine["url"].get<std::string>();
    return c.origin + "/api/v1/machines/" + std::to_string(machine.value("id", 0)) + "/";
}

Reply Service::handle(Request const& request) {
    // Held for the whole request, because the caches, turn counters and fault counts have no
    // locking of their own. A scripted hang is only returned as an action here and slept out by
    // the connection thread, so it does not block other requests.
    std::lock_guard lock(m_mutex);
    Context c(request);
    auto found = m_origins.find(request.listener);
    c.origin = found == m_origins.end() ? "" : found->second;
    std::string target = request.target;
    if (auto scheme = target.find("://"); scheme != std::string::npos && target.find('/') > scheme) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    auto qm = target.find('?');
    c.path = target.substr(0, qm);
    c.query = qm == std::string::npos ? "" : target.substr(qm + 1);
    for (auto const& [k, v] : fields(c.query)) c.q[k] = v;

    Reply reply;
    try {
        auto auth = request.headers.find("authorization");
        if (auth != request.headers.end()) {
            // Assumed until proven otherwise, so a header with another scheme also counts as wrong
            // rather than missing.
            c.token = "wrong";
            if (auth->second.starts_with("Token ")) {
                c.account = accountByToken(auth->second.substr(6));
                if (c.account) c.token = "right";
            }
        }
        int index = -1;
        // Runs before any endpoint and already counts the use, even if the request fails further
        // on.
        json const* fault = findFault(c, index);
        c.fault = index;
        // The presence of one of these keys, whatever its value, keeps the endpoint from running,
        // so the state stays unchanged. A fault with only "drop", "set" or "encoding" lets the
        // endpoint do its work and then alters the reply.
        static char const* const preempting[] = {"status", "redirect", "hang", "close", "body"};
        bool preempts = fault && std::any_of(std::begin(preempting), std::end(preempting),
                                             [&](char const* k) { return fault->contains(k); });
        reply = preempts ? faultReply(*fault, c) : dispatch(c);
        if (fault) modify(*fault, reply, c);
    } catch (json::exception const& e) {
        // Covers a body that does not parse as well as a field of the wrong type, such as a number
        // where get<std::string>() expects text. The exception also skips modify(), so a matching
        // fault does not reshape this reply.
        reply = detail(400, std::string("bad request: ") + e.what());
    } catch (std::exception const& e) {
        reply = detail(500, std::string("stand-in failure: ") + e.what());
    }
    log(c, reply);
    return reply;
}

json const* Service::findFault(Context& c, int& index) {
    // A copy, so the pointer returned below stays valid while the endpoint loads and saves other
    // state.
    m_script = load("faults", json::object());
    if (!m_script.contains("faults")) m_script["faults"] = json::array();
    auto generation = m_script.value("generation", std::int64_t{0});
    auto const& list = m_script["faults"];
    // Use counts start again when the script carries a new "generation" or a different number of
    // faults. Editing a fault without either change keeps the counts reached so far.
    if (generation != m_faultGeneration || m_faultUses.size() != list.size()) {
        m_faultGeneration = generation;
        m_faultUses.assign(list.size(), 0);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto const& f = list[i];
        // A fault fires once by default; a negative count means without limit, and 0 switches it
        // off.
        int count = f.value("count", 1);
        if (count >= 0 && m_faultUses[i] >= count) continue;
        // The conditions are joined by "and", and one that is absent matches anything. A fault
        // with no condition therefore applies to whichever request comes next.
        if (f.contains("method") && f["method"] != c.req.method) continue;
        if (f.contains("path") && f["path"] != c.path) continue;
        if (f.contains("path_prefix") && !c.path.starts_with(f["path_prefix"].get<std::string>())) continue;
        if (f.contains("listener") && f["listener"] != c.req.listener) continue;
        // Only the first fault that matches is used up. With counts 2 and 1 on the same path,
        // requests one and two get the first fault, the third gets the second, and the fourth is
        // answered normally.
        ++m_faultUses[i];
        index = static_cast<int>(i);
        return &f;
    }
    return nullptr;
}

Reply Service::faultReply(json const& f, Context& c) {
    Reply r;
    if (f.value("hang", false)) {
        r.action = Reply::Action::Hang;
        // The default of -1 makes the connection thread sleep without end; a value from 0 up drops
        // the connection after that many milliseconds.
        r.hangMs = f.value("hang_ms", std::int64_t{-1});
        return r;
    }
    if (f.value("close", false)) {
        r.action = Reply::Action::Close;
        return r;
    }
    if (f.contains("redirect")) {
        auto kind = f["redirect"].get<std::string>();
        // Keeps the path and raw query, so that a client following the redirect asks for the same
        // thing at the new origin.
        std::string rest = c.path + (c.query.empty() ? "" : "?" + c.query);
        std::string location;
        // The four keywords choose where the request is sent on to; any other text is used as the
        // Location itself.
        if (kind == "same") location = c.origin + rest;
        else if (kind == "other") location = m_origins.at("other") + rest;
        else if (kind == "plain") location = m_origins.at("plain") + rest;
        else if (kind == "relative") location = rest;
        else location = kind;
        // The status has to be filled in before entryReply(), which would otherwise take the fault
        // object for a plain body and send it with a 200. Any "body" or "headers" of the fault
        // still apply.
        json e = f;
        e["status"] = f.value("status", 302);
        r = entryReply(e);
        r.headers.emplace_back("Location", location);
        return r;
    }
    json e = f;
    // For the same reason as above: {"body": "x"} needs a status to be read as a reply
    // description.
    if (!e.contains("status")) e["status"] = 200;
    return entryReply(e);
}

void Service::modify(json const& f, Reply& reply, Context& c) {
    bool reshape = f.contains("drop") || f.contains("set") || f.contains("results") || f.contains("next");
    if (reshape && !reply.body.empty()) {
        // Parses without throwing, so a body that is not JSON, or not an object, goes out
        // unchanged.
        json body = json::parse(reply.body, nullptr, false);
        if (!body.is_discarded() && body.is_object()) {
            // Dropping comes before setting, so a field named in both ends up with the set value.
            if (f.contains("drop"))
                for (auto const& name : f["drop"]) body.erase(name.get<std::string>());
            if (f.contains("set"))
                for (auto const& [k, v] : f["set"].items()) body[k] = v;
            if (f.value("results", "") == "object" && body.contains("results") && body["results"].is_array()) {
                json members = json::object();
                char key[32];
                for (std::size_t i = 0; i < body["results"].size(); ++i) {
                    // Zero padding makes the names sort in list order: "item0009" comes before
                    // "item0010".
                    std::snprintf(key, sizeof key, "item%04zu", i);
                    members[key] = body["results"][i];
                }
                body["results"] = members;
            }
            // Points the page at its own URL, so a client that follows "next" blindly would fetch
            // it again and again.
            if (f.value("next", "") == "self") body["next"] = c.self();
            reply.body = body.dump();
        }
    }
    // Has to come last, since the steps above need readable JSON. Only "gzip" gives a gzip stream;
    // any other name is sent in the header over a zlib stream.
    if (f.contains("encoding")) {
        auto enc = f["encoding"].get<std::string>();
        reply.body = compress(reply.body, enc == "gzip");
        reply.headers.emplace_back("Content-Encoding", enc);
    }
}

void Service::log(Context const& c, Reply const& reply) {
    json headers = json::object();
    // Headers that carry credentials are left out entirely; the "token" field records how the
    // check went.
    for (auto const& [k, v] : c.req.headers)
        if (k != "authorization" && k != "proxy-authorization" && k != "cookie") headers[k] = v;
    std::string body = c.req.body;
    json parsed = json::parse(body, nullptr, false);
    auto type = c.req.headers.count("content-type") ? c.req.headers.at("content-type") : "";
    // JSON is recognised by parsing, not by content type. What gets logged is the masked value
    // serialized again, so spacing can differ from the bytes that were sent.
    if (!body.empty() && !parsed.is_discarded()) {
        mask(parsed);
        body = parsed.dump();
    } else if (type.starts_with("application/x-www-form-urlencoded")) {
        std::string masked;
        // The fields are written back decoded, so the logged form is meant for reading and may not
        // split the same way again.
        for (auto const& [k, v] : fields(body)) {
            if (!masked.empty()) masked += '&';
            masked += k + "=" + (secretName(k) ? kMask : v);
        }
        body = masked;
    }
    // Status 0 marks a request that got no HTTP answer because the fault hung or closed the
    // connection.
    json line{{"listener", c.req.listener},
              {"method", c.req.method},
              {"target", c.req.target},
              {"path", c.path},
              {"query", c.query},
              {"headers", headers},
              {"token", c.token},
              {"credentials", c.credentials},
              {"body", body},
              {"status", reply.action == Reply::Action::Answer ? reply.status : 0},
              {"fault", c.fault}};
    // One JSON object per line. The file is opened and closed for each request, before the reply
    // is sent, so a client that has its answer can already find the line.
    std::ofstream out(m_dir / "requests.jsonl", std::ios::app);
    out << line.dump() << "\n";
}

// The key must begin with the state file's name and a colon, as in "buckets:customer", because
// load() uses that prefix to reset the turns when the file changes.
Reply Service::scripted(std::string const& counterKey, json const& entry, Context&) {
    if (entry.is_object() && entry.contains("replies") && entry["replies"].is_array() && !entry["replies"].empty()) {
        auto& turn = m_turns[counterKey];
        auto const& list = entry["replies"];
        // The last reply repeats once the list is used up: with three replies the calls get 0, 1,
        // 2, 2 and so on. The check for an empty list above keeps size() - 1 from wrapping around.
        auto const& e = list[std::min(turn, list.size() - 1)];
        ++turn;
        return entryReply(e);
    }
    return entryReply(entry);
}

Reply Service::dispatch(Context& c) {
    auto const& m = c.req.method;
    if (c.path == "/seed-public") {
        if (m != "GET") return notAllowed();
        auto path = m_dir / "seed-public.pem";
        if (!fs::exists(path)) return notFound();
        return textReply(200, readFile(path), "application/x-pem-file");
    }
    // These paths are compared exactly, so "/location" without its final slash is a 404.
    if (c.path == "/location/") return location(c);
    if (c.path == "/api/token-auth/") return login(c);
    if (c.path == "/portal/services/machine") return portal(c);
    if (c.path.starts_with("/api/v1/")) return api(c);
    return notFound();
}

Reply Service::location(Context& c) {
    if (c.req.method != "POST") return notAllowed();
    auto type = c.req.headers.count("content-type") ? c.req.headers.at("content-type") : "";
    // Compares only the start, so that a parameter such as "; charset=utf-8" may follow.
    if (!type.starts_with("application/x-www-form-urlencoded")) return detail(400, "a form is expected");
    auto form = fields(c.req.body);
    // Deliberately strict: exactly two fields in this order, which is why fields() keeps order and
    // duplicates instead of filling a map.
    if (form.size() != 2 || form[0].first != "username" || form[1].first != "password")
        return detail(400, "the form must hold username and password");
    auto a = accountByCredentials(form[0].second, form[1].second);
    // Stored before the check below returns, so that failed attempts are logged too.
    c.credentials = a ? "right" : "wrong";
    if (!a) return detail(401, "Invalid user name or password.");
    // The account may name other URLs, which lets a test send the client elsewhere; by default
    // both are on the listener that was asked.
    return jsonReply(200, json{{"CloudMSPPortalUrl", a->value("portal_url", c.origin + "/portal/")},
                               {"CloudApiUrl", a->value("api_url", c.origin)}});
}

Reply Service::login(Context& c) {
    if (c.req.method != "POST") return notAllowed();
    json body = c.body();
    if (!body.is_object() || !body.contains("username") || !body.contains("password"))
        return detail(400, "username and password are required");
    // A value that is not a string throws here and is answered with 400.
    auto a = accountByCredentials(body["username"].get<std::string>(), body["password"].get<std::string>());
    c.credentials = a ? "right" : "wrong";
    if (!a) return jsonReply(401, json{{"non_field_errors", {"Unable to log in with provided credentials."}}});
    return jsonReply(200, json{{"token", a->value("token", "")}});
}

Reply Service::portal(Context& c) {
    if (c.req.method != "POST") return notAllowed();
    json body = c.body();
    if (!body.is_object() || !body.contains("user") || !body.contains("password") || !body.contains("machine"))
        return detail(400, "user, password and machine are required");
    auto a = accountByCredentials(body["user"].get<std::string>(), body["password"].get<std::string>());
    c.credentials = a ? "right" : "wrong";
    if (!a) return detail(401, "Invalid user name or password.");
    auto const& mach = body["machine"];
    for (auto const* k : {"machine_guid", "machine_name", "user", "sp_key", "serviceLevel"})
        if (!mach.contains(k)) return detail(400, std::string("machine.") + k + " is required");
    if (mach["user"] != body["user"]) return detail(400, "machine.user differs from user");
    json list = load("machines", json::array());
    // Points into `list`, so for a new machine it is set only after push_back(), which may move
    // the elements.
    json* record = nullptr;
    for (auto& e : list)
        if (e.value("machine_guid", "") == mach["machine_guid"]) record = &e;
    // A known machine keeps its id and stored name and only has its key, service level and origin
    // of registration overwritten, so registering again adds no second record.
    if (!record) {
        list.push_back(json{{"id", nextId(list)}, {"machine_guid", mach["machine_guid"]}, {"machine_name", mach["machine_name"]}});
        record = &list.back();
    }
    (*record)["sp_key"] = mach["sp_key"];
    (*record)["service_level"] = mach["serviceLevel"];
    (*record)["registered_at"] = "portal";
    std::string url = machineUrl(c, *record);
    save("machines", list);
    return jsonReply(200, json{{"url", url}});
}

Reply Service::api(Context& c) {
    // The two texts tell a missing header from a token that did not match. Past this point
    // c.account holds a value.
    if (c.token == "none") return detail(401, "Authentication credentials were not provided.");
    if (c.token != "right") return detail(401, "Invalid token.");
    auto parts = segments(c.path);  // "api", "v1", ...
    // dispatch() only comes here for paths starting with "/api/v1/", so both segments exist. The
    // bare prefix leaves nothing over and is a 404.
    parts.erase(parts.begin(), parts.begin() + 2);
    if (parts.empty()) return notFound();
    auto const& m = c.req.method;
    auto const& what = parts[0];
    // Takes any method and returns what arrived; a body that is not JSON comes back as a string.
    if (what == "echo") {
        json body = json::parse(c.req.body, nullptr, false);
        return jsonReply(200, json{{"method", m}, {"target", c.req.target}, {"body", body.is_discarded() ? json(c.req.body) : body}});
    }
    if (what == "machine_operations" && parts.size() == 1) {
        if (m != "POST") return notAllowed();
        json body = c.body();
        if (!body.is_object() || body.value("type", "") != "upload") return detail(400, "type must be upload");
        json machines = load("machines", json::array());
        json points = load("recovery_points", json::array());
        json const* found = nullptr;
        // Compares as JSON values, so the null passed for a recovery point without a machine
        // matches no numeric id.
        auto byId = [&](json const& id) {
            for (auto const& e : machines)
                if (e.contains("id") && e["id"] == id) return &e;
            return static_cast<json const*>(nullptr);
        };
        // If several keys are sent, only the first in this order counts. Despite its name,
        // "machine_id" is compared with the stored "machine_guid" and not with the numeric id.
        if (body.contains("machine_id")) {
            for (auto const& e : machines)
                if (e.value("machine_guid", "") == body["machine_id"]) found = &e;
        } else if (body.contains("image_id")) {
            for (auto const& e : machines)
                if (e.contains("images") && std::find(e["images"].begin(), e["images"].end(), body["image_id"]) != e["images"].end())
                    found = &e;
            // Recovery points are searched only if no machine lists the image itself. There the
            // image id sits one level deeper, as {"id": {"value": ...}}.
            for (auto const& p : points) {
                if (found) break;
                if (!p.contains("recovery_point") || !p["recovery_point"].contains("images")) continue;
                for (auto const& img : p["recovery_point"]["images"])
                    if (img.contains("id") && img["id"].value("value", "") == body["image_id"]) found = byId(p.value("machine_id", json()));
            }
        } else if (body.contains("recovery_point_id")) {
            for (auto const& p : points)
                if (p.value("uuid", "") == body["recovery_point_id"]) found = byId(p.value("machine_id", json()));
        } else {
            return detail(400, "machine_id, image_id or recovery_point_id is required");
        }
        if (!found) return detail(404, "Not found.");
        return jsonReply(200, json{{"machine", machineUrl(c, *found)}});
    }
    if (what == "machines") return machines(c, parts);
    if (what == "recovery_points") return recoveryPoints(c, parts);
    if (what == "uploads") return uploads(c, parts);
    if (what == "accounts") return accounts(c, parts);
    if (what == "seeded_images" && parts.size() == 1) {
        if (m != "POST") return notAllowed();
        json body = c.body();
        for (auto const* k : {"machine", "file_name", "pit_guid", "file_type", "file_size_bytes", "drive_serial_number"})
            if (!body.is_object() || !body.contains(k)) return detail(400, std::string(k) + " is required");
        json list = load("seeded_images", json::array());
        int id = nextId(list);
        // The whole body is kept, so extra fields sent by the client survive in the state.
        json record = body;
        record["id"] = id;
        list.push_back(record);
        save("seeded_images", list);
        // The machine named by its URL now has a seeded image.
        json machines = load("machines", json::array());
        // The URL is compared as text, so a machine without a stored "url" is found only if the
        // client uses the origin of the listener it is calling. The 201 below is sent whether or
        // not a machine matched.
        for (auto& e : machines)
            if (machineUrl(c, e) == body["machine"] && (!e.contains("seeded_images") || e["seeded_images"].is_null() ||
                                                        e["seeded_images"].is_array())) {
                if (!e.contains("seeded_images") || e["seeded_images"].is_null()) e["seeded_images"] = json::array();
                e["seeded_images"].push_back(record);
                save("machines", machines);
                break;
            }
        return jsonReply(201, json{{"id", id}});
    }
    if (what == "storage_service_discovery" && parts.size() == 1) {
        if (m != "GET") return notAllowed();
        json service = load("service", json::object());
        // Without this entry in the "service" state the discovery answers 404, as if there were no
        // such service.
        if (!service.contains("storage_service")) return notFound();
        return jsonReply(200, json{{"url", service["storage_service"]}});
    }
    return notFound();
}

namespace {

// One page of a listing with absolute "next" URLs; `prefix` is the query text kept on each.
// Only the page's own items are made, so that long listings stay cheap to page through.
json page(std::size_t count, std::function<json(std::size_t)> const& item, std::map<std::string, std::string> const& q,
          std::string const& base, std::string const& prefix) {
    long long size = 100, number = 1;
    // The namespace is spelled out because the local variable `number` hides the function. Text
    // that is not a number falls back to the default instead of failing, and the lines below raise
    // 0 to 1.
    if (q.count("page_size") && !cloudstandin::number(q.at("page_size"), size)) size = 100;
    if (q.count("page") && !cloudstandin::number(q.at("page"), number)) number = 1;
    size = std::max(1LL, size);
    number = std::max(1LL, number);
    json results = json::array();
    // With 250 items, size 100 and page 3 this is 200: items 200 to 249 are returned, "next" stays
    // null and "previous" links to page 2. A page past the end has empty results.
    auto from = static_cast<std::size_t>((number - 1) * size);
    for (std::size_t i = from; i < count && i < from + static_cast<std::size_t>(size); ++i) results.push_back(item(i));
    json out{{"count", count}, {"results", results}, {"next", nullptr}, {"previous", nullptr}};
    auto link = [&](long long n) { return base + "?" + prefix + "page_size=" + std::to_string(size) + "&page=" + std::to_string(n); };
    if (from + static_cast<std::size_t>(size) < count) out["next"] = link(number + 1);
    if (number > 1) out["previous"] = link(number - 1);
    return out;
}

// For lists already built in memory, such as filtered ones.
json page(json const& items, std::map<std::string, std::string> const& q, std::string const& base, std::string const& prefix) {
    return page(items.size(), [&](std::size_t i) { return items[i]; }, q, base, prefix);
}

}  // namespace

Reply Service::machines(Context& c, std::vector<std::string> const& parts) {
    auto const& m = c.req.method;
    // Refers to the cached list without copying it, which keeps paging through a long listing
    // cheap. It must not be used after save("machines", ...).
    json const& list = load("machines", json::array());
    if (parts.size() == 1) {
        if (m == "GET") {
            auto item = [&](std::size_t i) { return publicMachine(list[i], machineUrl(c, list[i])); };
            return jsonReply(200, page(list.size(), item, c.q, c.origin + c.path, ""));
        }
        if (m != "POST") return notAllowed();
        json body = c.body();
        for (auto const* k : {"machine_guid", "machine_name", "service_level"})
            if (!body.is_object() || !body.contains(k)) return detail(400, std::string(k) + " is required");
        // Registering the same guid again returns the existing record with 200 and ignores the new
        // name and level; only a new machine gets a 201.
        for (auto const& e : list)
            if (e.value("machine_guid", "") == body["machine_guid"]) return jsonReply(200, publicMachine(e, machineUrl(c, e)));
        json record{{"id", nextId(list)},
                    {"machine_guid", body["machine_guid"]},
                    {"machine_name", body["machine_name"]},
                    {"service_level", body["service_level"]},
                    {"registered_at", "api"}};
        // Changes go into a copy, since `list` belongs to the cache that save() replaces.
        json updated = list;
        updated.push_back(record);
        save("machines", updated);
        return jsonReply(201, publicMachine(record, machineUrl(c, record)));
    }
    long long id = 0;
    if (!number(parts[1], id)) return notFound();
    json const* machine = nullptr;
    for (auto const& e : list)
        if (e.value("id", -1) == id) machine = &e;
    if (!machine) return detail(404, "Not found.");
    std::string const guid = machine->value("machine_guid", "");
    if (parts.size() == 2) {
        if (m != "GET") return notAllowed();
        return jsonReply(200, publicMachine(*machine, machineUrl(c, *machine)));
    }
    auto const& sub = parts[2];
    if (sub == "seeded_images" && parts.size() == 3) {
        if (m != "GET") return notAllowed();
        // A machine without seeded images gets a 200 with an empty body, which differs from the
        // "[]" sent for an empty list.
        if (!machine->contains("seeded_images") || (*machine)["seeded_images"].is_null()) return textReply(200, "", "application/json");
        return jsonReply(200, (*machine)["seeded_images"]);
    }
    if (sub == "bucket_token" && parts.size() == 3) {
        if (m != "POST") return notAllowed();
        json buckets = load("buckets", json::object());
        if (!buckets.contains(guid)) return detail(404, "No bucket for this machine.");
        return scripted("buckets:" + guid, buckets[guid], c);
    }
    if ((sub == "request_snapshot" && parts.size() == 3) || (sub == "snapshot" && parts.size() == 4)) {
        // Requesting a snapshot is a POST, while asking for its progress is a GET.
        if (sub == "request_snapshot" ? m != "POST" : m != "GET") return notAllowed();
        long long n = 0;
        // For "request_snapshot" n stays 0, which is the first state.
        if (sub == "snapshot" && !number(parts[3], n)) return notFound();
        json snapshots = load("snapshots", json::object());
        // A machine without scripted states, or with an unusable list, succeeds at once.
        json states = snapshots.contains(guid) ? snapshots[guid] : json::array({"succeeded"});
        if (!states.is_array() || states.empty()) states = json::array({"succeeded"});
        // The step is carried in the URL, so nothing is counted here. With ["running",
        // "succeeded"] the request returns "running" and a link ending in "snapshot/1/"; that link
        // returns "succeeded", and so do later ones.
        auto const& e = states[std::min(static_cast<std::size_t>(n), states.size() - 1)];
        if (e.is_string())
            return jsonReply(200, json{{"state", e},
                                       {"url", c.origin + "/api/v1/machines/" + std::to_string(id) + "/snapshot/" +
                                                   std::to_string(n + 1) + "/"}});
        // A state that is not a string is sent as a scripted reply, for example an error status,
        // and gets no follow-up link.
        return entryReply(e);
    }
    return notFound();
}

Reply Service::recoveryPoints(Context& c, std::vector<std::string> const& parts) {
    auto const& m = c.req.method;
    json list = load("recovery_points", json::array());
    auto url = [&](json const& p) {
        if (p.contains("url") && p["url"].is_string()) return p["url"].get<std::string>();
        return c.origin + "/api/v1/recovery_points/" + std::to_string(p.value("id", 0)) + "/";
    };
    // Works on a copy: listings leave out the bulky "recovery_point" part, which stays in the
    // state for the lookup by image id.
    auto shown = [&](json p) {
        p.erase("recovery_point");
        p["url"] = url(p);
        return p;
    };
    if (parts.size() == 1) {
        if (m == "GET") {
            json items = json::array();
            std::string prefix;
            long long machineId = 0;
            if (c.q.count("machine_id")) {
                if (!number(c.q["machine_id"], machineId)) return detail(400, "machine_id must be a number");
                // Repeats the filter in the page links, so that "next" does not lead into the
                // unfiltered list.
                prefix = "machine_id=" + c.q["machine_id"] + "&";
            }
            for (auto const& p : list) {
                if (c.q.count("uuid") && p.value("uuid", "") != c.q["uuid"]) continue;
                if (c.q.count("machine_id") && p.value("machine_id", json()) != json(machineId)) continue;
                items.push_back(shown(p));
            }
            // A lookup by uuid is answered in one piece, without paging.
            if (c.q.count("uuid")) return jsonReply(200, json{{"count", items.size()}, {"results", items}, {"next", nullptr}});
            return jsonReply(200, page(items, c.q, c.origin + c.path, prefix));
        }
        if (m != "POST") return notAllowed();
        json body = c.body();
        if (!body.is_object() || !body.contains("machine_name") || !body.contains("recovery_point") ||
            !body["recovery_point"].is_object())
            return detail(400, "machine_name and recovery_point are required");
        json machines = load("machines", json::array());
        // Stays null if no machine has this name, and the recovery point is stored all the same.
        // If several share the name, the last one wins.
        json machineId = nullptr;
        for (auto const& e : machines)
            if (e.value("machine_name", "") == body["machine_name"]) machineId = e.value("id", json());
        auto const& rp = body["recovery_point"];
        // The uuid comes from the nested "id" object of the recovery point, or is empty if there
        // is none; lookups by uuid and "recovery_point_id" depend on it.
        json record{{"id", nextId(list)},
                    {"uuid", rp.contains("id") && rp["id"].is_object() ? rp["id"].value("value", "") : ""},
                    {"machine_id", machineId},
                    {"machine_name", body["machine_name"]},
                    {"recovery_point", rp}};
        list.push_back(record);
        save("recovery_points", list);
        return jsonReply(201, shown(record));
    }
    long long id = 0;
    if (parts.size() != 2 || !number(parts[1], id)) return notFound();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->value("id", -1) != id) continue;
        if (m == "GET") return jsonReply(200, shown(*it));
        if (m != "DELETE") return notAllowed();
        // Erasing invalidates the iterator, so the branch must return without going round the loop
        // again.
        list.erase(it);
        save("recovery_points", list);
        return textReply(204, "", "application/json");
    }
    return detail(404, "Not found.");
}

Reply Service::uploads(Context& c, std::vector<std::string> const& parts) {
    auto const& m = c.req.method;
    json list = load("uploads", json::array());
    if (parts.size() == 1) {
        if (m == "GET") return jsonReply(200, page(list, c.q, c.origin + c.path, ""));
        if (m != "POST") return notAllowed();
        json body = c.body();
        for (auto const* k : {"machine", "file_name", "file_size"})
            if (!body.is_object() || !body.contains(k)) return detail(400, std::string(k) + " is required");
        json record = body;
        int id = nextId(list);
        record["id"] = id;
        // Set after copying the body, so a client cannot supply its own id or claim to be
        // finished.
        record["finished"] = false;
        list.push_back(record);
        save("uploads", list);
        // The client gets the address of its next step here; calling it with POST marks the upload
        // as finished.
        return jsonReply(201, json{{"id", id},
                                   {"actions", {{"finish", c.origin + "/api/v1/uploads/" + std::to_string(id) + "/finish/"}}}});
    }
    long long id = 0;
    if (parts.size() != 3 || parts[2] != "finish" || !number(parts[1], id)) return notFound();
    if (m != "POST") return notAllowed();
    json body = c.body();
    if (!body.is_object() || !body.contains("image_password_hash")) return detail(400, "image_password_hash is required");
    for (auto& e : list) {
        if (e.value("id", -1) != id) continue;
        // Finishing again is accepted and just overwrites the stored hash.
        e["finished"] = true;
        e["image_password_hash"] = body["image_password_hash"];
        save("uploads", list);
        return jsonReply(200, json{{"id", id}, {"finished", true}});
    }
    return detail(404, "Not found.");
}

Reply Service::accounts(Context& c, std::vector<std::string> const& parts) {
    auto const& m = c.req.method;
    auto url = [&](json const& a) {
        // Both returns must have the type json, as the lambda's return type is deduced; hence the
        // explicit json() around the built text.
        if (a.contains("url")) return a["url"];
        return json(c.origin + "/api/v1/accounts/" + std::to_string(a.value("id", 0)) + "/");
    };
    if (parts.size() == 1) {
        if (m != "GET") return notAllowed();
        // Can be dereferenced because api() has already turned away requests without a matching
        // token. The listing shows the caller's own account and no other.
        json const& a = *c.account;
        json results = json::array({json{{"id", a.value("id", 0)}, {"url", url(a)}, {"username", a.value("user", "")}}});
        return jsonReply(200, json{{"count", 1}, {"results", results}, {"next", nullptr}, {"previous", nullptr}});
    }
    long long id = 0;
    if (parts.size() != 3 || parts[2] != "bucket_token" || !number(parts[1], id)) return notFound();
    if (m != "POST") return notAllowed();
    // Another account's id gets the same 404 as one that does not exist.
    if (c.account->value("id", -1) != id) return detail(404, "Not found.");
    json buckets = load("buckets", json::object());
    if (!buckets.contains("customer")) return detail(404, "No customer bucket.");
    // The bucket and its turn counter are shared by all accounts, so calls from different accounts
    // advance the same list of replies.
    return scripted("buckets:customer", buckets["customer"], c);
}

}  // namespace cloudstandin
