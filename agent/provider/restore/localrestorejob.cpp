// The local restore: images of a recovery point written raw onto this machine's whole disks.

#include "provider/restore/localrestorejob.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/crc.hpp>

#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "common/recoverypointlock.h"
#include "repository/recoverypointlockjournal.h"
#include "os/errors/error.h"
#include "os/heap.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/volume.h"
#include "provider/jobs/phaselist.h"

namespace zorv {

namespace {

namespace fs = std::filesystem;

constexpr auto kError = proto::Error::SEV_ERROR;

Error jobError(proto::errc code, std::string const& message, UUID const& jobId,
               source_location where = source_location::current()) {
    Error e(proto::make_error_code(code), message, kError, where);
    e.details().jobId(jobId);
    return e;
}

Error writeError(int err, std::string const& message, UUID const& jobId, std::string const& path,
                 source_location where = source_location::current()) {
    Error e(proto::errors::UNABLE_TO_WRITE_TO_DISK_DEVICE, err, std::system_category(), message,
            kError, where);
    e.details().jobId(jobId).path(path);
    return e;
}

// ---- what the machine says about a block device

std::optional<dev_t> deviceNumber(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

fs::path sysfsOf(dev_t dev) {
    return LocalRestoreJob::sysfsRoot() / "dev" / "block" /
           (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
}

std::optional<dev_t> readDev(fs::path const& file) {
    std::ifstream in(file);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

bool isPartition(dev_t dev) { return fs::exists(sysfsOf(dev) / "partition"); }

bool hasHolders(fs::path const& sysDir) {
    std::error_code ec;
    fs::directory_iterator it(sysDir / "holders", ec);
    return !ec && it != fs::directory_iterator();
}

// The device numbers of the disk and of each of its partitions, with their sysfs folders;
// empty when the kernel does not describe the disk (gone since lsblk listed it).
std::vector<std::pair<dev_t, fs::path>> diskAndPartitions(dev_t disk) {
    std::error_code ec;
    auto dir = fs::canonical(sysfsOf(disk), ec);
    if (ec) return {};
    std::vector<std::pair<dev_t, fs::path>> found{{disk, dir}};
    for (auto const& entry : fs::directory_iterator(found.front().second, ec)) {
        if (!fs::exists(entry.path() / "partition")) continue;
        if (auto dev = readDev(entry.path() / "dev")) found.emplace_back(*dev, entry.path());
    }
    return found;
}

// Every block device that is mounted or in use as swap.
std::set<dev_t> devicesInUse() {
    std::set<dev_t> used;
    if (FILE* table = ::setmntent("/proc/mounts", "r")) {
        struct mntent entry {};
        char line[8192];
        while (::getmntent_r(table, &entry, line, sizeof line))
            if (auto dev = deviceNumber(entry.mnt_fsname)) used.insert(*dev);
        ::endmntent(table);
    }
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);   // the heading
    while (std::getline(swaps, line)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name)
            if (auto dev = deviceNumber(name)) used.insert(*dev);
    }
    return used;
}

// The whole disk under the root file system, when it is on one: the device itself, or the
// parent of its partition.
std::optional<dev_t> rootDisk() {
    struct stat st {};
    if (::stat("/", &st) != 0) return std::nullopt;
    std::error_code ec;
    auto dir = fs::canonical(sysfsOf(st.st_dev), ec);
    if (ec) return std::nullopt;
    if (fs::exists(dir / "partition")) dir = dir.parent_path();
    return readDev(dir / "dev");
}

// What libblkid finds on the device: a partition table or any signature (file system, LVM,
// RAID member, swap); empty when nothing.
std::string blkidFinding(std::string const& path, UUID const& jobId) {
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe) {
        Error e = lastError("Unable to probe the disk device", kError);
        e.details().jobId(jobId).path(path);
        throw e;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    int rc = blkid_do_safeprobe(probe);
    std::string finding;
    if (rc == 0) {
        char const* value = nullptr;
        if (blkid_probe_lookup_value(probe, "PTTYPE", &value, nullptr) == 0)
            finding = std::string("partition table ") + value;
        else if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0)
            finding = std::string("signature ") + value;
        else
            finding = "signature";
    } else if (rc == -2) {
        finding = "ambivalent signatures";
    }
    blkid_free_probe(probe);
    if (rc == -1) {
        Error e(std::errc::io_error, "Unable to probe the disk device", kError);
        e.details().jobId(jobId).path(path);
        throw e;
    }
    return finding;
}

// ---- the GPT's backup copy

std::uint32_t le32(unsigned char const* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(unsigned char const* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

std::uint32_t crc32(unsigned char const* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

struct GptHeader {
    std::uint64_t self = 0, alternate = 0, entriesAt = 0;
    std::uint32_t entries = 0, entrySize = 0, entriesCrc = 0;
    std::string diskGuid;
};

bool readAt(int fd, std::vector<unsigned char>& out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The header at `lba` when its signature, size and checksum hold.
std::optional<GptHeader> gptHeader(int fd, std::uint64_t lba, std::uint32_t sector) {
    std::vector<unsigned char> raw(sector);
    if (!readAt(fd, raw, lba * sector) || std::memcmp(raw.data(), "EFI PART", 8) != 0) return std::nullopt;
    std::uint32_t const size = le32(raw.data() + 12);
    if (size < 92 || size > sector) return std::nullopt;
    std::uint32_t const stored = le32(raw.data() + 16);
    std::memset(raw.data() + 16, 0, 4);
    if (crc32(raw.data(), size) != stored) return std::nullopt;
    GptHeader h;
    h.self = le64(raw.data() + 24);
    h.alternate = le64(raw.data() + 32);
    h.diskGuid.assign(reinterpret_cast<char const*>(raw.data() + 56), 16);
    h.entriesAt = le64(raw.data() + 72);
    h.entries = le32(raw.data() + 80);
    h.entrySize = le32(raw.data() + 84);
    h.entriesCrc = le32(raw.data() + 88);
    if (h.self != lba) return std::nullopt;
    return h;
}

// Whether the disk's backup GPT (header and partition entries) is intact in the disk's last
// sectors, where it belongs: then there is nothing to move.
bool gptBackupInPlace(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    volume::AutoHandle handle(fd);
    int sector = 0;
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) != 0 || sector < 512 || sector > 65536 ||
        ::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes < 3 * static_cast<std::uint64_t>(sector))
        return false;
    auto const unit = static_cast<std::uint32_t>(sector);
    std::uint64_t const last = bytes / unit - 1;
    auto primary = gptHeader(fd, 1, unit);
    if (!primary || primary->alternate != last) return false;
    auto backup = gptHeader(fd, last, unit);
    if (!backup || backup->alternate != 1 || backup->diskGuid != primary->diskGuid ||
        backup->entries != primary->entries || backup->entrySize != primary->entrySize ||
        backup->entriesCrc != primary->entriesCrc)
        return false;
    std::uint64_t const arrayBytes = std::uint64_t(backup->entries) * backup->entrySize;
    if (backup->entrySize < 128 || arrayBytes == 0 || arrayBytes > (std::uint64_t{4} << 20)) return false;
    std::uint64_t const arraySectors = (arrayBytes + unit - 1) / unit;
    if (backup->entriesAt <= 1 || backup->entriesAt + arraySectors > last) return false;
    std::vector<unsigned char> array(arrayBytes);
    return readAt(fd, array, backup->entriesAt * unit) && crc32(array.data(), array.size()) == backup->entriesCrc;
}

// ---- a descriptor closed without a flush: the job's writers reopen the claimed device, and
// only the claim's descriptor flushes it, once, at the end.

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const noexcept { return m_fd; }
    bool isValid() const noexcept { return m_fd >= 0; }
    void reset() noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// ---- a loop device's backing file, written back behind the copy

// A loop device over a file (without its direct I/O) puts what it is given in that file's page
// cache; the device's flush at the end would then write the whole image out only after the
// copy. Flushing the file while the writers go on has the disk below take the image during the
// copy, and keeps the machine's dirty pages few. The file is flushed directly: a flush of the
// device would hold its queue, and with it the writers, until the file is written.
class BackingFlush {
public:
    // Flushes once this much more has been written since the last flush began.
    static constexpr std::int64_t kBehind = std::int64_t{256} << 20;

    // Nothing when the device is no loop device over a file, or one that writes around the
    // file's page cache already.
    static std::unique_ptr<BackingFlush> of(int deviceFd, dev_t device) {
        struct loop_info64 info {};
        if (::ioctl(deviceFd, LOOP_GET_STATUS64, &info) != 0) return nullptr;
        auto const sys = sysfsOf(device) / "loop";
        {
            std::ifstream dio(sys / "dio");
            int direct = 0;
            if (dio >> direct && direct != 0) return nullptr;
        }
        std::string file;
        {
            std::ifstream backing(sys / "backing_file");
            if (!std::getline(backing, file) || file.empty()) return nullptr;
        }
        Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        // The file that name finds now must be the one the device holds (a deleted or renamed
        // file leaves another, or none, under the name).
        if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_dev) != info.lo_device ||
            static_cast<std::uint64_t>(st.st_ino) != info.lo_inode)
            return nullptr;
        return std::unique_ptr<BackingFlush>(new BackingFlush(std::move(fd), std::move(file)));
    }

    ~BackingFlush() { (void)stop(); }
    BackingFlush(BackingFlush const&) = delete;
    BackingFlush& operator=(BackingFlush const&) = delete;

    std::string const& file() const { return m_file; }

    // Bytes the writers have put on the device; from any writer.
    void written(std::int64_t bytes) {
        std::lock_guard lock(m_mutex);
        m_written += bytes;
        if (m_written - m_flushedFrom >= kBehind) m_wake.notify_all();
    }

    // Waits for a flush under way and ends the thread; the errno of the first flush that
    // failed, 0 when none did.
    int stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return m_error;
    }

