// Google Cloud Storage buckets as file systems.
#pragma once

#include <memory>
#include <string>

#include "gcs/client.h"
#include "gcs/log.h"
#include "os/errors/error.h"
#include "vfs/vfs.h"

namespace vfs::google {

using Credentials = std::shared_ptr<gcs::oauth2::Credentials>;

// Settings of the back end, read from the environment on first use
// (CLOUD_STORAGE_EMULATOR_ENDPOINT, GOOGLE_CLOUD_PROJECT); tests replace them.
struct Settings {
    std::string endpoint;
    std::string projectId;
    // Transport bounds; 0 keeps the client's defaults.
    long connectTimeoutMs = 0;
    long stallTimeoutMs = 0;
    int maxAttempts = 0;
    long backoffBaseMs = -1;
    // Pause between two attempts of bucket creation and deletion.
    long bucketRetryDelayMs = 1000;
};
Settings settings();
void setSettings(Settings settings);

// A client for the credentials under the process's project id; sends nothing.
gcs::Client makeClient(Credentials credentials);

// The credentials of everything that opens a bucket without its own.
Credentials defaultCredentials();
void setDefaultCredentials(Credentials credentials);

// A failed status as an errno-style error with the service's message as detail "message".
zorv::Error statusToError(gcs::Status const& status, zorv::source_location where);

// Writes the client layer's log records into the program log.
class CaptureGCSLog : public gcs::LogBackend {
public:
    void Process(gcs::LogRecord const& record) override;
    void ProcessWithOwnership(gcs::LogRecord record) override { Process(record); }
};

std::string objectName(Path const& path);
std::string directoryName(Path const& path);

// A reader of one object; no request is sent.
File open(std::string const& bucket, std::string const& object, Credentials credentials);

namespace bucket {

FileSystem open(std::string const& name, Credentials credentials);
// With the credentials of `from` when it is a bucket of this back end, else the defaults.
FileSystem open(std::string const& name, FileSystem const& from);
FileSystem open(std::string const& name, std::string const& serviceAccountJson);

FileSystem create(std::string const& name, Credentials credentials);
FileSystem create(std::string const& name, std::string const& serviceAccountJson);
// Deletes every object and then the bucket; throws the last failure (detail "bucket").
void destroy(std::string const& name, Credentials credentials);
void destroy(std::string const& name, std::string const& serviceAccountJson);

}  // namespace bucket

}  // namespace vfs::google
