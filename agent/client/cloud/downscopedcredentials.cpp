#include "client/cloud/downscopedcredentials.h"

#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv::cloud {

namespace {

std::atomic<std::uint64_t> s_nextId{1};

// The header this thread last read, of which object and generation.
struct ThreadCopy {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    secure_string header;
    std::chrono::system_clock::time_point expiry{};
    bool reusable = false;
};

thread_local ThreadCopy t_copy;

} // namespace

DownscopedCredentials::DownscopedCredentials(std::string_view token, std::string bucketURL, Refresh refresh,
                                             Clock clock)
    : m_token(token), m_bucketURL(std::move(bucketURL)), m_refresh(std::move(refresh)), m_clock(std::move(clock)),
      m_id(s_nextId++) {}

DownscopedCredentials::~DownscopedCredentials() = default;

DownscopedCredentials::TimePoint DownscopedCredentials::now() const {
    return m_clock ? m_clock() : std::chrono::system_clock::now();
}

bool DownscopedCredentials::fresh() const {
    // A token that lives no longer than the margin is never reused.
    return m_cached.reusable && !m_cached.header.empty() && now() <= m_cached.expiry - kMargin;
}

gcs::StatusOr<std::string> DownscopedCredentials::AuthorizationHeader() {
    auto& copy = t_copy;
    if (copy.id == m_id && copy.generation == m_generation.load(std::memory_order_acquire) && copy.reusable &&
        !copy.header.empty() && now() <= copy.expiry - kMargin)
        return std::string(copy.header.data(), copy.header.size());
    {
        std::shared_lock lock(m_mutex);
        if (fresh()) {
            copy = ThreadCopy{m_id, m_generation.load(std::memory_order_relaxed), m_cached.header, m_cached.expiry,
                              m_cached.reusable};
            return std::string(m_cached.header.data(), m_cached.header.size());
        }
    }
    std::unique_lock lock(m_mutex);
    // Another caller may have refreshed while this one waited.
    if (fresh()) return std::string(m_cached.header.data(), m_cached.header.size());
    auto renewed = refreshToken();
    if (!renewed) return renewed.status();
    m_cached = std::move(*renewed);
    m_generation.fetch_add(1, std::memory_order_release);
    return std::string(m_cached.header.data(), m_cached.header.size());
}

gcs::StatusOr<DownscopedCredentials::Cached> DownscopedCredentials::refreshToken() {
    try {
        auto bucket = m_refresh(m_bucketURL, std::string_view(m_token));
        Cached cached;
        cached.header = "Bearer ";
        cached.header.append(bucket.token.begin(), bucket.token.end());
        // Counted from when the reply arrived.
        auto lifetime = std::chrono::seconds(bucket.expiresIn);
        cached.expiry = now() + lifetime;
        cached.reusable = lifetime > kMargin;
        auto seconds = std::chrono::system_clock::to_time_t(cached.expiry);
        log::impl(8, false, "GCS token refreshed", "expiration_time",
                  fmt::format("{:%FT%TZ}", fmt::gmtime(seconds)));
        return cached;
    } catch (...) {
        auto error = lippincott("Couldn't refresh downscoped oauth token");
        return gcs::Status(gcs::StatusCode::kUnknown, error.what());
    }
}

} // namespace zorv::cloud
