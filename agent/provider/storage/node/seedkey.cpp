/*
 * Keeps one process-wide key source behind a mutex and asks it anew on each request, without
 * caching the key.
 */
#include "provider/storage/node/seedkey.h"

#include <mutex>

#include "os/errors/error.h"

namespace zorv::provider {

namespace {
std::mutex g_mutex;
SeedPublicKeySource g_source;
}  // namespace

std::string seedPublicKey() {
    // Copied under the lock but called outside it, so a slow fetch does not block
    // setSeedPublicKeySource().
    SeedPublicKeySource source;
    {
        std::lock_guard lock(g_mutex);
        source = g_source;
    }
    if (!source)
        throw Error(proto::make_error_code(proto::errc::ENCRYPTION_NOT_SUPPORTED), "No seed public key source");
    return source();
}

void setSeedPublicKeySource(SeedPublicKeySource source) {
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
}

}  // namespace zorv::provider
