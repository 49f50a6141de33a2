#include "client/cloud/halvernclient.h"

#include <chrono>
#include <locale>
#include <thread>

#include <grpcpp/security/credentials.h>
#include <string.h>

#include "client/cloud/auth.h"
#include "client/cloud/transport.h"
#include "os/errors/categories.h"
#include "os/interruptible.h"
#include "os/log/log.h"

namespace zorv::cloud {

namespace bh = boost::beast::http;
using nlohmann::json;
using detail::httpJSONRequest;
using detail::valid;

namespace {

std::string lowerCase(std::string text) {
    std::locale const locale;
    for (auto& c : text) c = std::tolower(c, locale);
    return text;
}

std::string replaceAll(std::string text, std::string const& from, std::string const& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Error snapshotError(proto::errc code) { return Error(code, std::error_code(), "", proto::Error::SEV_ERROR); }

// A 409 (or any status) whose JSON body names "error_no_new_data": the latest snapshot stands.
bool nothingNew(Error const& error) {
    if (&error.code().category() != &http::errorCategory()) return false;
    auto body = json::parse(error.what(), nullptr, false);
    return !body.is_discarded() && body.is_object() && body.contains("error_no_new_data");
}

} // namespace

HalvernClient::HalvernClient(std::string const& apiURL, std::string_view token, std::string const& portalURL,
                             std::string const& username, std::string_view password, std::string const& masqUser)
    : Client(apiURL, token), m_portalURL(portalURL), m_username(username), m_password(password),
      m_masqUser(lowerCase(masqUser)) {}

HalvernClient::~HalvernClient() = default;

std::shared_ptr<HalvernClient> HalvernClient::makeClient(std::string const& apiURL, std::string const& portalURL,
                                                         std::string const& username, std::string_view password,
                                                         std::string const& masqUser) {
    auto token = login(apiURL, username, password);
    return std::make_shared<HalvernClient>(apiURL, token, portalURL, username, password, masqUser);
}

std::shared_ptr<HalvernClient> HalvernClient::makeClient(std::string const& locationURL, std::string const& username,
                                                         std::string_view password) {
    auto where = location(locationURL, username, password);
    auto token = login(where.apiURL, username, password);
    return std::make_shared<HalvernClient>(where.apiURL, token, where.portalURL, username, password, "");
}

std::string HalvernClient::createMachine(UUID const& id, std::string const& name) const {
    auto guid = to_string(id);
    json body = {
        {"user", m_username},
        {"machine",
         {{"machine_guid", guid}, {"machine_name", name}, {"user", m_username}, {"sp_key", guid}, {"serviceLevel", 4}}},
    };
    body["password"] = std::string_view(m_password.data(), m_password.size());
    PortalRequest req(body);
    auto& secret = body["password"].get_ref<std::string&>();
    ::explicit_bzero(secret.data(), secret.size());
    req.target(m_portalURL + "services/machine");
    auto reply = httpJSONRequest(req, "").value();
    // The portal names its machine records on the port it serves them from.
    return replaceAll(valid<std::string>(reply, "url"), ":8889", ":8888");
}

std::string HalvernClient::storageServiceAddress() const {
    APIRequest req(m_url + "/api/v1/storage_service_discovery/", m_token, json());
    return valid<std::string>(httpJSONRequest(req, "").value(), "url");
}

void HalvernClient::requestSnapshot(std::string const& machineURL) const {
    std::string current = machineURL + "request_snapshot/";
    auto method = bh::verb::post;
    for (;;) {
        APIRequest req(current, m_token, json());
        req.method(method);
        log::impl(6, false, "Cloud snapshot request", "target", current, "method",
                  std::string(bh::to_string(method)), "machine", current);
        auto reply = httpJSONRequest(req, "");
        if (!reply) {
            if (nothingNew(reply.error())) return;
            throw reply.error();
        }
        auto state = valid<std::string>(*reply, "state");
        if (state == "processing") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Interruptible::checkpoint();
            current = valid<std::string>(*reply, "url");
            method = bh::verb::get;
            continue;
        }
        if (state == "succeeded") {
            log::impl(6, false, "ZORV Cloud Snapshot succeeded", "machine_url", machineURL);
            return;
        }
        if (state == "locked") throw snapshotError(proto::errc::ZORV_CLOUD_SNAPSHOT_LOCKED);
        if (state == "aborted") throw snapshotError(proto::errc::ZORV_CLOUD_SNAPSHOT_ABORTED);
        if (state == "failed") throw snapshotError(proto::errc::ZORV_CLOUD_SNAPSHOT_FAILED);
        throw snapshotError(proto::errc::ZORV_CLOUD_SNAPSHOT_UNKNOWN);
    }
}

std::shared_ptr<grpc::CallCredentials> HalvernClient::creds() const {
    return grpc::MetadataCredentialsFromPlugin(std::make_unique<Auth>(m_token, m_masqUser));
}

} // namespace zorv::cloud
