/*
 * Splits a shared access URL into a printable address and a secret query, and writes page ranges
 * to that address with one PUT each. Arguments are checked on the caller's thread and throw at
 * once; the request runs inside a pplx task, where transport failures and answers outside 2xx both
 * become storage_exception. The task owns copies of what it needs, so neither the blob object nor
 * the caller's checksum string has to outlive the call.
 */
#include "was/pageblob.h"

#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "shims/http/client.h"

namespace azure::storage {

namespace {

// Uses gmtime_r because tasks on several threads may format dates at once, and gmtime shares one
// static buffer. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// The service's error code, if the answer names one.
std::string errorCode(shims::http::Response const& answer) {
    // The header wins; the body's XML is searched only without it. A missing or reversed pair of
    // tags gives an empty code, and the 6 skipped below is the opening tag's length.
    auto code = answer.header("x-ms-error-code");
    if (!code.empty()) return code;
    auto const& body = answer.body;
    auto start = body.find("<Code>");
    auto end = body.find("</Code>");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    return body.substr(start + 6, end - start - 6);
}

}  // namespace

storage_uri::storage_uri(zorv::secure_string const& url) {
    std::string_view text(url.data(), url.size());
    auto const question = text.find('?');
    // Without a question mark the position is npos and substr takes the whole text. Only this part
    // appears in the error texts, which keeps the signature out of them.
    std::string_view const address = text.substr(0, question);
    if (!address.starts_with("https://") && !address.starts_with("http://"))
        throw std::invalid_argument("The page blob's URL is not an http or https URL");
    auto const hostStart = address.find("://") + 3;
    // Refuses an empty host, a missing path and a path of a lone slash.
    auto const pathStart = address.find('/', hostStart);
    if (pathStart == std::string_view::npos || pathStart + 1 >= address.size() || pathStart == hostStart)
        throw std::invalid_argument("The page blob's URL names no blob: " + std::string(address));
    address_ = std::string(address);
    if (question != std::string_view::npos) {
        auto const query = text.substr(question + 1);
        // Copied straight into zeroing memory, with no ordinary string in between. An empty query
        // leaves sas_ empty, and the request then carries no signature.
        sas_.assign(query.begin(), query.end());
    }
}

pplx::task<void> cloud_page_blob::upload_pages_async(std::shared_ptr<std::string const> data,
                                                     std::int64_t start_offset, std::string const& content_md5,
                                                     access_condition const&, blob_request_options const&,
                                                     operation_context const& context,
                                                     pplx::cancellation_token token) const {
    if (!uri_) throw std::invalid_argument("The page blob has no address");
    auto const size = static_cast<std::int64_t>(data ? data->size() : 0);
    if (start_offset < 0 || start_offset % page_size != 0 || size == 0 || size % page_size != 0 ||
        size > max_page_range)
        throw std::invalid_argument("A page write must cover whole 512-byte pages, at most 4 MiB: offset " +
                                    std::to_string(start_offset) + ", length " + std::to_string(size));
    // Shared ownership lets the task run after this object is gone; content_md5 is a reference, so
    // it is copied too.
    auto uri = uri_;
    auto md5 = content_md5;
    return pplx::create_task(
        [uri, data = std::move(data), start_offset, size, md5, context, token] {
            // The token is looked at here, before anything is built; this body does not check it
            // again once the send begins.
            if (token.is_canceled()) pplx::cancel_current_task();
            shims::http::Request http;
            http.method = "PUT";
            // The signature joins the URL only for the request's life.
            zorv::secure_string url(uri->primary_uri().begin(), uri->primary_uri().end());
            url += "?comp=page";
            if (!uri->sas().empty()) {
                url += "&";
                url += uri->sas();
            }
            http.url.assign(url.begin(), url.end());
            http.body = *data;
            // The end is inclusive: 1024 bytes at offset 512 give "bytes=512-1535".
            std::string const range =
                "bytes=" + std::to_string(start_offset) + "-" + std::to_string(start_offset + size - 1);
            // The date is taken when this hook runs, not when the task is created. The header list
            // is assigned whole, so running it again would not pile up duplicates.
            http.prepare = [range, md5](shims::http::Request& req) {
                req.headers = {{"x-ms-date", httpDate(std::time(nullptr))},
                               {"x-ms-version", service_version},
                               {"x-ms-page-write", "update"},
                               {"x-ms-range", range}};
                if (!md5.empty()) req.headers.emplace_back("Content-MD5", md5);
            };
            shims::http::Response answer;
            try {
                answer = context.client().send(std::move(http));
            } catch (shims::http::TransportError const& e) {
                // libcurl's text names the host, never the query.
                throw storage_exception(std::string("No response from the page blob's service: ") + e.what(),
                                        request_result(false, 0, {}));
            }
            // The text carries the status, code and offset but no URL; the result keeps status and
            // code for callers to act on.
            if (answer.status < 200 || answer.status >= 300) {
                auto const code = errorCode(answer);
                std::string text = "The page blob's service answered " + std::to_string(answer.status);
                if (!code.empty()) text += " " + code;
                text += " to a page write at " + std::to_string(start_offset);
                throw storage_exception(text, request_result(true, static_cast<int>(answer.status), code));
            }
        },
        token);
}

}  // namespace azure::storage
