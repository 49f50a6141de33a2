#include "provider/node/devicepreparation.h"

#include <blkid/blkid.h>

#include <cstring>
#include <memory>
#include <thread>

#include "os/command.h"
#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/log/log.h"

namespace fs = std::filesystem;

namespace zorv::storage::filesystem {

namespace {

using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)>;

Error blockDeviceError(char const* message, std::string const& path) {
    Error error(proto::make_error_code(proto::errc::BLOCK_DEVICE), message);
    error.details().path(path);
    return error;
}

template <typename... Args>
void checkedRunCommand(fs::path const& command, std::string const& path, std::string const& step,
                       Args const&... args) {
    log::impl(6, false, "Preparing storage", "path", path, "step", step);
    auto result = runCommand(command, args...);
    if (!result) throw result.error();
    if (result->second != 0) {
        Error error(proto::make_error_code(proto::errc::FILESYSTEM_CREATION_FAILED), step);
        error.details().why(result->first);
        error.details().path(path);
        throw error;
    }
}

}  // namespace

namespace detail {

std::chrono::milliseconds& partitionPause() {
    static std::chrono::milliseconds pause{5000};
    return pause;
}

ex::expected<bool> probePartitions(std::string const& disk) {
    Probe probe(blkid_new_probe_from_filename(disk.c_str()), &blkid_free_probe);
    if (!probe) return blockDeviceError("blkid_new_probe_from_filename()", disk);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    int count = list ? blkid_partlist_numof_partitions(list) : 0;
    return count == 1;
}

}  // namespace detail

ex::expected<std::pair<bool, fs::path>> probeDevice(fs::path const& path) {
    auto const disk = disk::devicePath(path.string());
    auto partitions = detail::probePartitions(disk);
    if (!partitions) return partitions.error();
    auto partition = disk::partitionPath(disk, 1);
    if (!partition) return partition.error();
    Probe probe(blkid_new_probe_from_filename(partition->c_str()), &blkid_free_probe);
    // An unreadable partition may still hold a repository: a probe failure, never "not prepared".
    if (!probe) return blockDeviceError("blkid_new_probe_from_filename()", *partition);
    if (blkid_do_probe(probe.get()) == -1) return blockDeviceError("blkid_do_probe()", *partition);
    char const* type = nullptr;
    char const* label = nullptr;
    bool const hasType = blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) == 0;
    bool const hasLabel = blkid_probe_lookup_value(probe.get(), "LABEL", &label, nullptr) == 0;
    if (hasType && hasLabel && std::strcmp(type, Names::FS) == 0 && std::strcmp(label, Names::Label) == 0)
        return std::pair<bool, fs::path>(true, fs::path(*partition));
    return std::pair<bool, fs::path>(false, fs::path());
}

ex::expected<fs::path> prepareDevice(fs::path const& path) {
    try {
        auto const disk = disk::devicePath(path.string());
        checkedRunCommand("/sbin/wipefs", disk, "Wipe existing partition and filesystem information", "-a", disk);
        checkedRunCommand("/sbin/parted", disk, "Create partition table", disk, "mklabel", "gpt", "--script");
        checkedRunCommand("/sbin/parted", disk, "Creating primary partition", disk, "mkpart", "primary", "xfs", "0%",
                          "100%", "--script");
        checkedRunCommand("/sbin/parted", disk, "Naming partition", disk, "name", "1", Names::Label);
        checkedRunCommand("/sbin/partprobe", disk, "Refresh partition table", disk);
        std::this_thread::sleep_for(detail::partitionPause());
        auto partition = disk::partitionPath(disk, 1);
        if (!partition) throw partition.error();
        checkedRunCommand("/sbin/mkfs.xfs", *partition, "Creating filesystem", "-f", "-L", Names::Label, *partition);
        return fs::path(*partition);
    } catch (...) {
        return lippincott();
    }
}

}  // namespace zorv::storage::filesystem