    // The errno of a flush that failed, 0 while none has.
    int failed() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    BackingFlush(Descriptor fd, std::string file) : m_fd(std::move(fd)), m_file(std::move(file)) {
        m_thread = std::thread([this] { loop(); });
    }

    void loop() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_stop || m_written - m_flushedFrom >= kBehind; });
            if (m_stop) return;
            m_flushedFrom = m_written;
            lock.unlock();
            int err = ::fdatasync(m_fd.get()) == 0 ? 0 : errno;
            lock.lock();
            if (err != 0 && err != EINTR) {
                m_error = err;
                return;
            }
        }
    }

    Descriptor const m_fd;
    std::string const m_file;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::int64_t m_written = 0;
    std::int64_t m_flushedFrom = 0;
    int m_error = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- the writer of one disk: extents are gathered into large aligned chunks that a thread
// of its own writes while the reader fetches the next ones.

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kChunksInFlight = 3;
// An image is read as this many ranges at once, each on a stream and a writer of its own: the
// node decodes the streams in parallel.
constexpr std::int64_t kSegmentAlign = 4 << 20;
constexpr std::int64_t kDirectAlign = 4096;
// What each segment's connection takes off the socket ahead of its writer: a few of the
// server's 1 MiB messages, plenty on loopback and a LAN, and bounded whatever the image's size.
constexpr int kReceiveWindow = 8 << 20;
// The unit in which the writers look for zeros in the data.
constexpr std::int64_t kZeroBlock = 64 << 10;

