#pragma once

// Restores every image of one recovery point raw onto whole block devices of this machine,
// then repairs each disk's GPT backup header and, when asked, reboots the machine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/command.h"
#include "os/uuid.h"
#include "provider/jobs/job.h"
#include "repository.pb.h"
#include "restore.pb.h"

class ExtentReader;
class StorageCombo;

namespace zorv {

class LocalRestoreJob : public Job {
public:
    // Runs one outside program (program path first) and answers its output and exit status.
    using CommandRunner =
        std::function<ex::expected<detail::CommandOutput>(std::vector<std::string> const&)>;

    LocalRestoreJob(proto::restore::StartRequest const& request,
                    proto::job::UpdateConfig const& updateConfig);
    // Waits for a reboot that has been started.
    ~LocalRestoreJob() override;

    void cancel() override;
    void addDetailLocked(proto::job::Job& message) const override;
    ex::expected<void> run() override;

    // Every program the job runs goes through this runner; tests put their own in place to
    // answer lsblk and to catch the reboot. The default runs the program directly.
    static CommandRunner& commandRunner();
    static ex::expected<detail::CommandOutput> runProgram(std::vector<std::string> const& argv);
    // How many ranges of an image are read and written at once.
    static int& readStreams();
    // How long the reboot waits after the run; tests shorten it.
    static std::chrono::milliseconds& rebootDelay();
    // Where the kernel's view of block devices is read (holders, partitions, the disk under the
    // root file system); tests put a tree of their own in place.
    static std::filesystem::path& sysfsRoot();
    // The alignment a write needs to go around the page cache (at most 4096). A device with
    // larger sectors refuses such a write (EINVAL) and gets the page cache for the rest; tests
    // lower it to meet that refusal on a loop device with 4096-byte sectors.
    static std::int64_t& directWriteAlignment();

    // The request as the job has completed it (assignments recorded in local.disks); read it
    // only when the run has ended.
    proto::restore::StartRequest const& request() const { return m_request; }

    // Gives every image of the recovery point a target device.
    void assignDisks();
    // Whole disks that hold nothing: no partition table or signature, no holders, nothing
    // mounted and not the root file system; in lsblk's order.
    std::vector<std::string> getEmptyBlockDevices();
    std::string deviceName(UUID const& image) const;
    void fixGpt(std::string const& device);
    // Has the kernel read the disk's partition table again.
    void rereadPartitions(std::string const& device);
    void bootRepair();
    int cmd(std::vector<std::string> const& argv);
    std::int64_t recoveryPointSize() const;

private:
    struct Target;
    void checkTargets(std::vector<Target>& targets);
    void restoreImage(proto::storage::Image const& image, Target& target,
                      std::shared_ptr<::StorageCombo> const& combo);

    std::future<void> m_reboot;
    UUID const m_pointId;
    proto::restore::StartRequest m_request;
    std::mutex m_readerMutex;            // the current readers, against cancel
    std::vector<std::unique_ptr<ExtentReader>> m_readers;
    proto::repository::RecoveryPoint m_point;
};

} // namespace zorv
