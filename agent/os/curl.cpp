#include "os/curl.h"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include "os/errors/error.h"
#include "os/errors/library_errors.h"

namespace zorv::curl {

Global global;

Global::Global() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK)
        throw makeError(rc, "Failed to initialize libcurl", zorv::proto::Error::SEV_ERROR, ZORV_HERE);
}

Global::~Global() { curl_global_cleanup(); }

namespace {

zorv::Error invalidArgument(zorv::source_location where) {
    return zorv::Error(std::errc::invalid_argument, "", zorv::proto::Error::SEV_ERROR, where);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Easy easy() {
    Easy handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw invalidArgument(ZORV_HERE);
    return handle;
}

int curlLength(std::string const& text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw invalidArgument(ZORV_HERE);
    return static_cast<int>(text.size());
}

}  // namespace

std::string convert(char* text, int length) {
    if (!text) throw invalidArgument(ZORV_HERE);
    std::string out = length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
    curl_free(text);
    return out;
}

std::string urlencode(std::string const& text) {
    Easy handle = easy();
    return convert(curl_easy_escape(handle.get(), text.data(), curlLength(text)), -1);
}

std::string urldecode(std::string const& text) {
    Easy handle = easy();
    int length = 0;
    char* out = curl_easy_unescape(handle.get(), text.data(), curlLength(text), &length);
    return convert(out, length);
}

}  // namespace zorv::curl
