// The S3 back end's insides: client set-up, object names, error conversion, and the bucket
// file system with its object reader and writer.
#pragma once

#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "aws/s3.h"
#include "os/errors/error.h"
#include "vfs/objectreader.h"
#include "vfs/objectwriter.h"
#include "vfs/s3/s3.h"

namespace vfs::s3::detail {

extern std::string const s3VirtualDirectoryPlaceholder;

void initializeS3();

// What a client for a provider is made of; built without any traffic.
struct ClientSetup {
    Aws::Auth::AWSCredentials credentials;
    Aws::Client::ClientConfiguration configuration;
    bool virtualAddressing = true;
};
ClientSetup clientSetup(bucket::EndpointProvider provider, std::string const& accessKeyId,
                        zorv::secure_string const& secretKey, std::string const& region);
Aws::S3::S3Client makeClient(ClientSetup const& setup);
// The Wasabi host of a region under a pattern with one "{region}".
std::string wasabiEndpoint(std::string const& pattern, std::string const& region);

std::string objectName(Path const& path);
std::string directoryName(Path const& path);

zorv::Error makeError(Aws::S3::S3Error const& error, std::optional<std::error_code> code,
                      zorv::source_location where);
// ENOENT where a missing object is the expected failure, but only for an answer of 404: any
// other failure must not pass for absence.
std::optional<std::error_code> enoentIfMissing(Aws::S3::S3Error const& error);

class S3ErrorHandlers {
protected:
    // Converts and adds the context details.
    zorv::Error error(Aws::S3::S3Error const& e, std::optional<std::error_code> code, zorv::source_location where) const;
    zorv::Details details_;
};

class S3Container : public vfs::detail::FileSystemBase, public S3ErrorHandlers {
public:
    S3Container(std::string bucketName, Aws::S3::S3Client client);

    bool isValid() const override;
    int type() const override;
    int category() const override;
    bool isCloud() const override;
    bool checkFlags(Flags flags) const override;
    std::vector<Child> children(Path const& path) override;
    bool createDirectory(Path const& path) override;
    Time lastWriteTime(Path const& path) override;
    File open(Path const& path, Flags flags, int64_t generation) override;
    bool remove(Path const& path) override;
    bool removeDirectory(Path const& path) override;
    uint64_t removeAll(Path const& path) override;
    FileType type(Path const& path) override;

    static constexpr size_t DeletesInFlight = 8;

    // Listing page size; 0 leaves it to the service. Tests make pages small.
    int pageSize = 0;

private:
    // Every key below the prefix, across all pages.
    std::vector<Aws::S3::Model::Object> list(std::string const& prefix);

    std::string bucket_;
    Aws::S3::S3Client client_;
};

class Reader : public vfs::detail::FileBase, public S3ErrorHandlers {
public:
    Reader(Aws::S3::S3Client client, std::string bucketName, std::string objectName);

    int read(int64_t offset, ReadSpan span) override;
    int read(ReadRequests const& requests) override;
    // One ranged read of [offset, offset + length) into buffers side by side (list reads);
    // the bytes of the range received.
    int64_t readScattered(int64_t offset, int64_t length, vfs::detail::ScatterList const& pieces) const;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    Aws::S3::S3Client client_;
    std::string bucket_;
    std::string key_;
};

class Writer : public vfs::detail::ObjectWriter, public S3ErrorHandlers {
public:
    // Part uploads running at once per writer; appendObject waits beyond that.
    static constexpr int MaxPartsInFlight = 4;

    Writer(Aws::S3::S3Client client, std::string bucketName, std::string objectName);
    ~Writer() override;

protected:
    int64_t putObject() override;
    void appendObject() override;
    int64_t closeObject() override;

private:
    zorv::Error multipartError(Aws::S3::S3Error const& e, zorv::source_location where) const;
    void waitForRoom();

    std::string bucket_;
    Aws::S3::S3Client client_;
    std::string uploadId_;
    std::map<int, std::future<Aws::S3::Model::UploadPartOutcome>> parts_;
};

}  // namespace vfs::s3::detail
