/*
 * Copies each image of a recovery point into an Azure managed disk and builds a virtual machine on
 * the results. run() loads the recovery point, calls copyDisk for one image at a time, then
 * creates the network interface and the machine from the storage profile those calls filled in. In
 * copyDisk, extents flow from the storage reader through PageWriteSplitter into asynchronous page
 * writes, throttled by UploadWindow, with the VHD footer written last. Failures travel as
 * exceptions, and Rollback objects undo the Azure side as the scopes unwind.
 */
#include "provider/restore/azurerestorejob.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <pplx/pplxtasks.h>

#include "client/azure/azureclient.h"
#include "common/config/config.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "common/recoverypointlock.h"
#include "repository/recoverypointlockjournal.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/version.h"
#include "provider/jobs/phaselist.h"
#include "was/pageblob.h"

using zorv::Error;
using zorv::UUID;
namespace proto = zorv::proto;

namespace zorv::azure {

namespace {

// Fills from the last byte backwards, so 0x00010000 in 4 bytes becomes 00 01 00 00; bits of value
// above the given width are dropped.
void putBigEndian(char* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR);
}

}  // namespace

std::array<char, 512> vhdFooter(std::int64_t dataSize, UUID const& imageId,
                                google::protobuf::Timestamp const& created) {
    std::array<char, 512> f{};
    std::memcpy(f.data(), "conectix", 8);
    putBigEndian(f.data() + 8, 0x00000002, 4);
    putBigEndian(f.data() + 12, 0x00010000, 4);
    putBigEndian(f.data() + 16, 0xFFFFFFFFFFFFFFFFull, 8);
    // Seconds since 2000-01-01 00:00:00 UTC.
    putBigEndian(f.data() + 24, static_cast<std::uint32_t>(created.seconds() - 946684800), 4);
    std::memcpy(f.data() + 28, "zorj", 4);
    auto const version = Version::qyreCurrent();
    auto const creator = (static_cast<std::uint32_t>(version.major) * 64) |
                         (static_cast<std::uint32_t>(version.minor) * 16) | static_cast<std::uint32_t>(version.patch);
    putBigEndian(f.data() + 32, creator, 4);
    std::memcpy(f.data() + 36, "Wi2k", 4);
    putBigEndian(f.data() + 40, static_cast<std::uint64_t>(dataSize), 8);
    putBigEndian(f.data() + 48, static_cast<std::uint64_t>(dataSize), 8);
    // The same geometry whatever the size: cylinders 65535, 16 heads, 255 sectors per track.
    putBigEndian(f.data() + 56, 65535, 2);
    f[58] = 16;
    f[59] = static_cast<char>(255);
    putBigEndian(f.data() + 60, 2, 4);
    std::memcpy(f.data() + 68, imageId.data(), 16);
    std::uint32_t sum = 0;
    // Summed once all other fields are in place and while the checksum's own four bytes are still
    // zero. The cast matters where char is signed: the 255 stored above would otherwise count as
    // -1.
    for (char c : f) sum += static_cast<unsigned char>(c);
    putBigEndian(f.data() + 64, ~sum, 4);
    return f;
}

PageWriteSplitter::PageWriteSplitter(std::int64_t end, std::int64_t maxWrite, Emit emit)
    : m_end(end), m_maxWrite(maxWrite / 512 * 512), m_emit(std::move(emit)) {
    // A limit of 1000 has become 512 and one of 100 has become 0, which is raised to one page
    // here; with 0 the loop in add would never advance.
    if (m_maxWrite <= 0) m_maxWrite = 512;
}

