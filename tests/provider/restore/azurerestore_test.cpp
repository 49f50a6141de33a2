// The restore into Azure against real peers on loopback: the images come from the tests'
// storage server over the wire, the Resource Manager calls go to azure-arm-standin over HTTPS
// with the test's CA, and the disks' page blobs are written into azurite. Disk contents are
// read back from azurite byte for byte and checked by qemu-img.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/storage/testserver.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "errors.pb.h"
#include "os/certs.h"
#include "os/command.h"
#include "provider/restore/azurerestorejob.h"
#include "storage/backend/backend.h"
#include "tempdir.h"
#include "vfs/azure/azurite.h"
#include "was/storage.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kToken[] = "arm-token-7d21-secret";
constexpr std::int64_t MiB = 1024 * 1024;

// Turns a failed expected into an exception, so a setup step that fails ends the test with its
// error text instead of letting later steps run on nothing. The value is moved out.
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw std::runtime_error(result.error().what());
    return std::move(*result);
}
// Overload for results without a value. As a non-template it is preferred over the template above,
// whose body dereferences a value that expected<void> does not have.
inline void must(ex::expected<void> result) {
    if (!result) throw std::runtime_error(result.error().what());
}

// A file that cannot be opened gives an empty string rather than an error. In resource() that
// still surfaces, because json::parse throws on empty text.
std::string readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads n bytes, at most 8, with the most significant first: 00 00 00 0A gives 10. The cast to
// unsigned char keeps a byte such as 0xFF from being sign-extended over the bytes already
// gathered. Nothing checks the bounds, so at + n must lie within the string.
std::uint64_t bigEndian(std::string const& bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// azure-arm-standin on a free loopback port, its state in the test's directory.
class ArmStandin {
public:
    ArmStandin(TestCA& ca, json const& azurite) {
        // Issued for the address that base() puts into the URL, so that the host name check of the
        // TLS client matches.
        auto pair = ca.issue("127.0.0.1", {"127.0.0.1"});
        std::ofstream(dir / "cert.pem") << pair.certPem;
        std::ofstream(dir / "key.pem") << pair.keyPem;
        json config = {{"token", kToken}, {"subscription", "sub"}, {"azurite", azurite}};
        std::ofstream(dir / "config.json") << config.dump();
        // The argument strings are built before the fork, so the child has nothing to allocate
        // between fork and exec. The files written above are complete by now too, since each
        // temporary stream closes at the end of its statement.
        auto const portFile = (dir / "port").string(), state = (dir / "state").string(),
                   cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                   conf = (dir / "config.json").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_AZURE_ARM_STANDIN, ZORV_AZURE_ARM_STANDIN, "--dir", state.c_str(), "--port-file",
                    portFile.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--config", conf.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 800 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(25ms);
        std::ifstream(portFile) >> m_port;
        if (m_port <= 0) throw std::runtime_error("azure-arm-standin did not start");
    }
    ~ArmStandin() {
        // The guard matters: kill() with pid -1 would signal every process the user may signal.
        // waitpid() reaps the child, so the process is gone before the member dir is destroyed,
        // which happens after this body.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    void scenario(std::string const& operation, json const& s) const {
        fs::create_directories(dir / "state/scenarios");
        std::ofstream(dir / "state/scenarios" / (operation + ".json")) << s.dump();
    }
    // (method, path) of every request, in order.
    std::vector<std::pair<std::string, std::string>> calls() const {
        std::vector<std::pair<std::string, std::string>> out;
        // The log is read afresh on each call and holds one JSON object per line. If there is no
        // log yet, the loop does not run and the result is empty.
        std::ifstream in(dir / "state/requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto r = json::parse(line);
            std::string target = r["target"];
            // Drops the query, so callers can test the path with ends_with: "/a/start?b=c" becomes
            // "/a/start". Without a '?' find returns npos and the whole target is kept.
            out.emplace_back(r["method"], target.substr(0, target.find('?')));
        }
        return out;
    }
    std::vector<json> bodies(std::string const& suffix) const {
        std::vector<json> out;
        std::ifstream in(dir / "state/requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto r = json::parse(line);
            std::string target = r["target"];
            std::string path = target.substr(0, target.find('?'));
            // The logged body is a string that itself contains JSON, hence the second parse. An
            // empty suffix matches every PUT.
            if (path.ends_with(suffix) && r["method"] == "PUT") out.push_back(json::parse(r["body"].get<std::string>()));
        }
        return out;
    }
    // The names of the stored resources of a type.
    std::set<std::string> resources(std::string const& type) const {
        std::set<std::string> names;
        auto const at = dir / "state/resources" / type;
        // A type of which nothing was stored may have no directory, and iterating over a missing
        // one would throw. That case counts as no resources.
        if (!fs::exists(at)) return names;
        for (auto const& e : fs::directory_iterator(at)) names.insert(e.path().stem().string());
        return names;
    }
    json resource(std::string const& type, std::string const& name) const {
        return json::parse(readFile(dir / "state/resources" / type / (name + ".json")));
    }

    // Public because the cancellation test watches for a file below it while the job is running.
    TempDir dir;

private:
    // Stays -1 when there is no child, which the destructor relies on.
    pid_t m_pid = -1;
    int m_port = 0;
};

// What a disk restored from an image must contain. bytes spans the full size, with the holes as
// zeros, so it can be compared directly with a downloaded blob.
struct Written {
    UUID id;
    std::int64_t size = 0;
    std::string bytes;
};

class AzureRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // StartupConfig and the CA candidate list are shared by the whole process. The options and
        // the list are saved here and put back in TearDown, so one test's settings do not reach
        // the next.
        StartupConfig::instance()->serviceNodeId = UUID::random();
        savedOpts = StartupConfig::instance()->azureOpts;
        std::ofstream(caDir.path() / "ca.pem") << ca.certPem();
        savedCandidates = detail::caBundleCandidates();
        detail::caBundleCandidates() = {caDir.path() / "ca.pem"};
        TestServerOptions options;
        // Must agree with request(), which hands the job the server's insecure address and marks
        // it insecure.
        options.tls = false;
        server = std::make_unique<TestStorageServer>(options);
    }
    void TearDown() override {
        // The server goes first, while the settings it was started under are still in place.
        // TearDown also runs after a failed ASSERT in the test body.
        server.reset();
        detail::caBundleCandidates() = savedCandidates;
        StartupConfig::instance()->azureOpts = savedOpts;
        ::unsetenv("__ZORV_AZURE_RESOURCE_MANAGER_URL");
    }

    std::unique_ptr<ArmStandin> standin() {
        auto s = std::make_unique<ArmStandin>(ca, json{{"endpoint", azurite.blobEndpoint()},
                                                       {"account", azurite.account},
                                                       {"key", azurite.key},
                                                       {"container", "disks"}});
        ::setenv("__ZORV_AZURE_RESOURCE_MANAGER_URL", s->base().c_str(), 1);
        return s;
    }

    // An image of `size` bytes with data in some ranges and holes between; ranges start and end
    // off the 512-byte pages.
    Written image(std::int64_t size, std::uint32_t seed) {
        // Writes each range both to the storage server and to w.bytes, which is the expectation
        // later compared with the blob. The order is fixed: create, write, finish, and only then
        // does point() put the image into a recovery point.
        auto backend = server->backend();
        Written w;
        w.id = UUID::random();
        w.size = size;
        w.bytes.assign(static_cast<std::size_t>(size), '\0');
        proto::storage::Image message;
        *message.mutable_id() = w.id;
        message.set_size(size);
        message.set_block_size(4096);
        auto made = must(backend->createImage(message, std::nullopt));
        std::mt19937 random(seed);
        // With these odd figures the first range covers 1000 to 103733 and the next starts at
        // 308277. None of these is a multiple of 512, so pages with mixed data and hole occur at
        // both ends of a range.
        std::int64_t const step = 300 * 1024 + 77;
        for (std::int64_t at = 1000; at < size; at += step) {
            // Cuts the last range at the end of the image.
            auto const length = std::min<std::int64_t>(100 * 1024 + 333, size - at);
            std::string data(static_cast<std::size_t>(length), '\0');
            // Setting the lowest bit makes every byte nonzero. Lost data therefore cannot pass for
            // a hole, and a zero last byte below proves that no range reached the end.
            for (auto& c : data) c = static_cast<char>(random() | 1);
            w.bytes.replace(static_cast<std::size_t>(at), data.size(), data);
            must(backend->write(made, at, {data.data(), data.size()}, false, {}, {}));
        }
        // The very last byte too, so that the tail page is partial.
        if (w.bytes.back() == '\0') {
            std::string last(1, 'Z');
            w.bytes.back() = 'Z';
            must(backend->write(made, size - 1, {last.data(), 1}, false, {}, {}));
        }
        must(backend->finishImage(made));
        return w;
    }

    UUID point(std::vector<Written> const& images, std::int64_t createSeconds) {
        // The set orders the images by id, so the order of the vector is lost. Since ids are
        // random, disk 1 can be any of the images, and tests must not assume that it is images[0].
        std::set<UUID> ids;
        for (auto const& w : images) ids.insert(w.id);
        google::protobuf::Timestamp created;
        created.set_seconds(createSeconds);
        UUID const id = UUID::random();
        must(server->backend()->createRecoveryPoint(id, ids, UUID::random(), created, {}));
        return id;
    }

    proto::restore::StartRequest request(UUID const& pointId, bool powerOn = true) const {
        proto::restore::StartRequest r;
        *r.mutable_recovery_point_id() = pointId;
        r.set_power_on(powerOn);
        auto* node = r.mutable_storage_node();
        *node->mutable_node_id() = server->defaultNode();
        node->mutable_server()->set_address(server->insecureAddress());
        node->mutable_server()->set_insecure(true);
        auto* az = r.mutable_azure();
        az->set_token(kToken);
        *az->mutable_subscription_id() = subscription;
        az->set_resource_group("rg1");
        az->set_name("vm1");
        az->set_location("westeurope");
        az->set_vm_size("Standard_B2s");
        az->set_os_type("Linux");
        az->set_nic_name("nic1");
        az->set_vnet_name("net1");
        return r;
    }

    // Only builds the job. The caller runs it with executeInCurrentThread(), which blocks until
    // the job has ended, so the state can be checked right after it.
    std::shared_ptr<AzureRestoreJob> job(proto::restore::StartRequest const& r) {
        proto::job::UpdateConfig update;
        update.set_time(5000);
        update.set_percentage(1.0);
        update.set_min_time(1000);
        return std::make_shared<AzureRestoreJob>(r, update);
    }

    std::string blob(std::string const& disk, std::int64_t length) const {
        auto client = ::azure::storage::cloud_storage_account::parse(azurite.connectionString()).create_cloud_blob_client();
        auto b = client.get_container_reference("disks").get_block_blob_reference(disk + ".vhd");
        ::azure::storage::operation_context context;
        // The buffer starts as 0xEE so that bytes the download did not fill cannot be mistaken for
        // zeros. Resizing to the count received makes a shorter blob show as a shorter string,
        // which callers use to find the real end.
        std::string out(static_cast<std::size_t>(length), '\xee');
        auto n = b.download_range(0, {out.data(), out.size()}, context);
        out.resize(n);
        return out;
    }

    // Numbers start at 1. The job id in the name keeps disks of different jobs apart in the shared
    // container, and lets a test work out the name before the disk exists.
    static std::string diskName(AzureRestoreJob const& j, int n) {
        return "vm1-disk" + std::to_string(n) + "-job-" + to_string(j.id());
    }

    // The agent's journals (the restore's lock) stay inside the test.
    zorv::test::TempRoot root;
    TestCA ca;
    TempDir caDir;
    TempDir work;
    vfs::azure::test::Azurite azurite;
    std::unique_ptr<TestStorageServer> server;
    UUID const subscription = UUID::random();
    std::vector<fs::path> savedCandidates;
    std::string savedOpts;
};

