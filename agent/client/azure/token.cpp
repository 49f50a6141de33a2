#include "client/azure/token.h"

#include <cctype>
#include <cstdlib>

#include <cpprest/http_client.h>
#include <nlohmann/json.hpp>

#include "errors.pb.h"
#include "os/certs.h"
#include "os/errors/error.h"

namespace zorv::azure {

namespace {
char const* const kPublicLogin = "https://login.microsoftonline.com";

std::string percentEncode(std::string const& text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::string loginUrl() {
    char const* url = std::getenv("__ZORV_AZURE_LOGIN_URL");
    return url && *url ? url : kPublicLogin;
}

std::string clientCredentialsToken(UUID const& tenant, UUID const& client, std::string const& secret,
                                   std::string const& resource) {
    web::http::client::http_client_config config;
    config.set_ssl_context_callback([](boost::asio::ssl::context& context) { loadCerts(context); });
    web::http::client::http_client http(loginUrl(), config);
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri("/" + to_string(tenant) + "/oauth2/token");
    std::string const body = "client_id=" + percentEncode(to_string(client)) +
                             "&client_secret=" + percentEncode(secret) + "&resource=" + percentEncode(resource) +
                             "&grant_type=client_credentials";
    request.set_body(body, "application/x-www-form-urlencoded");
    auto task = http.request(request)
                    .then([](web::http::http_response response) { return response.extract_json(); })
                    .then([](web::json::value value) {
                        auto const json = nlohmann::json::parse(value.serialize());
                        auto it = json.find("token_type");
                        if (it == json.end() || !it->is_string() || it->get<std::string>() != "Bearer")
                            throw Error(proto::make_error_code(proto::errors::BAD_PARAMETER), "No bearer token found",
                                        proto::Error::SEV_ERROR);
                        return json["access_token"].get<std::string>();
                    });
    return task.get();
}

} // namespace zorv::azure
