/*
 * Writes a small repository through the storage engine, then browses it as a file system whose
 * paths have up to three elements: chain, point and image, each a UUID. The writing helper keeps
 * the bytes it wrote, closes its engine, and hands out file systems that open the same directory
 * again, so listings, types, sizes and reads are compared with data known from the writing side.
 * Directory snapshots taken before and after show that browsing, and each refused change, left
 * storage alone. The failure tests separate path errors, raised as plain runtime errors, from
 * engine and id errors, which carry a code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "errors.pb.h"
#include "storage/backend/backendfixture.h"
#include "storage/helpers.h"
#include "storage/vfs/backend/image.h"
#include "storage/vfs/backend/repository.h"
#include "vfs/helpers.h"
#include "vfs/local.h"

namespace vfs::backend::test {
namespace {

using zorv::UUID;
using vfs::test::readAll;
using zorv::storage::Backend;
using zorv::storage::test::BackendOptions;
using zorv::storage::Presets;
using zorv::storage::test::BackendFixture;
using zorv::storage::test::password;

// The declared size of every image, 1 MiB, however few bytes are written into it. An image with
// less data still reads at this length.
constexpr int64_t Size = 1 << 20;

// Every directory and file below `root`, files with their bytes: what browsing must not change.
std::map<std::string, std::string> snapshot(std::filesystem::path const& root) {
    std::map<std::string, std::string> tree;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto const name = std::filesystem::relative(entry.path(), root).string();
        // Directories get a marker entry, so a new or vanished empty directory changes the
        // snapshot too. The reader is fully qualified because the unqualified name here is the one
        // that reads an open vfs File.
        tree[name] = entry.is_directory() ? std::string("<dir>") : zorv::storage::test::readAll(entry.path());
    }
    return tree;
}

// Joins the ids with a slash before each, so {first, basePoint} gives "/<first>/<basePoint>". No
// ids at all would give an empty text, which is turned into the root.
std::string path(std::initializer_list<UUID> ids) {
    std::string text;
    for (auto const& id : ids) text += "/" + to_string(id);
    return text.empty() ? "/" : text;
}

std::vector<std::string> names(std::vector<Child> const& children) {
    std::vector<std::string> out;
    for (auto const& child : children) out.push_back(child.name);
    return out;
}

// A repository written by the engine: chain `first` holds a base point and a child point
// whose image changes 128 KiB of the base; chain `second` holds one point of two images.
struct Written {
    // The order matters: the child image names the base as its parent, and a point takes images
    // that are already finished. Members with initialisers, such as baseBytes, are set before this
    // body runs.
    explicit Written(Presets presets) : f(BackendOptions{.presets = presets}) {
        base = image(UUID::null, 0, baseBytes);
        std::string const patch = vfs::test::pattern(128 << 10, 32);
        childBytes = baseBytes;
        // The expected child is the base with the patch laid over bytes 262144 to 393215, the same
        // place the child image is written below.
        std::memcpy(childBytes.data() + (256 << 10), patch.data(), patch.size());
        child = image(base, 256 << 10, patch);
        other1 = image(UUID::null, 0, otherBytes);
        other2 = image(UUID::null, 0, otherBytes);
        point(basePoint, first, {base});
        point(childPoint, first, {child});
        point(otherPoint, second, {other1, other2});
        // Ends the writing engine here, so open() reads what is on storage. A test that wants to
        // write more has to reopen the fixture first.
        f.close();
    }

    // Makes one finished image holding a single run of data at the given offset. What lies outside
    // the run comes from the parent, or reads as zeros when the parent is the null UUID.
    UUID image(UUID const& parent, int64_t at, std::string const& data) {
        UUID const id = UUID::random();
        auto made = f->createImage(BackendFixture::imageMessage(id, Size, parent), std::nullopt);
        EXPECT_TRUE(made) << made.error().what();
        auto written = f->write(*made, at, gsl::span<char const>(data.data(), data.size()), false, {}, {});
        EXPECT_TRUE(written) << written.error().what();
        auto finished = f->finishImage(*made);
        EXPECT_TRUE(finished) << finished.error().what();
        return id;
    }

    // Returns void because the ASSERT macros leave the function with a bare return. They end only
    // this call, so the constructor goes on to its next step after a failure.
    void point(UUID const& id, UUID const& chain, std::set<UUID> const& images) {
        auto made = f->createRecoveryPoint(id, images, chain, {}, {});
        ASSERT_TRUE(made) << made.error().what();
        auto added = f->updateRecoveryChain(chain, *made);
        ASSERT_TRUE(added) << added.error().what();
    }

    // Each call builds a new Repository over the fixture's directory, with its own engine, so
    // nothing is shared with the writing one except the files.
    FileSystem open() const {
        return FileSystem(std::make_shared<Repository>(local::filesystem(), f.dir.path(), password()));
    }

    BackendFixture f;
    UUID first = UUID::random(), second = UUID::random();
    UUID basePoint = UUID::random(), childPoint = UUID::random(), otherPoint = UUID::random();
    // Filled in by the constructor body, each from the id that image() drew at random.
    UUID base, child, other1, other2;
    std::string baseBytes = vfs::test::pattern(Size, 31);
    std::string childBytes;
    // Only 300 KiB, so the rest of the 1 MiB image is never written and has to read as zeros.
    std::string otherBytes = vfs::test::pattern(300 << 10, 33);
};

// Chains and points come in the order the engine reads them from storage, which for some
// formats is the directory's.
std::vector<std::string> sorted(std::vector<std::string> names) {
    // Works on its own copy, so the caller's list keeps its order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> texts(std::set<UUID> const& ids) {
    std::vector<std::string> out;
    for (auto const& id : ids) out.push_back(to_string(id));
    // Sorted by text, so that it can be compared with names that went through the same sorting.
    return sorted(out);
}

class RepositoryFileSystem : public ::testing::TestWithParam<Presets> {};

// Listings, types, sizes and reads, then every refusal, all over one engine; the repository's
// files are the same bytes afterwards.
TEST_P(RepositoryFileSystem, BrowsesAndReadsWithoutChangingTheRepository) {
    Written w(GetParam());
    // Taken after the writing engine has closed and before the first file system is opened, so a
    // difference at the end comes from the browsing.
    auto const before = snapshot(w.f.dir.path());
    {
        FileSystem fs = w.open();
        EXPECT_EQ(fs.type(), FileSystemKind::Repository);

        auto chains = fs.children("/");
        EXPECT_EQ(sorted(names(chains)), texts({w.first, w.second}));
        for (auto const& chain : chains) {
            EXPECT_EQ(chain.status.type, FileType::directory);
            EXPECT_EQ(chain.status.size, 0u);
            EXPECT_FALSE(chain.status.lastWriteTime);
        }

        EXPECT_EQ(sorted(names(fs.children(path({w.first})))), texts({w.basePoint, w.childPoint}));
        // A trailing separator names the same chain.
        EXPECT_EQ(names(fs.children(path({w.first}) + "/")).size(), 2u);

        // Images in UUID order, as blocks of size 0; the chain element does not decide.
        std::vector<std::string> const images = texts({w.other1, w.other2});
        // The images are found by the point alone: the other chain and even a random one give the
        // same list. The list is compared without sorting, so its order is checked as well.
        for (auto const& chain : {w.second, w.first, UUID::random()}) {
            auto listed = fs.children(path({chain, w.otherPoint}));
            EXPECT_EQ(names(listed), images);
            for (auto const& image : listed) {
                EXPECT_EQ(image.status.type, FileType::block);
                EXPECT_EQ(image.status.size, 0u);
            }
        }

        struct TypeCase {
            std::string path;
            FileType type;
        };
        // The random ids are well-formed UUIDs, so they are answered with not_found; text that is
        // no UUID raises an error instead, as the failure test shows.
        for (auto const& [p, type] : std::vector<TypeCase>{
                 {"/", FileType::directory},
                 {"", FileType::directory},
                 {path({w.first}), FileType::directory},
                 {path({w.first, w.childPoint}), FileType::directory},
                 {path({w.first, w.childPoint, w.child}), FileType::block},
                 {path({UUID::random()}), FileType::not_found},
                 {path({w.first, UUID::random()}), FileType::not_found},
                 {path({w.first, w.childPoint, UUID::random()}), FileType::not_found},
             }) {
            EXPECT_EQ(fs.type(p), type) << p;
        }
        // The size comes from asking for this one image; the listing above reports 0 for images.
        EXPECT_EQ(fs.size(path({w.first, w.childPoint, w.child})), static_cast<uint64_t>(Size));

        // The child reads as its chain composes it; the base as written.
        File child = fs.open(path({w.first, w.childPoint, w.child}));
        EXPECT_EQ(child.name(), to_string(w.child));
        EXPECT_EQ(child.type(), FileType::block);
        EXPECT_EQ(child.size(), Size);
        EXPECT_EQ(child.alignment(), 65536);
        // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of bytes twice.
        EXPECT_TRUE(readAll(child) == w.childBytes);
        EXPECT_TRUE(readAll(fs.open(path({w.first, w.basePoint, w.base}))) == w.baseBytes);
        std::string other = w.otherBytes;
        // Pads the 307200 bytes written with zeros up to 1048576, the length the image reads at.
        other.resize(Size, '\0');
        EXPECT_TRUE(readAll(fs.open(path({w.second, w.otherPoint, w.other2}))) == other);

        // Nothing can be written, made or removed.
        auto const notSupported = std::make_error_code(std::errc::operation_not_supported);
        std::string const bytes(65536, 'x');
        // The inner handler checks the code and throws again, so the macro can still see that the
        // exception had the right type.
        EXPECT_THROW(
            try { child.write(0, WriteSpan(bytes.data(), bytes.size())); } catch (zorv::Error const& e) {
                EXPECT_EQ(e.code(), notSupported);
                throw;
            },
            zorv::Error);
        // Asking for Read and Write together is accepted at open, and the refusal comes with the
        // write. Asking for Write alone, below, is refused at open.
        File writable = fs.open(path({w.first, w.childPoint, w.child}), Read | Write);
        EXPECT_THROW(writable.write(0, WriteSpan(bytes.data(), bytes.size())), zorv::Error);
        try {
            fs.open(path({w.first, w.childPoint, w.child}), Write);
            ADD_FAILURE() << "a write-only open was taken";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
            EXPECT_STREQ(e.what(), "Unsupported open flags");
        }
        std::vector<std::function<void()>> refused{
            [&] { fs.remove(path({w.first, w.childPoint, w.child})); },
            [&] { fs.removeAll(path({w.first})); },
            [&] { fs.removeDirectory(path({w.first, w.childPoint})); },
            [&] { fs.createDirectory(path({UUID::random()})); },
            [&] { fs.rename(path({w.first}), path({UUID::random()})); },
            [&] { fs.resize(path({w.first, w.childPoint, w.child}), 0); },
        };
        // Each call gets its own try block, so one that is wrongly accepted is reported by its
        // index and the rest still run.
        for (std::size_t i = 0; i < refused.size(); ++i) {
            try {
                refused[i]();
                ADD_FAILURE() << "change " << i << " was taken";
            } catch (zorv::Error const& e) {
                EXPECT_EQ(e.code(), notSupported) << i;
            }
        }
    }
    // The inner scope has ended, so the file system and its files are gone and anything written
    // while they shut down would show here too.
    EXPECT_TRUE(snapshot(w.f.dir.path()) == before);
}

// The lambda gives the instances readable names instead of the indexes GoogleTest would use.
INSTANTIATE_TEST_SUITE_P(Formats, RepositoryFileSystem, ::testing::Values(Presets::Primary, Presets::Cloud),
                         [](auto const& info) { return info.param == Presets::Primary ? "Primary" : "Cloud"; });

// An image the agent has just finished and not yet given a point opens by its id; letting
// go of it here leaves it to the agent.
TEST(RepositoryFileSystemReading, ImageWithoutPointStaysOnStorage) {
    Written w(Presets::Primary);
    // The constructor closed the engine, and image() needs it open. It then stays open through the
    // whole test, next to the one that browsing opens.
    w.f.reopen();
    UUID const lone = w.image(UUID::null, 0, w.baseBytes);
    // Taken once the lone image is finished, so the image itself belongs to the state that must
    // stay the same.
    auto const before = snapshot(w.f.dir.path());
    {
        // Declared outside the inner scope so that it outlives the file system it is opened from.
        std::optional<File> file;
        {
            FileSystem fs = w.open();
            // basePoint does not hold this image, yet it is found there, whereas a random id in
            // the same position gives not_found.
            EXPECT_EQ(fs.type(path({w.first, w.basePoint, lone})), FileType::block);
            file = fs.open(path({w.first, w.basePoint, lone}));
        }
        // The file keeps the engine it came from.
        EXPECT_TRUE(readAll(*file) == w.baseBytes);
    }
    EXPECT_TRUE(snapshot(w.f.dir.path()) == before);
    // Asked of the engine that has been open all along, after the browsing file and file system
    // are gone.
    auto still = w.f->readableImageExists(lone);
    ASSERT_TRUE(still) << still.error().what();
    EXPECT_TRUE(*still);
}

// Names that are not in the repository, or not ids at all, and paths too deep.
TEST(RepositoryFileSystemFailures, UnknownNamesAndBadPaths) {
    Written w(Presets::Primary);
    FileSystem fs = w.open();
    std::string const image = path({w.first, w.childPoint, w.child});
    std::string const missingImage = path({w.first, w.childPoint, UUID::random()});

    // One failing call and what it must throw. Exactly one of message and code is meaningful, and
    // an empty message selects the code.
    struct Case {
        std::string what;
        std::function<void()> call;
        // A runtime_error's text, or empty for a zorv::Error with `code`.
        std::string message;
        std::error_code code;
    };
    auto const badUuid = make_error_code(zorv::proto::errc::INVALID_UUID_CONVERSION);
    // Listing an image and listing a missing one give the same message, so the refusal rests on
    // the depth of the path and not on whether the image exists.
    std::vector<Case> cases{
        {"four elements", [&] { fs.children(image + "/" + to_string(UUID::random())); }, "Too many path elements", {}},
        {"four elements, type", [&] { fs.type(image + "/" + to_string(UUID::random())); }, "Too many path elements", {}},
        {"listing an image", [&] { fs.children(image); }, "Listing children of images is not supported", {}},
        {"listing a missing image", [&] { fs.children(missingImage); }, "Listing children of images is not supported", {}},
        {"not an id", [&] { fs.children("/backups"); }, "", badUuid},
        {"not an id below a chain", [&] { fs.open(path({w.first}) + "/x/" + to_string(w.child)); }, "", badUuid},
        {"not an id, type", [&] { fs.type(path({w.first}) + "/latest"); }, "", badUuid},
    };
    // Handlers are tried in order, so a zorv::Error ends up in the first one. A case that expects
    // a message fails there, since its message is not empty.
    for (auto const& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no failure";
        } catch (zorv::Error const& e) {
            EXPECT_TRUE(c.message.empty()) << c.what << ": " << e.what();
            EXPECT_EQ(e.code(), c.code) << c.what;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }

    // What the engine cannot give fails with the engine's error.
    EXPECT_THROW(fs.size(missingImage), zorv::Error);
    EXPECT_THROW(fs.open(missingImage), zorv::Error);
    EXPECT_THROW(fs.children(path({w.first, UUID::random()})), zorv::Error);
    EXPECT_THROW(fs.children(path({UUID::random()})), zorv::Error);
    // Directories are no images.
    EXPECT_THROW(fs.open(path({w.first, w.childPoint})), zorv::Error);
}

// An empty repository lists nothing; a directory without one, or the wrong password, fails
// to open and is left as it was.
TEST(RepositoryFileSystemFailures, OpeningEmptyMissingAndLocked) {
    // Closed without an image or a point being written, which leaves a valid repository whose root
    // has no children.
    BackendFixture empty;
    empty.close();
    EXPECT_TRUE(FileSystem(std::make_shared<Repository>(local::filesystem(), empty.dir.path(), password()))
                    .children("/")
                    .empty());

    auto const before = snapshot(empty.dir.path());
    // Only the password differs from the successful open above, so the failure comes from it, and
    // the snapshots show that the attempt wrote nothing.
    EXPECT_THROW(Repository(local::filesystem(), empty.dir.path(), password("wrong")), zorv::Error);
    EXPECT_TRUE(snapshot(empty.dir.path()) == before);

    zorv::test::TempDir nothing;
    try {
        Repository repository(local::filesystem(), nothing.path());
        ADD_FAILURE() << "an empty directory opened as a repository";
    } catch (zorv::Error const& e) {
        // The error carries the directory it failed on. at() throws if the entry is absent, which
        // fails the test as well.
        EXPECT_EQ(e.details().at("path"), nothing.path().string());
    }
    // Opening must not lay out a new repository in a directory that has none.
    EXPECT_TRUE(std::filesystem::is_empty(nothing.path()));
}

}  // namespace
}  // namespace vfs::backend::test