// Page-aligned for O_DIRECT, and kept out of malloc's way (see heap::mapBuffer).
using Buffer = heap::MappedBuffer;

class DiskWriter {
public:
    using Progress = std::function<void(std::int64_t)>;

    // Writes [start, end) of the disk: aligned chunks through directFd (-1: none), the rest
    // through bufferedFd. zeroing is shared by every writer of the disk.
    DiskWriter(int directFd, int bufferedFd, std::string path, UUID jobId, std::int64_t start,
               std::int64_t end, std::mutex& zeroing, Progress progress)
        : m_directFd(directFd), m_fd(bufferedFd), m_zeroing(zeroing),
          m_align(std::clamp<std::int64_t>(LocalRestoreJob::directWriteAlignment(), 512, kDirectAlign)),
          m_path(std::move(path)), m_jobId(jobId),
          m_start(start), m_size(end), m_progress(std::move(progress)), m_cursor(start) {
        m_thread = std::thread([this] { loop(); });
    }
    ~DiskWriter() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    DiskWriter(DiskWriter const&) = delete;
    DiskWriter& operator=(DiskWriter const&) = delete;

    ex::expected<void> write(std::int64_t offset, std::string_view data) {
        if (auto failed = failure()) return *failed;
        if (offset < m_start || offset + static_cast<std::int64_t>(data.size()) > m_size) {
            Error e = jobError(proto::errors::UNABLE_TO_WRITE_TO_DISK_DEVICE,
                               "Extent outside the image", m_jobId);
            e.details().path(m_path).offset(offset).length(static_cast<std::int64_t>(data.size()));
            return e;
        }
        if (offset > m_cursor) {
            flushChunk();
            push({Item::Zero, m_cursor, offset - m_cursor, {}});
        }
        std::size_t done = 0;
        while (done < data.size()) {
            std::int64_t at = offset + static_cast<std::int64_t>(done);
            if (!m_chunk || at != m_chunkOffset + static_cast<std::int64_t>(m_used) ||
                m_used == kChunk) {
                flushChunk();
                m_chunk = takeBuffer();
                m_chunkOffset = at;
            }
            std::size_t n = std::min(data.size() - done, kChunk - m_used);
            std::memcpy(m_chunk.get() + m_used, data.data() + done, n);
            m_used += n;
            done += n;
        }
        m_cursor = std::max(m_cursor, offset + static_cast<std::int64_t>(data.size()));
        if (auto failed = failure()) return *failed;
        return {};
    }

    // Zeroes what no extent covered up to the image's end and waits for every write.
    ex::expected<void> finish() {
        flushChunk();
        if (m_cursor < m_size) push({Item::Zero, m_cursor, m_size - m_cursor, {}});
        m_cursor = m_size;
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return (m_queue.empty() && !m_busy) || m_error; });
        if (m_error) return *m_error;
        return {};
    }

