#include "os/hotplug.h"

#include <libudev.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "os/disk_linux.h"
#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv::disk::hotplug {

namespace {

struct MonitorRelease {
    void operator()(udev_monitor* m) const {
        udev_monitor_filter_remove(m);
        udev_monitor_unref(m);  // closes the monitor's socket
    }
};
struct UdevRelease {
    void operator()(udev* u) const { udev_unref(u); }
};

}  // namespace

std::string DiskEvent::debugString() const {
    char const* t = type == Added ? "added" : type == Removed ? "removed" : "unknown";
    return std::string("event_type:") + t + " dev_type:" + devType + " dev_path:" + devPath +
           " full_path:" + fullPath + " bus:" + bus + " fs_type:" + fsType + " serial:\"" +
           serial + "\" model:\"" + model + "\"";
}

class DiskWatcherImpl : public std::enable_shared_from_this<DiskWatcherImpl> {
public:
    DiskWatcherImpl(boost::asio::io_context& context, DiskWatcher::Policy const& policy,
                    DiskWatcher::Callback callback)
        : m_context(context), m_callback(std::move(callback)), m_policy(policy), m_waiter(context) {
        m_udev.reset(udev_new());
        if (!m_udev)
            throw zorv::Error(zorv::proto::errc::DISK_MONITORING_FAILED, std::error_code(),
                              "Unable to create udev context.", zorv::proto::Error::SEV_ERROR,
                              ZORV_HERE);
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        if (m_monitor) {
            udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "block", nullptr);
            udev_monitor_enable_receiving(m_monitor.get());
        }
        m_fd = m_monitor ? udev_monitor_get_fd(m_monitor.get()) : -EINVAL;
        if (m_fd < 0)
            throw zorv::Error(std::error_code(-m_fd, std::system_category()),
                              "udev monitor failed to get file descriptor",
                              zorv::proto::Error::SEV_ERROR, ZORV_HERE);
        m_waiter.assign(m_fd);  // throws "assign" when the context refuses it
    }

    ~DiskWatcherImpl() {
        // The socket is the monitor's: never closed through the waiter.
        if (m_waiter.is_open()) m_waiter.release();
    }

    void start() {
        if (m_policy.reportExisting) notifyExisting();
        watch();
    }

    void stop() {
        if (m_waiter.is_open()) {
            m_waiter.cancel();  // throws "cancel" on failure
            m_waiter.release();
        }
        m_monitor.reset();
    }

    void watch() {
        auto self = shared_from_this();
        m_waiter.async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [self](boost::system::error_code const& ec) { self->onReadable(ec); });
    }

    void notifyExisting() {
        auto self = shared_from_this();
        boost::asio::post(m_context, [self] { self->postPluggedInDevices(); });
    }

    void postPluggedInDevices() {
        auto devices = disk::detail::enumerateDiskDevInfos({});
        if (!devices) {
            log::impl(3, true, "Failed to enumerate USB devices", "error", devices.error());
            return;
        }
        auto report = [&](char const* type) {
            for (auto info : devices.value()) {
                if (info.devType != type) continue;
                info.action = "add";
                postDevInfoEvent(info, info.bus == "usb");
            }
        };
        if (m_policy.watchDisks) report("disk");
        if (m_policy.watchPartitions) report("partition");
    }

    void postDevInfoEvent(UDevDeviceInfo const& info, bool isUsb) {
        DiskEvent::EventType type;
        if (info.action == "add")
            type = DiskEvent::Added;
        else if (info.action == "remove")
            type = DiskEvent::Removed;
        else
            return;
        log::impl(6, false, "Posting disk event", "action", info.action, "devType", info.devType,
                  "fullPath", info.fullPath);
        auto self = shared_from_this();
        boost::asio::post(m_context, [self, info, type, isUsb] {
            // Cleared by a stop that came after this delivery was queued.
            if (!self->m_callback) return;
            DiskEvent e;
            e.type = type;
            e.devType = info.devType;
            e.devPath = info.devNode;
            e.fullPath = info.fullPath;
            e.bus = info.bus;
            e.fsType = info.fsType;
            e.serial = info.serial;
            e.model = info.model;
            e.isUsb = isUsb;
            self->m_callback(e);
        });
    }

private:
    void onReadable(boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted || !m_monitor) {
            m_callback = nullptr;
            return;
        }
        if (ec) {
            zorv::Error err(zorv::proto::errc::DISK_MONITORING_FAILED, std::error_code(),
                            "Error during async_wait", zorv::proto::Error::SEV_ERROR, ZORV_HERE);
            err.details()["error_code"] = std::to_string(ec.value());
            err.details()["message"] = ec.message();
            throw err;
        }
        if (udev_device* dev = udev_monitor_receive_device(m_monitor.get())) {
            UDevDeviceInfo info(dev);
            if (!info.fullPath.empty()) {
                char const* syspath = udev_device_get_syspath(dev);
                bool isUsb = syspath && std::string(syspath).find("usb") != std::string::npos;
                log::impl(6, false, "udev notification received", "dev_node", info.devNode,
                          "action", info.action, "model", info.model, "serial", info.serial,
                          "partition", info.partition, "full_path", info.fullPath, "dev_type",
                          info.devType, "bus", info.bus, "fs_type", info.fsType, "is_usb", isUsb);
                if (m_policy.watchDisks && info.devType == "disk")
                    postDevInfoEvent(info, isUsb);
                else if (m_policy.watchPartitions && info.devType == "partition")
                    postDevInfoEvent(info, isUsb);
            }
            udev_device_unref(dev);
        }
        watch();
    }

    boost::asio::io_context& m_context;
    DiskWatcher::Callback m_callback;
    std::unique_ptr<udev, UdevRelease> m_udev;
    std::unique_ptr<udev_monitor, MonitorRelease> m_monitor;
    int m_fd = -1;
    DiskWatcher::Policy m_policy;
    boost::asio::posix::stream_descriptor m_waiter;
};

DiskWatcher::DiskWatcher(boost::asio::io_context& context, Policy const& policy, Callback callback)
    : m_impl(std::make_shared<DiskWatcherImpl>(context, policy, std::move(callback))) {
    m_impl->start();
}

DiskWatcher::~DiskWatcher() = default;

void DiskWatcher::stop() { m_impl->stop(); }

}  // namespace zorv::disk::hotplug
