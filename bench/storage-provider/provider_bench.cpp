// The provider's List and node-list save, each beside its floor: building and masking the
// same messages from stored copies, and the atomic write of the same bytes alone. With root
// and loop devices also hot-plug readiness: from a partition add of a USB disk holding a
// repository on XFS until its node is provisioned, beside mount(8) and opening the same
// repository with the engine alone.

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/config/config.h"
#include "common/proto/secrets.h"
#include "os/command.h"
#include "os/file.h"
#include "os/hotplug.h"
#include "storage/backend/backend.h"
#include "storage/backend/scanner.h"
#include "vfs/local.h"
#include "provider/storage/storageprovider.h"
#include "common/superloop.h"
#include "results.h"

namespace fs = std::filesystem;
using Node = zorv::proto::storagenode::Node;

namespace {

// The best of several runs, in milliseconds.
double best(int runs, std::function<void()> const& work) {
    // Larger than any real run, so the first measurement replaces it; with no runs it would be
    // returned as it is.
    double fastest = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        // Keeping the minimum drops runs slowed by other work on the machine.
        fastest = std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

// A node message for one existing directory. The index gives every node a name and password of its
// own, so the messages differ as those of a real list do.
Node directoryNode(fs::path const& target, int i) {
    Node m;
    m.set_name("node " + std::to_string(i));
    m.set_target(target.string());
    m.mutable_local_directory();
    m.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
    m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("password " + std::to_string(i));
    return m;
}

using Clock = std::chrono::steady_clock;

// Sorts a copy. For the nine samples kept below this is the fifth smallest; an empty list is not
// allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// In milliseconds, which is the unit of the timeout in the polling loop.
double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Partition adds of a USB-flagged loop disk holding a GMAC repository on XFS, each until its
// node is provisioned, beside mount(8) plus the engine's own open of the same repository.
void hotplugReady(fs::path const& dir) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) {
        std::printf("storage-provider: hotplug-ready skipped (needs root and loop devices)\n");
        return;
    }
    // A list of its own, so that the nodes saved above are not loaded.
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "hotplug-root").c_str(), 1);
    zorv::bench::SuperStandin super(dir);
    // mkfs.xfs of Debian 12 wants a partition above 300 MiB.
    zorv::bench::LoopImage disk(dir / "usb.img", 320ull << 20);
    std::string const device = disk.device();
    auto const floorDir = dir / "floor";
    boost::asio::io_context io;
    // Keeps io.run() from returning while no handler is queued. It must exist before the thread
    // starts, or the thread could end before the first event is posted.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread ioThread([&] { io.run(); });
    try {
        if (device.empty()) throw std::runtime_error("losetup failed");
        StorageProvider::Settings settings;
        settings.mountBase = dir / "hotplug-mnt";
        settings.startupTask = false;
        // The provider keeps a pointer to io, so io is declared outside the try and outlives the
        // provider even when an exception unwinds.
        auto provider = std::make_shared<StorageProvider>(&io, settings);

        // The repository, made as another machine's node would have made it.
        Node maker;
        maker.set_name("maker");
        maker.set_target(device);
        maker.mutable_external()->set_device_bus("usb");
        // Allows the provision to wipe the loop disk and put a new repository on it.
        maker.set_user_action(Node::PROVISION_WIPE);
        maker.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GMAC_V1);
        *maker.mutable_id() = zorv::UUID::random();
        auto made = provider->createNodePtr(maker);
        made->setId(zorv::UUID(maker.id()));
        provider->addNode(made);
        if (auto r = made->provision(StorageNode::RemoteMountStrategy::Once); !r) throw r.error();
        auto const partition = made->target().string();
        // Where the repository lies inside the filesystem: a storage path /m/a/repo under the
        // mount path /m/a gives "repo". The floor mounts the same partition elsewhere and appends
        // this.
        auto const relative = made->storagePath().lexically_relative(made->mountPath());
        auto const repositoryId = (*made->backendBySet(zorv::UUID::null))->backendID();
        // Backend, mount and node are given up in this order: open files would block the unmount,
        // and the rounds below must start with the partition unmounted and its node unknown to the
        // provider.
        made->resetBackends();
        (void)made->unmount();
        provider->removeNode(made);
        made.reset();

        // Filled in by hand, so that a loop partition arrives as a USB partition would. The same
        // event is posted in every round.
        zorv::disk::hotplug::DiskEvent event;
        event.type = zorv::disk::hotplug::DiskEvent::Added;
        event.devType = "partition";
        event.devPath = device;
        event.fullPath = partition;
        event.bus = "usb";
        event.isUsb = true;
        event.fsType = "xfs";
        event.serial = "BENCH-USB-1";
        event.model = "Flash Disk";
        // Worked out once, because the event does not change; the polling loop looks the adopted
        // node up under this id.
        auto const id = provider->externalNodeIDFromDiskEvent(event);

        constexpr int rounds = 9;
        std::vector<double> ready, floor;
        fs::create_directories(floorDir);
        // Ten rounds, of which nine are kept.
        for (int i = 0; i < rounds + 1; ++i) {
            // Taken before the post, so the time the event waits for the io thread counts as well.
            auto const t0 = Clock::now();
            // The callback runs on the io thread while this thread polls; the event is copied into
            // the handler.
            boost::asio::post(io, [&provider, event] { provider->diskWatcherCallback(event); });
            std::shared_ptr<StorageNode> node;
            for (;;) {
                if (!node) {
                    // The node does not exist until the provider has handled the event, so the
                    // lookup repeats until it succeeds and the pointer is then kept.
                    if (auto found = provider->storageNode(id)) node = *found;
                }
                if (node && node->toMessage().state() == Node::PROVISIONED) break;
                // Two minutes in milliseconds. Without this limit, a node that never becomes
                // provisioned would hang the benchmark.
                if (since(t0) > 120000) throw std::runtime_error("the partition was never adopted");
                // The pause bounds the error: readiness is noticed about 0.2 ms late at worst,
                // plus the cost of a poll and the scheduler's delay.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            double const elapsed = since(t0);
            // Waits outside the timed span, and before the teardown, so that the backends are not
            // reset under a provision that is still finishing.
            provider->waitForProvision();
            node->resetBackends();
            (void)node->unmount();
            // Without this the next round would find the old node under the same id instead of
            // waiting for a new adoption.
            provider->removeNode(node);

            auto const t1 = Clock::now();
            auto mounted = zorv::runCommand(fs::path("/bin/mount"), "-t", "xfs", partition, floorDir.string());
            if (!mounted || mounted->second != 0) throw std::runtime_error("mount(8) failed");
            auto backend = std::make_shared<zorv::storage::Backend>([] { return 256; }, vfs::local::filesystem(),
                                                                    floorDir / relative, "");
            // No credentials are passed: GMAC authenticates the data but does not encrypt it.
            auto opened = backend->provision(repositoryId, {}, zorv::proto::storageencryption::AES_256_GMAC_V1,
                                             zorv::storage::Presets::Primary);
            if (!opened) throw opened.error();
            backend->scanner()->scan();
            backend->consolidationManager().start();
            // Read before the stop, since the node's time above leaves out its teardown too.
            double const floorElapsed = since(t1);
            backend->stop();
            // The last reference here goes before the plain unmount, which fails while files on
            // the filesystem are open.
            backend.reset();
            ::umount2(floorDir.c_str(), 0);
            // The first round warms the caches of both.
            if (i == 0) continue;
            ready.push_back(elapsed);
            floor.push_back(floorElapsed);
        }
        zorv::bench::record("storage-provider", "hotplug-ready", median(ready), "ms",
                            zorv::bench::Peer{"mount+open", median(floor)});
        provider.reset();
    } catch (std::exception const& e) {
        // Only reported: the function returns nothing, so a failure here does not change the
        // program's exit code.
        std::fprintf(stderr, "storage-provider: hotplug-ready: %s\n", e.what());
    }
    work.reset();
    // Makes run() return even if handlers are still queued, as they can be after an exception.
    // Dropping the guard alone would wait for them.
    io.stop();
    // Needed on every path that started the thread: destroying a joinable std::thread ends the
    // program.
    ioThread.join();
    ::umount2(floorDir.c_str(), MNT_DETACH);
}

} // namespace

