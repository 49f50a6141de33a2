// A real repository in a temporary directory with a Backend over it, and patterned data to
// write into its images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto/storageencryption.h"
#include "storage.pb.h"
#include "storage/backend/backend.h"
#include "storage/helpers.h"
#include "storage/repository/driverfactory.h"
#include "vfs/local.h"

namespace zorv::storage::test {

inline encryption::AtRestCredentials password(std::string const& text = "correct horse") {
    encryption::AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

struct BackendOptions {
    proto::storageencryption::CipherSuite suite = proto::storageencryption::AES_256_GCM_V1;
    // Primary: block repository; Cloud: object store with "refs" records, chains kept linear.
    Presets presets = Presets::Primary;
    int cacheSize = 16;
};

// Owns the directory and the Backend; the Backend goes first.
class BackendFixture {
public:
    explicit BackendFixture(BackendOptions options = {}) : options(options) { reopen(true); }
    ~BackendFixture() { close(); }

    Backend& operator*() { return *backend; }
    Backend* operator->() { return backend.get(); }

    void close() {
        if (backend) backend->stop();
        backend.reset();
    }

    // A new Backend over the same directory, as after a restart.
    void reopen(bool provision = false) {
        close();
        auto local = vfs::local::filesystem();
        int size = options.cacheSize;
        backend = std::make_shared<Backend>([size] { return size; }, local, dir.path(), "");
        // Only an enciphering suite takes a password; the others refuse any credentials.
        auto credentials = options.suite == proto::storageencryption::AES_256_GCM_V1 ? password()
                                                                                     : encryption::AtRestCredentials{};
        auto ready = provision ? backend->provision(UUID::random(), credentials, options.suite, options.presets)
                               : backend->open(credentials);
        ASSERT_TRUE(ready) << ready.error().what();
    }

    // An image message of `size` bytes with 64 KiB blocks.
    static proto::storage::Image imageMessage(UUID const& id, std::int64_t size, UUID const& parent = {},
                                              std::int32_t blockSize = 65536) {
        proto::storage::Image message;
        *message.mutable_id() = id;
        if (parent != UUID::null) *message.mutable_parent_id() = parent;
        message.set_size(size);
        message.set_block_size(blockSize);
        return message;
    }

    BackendOptions options;
    zorv::test::TempDir dir;
    std::shared_ptr<Backend> backend;
};

}  // namespace zorv::storage::test
