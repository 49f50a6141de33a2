// One disk of the VMware backup job: opened through the VDDK service program, scanned, and
// copied into its image with its reads running ahead of the writes.

#include "provider/vmware/backup/job.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/volume.h"
#include "provider/jobs/phaselist.h"
#include "provider/vmware/backup/jobhelpers.h"
#include "provider/vmware/vmwaresnapshot.h"

namespace zorv {

using Image = proto::job::Backup::Image;
using namespace vmwarebackup;

namespace {

constexpr std::int64_t kChunk = std::int64_t{1} << 20;
constexpr int kOpenAttempts = 40;

char const* modeText(vddk::VMDK::Mode mode) {
    switch (mode) {
    case vddk::VMDK::FILE: return "file";
    case vddk::VMDK::NBD: return "nbd";
    case vddk::VMDK::NBDSSL: return "nbdssl";
    case vddk::VMDK::HOTADD: return "hotadd";
    case vddk::VMDK::SAN: return "san";
    default: return "unknown";
    }
}

}  // namespace

// ---- one disk ----

ex::expected<void> VMwareBackupJob::openVmdk(VMDK& disk) {
    std::string const& path = disk.vmdk.path();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        vddkClient->open(path, vddk::VMDK::OPEN_BACKUP);
        std::int64_t const size = vddkClient->capacity(path) * 512;
        if (size == disk.vmdk.capacity()) return {};
        vddkClient->close(path);
        log::impl(6, false, "VDDK size does not match VSphere", "path", path, "job_id", to_string(id()),
                  "vsphere_size", disk.vmdk.capacity(), "vddk_size", size);
        log::impl(6, false, "VDDK open failed, retrying.", "path", path, "job_id", to_string(id()));
        pause(std::chrono::seconds(5));
        phases().phaseUpdate();
        Interruptible::checkpoint();
    }
    Error error = codeError(proto::errc::VDDK_OPEN, "", proto::Error::SEV_ERROR);
    error.details().path(path);
    throw error;
}

std::string VMwareBackupJob::partTableType(VMDK& disk) {
    volume::HeadSectors head{};
    vddkClient->read(disk.vmdk.path(), 0, boost::asio::buffer(head.data(), head.size()));
    switch (volume::mbrTableType(head)) {
    case volume::MBRTableType::MBR: return "mbr";
    case volume::MBRTableType::GPT:
    case volume::MBRTableType::HYBRID: return "gpt";
    default: return "";
    }
}

void VMwareBackupJob::scanDisk(VMDK& disk, std::int64_t& total) {
    openVmdk(disk);
    Interruptible::checkpoint();
    log::impl(7, false, "VMDK opened", "path", disk.vmdk.path(), "job_id", to_string(id()));
    auto const mode = vddkClient->mode(disk.vmdk.path());
    {
        std::lock_guard lock(mutex);
        disk.image.set_transport_mode(modeText(mode));
    }
    addTransportMode(mode);
    disk.attributes["disk_size_bytes"] = std::to_string(disk.vmdk.capacity());
    if (disk.vmdk.capacity() < disk.parentSize) {
        Error error = codeError(proto::errc::VMDK_READ_ERROR, "The VMDK size is smaller than previous backups.",
                                proto::Error::SEV_ERROR);
        error.details().jobId(id()).path(disk.vmdk.path()).size(disk.vmdk.capacity()).parentSize(disk.parentSize);
        throw error;
    }
    auto const type = disk.backupType();
    if (type == Image::FULL && request.check_seed()) {
        Error error = codeError(proto::errc::INITIAL_IMAGE_ON_SEED_DRIVE_MACHINE, "", proto::Error::SEV_ERROR);
        error.details().jobId(id()).path(disk.vmdk.path());
        throw error;
    }
    if (type == Image::FULL || type == Image::DIFFERENTIAL) disk.hypervisorChangeId = "*";
    std::int32_t const snapshotId = snapshot ? snapshot->snapshotId : 0;
    disk.allocatedBytes = 0;
    for (auto const& e : disk.getExtents(snapshotId, "*")) disk.allocatedBytes += e.length;
    disk.extents = normalised(disk.getExtents(snapshotId, disk.hypervisorChangeId));
    Interruptible::checkpoint();
    std::int64_t sum = 0;
    for (auto const& e : disk.extents) {
        {
            std::lock_guard lock(mutex);
            auto& list = phaseList->phasesLocked();
            if (!list.empty())
                if (auto* scan = std::get_if<Phases::ScanExtents>(&list.back())) {
                    scan->currentOffset = e.offset;
                    scan->totalBytesFound = total;
                }
            phaseList->phaseUpdateLocked();
        }
        total += e.length;
        sum += e.length;
    }
    disk.backupBytes = sum;
    log::impl(7, false, "Total backup bytes for disk", "disk", disk.vmdk.path(), "bytes", total, "job_id",
              to_string(id()));
    Interruptible::checkpoint();
    disk.attributes["hypervisor_change_id"] = disk.vmdk.change_id();
    disk.attributes["disk_model"] = "VMWare Virtual Disk";
    disk.attributes["disk_serial"] = to_string(UUID(disk.vmdk.id()));
    disk.attributes["disk_allocated_bytes"] = std::to_string(disk.allocatedBytes);
    disk.attributes["disk_controller_id"] = std::to_string(disk.vmdk.controller_id());
    disk.attributes["disk_unit_id"] = std::to_string(disk.vmdk.unit_id());
    disk.attributes["pttype"] = partTableType(disk);
}

