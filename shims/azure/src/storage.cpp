/*
 * Talks to the Azure Blob service over HTTP: it reads a connection string into an account, builds
 * requests, and turns answers into plain values or exceptions. Containers and blobs are light
 * references that make no request when created; their operations fill in a request and pass it to
 * send, which builds the URL, adds the Shared Key signature or the SAS, and throws for a status
 * the caller did not accept. Listings, error bodies and block lists go through libxml2, which has
 * to be initialized before them. A blob sent in blocks appears only once its block list is
 * committed.
 */
#include "was/storage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>

#include "shims/http/client.h"

namespace azure::storage {

// Sent as x-ms-version. The service picks its rules by this value, including the form of the
// string to sign, so a change here has to be matched in shared_key_string_to_sign.
char const* const service_version = "2021-08-06";

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Percent-encodes all but the unreserved characters (and "/" where it separates a path).
std::string encode(std::string_view text, bool keepSlash) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, not characters: a space becomes %20 and the two UTF-8 bytes of é become
    // %C3%A9. The unsigned type keeps c >> 4 within the table for bytes above 0x7F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string base64(std::string_view data) {
    // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL. A 32-byte digest needs 4 * 11 + 1 = 45 bytes; n is then 44, and the resize
    // drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

zorv::secure_string unbase64(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty() || t.size() % 4 != 0) throw connection_string_error("The AccountKey setting is not valid Base64");
    zorv::secure_string out(t.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(t.data()),
                            static_cast<int>(t.size()));
    if (n < 0) throw connection_string_error("The AccountKey setting is not valid Base64");
    // EVP_DecodeBlock counts padding as zero bytes that are not part of the key. A 64-byte key
    // comes back as 66 bytes; left so, it would pass the HMAC-SHA256 block size, be hashed first
    // and give other signatures.
    size_t pad = t.ends_with("==") ? 2 : (t.ends_with("=") ? 1 : 0);
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

std::optional<std::int64_t> parseHttpDate(std::string const& text) {
    if (text.empty()) return std::nullopt;
    std::tm tm{};
    // The pattern stops before the zone, so " GMT" stays unread, and timegm takes the fields as
    // UTC. Text that does not match gives no value rather than a zero time.
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t toInt(std::string const& text) {
    try {
        // Text without leading digits and numbers past 64 bits make std::stoll throw and end up as
        // 0. Digits followed by other text still count: "12x" gives 12.
        return text.empty() ? 0 : std::stoll(text);
    } catch (std::exception const&) {
        return 0;
    }
}

// A parsed XML answer; elements are found by local name.
class Xml {
public:
    // Empty or malformed text leaves doc_ null, so callers ask ok() before they use the root. The
    // options bar network access while parsing and keep libxml2 from printing its complaints.
    explicit Xml(std::string const& text) {
        if (!text.empty())
            doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "response.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
    ~Xml() {
        if (doc_) xmlFreeDoc(doc_);
    }
    Xml(Xml const&) = delete;
    Xml& operator=(Xml const&) = delete;
    bool ok() const { return doc_ != nullptr; }
    xmlNode* root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

    static bool is(xmlNode* node, char const* name) {
        return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
    }
    static xmlNode* child(xmlNode* node, char const* name) {
        for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
            if (is(c, name)) return c;
        return nullptr;
    }
    static std::string text(xmlNode* node, char const* name) {
        xmlNode* c = child(node, name);
        if (!c) return {};
        // The content is an allocated buffer that has to go back through xmlFree, so it is copied
        // first. A missing element and an empty one both give "".
        xmlChar* content = xmlNodeGetContent(c);
        std::string out = content ? reinterpret_cast<char const*>(content) : "";
        xmlFree(content);
        return out;
    }

private:
    xmlDoc* doc_ = nullptr;
};

// Credentials must never reach an exception's text, whatever a peer echoes back.
std::string scrub(std::string text, cloud_storage_account const& account) {
    auto cut = [&text](std::string_view secret) {
        // The length test also keeps out an empty secret, which would be found at position 0 again
        // after each replacement, so the loop would not end.
        if (secret.size() < 4) return;
        for (size_t p; (p = text.find(secret)) != std::string::npos;) text.replace(p, secret.size(), "********");
    };
    std::string_view sas(account.sas().data(), account.sas().size());
    cut(sas);
    // A message may quote the signature without the rest of the SAS, so the value after "sig=" is
    // cut by itself too: once as it stands and once percent-encoded again, where %2B has become
    // %252B.
    for (size_t start = 0; start < sas.size();) {
        size_t end = sas.find('&', start);
        std::string_view part = sas.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.starts_with("sig=")) {
            cut(part.substr(4));
            cut(encode(part.substr(4), false));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return text;
}

void initXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

operation_context::operation_context(transport_options const& options) {
    shims::http::Options o;
    o.connectTimeout = options.connect_timeout;
    o.stallTimeout = options.stall_timeout;
    o.maxAttempts = options.max_attempts;
    o.backoffBase = options.backoff_base;
    client_ = std::make_shared<shims::http::Client>(o);
}

cloud_storage_account cloud_storage_account::parse(std::string_view connection_string) {
    std::map<std::string, std::string> settings;
    // Whatever way parse leaves, the credentials' plain copies are wiped.
    struct Wipe {
        // A reference is enough because wipe is declared after the map: locals are destroyed in
        // reverse order, so the destructor still finds the map alive.
        std::map<std::string, std::string>& settings;
        ~Wipe() {
            for (auto& [name, value] : settings)
                if (name == "AccountKey" || name == "SharedAccessSignature") std::fill(value.begin(), value.end(), '\0');
        }
    } wipe{settings};
    std::string_view rest(connection_string);
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = trim(rest.substr(0, semi));
        // Ends the loop after the last item; without the test, npos + 1 would wrap to 0 and the
        // same item would be read again.
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.empty()) continue;
        // Only the first "=" splits, so Base64 padding and the "=" signs inside a SAS stay in the
        // value: "AccountKey=QUI=" gives the name AccountKey and the value "QUI=".
        size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0)
            throw connection_string_error("The connection string holds an item that is not a setting");
        settings[std::string(trim(item.substr(0, eq)))] = std::string(trim(item.substr(eq + 1)));
    }
    auto get = [&settings](char const* name) {
        auto it = settings.find(name);
        return it == settings.end() ? std::string() : it->second;
    };
    if (settings.count("UseDevelopmentStorage"))
        throw connection_string_error("UseDevelopmentStorage needs the configured test account");

    cloud_storage_account a;
    a.name_ = get("AccountName");
    // The credentials are read in place: a copy in a plain string would outlive its zeroing.
    if (auto it = settings.find("AccountKey"); it != settings.end() && !it->second.empty()) a.key_ = unbase64(it->second);
    if (auto it = settings.find("SharedAccessSignature"); it != settings.end() && !it->second.empty()) {
        std::string_view sas(it->second);
        // send puts its own "?" or "&" in front of the SAS, so a leading "?" has to go. A value of
        // just "?" becomes empty and counts as missing in the next check.
        if (sas.front() == '?') sas.remove_prefix(1);
        a.sas_.assign(sas.begin(), sas.end());
    }
    if (a.key_.empty() && a.sas_.empty())
        throw connection_string_error("The connection string has neither AccountKey nor SharedAccessSignature");
    // Signing puts the account name into the string to sign and into the Authorization header. A
    // SAS with its own BlobEndpoint can do without the name.
    if (!a.key_.empty() && a.name_.empty()) throw connection_string_error("The connection string has no AccountName");

    a.endpoint_ = get("BlobEndpoint");
    if (a.endpoint_.empty()) {
        if (a.name_.empty()) throw connection_string_error("The connection string has neither AccountName nor BlobEndpoint");
        std::string protocol = get("DefaultEndpointsProtocol");
        if (protocol.empty()) protocol = "https";
        if (protocol != "https" && protocol != "http")
            throw connection_string_error("DefaultEndpointsProtocol must be http or https");
        std::string suffix = get("EndpointSuffix");
        if (suffix.empty()) suffix = "core.windows.net";
        a.endpoint_ = protocol + "://" + a.name_ + ".blob." + suffix;
    }
    if (!a.endpoint_.starts_with("https://") && !a.endpoint_.starts_with("http://"))
        throw connection_string_error("BlobEndpoint must be an http or https URL");
    while (a.endpoint_.ends_with("/")) a.endpoint_.pop_back();
    return a;
}

cloud_blob_client cloud_storage_account::create_cloud_blob_client() const {
    initXml();
    return cloud_blob_client(*this);
}

// The key is the decoded AccountKey, not its Base64 text. SHA-256 gives 32 bytes, so the result
// has 44 characters.
std::string hmac_sha256_base64(zorv::secure_string const& key, std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
              text.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return base64(std::string_view(reinterpret_cast<char*>(digest), length));
}

// Builds the text that the service builds again from the request it receives; one different byte
// makes it refuse the signature. Absent headers therefore still take up a line: a plain GET of
// blob b in container c of account acct gives "GET", 11 empty header lines, the x-ms- lines and
// "/acct/c/b".
std::string shared_key_string_to_sign(std::string const& method, Pairs const& headers, std::string const& account,
                                      std::string const& encodedPath, Pairs const& query) {
    auto header = [&headers](char const* name) -> std::string {
        for (auto const& [n, v] : headers)
            if (lower(n) == name) return v;
        return {};
    };
    std::string length = header("content-length");
    // The service expects an empty line for a zero length; "0" would break the signature of an
    // empty upload.
    if (length == "0") length.clear();
    std::string out = method + "\n" + header("content-encoding") + "\n" + header("content-language") + "\n" + length +
                      "\n" + header("content-md5") + "\n" + header("content-type") + "\n" + header("date") + "\n" +
                      header("if-modified-since") + "\n" + header("if-match") + "\n" + header("if-none-match") + "\n" +
                      header("if-unmodified-since") + "\n" + header("range") + "\n";
    // The map puts the x-ms- headers into the order the service uses, by lowercase name, whatever
    // order the caller added them in.
    std::map<std::string, std::string> ms;
    for (auto const& [n, v] : headers) {
        std::string name = lower(n);
        if (name.starts_with("x-ms-")) ms[name] = std::string(trim(v));
    }
    for (auto const& [n, v] : ms) out += n + ":" + v + "\n";
    // The path includes the one from the endpoint. For an endpoint such as host:10000/acct the
    // account name therefore stands here twice: "/acct/acct/c/b".
    out += "/" + account + encodedPath;
    std::map<std::string, std::vector<std::string>> q;
    // Values go in unencoded, unlike the path, with repeated ones sorted and joined by commas. A
    // plain container listing ends in the lines "comp:list" and "restype:container".
    for (auto const& [n, v] : query) q[lower(n)].push_back(v);
    for (auto& [n, values] : q) {
        std::sort(values.begin(), values.end());
        out += "\n" + n + ":";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    }
    return out;
}

// Takes 8 bytes, lowest first, so each id has 12 characters; the service wants ids of equal length
// within a blob. Block 1 gives "AQAAAAAAAAA=".
std::string block_id(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return base64(bytes);
}

// The order of ids is the order of the blocks in the finished blob. "Latest" makes the service
// look among the uncommitted blocks first, then among the committed ones.
std::string block_list_xml(std::vector<std::string> const& ids) {
    initXml();
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "BlockList");
    xmlDocSetRootElement(doc, root);
    for (auto const& id : ids) xmlNewTextChild(root, nullptr, BAD_CAST "Latest", BAD_CAST id.c_str());
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
    std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    xmlFreeDoc(doc);
    return out;
}

