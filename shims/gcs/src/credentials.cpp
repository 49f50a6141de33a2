// Requests are built as aggregates naming only the fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gcs/client.h"
#include "gcs/credentials.h"

namespace gcs::oauth2 {

namespace {

// Base64 in the form JWTs use: '-' and '_' replace '+' and '/', and the padding is removed. The
// bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url(std::string_view data) {
    // One character more than the encoding needs, for the NUL that EVP_EncodeBlock writes; the
    // resize to n drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Percent-encodes a form value: "urn:ietf" becomes "urn%3Aietf".
std::string formEncode(std::string_view text) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Signs with RS256; the key never leaves the zeroing string except into OpenSSL.
StatusOr<std::string> sign(zorv::secure_string const& pem, std::string const& data) {
    // The BIO reads the caller's bytes in place, without a copy, so `pem` must outlive it. The
    // parsed key is independent of both, so the BIO can be freed before signing.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!key) return Status(StatusCode::kInvalidArgument, "The service-account key's private_key is not a PEM key");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string out;
    size_t length = 0;
    // The first EVP_DigestSign has no output buffer and just reports the largest signature size.
    // The second one signs and sets the actual length, to which the string is then cut.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<unsigned char const*>(data.data()), data.size()) == 1;
    if (ok) {
        out.resize(length);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                            reinterpret_cast<unsigned char const*>(data.data()), data.size()) == 1;
        out.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return Status(StatusCode::kInternal, "Signing the token request failed");
    return out;
}

// A bearer token with its expiry, fetched again once it ran out.
class CachedToken : public Credentials {
public:
    // The lock is held during the fetch too, so threads that find the token expired at the same
    // moment wait for one request and share its result.
    StatusOr<std::string> AuthorizationHeader() override {
        std::lock_guard guard(mutex_);
        auto now = std::chrono::system_clock::now();
        // Renewed 30 seconds early, so that a token does not run out on its way to the service:
        // one valid for 3600 seconds is replaced from second 3570 on.
        if (token_.empty() || now + std::chrono::seconds(30) >= expiry_) {
            auto fetched = fetch();
            // The failure is not remembered, so the next call tries again.
            if (!fetched.ok()) return fetched;
        }
        return std::string("Bearer ") + std::string(token_.begin(), token_.end());
    }

protected:
    // Called with mutex_ held, so an implementation must not call AuthorizationHeader. On success
    // it must have set token_ and expiry_, which take does; transport errors have to be returned
    // as a Status, not thrown.
    virtual Status fetch() = 0;

    // Reads {"access_token", "expires_in"} from a token endpoint's answer.
    Status take(shims::http::Response const& r, std::string const& what) {
        // The error names the HTTP status but leaves out the body of the answer.
        if (r.status != 200)
            return Status(codeForHttpStatus(r.status), what + " refused the token request (HTTP " +
                                                           std::to_string(r.status) + ")", r.status);
        try {
            auto j = nlohmann::json::parse(r.body);
            auto token = j.at("access_token").get<std::string>();
            token_.assign(token.begin(), token.end());
            std::fill(token.begin(), token.end(), '\0');
            // Counted from the moment the answer is read; an answer without expires_in is taken to
            // last an hour.
            expiry_ = std::chrono::system_clock::now() + std::chrono::seconds(j.value("expires_in", 3600));
        } catch (std::exception const&) {
            return Status(StatusCode::kInternal, what + " gave a malformed token answer", r.status);
        }
        return {};
    }

