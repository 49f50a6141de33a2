// A minimal Azure Blob storage client in the shape of the parts of azure-storage-cpp that the
// Azure back end calls: connection strings, SharedKey signing or a shared access signature,
// container and block-blob operations, listings across markers, blocks and block lists.
// Every call is synchronous and names the operation context it runs on: the context is the
// connection's transport with its trust settings, so no request can go without them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/zallocator.h"

namespace shims::http {
class Client;
}

namespace azure::storage {

// The service version every request names; the pinned test server accepts it.
extern char const* const service_version;

// What came back from a failed request.
class request_result {
public:
    request_result() = default;
    request_result(bool responseAvailable, int status, std::string errorCode)
        : response_(responseAvailable), status_(status), errorCode_(std::move(errorCode)) {}
    bool is_response_available() const { return response_; }
    // The HTTP status; 0 when no response came.
    int http_status_code() const { return status_; }
    // The service's error code ("BlobNotFound", ...), when it sent one.
    std::string const& error_code() const { return errorCode_; }

private:
    bool response_ = false;
    int status_ = 0;
    std::string errorCode_;
};

// Every failed request. `what()` never holds a key, a signature or a request URL.
class storage_exception : public std::runtime_error {
public:
    storage_exception(std::string const& message, request_result result)
        : std::runtime_error(message), result_(std::move(result)) {}
    request_result const& result() const { return result_; }

private:
    request_result result_;
};

// A connection string that cannot be used; the text names the setting, never its value.
class connection_string_error : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct transport_options {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds stall_timeout{30000};
    int max_attempts = 3;
    std::chrono::milliseconds backoff_base{100};
};

// The transport and trust settings of one connection, shared by the file system and every
// reader and writer it opens.
class operation_context {
public:
    explicit operation_context(transport_options const& options = {});
    shims::http::Client const& client() const { return *client_; }

private:
    std::shared_ptr<shims::http::Client> client_;
};

// The account of a connection string. UseDevelopmentStorage is resolved by the caller (it
// names an account only the caller knows); parse refuses it.
class cloud_blob_client;

class cloud_storage_account {
public:
    static cloud_storage_account parse(std::string_view connection_string);

    std::string const& account_name() const { return name_; }
    // scheme://host[:port][/path], no trailing "/".
    std::string const& blob_endpoint() const { return endpoint_; }
    bool has_key() const { return !key_.empty(); }
    bool has_sas() const { return !sas_.empty(); }

    cloud_blob_client create_cloud_blob_client() const;

    // Detail of the signing; public for the tests of the signer.
    zorv::secure_string const& decoded_key() const { return key_; }
    zorv::secure_string const& sas() const { return sas_; }

private:
    std::string name_;
    std::string endpoint_;
    zorv::secure_string key_;
    zorv::secure_string sas_;
};

struct blob_properties {
    std::int64_t size = 0;
    // Seconds since the Unix epoch; empty when the service sent none.
    std::optional<std::int64_t> last_modified;
};

struct list_blob_item {
    bool is_blob = true;
    // The blob's name, or the directory prefix with its final "/".
    std::string name;
    std::int64_t content_length = 0;
};

class cloud_blob_container;

// Copies share the account.
class cloud_blob_client {
public:
    cloud_blob_client() = default;
    explicit cloud_blob_client(cloud_storage_account account)
        : account_(std::make_shared<cloud_storage_account const>(std::move(account))) {}
    cloud_storage_account const& account() const { return *account_; }
    cloud_blob_container get_container_reference(std::string const& name) const;

    struct request {
        std::string method;
        std::string container;
        std::string blob;
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view body;
    };
    struct response {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::size_t delivered = 0;
        std::string header(std::string const& lowerName) const;
    };
    // Where part of a body goes: its bytes from `at` on (counted from the body's start).
    using piece = std::pair<std::size_t, std::span<char>>;
    // Sends one request; answers outside 2xx (and those in accept) throw storage_exception.
    // A successful body goes into `into` when one is given (delivered counts it), else into
    // `body`.
    response send(request const& r, operation_context const& context, std::vector<int> const& accept = {},
                  std::span<piece const> into = {}) const;

private:
    std::shared_ptr<cloud_storage_account const> account_;
};

struct list_segment {
    std::vector<list_blob_item> items;
    std::string next_marker;
};

class cloud_block_blob {
public:
    cloud_block_blob() = default;
    std::string const& name() const { return name_; }

    // False only for an answer of 404; any other failure throws.
    bool exists(operation_context const& context) const;
    blob_properties download_attributes(operation_context const& context) const;
    // Reads [offset, offset + into.size()); the count delivered, fewer at the end of the blob.
    std::size_t download_range(std::int64_t offset, std::span<char> into, operation_context const& context) const;
    // One range of `length` bytes from offset that serves several reads side by side: each
    // buffer gets the bytes from its offset (counted from the range's start) on, ascending and
    // without overlap; those between them are dropped. The count of the range's bytes
    // received.
    std::size_t download_range(std::int64_t offset, std::size_t length,
                               std::vector<cloud_blob_client::piece> const& pieces, operation_context const& context) const;
    void upload_block(std::string const& block_id, std::string_view data, operation_context const& context) const;
    // Commits the blocks in this order, each as its latest staged version.
    void upload_block_list(std::vector<std::string> const& block_ids, operation_context const& context) const;
    void upload(std::string_view data, operation_context const& context) const;
    void delete_blob(operation_context const& context) const;

private:
    friend class cloud_blob_container;
    cloud_blob_client client_;
    std::string container_;
    std::string name_;
};

class cloud_blob_container {
public:
    cloud_blob_container() = default;
    std::string const& name() const { return name_; }

    bool exists(operation_context const& context) const;
    // True when this call created it, false when it existed.
    bool create_if_not_exists(operation_context const& context) const;
    // True when it existed.
    bool delete_container_if_exists(operation_context const& context) const;
    // One page of the listing under prefix; flat lists every blob, otherwise deeper names
    // fold into directory items at "/". max_results 0 leaves the page size to the service.
    list_segment list_blobs_segmented(std::string const& prefix, bool flat, std::string const& marker,
                                      int max_results, operation_context const& context) const;
    cloud_block_blob get_block_blob_reference(std::string const& name) const;

private:
    friend class cloud_blob_client;
    cloud_blob_client client_;
    std::string name_;
};


// The parts of a SharedKey signature; public so that the signer can be tested without traffic.
std::string shared_key_string_to_sign(std::string const& method,
                                      std::vector<std::pair<std::string, std::string>> const& headers,
                                      std::string const& account, std::string const& encodedPath,
                                      std::vector<std::pair<std::string, std::string>> const& query);
std::string hmac_sha256_base64(zorv::secure_string const& key, std::string const& text);
// The id of block n: Base64 of n as 8 little-endian bytes.
std::string block_id(std::uint64_t n);
// The block-list body that commits these ids as their latest versions.
std::string block_list_xml(std::vector<std::string> const& ids);

}  // namespace azure::storage