// Compares without folding case, so the argument has to be in lower case. An absent header and an
// empty one look the same to the caller.
std::string cloud_blob_client::response::header(std::string const& lowerName) const {
    for (auto const& [n, v] : headers)
        if (n == lowerName) return v;
    return {};
}

cloud_blob_container cloud_blob_client::get_container_reference(std::string const& name) const {
    cloud_blob_container c;
    c.client_ = *this;
    c.name_ = name;
    return c;
}

// A 2xx status or one listed in accept comes back as a response; another status, or no answer at
// all, becomes a storage_exception. With a non-empty into, the body is delivered to those pieces
// instead of being collected for the caller.
cloud_blob_client::response cloud_blob_client::send(request const& r, operation_context const& context,
                                                    std::vector<int> const& accept, std::span<piece const> into) const {
    auto const& account = *account_;
    std::string const& endpoint = account.blob_endpoint();
    // The search for the path starts behind "://", whose slashes would otherwise be found first.
    // An endpoint such as host:10000/acct gives the base path "/acct".
    size_t hostStart = endpoint.find("://") + 3;
    size_t pathStart = endpoint.find('/', hostStart);
    std::string const basePath = pathStart == std::string::npos ? "" : endpoint.substr(pathStart);
    std::string path = basePath + "/" + encode(r.container, false);
    if (!r.blob.empty()) path += "/" + encode(r.blob, true);

    std::string queryText;
    // Encoded for the URL only; the lambda below gets the raw query, because the string to sign
    // takes unencoded values.
    for (auto const& [n, v] : r.query) queryText += (queryText.empty() ? "?" : "&") + encode(n, false) + "=" + encode(v, false);
    shims::http::Request http;
    http.method = r.method;
    http.url = endpoint.substr(0, pathStart == std::string::npos ? endpoint.size() : pathStart) + path + queryText;
    http.body = r.body;
    bool const signWithKey = account.has_key();
    // The SAS is percent-encoded already and goes in as given, since encoding it again would spoil
    // its signature. With an account key it is left out.
    if (!signWithKey) http.url += (queryText.empty() ? "?" : "&") + std::string(account.sas().begin(), account.sas().end());

    Pairs const base = r.headers;
    std::string const method = r.method;
    bool const hasBody = method == "PUT" || method == "POST";
    size_t const bodySize = r.body.size();
    Pairs const query = r.query;
    // Date and signature are made when this is called, not when the request is built, so they fit
    // together on each call. The request's parts are captured by value; account is a reference and
    // has to outlive the request.
    http.prepare = [base, method, hasBody, bodySize, query, path, signWithKey, &account](shims::http::Request& req) {
        Pairs headers = base;
        headers.emplace_back("x-ms-date", httpDate(std::time(nullptr)));
        headers.emplace_back("x-ms-version", service_version);
        // Has to be in the list before signing, since the length is part of the string to sign.
        if (hasBody) headers.emplace_back("Content-Length", std::to_string(bodySize));
        if (signWithKey) {
            std::string signature =
                hmac_sha256_base64(account.decoded_key(),
                                   shared_key_string_to_sign(method, headers, account.account_name(), path, query));
            headers.emplace_back("Authorization", "SharedKey " + account.account_name() + ":" + signature);
        }
        // Starting from an empty list lets a repeated call replace the old date and signature
        // instead of adding a second pair.
        req.headers.clear();
        // libcurl writes Content-Length itself from the body's size.
        for (auto& h : headers)
            if (lower(h.first) != "content-length") req.headers.push_back(std::move(h));
    };

    shims::http::Response answer;
    std::size_t delivered = 0;
    try {
        if (into.empty()) {
            answer = context.client().send(std::move(http));
        } else {
            std::vector<shims::http::Scatter> pieces;
            pieces.reserve(into.size());
            for (auto const& [at, span] : into) pieces.push_back({at, span});
            answer = context.client().sendScattered(std::move(http), pieces, delivered);
        }
    } catch (shims::http::TransportError const& e) {
        throw storage_exception(scrub(std::string("No response from the Azure Blob service: ") + e.what(), account),
                                request_result(false, 0, {}));
    }
    int const status = static_cast<int>(answer.status);
    bool const good = (status >= 200 && status < 300) || std::find(accept.begin(), accept.end(), status) != accept.end();
    if (!good) {
        // The header is asked first because an answer to HEAD has no body; the XML element is the
        // fallback.
        std::string code = answer.header("x-ms-error-code");
        std::string message;
        Xml xml(answer.body);
        if (xml.ok() && Xml::is(xml.root(), "Error")) {
            if (code.empty()) code = Xml::text(xml.root(), "Code");
            message = Xml::text(xml.root(), "Message");
            // The service puts the request id and time on further lines; the exception keeps only
            // the first.
            if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
        }
        std::string text = "The Azure Blob service answered " + std::to_string(status);
        if (!code.empty()) text += " " + code;
        if (!message.empty()) text += ": " + message;
        throw storage_exception(scrub(text, account), request_result(true, status, code));
    }
    response out;
    out.status = status;
    out.headers = std::move(answer.headers);
    out.body = std::move(answer.body);
    out.delivered = delivered;
    return out;
}