// Three images of a point become three disks and a started VM over them.
TEST_F(AzureRestoreTest, ImagesBecomeDisksOfAStartedVirtualMachineByteForByte) {
    // A window of 0 still admits one write at a time.
    StartupConfig::instance()->azureOpts = "restore_upload_buffer_mb=0";
    auto arm = standin();
    // The sizes cover the rounding to whole MiB: 3 MiB + 1000 becomes 4 MiB, 2 MiB stays as it is,
    // and MiB + 1 becomes 2 MiB.
    std::vector<Written> images = {image(3 * MiB + 1000, 1), image(2 * MiB, 2), image(MiB + 1, 3)};
    // The offset of 10 is what the footer's time field is expected to hold below, so that field
    // counts seconds from 946684800 and not from the Unix epoch.
    std::int64_t const created = 946684800 + 10;
    UUID const pointId = point(images, created);
    auto restore = job(request(pointId));
    restore->executeInCurrentThread();
    auto const message = restore->toMessage();
    ASSERT_EQ(restore->state(), zorv::Job::SUCCEEDED) << message.DebugString();

    // Disks in the point's order, each tagged with its image.
    auto const diskBodies = arm->bodies("");
    // Maps disk numbers back to images: order[0] is the image on disk 1. It is filled from the
    // disks' tags because the random ids decide the order.
    std::vector<Written const*> order;
    for (int n = 1; n <= 3; ++n) {
        auto const name = diskName(*restore, n);
        ASSERT_TRUE(arm->resources("disks").count(name)) << name;
        auto const disk = arm->resource("disks", name);
        // The expected image_id is taken from the disk itself, so this line checks the job id and
        // that there are exactly two tags. Whether the image id is a right one is settled by the
        // lookup that follows.
        EXPECT_EQ(disk["tags"], (json{{"job_id", to_string(restore->id())}, {"image_id", disk["tags"]["image_id"]}}));
        UUID const imageId(disk["tags"]["image_id"].get<std::string>());
        auto found = std::find_if(images.begin(), images.end(), [&](auto const& w) { return w.id == imageId; });
        ASSERT_NE(found, images.end());
        order.push_back(&*found);
        // Rounds up to a whole MiB: 3146728 bytes give 4194304. The upload is 512 bytes longer,
        // 4194816, to hold the footer.
        std::int64_t const d = (found->size + MiB - 1) / MiB * MiB;
        EXPECT_EQ(disk["properties"]["creationData"]["uploadSizeBytes"], d + 512);
    }
    std::vector<std::string> listed;
    for (auto const& w : order) listed.push_back(to_string(w->id));
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "disks follow the point's image order";

    // The page blobs: the image, zeros up to the data size, then a footer that qemu-img takes.
    for (int n = 1; n <= 3; ++n) {
        auto const& w = *order[static_cast<std::size_t>(n - 1)];
        std::int64_t const d = (w.size + MiB - 1) / MiB * MiB;
        auto const bytes = blob(diskName(*restore, n), d + 512);
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), d + 512);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(bytes.substr(0, static_cast<std::size_t>(w.size)) == w.bytes) << "disk " << n << " data";
        // For the image of exactly 2 MiB there is no padding, and two empty strings are compared.
        EXPECT_EQ(bytes.substr(static_cast<std::size_t>(w.size), static_cast<std::size_t>(d - w.size)),
                  std::string(static_cast<std::size_t>(d - w.size), '\0'));
        auto const footer = bytes.substr(static_cast<std::size_t>(d));
        EXPECT_EQ(footer.substr(0, 8), "conectix");
        EXPECT_EQ(footer.substr(36, 4), "Wi2k");
        EXPECT_EQ(footer.substr(28, 4), "zorj");
        EXPECT_EQ(bigEndian(footer, 24, 4), 10u);
        EXPECT_EQ(bigEndian(footer, 40, 8), static_cast<std::uint64_t>(d));
        EXPECT_EQ(bigEndian(footer, 48, 8), static_cast<std::uint64_t>(d));
        // In the VHD format this field packs cylinders, heads and sectors per track: 0xFFFF, 0x10
        // and 0xFF. The 2 in the next field marks a fixed disk, whose data lies plainly before the
        // footer.
        EXPECT_EQ(bigEndian(footer, 56, 4), 0xFFFF10FFu);
        EXPECT_EQ(bigEndian(footer, 60, 4), 2u);
        EXPECT_EQ(std::memcmp(footer.data() + 68, w.id.data(), 16), 0);
        std::string zeroed = footer;
        // The checksum is the complement of the sum of all footer bytes, taken with its own four
        // bytes as zero. They are cleared in a copy first, or the stored sum would count itself.
        std::memset(zeroed.data() + 64, 0, 4);
        std::uint32_t sum = 0;
        for (char c : zeroed) sum += static_cast<unsigned char>(c);
        EXPECT_EQ(bigEndian(footer, 64, 4), static_cast<std::uint32_t>(~sum));

        auto const file = work.path() / ("disk" + std::to_string(n) + ".vhd");
        std::ofstream(file, std::ios::binary) << bytes;
        // Naming the format makes qemu-img fail on a footer it does not accept, where probing
        // could fall back to raw. The two assertions separate a command that could not be run from
        // one that ran and failed.
        auto info = detail::runCommandSeparately(fs::path("/usr/bin/qemu-img"), "info", "-f", "vpc",
                                                 "--output=json", file);
        ASSERT_TRUE(info) << info.error().what();
        ASSERT_EQ(info->exitCode, 0) << info->err;
        auto const reported = json::parse(info->out);
        EXPECT_EQ(reported["format"], "vpc");
        EXPECT_EQ(reported["virtual-size"], d);
    }

    // The storage profile: the first disk as OS disk, the others as data disks by logical unit.
    auto const vm = arm->resource("virtualMachines", "vm1");
    auto const& profile = vm["properties"]["storageProfile"];
    auto const disk1 = arm->resource("disks", diskName(*restore, 1));
    // Compares the whole object, so an extra or missing key fails as well. The size is 1 although
    // the disk holds at most 4 MiB.
    EXPECT_EQ(profile["osDisk"], (json{{"caching", "ReadWrite"},
                                       {"createOption", "Attach"},
                                       {"diskSizeGB", 1},
                                       {"name", diskName(*restore, 1)},
                                       {"osType", "Linux"},
                                       {"managedDisk", {{"storageAccountType", "Standard_LRS"}, {"id", disk1["id"]}}}}));
    ASSERT_EQ(profile["dataDisks"].size(), 2u);
    for (int lun = 0; lun < 2; ++lun) {
        auto const& entry = profile["dataDisks"][static_cast<std::size_t>(lun)];
        EXPECT_EQ(entry["lun"], lun);
        // Disk 1 is the OS disk, so unit 0 is disk 2 and unit 1 is disk 3.
        EXPECT_EQ(entry["name"], diskName(*restore, lun + 2));
    }
    EXPECT_FALSE(profile.contains("dataDisk"));
    EXPECT_EQ(vm["tags"], (json{{"job_id", to_string(restore->id())}, {"recovery_point_id", to_string(pointId)}}));
    EXPECT_EQ(arm->resource("networkInterfaces", "nic1")["tags"], (json{{"job_id", to_string(restore->id())}}));

    // Write access revoked for every disk, and the machine started last.
    auto const calls = arm->calls();
    int revoked = 0;
    for (auto const& [method, path] : calls) revoked += path.ends_with("/endGetAccess");
    EXPECT_EQ(revoked, 3);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().second.ends_with("/virtualMachines/vm1/start"));

    // Copy progress over the unrounded sizes, and the phases of the job.
    std::int64_t total = 0;
    // The sum of the image sizes is 6292457 bytes. The rounded disks would give 8388608, so
    // padding counted as progress would show here.
    for (auto const& w : images) total += w.size;
    std::vector<proto::job::Restore::Phase::PhaseCase> phases;
    for (auto const& p : message.restore().phases()) {
        if (p.has_copy()) {
            EXPECT_EQ(p.copy().total_bytes(), total);
            EXPECT_EQ(p.copy().bytes_processed(), total);
        }
        // Entries without a phase are skipped, and the rest must appear in exactly the order
        // below.
        if (p.phase_case() != proto::job::Restore::Phase::PHASE_NOT_SET) phases.push_back(p.phase_case());
    }
    EXPECT_EQ(phases, (std::vector{proto::job::Restore::Phase::kCopy, proto::job::Restore::Phase::kCreateVm,
                                   proto::job::Restore::Phase::kCleanup}));
    EXPECT_EQ(UUID(message.restore().recovery_point_id()), pointId);
    EXPECT_EQ(message.DebugString().find(kToken), std::string::npos) << "the token shows in the job";
}