namespace {

// One step of a disk's copy, in the order the image's stream takes them: either `length` bytes
// read at `offset` and sent as `sent` bytes (padded with zeros to whole blocks, never past the
// disk's end), or an area the parent holds and the disk released, sent as `length` zeros.
struct CopyStep {
    bool zeros = false;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t sent = 0;
};

// Walks a disk's extents (sorted and merged) and released areas step by step. Reads are
// aligned to the block size, at most a chunk each, and never go back behind what was sent; the
// released areas lie between the ranges read (they never overlap one) and go out as zeros in
// their place, so that the stream stays in offset order. Made afresh, it gives the same steps
// again: the reader and the writer of a copy each walk their own.
class CopySteps {
public:
    CopySteps(std::vector<vddk::Extent> const& extents, std::vector<vddk::Extent> const& released,
              std::int64_t capacity, std::int64_t block)
        : m_extents(extents), m_released(released), m_capacity(capacity), m_block(block) {}

    std::optional<CopyStep> next() {
        for (;;) {
            // Zeros of the released area under way.
            if (m_zeroAt < m_zeroEnd) {
                CopyStep step{true, m_zeroAt, std::min(m_zeroEnd - m_zeroAt, kChunk), 0};
                step.sent = step.length;
                m_zeroAt += step.length;
                m_done = m_zeroAt;
                return step;
            }
            // Between ranges: the next released area below the range to read next (or, at the
            // end, below the disk's end).
            bool const between = m_rangeDue || m_ended;
            if (between && m_nextReleased < m_released.size() && m_released[m_nextReleased].offset < m_start) {
                auto const& area = m_released[m_nextReleased++];
                m_zeroAt = std::max(area.offset, m_done);
                m_zeroEnd = std::min(area.offset + area.length, m_capacity);
                continue;
            }
            if (m_remaining > 0) {
                std::int64_t const chunk = std::min(m_remaining, kChunk);
                std::int64_t const padded = (chunk + m_block - 1) / m_block * m_block;
                CopyStep step{false, m_start, chunk, std::min(padded, m_capacity - m_start)};
                m_remaining -= chunk;
                m_start += chunk;
                m_done = m_start;
                return step;
            }
            if (m_rangeDue) {
                m_rangeDue = false;
                m_remaining = m_rangeEnd - m_start;
                continue;
            }
            if (m_ended) return std::nullopt;
            if (m_nextExtent < m_extents.size()) {
                auto const& extent = m_extents[m_nextExtent++];
                std::int64_t const start = std::max(extent.offset / m_block * m_block, m_done);
                if (start < m_capacity) {
                    m_start = start;
                    m_rangeEnd = std::min((extent.offset + extent.length + m_block - 1) / m_block * m_block,
                                          m_capacity);
                    // The released areas below it go first.
                    m_rangeDue = true;
                    continue;
                }
                // An extent at or past the disk's end ends the reads.
                m_nextExtent = m_extents.size();
            }
            m_ended = true;
            m_start = m_capacity;
        }
    }

    // The largest buffer a read step needs: a chunk, padded to whole blocks.
    std::int64_t bufferBytes() const { return (kChunk + m_block - 1) / m_block * m_block; }

private:
    std::vector<vddk::Extent> const& m_extents;
    std::vector<vddk::Extent> const& m_released;
    std::int64_t const m_capacity;
    std::int64_t const m_block;
    std::size_t m_nextExtent = 0;
    std::size_t m_nextReleased = 0;
    std::int64_t m_done = 0;
    std::int64_t m_start = 0;
    std::int64_t m_rangeEnd = 0;
    std::int64_t m_remaining = 0;
    bool m_rangeDue = false;
    bool m_ended = false;
    std::int64_t m_zeroAt = 0;
    std::int64_t m_zeroEnd = 0;
};

// Reads a disk's read steps on a thread of its own, ahead of the writer, into a bounded set of
// buffers: the disk's reads and the image's writes overlap instead of taking turns on the
// job's thread. The thread is the VDDK client's only user while it runs; it stops at the end
// of the steps, at its first failure (kept for the writer, after the pieces read before it), at
// the job's cancel (it checks the job's interruption, and the cancel ends a read held in the
// service program), and when the writer lets go of it (the destructor stops and joins it).
class DiskReadAhead {
public:
    struct Piece {
        CopyStep step;
        std::unique_ptr<char[]> data;
    };

