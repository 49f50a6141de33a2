// The browse tree of an agent's storage, built over the tests' Storage server: names of
// datastores, machines and recovery points and their collisions, lookups and their errors,
// images opened from it, and a tree that is fetched once and never again.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "vfs/image/repository.h"

namespace vfs::image::test {
namespace {

using zorv::UUID;

std::vector<std::string> names(std::vector<Child> const& children) {
    std::vector<std::string> out;
    for (auto const& c : children) out.push_back(c.name);
    return out;
}

// Two nodes share a name (the first listed wins); one is named by slashes only; the default
// node holds the machines.
class BrowseTree : public AgentFixture {
protected:
    zorv::test::TestServerOptions options() override {
        auto o = AgentFixture::options();
        o.node.name = "a/b";
        return o;
    }
    void SetUp() override {
        AgentFixture::SetUp();
        node = server->defaultNode();
        // The server lists nodes in id order.
        slashes = server->addNode(named("///", "00000000-0000-4000-8000-000000000001"));
        firstDup = server->addNode(named("dup", "00000000-0000-4000-8000-000000000002"));
        secondDup = server->addNode(named("dup", "00000000-0000-4000-8000-000000000003"));
        writeImage(secondDup, kBlock, {});
        createPoint(secondDup, UUID::random(), {writeImage(secondDup, kBlock, {})}, 100);

        // vm-1: named by its oldest point; two points within one second show once (the newer).
        vm1Old = writeImage(node, 2 * kBlock, {{0, pattern(2 * kBlock, 1)}});
        vm1Late = writeImage(node, kBlock, {});
        vm1Early = writeImage(node, kBlock, {});
        createPoint(node, e1, {vm1Old}, 1000, {{"vmware_vm_moid", "vm-1"}});
        createPoint(node, e1, {vm1Early}, 2000, {}, 100);
        createPoint(node, e1, {vm1Late}, 2000, {}, 900000000);
        // Named by its endpoint id: its oldest point carries no moid.
        e2Image = writeImage(node, kBlock, {});
        createPoint(node, e2, {writeImage(node, kBlock, {})}, 1000);
        createPoint(node, e2, {e2Image}, 3000, {{"vmware_vm_moid", "vm-9"}});
        // Two endpoints named alike: the smaller id is shown.
        createPoint(node, e3, {writeImage(node, kBlock, {})}, 5000, {{"vmware_vm_moid", "twin"}});
        createPoint(node, e4, {writeImage(node, kBlock, {})}, 6000, {{"vmware_vm_moid", "twin"}});
        server->clearRequests();
    }
    static zorv::test::TestNodeOptions named(std::string name, char const* id) {
        zorv::test::TestNodeOptions o;
        o.name = std::move(name);
        o.id = UUID(std::string(id));
        return o;
    }

    UUID node, slashes, firstDup, secondDup;
    UUID const e1 = UUID::random(), e2 = UUID::random();
    UUID const e3 = UUID(std::string("00000000-0000-4000-8000-0000000000e3"));
    UUID const e4 = UUID(std::string("00000000-0000-4000-8000-0000000000e4"));
    UUID vm1Old, vm1Early, vm1Late, e2Image;
};

TEST_F(BrowseTree, ShowsNodesMachinesPointsAndImagesByTheirNames) {
    FileSystem const tree = vfs::repository::connect("localhost");
    EXPECT_EQ(tree.type(), 11);
    EXPECT_TRUE(tree.impl()->isValid());

    auto const root = tree.children("/");
    EXPECT_EQ(names(root), (std::vector<std::string>{zorv::to_string(slashes), "ab", "dup"}));
    for (auto const& c : root) {
        EXPECT_EQ(c.status.type, FileType::directory);
        EXPECT_EQ(c.status.size, 0u);
        EXPECT_FALSE(c.status.lastWriteTime);
    }
    // The first "dup" listed has no machines; the second's would show one.
    EXPECT_TRUE(tree.children("/dup").empty());
    EXPECT_EQ(names(tree.children("/ab")), (std::vector<std::string>{zorv::to_string(e2), "twin", "vm-1"}));
    EXPECT_EQ(names(tree.children("/ab/vm-1")),
              (std::vector<std::string>{"1970-01-01-00:16:40", "1970-01-01-00:33:20"}));
    EXPECT_EQ(names(tree.children("/ab/vm-1/1970-01-01-00:33:20")), std::vector<std::string>{zorv::to_string(vm1Late)});
    EXPECT_EQ(names(tree.children("/ab/twin")), std::vector<std::string>{"1970-01-01-01:23:20"});

    std::string const image = "/ab/vm-1/1970-01-01-00:16:40/" + zorv::to_string(vm1Old);
    auto const images = tree.children("/ab/vm-1/1970-01-01-00:16:40");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].status.type, FileType::block);
    EXPECT_EQ(images[0].status.size, static_cast<uint64_t>(2 * kBlock));
    EXPECT_EQ(tree.type(image), FileType::block);
    EXPECT_EQ(tree.status(image).size, static_cast<uint64_t>(2 * kBlock));
    EXPECT_EQ(tree.type("/ab/vm-1"), FileType::directory);
    EXPECT_EQ(tree.status("/").type, FileType::directory);

    // One StorageNode listing, a listing per datastore and machine, a query per point shown;
    // then nothing more however the tree is walked.
    EXPECT_EQ(server->requests("StorageNode.List").size(), 1u);
    EXPECT_EQ(server->requests("Repository.List").size(), 3u + 3u);
    EXPECT_EQ(server->requests("Repository.Query").size(), 2u + 2u + 1u);
    for (auto const& r : server->requests("Repository.List"))
        EXPECT_TRUE(r.as<zorv::proto::repository::ListRequest>().has_node_id());
}