// Extents become page writes: whole 512-byte pages, at most the largest write each, a page
// shared by two extents written once with both, holes between extents never written.
TEST(PageWriteSplitter, CutsExtentsIntoWholePageWrites) {
    struct Extent {
        std::int64_t offset;
        std::int64_t length;
    };
    struct Case {
        std::string name;
        std::vector<Extent> extents;
        std::int64_t maxWrite;
        std::vector<std::pair<std::int64_t, std::int64_t>> writes;  // (offset, length)
    };
    // A page filled only in part is held back, since the next extent may add to it. In the second
    // case 700 to 1700 touches pages 512 to 2048: the pages up to 1536 go out as one write, and
    // the last, filled up to 1700, goes out alone at the end. In the third case page 512 waits for
    // the extent at 900 and is written once.
    std::vector<Case> const cases = {
        {"aligned", {{0, 1024}}, 4096, {{0, 1024}}},
        {"unaligned start and end", {{700, 1000}}, 4096, {{512, 1024}, {1536, 512}}},
        {"two extents share a page", {{0, 700}, {900, 124}}, 4096, {{0, 512}, {512, 512}}},
        {"hole between pages", {{0, 100}, {2048, 512}}, 4096, {{0, 512}, {2048, 512}}},
        {"large extent split", {{0, 10000}}, 4096, {{0, 4096}, {4096, 4096}, {8192, 1536}, {9728, 512}}},
        {"split off the page", {{100, 9000}}, 4096, {{0, 4096}, {4096, 4096}, {8192, 512}, {8704, 512}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string disk(16384, '\0');
        std::string expected(16384, '\0');
        std::vector<std::pair<std::int64_t, std::int64_t>> writes;
        // The callback applies each write to a model of the disk and records it. Thus both the
        // cutting of the writes and the resulting contents are checked.
        zorv::azure::PageWriteSplitter splitter(16384, c.maxWrite, [&](std::int64_t offset, auto data) {
            EXPECT_EQ(offset % 512, 0);
            EXPECT_EQ(data->size() % 512, 0u);
            EXPECT_LE(static_cast<std::int64_t>(data->size()), c.maxWrite);
            disk.replace(static_cast<std::size_t>(offset), data->size(), *data);
            writes.emplace_back(offset, static_cast<std::int64_t>(data->size()));
        });
        char fill = 'a';
        for (auto const& e : c.extents) {
            // Each extent gets its own letter, so data landing in the wrong extent's place would
            // show.
            std::string data(static_cast<std::size_t>(e.length), fill++);
            expected.replace(static_cast<std::size_t>(e.offset), data.size(), data);
            splitter.add(e.offset, data);
        }
        // Only here is it known that no further extent follows, so a last page that is still
        // partly filled can go out.
        splitter.finish();
        EXPECT_EQ(writes, c.writes);
        EXPECT_TRUE(disk == expected);
    }
    zorv::azure::PageWriteSplitter splitter(4096, 4096, [](std::int64_t, auto) {});
    // Ends at 1001, so the extent at 500 goes backwards. The one at 4000 is in order, but it would
    // end at 4200, past the 4096 bytes of the disk.
    splitter.add(1000, "x");
    EXPECT_THROW(splitter.add(500, "y"), Error) << "an extent before the previous one";
    EXPECT_THROW(splitter.add(4000, std::string(200, 'z')), Error) << "beyond the disk";
}

// A failure at each remote call leaves exactly what is complete; write access never outlives
// a copy, and a signature never shows in the error.
TEST_F(AzureRestoreTest, FailureAtEachRemoteCallLeavesTheCompletedResources) {
    struct Case {
        std::string operation;
        json scenario;
        // Resources left: disks (by number), interface, machine started.
        std::set<int> disks;
        bool nic;
        int revokes;
    };
    json const refused = {{"status", 409}, {"body", {{"error", {{"code", "Conflict"}, {"message", "refused"}}}}}};
    // A write URL nothing answers at: the uploads fail.
    json const deadUrl = {{"status", 200},
                          {"body", {{"accessSAS", "http://127.0.0.1:1/a/disks/x.vhd?sv=1&sig=SECRETSIGNATURE"}}}};
    // A failed first disk leaves no disk, and the single revoke shows that the second did not get
    // as far as its grant. The revoke is expected even where the grant itself was refused. Once
    // both disks are copied they stay, whatever fails later. The interface is removed when the VM
    // cannot be created, but stays when only the start fails.
    std::vector<Case> const cases = {
        {"createDisk", refused, {}, false, 0},
        {"grantAccess", refused, {}, false, 1},
        {"grantAccess", deadUrl, {}, false, 1},
        {"createNIC", refused, {1, 2}, false, 2},
        {"createVM", refused, {1, 2}, false, 2},
        {"startVM", refused, {1, 2}, true, 2},
    };
    std::vector<Written> images = {image(MiB + 512, 11), image(MiB, 12)};
    UUID const pointId = point(images, 946684800 + 5);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.scenario.dump());
        auto arm = standin();
        arm->scenario(c.operation, c.scenario);
        auto restore = job(request(pointId));
        restore->executeInCurrentThread();
        auto const message = restore->toMessage();
        EXPECT_EQ(restore->state(), zorv::Job::FAILED);
        auto const text = message.DebugString();
        // The deadUrl case puts this text into the URL of the failing upload, so an error that
        // quoted the URL would reveal it.
        EXPECT_EQ(text.find("SECRETSIGNATURE"), std::string::npos) << text;
        EXPECT_EQ(text.find(kToken), std::string::npos);

        std::set<std::string> disks;
        for (int n : c.disks) disks.insert(diskName(*restore, n));
        auto left = arm->resources("disks");
        // A refused creation leaves nothing the job knows of; the stand-in keeps what it was sent.
        if (c.operation == "createDisk") left.erase(diskName(*restore, 1));
        EXPECT_EQ(left, disks);
        auto nics = arm->resources("networkInterfaces");
        if (c.operation == "createNIC") nics.erase("nic1");
        EXPECT_EQ(nics.count("nic1"), c.nic ? 1u : 0u);
        int revokes = 0;
        for (auto const& [method, path] : arm->calls()) revokes += path.ends_with("/endGetAccess");
        EXPECT_EQ(revokes, c.revokes);
        for (auto const& name : disks) {
            // Either image may be behind a name: the disks are 2 MiB and 1 MiB. Asking for the
            // larger length and counting back from the end of what arrived finds the footer in
            // both.
            auto const bytes = blob(name, 2 * MiB + 512);
            EXPECT_EQ(bytes.substr(bytes.size() - 512, 8), "conectix") << name << " is complete";
        }
    }
}