// Between calls m_pending holds fewer than 512 bytes, the beginning of the page at m_start, and
// m_next is the end of the last extent accepted.
void PageWriteSplitter::add(std::int64_t offset, std::string_view data) {
    if (data.empty()) return;
    auto const length = static_cast<std::int64_t>(data.size());
    if (offset < m_next || offset + length > m_end) {
        auto error = badParameter("Extent out of order or beyond the disk");
        error.details().add("offset", static_cast<std::int64_t>(offset)).add("length", static_cast<std::int64_t>(length));
        throw error;
    }
    m_next = offset + length;
    // With 100 bytes pending from offset 512, an extent at 700 gets 88 zeros put before it in the
    // same page; one at 1024 or later has the page padded and emitted first.
    if (!m_pending.empty()) {
        // The pending bytes start a page; an extent that starts inside that page completes it.
        std::int64_t const pendingEnd = m_start + static_cast<std::int64_t>(m_pending.size());
        if (offset < m_start + 512) m_pending.append(static_cast<std::size_t>(offset - pendingEnd), '\0');
        else flushPending();
    }
    if (m_pending.empty()) {
        // An extent of 600 bytes at 1000 gives m_start 512 and 488 leading zeros; the loop then
        // emits 1024 bytes at 512 and keeps 64. The leading zeros overwrite nothing: whatever came
        // before ended at or before the start of this page.
        m_start = offset / 512 * 512;
        m_pending.assign(static_cast<std::size_t>(offset - m_start), '\0');
    }
    std::size_t used = 0;
    for (;;) {
        std::size_t const available = m_pending.size() + (data.size() - used);
        if (available < 512) break;
        auto const chunk = std::min<std::size_t>(available / 512 * 512, static_cast<std::size_t>(m_maxWrite));
        auto buffer = std::make_shared<std::string>();
        buffer->reserve(chunk);
        buffer->append(m_pending);
        std::size_t const take = chunk - m_pending.size();
        buffer->append(data.substr(used, take));
        used += take;
        m_pending.clear();
        m_emit(m_start, std::move(buffer));
        m_start += static_cast<std::int64_t>(chunk);
    }
    m_pending.append(data.substr(used));
}

void PageWriteSplitter::flushPending() {
    if (m_pending.empty()) return;
    m_pending.resize(512, '\0');
    auto buffer = std::make_shared<std::string>(std::move(m_pending));
    // A moved-from string has no specified content, and add relies on m_pending being empty after
    // a flush.
    m_pending.clear();
    m_emit(m_start, std::move(buffer));
    m_start += 512;
}

// Has to follow the last add, as nothing else writes the tail; a second call finds nothing pending
// and emits nothing.
void PageWriteSplitter::finish() { flushPending(); }

}  // namespace zorv::azure

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

std::int64_t roundUp(std::int64_t value, std::int64_t unit) { return (value + unit - 1) / unit * unit; }

// An undo action that runs when its scope is left without a commit. A failing undo is logged
// and dropped, so that the next one still runs. Undo actions talk to Azure after the job may
// have been cancelled: they run under a cancellation of their own, or the client's cancel
// checks would stop the clean-up itself.
class Rollback {
public:
    Rollback(std::string what, std::function<void()> undo) : m_what(std::move(what)), m_undo(std::move(undo)) {}
    ~Rollback() {
        if (m_committed || !m_undo) return;
        auto const saved = zorv::Interruptible::current();
        zorv::Interruptible::set(std::make_shared<zorv::Interruptible>());
        // An exception that left a destructor would end the process, often in the middle of
        // unwinding from another one.
        try {
            m_undo();
        } catch (...) {
            zorv::lippincott("Rollback failed: " + m_what);
        }
        // The job's own cancellation comes back even after a failed undo, or the next checkpoint
        // in run() would miss a cancel.
        if (saved) zorv::Interruptible::set(saved);
        else zorv::Interruptible::unset();
    }
    Rollback(Rollback const&) = delete;
    Rollback& operator=(Rollback const&) = delete;
    void commit() { m_committed = true; }

private:
    std::string m_what;
    std::function<void()> m_undo;
    bool m_committed = false;
};

// A text member of an Azure answer, or a failure that names the member and never the answer
// (which may hold a signature).
std::string textMember(nlohmann::json const& document, nlohmann::json::json_pointer const& pointer,
                       std::string const& what) {
    if (document.is_object() && document.contains(pointer) && document.at(pointer).is_string())
        return document.at(pointer).get<std::string>();
    throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Azure answer without " + what,
                proto::Error::SEV_ERROR);
}

// The page writes of one disk in flight: bounded by a byte window, the first failure kept.
struct UploadWindow {
    // Guards inFlight and failure; limit is set once, before the first write. The page writes
    // share ownership of the window, since a completion may still be releasing the mutex when
    // copyDisk has already seen inFlight reach 0.
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t inFlight = 0;
    std::int64_t limit = 0;
    std::optional<Error> failure;
};

}  // namespace

