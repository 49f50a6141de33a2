// The VFS browse service on a loopback server over a disk image (a partition table made with
// parted, an ext4 file system filled by mkfs.ext4 -d, an unformatted partition) stored as an
// image on the tests' own Storage server: request errors, entry names, partitions mounted by
// listing, 1 MiB reads, shared sessions and their pruning.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../image/fixture.h"
#include "errors.pb.h"
#include "os/command.h"
#include "service/loopback.h"
#include "tempdir.h"
#include "vfs/service/service.h"

namespace vfs::service::test {
namespace {

namespace pv = zorv::proto::vfs;
using zorv::UUID;

constexpr long MiB = 1 << 20;

void run(std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements;
    elements.push_back({args.at(0), true});
    for (size_t i = 1; i < args.size(); ++i) elements.push_back({args[i], false});
    auto result = zorv::detail::runCommand(elements);
    if (!result) throw std::runtime_error(args[0] + ": " + result.error().what());
    if (result->second != 0) throw std::runtime_error(args[0] + " failed: " + result->first);
}

std::string fileBytes(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(std::filesystem::path const& p, std::string const& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Browse : public vfs::image::test::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // The files of the ext4 partition.
        auto tree = dir.path() / "tree";
        std::filesystem::create_directories(tree / "boot");
        std::filesystem::create_directories(tree / "a");
        writeFile(tree / "boot" / "kernel", vfs::image::test::pattern(5000, 1));
        writeFile(tree / "a" / "b", "bee");
        writeFile(tree / "empty", "");
        three = vfs::image::test::pattern(3 * MiB, 2);
        half = vfs::image::test::pattern(5 * MiB / 2, 3);
        writeFile(tree / "three", three);
        writeFile(tree / "half", half);
        auto part = dir.path() / "part.img";
        run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree.string(), part.string(), "12M"});
        // Partition 1 [1 MiB, 13 MiB) holds the file system; partition 2 [13 MiB, 15 MiB) nothing.
        auto disk = dir.path() / "disk.img";
        writeFile(disk, "");
        std::filesystem::resize_file(disk, 16 * MiB);
        run({"/usr/sbin/parted", "-s", disk.string(), "mklabel", "msdos", "mkpart", "primary", "ext4", "1MiB", "13MiB",
             "mkpart", "primary", "13MiB", "15MiB"});
        std::string bytes = fileBytes(disk);
        std::string fs = fileBytes(part);
        bytes.replace(static_cast<size_t>(MiB), fs.size(), fs);
        node = server->defaultNode();
        image = writeImage(node, 16 * MiB, {{0, bytes}});
        stored = std::move(bytes);
    }

    template <typename Request>
    Request make(std::string const& path) const {
        Request r;
        *r.mutable_node_id() = node;
        *r.mutable_image_id() = image;
        r.set_path(path);
        return r;
    }
    std::pair<grpc::Status, pv::ListResponse> list(pv::ListRequest const& r) {
        auto stub = pv::VFS::NewStub(loopback.channel());
        grpc::ClientContext c;
        pv::ListResponse out;
        auto status = stub->List(&c, r, &out);
        return {status, out};
    }
    std::pair<grpc::Status, pv::QueryResponse> query(pv::QueryRequest const& r) {
        auto stub = pv::VFS::NewStub(loopback.channel());
        grpc::ClientContext c;
        pv::QueryResponse out;
        auto status = stub->Query(&c, r, &out);
        return {status, out};
    }
    std::pair<grpc::Status, std::vector<std::string>> read(pv::ReadRequest const& r) {
        auto stub = pv::VFS::NewStub(loopback.channel());
        grpc::ClientContext c;
        auto stream = stub->Read(&c, r);
        std::vector<std::string> messages;
        pv::ReadResponse m;
        while (stream->Read(&m)) messages.push_back(m.data());
        return {stream->Finish(), messages};
    }
    // The entry names of a listing.
    static std::vector<std::string> names(pv::ListResponse const& r) {
        std::vector<std::string> out;
        for (auto const& e : r.entries()) out.push_back(e.name());
        return out;
    }
    // The partition that holds the file system: the first block device of the root listing.
    std::string partition() {
        auto [status, root] = list(make<pv::ListRequest>("/"));
        EXPECT_TRUE(status.ok()) << status.error_message();
        for (auto const& e : root.entries())
            if (e.status().type() == pv::Status::BLOCK) return e.name();
        ADD_FAILURE() << "no partition in " << root.ShortDebugString();
        return "";
    }

    zorv::test::TempDir dir;
    // The image's bytes.
    std::string stored;
    std::string three, half;
    UUID node, image;
    vfs::Service service;
    zorv::test::LoopbackServer loopback{&service};
};

