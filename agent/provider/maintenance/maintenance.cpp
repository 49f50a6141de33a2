#include "provider/maintenance/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "backup.grpc.pb.h"
#include "client/grpc/grpcclient.h"
#include "client/vmware/vmwareclient.h"
#include "common/config/channel.h"
#include "common/config/service.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "provider/jobs/phaselist.h"

using namespace zorv;
using namespace std::chrono_literals;

namespace {

// The agent's own Backup service, asked which backups run.
class BackupListClient : public proto::GRPCClient<proto::backup::Backup> {
public:
    using GRPCClient::GRPCClient;
    ex::expected<proto::backup::ListResponse> list() { return clientCall(&proto::backup::Backup::Stub::List, "list", 60s); }
};

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
};

[[noreturn]] void throwErrno(std::string const& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The names in an open directory, in directory order (the descriptor stays open).
std::vector<std::string> namesIn(int dirFd) {
    int copy = ::dup(dirFd);
    if (copy < 0) throwErrno("dup");
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        throwErrno("fdopendir");
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int const failure = errno;
    ::closedir(dir);
    if (failure != 0) {
        errno = failure;
        throwErrno("readdir");
    }
    return names;
}

Error diagnosticOf(std::system_error const& e) {
    return Error(e.code(), "", proto::Error::SEV_ERROR);
}

} // namespace