// A stored block that no longer reads back is reported once per extent that carries it, and
// the restore goes on.
TEST_F(AzureRestoreTest, BadBlocksBecomeOneWarningPerExtent) {
    auto arm = standin();
    auto backend = server->backend();
    proto::storage::Image message;
    UUID const id = UUID::random();
    *message.mutable_id() = id;
    message.set_size(MiB);
    message.set_block_size(4096);
    auto made = must(backend->createImage(message, std::nullopt));
    std::mt19937 random(5);
    std::string data(static_cast<std::size_t>(MiB), '\0');
    for (auto& c : data) c = static_cast<char>(random());
    // One write over the whole image, so that it is restored as a single extent. The warning's
    // offset and length below depend on this.
    must(backend->write(made, 0, {data.data(), data.size()}, false, {}, {}));
    must(backend->finishImage(made));
    google::protobuf::Timestamp created;
    created.set_seconds(946684800 + 1);
    UUID const pointId = UUID::random();
    must(backend->createRecoveryPoint(pointId, {id}, UUID::random(), created, {}));
    {
        // The first stored block's bytes, changed on disk.
        auto path = backend->storageDriver()->paths().data(id, UUID::null, 0);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file) << path;
        file.seekg(7);
        char c = 0;
        file.read(&c, 1);
        // Flipping one bit guarantees a different byte, whatever was stored there.
        c = static_cast<char>(c ^ 0x20);
        // A file stream must be repositioned between a read and a write. The seek also returns to
        // the byte that was just read.
        file.seekp(7);
        file.write(&c, 1);
    }
    auto restore = job(request(pointId, false));
    restore->executeInCurrentThread();
    auto const message2 = restore->toMessage();
    ASSERT_EQ(restore->state(), zorv::Job::SUCCEEDED) << message2.DebugString();
    std::vector<proto::Error> warnings;
    for (auto const& d : message2.diagnostics())
        if (d.code() == proto::errors::DATA_CORRUPTION) warnings.push_back(d);
    // The bad block is 4096 bytes, but the warning describes the extent that carries it, so the
    // length expected below is the full MiB.
    ASSERT_EQ(warnings.size(), 1u) << message2.DebugString();
    EXPECT_EQ(warnings[0].severity(), proto::Error::SEV_WARNING);
    auto const& details = warnings[0].details();
    EXPECT_EQ(details.at("image_id"), to_string(id));
    EXPECT_EQ(details.at("job_id"), to_string(restore->id()));
    EXPECT_EQ(details.at("offset"), "0");
    EXPECT_EQ(details.at("length"), std::to_string(MiB));
    // Not started: the machine was not asked to power on.
    for (auto const& [method, path] : arm->calls()) EXPECT_FALSE(path.ends_with("/start"));
    // The rest of the disk is the image's.
    auto const bytes = blob(diskName(*restore, 1), MiB + 512);
    // The changed byte lies in the first block, so that block is left out and everything after it
    // must match.
    EXPECT_TRUE(bytes.substr(4096, static_cast<std::size_t>(MiB - 4096)) == data.substr(4096));
}

