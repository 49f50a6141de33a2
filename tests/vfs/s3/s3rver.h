// s3rver (from tests/peers) on a free loopback port with its state under a fresh temporary
// directory, started by the fixture and stopped with it (or killed and started again on its
// state); the back end's settings point at it for the fixture's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "../nodepeer.h"
#include "../objectstore.h"
#include "tempdir.h"
#include "vfs/s3/detail.h"
#include "vfs/s3/s3.h"

namespace vfs::s3::test {

// s3rver checks Signature Version 4 against its one built-in key pair.
inline constexpr char const* S3rverKey = "S3RVER";

class S3rver {
public:
    S3rver() { start(); }

    // Runs the server on the state the last one left, on a new port.
    void start() {
        std::filesystem::path script = std::filesystem::path(ZORV_TEST_PEERS_DIR) / "node_modules/s3rver/bin/s3rver.js";
        if (!std::filesystem::exists(script))
            throw std::runtime_error("s3rver is not installed: run scripts/install-deps (" + script.string() + ")");
        std::filesystem::create_directories(dir.path() / "state");
        // s3rver's continuation tokens use DES, which Node 20's OpenSSL 3 keeps in the legacy
        // provider.
        peer_.start({"--openssl-legacy-provider", script.string(), "-d", (dir.path() / "state").string(), "-a", "127.0.0.1",
                     "-p", "0", "--silent"},
                    {}, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"), "s3rver");
    }

    int port() const { return peer_.port(); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

    // The settings that aim the back end at this server, with short transport bounds.
    Settings settings() const {
        Settings s;
        s.testEndpoint = endpoint();
        s.testKey = S3rverKey;
        s.connectTimeoutMs = 5000;
        s.requestTimeoutMs = 20000;
        return s;
    }

    void kill() { peer_.kill(); }
    void silence() { peer_.silence(); }
    void wake() { peer_.wake(); }
    void stop() { peer_.stop(); }

    zorv::test::TempDir dir;

private:
    zorv::test::NodePeer peer_;
};

// A running server, the settings aimed at it and a fresh bucket.
class S3Test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vfs::s3::settings();
        vfs::s3::setSettings(server.settings());
        bucket::container::create(bucketName);
    }
    void TearDown() override { vfs::s3::setSettings(saved_); }

    FileSystem open() const {
        return bucket::open(bucket::LOCALHOST, "ignored", zorv::secure_string("ignored"), "", bucketName);
    }
    detail::S3Container& container(FileSystem const& fs) const {
        return dynamic_cast<detail::S3Container&>(*fs.impl());
    }
    // A client of this server with other credentials, for the failures s3rver answers.
    Aws::S3::S3Client clientWithKey(std::string const& key) const {
        detail::ClientSetup setup;
        setup.configuration.endpointOverride = server.endpoint();
        setup.configuration.scheme = Aws::Http::Scheme::HTTP;
        setup.configuration.maxAttempts = 1;
        setup.credentials = Aws::Auth::AWSCredentials(key, zorv::secure_string(key.begin(), key.end()));
        setup.virtualAddressing = false;
        return detail::makeClient(setup);
    }

    S3rver server;
    std::string bucketName = "zorv-test";

private:
    Settings saved_;
};

using ::vfs::test::pattern;

}  // namespace vfs::s3::test