private:
    struct Item {
        enum Kind { Data, Zero } kind;
        std::int64_t offset;
        std::int64_t length;
        Buffer buffer;
    };

    std::optional<Error> failure() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    Buffer takeBuffer() {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            Buffer b = std::move(m_free.back());
            m_free.pop_back();
            return b;
        }
        return heap::mapBuffer(kChunk);
    }

    void flushChunk() {
        if (!m_chunk) return;
        if (m_used == 0) {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(m_chunk));
            return;
        }
        push({Item::Data, m_chunkOffset, static_cast<std::int64_t>(m_used), std::move(m_chunk)});
        m_used = 0;
    }

    // Waits while the writer is kChunksInFlight chunks behind: that bounds the memory used.
    void push(Item item) {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_queue.size() < kChunksInFlight || m_error; });
        if (m_error) {
            if (item.buffer) m_free.push_back(std::move(item.buffer));
            return;
        }
        m_queue.push_back(std::move(item));
        m_wake.notify_all();
    }

    void loop() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;   // stopping with nothing left
            if (m_stop && m_error) return;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            std::optional<Error> failed;
            if (!m_error) {
                int err = item.kind == Item::Data
                              ? writeData(item.buffer.get(), item.length, item.offset)
                              : zero(item.offset, item.length);
                if (err) {
                    // Where: the range that did not reach the disk.
                    failed = writeError(err, "Unable to write to the disk device.", m_jobId, m_path);
                    failed->details().offset(item.offset).length(item.length);
                }
                else if (m_progress)
                    m_progress(item.length);
            }
            lock.lock();
            m_busy = false;
            if (failed && !m_error) m_error = std::move(failed);
            if (item.buffer) m_free.push_back(std::move(item.buffer));
            m_wake.notify_all();
            if (m_stop && m_queue.empty()) return;
        }
    }

    // Runs of zero blocks inside the data are zeroed by the device instead of written: a device
    // that zeroes by itself (a thin or loop device, a drive with a write-zeroes command) then
    // takes none of their bytes. Only whole aligned blocks count, so that the data between stay
    // aligned for the direct writes; a shorter stretch of zeros is written as data.
    int writeData(char const* data, std::int64_t length, std::int64_t offset) {
        if (offset % kZeroBlock != 0) return writeAll(data, length, offset);
        std::int64_t done = 0;     // written or zeroed up to here
        std::int64_t at = 0;
        while (at + kZeroBlock <= length) {
            if (!allZero(data + at, kZeroBlock)) {
                at += kZeroBlock;
                continue;
            }
            std::int64_t end = at + kZeroBlock;
            while (end + kZeroBlock <= length && allZero(data + end, kZeroBlock)) end += kZeroBlock;
            if (int err = writeAll(data + done, at - done, offset + done)) return err;
            if (int err = zero(offset + at, end - at)) return err;
            done = at = end;
        }
        return writeAll(data + done, length - done, offset + done);
    }

    static bool allZero(char const* data, std::int64_t length) {
        // The first bytes decide at once for most data; the rest compare with what is checked.
        static constexpr std::int64_t kHead = 64;
        for (std::int64_t i = 0; i < kHead; ++i)
            if (data[i] != 0) return false;
        return std::memcmp(data, data + kHead, static_cast<std::size_t>(length - kHead)) == 0;
    }

    // Aligned chunks go around the page cache, so that the final flush has little left to do.
    int writeAll(char const* data, std::int64_t length, std::int64_t offset) {
        bool const aligned = offset % m_align == 0 && reinterpret_cast<std::uintptr_t>(data) % m_align == 0;
        if (aligned && length % m_align != 0 && length > m_align) {
            // The image's ragged end: all but its last sectors still go around the page cache.
            std::int64_t const head = length / m_align * m_align;
            if (int err = writeAll(data, head, offset)) return err;
            return writeAll(data + head, length - head, offset + head);
        }
        int fd = aligned && length % m_align == 0 && m_directFd >= 0 ? m_directFd : m_fd;
        std::int64_t done = 0;
        while (done < length) {
            ssize_t n = ::pwrite(fd, data + done, static_cast<std::size_t>(length - done),
                                 offset + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EINVAL && fd == m_directFd) {   // the device wants another alignment
                    m_directFd = -1;
                    fd = m_fd;
                    continue;
                }
                return errno;
            }
            if (n == 0) return EIO;
            done += n;
        }
        return 0;
    }

    // The device zeroes the sector-aligned middle itself; the ragged edges are written.
    int zero(std::int64_t offset, std::int64_t length) {
        std::int64_t end = offset + length;
        std::int64_t first = std::min(end, (offset + 511) / 512 * 512);
        std::int64_t last = std::max(first, end / 512 * 512);
        if (int err = writeZeros(offset, first - offset)) return err;
        if (last > first) {
            std::uint64_t range[2] = {static_cast<std::uint64_t>(first),
                                      static_cast<std::uint64_t>(last - first)};
            int refused = 0;
            {
                // The kernel zeroes one range of a device at a time, holding the device's page
                // cache locked until the device has it; writers waiting for that lock in the
                // kernel cost several times the zeroing itself, so they take turns here.
                std::lock_guard turn(m_zeroing);
                if (::ioctl(m_fd, BLKZEROOUT, range) != 0) refused = errno;
            }
            if (refused != 0) {
                // A device that cannot zero by itself, and a range whose cached pages the kernel
                // cannot drop first (dirty, or being read by someone: EBUSY, since the claim,
                // not this descriptor, holds the device exclusively), take written zeros.
                if (refused != ENOTTY && refused != EOPNOTSUPP && refused != EINVAL && refused != EBUSY)
                    return refused;
                if (int err = writeZeros(first, last - first)) return err;
            }
        }
        return writeZeros(last, end - last);
    }

    int writeZeros(std::int64_t offset, std::int64_t length) {
        if (length <= 0) return 0;
        static Buffer const zeros = [] {
            Buffer b = heap::mapBuffer(1 << 20);
            std::memset(b.get(), 0, 1 << 20);   // pages of its own, not the shared zero page
            return b;
        }();
        for (std::int64_t done = 0; done < length;) {
            std::int64_t n = std::min<std::int64_t>(length - done, 1 << 20);
            if (int err = writeAll(zeros.get(), n, offset + done)) return err;
            done += n;
        }
        return 0;
    }

    int m_directFd;   // the writer thread's
    int const m_fd;
    std::mutex& m_zeroing;
    std::int64_t const m_align;
    std::string const m_path;
    UUID const m_jobId;
    std::int64_t const m_start;
    std::int64_t const m_size;
    Progress m_progress;

    // The reading thread's side.
    Buffer m_chunk;
    std::int64_t m_chunkOffset = 0;
    std::size_t m_used = 0;
    std::int64_t m_cursor;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    std::vector<Buffer> m_free;
    std::optional<Error> m_error;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

