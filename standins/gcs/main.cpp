// gcs-standin: the calls of the Google Cloud Storage JSON API that the storage back end makes,
// served over plain HTTP on loopback, with state in plain files under a directory.
//
//   gcs-standin --dir DIR --port-file FILE [--public-key PEM]
//
// Binds a free loopback port and writes it to FILE. With --public-key, POST /token accepts
// only RS256 JWT assertions signed by the matching private key, and every other call needs a
// bearer token it issued. POST /control takes {"fail": status, "count": n} (the next n calls
// answer that status), {"hold_ms": n} (every call waits that long first), {"wrong_md5": true}
// (finished uploads report an MD5 other than their data's) or {"reset": true}. Objects carry
// md5Hash, the base64 of their data's MD5.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <sstream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Each accepted connection runs serve on its own thread, which parses a request, waits out any
// hold and lets handle build the answer under g_mutex; only the bytes of a download are read after
// the lock is released. Buckets are directories under b, and each object is a .data file beside a
// .json meta file in the bucket's o directory, while unfinished uploads sit in u. An object counts
// as present when its meta file exists, so storing writes the data first and deleting removes the
// meta first. Generations, tokens and the control switches are shared by all connections and rely
// on that lock.
fs::path g_dir;
// Set once in main before the first connection is accepted. While it is null, handle asks for no
// bearer token and token answers 401 to a well-formed assertion.
EVP_PKEY* g_publicKey = nullptr;
// Held for the whole of handle, so a precondition check and the write that depends on it are one
// step to other connections.
std::mutex g_mutex;
// Kept in memory only: a token issued before a restart is refused after it. The control call's
// reset leaves these alone.
std::set<std::string> g_tokens;
int g_failStatus = 0;
int g_failCount = 0;
long g_holdMs = 0;
bool g_wrongMd5 = false;

// Makes any name usable as one file name: "a/b" becomes "612f62". The loop variable must be
// unsigned, since a byte above 0x7f would otherwise give a negative index into the digits.
std::string hex(std::string_view s) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex for listings and page tokens. A last odd digit is dropped, and a pair such as "zz"
// makes std::stoi throw, which serve turns into a 500.
std::string unhex(std::string_view s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
    return out;
}

std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the percent sign: "%41" gives "A", while a cut-off
        // "%4" is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" inside a value does not end it.
