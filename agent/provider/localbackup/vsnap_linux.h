#pragma once

// The agent's side of the zorvvsm snapshot and change-tracking driver: the requests of its
// control device with their exact records, and the loader that makes sure the installed driver
// is the one running (live-upgrading it through zorvvsm_upgrade when the versions differ).
//
// Every request opens the control device anew; nothing is cached between calls. Where the
// kernel driver cannot run (test machines, `make run`), the environment variable
// __ZORV_VSNAP_STANDIN_DIR names the directory of the driver stand-in: requests then go over
// its unix socket "dev/zorvvsmctl", and the loader reads "proc/modules", "proc/kallsyms" and
// "lib/modules/<release>" and runs "sbin/modprobe" and "sbin/rmmod" below that directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/errors/expected.h"
#include "os/uuid.h"

namespace zorv {

class VSnap {
public:
    // An open descriptor on a block device; the requests that take one use only its path.
    struct Handle {
        std::string path;
        int fd = -1;

        // Opens read-write, close-on-exec; throws the errno error (empty message).
        explicit Handle(std::string const& path);
        ~Handle();
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;
    };

    struct Options {
        // Block device for the snapshot's copy-on-write data; empty for the driver's choice.
        std::string cow;
    };

    struct ChangeInfo {
        bool active = false;
        std::uint32_t sectorSize = 0;
        std::uint64_t driverValue = 0;
        std::uint64_t sectorCount = 0;
        UUID chainId;
        UUID fileId;
        std::uint32_t generation = 0;
    };

    struct ChangeRange {
        std::uint64_t count = 0;
        bool changed = false;
    };

    VSnap() = default;
    ~VSnap() = default;

    // True when tracking was switched on now, false when it was running already.
    ex::expected<bool> enableChange(std::string const& volume);
    ex::expected<ChangeInfo> changeInfo(std::string const& volume) const;
    // Always false on success.
    ex::expected<bool> unsnapVolume(std::string const& volume);
    // "/dev/" and the driver's name of the volume's snapshot device.
    ex::expected<std::string> getSnapshotName(std::string const& volume) const;
    ex::expected<void> addVolumeToSet(std::string const& volume, UUID const& setId,
                                      Options const& options);
    ex::expected<void> snapTheSet(UUID const& setId);
    ex::expected<void> unsnapTheSet(UUID const& setId);
    ex::expected<void> resetChange(Handle const& handle);
    ex::expected<void> setChangeFileGuid(Handle const& handle, UUID const& fileId);
    ex::expected<void> reanimateChange(std::string const& volume, UUID const& chainId,
                                       UUID const& fileId, std::uint32_t generation);
    // Consecutive runs from start towards end, at most 1024 per call. A run of zero units before
    // the end fails (it would never advance) with an error naming the volume and sector.
    ex::expected<std::vector<ChangeRange>> changeRanges(Handle const& handle,
                                                        std::uint64_t startSector,
                                                        std::uint64_t endSector);
};

// Makes sure the zorvvsm driver runs at the installed version: loads it, or replaces a loaded
// one of another version in place. NO_SNAPSHOT_DRIVER or SNAPSHOT_DRIVER_BUSY when it cannot.
ex::expected<void> reloadZorvvsm();

namespace vsnap {

// The variable that points the driver interface at the stand-in.
inline constexpr char const* kStandInVariable = "__ZORV_VSNAP_STANDIN_DIR";

// The stand-in's directory when the process environment names one (never common.env).
std::optional<std::filesystem::path> standInDirectory();
// Logs a warning when the stand-in replaces the kernel driver; the agent calls it at start.
void warnIfStandIn();
// A file or directory of the stand-in that the agent reads or runs (as root): every part from
// the stand-in's directory down to it must be root's alone (owned by root, writable by nobody
// else), and a link as safe as what it names and the directory holding that. Paths outside the
// stand-in's directory, and parts not there, pass (their absence shows when they are used).
// NO_SNAPSHOT_DRIVER naming the path and why otherwise.
ex::expected<void> checkStandInPath(std::filesystem::path const& path);

// Driver GUID form: the first three groups byte-reversed.
void toDriverGuid(UUID const& id, std::uint8_t* out);
UUID fromDriverGuid(std::uint8_t const* in);

// The request numbers of the control device.
namespace request {
inline constexpr std::uint32_t kUnsnapVolume = 0x4008CCA1;
inline constexpr std::uint32_t kAddVolumeToSet = 0xC040CCB0;
inline constexpr std::uint32_t kSnapTheSet = 0xC010CCB1;
inline constexpr std::uint32_t kUnsnapTheSet = 0xC010CCB5;
inline constexpr std::uint32_t kEnableChange = 0x4018CCC0;
inline constexpr std::uint32_t kResetChange = 0x4030CCC2;
inline constexpr std::uint32_t kChangeRanges = 0xC018CCC4;
inline constexpr std::uint32_t kChangeInfo = 0xC040CCC9;
inline constexpr std::uint32_t kSetChangeFileGuid = 0x4018CCCA;
inline constexpr std::uint32_t kGetSnapshotName = 0xC02CCCD1;
inline constexpr std::uint32_t kDriverInfo = 0xC008CCD5;
}  // namespace request

// The record bytes a request sends: the size in its number, except change information (a
// 72-byte buffer) and driver information (its size word).
std::size_t recordLength(std::uint32_t request, std::uint8_t const* record);

}  // namespace vsnap

namespace detail {

// Sends one request to the control device (or the stand-in); the record is updated in place.
ex::expected<void> callIoctl(std::uint32_t request, void* record);

// Where the loader reads kernel files and finds its programs; tests point these at fixtures.
struct VSnapSources {
    std::filesystem::path procModules{"/proc/modules"};
    std::filesystem::path procKallsyms{"/proc/kallsyms"};
    std::filesystem::path libModules{"/lib/modules"};
    std::filesystem::path modprobe{"/sbin/modprobe"};
    std::filesystem::path rmmod{"/sbin/rmmod"};
    // Pause between attempts to remove the old driver during an upgrade.
    std::chrono::milliseconds unloadRetryWait{1000};
    // How long an exchange with the stand-in's socket waits for the peer before ETIMEDOUT.
    std::chrono::milliseconds standInReceiveTimeout{30000};
};
// Initialised from the stand-in's directory when the environment names one.
VSnapSources& vsnapSources();

}  // namespace detail
}  // namespace zorv