// One image and the disk it goes to, claimed before anything is written.
struct LocalRestoreJob::Target {
    proto::storage::Image image;
    std::string path;
    volume::AutoHandle fd;
};

LocalRestoreJob::LocalRestoreJob(proto::restore::StartRequest const& request,
                                 proto::job::UpdateConfig const& updateConfig)
    : Job(updateConfig, UUID::random()), m_pointId(request.recovery_point_id()),
      m_request(request) {}

LocalRestoreJob::~LocalRestoreJob() {
    if (m_reboot.valid()) m_reboot.wait();
}

LocalRestoreJob::CommandRunner& LocalRestoreJob::commandRunner() {
    static CommandRunner runner = &LocalRestoreJob::runProgram;
    return runner;
}

ex::expected<detail::CommandOutput> LocalRestoreJob::runProgram(
    std::vector<std::string> const& argv) {
    std::vector<detail::CommandElement> elements;
    for (auto const& a : argv) elements.push_back({a, false});
    if (!elements.empty()) elements.front().isPath = true;
    return detail::runCommandSeparately(std::move(elements));
}

int& LocalRestoreJob::readStreams() {
    static int streams = 4;
    return streams;
}

std::chrono::milliseconds& LocalRestoreJob::rebootDelay() {
    static std::chrono::milliseconds delay{5000};
    return delay;
}

std::filesystem::path& LocalRestoreJob::sysfsRoot() {
    static std::filesystem::path root = "/sys";
    return root;
}

std::int64_t& LocalRestoreJob::directWriteAlignment() {
    static std::int64_t alignment = kDirectAlign;
    return alignment;
}

void LocalRestoreJob::cancel() {
    Job::cancel();
    std::lock_guard lock(m_readerMutex);
    for (auto& reader : m_readers) reader->cancel();
}

void LocalRestoreJob::addDetailLocked(proto::job::Job& message) const {
    auto* restore = message.mutable_restore();
    *restore->mutable_recovery_point_id() = m_pointId;
    phaseList->updateDetailLocked(*restore);
}

int LocalRestoreJob::cmd(std::vector<std::string> const& argv) {
    auto result = commandRunner()(argv);
    if (!result) {
        result.error().log("Unable to run " + (argv.empty() ? std::string() : argv.front()));
        return -1;
    }
    return result.value().exitCode;
}

std::int64_t LocalRestoreJob::recoveryPointSize() const {
    std::int64_t total = 0;
    for (auto const& image : m_point.images()) total += image.size();
    return total;
}

std::string LocalRestoreJob::deviceName(UUID const& image) const {
    auto const& disks = m_request.local().disks();
    auto found = disks.find(to_string(image));
    return found == disks.end() ? std::string() : found->second;
}