// "a=1&b" gives a as "1" and b as empty; for a repeated key the last value wins. Also reads the
// form body of the token call.
std::map<std::string, std::string> query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto piece = q.substr(0, amp);
        auto eq = piece.find('=');
        out[decode(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

std::string readFile(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written whole under a temporary name, then renamed: a killed stand-in leaves no half file.
void writeFile(fs::path const& p, std::string_view data) {
    // The temporary file sits in the same directory, so the rename stays within one file system.
    // Its extension is ".tmp", which keeps it out of listings and of the check for an empty
    // bucket.
    auto tmp = p;
    tmp += ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    fs::rename(tmp, p);
}

// Turns the URL alphabet into the plain one and restores the padding that JWTs leave out, because
// EVP_DecodeBlock wants whole groups of four. Text it cannot decode gives an empty string.
std::string b64urlDecode(std::string s) {
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, which must be cut off again: "QQ" is padded to
    // "QQ==", decodes to three bytes, and loses two to leave "A".
    size_t pad = 0;
    for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string nowText() {
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    // strftime has no fractions of a second, so the microseconds are worked out apart and padded
    // to six digits: 42 prints as ".000042".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    char out[80];
    std::snprintf(out, sizeof out, "%s.%06ldZ", buf, static_cast<long>(us));
    return out;
}

// One counter serves all buckets and is kept on disk, so generations go on rising after a restart;
// the first is 1001. The new value is written before it is used, so a number is not handed out
// twice. The caller must hold g_mutex, as this reads and then writes.
int64_t nextGeneration() {
    auto p = g_dir / "generation";
    int64_t g = fs::exists(p) ? std::stoll(readFile(p)) : 1000;
    writeFile(p, std::to_string(g + 1));
    return g + 1;
}

fs::path bucketDir(std::string const& b) { return g_dir / "b" / hex(b); }
// The hex of the name; a name too long for one file name goes by its SHA-256 behind an "h",
// which no hex text begins with, and its meta file keeps the name.
std::string objectFile(std::string const& o) {
    auto h = hex(o);
    // Names of up to 100 bytes keep their plain hex. The limit leaves room for ".json.tmp" within
    // the usual 255 bytes of a file name.
    if (h.size() <= 200) return h;
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(o.data(), o.size(), digest, &n, EVP_sha256(), nullptr);
    return "h" + hex(std::string_view(reinterpret_cast<char*>(digest), n));
}
// Data and meta share one stem, so a listing can find its objects from the meta files alone.
fs::path objectData(std::string const& b, std::string const& o) { return bucketDir(b) / "o" / (objectFile(o) + ".data"); }
fs::path objectMeta(std::string const& b, std::string const& o) { return bucketDir(b) / "o" / (objectFile(o) + ".json"); }

using Response = http::response<http::string_body>;

// The 11 is HTTP/1.1. The length is not set here, because serve may still fill the body.
Response answer(int status, std::string body, std::string type = "application/json") {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, type);
    r.body() = std::move(body);
    return r;
}

Response failure(int status, std::string const& message) {
    return answer(status, json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

// Hashes in pieces of 1 MiB, so a large object is not held in memory whole.
std::string md5Base64(fs::path const& p) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the stream's fail bit, yet its bytes still
        // count, hence the test of gcount and not of the stream.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    // The 16 digest bytes encode to 24 characters, and the one extra is for the null that
    // EVP_EncodeBlock appends; the resize drops it again.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(n))));
    return out;
}

// Size and generation go out as strings, as the JSON API does with 64-bit integers. The size is
// taken from the data file, so both files must exist; otherwise this throws.
json objectJson(std::string const& b, std::string const& o) {
    auto meta = json::parse(readFile(objectMeta(b, o)));
    json out{{"bucket", b},
             {"name", o},
             {"size", std::to_string(fs::file_size(objectData(b, o)))},
             {"generation", std::to_string(meta["generation"].get<int64_t>())},
             {"timeCreated", meta["timeCreated"]}};
    if (meta.contains("md5Hash")) out["md5Hash"] = meta["md5Hash"];
    return out;
}

// An absent object has generation 0, which makes ifGenerationMatch=0 mean "only if there is no
// such object yet".
int64_t currentGeneration(std::string const& b, std::string const& o) {
    if (!fs::exists(objectMeta(b, o))) return 0;
    return json::parse(readFile(objectMeta(b, o)))["generation"].get<int64_t>();
}

// Holds when the query sets no condition. With an object at generation 1005,
// ifGenerationMatch=1005 passes and 0 fails. Call it under the same lock as the change it
// protects.
bool preconditionHolds(std::map<std::string, std::string> const& q, std::string const& b, std::string const& o) {
    auto it = q.find("ifGenerationMatch");
    return it == q.end() || std::stoll(it->second) == currentGeneration(b, o);
}

// Expects the data file to be in place already, since it hashes and measures it. Writing the meta
// is the last step and gives the object its new generation.
Response storeMeta(std::string const& b, std::string const& o) {
    std::string const created = nowText();
    int64_t g = nextGeneration();
    std::string md5 = md5Base64(objectData(b, o));
    // The wrong sum is stored in the meta, so the object keeps it after the switch is turned off,
    // until it is uploaded again.
    if (g_wrongMd5) md5 = "AAAAAAAAAAAAAAAAAAAAAA==";
    writeFile(objectMeta(b, o), json{{"generation", g}, {"timeCreated", created}, {"md5Hash", md5}, {"name", o}}.dump());
    return answer(200, objectJson(b, o).dump());
}

Response store(std::string const& b, std::string const& o, std::string_view data) {
    writeFile(objectData(b, o), data);
    return storeMeta(b, o);
}

// Checks the signature before it parses the header or the claims, so their content has no effect
// until the key has vouched for it.
Response token(std::string const& body) {
    auto form = query(body);
    auto assertion = form["assertion"];
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return failure(400, "unsupported grant");
    auto first = assertion.find('.');
    auto second = assertion.find('.', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) return failure(400, "malformed assertion");
    // A JWT signature covers the first two parts still encoded, with the dot between them: for
    // "aa.bb.cc" the signed text is "aa.bb".
    std::string signedPart = assertion.substr(0, second);
    std::string signature = b64urlDecode(assertion.substr(second + 1));
    bool ok = false;
    if (g_publicKey) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // OpenSSL reports a mismatch as 0 and other errors as other values, so only exactly 1
        // counts as verified.
        ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, g_publicKey) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                              reinterpret_cast<unsigned char const*>(signedPart.data()), signedPart.size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    if (!ok) return failure(401, "invalid JWT signature");
    json header, claims;
    try {
        header = json::parse(b64urlDecode(assertion.substr(0, first)));
        claims = json::parse(b64urlDecode(assertion.substr(first + 1, second - first - 1)));
    } catch (std::exception const&) {
        return failure(400, "malformed assertion");
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A missing exp reads as 0 and so counts as expired; exp is in seconds since the epoch.
    if (header.value("alg", "") != "RS256" || claims.value("exp", int64_t{0}) <= now) return failure(401, "invalid JWT");
    unsigned char raw[24];
    RAND_bytes(raw, sizeof raw);
    std::string issued = "ya29." + hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    g_tokens.insert(issued);
    // One line is added for each token issued; refused assertions leave no trace here.
    std::ofstream(g_dir / "tokens.log", std::ios::app) << claims.value("iss", "") << "\n";
    return answer(200, json{{"access_token", issued}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump());
}

// The bytes of a media download, read after the state lock is let go.
struct MediaRead {
    // Stays -1 unless handle has opened an object, which is how serve knows there is something to
    // read. Whoever receives it must close it, and readMedia does so on every path.
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
};

// Fills the body from the descriptor, which it closes.
void readMedia(MediaRead const& media, std::string& body) {
    body.resize(static_cast<size_t>(media.length));
    int64_t done = 0;
    while (done < media.length) {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. The
        // offset is passed each time, so the descriptor's own position plays no part.
        ssize_t n = ::pread(media.fd, body.data() + done, static_cast<size_t>(media.length - done), media.offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 means the file ended before the promised length and sets no errno, so
            // EIO stands in. The value is saved before close, which may change errno.
            int const e = n < 0 ? errno : EIO;
            ::close(media.fd);
            throw std::system_error(e, std::generic_category(), "read of an object's data");
        }
        done += n;
    }
    ::close(media.fd);
}

// Must be called with g_mutex held. Exceptions, such as those from malformed JSON or numbers, are
// left to serve, which answers 500. media is filled only for a successful download; then the
// returned body is empty and the caller has to read it.
Response handle(http::request<http::string_body> const& req, MediaRead* media) {
    std::string target(req.target());
    auto qm = target.find('?');
    std::string path = target.substr(0, qm);
    auto q = query(qm == std::string::npos ? std::string_view{} : std::string_view(target).substr(qm + 1));
    std::string method(req.method_string());
    std::string host(req[http::field::host]);

    if (path == "/control" && method == "POST") {
        auto c = json::parse(req.body().empty() ? "{}" : req.body());
        // The reset comes first, so one call can clear everything and set something new: {"reset":
        // true, "hold_ms": 50} leaves just the hold.
        if (c.value("reset", false)) g_failStatus = g_failCount = 0, g_holdMs = 0, g_wrongMd5 = false;
        if (c.contains("wrong_md5")) g_wrongMd5 = c["wrong_md5"];
        if (c.contains("fail")) g_failStatus = c["fail"], g_failCount = c.value("count", 1);
        if (c.contains("hold_ms")) g_holdMs = c["hold_ms"];
        return answer(200, "{}");
    }
    if (path == "/token" && method == "POST") return token(req.body());
    // Stands after the control and token calls, so those neither fail nor use up the count. With
    // {"fail": 503, "count": 2} the next two other calls get 503 and the third goes through, and a
    // call without a valid token uses up a turn as well.
    if (g_failCount > 0) {
        --g_failCount;
        return failure(g_failStatus, "failure injected by the control call");
    }
    if (g_publicKey) {
        std::string auth(req[http::field::authorization]);
        // The prefix test comes first because substr(7) throws on a shorter header.
        if (!auth.starts_with("Bearer ") || !g_tokens.count(auth.substr(7))) return failure(401, "Unauthorized");
    }

    auto parts = std::vector<std::string>{};
    // Splits before decoding, so an escaped slash stays inside its part: "/storage/v1/b/x/o/a%2Fb"
    // gives six parts, the last being "a/b". The "<=" lets a trailing slash yield an empty last
    // part.
    for (size_t at = 1; at <= path.size();) {
        auto slash = path.find('/', at);
        parts.push_back(decode(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at)));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    bool upload = !parts.empty() && parts[0] == "upload";
    // With the prefix gone, upload paths have the same part numbers as the others: the bucket is
    // part 3 and "o" is part 4.
    if (upload) parts.erase(parts.begin());
    if (parts.size() < 3 || parts[0] != "storage" || parts[1] != "v1" || parts[2] != "b") return failure(404, "no such call");

    if (parts.size() == 3 && method == "POST") {
        auto body = json::parse(req.body());
        std::string name = body.value("name", "");
        if (name.empty()) return failure(400, "bucket name missing");
        if (fs::exists(bucketDir(name))) return failure(409, "The bucket already exists");
        fs::create_directories(bucketDir(name) / "o");
        json meta{{"name", name}, {"location", body.value("location", "US")}, {"storageClass", body.value("storageClass", "STANDARD")},
                  {"project", q["project"]}};
        writeFile(bucketDir(name) / "bucket.json", meta.dump());
        return answer(200, meta.dump());
    }
    std::string const b = parts.size() > 3 ? parts[3] : "";
    if (!fs::exists(bucketDir(b) / "bucket.json")) return failure(404, "The bucket does not exist");
    if (parts.size() == 4) {
        if (method == "GET") return answer(200, readFile(bucketDir(b) / "bucket.json"));
        if (method == "DELETE") {
            // Only meta files count as objects, so a leftover data or temporary file does not keep
            // a bucket from being deleted.
            for (auto const& e : fs::directory_iterator(bucketDir(b) / "o"))
                if (e.path().extension() == ".json") return failure(409, "The bucket is not empty");
            fs::remove_all(bucketDir(b));
            return answer(204, "");
        }
    }
    if (parts.size() < 5 || parts[4] != "o") return failure(404, "no such call");

    if (upload) {
        auto uploads = g_dir / "u";
        fs::create_directories(uploads);
        if (method == "POST" && q["uploadType"] == "media") {
            if (!preconditionHolds(q, b, q["name"])) return failure(412, "Precondition Failed");
            return store(b, q["name"], req.body());
        }
        if (method == "POST" && q["uploadType"] == "resumable") {
            // Refuses early, before the client sends any data. The condition is tested again when
            // the upload finishes, as the object may change in between.
            if (!preconditionHolds(q, b, q["name"])) return failure(412, "Precondition Failed");
            unsigned char raw[12];
            RAND_bytes(raw, sizeof raw);
            std::string id = hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
            json session{{"bucket", b}, {"name", q["name"]}};
            // Kept in the session because the PUT that finishes the upload is judged by this
            // stored condition, not by its own query.
            if (q.count("ifGenerationMatch")) session["ifGenerationMatch"] = q["ifGenerationMatch"];
            writeFile(uploads / (id + ".json"), session.dump());
            writeFile(uploads / (id + ".data"), "");
            auto r = answer(200, "");
            // Built from the request's own Host header, so the client returns to the address it
            // has already reached.
            r.set(http::field::location, "http://" + host + "/upload/storage/v1/b/" + b +
                                             "/o?uploadType=resumable&upload_id=" + id);
            return r;
        }
        // The id becomes part of a file name, so only the digits that hex writes are accepted; one
        // with a slash or a dot gets 404.
        std::string id = q["upload_id"];
        if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos ||
            !fs::exists(uploads / (id + ".json")))
            return failure(404, "No such upload");
        if (method == "DELETE") {
            fs::remove(uploads / (id + ".json"));
            fs::remove(uploads / (id + ".data"));
            return answer(499, "");
        }
        if (method == "PUT") {
            std::string range(req[http::field::content_range]);
            auto const dataPath = uploads / (id + ".data");
            // Appended in place: a large upload is never read back whole per chunk.
            auto size = static_cast<int64_t>(fs::file_size(dataPath));
            if (!range.starts_with("bytes ")) return failure(400, "Content-Range missing");
            auto spec = range.substr(6);
            auto slash = spec.find('/');
            // "bytes 0-99/200" gives the span "0-99" and the total "200". A span of "*" carries no
            // data: it asks how much has arrived or, with a total, finishes the upload.
            std::string span = spec.substr(0, slash), total = spec.substr(slash + 1);
            if (span != "*") {
                int64_t from = std::stoll(span.substr(0, span.find('-')));
                // Chunks must follow on exactly: with 100 bytes stored, the next must start at
                // 100, and a repeated or skipped one gets 400 and changes nothing.
                if (from != size) return failure(400, "Offset does not follow the data");
                // The stream is a temporary that closes at the end of the statement, so the bytes
                // are in the file before it is renamed and hashed below.
                std::ofstream(dataPath, std::ios::binary | std::ios::app)
                    .write(req.body().data(), static_cast<std::streamsize>(req.body().size()));
                size += static_cast<int64_t>(req.body().size());
            }
            if (total == "*") {
                auto r = answer(308, "");
                // The range names the last byte held, so 100 bytes give "bytes=0-99". With nothing
                // stored there is no last byte, and the header is left out.
                if (size > 0) r.set(http::field::range, "bytes=0-" + std::to_string(size - 1));
                return r;
            }
            if (std::stoll(total) != size) return failure(400, "Total does not match");
            auto session = json::parse(readFile(uploads / (id + ".json")));
            std::string o = session["name"];
            std::map<std::string, std::string> pre;
            if (session.contains("ifGenerationMatch")) pre["ifGenerationMatch"] = session["ifGenerationMatch"];
            // The session ends here whether or not the precondition holds, so a repeated finishing
            // PUT finds no upload and gets 404.
            fs::remove(uploads / (id + ".json"));
            if (!preconditionHolds(pre, b, o)) {
                fs::remove(dataPath);
                return failure(412, "Precondition Failed");
            }
            // Moves the data without copying it and replaces that of an older object with the same
            // name; storeMeta needs it in place.
            fs::rename(dataPath, objectData(b, o));
            return storeMeta(b, o);
        }
        return failure(405, "no such call");
    }

    if (parts.size() == 5 && method == "GET") {
        std::string prefix = q["prefix"];
        size_t max = q.count("maxResults") ? std::stoul(q["maxResults"]) : 1000;
        std::string after = q.count("pageToken") ? unhex(q["pageToken"]) : "";
        // Directory order is arbitrary, and hashed file names do not sort like the names they
        // stand for, so the real names are sorted here. Paging depends on this order.
        std::set<std::string> names;
        for (auto const& e : fs::directory_iterator(bucketDir(b) / "o"))
            if (e.path().extension() == ".json") {
                auto stem = e.path().stem().string();
                // Plain hex is turned back without opening the file; only a hashed stem needs its
                // meta read for the name.
                names.insert(stem.starts_with("h") ? json::parse(readFile(e.path()))["name"].get<std::string>()
                                                   : unhex(stem));
            }
        json items = json::array();
        std::string last;
        bool more = false;
        for (auto const& n : names) {
            if (!n.starts_with(prefix) || (!after.empty() && n <= after)) continue;
            // Tested before adding, so a token is given only if another matching name exists. With
            // a, b, c and maxResults=2 the first page holds a and b with the token "62", the hex
            // of "b"; the second starts after b and holds c without a token.
            if (items.size() == max) {
                more = true;
                break;
            }
            items.push_back(objectJson(b, n));
            last = n;
        }
        json out{{"kind", "storage#objects"}, {"items", items}};
        if (more) out["nextPageToken"] = hex(last);
        return answer(200, out.dump());
    }
    std::string const o = parts.size() > 5 ? parts[5] : "";
    if (parts.size() != 6) return failure(404, "no such call");
    if (method == "DELETE") {
        if (!fs::exists(objectMeta(b, o))) return failure(404, "No such object");
        if (!preconditionHolds(q, b, o)) return failure(412, "Precondition Failed");
        // Once the meta is gone the object no longer exists for the other calls, so stopping
        // between the two removals leaves only an unlisted data file.
        fs::remove(objectMeta(b, o));
        fs::remove(objectData(b, o));
        return answer(204, "");
    }
    if (method == "GET") {
        if (!fs::exists(objectMeta(b, o))) return failure(404, "No such object: " + b + "/" + o);
        if (!preconditionHolds(q, b, o)) return failure(412, "Precondition Failed");
        if (q["alt"] != "media") return answer(200, objectJson(b, o).dump());
        // The file is opened here, under the lock, and read by the caller after it: a data file
        // is only ever replaced by a rename, so the descriptor keeps this generation's bytes
        // while other requests go on.
        int const fd = ::open(objectData(b, o).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + objectData(b, o).string());
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int const e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "stat " + objectData(b, o).string());
        }
        auto const size = static_cast<int64_t>(st.st_size);
        std::string range(req[http::field::range]);
        // Both ends are inclusive. For 10 bytes, "bytes=2-4" reads 3 bytes, "bytes=8-" reads 2,
        // and "bytes=5-99" is cut to end at 9. An empty object without a range gives to = -1 and
        // so length 0.
        int64_t from = 0, to = size - 1;
        int status = 200;
        // Nothing owns the descriptor until media is filled, so a number that does not parse must
        // close it on the way out.
        try {
            if (range.starts_with("bytes=")) {
                auto dash = range.find('-');
                from = std::stoll(range.substr(6, dash - 6));
                to = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : size - 1;
                to = std::min<int64_t>(to, size - 1);
                status = 206;
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Any range on an empty object lands here too, since even from = 0 is not below a size of
        // 0.
        if (status == 206 && from >= size) {
            ::close(fd);
            return failure(416, "Requested range not satisfiable");
        }
        *media = MediaRead{fd, from, std::max<int64_t>(0, to - from + 1)};
        return answer(status, "", "application/octet-stream");
    }
    return failure(405, "no such call");
}

// Answers the requests of one connection in turn until the client closes it, asks not to keep it
// alive, or a read or write fails.
void serve(tcp::socket socket) {
    beast::error_code ec;
    // Lives outside the loop because a read may already take in the start of the next request,
    // which must not be lost.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 16 GiB, since Beast's default limit for a request body is 1 MiB and a media upload
        // arrives in one body.
        parser.body_limit(1ull << 34);
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        auto req = parser.release();
        long hold = 0;
        {
            std::lock_guard guard(g_mutex);
            // Only the copy is made under the lock; the sleep comes after it, so held calls do not
            // block each other. The control call is exempt, so a long hold can be lifted at once.
            hold = req.target() == "/control" ? 0 : g_holdMs;
        }
        if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        Response res;
        MediaRead media;
        {
            std::lock_guard guard(g_mutex);
            try {
                res = handle(req, &media);
            } catch (std::exception const& e) {
                std::cerr << "gcs-standin: " << e.what() << "\n";
                res = failure(500, e.what());
            }
        }
        if (media.fd >= 0) {
            try {
                // Runs without the lock, so a large download does not stall other connections.
                // Nothing has been sent yet, so a failed read can still become a clean 500.
                readMedia(media, res.body());
            } catch (std::exception const& e) {
                std::cerr << "gcs-standin: " << e.what() << "\n";
                res = failure(500, e.what());
            }
        }
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it must come after the body has its final content.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string portFile, publicKey;
    // Options are read in pairs; an unknown name is skipped with its value, and a last argument
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") g_dir = argv[i + 1];
        else if (a == "--port-file") portFile = argv[i + 1];
        else if (a == "--public-key") publicKey = argv[i + 1];
    }
    if (g_dir.empty() || portFile.empty()) {
        std::cerr << "usage: gcs-standin --dir DIR --port-file FILE [--public-key PEM]\n";
        return 2;
    }
    fs::create_directories(g_dir / "b");
    if (!publicKey.empty()) {
        FILE* f = std::fopen(publicKey.c_str(), "r");
        if (f) g_publicKey = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        if (f) std::fclose(f);
        // Stops here because going on with a null key would switch the token check off.
        if (!g_publicKey) {
            std::cerr << "gcs-standin: cannot read the public key " << publicKey << "\n";
            return 2;
        }
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor is already listening, so a client that sees the file can connect at once; the
    // rename in writeFile keeps it from reading half a number.
    writeFile(portFile, std::to_string(acceptor.local_endpoint().port()));
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        // The thread takes over the socket and closes it when serve returns. All socket calls
        // block, so the io_context is never run, and the loop has no exit of its own.
        std::thread(serve, std::move(socket)).detach();
    }
}