bool cloud_blob_container::exists(operation_context const& context) const {
    // With 404 accepted, a missing container is an answer and not an exception; other errors still
    // throw.
    auto r = client_.send({"HEAD", name_, {}, {{"restype", "container"}}, {}, {}}, context, {404});
    return r.status != 404;
}

bool cloud_blob_container::create_if_not_exists(operation_context const& context) const {
    auto r = client_.send({"PUT", name_, {}, {{"restype", "container"}}, {}, {}}, context, {409});
    // A 409 can mean several things. ContainerAlreadyExists, or no code at all, gives false;
    // another code such as ContainerBeingDeleted throws, because the container is not there to be
    // used.
    if (r.status == 409) {
        std::string code = r.header("x-ms-error-code");
        if (!code.empty() && code != "ContainerAlreadyExists")
            throw storage_exception("The Azure Blob service answered 409 " + code, request_result(true, 409, code));
        return false;
    }
    return true;
}

bool cloud_blob_container::delete_container_if_exists(operation_context const& context) const {
    auto r = client_.send({"DELETE", name_, {}, {{"restype", "container"}}, {}, {}}, context, {404});
    return r.status != 404;
}

list_segment cloud_blob_container::list_blobs_segmented(std::string const& prefix, bool flat, std::string const& marker,
                                                        int max_results, operation_context const& context) const {
    Pairs query = {{"restype", "container"}, {"comp", "list"}};
    if (!prefix.empty()) query.emplace_back("prefix", prefix);
    // With a delimiter the service folds names that share a part up to the next "/" into one
    // BlobPrefix: a/1 and a/2 come back as "a/".
    if (!flat) query.emplace_back("delimiter", "/");
    if (!marker.empty()) query.emplace_back("marker", marker);
    if (max_results > 0) query.emplace_back("maxresults", std::to_string(max_results));
    auto r = client_.send({"GET", name_, {}, query, {}, {}}, context);
    Xml xml(r.body);
    if (!xml.ok() || !Xml::is(xml.root(), "EnumerationResults"))
        throw storage_exception("The Azure Blob service sent a listing that is not one", request_result(true, r.status, {}));
    list_segment out;
    xmlNode* blobs = Xml::child(xml.root(), "Blobs");
    for (xmlNode* c = blobs ? blobs->children : nullptr; c; c = c->next) {
        if (Xml::is(c, "Blob")) {
            list_blob_item item;
            item.name = Xml::text(c, "Name");
            // Without a Properties element child gives null, which text and toInt turn into a
            // length of 0.
            item.content_length = toInt(Xml::text(Xml::child(c, "Properties"), "Content-Length"));
            out.items.push_back(std::move(item));
        } else if (Xml::is(c, "BlobPrefix")) {
            list_blob_item item;
            item.is_blob = false;
            item.name = Xml::text(c, "Name");
            out.items.push_back(std::move(item));
        }
    }
    // When not empty, it is the marker for the next call with the same prefix and flat. A page may
    // have no items and still a marker, so the marker decides whether to go on.
    out.next_marker = Xml::text(xml.root(), "NextMarker");
    return out;
}

