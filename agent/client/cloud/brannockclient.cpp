#include "client/cloud/brannockclient.h"

#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "client/cloud/downscopedcredentials.h"
#include "client/cloud/transport.h"
#include "client/repository/repositoryclient.h"
#include "os/errors/categories.h"
#include "repository.pb.h"

namespace zorv::cloud {

namespace bh = boost::beast::http;
using nlohmann::json;
using detail::httpJSONRequest;
using detail::valid;
using detail::validSecret;

namespace {

json send(std::string const& url, std::string_view token, json const& body) {
    APIRequest req(url, token, body);
    return httpJSONRequest(req, "").value();
}

Error failedDestination(json const& reply) {
    return Error(proto::errc::ZORV_CLOUD_FAILED_DESTINATION, std::error_code(), detail::redactedText(reply),
                 proto::Error::SEV_ERROR);
}

} // namespace

std::string toString(BrannockClient::IDType type) {
    switch (type) {
    case BrannockClient::RecoveryPointID: return "recovery_point_id";
    case BrannockClient::MachineID: return "machine_id";
    case BrannockClient::ImageID: return "image_id";
    }
    throw std::runtime_error("Unknown ID type");
}

BrannockClient::BrannockClient(std::string const& url, std::string_view token) : Client(url, token) {}

BrannockClient::~BrannockClient() = default;

std::shared_ptr<BrannockClient> BrannockClient::makeClient(std::string const& url, std::string_view token) {
    return std::make_shared<BrannockClient>(url, token);
}

ex::expected<std::string> BrannockClient::machineURL(UUID const& id, IDType type) const {
    json body = {{"type", "upload"}, {toString(type), to_string(id)}};
    APIRequest req(m_url + "/api/v1/machine_operations/", m_token, body);
    auto reply = httpJSONRequest(req, "");
    if (!reply) {
        if (reply.error().code() == http::make_error_code(http::errc(404)))
            return ex::make_unexpected(reply.error());
        throw reply.error();
    }
    auto const& value = *reply;
    if (value.is_object())
        if (auto it = value.find("machine"); it != value.end() && it->is_string())
            return it->get<std::string>();
    return ex::make_unexpected(failedDestination(value));
}

std::string BrannockClient::createMachine(UUID const& id, std::string const& name) const {
    if (auto found = machineURL(id, MachineID)) return *found;
    json body = {{"machine_guid", to_string(id)}, {"machine_name", name}, {"service_level", 4}};
    return valid<std::string>(send(m_url + "/api/v1/machines/", m_token, body), "url");
}

void BrannockClient::createRecoveryPoint(proto::repository::RecoveryPoint const& point) const {
    json body = {{"machine_name", machineName(point)}, {"recovery_point", toJSON(point)}};
    send(m_url + "/api/v1/recovery_points/", m_token, body);
}

std::string BrannockClient::recoveryPointURL(UUID const& id) const {
    auto reply = send(fmt::format("{}/api/v1/recovery_points/?uuid={}", m_url, to_string(id)), m_token, json());
    auto results = valid<json>(reply, "results");
    if (!results.is_array() || results.size() != 1) throw failedDestination(reply);
    return valid<std::string>(results[0], "url");
}

void BrannockClient::deleteRecoveryPoint(std::string const& url) const {
    APIRequest req(url, m_token, json());
    req.method(bh::verb::delete_);
    httpJSONRequest(req, "").value();
}

BrannockClient::BucketInfo BrannockClient::bucketInfo(std::string const& machineURL) const {
    return info(machineURL, m_token);
}

BrannockClient::BucketInfo BrannockClient::customerBucketInfo() const { return customerInfo(m_url, m_token); }

std::shared_ptr<DownscopedCredentials> BrannockClient::credentials(std::string const& machineURL) const {
    if (!machineURL.empty()) return std::make_shared<DownscopedCredentials>(m_token, machineURL, &info);
    return std::make_shared<DownscopedCredentials>(m_token, m_url, &customerInfo);
}

namespace {

secure_string secretText(json const& value) {
    if (!value.is_string()) (void)value.get<std::string>();
    auto const& text = value.get_ref<std::string const&>();
    return secure_string(text.begin(), text.end());
}

// The customer bucket's reply is read for the three required members only.
BrannockClient::BucketInfo bucketToken(std::string const& url, std::string_view token, bool machine) {
    auto reply = send(url + "bucket_token/", token, json::object());
    BrannockClient::BucketInfo bucket;
    if (machine && reply.is_object())
        if (auto it = reply.find("retention_key"); it != reply.end()) bucket.retentionKey = secretText(*it);
    bucket.name = valid<std::string>(reply, "name");
    bucket.token = validSecret(reply, "token");
    bucket.expiresIn = valid<int>(reply, "expires_in");
    if (machine && reply.is_object())
        if (auto it = reply.find("customer_bucket_name"); it != reply.end())
            bucket.customerBucketName = it->get<std::string>();
    return bucket;
}

} // namespace

BrannockClient::BucketInfo info(std::string const& machineURL, std::string_view token) {
    return bucketToken(machineURL, token, true);
}

BrannockClient::BucketInfo customerInfo(std::string const& apiURL, std::string_view token) {
    auto accounts = send(apiURL + "/api/v1/accounts/", token, json());
    if (!accounts.is_object()) (void)accounts.at("results");
    auto it = accounts.find("results");
    if (it == accounts.end() || !it->is_array() || it->empty()) throw failedDestination(accounts);
    auto url = (*it)[0].value("url", json()).get<std::string>();
    if (url.empty()) throw failedDestination(accounts);
    return bucketToken(url, token, false);
}

json toJSON(proto::repository::RecoveryPoint const& point) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(point, &text, options).ok())
        throw Error(std::errc::invalid_argument, "", proto::Error::SEV_ERROR);
    return json::parse(text);
}

} // namespace zorv::cloud
