// azurite's blob service (from tests/peers) on a free loopback port with its state under a
// fresh temporary directory, started by the fixture and stopped with it. The account and its
// key are made up per run and handed to azurite, so no key is built in anywhere.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "../nodepeer.h"
#include "../objectstore.h"
#include "common/freeport.h"
#include "tempdir.h"
#include "vfs/azure/azure.h"
#include "vfs/azure/detail.h"

namespace vfs::azure::test {

inline std::string randomText(size_t n, std::string const& alphabet) {
    std::random_device device;
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[device() % alphabet.size()]);
    return out;
}

class Azurite {
public:
    Azurite() {
        std::filesystem::path script =
            std::filesystem::path(ZORV_TEST_PEERS_DIR) / "node_modules/azurite/dist/src/blob/main.js";
        if (!std::filesystem::exists(script))
            throw std::runtime_error("azurite is not installed: run scripts/install-deps (" + script.string() + ")");
        std::filesystem::create_directories(dir.path() / "state");
        // A 32-byte key, Base64 as connection strings carry it.
        key = randomText(43, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + "=";
        script_ = script.string();
        // A claimed port, so that nobody takes it while the server is down between two starts.
        start(zorv::test::freePort());
    }

    // Starts the server again on its state and its port, after stop() or kill().
    void restart() { start(peer_.port()); }

    // The way a crash ends it: no chance to finish anything.
    void kill() { peer_.kill(); }

    std::string blobEndpoint() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/" + account; }
    std::string connectionString() const {
        return "DefaultEndpointsProtocol=http;AccountName=" + account + ";AccountKey=" + key +
               ";BlobEndpoint=" + blobEndpoint() + ";";
    }

    Settings settings() const {
        Settings s;
        s.testAccountName = account;
        s.testAccountKey = zorv::secure_string(key.begin(), key.end());
        s.testBlobEndpoint = blobEndpoint();
        s.openRetryInterval = std::chrono::milliseconds(50);
        s.connectTimeoutMs = 5000;
        s.requestTimeoutMs = 20000;
        return s;
    }

    void silence() { peer_.silence(); }
    void wake() { peer_.wake(); }
    void stop() { peer_.stop(); }

    zorv::test::TempDir dir;
    std::string account = "acct" + randomText(6, "abcdefghijklmnopqrstuvwxyz0123456789");
    std::string key;

private:
    void start(int port) {
        peer_.start({script_, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--location",
                     (dir.path() / "state").string(), "--silent", "--disableTelemetry", "--skipApiVersionCheck"},
                    {"AZURITE_ACCOUNTS=" + account + ":" + key}, std::regex("listens on http://127\\.0\\.0\\.1:([0-9]+)"),
                    "azurite");
    }

    std::string script_;
    zorv::test::NodePeer peer_;
};

// A running server, the settings aimed at it and a fresh container.
class AzureTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vfs::azure::settings();
        vfs::azure::setSettings(server.settings());
        fs = container::create(server.connectionString(), containerName);
    }
    void TearDown() override { vfs::azure::setSettings(saved_); }

    AzureBlob& blob(FileSystem const& f) const { return dynamic_cast<AzureBlob&>(*f.impl()); }

    // A raw view of the container for checks behind the file system's back.
    ::azure::storage::cloud_blob_container raw() const {
        return ::azure::storage::cloud_storage_account::parse(server.connectionString())
            .create_cloud_blob_client()
            .get_container_reference(containerName);
    }

    Azurite server;
    std::string containerName = "zorv-test";
    FileSystem fs{std::make_shared<AzureBlob>(std::string("unset"), ::azure::storage::cloud_blob_client(),
                                              ::azure::storage::cloud_blob_container(),
                                              std::make_shared<::azure::storage::operation_context const>())};
    ::azure::storage::operation_context context;

private:
    Settings saved_;
};

using ::vfs::test::pattern;

}  // namespace vfs::azure::test
