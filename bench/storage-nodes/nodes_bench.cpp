// Provisioning a storage node beside its floor on the same repository: a local-disk node on a
// loop device (mount through the super service, ".sn", open, start-up check, consolidation
// start) against mount(8) plus the engine's own provision, and a local-directory node against
// the engine's provision alone. Needs root and loop devices; says so and ends otherwise.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/superloop.h"
#include "os/command.h"
#include "provider/storage/node/devicepreparation.h"
#include "provider/storage/node/localnode.h"
#include "provider/storage/storageprovider.h"
#include "results.h"
#include "storage/backend/backend.h"
#include "storage/backend/scanner.h"
#include "vfs/local.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. Nine samples give the
// fifth smallest, v[4]; an even count gives the upper of the middle two. The list must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same text that main writes to default-storage-password.txt and that the directory node's
// message carries. All three must agree, because openFloor uses this one to open the repositories
// those nodes made.
zorv::encryption::AtRestCredentials password() {
    zorv::encryption::AtRestCredentials c;
    c.password = zorv::secure_string("bench password");
    return c;
}

// The engine's own provision of the repository at `root`, with its start-up check.
void openFloor(fs::path const& root, zorv::UUID const& id) {
    auto backend = std::make_shared<zorv::storage::Backend>([] { return 256; }, vfs::local::filesystem(), root, "");
    // Given the id of an existing repository, this opens what the node made. The cipher suite
    // matches the one set in the directory node's message.
    auto ready = backend->provision(id, password(), zorv::proto::storageencryption::AES_256_GCM_V1,
                                    zorv::storage::Presets::Primary);
    if (!ready) throw ready.error();
    backend->scanner()->scan();
    backend->consolidationManager().start();
    // Both callers read their clock after openFloor returns, so the stop counts in the floor. The
    // backend is also gone by then, which lets the caller's plain unmount succeed.
    backend->stop();
}

