#pragma once

// Reports block devices that appear and disappear, from udev's monitor, to a callback run on
// the owner's I/O context. Optionally reports the devices already present first, as added.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace zorv::disk::hotplug {

struct DiskEvent {
    enum EventType : std::int32_t { Added = 1, Removed = 2 };

    EventType type{};
    std::string devType;
    // The whole disk's node (for a partition, its disk's).
    std::string devPath;
    // The device's own node.
    std::string fullPath;
    std::string bus;
    std::string fsType;
    std::string serial;
    std::string model;
    bool isUsb = false;

    // event_type:added dev_type:disk dev_path:/dev/sdb ... serial:"X" model:"Y"
    std::string debugString() const;
};

class DiskWatcherImpl;

class DiskWatcher {
public:
    struct Policy {
        bool watchDisks = false;
        bool watchPartitions = false;
        bool reportExisting = false;
    };
    using Callback = std::function<void(DiskEvent const&)>;

    // Starts watching at once; throws when udev or the context cannot be set up.
    DiskWatcher(boost::asio::io_context& context, Policy const& policy, Callback callback);
    // Releases the handle only: without stop() events keep coming while the context runs.
    ~DiskWatcher();

    // No event reaches the callback once the cancelled wait has run. Call it on a thread that
    // runs the context or while none of the watcher's handlers runs.
    void stop();

private:
    std::shared_ptr<DiskWatcherImpl> m_impl;
};

}  // namespace zorv::disk::hotplug
