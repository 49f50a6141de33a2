// Page blobs opened from a shared access URL alone, written with cancellable Put Page calls on
// cpprestsdk tasks: what a restore into an Azure managed disk calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pplx/pplxtasks.h>

#include "os/zallocator.h"
#include "was/storage.h"

namespace azure::storage {

// A blob's address and its shared access signature, split from one URL. The signature is a
// secret: it stays in zeroing memory and no text of this layer ever shows it.
class storage_uri {
public:
    // Throws std::invalid_argument, without the URL's query, for a URL that is not an http or
    // https URL naming a blob.
    explicit storage_uri(zorv::secure_string const& url);

    // scheme://host[:port]/path, without the query.
    std::string const& primary_uri() const { return address_; }
    zorv::secure_string const& sas() const { return sas_; }

private:
    std::string address_;
    zorv::secure_string sas_;
};

// The defaults of azure-storage-cpp; nothing is set on them here.
struct access_condition {};
struct blob_request_options {};

class cloud_page_blob {
public:
    static constexpr std::int64_t page_size = 512;
    // The most one Put Page may carry.
    static constexpr std::int64_t max_page_range = 4 * 1024 * 1024;

    cloud_page_blob() = default;
    explicit cloud_page_blob(storage_uri uri) : uri_(std::make_shared<storage_uri const>(std::move(uri))) {}

    // Writes data at start_offset with one Put Page. The range must start on a page and cover
    // whole pages, at most max_page_range bytes (std::invalid_argument otherwise, before any
    // request). A non-empty content_md5 is sent as the range's checksum. The task is cancelled
    // without a request when the token is cancelled before it runs; a failed request fails
    // it with storage_exception, whose text never holds the signature.
    pplx::task<void> upload_pages_async(std::shared_ptr<std::string const> data, std::int64_t start_offset,
                                        std::string const& content_md5, access_condition const& condition,
                                        blob_request_options const& options, operation_context const& context,
                                        pplx::cancellation_token token = pplx::cancellation_token::none()) const;

private:
    std::shared_ptr<storage_uri const> uri_;
};

}  // namespace azure::storage
