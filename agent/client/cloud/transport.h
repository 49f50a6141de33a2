#pragma once

// JSON over HTTPS with the maker's cloud services: the request types, the one exchange that
// turns a reply into a JSON value or an error, and the strict reader of required reply members.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "common/config/httpoptions.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/zallocator.h"

namespace zorv::cloud {

using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A request whose body is one JSON value: POST for a value, GET without a body for null. The
// body may hold a password, so it is wiped when the request goes.
class JSONRequest : public StringRequest {
public:
    explicit JSONRequest(nlohmann::json const& body);
    JSONRequest(JSONRequest const&) = default;
    JSONRequest& operator=(JSONRequest const&) = default;
    ~JSONRequest();
};

// A request to the cloud API; carries "Authorization: Token ..." unless the token is empty.
class APIRequest : public JSONRequest {
public:
    APIRequest(std::string const& url, std::string_view token, nlohmann::json const& body);
};

// A request to the portal: no token, the credentials travel in the body. The builder sets
// the target.
class PortalRequest : public JSONRequest {
public:
    explicit PortalRequest(nlohmann::json const& body) : JSONRequest(body) {}
};

namespace detail {

// Sends the request and judges the reply; url only labels errors (the target when empty).
template <typename Request>
ex::expected<nlohmann::json> httpJSONRequest(Request& req, std::string url);

extern template ex::expected<nlohmann::json> httpJSONRequest<APIRequest>(APIRequest&, std::string);
extern template ex::expected<nlohmann::json> httpJSONRequest<PortalRequest>(PortalRequest&, std::string);
extern template ex::expected<nlohmann::json> httpJSONRequest<StringRequest>(StringRequest&, std::string);

// The product's User-Agent text without extra words; it cannot change while the process runs,
// and reading the system's version for every request would cost more than the request's JSON.
std::string const& userAgent();

// What every cloud exchange passes to the request function. Tests shorten the time-outs.
http::RequestOptions& exchangeOptions();

// The verdict on a final status and its (inflated) body.
ex::expected<nlohmann::json> judgeReply(int status, std::string const& body, std::string const& url);

// A copy in which every member whose name holds "token", "password", "secret" or "key" has
// its values replaced by "********", names and shape kept: reply text that becomes an error
// message or detail must not carry a credential into a log line or a crash report.
nlohmann::json redact(nlohmann::json const& value);
// The compact text of the redacted value.
std::string redactedText(nlohmann::json const& value);

// The required member key of a reply object. Missing (or no object at all) is
// ZORV_CLOUD_FAILED_DESTINATION with the reply as message and the caller's location; a member
// of the wrong type throws the JSON library's type error.
template <typename T>
T valid(nlohmann::json const& reply, std::string const& key,
        source_location where = source_location::current());

extern template int valid<int>(nlohmann::json const&, std::string const&, source_location);
extern template nlohmann::json valid<nlohmann::json>(nlohmann::json const&, std::string const&,
                                                     source_location);
extern template std::string valid<std::string>(nlohmann::json const&, std::string const&,
                                               source_location);

// valid for a member that holds a secret: the text goes straight into a zeroing string.
secure_string validSecret(nlohmann::json const& reply, std::string const& key,
                          source_location where = source_location::current());

} // namespace detail
} // namespace zorv::cloud