TEST_F(Browse, RequestErrorsComeFirst) {
    struct Case {
        char const* name;
        bool node, image, nilNode, nilImage;
        std::string path;
        std::string message;
    };
    Case const cases[] = {
        {"nothing", false, false, false, false, "/", "Missing node id"},
        {"nil node", true, true, true, false, "/", "Null node id"},
        {"no image", true, false, false, false, "/", "Missing image id"},
        {"nil image", true, true, false, true, "/", "Null image id"},
        {"no path", true, true, false, false, "", "Missing path"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto shape = [&](auto r) {
            if (!c.node) r.clear_node_id();
            if (!c.image) r.clear_image_id();
            if (c.nilNode) *r.mutable_node_id() = UUID::null;
            if (c.nilImage) *r.mutable_image_id() = UUID::null;
            r.set_path(c.path);
            return r;
        };
        auto [ls, lr] = list(shape(make<pv::ListRequest>("/")));
        auto [qs, qr] = query(shape(make<pv::QueryRequest>("/")));
        auto [rs, rr] = read(shape(make<pv::ReadRequest>("/")));
        for (auto const* s : {&ls, &qs, &rs}) {
            EXPECT_FALSE(s->ok());
            EXPECT_NE(s->error_message().find(c.message), std::string::npos) << s->error_message();
        }
    }
    EXPECT_EQ(service.sessionCount(), 0u);
}

TEST_F(Browse, ListingMountsPartitionsAndNamesEntriesByPath) {
    std::string const p = partition();
    ASSERT_FALSE(p.empty());
    auto [status, inside] = list(make<pv::ListRequest>(p));
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto got = names(inside);
    for (auto want : {"/boot", "/a", "/three", "/half", "/empty"})
        EXPECT_NE(std::find(got.begin(), got.end(), p + want), got.end()) << p + want << " in " << inside.ShortDebugString();
    for (auto const& e : inside.entries()) {
        if (e.name() == p + "/three") {
            EXPECT_EQ(e.status().type(), pv::Status::FILE);
            EXPECT_EQ(e.status().size(), 3 * MiB);
            EXPECT_GT(e.status().last_write_time().seconds(), 0);
            EXPECT_EQ(e.status().last_write_time().nanos(), 0);
        }
        if (e.name() == p + "/boot") {
            EXPECT_EQ(e.status().type(), pv::Status::DIRECTORY);
        }
    }
    // A path ending in a slash gets no second one.
    auto [s2, a] = list(make<pv::ListRequest>(p + "/a/"));
    ASSERT_TRUE(s2.ok()) << s2.error_message();
    EXPECT_EQ(names(a), std::vector<std::string>{p + "/a/b"});

    // The unformatted partition: its listing fails as not supported, the device keeps type BLOCK.
    auto [s3, root] = list(make<pv::ListRequest>("/"));
    std::string empty;
    for (auto const& e : root.entries())
        if (e.status().type() == pv::Status::BLOCK && e.name() != p) empty = e.name();
    ASSERT_FALSE(empty.empty()) << root.ShortDebugString();
    auto [s4, none] = list(make<pv::ListRequest>(empty));
    EXPECT_FALSE(s4.ok());
    EXPECT_EQ(service.sessionCount(), 1u);
}

TEST_F(Browse, QueryAnswersErrorsInTheEntry) {
    std::string const p = partition();
    auto [ok, found] = query(make<pv::QueryRequest>(p + "/half"));
    ASSERT_TRUE(ok.ok()) << ok.error_message();
    EXPECT_EQ(found.entry().name(), p + "/half");
    EXPECT_EQ(found.entry().status().size(), long(half.size()));
    auto [missing, gone] = query(make<pv::QueryRequest>(p + "/nothing-here"));
    EXPECT_TRUE(missing.ok());
    EXPECT_EQ(gone.entry().name(), p + "/nothing-here");
    EXPECT_TRUE(gone.entry().has_error());
}

TEST_F(Browse, ReadsInWholeMebibytesEndingShort) {
    std::string const p = partition();
    struct Case {
        std::string path;
        std::vector<size_t> sizes;
        std::string const* content;
    };
    std::string const none;
    Case const cases[] = {
        {p + "/empty", {0}, &none},
        {p + "/three", {size_t(MiB), size_t(MiB), size_t(MiB), 0}, &three},
        {p + "/half", {size_t(MiB), size_t(MiB), size_t(MiB / 2)}, &half},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto [status, messages] = read(make<pv::ReadRequest>(c.path));
        ASSERT_TRUE(status.ok()) << status.error_message();
        std::vector<size_t> sizes;
        std::string all;
        for (auto const& m : messages) {
            sizes.push_back(m.size());
            all += m;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_TRUE(all == *c.content);
    }
    auto [missing, nothing] = read(make<pv::ReadRequest>(p + "/nothing-here"));
    EXPECT_FALSE(missing.ok());
}

// A file read over a block the node keeps as damaged: the messages before the block carry the
// file's bytes, then the call ends with the image's error. Its status code is UNKNOWN (the
// service's code for an error that is no gRPC one); DATA_CORRUPTION, naming the image and the
// block, is in the status details, the serialised Error every failed call of the agent carries.
TEST_F(Browse, AReadOverADamagedBlockEndsWithTheImagesError) {
    std::string const p = partition();
    // The file lies in one run on the disk (its pattern repeats every 251 blocks of 4 KiB, so
    // a piece of it alone is found more than once); the block damaged is well inside its second
    // mebibyte.
    std::size_t at = std::string::npos;
    for (auto found = stored.find(three.substr(0, 4096)); found != std::string::npos && at == std::string::npos;
         found = stored.find(three.substr(0, 4096), found + 1))
        if (stored.compare(found, three.size(), three) == 0) at = found;
    ASSERT_NE(at, std::string::npos) << "\"three\" is not in one run on the disk";
    long const start = static_cast<long>(at + MiB + MiB / 4) / vfs::image::test::kBlock * vfs::image::test::kBlock;
    StreamWriter::BadBlocks bad;
    auto* block = bad.Add();
    block->set_offset(start);
    block->set_length(vfs::image::test::kBlock);
    UUID const damaged = writeImage(node, 16 * MiB, {{0, stored}}, UUID::random(), bad);

    // Its partitions are mounted by its own listing.
    auto listing = make<pv::ListRequest>("/");
    *listing.mutable_image_id() = damaged;
    ASSERT_TRUE(list(listing).first.ok());
    auto request = make<pv::ReadRequest>(p + "/three");
    *request.mutable_image_id() = damaged;
    auto [status, messages] = read(request);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0] == three.substr(0, static_cast<size_t>(MiB)));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "The node's check of the image's block failed: its data is damaged");
    zorv::proto::Error error;
    ASSERT_TRUE(error.ParseFromString(status.error_details()));
    EXPECT_EQ(error.code(), zorv::proto::errors::DATA_CORRUPTION);
    EXPECT_EQ(error.details().at("image_id"), zorv::to_string(damaged));
    EXPECT_EQ(error.details().at("offset"), std::to_string(start));
    EXPECT_EQ(error.details().at("length"), std::to_string(vfs::image::test::kBlock));
    // The agent's own clients read it back as that error.
    EXPECT_EQ(zorv::Error(status).code(), zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION));
}