std::vector<std::string> LocalRestoreJob::getEmptyBlockDevices() {
    log::impl(6, false, "Reading from lsblk", "job_id", id());
    auto listed = commandRunner()({"/usr/bin/lsblk", "-l", "-n", "-d", "-p", "-o", "TYPE,NAME"});
    if (!listed || listed.value().exitCode != 0) {
        Error e = jobError(proto::errors::UNKNOWN, "Unable to run lsblk", id());
        if (!listed) e.details()["cause"] = listed.error().what();
        throw e;
    }
    std::vector<std::string> lines;
    std::istringstream out(listed.value().out);
    for (std::string line; std::getline(out, line);) {
        if (line.empty()) break;
        log::impl(6, false, "lsblk output", "job_id", id(), "line", line);
        lines.push_back(line);
    }

    auto const inUse = devicesInUse();
    auto const root = rootDisk();
    std::vector<std::string> empty;
    for (auto const& line : lines) {
        std::istringstream words(line);
        std::string type, disk;
        if (!(words >> type >> disk) || type != "disk") continue;
        log::impl(6, false, "Checking disk for mbr", "job_id", id(), "disk", disk);
        // lsblk reads sysfs: a listed disk may have no node here, or refuse reads. It cannot be
        // a target then, and must not end a restore that may not need it.
        try {
            volume::Device device(disk);
            if (device.mbrTableType(false) != volume::MBRTableType::NONE) {
                log::impl(6, false, "Disk with mbr found", "job_id", id(), "disk", disk);
                continue;
            }
        } catch (Error& e) {
            e.details().jobId(id()).path(disk);
            e.log("Unreadable disk left out of the empty disks");
            continue;
        }
        // A disk without an MBR may still carry a bare GPT, a file system, an LVM or RAID
        // member or swap: any of these means it is someone's.
        auto finding = blkidFinding(disk, id());
        if (!finding.empty()) {
            log::impl(6, false, "Disk in use found", "job_id", id(), "disk", disk, "found", finding);
            continue;
        }
        auto dev = deviceNumber(disk);
        if (!dev) {
            log::impl(6, false, "Not a block device", "job_id", id(), "disk", disk);
            continue;
        }
        std::string busy;
        auto const parts = diskAndPartitions(*dev);
        if (parts.empty()) busy = "not described by the kernel";
        else if (root && *root == *dev) busy = "root file system";
        for (auto const& [part, sysDir] : parts) {
            if (!busy.empty()) break;
            if (hasHolders(sysDir)) busy = "held by " + sysDir.filename().string();
            else if (inUse.count(part)) busy = "mounted " + sysDir.filename().string();
        }
        if (!busy.empty()) {
            log::impl(6, false, "Disk in use found", "job_id", id(), "disk", disk, "found", busy);
            continue;
        }
        empty.push_back(disk);
    }
    return empty;
}

void LocalRestoreJob::assignDisks() {
    auto* local = m_request.mutable_local();
    auto* disks = local->mutable_disks();
    auto empty = getEmptyBlockDevices();

    // A device the request names is spoken for, whatever else the list would say.
    auto same = [](std::string const& a, std::string const& b) {
        auto da = deviceNumber(a), db = deviceNumber(b);
        return (da && db) ? *da == *db : a == b;
    };
    for (auto const& [image, device] : *disks)
        std::erase_if(empty, [&](std::string const& d) { return same(d, device); });

    std::vector<std::pair<std::string, std::string>> assigned;   // device, image
    for (auto const& image : m_point.images()) {
        auto key = to_string(UUID(image.id()));
        auto found = disks->find(key);
        if (found == disks->end()) {
            if (empty.empty())
                throw jobError(proto::errors::NO_DISKS,
                               "We did not find any empty block devices to write to", id());
            found = disks->insert({key, empty.front()}).first;
            empty.erase(empty.begin());
        }
        for (auto const& [device, other] : assigned) {
            if (!same(device, found->second)) continue;
            Error e = jobError(proto::errors::BAD_PARAMETER,
                               "Two images cannot be restored onto one disk device", id());
            e.details().path(found->second).imageId(UUID(image.id()));
            e.details()["other_image_id"] = other;
            throw e;
        }
        assigned.emplace_back(found->second, key);
    }
}

void LocalRestoreJob::checkTargets(std::vector<Target>& targets) {
    for (auto& target : targets) {
        auto const& path = target.path;
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_EXCL);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // EBUSY: mounted, or claimed by another holder.
            Error e(std::error_code(errno, std::system_category()),
                    "Unable to open the disk device", kError);
            e.details().jobId(id()).path(path);
            throw e;
        }
        target.fd = volume::AutoHandle(fd);
        struct stat st {};
        std::uint64_t size = 0;
        auto refuse = [&](std::string const& message) {
            Error e = jobError(proto::errors::BAD_PARAMETER, message, id());
            e.details().path(path).imageId(UUID(target.image.id())).size(target.image.size());
            return e;
        };
        if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
            throw refuse("The restore target is not a block device");
        if (isPartition(st.st_rdev)) throw refuse("The restore target is a partition, not a disk");
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
            throw refuse("Unable to read the size of the disk device");
        if (size < static_cast<std::uint64_t>(target.image.size())) {
            Error e = refuse("The disk device is smaller than its image");
            e.details().add("device_size", static_cast<std::int64_t>(size));
            throw e;
        }
    }
}

