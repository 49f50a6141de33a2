// The Azure back end's insides: error mapping, blob names, the container file system and its
// blob reader and block-list writer.
#pragma once

#include <deque>
#include <future>
#include <string>
#include <vector>

#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "vfs/azure/azure.h"
#include "vfs/objectreader.h"
#include "vfs/objectwriter.h"
#include "was/storage.h"

namespace vfs::azure {

extern std::string const azure_virtual_directory_placeholder;

// The blob name of a path: its generic form without a leading "/".
std::string objectName(Path const& path);

// Seconds since the Unix epoch as a file time; before 1970, -1 second.
Time fileTime(std::int64_t unixSeconds);

// Rewrites the storage library's failures into the system's errors.
class AzureErrorHandler {
public:
    template <typename Operation>
    auto azsError(zorv::Details const& details, Operation&& operation, zorv::source_location where) const
        -> decltype(operation()) {
        try {
            return operation();
        } catch (::azure::storage::storage_exception const& e) {
            throw mapError(e, details, where);
        }
    }

    zorv::Error mapError(::azure::storage::storage_exception const& e, zorv::Details const& details,
                         zorv::source_location where) const;

protected:
    zorv::Details details_;
};

class AzureBlob : public vfs::detail::FileSystemBase, public AzureErrorHandler {
public:
    AzureBlob(std::string const& name, ::azure::storage::cloud_blob_client client,
              ::azure::storage::cloud_blob_container container,
              std::shared_ptr<::azure::storage::operation_context const> context);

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

    // Listing page size; 0 leaves it to the service. Tests make pages small.
    int pageSize = 0;

private:
    template <typename Visit>
    void list(std::string const& prefix, bool flat, Visit&& visit) const;

    std::string name_;
    ::azure::storage::cloud_blob_client client_;
    ::azure::storage::cloud_blob_container container_;
    std::shared_ptr<::azure::storage::operation_context const> context_;
};

class Reader : public vfs::detail::FileBase, public AzureErrorHandler {
public:
    Reader(std::string name, ::azure::storage::cloud_block_blob blob,
           std::shared_ptr<::azure::storage::operation_context const> context);

    int read(int64_t offset, ReadSpan span) override;
    int read(ReadRequests const& requests) override;
    // One ranged read of [offset, offset + length) into buffers side by side (list reads);
    // the bytes of the range received.
    int64_t readScattered(int64_t offset, int64_t length, vfs::detail::ScatterList const& pieces) const;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    ::azure::storage::cloud_block_blob blob_;
    std::shared_ptr<::azure::storage::operation_context const> context_;
    std::string name_;
    int64_t size_ = 0;
};

class Writer : public vfs::detail::ObjectWriter, public AzureErrorHandler {
public:
    Writer(std::string name, ::azure::storage::cloud_block_blob blob,
           std::shared_ptr<::azure::storage::operation_context const> context);
    ~Writer() override;

    void close() override;
    int write(int64_t offset, WriteSpan span) override;
    int write(WriteRequests const& requests) override;

    // Block uploads running at once per writer; appendObject waits beyond that.
    static constexpr size_t MaxBlocksInFlight = 4;

    // The ids staged (or being staged) and not yet committed, in order.
    std::vector<std::string> const& blockList() const { return blocks_; }

protected:
    int64_t putObject() override;
    void appendObject() override;
    int64_t closeObject() override;

private:
    ::azure::storage::cloud_block_blob blob_;
    std::shared_ptr<::azure::storage::operation_context const> context_;
    // Raises the first failure among the finished blocks, oldest first, waiting until at most
    // `keep` are running.
    void settle(size_t keep);

    std::vector<std::string> blocks_;
    std::deque<std::future<void>> running_;
};

}  // namespace vfs::azure