    shims::http::Client http_;
    std::mutex mutex_;
    zorv::secure_string token_;
    std::chrono::system_clock::time_point expiry_;
};

// Gets tokens by the OAuth 2.0 JWT bearer grant: it signs a short-lived assertion with the
// account's private key and exchanges it at the token endpoint.
class ServiceAccountCredentials : public CachedToken {
public:
    ServiceAccountCredentials(std::string email, zorv::secure_string key, std::string keyId, std::string tokenUri)
        : email_(std::move(email)), key_(std::move(key)), keyId_(std::move(keyId)), tokenUri_(std::move(tokenUri)) {}

protected:
    Status fetch() override {
        // JWT times are whole seconds since the Unix epoch. The assertion itself is valid for one
        // hour from now.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        nlohmann::json header{{"alg", "RS256"}, {"typ", "JWT"}};
        // Names the key that signed, so the endpoint can choose the matching public key; it is
        // left out when the key file gave no id.
        if (!keyId_.empty()) header["kid"] = keyId_;
        nlohmann::json claims{{"iss", email_},
                              {"scope", "https://www.googleapis.com/auth/devstorage.full_control"},
                              {"aud", tokenUri_},
                              {"iat", now},
                              {"exp", now + 3600}};
        // The signature covers exactly these characters, so the same string must go into the body,
        // not a second serialisation.
        std::string unsigned_ = base64url(header.dump()) + "." + base64url(claims.dump());
        auto signature = sign(key_, unsigned_);
        if (!signature) return signature.status();
        // The assertion needs no form encoding: it consists of base64url characters and dots,
        // which formEncode would leave unchanged.
        std::string body = "grant_type=" + formEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                           "&assertion=" + unsigned_ + "." + base64url(*signature);
        try {
            auto r = http_.send({"POST", tokenUri_, {{"Content-Type", "application/x-www-form-urlencoded"}}, body});
            return take(r, "The token endpoint");
        } catch (shims::http::TransportError const& e) {
            return Status(StatusCode::kUnavailable, std::string("The token endpoint is unreachable: ") + e.what());
        }
    }

private:
    std::string email_;
    zorv::secure_string key_;
    std::string keyId_;
    std::string tokenUri_;
};

// Gets tokens for the default service account of the Google Cloud machine the program runs on, so
// no key is held here.
class MetadataServerCredentials : public CachedToken {
public:
    explicit MetadataServerCredentials(std::string host) : host_(std::move(host)) {}

protected:
    Status fetch() override {
        try {
            // The metadata server refuses requests that lack the Metadata-Flavor header.
            auto r = http_.send({"GET", "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token",
                                 {{"Metadata-Flavor", "Google"}}});
            return take(r, "The metadata server");
        } catch (shims::http::TransportError const& e) {
            return Status(StatusCode::kUnavailable, std::string("The metadata server is unreachable: ") + e.what());
        }
    }

private:
    std::string host_;
};

StatusOr<std::shared_ptr<Credentials>> fromFile(std::string const& path) {
    std::ifstream in(path);
    if (!in) return Status(StatusCode::kNotFound, "Cannot read the credentials file " + path);
    std::stringstream text;
    text << in.rdbuf();
    return CreateServiceAccountCredentialsFromJsonContents(text.str());
}

}  // namespace

// Checks the shape of the key file without touching the network. Whether private_key is a usable
// PEM key shows at the first token fetch, when sign parses it.
StatusOr<std::shared_ptr<Credentials>> CreateServiceAccountCredentialsFromJsonContents(std::string const& json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json);
    } catch (nlohmann::json::parse_error const& e) {
        // The position only: the parser's own message quotes the bytes it last read.
        return Status(StatusCode::kInvalidArgument,
                      "The service-account key is not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (std::exception const&) {
        return Status(StatusCode::kInvalidArgument, "The service-account key is not JSON");
    }
    if (!j.is_object()) return Status(StatusCode::kInvalidArgument, "The service-account key is not a JSON object");
    // A file without "type" is accepted as a service-account key.
    if (j.value("type", "service_account") != "service_account")
        // Nothing of the key's text is echoed: an error may travel where the key must not.
        return Status(StatusCode::kInvalidArgument, "The credentials are not a service-account key");
    // Both fields must be present, be strings and not be empty; the error names the first one that
    // is not.
    for (char const* field : {"client_email", "private_key"})
        if (!j.contains(field) || !j[field].is_string() || j[field].get<std::string>().empty())
            return Status(StatusCode::kInvalidArgument, std::string("The service-account key lacks ") + field);
    auto pem = j["private_key"].get<std::string>();
    zorv::secure_string key(pem.begin(), pem.end());
    std::fill(pem.begin(), pem.end(), '\0');
    j["private_key"] = "";
    // The key id and token_uri are optional: without an id the JWT header has no "kid", and
    // without a URI Google's public token endpoint is used.
    return std::shared_ptr<Credentials>(std::make_shared<ServiceAccountCredentials>(
        j["client_email"].get<std::string>(), std::move(key), j.value("private_key_id", ""),
        j.value("token_uri", "https://oauth2.googleapis.com/token")));
}

// Looks in three places in order: the file named by the variable, gcloud's file in the home
// directory, then the metadata server. A file that is found but rejected ends the search with its
// error instead of moving on.
StatusOr<std::shared_ptr<Credentials>> GoogleDefaultCredentials() {
    if (char const* path = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); path && *path) return fromFile(path);
    if (char const* home = std::getenv("HOME"); home && *home) {
        std::string wellKnown = std::string(home) + "/.config/gcloud/application_default_credentials.json";
        // Opened first as a test, because a missing file here is normal and must lead on to the
        // metadata server, whereas fromFile would report kNotFound.
        if (std::ifstream(wellKnown)) return fromFile(wellKnown);
    }
    char const* host = std::getenv("GCE_METADATA_HOST");
    // The server is not contacted here, so off Google Cloud this still succeeds and the first
    // AuthorizationHeader call returns kUnavailable when the host cannot be reached.
    return std::shared_ptr<Credentials>(
        std::make_shared<MetadataServerCredentials>(host && *host ? host : "metadata.google.internal"));
}

}  // namespace gcs::oauth2
