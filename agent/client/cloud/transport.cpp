#include "client/cloud/transport.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <string.h>

#include "common/config/http.h"
#include "os/errors/categories.h"
#include "os/url.h"

namespace zorv::cloud {

namespace bh = boost::beast::http;
using nlohmann::json;

JSONRequest::JSONRequest(json const& body) {
    version(11);
    method(bh::verb::post);
    set(bh::field::content_type, "application/json");
    set(bh::field::user_agent, detail::userAgent());
    http::setExtraHeaders(*this);
    if (!body.is_null())
        // Invalid UTF-8 throws here, before anything is sent.
        this->body() = body.dump(4);
    else
        method(bh::verb::get);
    prepare_payload();
}

JSONRequest::~JSONRequest() {
    auto& text = body();
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

APIRequest::APIRequest(std::string const& url, std::string_view token, json const& body) : JSONRequest(body) {
    target(url);
    if (!token.empty()) {
        secure_string value("Token ");
        value.append(token);
        set(bh::field::authorization, boost::beast::string_view(value.data(), value.size()));
    }
}

namespace detail {

namespace {

bool secretName(std::string const& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (char const* word : {"token", "password", "secret", "key"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Every value below a secret member is hidden; null stays null so the shape reads the same.
json hideAll(json const& value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto const& [name, member] : value.items()) out[name] = hideAll(member);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (auto const& element : value) out.push_back(hideAll(element));
        return out;
    }
    if (value.is_null()) return value;
    return "********";
}

Error judged(std::error_code const& code, std::string const& message) {
    return Error(code, message, proto::Error::SEV_ERROR);
}

} // namespace

json redact(json const& value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto const& [name, member] : value.items())
            out[name] = secretName(name) ? hideAll(member) : redact(member);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (auto const& element : value) out.push_back(redact(element));
        return out;
    }
    return value;
}

std::string redactedText(json const& value) {
    return redact(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string const& userAgent() {
    static std::string const text = http::userAgent();
    return text;
}

http::RequestOptions& exchangeOptions() {
    static http::RequestOptions options = [] {
        http::RequestOptions o;
        o.followRedirects = true;
        o.retryAfter = true;
        o.retryAttempts = 3;
        o.maxRetryAfter = std::chrono::seconds(30);
        return o;
    }();
    return options;
}

ex::expected<json> judgeReply(int status, std::string const& body, std::string const& url) {
    if (status < 200 || status >= 300) {
        // A JSON body may name credentials; plain text is passed on as it came.
        std::string message = body;
        if (!body.empty()) {
            auto parsed = json::parse(body, nullptr, false);
            if (!parsed.is_discarded()) {
                auto hidden = redact(parsed);
                if (hidden != parsed) message = hidden.dump(-1, ' ', false, json::error_handler_t::replace);
            }
        }
        auto error = judged(http::make_error_code(http::errc(status)), message);
        error.details().url(maskUrl(url));
        return ex::make_unexpected(error);
    }
    if (body.empty()) return json();
    auto reply = json::parse(body, nullptr, false, false);
    if (reply.is_discarded()) {
        auto error = judged(proto::make_error_code(proto::errc::MALFORMED_JSON), "");
        error.details().json(body);
        return ex::make_unexpected(error);
    }
    if (reply.is_object() && reply.contains("error")) return ex::make_unexpected(Error::from_json(redact(reply)));
    return reply;
}

namespace {

ex::expected<json> sendJSON(StringRequest& req, std::string url) {
    if (url.empty()) url = std::string(req.target());
    std::stringstream out;
    try {
        auto status = http::request(req, out, exchangeOptions());
        if (!status) {
            auto error = status.error();
            error.details().url(maskUrl(url));
            return ex::make_unexpected(error);
        }
        return judgeReply(static_cast<int>(*status), out.str(), url);
    } catch (...) {
        auto error = lippincott(NoLog{});
        error.details().url(maskUrl(url));
        return ex::make_unexpected(error);
    }
}

} // namespace

template <typename Request>
ex::expected<json> httpJSONRequest(Request& req, std::string url) {
    return sendJSON(req, std::move(url));
}

template ex::expected<json> httpJSONRequest<APIRequest>(APIRequest&, std::string);
template ex::expected<json> httpJSONRequest<PortalRequest>(PortalRequest&, std::string);
template ex::expected<json> httpJSONRequest<StringRequest>(StringRequest&, std::string);

namespace {
[[noreturn]] void missing(json const& reply, source_location where) {
    Error error(proto::errc::ZORV_CLOUD_FAILED_DESTINATION, std::error_code(), redactedText(reply),
                proto::Error::SEV_ERROR, where);
    error.setLocation(where);
    throw error;
}
} // namespace

template <typename T>
T valid(json const& reply, std::string const& key, source_location where) {
    if (reply.is_object())
        if (auto it = reply.find(key); it != reply.end()) return it->template get<T>();
    missing(reply, where);
}

template int valid<int>(json const&, std::string const&, source_location);
template json valid<json>(json const&, std::string const&, source_location);
template std::string valid<std::string>(json const&, std::string const&, source_location);

secure_string validSecret(json const& reply, std::string const& key, source_location where) {
    if (reply.is_object())
        if (auto it = reply.find(key); it != reply.end()) {
            // The library's own type error for a member that is no string.
            if (!it->is_string()) (void)it->get<std::string>();
            auto const& text = it->get_ref<std::string const&>();
            return secure_string(text.begin(), text.end());
        }
    missing(reply, where);
}

} // namespace detail
} // namespace zorv::cloud