namespace zorv::maintenance {

void removeTreeAt(int parentFd, std::string const& name) {
    Fd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throwErrno("openat " + name);
    for (auto const& child : namesIn(dir.fd)) {
        struct stat st {};
        if (::fstatat(dir.fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throwErrno("fstatat " + child);
        }
        if (S_ISDIR(st.st_mode)) {
            removeTreeAt(dir.fd, child);
        } else if (::unlinkat(dir.fd, child.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno("unlinkat " + child);
        }
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) throwErrno("rmdir " + name);
}

} // namespace zorv::maintenance

// ---- MaintenanceJob

MaintenanceJob::MaintenanceJob(proto::maintenance::StartRequest const& request,
                               proto::job::UpdateConfig const& updateConfig, std::filesystem::path temporaryDirectory)
    : Job(updateConfig, UUID::random()), m_request(request), m_tmp(std::move(temporaryDirectory)) {}

MaintenanceJob::~MaintenanceJob() = default;

void MaintenanceJob::addDetailLocked(proto::job::Job& message) const {
    phaseList->updateDetailLocked(*message.mutable_maintenance());
}

std::vector<std::string> MaintenanceJob::tmpVmdkDirs() const {
    Fd tmp(::open(m_tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tmp.fd < 0) throwErrno("open " + m_tmp.string());
    std::vector<std::string> out;
    auto const me = ::geteuid();
    for (auto const& name : namesIn(tmp.fd)) {
        if (name.find("-vm-") == std::string::npos) continue;
        struct stat st {};
        if (::fstatat(tmp.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throwErrno("fstatat " + name);
        }
        // Links and other users' directories never become candidates.
        if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        out.push_back(name);
    }
    return out;
}

std::vector<MaintenanceJob::VMDetail> MaintenanceJob::activeBackupDetails() const {
    BackupListClient client(proto::channel(proto::defaultService()));
    auto listed = client.list();
    if (!listed.has_value()) throw listed.error();
    std::vector<VMDetail> out;
    for (auto const& job : listed->jobs()) {
        VMDetail detail;
        if (job.has_backup() && job.backup().has_vmware_details()) {
            auto const& vmware = job.backup().vmware_details();
            detail.vmId = vmware.moid();
            for (auto const& disk : vmware.vmdks()) detail.diskIds.emplace_back(disk.id());
        }
        out.push_back(std::move(detail));
    }
    return out;
}

std::vector<std::string> MaintenanceJob::detachHotAdds() {
    if (m_request.request_case() != proto::maintenance::StartRequest::kVsphere ||
        !m_request.vsphere().has_backend_instance_id()) {
        log::impl(3, true, "Backend Instance ID is not set.", "job_id", to_string(id()));
        return {};
    }
    UUID const backend(m_request.vsphere().backend_instance_id());
    auto candidates = tmpVmdkDirs();
    auto const details = activeBackupDetails();
    std::vector<UUID> activeDisks;
    for (auto const& detail : details) activeDisks.insert(activeDisks.end(), detail.diskIds.begin(), detail.diskIds.end());

    auto vms = m_client->listVMs(backend);
    if (!vms.has_value()) throw vms.error();
    if (vms->empty()) {
        log::impl(3, true, "Service Node VM not found. Unable to continue.", "job_id", to_string(id()));
        return {};
    }
    std::vector<int> keys;
    for (auto const& disk : vms->front().disks()) {
        if (disk.disk_mode() != proto::vmware::VMDK::INDEPENDENT_NONPERSISTENT) continue;
        if (std::find(activeDisks.begin(), activeDisks.end(), UUID(disk.id())) != activeDisks.end()) continue;
        keys.push_back(disk.device_key());
    }

    // A running backup's directory ends with "-" and its VM id, compared as text.
    for (auto const& detail : details) {
        std::string const suffix = "-" + detail.vmId;
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](std::string const& name) {
            return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        if (it != candidates.end()) candidates.erase(it);
    }

    for (int key : keys) {
        log::impl(7, false, "Cleaning up old hotadd disks", "job_id", to_string(id()), "backend_instance_id",
                  to_string(backend), "device_key", key);
        auto task = m_client->removeDevicesFromVMTask(backend, {key});
        if (!task.has_value()) throw task.error();
        auto waited = m_client->waitForTask(task.value());
        if (!waited.has_value()) {
            Error error = waited.error();
            error.details().jobId(id());
            error.log("Failed to remove VMDK");
        }
    }

    std::vector<std::string> removed;
    Fd tmp(::open(m_tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tmp.fd < 0) throwErrno("open " + m_tmp.string());
    for (auto const& name : candidates) {
        removed.push_back(name.substr(name.find("vm-")));
        log::impl(7, false, "Cleaning up temporary VMware files", "job_id", to_string(id()), "path",
                  (m_tmp / name).string());
        try {
            maintenance::removeTreeAt(tmp.fd, name);
        } catch (std::system_error const& e) {
            Error error = diagnosticOf(e);
            error.details().jobId(id());
            error.details().path((m_tmp / name).string());
            error.log("");
        }
    }
    return removed;
}

ex::expected<void> MaintenanceJob::consolidateVms(std::vector<std::string> const& vmIds) {
    auto vms = m_client->listVMs(UUID::null);
    if (!vms.has_value()) throw vms.error();
    std::vector<UUID> instances;
    for (auto const& vm : vms.value())
        if (std::find(vmIds.begin(), vmIds.end(), vm.moid()) != vmIds.end()) instances.emplace_back(vm.instance_id());
    for (auto const& instance : instances) {
        auto task = m_client->consolidateVMTask(instance);
        if (!task.has_value()) throw task.error();
        (void)m_client->waitForTask(task.value());
    }
    return {};
}

ex::expected<void> MaintenanceJob::run() {
    VMwareClient::Callbacks callbacks;
    callbacks.diagnostic = [this](proto::Error const& e) { addDiagnostic(e); };
    callbacks.canceled = [this] { return state() == CANCELING; };
    callbacks.progress = [this](int) { phases().phaseUpdate(); };
    m_client = std::make_shared<VMwareClient>(m_request.vsphere().profile(), std::move(callbacks),
                                              proto::channel(Service::vSphere));
    if (m_pause) m_client->setPause(m_pause);

    phases().newPhase(Phases::CleanupVDDK{});
    auto const vmIds = detachHotAdds();
    phases().newPhase(Phases::ConsolidateVM{});
    (void)consolidateVms(vmIds);
    phases().newPhase(Phases::Cleanup{});
    return {};
}

// ---- MaintenanceProvider

MaintenanceProvider::MaintenanceProvider(int concurrency, std::filesystem::path temporaryDirectory)
    : SimpleJobProvider("MaintenanceJob", concurrency, JobQueueNoFlags), m_tmp(std::move(temporaryDirectory)) {}

ex::expected<MaintenanceProvider::JobPtr> MaintenanceProvider::start(proto::maintenance::StartRequest const& request) {
    if (request.request_case() != proto::maintenance::StartRequest::kVsphere)
        return Error(proto::make_error_code(proto::errc::UNIMPLEMENTED), "Local Maintenance not implemented",
                     proto::Error::SEV_ERROR);
    auto job = std::make_shared<MaintenanceJob>(request, updateConfigForNewJob(), m_tmp);
    if (m_pause) job->setTaskPause(m_pause);
    log::impl(6, false, "MaintenanceJob queued", "queue_size", static_cast<std::int64_t>(queue.size()), "job_id",
              to_string(job->id()));
    return enqueue(job);
}
