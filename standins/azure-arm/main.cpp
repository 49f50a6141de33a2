// azure-arm-standin: the Azure Resource Manager calls of a restore into Azure (managed disks,
// network interfaces, virtual machines, their long-running operations) and the
// client-credentials token endpoint, over HTTPS on loopback, with state in plain files.
//
//   azure-arm-standin --dir DIR --port-file FILE --cert PEM --key PEM --config JSON [--port N]
//
// The configuration file holds {"token", "client_id", "client_secret", "azurite"}; none of it
// is written to DIR. With "azurite": {"endpoint", "account", "key", "container"}, a grant of
// disk access creates the disk's page blob ("NAME.vhd", of the disk's upload size) in that
// account and answers its URL with an account signature valid for the granted time. Resources are kept as DIR/resources/TYPE/NAME.json,
// every request (without its credentials) is appended to DIR/requests.jsonl, and
// DIR/scenarios/OPERATION.json, when present, picks the answer of the next calls of that
// operation (createDisk, deleteDisk, grantAccess, revokeAccess, createNIC, deleteNIC,
// createVM, startVM):
//   {"status": 200|201|202|other, "empty": bool, "body": json, "content_type": text,
//    "headers": ["azure-asyncoperation", "location"], "retry_after": text,
//    "polls": [status documents], "location_polls": [status documents], "poll_status": n,
//    "foreign_status_host": bool}
// A 202 answer names status URLs whose polls answer the documents in turn (the last one
// again and again). Without a scenario: PUT answers 201 (200 when the resource exists) with
// the resource, DELETE 200 (204 when absent), the actions 200, beginGetAccess with
// "accessSAS".

// Boost 1.74 needs std::exchange before its awaitable header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "was/storage.h"
#include "os/zallocator.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Main fills the directory, the configuration and the port before the first connection thread
// starts, and nothing assigns them afterwards, so the threads read them without taking the lock
// for it.
fs::path g_dir;
json g_config;
int g_port = 0;
// Held by serve around record and handle, so requests run one at a time and read-then-write steps
// on files under DIR cannot interleave. The mutex is not recursive: code reached from handle must
// not lock it again.
std::mutex g_mutex;
// Counts from 1 in each process and is not kept in DIR, so a restart on the same directory hands
// out the same ids and replaces the operation files of the earlier run.
std::atomic<unsigned> g_nextOperation{1};

// A file that cannot be opened reads as an empty string, not as an error; callers that parse the
// result as JSON then get the exception from the parser.
std::string readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(fs::path const& path, std::string const& data) {
    fs::create_directories(path.parent_path());
    auto tmp = path;
    tmp += ".tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. The rename puts the new content in place in one step, so a process
    // waiting for the port file does not find half a number.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << data;
    fs::rename(tmp, path);
}