void LocalRestoreJob::restoreImage(proto::storage::Image const& image, Target& target,
                                   std::shared_ptr<::StorageCombo> const& combo) {
    UUID const imageId(image.id());
    auto const path = target.path;
    std::int64_t const size = image.size();

    // Writers of their own on the claimed device: the claim stays with target.fd.
    auto reopen = [&](int flags) {
        auto self = "/proc/self/fd/" + std::to_string(target.fd.get());
        int fd;
        do {
            fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC | flags);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };

    int streams = static_cast<int>(std::clamp<std::int64_t>(
        size / kSegmentAlign, 1, std::max(1, readStreams())));
    std::int64_t const step = (size / streams + kSegmentAlign - 1) / kSegmentAlign * kSegmentAlign;
    struct Segment {
        std::int64_t start, end;
        Descriptor direct, buffered;
        ex::expected<void> result;
    };
    std::vector<Segment> segments;
    for (std::int64_t start = 0; start < size || segments.empty(); start += step) {
        Segment segment{start, std::min(size, start + step), Descriptor(reopen(O_DIRECT)),
                        Descriptor(reopen(0)), {}};
        if (!segment.buffered.isValid()) {
            Error e(std::error_code(errno, std::system_category()),
                    "Unable to open the disk device", kError);
            e.details().jobId(id()).path(path);
            throw e;
        }
        segments.push_back(std::move(segment));
        if (start + step >= size) break;
    }
    {
        std::lock_guard lock(m_readerMutex);
        m_readers.clear();
        // Each segment on a connection of its own: on one, the streams would share its socket
        // and the thread that reads it.
        for (auto const& segment : segments)
            m_readers.push_back(std::make_unique<ExtentReader>(
                segments.size() > 1 ? combo->ownConnection(kReceiveWindow) : combo->channel(), imageId, static_cast<long>(segment.start),
                static_cast<long>(segment.end - segment.start), combo->nodeID(), 0));
        if (Interruptible::interrupted())
            for (auto& reader : m_readers) reader->cancel();
    }

    std::unique_ptr<BackingFlush> behind;
    {
        struct stat st {};
        if (::fstat(target.fd.get(), &st) == 0) behind = BackingFlush::of(target.fd.get(), st.st_rdev);
    }
    auto flushError = [&](int err) {
        Error e = writeError(err, "Unable to flush the disk device.", id(), path);
        if (behind) e.details()["backing_file"] = behind->file();
        return e;
    };

    std::mutex zeroing;
    auto cancelOthers = [this] {
        std::lock_guard lock(m_readerMutex);
        for (auto& reader : m_readers) reader->cancel();
    };
    auto const interruptible = Interruptible::current();
    auto readSegment = [&](std::size_t index) {
        auto& segment = segments[index];
        // The job's thread has its scope already; ending a second one would remove it.
        std::optional<Interruptible::Scope> scope;
        if (index != 0) scope.emplace(interruptible);
        try {
            DiskWriter writer(segment.direct.get(), segment.buffered.get(), path, id(),
                              segment.start, segment.end, zeroing,
                              [this, &behind](std::int64_t n) {
                                  phases().addBytesProcessed(n);
                                  if (behind) behind->written(n);
                              });
            ExtentReader* reader;
            {
                std::lock_guard lock(m_readerMutex);
                reader = m_readers[index].get();
            }
            // The extents' data go to the disk's buffers from where gRPC received them.
            segment.result = reader->readViews([&](storage::ReadReply::Extent const& extent)
                                                   -> ex::expected<void> {
                if (extent.fields.bad_blocks_size() > 0) {
                    Error warning(proto::make_error_code(proto::errors::DATA_CORRUPTION), "", kError);
                    warning.details()
                        .imageId(imageId)
                        .jobId(id())
                        .offset(extent.offset())
                        .length(extent.size);
                    addAsWarning(warning);
                }
                std::int64_t at = extent.offset();
                for (auto const piece : extent.data) {
                    auto written = writer.write(at, piece);
                    if (!written) return written;
                    at += static_cast<std::int64_t>(piece.size());
                }
                if (int err = behind ? behind->failed() : 0) return flushError(err);
                Interruptible::checkpoint();
                return {};
            });
            if (segment.result) segment.result = writer.finish();
        } catch (Interruptible::Exception const&) {
            segment.result = Error(proto::make_error_code(proto::errors::JOB_CANCELED), "", kError);
        } catch (...) {
            segment.result = lippincott(NoLog{});
        }
        if (!segment.result) cancelOthers();
    };
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < segments.size(); ++i) threads.emplace_back(readSegment, i);
        readSegment(0);
        for (auto& t : threads) t.join();
    }
    // The first real failure wins over the cancellations it caused in the other segments.
    std::optional<Error> failure;
    if (int err = behind ? behind->stop() : 0) failure = flushError(err);
    auto const canceled = proto::make_error_code(proto::errors::JOB_CANCELED);
    for (auto& segment : segments) {
        if (segment.result) continue;
        if (!failure || (failure->code() == canceled && segment.result.error().code() != canceled))
            failure = segment.result.error();
    }
    if (failure) {
        Interruptible::checkpoint();
        throw *failure;
    }
    segments.clear();

    // The image counts as restored only once the device has it.
    int fd = target.fd.release();
    try {
        volume::close(fd);
    } catch (Error const& e) {
        throw writeError(e.systemCode().value(), "Unable to flush the disk device.", id(), path);
    }
}