AzureRestoreJob::AzureRestoreJob(proto::restore::StartRequest const& request,
                                 proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_request(request) {
    // The token lives on only in zeroing memory; the copy of the request loses it.
    auto* token = m_request.mutable_azure()->mutable_token();
    m_token.assign(token->begin(), token->end());
    // Overwritten before clear(), which only resets the length and would leave the characters in
    // the buffer.
    std::fill(token->begin(), token->end(), '\0');
    token->clear();
}

// Defined here because the header only forward-declares the Azure client, and unique_ptr needs the
// complete type to delete it.
AzureRestoreJob::~AzureRestoreJob() = default;

std::string AzureRestoreJob::diskName(int number) const {
    return m_request.azure().name() + "-disk" + std::to_string(number) + "-job-" + zorv::to_string(id());
}

std::int64_t AzureRestoreJob::recoveryPointSize() const {
    std::int64_t total = 0;
    for (auto const& image : m_recoveryPoint.images()) total += image.size();
    return total;
}

zorv::ex::expected<void> AzureRestoreJob::run() {
    zorv::Interruptible::checkpoint();
    m_storage = std::make_shared<StorageCombo>(m_request.storage_node());
    m_storage->setDiagnostic([this](Error const& error) { addAsWarning(error); });
    zorv::Interruptible::checkpoint();

    zorv::log::impl(6, false, "Getting recovery point information from repository", "job_id", id());
    UUID const pointId(m_request.recovery_point_id());
    RecoveryPointLock lock(m_storage, pointId, id(),
                           std::make_unique<RecoveryPointLockJournal>(m_request.storage_node()));
    auto point = m_storage->StartRestore(pointId);
    if (!point) throw Error(point.error());
    m_recoveryPoint = std::move(*point);
    zorv::Interruptible::checkpoint();

    // The total must match what copyDisk reports: each finished disk counts exactly its image
    // size, without padding or footer.
    phases().newCopyPhase(recoveryPointSize());
    auto const& target = m_request.azure();
    m_azure = std::make_unique<zorv::azure::Client>(m_token, UUID(target.subscription_id()), target.resource_group(),
                                                    target.location(), zorv::azure::resourceManagerUrl());
    for (auto const& image : m_recoveryPoint.images()) {
        zorv::Interruptible::checkpoint();
        copyDisk(image);
    }
    zorv::Interruptible::checkpoint();

    phases().newPhase(zorv::Phases::CreateVM{});
    zorv::Interruptible::checkpoint();
    std::string const jobId = zorv::to_string(id());
    auto nic = m_azure->createNIC(target.nic_name(), target.vnet_name(), json{{"job_id", jobId}});
    Rollback nicScope("delete network interface", [this, name = target.nic_name()] { m_azure->deleteNIC(name); });
    zorv::Interruptible::checkpoint();
    auto const nicId = textMember(nic, json::json_pointer("/id"), "the network interface's id");
    m_azure->createVM(target.name(), target.vm_size(), nicId, m_storageProfile,
                      json{{"job_id", jobId}, {"recovery_point_id", zorv::to_string(UUID(m_recoveryPoint.id()))}});
    // From here the machine uses the interface; a failure of startVM below leaves both in place.
    nicScope.commit();
    zorv::Interruptible::checkpoint();

    phases().newPhase(zorv::Phases::Cleanup{});
    if (m_request.power_on()) m_azure->startVM(target.name());
    return {};
}

void AzureRestoreJob::copyDisk(proto::storage::Image const& image) {
    // The window and the cancellation source come first so that they are destroyed last: drain,
    // further down, holds a reference to cancel and uses both on the way out.
    auto window = std::make_shared<UploadWindow>();
    pplx::cancellation_token_source cancel;

    int const number = ++m_diskCounter;
    std::string const name = diskName(number);
    UUID const imageId(image.id());
    std::int64_t const size = image.size();
    // Azure takes VHDs whose size is a whole number of MiB. An image of 1 MiB and 1 byte gets 2
    // MiB of data, and a disk of 2 MiB plus the 512-byte footer.
    std::int64_t const dataSize = roundUp(size, MiB);
    std::string const jobId = zorv::to_string(id());

    auto created =
        m_azure->createDisk(name, dataSize + 512, json{{"job_id", jobId}, {"image_id", zorv::to_string(imageId)}});
    Rollback diskScope("delete disk " + name, [this, name] { m_azure->deleteDisk(name); });
    auto const sku = textMember(created, json::json_pointer("/sku/name"), "the disk's sku name");
    auto const diskId = textMember(created, json::json_pointer("/id"), "the disk's id");

    json entry = {{"caching", "ReadWrite"},
                  {"createOption", "Attach"},
                  {"diskSizeGB", roundUp(dataSize, GiB) / GiB},
                  {"name", name},
                  {"managedDisk", {{"storageAccountType", sku}, {"id", diskId}}}};
    // The first image of the recovery point is taken as the system disk; the second gets logical
    // unit 0, the third 1.
    if (number == 1) {
        entry["osType"] = m_request.azure().os_type();
        m_storageProfile["osDisk"] = std::move(entry);
    } else {
        // Resource Manager takes data disks under "dataDisks", each with its logical unit.
        entry["lun"] = number - 2;
        m_storageProfile["dataDisks"].push_back(std::move(entry));
    }

    auto* config = zorv::StartupConfig::instance();
    auto const hours = config->valueFromConfigKnobKey<long>(config->azureOpts, "disk_access_timeout_hours", 24,
                                                            "disk access timeout");
    // Opened before the grant: a grant that fails or is cancelled half-way may still have been
    // given, and write access must never outlive the copy.
    Rollback accessScope("revoke write access to " + name, [this, name] { m_azure->revokeAccess(name); });
    std::optional<azure::storage::cloud_page_blob> blob;
    {
        auto granted = m_azure->grantAccess(name, hours * 3600, "Write");
        zorv::secure_string url;
        if (granted.is_object() && granted.contains("accessSAS") && granted["accessSAS"].is_string()) {
            auto& text = granted["accessSAS"].get_ref<std::string&>();
            url.assign(text.begin(), text.end());
            // The URL carries its own write permission, so the copy inside the JSON answer is
            // wiped as soon as it has been taken over.
            std::fill(text.begin(), text.end(), '\0');
        } else {
            throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), "Azure answer without the disk's write URL",
                        proto::Error::SEV_ERROR);
        }
        try {
            blob.emplace(azure::storage::storage_uri(url));
        } catch (std::invalid_argument const& e) {
            throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER), e.what(), proto::Error::SEV_ERROR);
        }
    }

    // Left first: the writes still in flight are cancelled and waited for before the access
    // is revoked and the disk deleted, so no write of this disk outlives its copy.
    struct Drain {
        std::shared_ptr<UploadWindow> window;
        pplx::cancellation_token_source& cancel;
        ~Drain() {
            // After a successful copy nothing is in flight and this passes straight through; on an
            // error the cancel shortens the wait. Without the wait, a completion could call back
            // into a job already gone.
            cancel.cancel();
            std::unique_lock lock(window->mutex);
            window->changed.wait(lock, [this] { return window->inFlight == 0; });
        }
    } drain{window, cancel};

    window->limit = config->valueFromConfigKnobKey<long>(config->azureOpts, "restore_upload_buffer_mb", 64,
                                                         "restore upload buffer size") *
                    MiB;
    auto const context = zorv::azure::opContext();

    // Progress counts image bytes, not the padding that completes a page.
    std::int64_t counted = 0;
    // counted is captured by value, so the running total lives in the lambda. For an image of 1000
    // bytes, written as two pages, the calls add 512 and then 488.
    auto countProgress = [this, size, counted](std::int64_t bytes) mutable {
        auto const add = std::min(bytes, size - counted);
        if (add <= 0) return;
        counted += add;
        phases().addBytesProcessed(add);
    };
    // One shared instance, since each copy of the function would keep a total of its own; the
    // mutex below is needed as completions can run on several threads at once.
    auto progress = std::make_shared<std::function<void(std::int64_t)>>(countProgress);
    auto progressMutex = std::make_shared<std::mutex>();

    auto submit = [&](std::int64_t offset, std::shared_ptr<std::string const> data) {
        auto const length = static_cast<std::int64_t>(data->size());
        {
            std::unique_lock lock(window->mutex);
            // Admitted when nothing is in flight or when it fits, so a small window or a large
            // write never waits for ever.
            window->changed.wait(lock, [&] {
                // With a limit of 64 MiB and 60 MiB in flight a 4 MiB write goes ahead, with 62
                // MiB it waits. A failure ends the wait too, so the reading thread stops instead
                // of queueing more.
                return window->failure || window->inFlight == 0 || window->inFlight + length <= window->limit;
            });
            if (window->failure) throw Error(*window->failure);
            window->inFlight += length;
        }
        auto token = cancel.get_token();
        pplx::task<void> upload;
        try {
            upload = blob->upload_pages_async(std::move(data), offset, std::string(), {}, {}, context, token);
        } catch (...) {
            std::lock_guard lock(window->mutex);
            // No completion will follow a write that failed to start; without giving its bytes
            // back, drain would wait for ever.
            window->inFlight -= length;
            window->changed.notify_all();
            throw;
        }
        // Taking the task rather than its result makes the continuation run after failure and
        // cancellation as well, which the accounting depends on. Nothing observes the
        // continuation's own task, so exceptions are caught inside it.
        upload.then([window, length, token, progress, progressMutex](pplx::task<void> done) {
            std::optional<Error> failure;
            try {
                done.get();
                // Reported before the bytes leave inFlight: until then drain keeps copyDisk, and
                // with it the job, from going away.
                if (!token.is_canceled()) {
                    std::lock_guard lock(*progressMutex);
                    (*progress)(length);
                }
            } catch (pplx::task_canceled const&) {
            } catch (...) {
                failure = zorv::lippincott(zorv::NoLog{}, "Page write failed");
            }
            std::lock_guard lock(window->mutex);
            if (failure && !window->failure) window->failure = std::move(failure);
            window->inFlight -= length;
            window->changed.notify_all();
        });
    };

    zorv::azure::PageWriteSplitter splitter(dataSize, azure::storage::cloud_page_blob::max_page_range, submit);
    auto reader = m_storage->reader(imageId, 0, size, 0);
    auto read = reader->readAll([&](proto::storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        zorv::Interruptible::checkpoint();
        if (!extent.bad_blocks().empty()) {
            Error warning(proto::make_error_code(proto::errc::DATA_CORRUPTION), "", proto::Error::SEV_WARNING);
            warning.details()
                .imageId(imageId)
                .jobId(id())
                .add("offset", static_cast<std::int64_t>(extent.offset()))
                .add("length", static_cast<std::int64_t>(extent.data().size()));
            addAsWarning(warning);
        }
        splitter.add(extent.offset(), extent.data());
        return {};
    });
    if (!read) {
        // A cancel that stopped the reading ends the job as cancelled, not failed.
        zorv::Interruptible::checkpoint();
        throw Error(read.error());
    }
    splitter.finish();

    {
        std::unique_lock lock(window->mutex);
        window->changed.wait(lock, [&] { return window->inFlight == 0; });
        // The last writes have no later submit to report their failure, so it is checked once more
        // here.
        if (window->failure) throw Error(*window->failure);
    }

    // Written only once all page writes are done; dataSize is a whole number of MiB, so the footer
    // fills exactly one page right behind the data.
    auto const footer = zorv::azure::vhdFooter(dataSize, imageId, m_recoveryPoint.create_time());
    auto footerData = std::make_shared<std::string const>(footer.data(), footer.size());
    try {
        blob->upload_pages_async(footerData, dataSize, std::string(), {}, {}, context).get();
    } catch (std::exception const& e) {
        throw Error(proto::make_error_code(proto::errc::UNABLE_TO_WRITE_TO_DISK_DEVICE), e.what(),
                    proto::Error::SEV_ERROR);
    }
    // accessScope is never committed: the write access is revoked after a successful copy as well.
    diskScope.commit();
    // The ranges the reader skipped hold zeros on the fresh disk already: they count as done.
    {
        // Adds what is left: with 6 MiB of a 10 MiB image counted so far, asking for 10 adds 4.
        std::lock_guard lock(*progressMutex);
        (*progress)(size);
    }
}

// Takes the id from the request, as m_recoveryPoint is empty until run() has loaded it.
void AzureRestoreJob::addDetailLocked(proto::job::Job& message) const {
    auto* restore = message.mutable_restore();
    *restore->mutable_recovery_point_id() = m_request.recovery_point_id();
    phaseList->updateDetailLocked(*restore);
}