    DiskReadAhead(vddk::Client& client, std::string path, CopySteps steps, std::size_t depth)
        : m_client(client), m_path(std::move(path)), m_steps(std::move(steps)),
          m_bufferBytes(static_cast<std::size_t>(m_steps.bufferBytes())), m_unlent(depth) {
        m_thread = std::thread([this, interruptible = Interruptible::current()] { run(interruptible); });
    }
    ~DiskReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    DiskReadAhead(DiskReadAhead const&) = delete;
    DiskReadAhead& operator=(DiskReadAhead const&) = delete;

    // The next piece read, in order; throws the reader's failure once the pieces before it are
    // taken, and the job's cancel while it waits.
    Piece take() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_ready.empty()) {
                Piece piece = std::move(m_ready.front());
                m_ready.pop_front();
                lock.unlock();
                m_changed.notify_all();
                return piece;
            }
            if (m_failure) std::rethrow_exception(m_failure);
            if (m_ended) throw Error(std::errc::io_error, "The disk's reads ended early", proto::Error::SEV_ERROR);
            // Woken by the reader; the short wait only lets a cancel through while a read is held.
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            Interruptible::checkpoint();
            lock.lock();
        }
    }
    // Hands a piece's buffer back once the writer has sent it.
    void giveBack(Piece&& piece) {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(piece.data));
        }
        m_changed.notify_all();
    }

private:
    void run(std::shared_ptr<Interruptible> interruptible) {
        pthread_setname_np(pthread_self(), "VMBackRead");
        std::optional<Interruptible::Scope> scope;
        if (interruptible) scope.emplace(std::move(interruptible));
        try {
            while (auto step = m_steps.next()) {
                if (step->zeros) continue;
                std::unique_ptr<char[]> buffer;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_stop || !m_free.empty() || m_unlent > 0; });
                    if (m_stop) return;
                    if (!m_free.empty()) {
                        buffer = std::move(m_free.back());
                        m_free.pop_back();
                    } else {
                        --m_unlent;
                    }
                }
                // Made outside the lock, and only as deep as the reads get ahead.
                if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(m_bufferBytes);
                Interruptible::checkpoint();
                auto const length = static_cast<std::size_t>(step->length);
                m_client.read(m_path, step->offset, boost::asio::buffer(buffer.get(), length));
                auto const sent = static_cast<std::size_t>(step->sent);
                if (sent > length) std::fill(buffer.get() + length, buffer.get() + sent, '\0');
                {
                    std::lock_guard lock(m_mutex);
                    if (m_stop) return;
                    m_ready.push_back(Piece{*step, std::move(buffer)});
                }
                m_changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_failure = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    vddk::Client& m_client;
    std::string const m_path;
    CopySteps m_steps;
    std::size_t const m_bufferBytes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    std::deque<Piece> m_ready;
    std::vector<std::unique_ptr<char[]>> m_free;
    // Buffers not made yet: the bound of pieces read and not yet written back.
    std::size_t m_unlent;
    std::exception_ptr m_failure;
    bool m_ended = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

void VMwareBackupJob::copyDisk(VMDK& disk) {
    std::int64_t const capacity = disk.vmdk.capacity();
    std::int64_t const block = disk.blockSize > 0 ? disk.blockSize : kBlockSize;
    StreamWriter::BadBlocks const noBadBlocks;
    auto currentWriter = [this] {
        std::lock_guard lock(mutex);
        return writer.get();
    };
    CopySteps steps(disk.extents, disk.released, capacity, block);
    // Started only when there is something to read: it owns the VDDK client while it runs.
    std::optional<DiskReadAhead> reads;
    std::vector<char> zeros;
    while (auto step = steps.next()) {
        Interruptible::checkpoint();
        if (step->zeros) {
            if (zeros.empty()) zeros.assign(static_cast<std::size_t>(kChunk), '\0');
            currentWriter()->Write(static_cast<long>(step->offset),
                                   gsl::span<char const>(zeros.data(), static_cast<std::size_t>(step->sent)),
                                   disk.comparison(), noBadBlocks);
            continue;
        }
        if (!reads) reads.emplace(*vddkClient, disk.vmdk.path(), CopySteps(disk.extents, disk.released, capacity, block),
                                  kReadAhead);
        auto piece = reads->take();
        if (piece.step.offset != step->offset || piece.step.length != step->length)
            throw Error(std::errc::io_error, "The disk's reads went out of order", proto::Error::SEV_ERROR);
        Interruptible::checkpoint();
        currentWriter()->Write(static_cast<long>(step->offset),
                               gsl::span<char const>(piece.data.get(), static_cast<std::size_t>(step->sent)),
                               disk.comparison(), noBadBlocks);
        reads->giveBack(std::move(piece));
        phases().addBytesProcessed(step->length);
    }
}

}  // namespace zorv
