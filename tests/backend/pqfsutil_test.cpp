// pqfsutil on real repository roots in a temporary directory and in a bucket of gcs-standin:
// its usage rules and exit statuses, provisioning and header round trips, passwords (also
// from standard input), the refused tunings, the checks of a format-2 repository, the
// consolidation commands, and the repository another process holds.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "backend/toolprocess.h"
#include "common/crypto/storageencryption.h"
#include "flockholder.h"
#include "os/repositorylock.h"
#include "storage/backend/backend.h"
#include "storage/backend/scanner.h"
#include "storage/repository/filedriver_v2.h"
#include "storage/repository/filerepositorydriver_v2.h"
#include "storage/storagepaths.h"
#include "storagebackend_v2.pb.h"
#include "tempdir.h"
#include "vfs/google/gcsstandin.h"
#include "vfs/local.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;

ToolResult pqfsutil(fs::path const& dir, std::vector<std::string> const& args, std::string const& input = {},
                    ToolEnv env = {}) {
    return runTool(dir, ZORV_PQFSUTIL, args, env, input);
}

std::string usageText() {
    // The usage text is long; its first and last lines and the status are what callers see.
    return "Directly manages a Pellqyre filesystem.\nDo not run against an in-use filesystem!\n";
}

// The header properties that info logs, as a map.
std::map<std::string, std::string> properties(std::string const& log) {
    std::map<std::string, std::string> out;
    std::regex const line("header property key:([a-z-]+), value:([^\\n]*)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out[(*it)[1]] = std::string((*it)[2]).substr(0, std::string((*it)[2]).find_last_not_of(' ') + 1);
    return out;
}

// Every path under a directory, for failure messages.
std::string listing(fs::path const& root) {
    std::string out;
    for (auto const& entry : fs::recursive_directory_iterator(root)) out += entry.path().string() + "\n";
    return out;
}

// The header files of a root, names and bytes.
std::string headerFiles(fs::path const& root) {
    std::string out;
    for (auto const& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().find(".qyre.storage") != std::string::npos)
            out += entry.path().filename().string() + ":" + slurp(entry.path()) + "\n";
    return out;
}

encryption::AtRestCredentials password(std::string const& text) {
    encryption::AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

proto::storage::Image imageMessage(UUID const& id, std::int64_t size, UUID const& parent = UUID::null) {
    proto::storage::Image message;
    *message.mutable_id() = id;
    if (parent != UUID::null) *message.mutable_parent_id() = parent;
    message.set_size(size);
    message.set_block_size(65536);
    return message;
}

void must(ex::expected<void> const& result) {
    if (!result) throw std::runtime_error(result.error().what());
}

// A finished image of `size` bytes, every block written with `fill`.
void writeImage(storage::Backend& backend, UUID const& id, UUID const& parent, char fill) {
    auto image = backend.createImage(imageMessage(id, 1 << 20, parent), std::nullopt);
    if (!image) throw std::runtime_error(image.error().what());
    std::string const data(1 << 20, fill);
    auto written = backend.write(*image, 0, {data.data(), data.size()}, false, {}, {});
    if (!written) throw std::runtime_error(written.error().what());
    must(backend.finishImage(*image));
}

UUID addPoint(storage::Backend& backend, UUID const& set, UUID const& image) {
    UUID const id = UUID::random();
    auto point = backend.createRecoveryPoint(id, {image}, set,
                                             google::protobuf::util::TimeUtil::GetCurrentTime(), {});
    if (!point) throw std::runtime_error(point.error().what());
    must(backend.updateRecoveryChain(set, *point));
    return id;
}

TEST(PqfsutilUsage, UsageOnStandardErrorWith255) {
    TempDir dir;
    std::vector<std::vector<std::string>> const cases{
        {}, {"info"}, {"info", "--help"}, {"info", "/r", "--help"}, {"info", "/r", "-h"}, {"info", "/r", "-?"},
        {"bogus", "/r"}, {"Info", "/r"},
    };
    for (auto const& args : cases) {
        std::string joined;
        for (auto const& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = pqfsutil(dir.path(), args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(usageText(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("    pqfsutil info --key-file=/path/key.json gs://examplebucket/\n"), std::string::npos);
    }
    // What was wrong comes after the usage; a help request and an empty line need no reason.
    struct Reason {
        std::vector<std::string> args;
        std::string last;
    };
    std::vector<Reason> const reasons{
        {{"bogus", "/r"}, "\npqfsutil: unknown command \"bogus\"\n"},
        {{"Info", "/r"}, "\npqfsutil: unknown command \"Info\"\n"},
        {{"bogus"}, "\npqfsutil: unknown command \"bogus\"\n"},
        {{"info"}, "\npqfsutil: missing <root> after info\n"},
        {{}, ""},
        {{"info", "/r", "--help"}, ""},
        {{"bogus", "--help"}, ""},
    };
    for (auto const& [args, last] : reasons) {
        auto r = pqfsutil(dir.path(), args);
        EXPECT_EQ(r.status, 255);
        std::string const tail = "    pqfsutil info --key-file=/path/key.json gs://examplebucket/\n" + last;
        EXPECT_EQ(r.err.rfind(usageText(), 0), 0u) << r.err;
        ASSERT_GE(r.err.size(), tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    }
}

class PqfsutilTest : public ::testing::Test {
protected:
    ToolResult run(std::vector<std::string> const& args, std::string const& input = {}) {
        return pqfsutil(dir.path(), args, input);
    }
    std::string root() const { return (dir / "r").string(); }
    std::string header() const { return headerFiles(root()); }

    // A provisioned root, integrity-only or with a password.
    void provision(std::string const& type = "cloud", std::string const& pw = {}) {
        ASSERT_EQ(run({"create", root()}).status, 0);
        std::vector<std::string> args{"provision", root(), "--type=" + type};
        if (!pw.empty()) args.push_back("--password=" + pw);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::shared_ptr<storage::Backend> opened(std::string const& pw = {}) {
        auto backend = std::make_shared<storage::Backend>([] { return 16; }, vfs::local::filesystem(), root(), "");
        auto done = backend->open(pw.empty() ? encryption::AtRestCredentials{} : password(pw));
        if (!done) throw std::runtime_error(done.error().what());
        return backend;
    }

    TempDir dir;
};

TEST_F(PqfsutilTest, ProvisionedPresetsShowInInfoAndTuneRoundTrips) {
    provision("cloud");
    auto info = run({"info", root()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("header version:3"), std::string::npos) << info.err;
    std::map<std::string, std::string> const cloud{
        {"block", "65536"}, {"chunk", "object"}, {"compression", "zstd"}, {"object", "4194304"}, {"refs", "proto"}};
    EXPECT_EQ(properties(info.err), cloud) << info.err;

    auto tuned = run({"tune", root(), "compression=lz4"});
    ASSERT_EQ(tuned.status, 0) << tuned.err;
    EXPECT_EQ(properties(run({"info", root()}).err)["compression"], "lz4");

    // Refusals leave the header as it was; the status is the error's code modulo 256.
    auto const before = header();
    struct Case {
        std::string property;
        int status;
        std::string text;
    };
    std::vector<Case> const refused{
        {"compression=gzip", 376 % 256, "Unsupported value for property"},
        {"colour=red", 376 % 256, "Unsupported property"},
        {"block", 376 % 256, "Unsupported value for property"},
        // Without these sizes the repository could not be opened again.
        {"block=", 376 % 256, "Unsupported value for property"},
        {"chunk=", 376 % 256, "Unsupported value for property"},
        {"object=", 376 % 256, "Unsupported value for property"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.property);
        auto r = run({"tune", root(), c.property});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(header(), before);
    }
    opened();

    auto bad = run({"provision", (dir / "other").string(), "--type=Primary"});
    EXPECT_EQ(bad.status, 124);
    EXPECT_NE(bad.err.find("Unknown preset"), std::string::npos);
    EXPECT_EQ(run({"provision", (dir / "other").string()}).status, 124);
}

// A change of where chunks or references live would hide every stored image.
TEST_F(PqfsutilTest, ChunkAndRefsStayOnceTheRepositoryHoldsAnImage) {
    provision("primary");
    // Before any image they may change.
    ASSERT_EQ(run({"tune", root(), "refs=proto"}).status, 0);
    ASSERT_EQ(run({"tune", root(), "refs=file"}).status, 0);
    writeImage(*opened(), UUID::random(), UUID::null, 'a');
    auto const before = header();
    for (std::string property : {"chunk=object", "chunk=1048576", "refs=proto"}) {
        SCOPED_TRACE(property);
        auto r = run({"tune", root(), property});
        EXPECT_EQ(r.status, 124) << r.err;
        EXPECT_EQ(header(), before);
    }
    // The same value, and other properties, still tune.
    EXPECT_EQ(run({"tune", root(), "refs=file"}).status, 0);
    EXPECT_EQ(run({"tune", root(), "compression=off"}).status, 0);
}

TEST_F(PqfsutilTest, PasswordsFromOptionsAndStandardInput) {
    ASSERT_EQ(run({"create", root()}).status, 0);
    // "-" reads the password from a line of standard input.
    auto provisioned = run({"provision", root(), "--type=primary", "--password", "-"}, "first secret\n");
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_EQ(provisioned.err.find("first secret"), std::string::npos);
    EXPECT_EQ(run({"open", root(), "--password=first secret"}).status, 0);
    EXPECT_EQ(run({"open", root(), "-p", "first secret"}).status, 0);
    EXPECT_NE(run({"open", root(), "--password=wrong"}).status, 0);
    // The last argument takes no value: no password, which opens nothing here.
    EXPECT_NE(run({"open", root(), "--password"}).status, 0);

    auto scope = run({"add-creds", root(), "--password=first secret", "--new-password=meta pw", "--scope=admin"});
    EXPECT_EQ(scope.status, 124);
    EXPECT_NE(scope.err.find("Unknown credential scope"), std::string::npos);
    ASSERT_EQ(run({"add-creds", root(), "--password=first secret", "--new-password=-", "--scope=meta"}, "meta pw\n").status, 0);
    EXPECT_EQ(run({"open", root(), "--password=meta pw"}).status, 0);
    ASSERT_EQ(run({"change-creds", root(), "--password=first secret", "--new-password=second"}).status, 0);
    EXPECT_NE(run({"open", root(), "--password=first secret"}).status, 0);
    EXPECT_EQ(run({"open", root(), "--password=second"}).status, 0);
    // The last password of its scope stays; another goes.
    EXPECT_NE(run({"delete-creds", root(), "--del-password=second"}).status, 0);
    ASSERT_EQ(run({"add-creds", root(), "--password=second", "--new-password=third"}).status, 0);
    ASSERT_EQ(run({"delete-creds", root(), "--del-password", "-"}, "second\n").status, 0);
    EXPECT_NE(run({"open", root(), "--password=second"}).status, 0);
    EXPECT_EQ(run({"open", root(), "--password=third"}).status, 0);
}

// Missing headers and local destroys fail instead of passing for success.
// Whatever the log settings, the user is told in one plain line why nothing showed.
TEST_F(PqfsutilTest, NoHeaderAndLocalDestroyFail) {
    fs::create_directories(dir / "empty");
    auto const empty = (dir / "empty").string();
    auto const missing = (dir / "missing").string();
    auto const keyFile = (dir / "missing-key.json").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    std::vector<Case> const cases{
        {{"info", empty}, 1, "pqfsutil: no repository at " + empty + ": No compatible header found\n"},
        {{"tune", empty, "compression=lz4"}, 1, "pqfsutil: no repository at " + empty + ": No compatible header found\n"},
        {{"info", missing}, 1, "pqfsutil: no repository at " + missing + ": No such file or directory\n"},
        {{"info", "--key-file=" + keyFile, "gs://bucket"}, 1,
         "pqfsutil: Cannot read the service account key file '" + keyFile + "': No such file or directory\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto const at = r.err.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(missing));
    provision();
    auto destroyed = run({"destroy", root()});
    EXPECT_EQ(destroyed.status, 124) << destroyed.err;
    EXPECT_NE(destroyed.err.find("local directory is left in place"), std::string::npos) << destroyed.err;
    EXPECT_FALSE(headerFiles(root()).empty()) << listing(root());
    opened();
}

// While another process holds the repository (an agent serving it; flock(1) here), every
// command that would change it refuses, naming the holder, and changes nothing; the reading
// ones still answer. Once the holder is gone the same command runs.
TEST_F(PqfsutilTest, ChangingCommandsRefuseARepositoryAnotherProcessHolds) {
    provision("primary", "pw");
    auto const shown = properties(run({"info", root()}).err);
    ASSERT_NE(shown.at("compression"), "off");
    zorv::test::FlockHolder holding(root());
    pid_t const holder = holding.pid();
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 3000 && RepositoryLock::holder(root()) != holder; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(RepositoryLock::holder(root()), holder);

    auto const before = header();
    auto const files = listing(root());
    std::string const held = "Another process holds the repository " + root() + " (pid " + std::to_string(holder) + ")";
    std::vector<std::vector<std::string>> const changing{
        {"fsck", root(), "--password=pw"},
        {"tune", root(), "compression=off"},
        {"add-creds", root(), "--password=pw", "--new-password=two"},
        {"change-creds", root(), "--password=pw", "--new-password=two"},
        {"delete-creds", root(), "--del-password=pw"},
        {"consolidate", root(), to_string(UUID::random()), "--password=pw"},
        {"provision", root(), "--type=cloud"},
    };
    for (auto const& args : changing) {
        SCOPED_TRACE(args[0]);
        auto const r = run(args);
        EXPECT_EQ(r.status, EBUSY) << r.err;
        EXPECT_NE(r.err.find(held), std::string::npos) << r.err;
        EXPECT_EQ(header(), before);
        EXPECT_EQ(listing(root()), files);
    }
    auto const info = run({"info", root()});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(properties(info.err), shown) << info.err;
    auto const dry = run({"fsck", root(), "--dry-run", "--password=pw"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("ImagesScanned: 0\n"), std::string::npos) << dry.err;

    holding.release();
    auto const tuned = run({"tune", root(), "compression=off"});
    EXPECT_EQ(tuned.status, 0) << tuned.err;
    EXPECT_EQ(properties(run({"info", root()}).err)["compression"], "off");
}

// A format-2 repository with one image that no point names.
TEST_F(PqfsutilTest, FsckOfFormatTwoFindsAndRemovesTheUnreferencedImage) {
    fs::create_directories(root());
    UUID const orphan = UUID::random(), kept = UUID::random(), set = UUID::random();
    UUID dropped;
    {
        auto fileSystem = vfs::local::filesystem();
        storage::Backend::Drivers drivers{std::make_shared<storage::v2::FileStorageDriver>(fileSystem, root()),
                                          std::make_shared<storage::v2::FileRepositoryDriver>(fileSystem, root())};
        storage::Backend backend([] { return 16; }, drivers);
        must(backend.provision(UUID::random(), password("pw"), proto::storageencryption::AES_256_GCM_V1,
                               storage::Presets::None));
        writeImage(backend, orphan, UUID::null, 'o');
        dropped = addPoint(backend, set, orphan);
        writeImage(backend, kept, UUID::null, 'k');
        addPoint(backend, set, kept);
    }
    // The orphan's point goes as a deletion cut short would leave it: every trace of the point
    // removed, the image still there.
    storage::StoragePaths const paths(root());
    for (auto const& entry : fs::directory_iterator(paths.image(orphan)))
        if (entry.path().filename().string().rfind("point.", 0) == 0) fs::remove(entry.path());
    fs::remove_all(paths.point(dropped));
    for (auto const& entry : fs::recursive_directory_iterator(dir / "r" / "set"))
        if (entry.path().filename().string().find(to_string(dropped)) != std::string::npos) fs::remove(entry.path());
    ASSERT_TRUE(fs::exists(paths.image(orphan))) << listing(root());

    // No record of the agent's kept images where the tool looks: a young image of no point
    // may wait for its writer's point, so only one finished two days ago goes.
    auto const meta = paths.imageMeta(orphan);
    fs::last_write_time(meta, fs::last_write_time(meta) - std::chrono::hours(48));

    auto wrong = run({"fsck", root(), "--password=nope"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(wrong.err.find("ImagesScanned"), std::string::npos) << wrong.err;

    auto dry = run({"fsck", root(), "--dry-run", "--password=pw"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("ImagesScanned: 2\nPointsScanned: 1\n"), std::string::npos) << dry.err;
    EXPECT_NE(dry.err.find("\nUnreferenced: 1\n UnknownError: 0\n LocksRemoved: 0\n"), std::string::npos) << dry.err;
    EXPECT_TRUE(fs::exists(paths.image(orphan)));

    auto fixed = run({"fsck", root(), "-p", "pw"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_NE(fixed.err.find("pqfsutil: no record of kept images at "), std::string::npos) << fixed.err;
    EXPECT_NE(fixed.err.find("; set __ZORV_MUTABLE_ROOT to the agent's"), std::string::npos) << fixed.err;
    EXPECT_NE(fixed.err.find("Unreferenced: 1\n"), std::string::npos) << fixed.err;
    EXPECT_FALSE(fs::exists(paths.image(orphan)));
    EXPECT_TRUE(fs::exists(paths.image(kept)));
}

// An image whose record is noise: fsck, with or without --dry-run, counts it malformed, fails
// naming it, and leaves the record as it found it; the image next to it stays referenced.
TEST_F(PqfsutilTest, FsckFailsNamingAnImageWhoseRecordDoesNotParse) {
    for (auto type : {"cloud", "primary"}) {
        SCOPED_TRACE(type);
        fs::remove_all(root());
        provision(type);
        UUID const damaged = UUID::random(), healthy = UUID::random(), set = UUID::random();
        {
            auto backend = opened();
            writeImage(*backend, damaged, UUID::null, 'd');
            addPoint(*backend, set, damaged);
            writeImage(*backend, healthy, UUID::null, 'h');
            addPoint(*backend, set, healthy);
        }
        auto const meta = storage::StoragePaths(root()).imageMeta(damaged);
        {
            std::string noise(200, '\0');
            std::uint32_t x = 12345;
            for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
            std::fstream out(meta, std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(out) << listing(root());
            out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
        }
        auto const before = slurp(meta);
        for (std::vector<std::string> args : {std::vector<std::string>{"fsck", root(), "--dry-run"}, {"fsck", root()}}) {
            SCOPED_TRACE(args.back());
            auto r = run(args);
            EXPECT_EQ(r.status, 183) << r.err;
            EXPECT_NE(r.err.find("ImagesScanned: 2\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("   Referenced: 1\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("    Malformed: 1\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("\"image_ids\":\"" + to_string(damaged) + "\""), std::string::npos) << r.err;
            EXPECT_TRUE(slurp(meta) == before) << "the record was changed";
            EXPECT_TRUE(fs::exists(storage::StoragePaths(root()).image(healthy)));
        }
    }
}

// Records that parse but lack what every record of their kind holds, or an image whose size
// was cut below the blocks it stored: fsck and the start-up check count them malformed, fsck
// fails naming them, and the records stay as they were; the healthy image and point next to
// them stay referenced.
TEST_F(PqfsutilTest, FsckFailsNamingRecordsThatParseButAreDamaged) {
    namespace v2 = proto::storagebackend::v2;
    enum class Kind { point, image };
    struct Damage {
        char const* name;
        Kind kind;
        std::function<void(fs::path const&)> apply;
    };
    auto edit = [](auto record, auto change) {
        return [record, change](fs::path const& path) mutable {
            ASSERT_TRUE(record.ParseFromString(slurp(path))) << path;
            change(record);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << record.SerializeAsString();
        };
    };
    std::vector<Damage> const damages{
        // What a crash can leave: the name in place, no bytes.
        {"point record emptied", Kind::point, [](fs::path const& path) { fs::resize_file(path, 0); }},
        {"point record without its creation time", Kind::point,
         edit(v2::RecoveryPoint(), [](v2::RecoveryPoint& r) { r.clear_create_time(); })},
        {"point record without its set", Kind::point,
         edit(v2::RecoveryPoint(), [](v2::RecoveryPoint& r) { r.clear_endpoint_id(); })},
        {"image size cut below its blocks", Kind::image,
         edit(v2::Image(), [](v2::Image& r) { r.set_size(4096); })},
        {"image record without its id", Kind::image, edit(v2::Image(), [](v2::Image& r) { r.clear_id(); })},
    };
    for (auto const& damage : damages) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(root());
        provision("primary");
        UUID const damagedImage = UUID::random(), healthy = UUID::random(), set = UUID::random();
        UUID damagedPoint;
        {
            auto backend = opened();
            writeImage(*backend, damagedImage, UUID::null, 'd');
            damagedPoint = addPoint(*backend, set, damagedImage);
            writeImage(*backend, healthy, UUID::null, 'h');
            addPoint(*backend, set, healthy);
        }
        storage::StoragePaths const paths(root());
        bool const point = damage.kind == Kind::point;
        auto const meta = point ? paths.pointMeta(damagedPoint) : paths.imageMeta(damagedImage);
        ASSERT_TRUE(fs::exists(meta)) << listing(root());
        damage.apply(meta);
        auto const before = slurp(meta);
        std::string const named = point ? "\"point_ids\":\"" + to_string(damagedPoint) + "\""
                                        : "\"image_ids\":\"" + to_string(damagedImage) + "\"";
        for (std::vector<std::string> args : {std::vector<std::string>{"fsck", root(), "--dry-run"}, {"fsck", root()}}) {
            SCOPED_TRACE(args.back());
            auto r = run(args);
            EXPECT_EQ(r.status, 183) << r.err;
            EXPECT_NE(r.err.find("ImagesScanned: 2\nPointsScanned: 2\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(point ? "   Referenced: 2\n" : "   Referenced: 1\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("    Malformed: 1\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
            EXPECT_TRUE(slurp(meta) == before) << "the record was changed";
        }
        // The start-up check, on the repository opened as the node opens it.
        {
            auto backend = opened();
            auto scanner = backend->scanner();
            ASSERT_TRUE(scanner);
            auto stats = scanner->performFileSystemChecks(3);
            EXPECT_EQ(stats[storage::Scanner::FSCheckStat::Malformed], 1);
            EXPECT_EQ(scanner->malformedPoints(), point ? std::set<UUID>{damagedPoint} : std::set<UUID>{});
            EXPECT_EQ(scanner->malformedImages(), point ? std::set<UUID>{} : std::set<UUID>{damagedImage});
        }
        EXPECT_TRUE(slurp(meta) == before) << "the record was changed";
        EXPECT_TRUE(fs::exists(paths.imageMeta(damagedImage)));
        EXPECT_TRUE(fs::exists(paths.pointMeta(damagedPoint)));
        EXPECT_TRUE(fs::exists(paths.imageMeta(healthy)));
    }
}

// fsck passes only a repository it inspected in full: an empty one does, one with an image
// whose references cannot be read (a directory where the record belongs) fails naming it.
TEST_F(PqfsutilTest, FsckFailsWhenAnImageCouldNotBeInspected) {
    provision("cloud");
    auto clean = run({"fsck", root(), "--dry-run"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.err.find("ImagesScanned: 0\nPointsScanned: 0\n"), std::string::npos) << clean.err;

    UUID const image = UUID::random(), set = UUID::random();
    {
        auto backend = opened();
        writeImage(*backend, image, UUID::null, 'i');
        addPoint(*backend, set, image);
    }
    auto const refs = storage::StoragePaths(root()).imageRefs(image);
    ASSERT_TRUE(fs::remove(refs)) << listing(root());
    fs::create_directories(refs);
    for (std::vector<std::string> args : {std::vector<std::string>{"fsck", root(), "--dry-run"}, {"fsck", root()}}) {
        SCOPED_TRACE(args.back());
        auto r = run(args);
        EXPECT_EQ(r.status, 181) << r.err;
        EXPECT_NE(r.err.find(" UnknownError: 1\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\"uninspected_image_ids\":\"" + to_string(image) + "\""), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(storage::StoragePaths(root()).imageMeta(image)));
    }
}

// Opening and checking a root whose garbage directory is empty deletes nothing, and says so by
// saying nothing; what lies there is deleted and counted.
TEST_F(PqfsutilTest, GarbageIsReportedOnlyWhenSomethingWent) {
    provision("primary");
    for (std::vector<std::string> args : {std::vector<std::string>{"open", root()}, {"fsck", root(), "--dry-run"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Deleted garbage"), std::string::npos) << r.err;
    }
    auto const gc = storage::StoragePaths(root()).gc();
    ASSERT_TRUE(fs::is_directory(gc)) << listing(root());
    fs::create_directories(gc / "old");
    std::ofstream(gc / "old" / "a") << "a";
    std::ofstream(gc / "b") << "b";
    auto r = run({"open", root()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Deleted garbage."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file_count:3"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(gc));
}

// A setting the tool reads before its command that does not parse ends it with the one line
// naming the setting and the tool's error exit, for every command: no abort.
TEST_F(PqfsutilTest, ASettingThatDoesNotParseEndsItWithItsLine) {
    provision("primary");
    struct Row {
        char const* name;
        char const* value;
        std::vector<std::string> args;
    };
    std::vector<Row> const rows{
        {"NETWORK_RETRY_COUNT", "abc", {"info", root()}},
        {"LOG_LEVEL", "-1", {"fsck", root(), "--dry-run"}},
        {"VFS_CACHE_SIZE", "1e3", {"info", root()}},
        {"GRPC_SECURE_CHANNELS", "maybe", {"info", root()}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        auto r = pqfsutil(dir.path(), row.args, {}, {{row.name, row.value}});
        EXPECT_EQ(r.status, 124) << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        // The tool's logger may write its own lines beside it.
        auto const line = std::string("pqfsutil: ") + row.name + "=" + row.value + " ";
        EXPECT_TRUE(r.err.rfind(line, 0) == 0 || r.err.find("\n" + line) != std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ImagesScanned"), std::string::npos) << r.err;
    }
}

TEST_F(PqfsutilTest, AuditAndConsolidateReportOrFailWithTheJob) {
    provision("primary");
    UUID const set = UUID::random(), base = UUID::random(), middle = UUID::random(), top = UUID::random();
    {
        auto backend = opened();
        writeImage(*backend, base, UUID::null, 'b');
        addPoint(*backend, set, base);
        writeImage(*backend, middle, base, 'm');
        writeImage(*backend, top, middle, 't');
        addPoint(*backend, set, top);
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"audit", root()}, {"audit", root(), "not-a-uuid"},
                                          {"consolidate", root()}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 124);
        EXPECT_NE(r.err.find("Set ID is required"), std::string::npos) << r.err;
    }
    auto audit = run({"audit", root(), to_string(set)});
    ASSERT_EQ(audit.status, 0) << audit.err;
    std::regex const counts("delta bytes       : [0-9]+\nextent bytes      : [0-9]+\nstored bytes      : [0-9]+\n"
                            "consolidated bytes: [0-9]+\n");
    EXPECT_TRUE(std::regex_search(audit.err, counts)) << audit.err;
    EXPECT_TRUE(fs::exists(storage::StoragePaths(root()).image(middle)));

    auto consolidated = run({"consolidate", root(), to_string(set)});
    ASSERT_EQ(consolidated.status, 0) << consolidated.err;
    EXPECT_TRUE(std::regex_search(consolidated.err, counts)) << consolidated.err;

    // A set the repository does not hold: the job fails, and so does the command (the code's
    // low eight bits are 0, which must not read as success).
    auto missing = run({"audit", root(), to_string(UUID::random())});
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_NE(missing.err.find("\"error\":\"proto:"), std::string::npos) << missing.err;
}

// gs:// roots on gcs-standin: the key file names the account.
TEST(PqfsutilBucket, CreateProvisionInfoDestroyThroughTheKeyFile) {
    vfs::google::test::Standin standin;
    TempDir dir;
    auto const key = dir.write("key.json", standin.keyJson);
    ToolEnv const env{{"CLOUD_STORAGE_EMULATOR_ENDPOINT", standin.endpoint()},
                                  {"GOOGLE_CLOUD_PROJECT", "project"}};
    auto tool = [&](std::vector<std::string> args) {
        args.push_back("--key-file=" + key.string());
        return pqfsutil(dir.path(), args, {}, env);
    };
    // Without a key file the loader fails before any bucket call, and not with status 0.
    auto noKey = pqfsutil(dir.path(), {"create", "gs://bucket-one"}, {}, env);
    EXPECT_EQ(noKey.status, 1) << noKey.err;

    ASSERT_EQ(tool({"create", "gs://bucket-one"}).status, 0);
    auto provisioned = tool({"provision", "gs://bucket-one/sub", "--type=cloud", "--password=pw"});
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
    auto info = tool({"info", "gs://bucket-one/sub"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(properties(info.err)["chunk"], "object") << info.err;
    EXPECT_EQ(tool({"open", "gs://bucket-one/sub", "--password=pw"}).status, 0);
    // The top of the bucket holds no repository.
    EXPECT_EQ(tool({"info", "gs://bucket-one"}).status, 1);
    ASSERT_EQ(tool({"destroy", "gs://bucket-one/sub"}).status, 0);
    EXPECT_NE(tool({"info", "gs://bucket-one/sub"}).status, 0);
}

}  // namespace
}  // namespace zorv::test
