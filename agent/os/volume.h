#pragma once

// The agent's thin layer over block devices: opening, reading, flushing and closing a device by
// descriptor, where a device is mounted, file-system type names, and the partition-table scheme
// of a disk as its first 8192 bytes show it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os/errors/expected.h"

namespace zorv::disk {
struct DeviceInfo;
}

namespace zorv::volume {

// The first 8192 bytes of a device: room for the MBR and a GPT header at either sector size.
using HeadSectors = std::array<std::byte, 8192>;

enum class MBRTableType : std::uint32_t {
    MBR = 0,      // boot signature, no protective entry
    GPT = 1,      // entry 1 protects a GPT
    HYBRID = 2,   // entry 2, 3 or 4 protects a GPT, entry 1 does not
    NONE = 3,     // no boot signature
};

enum class FSType : std::uint32_t {
    UNKNOWN = 0,
    NTFS = 1,
    EXT = 2,
    FAT = 3,
    FAT32 = 4,
    EXFAT = 5,
    VFAT = 6,
    HFS = 7,
    REFS = 8,
    XFS = 9,
    HPFS = 10,
    CDFS = 11,
    UDF = 12,
    NWFS = 13,
};

// Only bit 0 counts.
enum OpenFlags : std::uint32_t {
    READ_ONLY = 0,
    READ_WRITE = 1,
};

bool hasMBR(HeadSectors const& head);
MBRTableType mbrTableType(HeadSectors const& head);
// 512 or 4096: where the header signature "EFI PART" sits (512 tried first); 0 for none.
std::uint32_t gptSectorSize(HeadSectors const& head);
bool hasGPT(HeadSectors const& head);

// "unknown" for a type without a text.
std::string to_string(FSType type);
// Case-insensitive; anything not in the table (ext4, btrfs, "") is UNKNOWN.
FSType fsTypeFromString(std::string const& text);

// Opens a device close-on-exec (read-only unless READ_WRITE), repeating EINTR. A failure is
// thrown as a zorv::Error "open(PATH)"; the expected is for callers that chain results.
ex::expected<int> open(std::string const& path, OpenFlags flags);
// Sets fd to -1 first, then fsyncs and closes the old descriptor; throws "fsync volume" or
// "close volume" (the descriptor is closed either way).
void close(int& fd);
// Up to size bytes at offset; fewer only at the end of the device. Throws DISK_READ_ERROR with
// the failing offset.
std::uint64_t read(int fd, void* buffer, std::uint64_t size, std::int64_t offset);
// The directories where a file system on this device is mounted, in /proc/mounts order.
std::vector<std::filesystem::path> enumMountPoints(std::string const& device);

// One volume of a disk for the hardware report; never filled on this platform.
struct DeviceInfo {
    std::int64_t capacity = 0;
    std::vector<std::string> volumeTypes;
    std::vector<std::filesystem::path> mountPoints;
};
ex::expected<std::map<std::string, DeviceInfo>> enumerateDeviceInfo(disk::DeviceInfo const& disk);

// Owns one descriptor (-1: none) and closes it once. Moving hands the descriptor over and
// leaves -1 behind, so a copied record never closes it twice. Its close flushes (close above)
// but can only log a failure: a writer whose success rests on the flush releases the
// descriptor and closes it itself before reporting success.
class AutoHandle {
public:
    explicit AutoHandle(int fd = -1) noexcept : m_fd(fd) {}
    AutoHandle(AutoHandle&& other) noexcept : m_fd(other.release()) {}
    AutoHandle& operator=(AutoHandle&& other) noexcept;
    AutoHandle(AutoHandle const&) = delete;
    AutoHandle& operator=(AutoHandle const&) = delete;
    ~AutoHandle();

    bool isValid() const noexcept { return m_fd != -1; }
    int get() const noexcept { return m_fd; }
    int release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// An open block device with its partition-table probes. Every query with cached false reads
// the device again.
class Device {
public:
    // Opens read-only; reads nothing yet. Throws what open throws.
    explicit Device(std::filesystem::path path);
    ~Device();
    Device(Device const&) = delete;
    Device& operator=(Device const&) = delete;

    // Throws "Error reading MBR" when the device is shorter than 8192 bytes.
    void readMBR(bool cached);
    MBRTableType mbrTableType(bool cached);
    bool hasGPT(bool cached);

    std::filesystem::path const& path() const noexcept { return m_path; }
    int descriptor() const noexcept { return m_fd; }
    // The bytes of the last read; zeros before the first.
    HeadSectors const& head() const noexcept { return m_head; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    HeadSectors m_head{};
};

} // namespace zorv::volume