// Both kinds provisioned against their floors on the loop disk `device`; 0 when all ran.
int provisionRounds(fs::path const& dir, std::string const& device) {
    auto* config = zorv::StartupConfig::instance();
    int status = 0;
    try {
        // An empty device name is how a loop image that could not be attached shows up. Throwing
        // inside the try turns it into a message and status 1.
        if (device.empty()) throw std::runtime_error("losetup failed");
        StorageProvider::Settings settings;
        settings.mountBase = dir / "mnt";
        settings.startupTask = false;
        auto provider = std::make_shared<StorageProvider>(nullptr, settings);
        // Set before discover(), whose first result is taken as the loop disk's definition. With
        // no result, at(0) throws and the catch below reports it.
        config->autoProvisionWhitelist = device;
        auto definition = LocalNode::discover().at(0);
        constexpr int rounds = 9;

        // The first provision prepares the disk and makes the repository; the timed ones adopt it.
        auto node = provider->createNodePtr(definition);
        provider->addNode(node);
        if (auto r = node->provision(StorageNode::RemoteMountStrategy::Once); !r) throw r.error();
        // Read after the provision, which has prepared the disk by then; the floor mounts this
        // path in every round.
        auto const partition = node->target();
        // Has to be read before resetBackends() drops the backend. The floor needs it to open this
        // same repository.
        auto const repositoryId = (*node->backendBySet(zorv::UUID::null))->backendID();
        // The backend goes first because files it holds open would keep the filesystem busy at the
        // unmount.
        node->resetBackends();
        (void)node->unmount();
        provider->removeNode(node);
        node.reset();

        std::vector<double> nodeTimes, floorTimes;
        auto floorDir = dir / "floor";
        fs::create_directories(floorDir);
        // Node and floor take turns within a round, so a slow drift of the machine touches both
        // medians alike.
        for (int i = 0; i < rounds; ++i) {
            auto n = provider->createNodePtr(definition);
            provider->addNode(n);
            // Starts after the node is created and added and is read before the teardown, so it
            // covers provision() alone.
            auto t0 = Clock::now();
            if (auto r = n->provision(StorageNode::RemoteMountStrategy::Once); !r) throw r.error();
            nodeTimes.push_back(ms(Clock::now() - t0));
            n->resetBackends();
            (void)n->unmount();
            provider->removeNode(n);

            // The floor covers running mount(8) as a process and openFloor. It comes after the
            // node's unmount, so that the mount is a fresh one and not a second view of a mounted
            // filesystem.
            t0 = Clock::now();
            auto mounted = zorv::runCommand(fs::path("/bin/mount"), "-t", "xfs", partition.string(), floorDir.string());
            if (!mounted || mounted->second != 0) throw std::runtime_error("mount(8) failed");
            openFloor(floorDir, repositoryId);
            floorTimes.push_back(ms(Clock::now() - t0));
            ::umount2(floorDir.c_str(), 0);
        }
        zorv::bench::record("storage-nodes", "provision-local-disk", median(nodeTimes), "ms",
                            zorv::bench::Peer{"mount+open", median(floorTimes)});

        // A local directory: the node against the engine alone on the same repository.
        auto repo = dir / "repo";
        fs::create_directories(repo);
        {
            zorv::proto::storagenode::Node message;
            // One message with one id and target serves all the rounds below, so they work on the
            // same repository.
            message.set_target(repo.string());
            message.mutable_local_directory();
            message.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
            message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("bench password");
            *message.mutable_id() = zorv::UUID::random();
            std::vector<double> dirTimes, dirFloor;
            // Ten rounds with the first thrown away leave nine samples, as many as for the disk.
            for (int i = 0; i < rounds + 1; ++i) {
                auto n = provider->createNodePtr(message);
                provider->addNode(n);
                auto t0 = Clock::now();
                if (auto r = n->provision(StorageNode::RemoteMountStrategy::Once); !r) throw r.error();
                auto elapsed = ms(Clock::now() - t0);
                // Taken while the backend still exists, and after the elapsed time, so the lookup
                // costs the node nothing.
                auto id = (*n->backendBySet(zorv::UUID::null))->backendID();
                // Releases the node's hold on the directory before openFloor opens the same
                // repository there.
                n->resetBackends();
                // The next round makes a node with this same id, so this one has to leave the
                // provider first.
                provider->removeNode(n);
                t0 = Clock::now();
                openFloor(repo, id);
                auto floorElapsed = ms(Clock::now() - t0);
                // The first round creates the repository.
                if (i == 0) continue;
                dirTimes.push_back(elapsed);
                dirFloor.push_back(floorElapsed);
            }
            zorv::bench::record("storage-nodes", "provision-local-directory", median(dirTimes), "ms",
                                zorv::bench::Peer{"mount+open", median(dirFloor)});
        }
        provider.reset();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "storage-nodes: %s\n", e.what());
        // Becomes the exit code of the program. If openFloor threw, the floor is still mounted;
        // the detaching unmount below takes it off so that main can delete the directory.
        status = 1;
    }
    ::umount2((dir / "floor").c_str(), MNT_DETACH);
    return status;
}

}  // namespace

int main() {
    // A skip returns 0, so a machine without root or loop devices does not count as a failure.
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) {
        std::printf("storage-nodes: skipped (needs root and loop devices)\n");
        return 0;
    }
    std::string tmpl = (fs::temp_directory_path() / "zorv-bench-nodes-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string holds the real name only after this
    // call, and the path is built from it afterwards.
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path const dir = tmpl;
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
    fs::create_directories(dir / "root" / "common");
    // Written without a newline, so the file holds exactly the password's bytes. The temporary
    // stream closes at the end of the statement.
    std::ofstream(dir / "root" / "common" / "default-storage-password.txt") << "bench password";
    // The first use of the configuration in this program comes after the root variable and the
    // password file are in place.
    auto* config = zorv::StartupConfig::instance();
    config->serviceNodeId = zorv::UUID::random();

    int status = 0;
    {
        zorv::bench::SuperStandin super(dir);
        zorv::bench::LoopImage disk(dir / "disk.img", 320ull << 20);
        status = provisionRounds(dir, disk.device());
    }
    // The error_code form of remove_all does not throw, so a failed cleanup leaves the benchmark's
    // status as it was.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
