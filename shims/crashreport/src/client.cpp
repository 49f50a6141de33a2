// The process-wide client: captured events are stored as envelope files in the database
// directory, and one sender thread uploads them. A capture never touches the network, so a
// report made on a busy thread costs one small synced file write.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

#include "internal.h"

namespace fs = std::filesystem;
using namespace zorv::crashreport;

struct sentry_options_s {
    std::string dsn;
    std::string release;
    std::string environment;
    std::string database;
    bool symbolize = false;
    bool debug = false;
    sentry_logger_function_t logger = nullptr;
    void* loggerData = nullptr;
    long connectMs = 10000;
    long totalMs = 30000;
    size_t maxEvents = 100;
    size_t maxBytes = 8u << 20;
};

namespace {

constexpr const char* kEnvelopeSuffix = ".envelope";
// storeFile writes NAME.envelope.tmp first. That name does not end in .envelope, so the sender
// passes over it until the rename.
constexpr const char* kTmpSuffix = ".tmp";

// Where and how to upload, taken apart from the DSN.
struct Endpoint {
    std::string url;  // ".../api/PROJECT/envelope/"
    std::string key;  // the project's public client key
};

// Takes the DSN apart with libcurl's URL parser and writes to out only on success. The last path
// segment is the project and what stands before it a prefix: user k with path /a/42 gives the key
// "k" and the URL path /a/api/42/envelope/. A DSN without user or project is refused.
bool parseDsn(std::string const& dsn, Endpoint& out) {
    if (dsn.empty()) return false;
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char *scheme = nullptr, *user = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
    if (curl_url_set(u, CURLUPART_URL, dsn.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        curl_url_get(u, CURLUPART_PORT, &port, 0);
        std::string p = path;
        while (!p.empty() && p.back() == '/') p.pop_back();
        auto slash = p.rfind('/');
        std::string project = slash == std::string::npos ? p : p.substr(slash + 1);
        std::string prefix = slash == std::string::npos ? "" : p.substr(0, slash);
        std::string s = scheme;
        if (!project.empty() && *user && (s == "http" || s == "https")) {
            out.key = user;
            out.url = s + "://" + host + (port ? std::string(":") + port : "") + prefix + "/api/" +
                      project + "/envelope/";
            ok = true;
        }
    }
    curl_free(scheme);
    curl_free(user);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_url_cleanup(u);
    return ok;
}

// The running client, shared by capturing threads and the sender. mutex guards stopping and
// pending, dataMutex guards tags and user, and trimMutex lets one thread at a time trim the queue.
// Options and endpoint are settled in the constructor and then read without a lock.
class State {
public:
    explicit State(sentry_options_s opts) : options(std::move(opts)) {
        hasEndpoint = parseDsn(options.dsn, endpoint);
    }

    void log(sentry_level_t level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        if (!options.debug || !options.logger) return;
        va_list args;
        va_start(args, format);
        options.logger(level, format, args, options.loggerData);
        va_end(args);
    }

    void start() {
        if (hasEndpoint) sender = std::thread([this] { run(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so a sender that has just tested the flag and is about to sleep
            // cannot miss the notification. A transfer under way is ended by progressCallback, so
            // the join need not wait for its timeout.
            stopping = true;
        }
        cv.notify_all();
        if (sender.joinable()) sender.join();
    }

    void wake() {
        {
            std::lock_guard lock(mutex);
            // Stays set while the sender is busy, so its next wait returns at once and the new
            // envelope is picked up.
            pending = true;
        }
        cv.notify_all();
    }

    // Also called by progressCallback in the middle of a transfer, so the sender must not hold
    // mutex while it uploads.
    bool stopRequested() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Drops the oldest waiting envelopes until both bounds of the options hold.
    void trimQueue();

    sentry_options_s const options;
    Endpoint endpoint;
    bool hasEndpoint = false;

    std::mutex dataMutex;
    std::map<std::string, std::string> tags;
    nlohmann::ordered_json user;

private:
    void run();
    // 0 on a 2xx, the HTTP status otherwise, -1 when the transfer itself failed.
    long upload(std::string const& body);

    std::thread sender;
    std::mutex trimMutex;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool pending = true;  // upload what an earlier run left behind
};

std::mutex g_mutex;
std::shared_ptr<State> g_state;

// Hands out a shared owner, so a capture can finish with its State even when sentry_close takes it
// out of g_state meanwhile.
std::shared_ptr<State> current() {
    std::lock_guard lock(g_mutex);
    return g_state;
}

// A nonzero result makes curl_easy_perform fail, so upload returns -1 and the envelope stays on
// disk.
int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Abort the transfer at once when the client closes.
    return static_cast<State*>(self)->stopRequested() ? 1 : 0;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

long State::upload(std::string const& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return -1;
    std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=zorv-crashreport/1.0, "
                       "sentry_key=" + endpoint.key;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body has to live until curl_easy_perform returns. The
    // size is given as well, or libcurl would measure the data with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalMs);
    // libcurl calls the progress callback only with this option at 0. Otherwise a stop would have
    // to wait until the transfer ended or timed out.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        log(SENTRY_LEVEL_WARNING, "sending envelope failed: %s", curl_easy_strerror(rc));
        return -1;
    }
    // Redirects are not followed, so a 302 is returned as 302 and does not count as sent.
    return status >= 200 && status < 300 ? 0 : status;
}

bool readFile(fs::path const& path, std::string& out) {
    // Close-on-exec: a child started meanwhile by another thread must not inherit it.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool isEnvelope(fs::path const& path) {
    std::string name = path.filename().string();
    return name.size() > std::strlen(kEnvelopeSuffix) &&
           name.compare(name.size() - std::strlen(kEnvelopeSuffix), std::string::npos,
                        kEnvelopeSuffix) == 0;
}

// The waiting envelopes, oldest first: names do not order by time, modification times do.
std::vector<fs::path> waitingEnvelopes(fs::path const& database) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(database, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isEnvelope(it->path())) continue;
        std::error_code e;
        // If the file has vanished since it was listed, its time is the minimum and it sorts
        // first; readFile then fails on it and the sender moves on. Equal times fall back to path
        // order.
        found.emplace_back(fs::last_write_time(it->path(), e), it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    files.reserve(found.size());
    for (auto& f : found) files.push_back(std::move(f.second));
    return files;
}

// A refusal that no retry can change: the envelope itself is unacceptable.
bool permanentRefusal(long status) {
    // A 413 is final, while 408, 429, 503 and the -1 of a failed transfer leave the envelope for
    // another try.
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// With a bound of 100 events and 102 files, the two oldest go. The sender may remove files at the
// same time; a file already gone is no error for fs::remove, and the counts go down either way. An
// envelope larger than maxBytes by itself is dropped too, even when it is the newest.
void State::trimQueue() {
    std::lock_guard lock(trimMutex);
    auto files = waitingEnvelopes(options.database);
    std::vector<std::uintmax_t> sizes;
    std::uintmax_t total = 0;
    for (auto const& f : files) {
        std::error_code ec;
        auto size = fs::file_size(f, ec);
        sizes.push_back(ec ? 0 : size);
        total += sizes.back();
    }
    std::size_t count = files.size();
    for (std::size_t i = 0; i < files.size() && (count > options.maxEvents || total > options.maxBytes); ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
        --count;
        total -= sizes[i];
        log(SENTRY_LEVEL_WARNING, "envelope %s dropped: more than %zu events or %zu bytes waiting",
            files[i].filename().c_str(), options.maxEvents, options.maxBytes);
    }
}

// Runs on the sender thread. Each round goes through the waiting envelopes, then sleeps until wake
// or stop, or until the retry delay is over if the round failed.
void State::run() {
    using namespace std::chrono;
    auto retryDelay = seconds(30);
    auto const maxDelay = seconds(3600);
    for (;;) {
        bool failed = false;
        {
            std::unique_lock lock(mutex);
            // Cleared before the directory is read: an envelope stored after the listing sets it
            // again, and the wait below returns at once. Cleared later, that signal could be lost
            // and the envelope would wait for the next capture.
            pending = false;
        }
        std::vector<fs::path> files = waitingEnvelopes(options.database);
        for (auto const& file : files) {
            if (stopRequested()) return;
            std::string body;
            if (!readFile(file, body)) continue;
            long result = upload(body);
            if (result == 0) {
                std::error_code rmEc;
                fs::remove(file, rmEc);
                log(SENTRY_LEVEL_DEBUG, "sent envelope %s", file.filename().c_str());
                continue;
            }
            if (permanentRefusal(result)) {
                // Sending it again would be refused again: drop it, once and for all.
                std::error_code rmEc;
                fs::remove(file, rmEc);
                log(SENTRY_LEVEL_WARNING, "envelope %s refused with HTTP status %ld; dropped",
                    file.filename().c_str(), result);
                continue;
            }
            // What gets here is -1 or a status such as 302, 408, 429 or 503; the file stays on
            // disk.
            if (result > 0)
                log(SENTRY_LEVEL_WARNING, "envelope %s refused with HTTP status %ld",
                    file.filename().c_str(), result);
            // A refusal of one envelope leaves the others to try; an unreachable or overloaded
            // service ends the round.
            if (result < 0 || result == 408 || result == 429 || result >= 500) {
                failed = true;
                break;
            }
        }
        std::unique_lock lock(mutex);
        if (failed) {
            // A new event ends this wait early too. The delay doubles after each failed round, 30,
            // 60, 120 and so on up to 1920 seconds, then stays at 3600, where doubling would give
            // 3840.
            cv.wait_for(lock, retryDelay, [this] { return stopping || pending; });
            retryDelay = std::min(retryDelay * 2, duration_cast<seconds>(maxDelay));
        } else {
            // A round that did not fail starts the delays over. There is nothing to retry on a
            // timer, so this wait has no limit.
            retryDelay = seconds(30);
            cv.wait(lock, [this] { return stopping || pending; });
        }
        if (stopping) return;
    }
}

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // "_ZN3foo3barEv" becomes "foo::bar()". A C name such as main is not a mangled one, so status
    // is not 0 and the name stays as it is.
    std::string result = status == 0 && out ? out : name;
    std::free(out);
    return result;
}

// Has to run in the capturing process and before the event is stored: dladdr knows only the
// objects loaded here, and a later run may map them at other addresses. Levels of the event that
// are absent are passed over, and a frame whose address lies in no loaded object stays as it is.
void symbolizeFrames(nlohmann::ordered_json& event) {
    auto exc = event.find("exception");
    if (exc == event.end() || !exc->is_object()) return;
    auto values = exc->find("values");
    if (values == exc->end() || !values->is_array()) return;
    for (auto& e : *values) {
        if (!e.is_object() || !e.contains("stacktrace")) continue;
        auto& frames = e["stacktrace"]["frames"];
        if (!frames.is_array()) continue;
        for (auto& frame : frames) {
            if (!frame.is_object() || !frame.contains("instruction_addr")) continue;
            // The address is hexadecimal text, with or without the prefix: "0x1f" gives 31.
            auto addr = std::stoull(frame["instruction_addr"].get<std::string>(), nullptr, 16);
            Dl_info info{};
            if (!dladdr(reinterpret_cast<void*>(addr), &info)) continue;
            if (info.dli_fname) frame["package"] = info.dli_fname;
            if (info.dli_sname) frame["function"] = demangle(info.dli_sname);
            char buf[24];
            if (info.dli_saddr) {
                std::snprintf(buf, sizeof buf, "0x%llx",
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
                frame["symbol_addr"] = buf;
            }
            if (info.dli_fbase) {
                std::snprintf(buf, sizeof buf, "0x%llx",
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
                frame["image_addr"] = buf;
            }
        }
    }
}

// NAME.tmp, synced, renamed into place, directory synced: a crash never leaves a torn envelope.
bool storeFile(fs::path const& dir, std::string const& name, std::string const& body, std::string& why) {
    // Kept in the target's directory, so the rename stays within one file system and swaps the
    // name in a single step.
    fs::path tmp = dir / (name + kTmpSuffix);
    fs::path final = dir / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("open: ") + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // write may take only part of the data, so the loop goes on from done. Zero counts as a
        // failure, or the loop could spin without progress.
        if (n <= 0) {
            // Taken before close and unlink, which may change errno.
            why = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Has to come before the rename; otherwise a power loss could leave the final name on
    // incomplete data.
    if (::fsync(fd) != 0) {
        why = std::string("fsync: ") + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
        why = std::string("rename: ") + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Makes the new name itself durable. A failure here is not reported, since the envelope is
    // already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

sentry_options_t* sentry_options_new() { return new sentry_options_s(); }
void sentry_options_free(sentry_options_t* options) { delete options; }
void sentry_options_set_dsn(sentry_options_t* o, const char* dsn) { o->dsn = dsn ? dsn : ""; }
void sentry_options_set_release(sentry_options_t* o, const char* r) { o->release = r ? r : ""; }
void sentry_options_set_environment(sentry_options_t* o, const char* e) { o->environment = e ? e : ""; }
void sentry_options_set_symbolize_stacktraces(sentry_options_t* o, int on) { o->symbolize = on != 0; }
void sentry_options_set_debug(sentry_options_t* o, int on) { o->debug = on != 0; }
void sentry_options_set_logger(sentry_options_t* o, sentry_logger_function_t f, void* userdata) {
    o->logger = f;
    o->loggerData = userdata;
}
void sentry_options_set_database_path(sentry_options_t* o, const char* p) { o->database = p ? p : ""; }
void sentry_options_set_transport_timeouts(sentry_options_t* o, long connectMs, long totalMs) {
    o->connectMs = connectMs;
    o->totalMs = totalMs;
}
void sentry_options_set_queue_limits(sentry_options_t* o, size_t maxEvents, size_t maxBytes) {
    if (maxEvents) o->maxEvents = maxEvents;
    if (maxBytes) o->maxBytes = maxBytes;
}

int sentry_init(sentry_options_t* options) {
    std::unique_ptr<sentry_options_s> owned(options);
    if (!options) return 1;
    static std::once_flag curlOnce;
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // The old client stops before the new one starts, so their senders do not overlap on one
    // directory. If a later step fails, no client is left running.
    sentry_close();
    auto state = std::make_shared<State>(std::move(*owned));
    if (state->options.database.empty()) {
        state->log(SENTRY_LEVEL_ERROR, "no database path given");
        return 1;
    }
    std::error_code ec;
    fs::create_directories(state->options.database, ec);
    if (ec) {
        state->log(SENTRY_LEVEL_ERROR, "cannot create database directory %s: %s",
                   state->options.database.c_str(), ec.message().c_str());
        return 1;
    }
    // Half-written envelopes of a crashed run are never sent.
    for (fs::directory_iterator it(state->options.database, ec), end; !ec && it != end; it.increment(ec)) {
        // Runs before start and before g_state is set, so no capture through this client can be
        // writing a .tmp file yet.
        std::string name = it->path().filename().string();
        if (name.size() > std::strlen(kTmpSuffix) &&
            name.compare(name.size() - std::strlen(kTmpSuffix), std::string::npos, kTmpSuffix) == 0) {
            std::error_code rmEc;
            fs::remove(it->path(), rmEc);
        }
    }
    if (!state->hasEndpoint)
        state->log(SENTRY_LEVEL_WARNING, "no usable DSN given; events are not stored or sent");
    state->start();
    {
        std::lock_guard lock(g_mutex);
        g_state = state;
    }
    state->log(SENTRY_LEVEL_DEBUG, "crash-report client started");
    return 0;
}

int sentry_close() {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(g_mutex);
        // Taken out under the lock but stopped outside it: a join under g_mutex would hold up
        // other threads in current(). A second call finds null and does nothing.
        state.swap(g_state);
    }
    if (state) state->stop();
    return 0;
}

// Tags belong to the State, so a call without a running client has no effect, and a new
// sentry_init starts with none.
void sentry_set_tag(const char* key, const char* value) {
    auto state = current();
    if (!state || !key) return;
    std::lock_guard lock(state->dataMutex);
    state->tags[key] = value ? value : "";
}

void sentry_set_user(sentry_value_t user) {
    auto state = current();
    if (state) {
        std::lock_guard lock(state->dataMutex);
        state->user = toJson(user);
    }
    // Released also when no client runs, because the caller has given its reference away in either
    // case.
    sentry_value_decref(user);
}

sentry_uuid_t sentry_capture_event(sentry_value_t event) {
    auto state = current();
    // The rest works on this JSON form, so the event's reference can be released here, ahead of
    // the different returns.
    nlohmann::ordered_json json = toJson(event);
    sentry_value_decref(event);
    if (!state || !json.is_object()) return sentry_uuid_nil();

    sentry_uuid_t id{};
    auto idIt = json.find("event_id");
    // A valid event_id is kept and a missing or malformed one replaced, so payload, envelope
    // header and file name agree on one id.
    if (idIt == json.end() || !idIt->is_string() || !parseUuid(idIt->get<std::string>(), id)) {
        id = randomUuid();
        json["event_id"] = uuidText(id);
    }
    if (!json.contains("timestamp")) json["timestamp"] = utcTimestamp();
    json["platform"] = "native";
    if (!state->options.release.empty()) json["release"] = state->options.release;
    if (!state->options.environment.empty()) json["environment"] = state->options.environment;
    {
        std::lock_guard lock(state->dataMutex);
        // The client's tags go in first and the event's own over them: a=1, b=2 from the client
        // and b=3 from the event give a=1, b=3. Release and environment above work the other way,
        // with the client's values replacing the event's.
        auto tags = nlohmann::ordered_json::object();
        for (auto const& [k, v] : state->tags) tags[k] = v;
        if (json.contains("tags") && json["tags"].is_object())
            for (auto const& [k, v] : json["tags"].items()) tags[k] = v;
        json["tags"] = tags;
        if (!json.contains("user") && !state->user.is_null()) json["user"] = state->user;
    }
    json["sdk"] = {{"name", "zorv.crashreport"}, {"version", "1.0"}};
    if (state->options.symbolize) symbolizeFrames(json);

    if (!state->hasEndpoint) {
        state->log(SENTRY_LEVEL_DEBUG, "event %s dropped: no DSN", uuidText(id).c_str());
        return id;
    }
    // Invalid UTF-8 becomes U+FFFD; by default dump would throw on it. The indent of -1 keeps the
    // payload on one line.
    std::string payload = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Three lines: envelope header, item header and payload. The length counts the payload's bytes
    // without the final newline, so it is taken from the dumped text.
    std::string body = nlohmann::ordered_json{{"event_id", uuidText(id)}}.dump() + "\n" +
                       nlohmann::ordered_json{{"type", "event"}, {"length", payload.size()}}.dump() +
                       "\n" + payload + "\n";
    std::string why;
    if (!storeFile(state->options.database, uuidText(id) + kEnvelopeSuffix, body, why)) {
        state->log(SENTRY_LEVEL_ERROR, "cannot store event %s: %s", uuidText(id).c_str(), why.c_str());
        return sentry_uuid_nil();
    }
    // The file has to be in place before wake, or the sender could list the directory too early
    // and go back to sleep. Trimming first lets it find a queue already cut down.
    state->trimQueue();
    state->wake();
    return id;
}