TEST_F(Browse, SessionsAreSharedByImageAndPrunedWhenIdle) {
    auto a = make<pv::QueryRequest>("/");
    a.set_storage_server("one");
    auto b = make<pv::QueryRequest>("/");
    b.set_storage_server("two");
    auto c = make<pv::QueryRequest>("/");
    *c.mutable_node_id() = UUID::random();
    for (auto const* r : {&a, &b, &c}) EXPECT_TRUE(query(*r).first.ok());
    EXPECT_EQ(service.sessionCount(), 1u);

    auto const used = vfs::Service::Clock::now();
    service.prune(used + std::chrono::seconds(299));
    EXPECT_EQ(service.sessionCount(), 1u);
    service.prune(used + std::chrono::seconds(301) + std::chrono::seconds(1));
    EXPECT_EQ(service.sessionCount(), 0u);
    // Opened again on the next request.
    EXPECT_TRUE(query(a).first.ok());
    EXPECT_EQ(service.sessionCount(), 1u);
}

TEST_F(Browse, ConcurrentListingsOfOneSessionMountOnce) {
    // Eight first listings at once, each mounting the partitions of the same session.
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto [status, root] = list(make<pv::ListRequest>("/"));
            EXPECT_TRUE(status.ok()) << status.error_message();
            seen[i] = names(root);
        });
    }
    for (auto& t : threads) t.join();
    for (auto const& s : seen) EXPECT_EQ(s, seen.front());
    std::string const p = partition();
    auto [status, inside] = list(make<pv::ListRequest>(p + "/boot"));
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(names(inside), std::vector<std::string>{p + "/boot/kernel"});
    EXPECT_EQ(service.sessionCount(), 1u);
}

TEST(BrowseTimer, PrunesPeriodicallyAndStopsWithTheService) {
    {
        vfs::Service service(std::chrono::milliseconds(5));
        for (int i = 0; i < 2000 && service.pruneRuns() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(service.pruneRuns(), 3u);
    }
    // A prune still pending when the service goes never runs.
    auto service = std::make_unique<vfs::Service>();
    service.reset();
    SUCCEED();
}

}  // namespace
}  // namespace vfs::service::test