int main() {
    // A writable array, because mkdtemp puts the real name into it.
    char tmpl[] = "/tmp/zorv-bench-provider-XXXXXX";
    fs::path const dir = ::mkdtemp(tmpl);
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
    zorv::StartupConfig::instance()->serviceNodeId = zorv::UUID::random();
    for (int count : {10, 100, 1000}) {
        StorageProvider::Settings settings;
        settings.mountBase = dir / ("mnt" + std::to_string(count));
        settings.startupTask = false;
        auto provider = std::make_shared<StorageProvider>(nullptr, settings);
        std::vector<Node> stored;
        for (int i = 0; i < count; ++i) {
            auto target = dir / ("t" + std::to_string(count)) / std::to_string(i);
            // Every node gets an existing directory of its own; the count in the path keeps the
            // three passes apart.
            fs::create_directories(target);
            auto node = provider->createNodePtr(directoryNode(target, i));
            node->setId(zorv::UUID::random());
            provider->addNode(node);
            (void)node->provision(StorageNode::RemoteMountStrategy::Once);
            // Taken after the provision and with the secrets still in it, so that the floor's
            // masking has the same work to do as the node's.
            stored.push_back(node->toMessage());
        }
        // The reply vector is built anew in each run, so its allocations count here, as they do in
        // the floor.
        double const list = best(5, [&] {
            std::vector<Node> reply;
            for (auto const& node : provider->nodes()) reply.push_back(node->toRedactedMessage());
        });
        double const floor = best(5, [&] {
            std::vector<Node> reply;
            for (auto const& m : stored) {
                reply.push_back(m);
                // Masks the copy just appended. Masking m itself would leave the later runs with
                // nothing to hide.
                zorv::proto::maskSecrets(reply.back());
            }
        });
        zorv::bench::record("storage-provider", "list-" + std::to_string(count), list, "ms", zorv::bench::Peer{"messages", floor});

        if (count == 1000) {
            // Measured for the largest list only, while its thousand nodes are still in the
            // provider.
            double const save = best(5, [&] { (void)provider->saveNodeList(); });
            std::ifstream in(provider->nodeListPath());
            // The bytes that the last save left on disk, so both writes carry the same content.
            zorv::secure_string bytes((std::istreambuf_iterator<char>(in)), {});
            auto const copy = dir / "copy.json";
            // The first run creates copy.json and the later ones replace it.
            double const write = best(5, [&] { (void)zorv::file::write(copy, bytes); });
            zorv::bench::record("storage-provider", "save-1000", save, "ms", zorv::bench::Peer{"atomic-write", write});
        }
    }
    // Runs last because it points the process's root variable at another directory, which would
    // affect any provider created after it.
    hotplugReady(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
