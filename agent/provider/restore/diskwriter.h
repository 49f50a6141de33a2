#pragma once

// The writer of one disk of a local restore, the descriptor it writes through and the flush of
// a loop device's backing file behind the copy.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/heap.h"
#include "os/uuid.h"
#include "provider/restore/localdisks.h"
#include "provider/restore/localrestoreerrors.h"
#include "provider/restore/localrestorejob.h"

namespace zorv::localrestore {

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

} // namespace zorv::localrestore