// The number 11 is HTTP/1.1. Content-Length is not set here but in serve, once the body is final.
Response answer(int status, std::string body = {}, std::string contentType = "application/json") {
    Response res{static_cast<http::status>(status), 11};
    // An answer without a body carries no content type, whatever the caller passed.
    if (!body.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    return res;
}

Response azureError(int status, std::string const& code, std::string const& message,
                    std::string const& target = {}) {
    json error = {{"code", code}, {"message", message}};
    // The target member is left out altogether when empty, instead of being sent as an empty
    // string.
    if (!target.empty()) error["target"] = target;
    return answer(status, json{{"error", error}}.dump());
}

// Gives the right address only after main has replaced a requested port 0 by the bound one.
std::string base() { return "https://127.0.0.1:" + std::to_string(g_port); }

struct Kind {
    char const* provider;
    char const* type;
    char const* apiVersion;
};
// A request must match provider and type in the same row, and its api-version must equal that
// row's text. A new resource type needs a row here and its operations in operationName.
Kind const kKinds[] = {{"Microsoft.Compute", "disks", "2020-06-30"},
                       {"Microsoft.Network", "networkInterfaces", "2020-05-01"},
                       {"Microsoft.Compute", "virtualMachines", "2020-06-01"}};

// The result is both the switch for special handling and the base name of the scenario file. An
// empty result means the combination is not supported, which handle turns into 405; a GET of a
// stored resource ends that way.
std::string operationName(std::string const& method, std::string const& type,
                          std::string const& action) {
    if (type == "disks") {
        if (method == "PUT" && action.empty()) return "createDisk";
        if (method == "DELETE" && action.empty()) return "deleteDisk";
        if (method == "POST" && action == "beginGetAccess") return "grantAccess";
        if (method == "POST" && action == "endGetAccess") return "revokeAccess";
    } else if (type == "networkInterfaces") {
        if (method == "PUT" && action.empty()) return "createNIC";
        if (method == "DELETE" && action.empty()) return "deleteNIC";
    } else if (type == "virtualMachines") {
        if (method == "PUT" && action.empty()) return "createVM";
        if (method == "POST" && action == "start") return "startVM";
    }
    return {};
}

bool validName(std::string const& name) {
    // Names become file names and parts of blob URLs. The whole text must match: 1 to 80
    // characters, no slash, and no dot or dash in front, so "vm-1.os" passes while ".." does not.
    static std::regex const allowed("[A-Za-z0-9_][A-Za-z0-9_.-]{0,79}");
    return std::regex_match(name, allowed);
}

std::string urlEncode(std::string const& text) {
    std::string out;
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char may hold for bytes above 127. Base64 signatures need this encoding: "a+b="
    // becomes "a%2Bb%3D".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            // Room for the percent sign, two hexadecimal digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Whole seconds in UTC, in the form signatures and date headers use; the epoch gives
// "1970-01-01T00:00:00Z".
std::string utc(std::chrono::system_clock::time_point when) {
    auto t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// One exchange with azurite over plain HTTP; the status.
int azuriteCall(std::string const& method, std::string const& target,
                std::vector<std::pair<std::string, std::string>> const& headers) {
    // Group 3 keeps a path in the endpoint, such as "/account", and it is put before the target
    // below. An https endpoint or one without a port is refused.
    static std::regex const endpoint("http://([^:/]+):([0-9]+)(/.*)?");
    std::smatch m;
    std::string const url = g_config["azurite"].value("endpoint", "");
    if (!std::regex_match(url, m, endpoint)) throw std::runtime_error("bad azurite endpoint");
    asio::io_context io;
    tcp::socket socket(io);
    // make_address parses a literal IP address and resolves no names, so an endpoint with
    // "localhost" throws here. A new connection is opened per call and closed when the socket goes
    // out of scope.
    socket.connect(tcp::endpoint(asio::ip::make_address(m[1].str()),
                                 static_cast<unsigned short>(std::stoi(m[2].str()))));
    http::request<http::empty_body> req{http::string_to_verb(method), m[3].str() + target, 11};
    req.set(http::field::host, m[1].str() + ":" + m[2].str());
    req.set("x-ms-version", azure::storage::service_version);
    req.set("x-ms-date", utc(std::chrono::system_clock::now()));
    for (auto const& [k, v] : headers) req.set(k, v);
    // A PUT without a body still has to state its length, so the zero is written explicitly.
    req.content_length(0);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return static_cast<int>(res.result_int());
}

// The account signature for the granted time: computed when answered, never stored.
std::string accountSas(std::int64_t seconds) {
    auto const& a = g_config["azurite"];
    std::string const account = a.value("account", ""), keyText = a.value("key", "");
    // Decoding turns four characters into three bytes, so a buffer as long as the text is large
    // enough.
    std::string decoded(keyText.size(), '\0');
    // EVP_DecodeBlock counts the padding as zero bytes in its result, and these must not become
    // part of the key. A key text of 88 characters ending in "==" yields 66, less 2 for the
    // padding, so 64 bytes are used.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<unsigned char const*>(keyText.data()),
                            static_cast<int>(keyText.size()));
    if (n < 0) throw std::runtime_error("bad azurite key");
    std::size_t padding = 0;
    for (auto it = keyText.rbegin(); it != keyText.rend() && *it == '='; ++it) ++padding;
    zorv::secure_string key(decoded.data(), static_cast<std::size_t>(n) - padding);
    std::string const expiry = utc(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    std::string const version = azure::storage::service_version;
    // The fields are signed in a fixed order, one per line, and the empty lines stand for optional
    // fields not used, such as the start time and the address range. Permissions, services,
    // resource types, expiry and version must equal those in the query below, or the service
    // rejects the signature. The expiry is signed as plain text and encoded only in the URL.
    std::string const signature = azure::storage::hmac_sha256_base64(
        key, account + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\n\n" + version + "\n\n");
    return "sv=" + version + "&ss=b&srt=sco&sp=rwdlac&se=" + urlEncode(expiry) +
           "&sig=" + urlEncode(signature);
}

// With azurite, the disk's page blob of its upload size (and its container) made there.
void createPageBlob(std::string const& disk) {
    if (!g_config.contains("azurite")) return;
    auto const container = g_config["azurite"].value("container", "disks");
    // A short signature of its own for the two calls below, independent of the time the client
    // asked for.
    auto const sas = accountSas(300);
    // The size comes from the stored disk document, so the disk must have been written before;
    // handle checks that first. The 64-bit default also sets the type of the result, which disk
    // sizes above 2 GiB need.
    auto const size = json::parse(readFile(g_dir / "resources/disks" / (disk + ".json")))
                          ["properties"]["creationData"].value("uploadSizeBytes", std::int64_t{0});
    int const made = azuriteCall("PUT", "/" + container + "?restype=container&" + sas, {});
    // 409 means the container exists already, as it does from the second grant on, so it counts as
    // success. For the blob only 201 does.
    if (made != 201 && made != 409) throw std::runtime_error("azurite refused the container");
    int const blob = azuriteCall("PUT", "/" + container + "/" + disk + ".vhd?" + sas,
                                 {{"x-ms-blob-type", "PageBlob"},
                                  {"x-ms-blob-content-length", std::to_string(size)}});
    if (blob != 201) throw std::runtime_error("azurite refused the page blob: " + std::to_string(blob));
}

// The access URL of a disk: its page blob in azurite, else a URL that only names it.
std::string accessSas(std::string const& disk, std::int64_t seconds) {
    if (!g_config.contains("azurite"))
        return base() + "/sas/" + disk + ".vhd?sv=2020-08-04&sr=b&sp=rw&sig=standin";
    auto const& a = g_config["azurite"];
    // Container default and blob name must stay the same as in createPageBlob, or the URL points
    // at a blob that was not made.
    return a.value("endpoint", "") + "/" + a.value("container", "disks") + "/" + disk + ".vhd?" +
           accountSas(seconds);
}

// A new long-running operation: its status URLs, with the documents their polls answer.
Response accepted(json const& scenario, json const& grant) {
    auto const id = std::to_string(g_nextOperation++);
    // Without scripted documents an operation has finished at its first poll. The location URL
    // answers the same documents unless the scenario gives it its own.
    json polls = scenario.value("polls", json::array({{{"status", "Succeeded"}}}));
    json locationPolls = scenario.value("location_polls", polls);
    // Both status URLs get a file with a separate position, so polling one does not advance the
    // other. The letter in front of the number, "a1" or "l1", tells them apart and is one of the
    // characters poll accepts.
    auto store = [&](std::string const& file, json const& documents) {
        writeFile(g_dir / "operations" / (file + ".json"),
                  json{{"polls", documents},
                       {"next", 0},
                       {"retry_after", scenario.value("retry_after", json())},
                       {"poll_status", scenario.value("poll_status", 200)},
                       {"grant", grant}}
                      .dump());
    };
    store("a" + id, polls);
    store("l" + id, locationPolls);
    // The reserved "invalid" domain does not resolve, so a client that follows such a URL does not
    // get back to this server by name.
    std::string const host = scenario.value("foreign_status_host", false)
                                 ? "https://status.example.invalid:" + std::to_string(g_port)
                                 : base();
    auto const prefix = host + "/subscriptions/" + g_config.value("subscription", "s") +
                        "/providers/Microsoft.Compute/locations/standin/operations/";
    Response res = answer(202);
    auto headers = scenario.value("headers", json::array({"azure-asyncoperation"}));
    // Other names in the list are ignored, and an empty list gives a 202 that names no status URL.
    for (auto const& h : headers) {
        if (h == "azure-asyncoperation")
            res.set("Azure-AsyncOperation", prefix + "a" + id + "?api-version=2020-06-30");
        if (h == "location")
            res.set(http::field::location, prefix + "l" + id + "?api-version=2020-06-30");
    }
    // Only text is sent, unchanged; a number in the scenario sets no header.
    if (scenario.contains("retry_after") && scenario["retry_after"].is_string())
        res.set(http::field::retry_after, scenario["retry_after"].get<std::string>());
    return res;
}

Response poll(std::string const& id) {
    auto const file = g_dir / "operations" / (id + ".json");
    // The character test comes first, so an id with a dot or other characters is answered 404
    // without a look at the file system.
    if (id.find_first_not_of("al0123456789") != std::string::npos || !fs::exists(file))
        return azureError(404, "NotFound", "No such operation");
    auto state = json::parse(readFile(file));
    auto& polls = state["polls"];
    std::size_t next = state["next"];
    // The position is capped at the last document: with two documents, successive polls answer
    // numbers 0, 1, 1 and so on. An empty list is handled apart because size() - 1 would wrap
    // around.
    json document = polls.empty() ? json{{"status", "Succeeded"}}
                                  : polls[std::min(next, polls.size() - 1)];
    state["next"] = next + 1;
    writeFile(file, state.dump());
    // Only a grant stores an object here; other operations store null. A scripted document with
    // its own properties goes out unchanged. The URL is added after the state was written, so the
    // signature stays out of the file and its time runs from this poll, not from the grant
    // request.
    if (document.is_object() && document.value("status", json()) == "Succeeded" &&
        !document.contains("properties") && state["grant"].is_object())
        document["properties"] = {
            {"output", {{"accessSAS", accessSas(state["grant"]["disk"], state["grant"]["seconds"])}}}};
    // A null document stands for a poll with an empty body.
    Response res = answer(state["poll_status"], document.is_null() ? "" : document.dump());
    // The header accompanies polls only while the operation is in progress; the final document
    // goes without it.
    if (state["retry_after"].is_string() && document.is_object() &&
        document.value("status", json()) == "InProgress")
        res.set(http::field::retry_after, state["retry_after"].get<std::string>());
    return res;
}

Response token(Request const& req) {
    // grant_type=client_credentials&client_id=..&client_secret=..&resource=..
    std::map<std::string, std::string> form;
    std::stringstream body(req.body());
    // Parts without an equals sign are skipped, and a repeated field keeps its last value. Values
    // are compared as sent, with no percent-decoding.
    for (std::string pair; std::getline(body, pair, '&');) {
        auto eq = pair.find('=');
        if (eq != std::string::npos) form[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (form["grant_type"] != "client_credentials" ||
        form["client_id"] != g_config.value("client_id", "") ||
        form["client_secret"] != g_config.value("client_secret", ""))
        return answer(401, json{{"error", "invalid_client"},
                                {"error_description", "The client credentials are invalid."}}
                               .dump());
    return answer(200, json{{"token_type", "Bearer"},
                            {"expires_in", "3599"},
                            {"access_token", g_config.value("token", "")}}
                           .dump());
}

// Routes are tried in a fixed order: the token endpoint, which has to come before the bearer check
// because it hands out the token, then operation status, then resources. Exceptions from bad JSON
// or azurite are left to serve, which answers 500.
Response handle(Request const& req) {
    std::string const target(req.target());
    auto const question = target.find('?');
    std::string const path = target.substr(0, question);
    std::string const query = question == std::string::npos ? "" : target.substr(question + 1);
    std::string const method(req.method_string());

    static std::regex const tokenPath("/([^/]+)/oauth2/token");
    if (method == "POST" && std::regex_match(path, tokenPath)) return token(req);

    // A missing header reads as an empty value and so fails the same comparison as a wrong token.
    if (req[http::field::authorization] != "Bearer " + g_config.value("token", ""))
        return azureError(401, "InvalidAuthenticationToken", "The access token is invalid.");

    static std::regex const operationPath("/subscriptions/[^/]+/providers/[^/]+/locations/[^/]+/operations/([^/]+)");
    std::smatch m;
    if (method == "GET" && std::regex_match(path, m, operationPath)) return poll(m[1]);

    static std::regex const resourcePath(
        "/subscriptions/([^/]+)/resourceGroups/([^/]+)/providers/([^/]+)/([^/]+)/([^/]+)(?:/([^/]+))?");
    if (!std::regex_match(path, m, resourcePath))
        return azureError(404, "InvalidResourceType", "No such resource type", path);
    std::string const group = m[2], provider = m[3], type = m[4], name = m[5], action = m[6];
    Kind const* kind = nullptr;
    for (auto const& k : kKinds)
        if (provider == k.provider && type == k.type) kind = &k;
    if (!kind) return azureError(404, "InvalidResourceType", "No such resource type", type);
    // The query must consist of this one parameter; an additional parameter is answered 400 as
    // well. Operation polls returned earlier and are not checked for it.
    if (query != std::string("api-version=") + kind->apiVersion)
        return azureError(400, "InvalidApiVersionParameter", "Unsupported api-version", query);
    if (!validName(group))
        return azureError(400, "InvalidResourceGroup", "Resource group " + group + " is invalid.", group);
    if (!validName(name))
        return azureError(400, "InvalidResourceName", "Resource name " + name + " is invalid.", name);
    auto const operation = operationName(method, type, action);
    if (operation.empty()) return azureError(405, "MethodNotAllowed", "No such operation", method);

    json scenario = json::object();
    auto const scenarioFile = g_dir / "scenarios" / (operation + ".json");
    // Read anew on each call and not used up, so a scenario applies from the moment its file
    // appears until it is removed.
    if (fs::exists(scenarioFile)) scenario = json::parse(readFile(scenarioFile));

    // The effect on the stored resources, whatever the answer.
    auto const resourceFile = g_dir / "resources" / type / (name + ".json");
    // Must be taken before the file is written or removed, since it later decides between 200 and
    // 201 for PUT and between 200 and 204 for DELETE.
    bool const existed = fs::exists(resourceFile);
    json document;
    if (method == "PUT") {
        // A body that is not JSON throws before anything is stored. The identifying members below
        // then overwrite what the client sent under those names.
        document = req.body().empty() ? json::object() : json::parse(req.body());
        document["id"] = path;
        document["name"] = name;
        document["type"] = std::string(provider) + "/" + type;
        if (type == "disks") document["sku"] = {{"name", "Standard_LRS"}};
        writeFile(resourceFile, document.dump());
    } else if (method == "DELETE") {
        // Removing a file that does not exist is not an error, so a repeated DELETE gets through
        // to its answer.
        fs::remove(resourceFile);
    } else if (!existed) {
        return azureError(404, "ResourceNotFound", "The resource " + name + " was not found.", name);
    }

    // Stays null for other operations, and poll relies on that to tell a grant apart.
    json grant;
    if (operation == "grantAccess") {
        auto const asked = req.body().empty() ? json::object() : json::parse(req.body());
        grant = {{"disk", name}, {"seconds", asked.value("durationInSeconds", std::int64_t{3600})}};
        // The blob is made before the answer is chosen, so it exists even when the scenario then
        // answers 202 or an error.
        createPageBlob(name);
    }
    // Without a status the rest of the scenario has no effect. With one, 202 goes first, then
    // "empty", then "body", and last the stored document. That document is null except for PUT, so
    // a scripted 200 for a grant without a body answers no access URL.
    if (scenario.contains("status")) {
        int const status = scenario["status"];
        if (status == 202) return accepted(scenario, grant);
        if (scenario.value("empty", false)) return answer(status);
        if (scenario.contains("body"))
            return answer(status,
                          scenario["body"].is_string() ? scenario["body"].get<std::string>()
                                                       : scenario["body"].dump(),
                          scenario.value("content_type", "application/json"));
        return answer(status, document.is_null() ? "" : document.dump());
    }
    if (method == "PUT") return answer(existed ? 200 : 201, document.dump());
    if (method == "DELETE") return answer(existed ? 200 : 204);
    if (operation == "grantAccess")
        return answer(200, json{{"accessSAS", accessSas(name, grant["seconds"])}}.dump());
    return answer(200);
}

void record(Request const& req) {
    // Called before handle, so refused and failing requests are logged too. The Authorization
    // header is not among the recorded members.
    json entry = {{"method", std::string(req.method_string())},
                  {"target", std::string(req.target())},
                  {"content_type", std::string(req[http::field::content_type])},
                  {"content_length", std::string(req[http::field::content_length])},
                  // The token endpoint's form carries the client secret.
                  {"body", req.target().find("/oauth2/token") == std::string::npos ? req.body() : ""}};
    std::ofstream(g_dir / "requests.jsonl", std::ios::app) << entry.dump() << "\n";
}

void serve(tcp::socket socket, ssl::context& tls) {
    beast::error_code ec;
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // Lives as long as the connection, because a read may take in the first bytes of the following
    // request; the request object is new for each round.
    beast::flat_buffer buffer;
    for (;;) {
        Request req;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        Response res;
        {
            // The lock ends with this block, before the answer is written, so a slow client does
            // not hold up the others. Catching here matters as well: an exception leaving a
            // detached thread would end the process.
            std::lock_guard guard(g_mutex);
            try {
                record(req);
                res = handle(req);
            } catch (std::exception const& e) {
                res = azureError(500, "InternalServerError", e.what());
            }
        }
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body and therefore has to follow the last change to it.
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec || !req.keep_alive()) break;
    }
    // Reached only when the loop ends by break; failed handshakes and reads return without a TLS
    // shutdown. The result is ignored, as the connection is finished either way.
    stream.shutdown(ec);
}

// Exit code 2 marks a wrong command line, while failures after that point end with 1.
int usage() {
    std::cerr << "usage: azure-arm-standin --dir DIR --port-file FILE --cert PEM --key PEM "
                 "--config JSON [--port N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string portFile, cert, key, config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--dir") g_dir = argv[i + 1];
        else if (a == "--port-file") portFile = argv[i + 1];
        else if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--config") config = argv[i + 1];
        else if (a == "--port") g_port = std::atoi(argv[i + 1]);
        else return usage();
    }
    if (g_dir.empty() || portFile.empty() || cert.empty() || key.empty() || config.empty())
        return usage();
    try {
        g_config = json::parse(readFile(config));
        fs::create_directories(g_dir / "resources");
        ssl::context tls(ssl::context::tls_server);
        tls.use_certificate_chain_file(cert);
        tls.use_private_key_file(key, ssl::context::pem);
        asio::io_context io;
        tcp::acceptor acceptor(io);
        tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(g_port));
        acceptor.open(endpoint.protocol());
        // Has to be set before bind, so that a restart on the same fixed port is not refused
        // because of connections still winding down.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // With port 0, the default, the system picks a free port. It is read back here because
        // status URLs and the port file need the real number.
        g_port = acceptor.local_endpoint().port();
        // Written after listen, so a process that waits for this file can connect as soon as it
        // sees the port.
        writeFile(portFile, std::to_string(g_port));
        for (;;) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            // std::thread copies its arguments, so the socket is moved in and the TLS context,
            // which cannot be copied, goes by reference. It stays valid because this accept loop
            // does not end normally.
            std::thread(serve, std::move(socket), std::ref(tls)).detach();
        }
    } catch (std::exception const& e) {
        std::cerr << "azure-arm-standin: " << e.what() << "\n";
        return 1;
    }
}