// Cancelled while the second disk's access is being granted: the first disk stays complete,
// the second goes, and its access is revoked.
TEST_F(AzureRestoreTest, CancelledDuringTheSecondDiskKeepsTheFirst) {
    auto arm = standin();
    // The grant is answered as still in progress and polled, which leaves a span of time in which
    // the cancellation can arrive.
    arm->scenario("grantAccess", {{"status", 202},
                                  {"retry_after", "1"},
                                  {"polls", json::array({{{"status", "InProgress"}},
                                                         {{"status", "InProgress"}},
                                                         {{"status", "Succeeded"}}})}});
    std::vector<Written> images = {image(MiB, 21), image(MiB, 22)};
    UUID const pointId = point(images, 946684800 + 5);
    auto restore = job(request(pointId));
    // Runs in its own thread because the call blocks until the job ends, and the cancellation has
    // to come from outside.
    std::thread runner([&] { restore->executeInCurrentThread(); });
    auto const second = arm->dir / "state/resources/disks" / (diskName(*restore, 2) + ".json");
    bool begun = false;
    // The second disk's stored resource shows that the first is done and the second has begun. The
    // wait is at most 3000 * 10 ms = 30 s.
    for (int i = 0; i < 3000 && !(begun = fs::exists(second)); ++i) std::this_thread::sleep_for(10ms);
    restore->cancel();
    // Joined before any ASSERT, because leaving the test with a joinable thread would terminate
    // the process.
    runner.join();
    ASSERT_TRUE(begun);
    EXPECT_EQ(restore->state(), zorv::Job::CANCELED);
    EXPECT_EQ(arm->resources("disks"), (std::set<std::string>{diskName(*restore, 1)}));
    EXPECT_TRUE(arm->resources("networkInterfaces").empty());
    int revokes = 0;
    for (auto const& [method, path] : arm->calls()) revokes += path.ends_with("/endGetAccess");
    // One for the finished first disk and one for the second, whose grant was cut short.
    EXPECT_EQ(revokes, 2);
    auto const bytes = blob(diskName(*restore, 1), MiB + 512);
    // The image is exactly 1 MiB, so no padding is added and the footer starts right at that
    // offset.
    EXPECT_EQ(bytes.substr(MiB, 8), "conectix");
}

}  // namespace
}  // namespace zorv::test
