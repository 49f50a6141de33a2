#pragma once

// Restores one recovery point into Azure: every image becomes a managed disk holding a fixed
// VHD (its page blob written through the disk's write URL), then a network interface and a
// virtual machine over those disks are created, and the machine is started when asked.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>
#include <nlohmann/json.hpp>

#include "job.pb.h"
#include "os/errors/expected.h"
#include "os/uuid.h"
#include "os/zallocator.h"
#include "provider/jobs/job.h"
#include "repository.pb.h"
#include "restore.pb.h"
#include "storage.pb.h"

class StorageCombo;

namespace zorv::azure {
class Client;

// The 512-byte footer of a fixed VHD of dataSize bytes (a multiple of 512) for an image.
std::array<char, 512> vhdFooter(std::int64_t dataSize, UUID const& imageId,
                                google::protobuf::Timestamp const& created);

// Cuts a run of extents, delivered in order, into page writes: each starts on a 512-byte
// page, covers whole pages and carries at most maxWrite bytes. A page that an extent fills
// only partly is completed from the next extent when that one starts inside it, else with
// zeros (what a fresh page blob holds anyway). Each byte is copied once, into the buffer of
// the write that carries it.
class PageWriteSplitter {
public:
    using Emit = std::function<void(std::int64_t offset, std::shared_ptr<std::string const> data)>;

    // end: no write reaches beyond it (a multiple of 512).
    PageWriteSplitter(std::int64_t end, std::int64_t maxWrite, Emit emit);
    // Throws BAD_PARAMETER for an extent that starts before the end of the previous one or
    // reaches beyond end.
    void add(std::int64_t offset, std::string_view data);
    // Writes the last partial page.
    void finish();

private:
    void flushPending();

    std::int64_t m_end;
    std::int64_t m_maxWrite;
    Emit m_emit;
    std::int64_t m_start = 0;
    std::string m_pending;
    std::int64_t m_next = 0;
};
}  // namespace zorv::azure

class AzureRestoreJob : public zorv::Job {
public:
    using json = nlohmann::json;

    AzureRestoreJob(zorv::proto::restore::StartRequest const& request,
                    zorv::proto::job::UpdateConfig const& updateConfig);
    ~AzureRestoreJob() override;

    zorv::ex::expected<void> run() override;
    void addDetailLocked(zorv::proto::job::Job& message) const override;

    // The plain sum of the point's image sizes.
    std::int64_t recoveryPointSize() const;
    void copyDisk(zorv::proto::storage::Image const& image);

    // The storage profile built so far (for the virtual machine).
    json const& storageProfile() const noexcept { return m_storageProfile; }

private:
    std::string diskName(int number) const;

    zorv::proto::restore::StartRequest m_request;
    // The request's bearer token, taken out of the copy above.
    zorv::secure_string m_token;
    zorv::proto::repository::RecoveryPoint m_recoveryPoint;
    std::int32_t m_diskCounter = 0;
    json m_storageProfile;
    std::unique_ptr<zorv::azure::Client> m_azure;
    std::shared_ptr<StorageCombo> m_storage;
};