TEST_F(BrowseTree, OpensImagesByIdListedOrNot) {
    FileSystem const tree = vfs::repository::connect("localhost");
    std::string const point = "/ab/vm-1/1970-01-01-00:16:40/";
    File const file = tree.open(point + zorv::to_string(vm1Old));
    EXPECT_EQ(file.size(), 2 * kBlock);
    std::string bytes(100, '\0');
    EXPECT_EQ(file.read(kBlock - 50, ReadSpan(bytes.data(), bytes.size())), 100);
    EXPECT_EQ(bytes, pattern(2 * kBlock, 1).substr(kBlock - 50, 100));

    // Spelled in capitals, the id still names the image in its canonical form.
    std::string upper = zorv::to_string(vm1Old);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(tree.open(point + upper).name(), zorv::to_string(vm1Old));

    // Another point's image opens below this one: the list is not consulted.
    EXPECT_EQ(tree.open(point + zorv::to_string(e2Image)).size(), kBlock);
    EXPECT_EQ(thrown([&] { tree.open(point + "not-an-id"); }).code(),
              make_error_code(zorv::proto::errc::INVALID_UUID_CONVERSION));
    EXPECT_EQ(thrown([&] { tree.open(point + zorv::to_string(UUID::random())); }).code(),
              std::make_error_code(std::errc::invalid_argument));
}

TEST_F(BrowseTree, MissingEntriesFailNamingThePathTheFailingLevelReceived) {
    FileSystem const tree = vfs::repository::connect("localhost");
    std::string const image = zorv::to_string(vm1Old);
    std::string const point = "/ab/vm-1/1970-01-01-00:16:40";
    struct Case {
        char const* name;
        std::function<void()> call;
        std::errc condition;
        std::string path;
    };
    for (auto const& c : std::vector<Case>{
             {"children of a missing datastore", [&] { tree.children("/nope"); }, std::errc::not_a_directory, "/nope"},
             {"children of a missing machine", [&] { tree.children("/ab/nope/x"); }, std::errc::not_a_directory,
              "/nope/x"},
             {"children of an image", [&] { tree.children(point + "/" + image); }, std::errc::not_a_directory,
              "/" + image},
             {"type of a missing point", [&] { tree.impl()->type("/ab/vm-1/1999"); }, std::errc::no_such_file_or_directory,
              "/1999"},
             {"status of a missing image", [&] { tree.status(point + "/x"); }, std::errc::no_such_file_or_directory,
              "/x"},
             {"open of a missing machine", [&] { tree.open("/ab/nope/p/" + image); },
              std::errc::no_such_file_or_directory, "/nope/p/" + image},
             // The tree holds no name below an image: those are its file system's.
             {"status below an image", [&] { tree.status(point + "/" + image + "/below"); }, std::errc::not_a_directory,
              "/" + image + "/below"},
             {"type below an image", [&] { tree.impl()->type(point + "/" + image + "/a/b"); },
              std::errc::not_a_directory, "/" + image + "/a/b"},
             {"open of another image's id below an image",
              [&] { tree.open(point + "/" + image + "/" + zorv::to_string(e2Image)); }, std::errc::not_a_directory,
              "/" + image + "/" + zorv::to_string(e2Image)},
         }) {
        SCOPED_TRACE(c.name);
        auto error = thrown(c.call);
        EXPECT_EQ(error.code(), std::make_error_code(c.condition));
        EXPECT_EQ(error.details().at("path"), c.path);
    }
    // A relative path cannot be split.
    EXPECT_EQ(thrown([&] { tree.impl()->children("ab"); }).code(), std::make_error_code(std::errc::invalid_argument));
    // Written to, it refuses.
    EXPECT_EQ(thrown([&] { tree.impl()->createDirectory("/x"); }).code(),
              std::make_error_code(std::errc::operation_not_supported));
}

TEST(BrowseTreePaths, SplitAndRoot) {
    struct Case {
        char const* path;
        char const* head;
        char const* rest;
    };
    for (auto const& c : std::vector<Case>{
             {"/", "/", "/"},
             {"/a", "a", "/"},
             {"/a/b/c", "a", "/b/c"},
         }) {
        SCOPED_TRACE(c.path);
        auto const [head, rest] = split(c.path);
        EXPECT_EQ(head, Path(c.head));
        EXPECT_EQ(rest, Path(c.rest));
    }
    EXPECT_EQ(thrown([] { split("a/b"); }).code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(thrown([] { split(""); }).code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(isRoot("/"));
    EXPECT_FALSE(isRoot("/a"));
    EXPECT_FALSE(isRoot(""));
}

class BrowseTreeFailures : public AgentFixture {};

TEST_F(BrowseTreeFailures, AFailedCallLeavesNoTree) {
    UUID const node = server->defaultNode();
    UUID const endpoint = UUID::random();
    createPoint(node, endpoint, {writeImage(node, kBlock, {})}, 1000);
    createPoint(node, endpoint, {writeImage(node, kBlock, {})}, 2000);
    // The newest point's query fails.
    server->failStreamsAfter("Repository.Query", 0, 1);
    auto error = thrown([] { vfs::repository::connect("localhost"); });
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(error.details().at("address"), "localhost");
    EXPECT_EQ(server->requests("Repository.Query").size(), 1u);

    // Nothing answers at this address.
    zorv::StartupConfig::instance()->clientTimeouts = "storagenode_list_seconds=1";
    auto* config = zorv::StartupConfig::instance();
    bool const secure = config->grpcSecureChannels;
    config->grpcSecureChannels = false;
    error = thrown([] { vfs::repository::connect("127.0.0.1:1"); });
    config->grpcSecureChannels = secure;
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(error.details().at("address"), "127.0.0.1:1");
}

}  // namespace
}  // namespace vfs::image::test
