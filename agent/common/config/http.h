#pragma once

// The system's one HTTP(S) client call: absolute-URL requests with redirects, Retry-After,
// inflated bodies and bounded waits.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/config/httpoptions.h"
#include "os/errors/expected.h"

namespace zorv::http {

using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Sends the request (its target is an absolute http or https URL) and appends the final
// response's body to out. Any status, 4xx and 5xx included, is a result; errors are failures
// to get one.
template <typename Request>
zorv::ex::expected<boost::beast::http::status> request(Request& req, std::stringstream& out,
                                                       RequestOptions options = {});

extern template zorv::ex::expected<boost::beast::http::status> request<StringRequest>(
    StringRequest&, std::stringstream&, RequestOptions);

namespace detail {
// True with the delay when the value is a number of seconds or an HTTP date ahead of now.
bool parseRetryAfterValue(std::int64_t& seconds, std::string const& value, std::int64_t maximum);
} // namespace detail

std::string userAgent(std::vector<std::string> const& extras = {});
std::map<std::string, std::string> extraHeaders();

template <typename Request>
void setUserAgent(Request& req, std::vector<std::string> const& extras = {}) {
    req.set(boost::beast::http::field::user_agent, userAgent(extras));
}

template <typename Request>
void setExtraHeaders(Request& req) {
    for (auto const& [name, value] : extraHeaders()) req.set(name, value);
}

} // namespace zorv::http