ex::expected<void> LocalRestoreJob::run() {
    Interruptible::checkpoint();
    auto combo = std::make_shared<::StorageCombo>(m_request.storage_node());
    combo->setDiagnostic([this](Error const& e) { addAsWarning(e); });
    Interruptible::checkpoint();

    log::impl(6, false, "Getting recovery point information from repository", "job_id", id());
    RecoveryPointLock lock(combo, m_pointId, id(),
                           std::make_unique<RecoveryPointLockJournal>(m_request.storage_node()));
    m_point = combo->StartRestore(m_pointId).value();
    Interruptible::checkpoint();

    assignDisks();
    std::vector<Target> targets;
    for (auto const& image : m_point.images())
        targets.push_back({image, deviceName(UUID(image.id())), volume::AutoHandle()});
    checkTargets(targets);
    phases().newCopyPhase(recoveryPointSize());

    for (auto& target : targets) {
        Interruptible::checkpoint();
        restoreImage(target.image, target, combo);
    }
    {
        std::lock_guard guard(m_readerMutex);
        m_readers.clear();
    }

    Interruptible::checkpoint();
    phases().newPhase(Phases::BootRepair{});
    bootRepair();
    Interruptible::checkpoint();
    phases().newPhase(Phases::Cleanup{});

    if (m_request.power_on()) {
        auto delay = rebootDelay();
        m_reboot = std::async(std::launch::async, [this, delay] {
            std::this_thread::sleep_for(delay);   // resumes by itself when a signal comes
            if (cmd({"/usr/bin/systemctl", "reboot"}) != 0)
                log::impl(4, false, "systemctl reboot failed", "job_id", id());
        });
    }
    return {};
}

void LocalRestoreJob::bootRepair() {
    proto::restore::BootRepairOptions options;
    if (m_request.has_local() && m_request.local().has_boot_repair())
        options = m_request.local().boot_repair();
    else
        options.set_fix_all(true);
    if (!options.fix_all() && !options.fix_partition_table()) return;

    for (auto const& image : m_point.images()) {
        auto device = deviceName(UUID(image.id()));
        log::impl(6, false, "Fixing partition table", "job_id", id(), "device", device);
        try {
            volume::Device disk(device);
            if (disk.hasGPT(false)) {
                log::impl(6, false, "Found GPT disk", "job_id", id(), "device", device);
                if (gptBackupInPlace(device)) {
                    // The disk is as large as its image: rewriting the same tables would only
                    // cost sgdisk's sync of every file system and its pause. The kernel is told
                    // of the restored partitions, as sgdisk would have told it.
                    log::impl(6, false, "GPT backup already at the end of the disk", "job_id", id(), "device",
                              device);
                    rereadPartitions(device);
                } else {
                    fixGpt(device);
                }
            }
        } catch (Error& e) {
            e.details().jobId(id());
            e.details()["device"] = device;
            e.log("Failed to open device");
        }
    }
}

void LocalRestoreJob::rereadPartitions(std::string const& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // A disk whose partitions are in use keeps the kernel's old view, as it would after sgdisk.
    if (fd < 0 || ::ioctl(fd, BLKRRPART) != 0)
        log::impl(6, false, "The kernel did not reread the partition table", "job_id", id(), "device", device,
                  "errno", errno);
    if (fd >= 0) ::close(fd);
}

void LocalRestoreJob::fixGpt(std::string const& device) {
    if (cmd({"/usr/sbin/sgdisk", "--move-second-header", device}) != 0)
        log::impl(3, true, "Failed to move GPT backup information", "job_id", id(), "device",
                  device);
}

} // namespace zorv