cloud_block_blob cloud_blob_container::get_block_blob_reference(std::string const& name) const {
    cloud_block_blob b;
    b.client_ = client_;
    b.container_ = name_;
    b.name_ = name;
    return b;
}

bool cloud_block_blob::exists(operation_context const& context) const {
    auto r = client_.send({"HEAD", container_, name_, {}, {}, {}}, context, {404});
    return r.status != 404;
}

blob_properties cloud_block_blob::download_attributes(operation_context const& context) const {
    // No extra status is accepted, so a missing blob throws here, unlike in exists.
    auto r = client_.send({"HEAD", container_, name_, {}, {}, {}}, context);
    blob_properties p;
    p.size = toInt(r.header("content-length"));
    p.last_modified = parseHttpDate(r.header("last-modified"));
    return p;
}

std::size_t cloud_block_blob::download_range(std::int64_t offset, std::span<char> into,
                                             operation_context const& context) const {
    if (into.empty()) return 0;
    // Both ends of an HTTP range are included, hence the - 1: 50 bytes from offset 100 are
    // "bytes=100-149". An empty buffer would put the end before the start, so it has returned
    // already.
    std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + static_cast<std::int64_t>(into.size()) - 1);
    // 416: the range starts at or past the end, so nothing is delivered.
    cloud_blob_client::piece const whole{0, into};
    auto r = client_.send({"GET", container_, name_, {}, {{"x-ms-range", range}}, {}}, context, {416},
                          std::span<cloud_blob_client::piece const>(&whole, 1));
    // Less than into.size() when the blob ends inside the range, so callers have to go by the
    // count.
    return r.status == 416 ? 0 : r.delivered;
}

