// Azure Blob containers as file systems.
#pragma once

#include <chrono>
#include <string>

#include "os/zallocator.h"
#include "vfs/vfs.h"

namespace vfs::azure {

// Settings of the back end. A process reads them from the environment on first use
// (AZURE_TEST_ACCOUNT, AZURE_TEST_KEY, AZURE_TEST_BLOB_ENDPOINT); tests replace them.
struct Settings {
    // The account that a "UseDevelopmentStorage=true" connection string stands for: its name,
    // its key (Base64, as a connection string gives it) and its blob endpoint on the loopback
    // interface. No built-in value: without them such a string is refused.
    std::string testAccountName;
    zorv::secure_string testAccountKey;
    std::string testBlobEndpoint;
    // Pause between the attempts of container open and create.
    std::chrono::milliseconds openRetryInterval{1000};
    // Transport bounds; 0 keeps the client's defaults. Tests shorten them.
    long connectTimeoutMs = 0;
    long requestTimeoutMs = 0;
    int maxAttempts = 0;
};

Settings settings();
void setSettings(Settings settings);

// The connection string with the value of every credential setting shown as "********".
std::string maskConnectionString(std::string const& connectionString);

namespace container {

// The existing container as a file system; retried for a few seconds.
FileSystem open(std::string const& connectionString, std::string const& containerName);
// A container that this call created; an existing one is refused.
FileSystem create(std::string const& connectionString, std::string const& containerName);
// Deletes the container if it exists.
void destroy(std::string const& connectionString, std::string const& containerName);

}  // namespace container

}  // namespace vfs::azure
