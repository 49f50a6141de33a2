#pragma once

// OAuth2 credentials for Google Cloud Storage whose bearer token is a short-lived bucket token
// from the provisioning service, renewed on use once it comes within 500 s of its expiry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client/cloud/brannockclient.h"
#include "gcs/credentials.h"
#include "os/zallocator.h"

namespace zorv::cloud {

class DownscopedCredentials : public gcs::oauth2::Credentials {
public:
    using Refresh = std::function<BrannockClient::BucketInfo(std::string const& url, std::string_view token)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A cached token is no longer handed out from this long before its expiry.
    static constexpr std::chrono::seconds kMargin{500};

    // clock: the time the expiry is checked against; the system clock when empty.
    DownscopedCredentials(std::string_view token, std::string bucketURL, Refresh refresh, Clock clock = {});
    ~DownscopedCredentials() override;

    // "Bearer <bucket token>", the value of the Authorization field the storage client sends.
    gcs::StatusOr<std::string> AuthorizationHeader() override;

private:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Cached {
        secure_string header;
        TimePoint expiry{};
        bool reusable = false;
    };
    gcs::StatusOr<Cached> refreshToken();
    TimePoint now() const;
    bool fresh() const;

    secure_string m_token;
    std::string m_bucketURL;
    Refresh m_refresh;
    Clock m_clock;
    // Readers share the cached header; a refresh holds it exclusively, so callers that arrive
    // meanwhile wait and then use the new token: one expiry, one exchange.
    mutable std::shared_mutex m_mutex;
    Cached m_cached;
    // Sixteen storage threads asking at once would queue on the lock's reader count: each
    // thread keeps its own copy of the header, good while the generation stays the same.
    std::uint64_t const m_id;
    std::atomic<std::uint64_t> m_generation{0};
};

} // namespace zorv::cloud