// Spreads one range over several buffers in a single request. Positions in pieces count from the
// start of the range, not of the blob.
std::size_t cloud_block_blob::download_range(std::int64_t offset, std::size_t length,
                                             std::vector<cloud_blob_client::piece> const& pieces,
                                             operation_context const& context) const {
    if (length == 0 || pieces.empty()) return 0;
    std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + static_cast<std::int64_t>(length) - 1);
    auto r = client_.send({"GET", container_, name_, {}, {{"x-ms-range", range}}, {}}, context, {416}, pieces);
    return r.status == 416 ? 0 : r.delivered;
}

// The block stays invisible until upload_block_list names its id. Sending the same id again before
// that replaces the earlier data.
void cloud_block_blob::upload_block(std::string const& id, std::string_view data, operation_context const& context) const {
    client_.send({"PUT", container_, name_, {{"comp", "block"}, {"blockid", id}}, {}, data}, context);
}

// Commits the blob in one step: the listed blocks become its content, and uncommitted blocks left
// out of the list are discarded.
void cloud_block_blob::upload_block_list(std::vector<std::string> const& ids, operation_context const& context) const {
    std::string body = block_list_xml(ids);
    client_.send({"PUT", container_, name_, {{"comp", "blocklist"}}, {{"Content-Type", "application/xml"}}, body}, context);
}

void cloud_block_blob::upload(std::string_view data, operation_context const& context) const {
    client_.send({"PUT", container_, name_, {}, {{"x-ms-blob-type", "BlockBlob"}}, data}, context);
}

// A missing blob throws, since 404 is not accepted here as it is in delete_container_if_exists.
void cloud_block_blob::delete_blob(operation_context const& context) const {
    client_.send({"DELETE", container_, name_, {}, {}, {}}, context);
}

}  // namespace azure::storage
