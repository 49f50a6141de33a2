#include "client/cloud/client.h"

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <string.h>

#include "client/cloud/transport.h"
#include "common/config/config.h"
#include "common/config/http.h"
#include "common/config/service.h"
#include "os/curl.h"
#include "os/errors/categories.h"
#include "os/url.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/version.h"

namespace zorv::cloud {

namespace bh = boost::beast::http;
using nlohmann::json;
using detail::httpJSONRequest;
using detail::valid;

namespace {

constexpr int kPageSize = 100;

// The body text of a secret member, overwritten before the value lets its memory go.
void wipe(json& body, char const* key) {
    auto& text = body[key].get_ref<std::string&>();
    ::explicit_bzero(text.data(), text.size());
}

bool isHttpStatus(Error const& error, int status) {
    return error.code() == http::make_error_code(http::errc(status));
}

json send(std::string const& url, secure_string const& token, json const& body) {
    APIRequest req(url, token, body);
    return httpJSONRequest(req, "").value();
}

} // namespace

secure_string login(std::string const& apiURL, std::string const& username, std::string_view password) {
    json body = {{"username", username}};
    body["password"] = password;
    APIRequest req(apiURL + "/api/token-auth/", "", body);
    wipe(body, "password");
    auto reply = httpJSONRequest(req, "").value();
    return detail::validSecret(reply, "token");
}

ServiceLocation location(std::string const& locationURL, std::string const& username,
                         std::string_view password) {
    StringRequest req(bh::verb::post, locationURL, 11);
    req.set(bh::field::content_type, "application/x-www-form-urlencoded");
    req.set(bh::field::user_agent, detail::userAgent());
    http::setExtraHeaders(req);
    secure_string form("username=");
    form.append(curl::urlencode(username));
    form.append("&password=");
    {
        std::string plain(password);
        std::string encoded = curl::urlencode(plain);
        form.append(encoded);
        ::explicit_bzero(plain.data(), plain.size());
        ::explicit_bzero(encoded.data(), encoded.size());
    }
    req.body().assign(form.begin(), form.end());
    req.prepare_payload();
    auto reply = httpJSONRequest(req, "");
    ::explicit_bzero(req.body().data(), req.body().size());
    auto const& value = reply.value();
    return ServiceLocation{valid<std::string>(value, "CloudMSPPortalUrl"),
                           valid<std::string>(value, "CloudApiUrl")};
}

std::string publicKey() {
    try {
        StringRequest req(bh::verb::get, StartupConfig::instance()->seedPublicKeyUrl, 11);
        req.set(bh::field::user_agent, detail::userAgent());
        std::stringstream out;
        auto status = http::request(req, out, detail::exchangeOptions());
        if (!status) throw status.error();
        auto code = static_cast<int>(*status);
        if (code >= 200 && code < 300) return out.str();
    } catch (...) {
        lippincott("Failed to get seed public key from cloud.  Using local key.");
    }
    auto path = mutableRoot() / proto::name(Service::Agent) / "seed-public.pem";
    return file::read(path).value();
}

Client::Client(std::string const& url, std::string_view token) : m_url(url), m_token(token) {}

Client::~Client() = default;

json Client::request(std::string const& path, json const& body) const {
    APIRequest req(m_url + path, m_token, body);
    auto reply = httpJSONRequest(req, "");
    if (!reply && isHttpStatus(reply.error(), 405)) {
        reply.error().log("");
        req.method(bh::verb::post);
        reply = httpJSONRequest(req, "");
    }
    return std::move(reply).value();
}

std::string Client::startUpload(std::string const& machine, std::string const& fileName,
                                std::int64_t fileSize) const {
    auto target = m_url + "/api/v1/uploads/";
    json body = {
        {"machine", machine},
        {"file_name", fileName},
        {"file_size", fileSize},
        {"im_version", "Qyre:" + Version::qyreCurrent().toString(Version::Full)},
        {"im_instance_id", to_string(StartupConfig::instance()->directorServiceNodeId)},
        {"im_queue_size", 0},
    };
    log::impl(6, false, "Cloud upload request", "target", target, "method", "POST", "machine", machine);
    auto reply = send(target, m_token, body);
    auto actions = valid<json>(reply, "actions");
    return valid<std::string>(actions, "finish");
}

void Client::finishUpload(std::string const& finishURL, std::string const& imagePasswordHash) const {
    send(finishURL, m_token, json{{"image_password_hash", imagePasswordHash}});
}

void Client::seedImage(std::string const& machine, std::string const& fileName, UUID const& recoveryPoint,
                       std::int64_t fileSize, std::string const& driveSerial) const {
    auto target = m_url + "/api/v1/seeded_images/";
    json body = {
        {"machine", machine},
        {"file_name", fileName},
        {"pit_guid", to_string(recoveryPoint)},
        {"file_type", 0},
        {"file_size_bytes", fileSize},
        {"drive_serial_number", driveSerial},
    };
    log::impl(6, false, "Cloud seed request", "target", target, "method", "POST", "machine", machine);
    send(target, m_token, body);
}

bool Client::isDriveSeeded(std::string const& machineURL) const {
    auto target = machineURL + "/seeded_images/";
    log::impl(6, false, "Cloud seeded images request", "target", target, "method", "GET", "machine",
              machineURL);
    auto reply = send(target, m_token, json());
    if (reply.is_null()) return false;
    if (reply.is_object() || reply.is_array()) return !reply.empty();
    return true;
}

std::vector<json> Client::listItems(std::string const& url) const {
    std::vector<json> items;
    std::set<std::string> read;
    std::string next = url;
    for (;;) {
        // A "next" that points back would page for ever.
        if (!read.insert(next).second) {
            Error error(proto::errc::ZORV_CLOUD_FAILED_DESTINATION, std::error_code(),
                        "Cloud listing points back to a page already read", proto::Error::SEV_ERROR);
            error.details().url(maskUrl(next));
            throw error;
        }
        auto page = send(next, m_token, json());
        auto const& results = page.at("results");
        if (results.is_array()) {
            for (auto const& item : results) items.push_back(item);
        } else if (results.is_object()) {
            for (auto const& [name, item] : results.items()) items.push_back(item);
        } else if (!results.is_null()) {
            items.push_back(results);
        }
        auto const& link = page.at("next");
        if (link.is_null()) return items;
        next = link.get<std::string>();
    }
}

std::vector<UUID> Client::machineIDs() const {
    return convertJSON<UUID>(listItems(fmt::format("{}/api/v1/machines/?page_size={}", m_url, kPageSize)),
                             "machine_guid");
}

std::vector<std::string> Client::machineURLs() const {
    return convertJSON<std::string>(
        listItems(fmt::format("{}/api/v1/machines/?page_size={}", m_url, kPageSize)), "url");
}

std::vector<UUID> Client::recoveryPointIDs(std::string const& machineURL) const {
    auto machine = send(machineURL, m_token, json());
    auto id = machine.at("id").get<std::int32_t>();
    auto items = listItems(
        fmt::format("{}/api/v1/recovery_points/?machine_id={}&page_size={}", m_url, id, kPageSize));
    return convertJSON<UUID>(items, "uuid");
}

template <typename T>
std::vector<T> convertJSON(std::vector<json> const& items, std::string const& key) {
    std::vector<T> out;
    out.reserve(items.size());
    for (auto const& item : items) out.push_back(item.at(key).get<T>());
    return out;
}

template std::vector<UUID> convertJSON<UUID>(std::vector<json> const&, std::string const&);
template std::vector<std::string> convertJSON<std::string>(std::vector<json> const&, std::string const&);

} // namespace zorv::cloud
