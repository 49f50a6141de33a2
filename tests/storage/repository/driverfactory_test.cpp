/*
 * Puts storage roots into known on-disk states and checks which driver pair `makeFileDrivers`
 * picks for each, whether `probeHeader` finds a header there, and when provisioning must refuse.
 * `make` lays out a state, and `versionOf` reduces the returned pair to one number that the tests
 * compare. Every state gets a fresh temporary directory, except in the cloud test, which stacks
 * two formats in one root. The refusal tests also look at the directory afterwards, because an
 * error alone would not show that nothing was written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto/storageencryption.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/helpers.h"
#include "storage/repository/driverfactory.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "storage/repository/filerepositorydriver_v1.h"
#include "storage/repository/filerepositorydriver_v2.h"
#include "storage/repository/filerepositorydriver_v3.h"
#include "storage/repository/v1header.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using encryption::AtRestCredentials;
using test::TempDir;
namespace enc = proto::storageencryption;

AtRestCredentials password(std::string const& text) {
    AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

// The format version of a driver pair; 0 when the two disagree.
int versionOf(FileDrivers const& drivers) {
    // Both halves must cast to the same version, so a mixed pair falls through to 0. No case
    // expects 0, which makes such a pair fail instead of passing for the version of one half.
    auto const& [s, r] = drivers;
    if (std::dynamic_pointer_cast<v3::FileStorageDriver>(s) && std::dynamic_pointer_cast<v3::FileRepositoryDriver>(r))
        return 3;
    if (std::dynamic_pointer_cast<v2::FileStorageDriver>(s) && std::dynamic_pointer_cast<v2::FileRepositoryDriver>(r))
        return 2;
    if (std::dynamic_pointer_cast<v1::FileStorageDriver>(s) && std::dynamic_pointer_cast<v1::FileRepositoryDriver>(r))
        return 1;
    return 0;
}

// The last three states hold something at a header's path that does not yield a header. The traces
// print the enumerator's number, so a failure under trace 6 concerns `TornIdFile`.
enum class Root { Empty, V1, V2, V3, V3AndIdFile, UnparsableHeader, TornIdFile, UnreadableIdFile };

// The ASSERT macros return from the function they stand in, hence the void result. They end only
// this function, and the calling test runs on.
void make(Root kind, vfs::FileSystem const& fs, std::filesystem::path const& root) {
    StoragePaths paths(root);
    switch (kind) {
    case Root::Empty: break;
    case Root::V1: ASSERT_TRUE(saveV1Header(fs, paths.HeaderV1(), UUID::random())); break;
    case Root::V2:
        ASSERT_TRUE(v2::FileStorageDriver(fs, root).provision(password("pw"), enc::AES_256_GCM_V1, Presets::None));
        break;
    case Root::V3:
    case Root::V3AndIdFile:
        ASSERT_TRUE(v3::FileStorageDriver(fs, root).provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary));
        // A stray id file beside a format-3 header (provisioning refuses to make one there).
        if (kind == Root::V3AndIdFile) {
            ASSERT_TRUE(saveV1Header(fs, paths.HeaderV1(), UUID::random()));
        }
        break;
    // The text sits under the very name that the other tests check for a freshly written header.
    case Root::UnparsableHeader: test::writeAll(root / versionedHeaderName(0), "\xff\xff not a header"); break;
    case Root::TornIdFile: test::writeAll(paths.HeaderV1(), "1234"); break;
    // A directory in the id file's place makes the path exist while its content cannot be read as
    // a file.
    case Root::UnreadableIdFile: std::filesystem::create_directory(paths.HeaderV1()); break;
    }
}

TEST(DriverFactory, ProbingOrder) {
    auto local = vfs::local::filesystem();
    struct Case {
        Root root;
        int version;
        bool header;
    };
    // `header` tells whether probing finds a readable header, which is separate from the version
    // picked. `V3AndIdFile` has both markers and must give 3, so the versioned header wins over
    // the id file. `TornIdFile` must still give the version 1 drivers although no header can be
    // probed: falling back to 3 would treat an old root like an empty one.
    for (auto const& c : {Case{Root::Empty, 3, false}, Case{Root::V1, 1, true}, Case{Root::V2, 2, true},
                          Case{Root::V3, 3, true}, Case{Root::V3AndIdFile, 3, true},
                          Case{Root::UnparsableHeader, 3, false}, Case{Root::TornIdFile, 1, false},
                          Case{Root::UnreadableIdFile, 1, false}}) {
        SCOPED_TRACE(static_cast<int>(c.root));
        TempDir dir;
        make(c.root, local, dir.path());
        auto drivers = makeFileDrivers(local, dir.path(), "");
        EXPECT_EQ(versionOf(drivers), c.version);
        auto probed = probeHeader(local, dir.path());
        EXPECT_EQ(probed.has_value(), c.header);
        if (probed) {
            EXPECT_EQ(static_cast<int>(probed->header.version()), c.version);
        }
    }
}

TEST(DriverFactory, CloudRecognisesOnlyVersionThree) {
    TempDir dir;
    test::Faulty cloud;
    cloud.impl->cloud = true;
    cloud.impl->local = false;
    // Both formats are laid out through the real local file system, and only the calls under test
    // get the one marked as cloud. Neither marker may count there: the pair is version 3 and the
    // probe comes back empty.
    make(Root::V2, vfs::local::filesystem(), dir.path());
    make(Root::V1, vfs::local::filesystem(), dir.path());
    EXPECT_EQ(versionOf(makeFileDrivers(cloud.fs, dir.path(), "")), 3);
    EXPECT_FALSE(probeHeader(cloud.fs, dir.path()));
}

// Roots that hold a repository the factory cannot read must never get a fresh header.
TEST(DriverFactory, UnreadableRootsAreNeverProvisionedOver) {
    auto local = vfs::local::filesystem();
    for (Root kind : {Root::UnparsableHeader, Root::TornIdFile, Root::UnreadableIdFile}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        make(kind, local, dir.path());
        auto [storage, repository] = makeFileDrivers(local, dir.path(), "");
        EXPECT_FALSE(storage->open(password("pw")));
        EXPECT_FALSE(storage->provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary));
        // The version-1 repository driver only lays out directories; the others must refuse.
        if (kind == Root::UnparsableHeader) {
            EXPECT_FALSE(repository->provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / versionedHeaderName(1)));
        // `UnparsableHeader` is left out because `make` itself put a file under this name, so its
        // existence would say nothing about provisioning.
        if (kind != Root::UnparsableHeader) {
            EXPECT_FALSE(std::filesystem::exists(dir / versionedHeaderName(0)));
        }
        if (kind == Root::TornIdFile) {
            // The four bytes must survive unchanged, which shows that the refused calls did not
            // rewrite the id file.
            EXPECT_EQ(test::readAll(StoragePaths(dir.path()).HeaderV1()), "1234");
        }
    }
}

TEST(DriverFactory, DefaultDriversRefuseHeaderlessData) {
    auto local = vfs::local::filesystem();
    TempDir dir;
    // Directories without any header are enough to make the root count as used. The empty root
    // further down differs in just this and provisions normally.
    std::filesystem::create_directories(dir / "image" / "ab");
    auto [storage, repository] = makeFileDrivers(local, dir.path(), "");
    auto refused = storage->provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION));
    EXPECT_FALSE(std::filesystem::exists(dir / versionedHeaderName(0)));

    // A fresh root provisions and then probes as version 3.
    TempDir fresh;
    auto drivers = makeFileDrivers(local, fresh.path(), "");
    auto utils = drivers.first->provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary);
    ASSERT_TRUE(utils) << utils.error();
    // The storage driver goes first, since its provisioning returns the cipher utilities that the
    // repository driver is opened with.
    ASSERT_TRUE(drivers.second->open(*utils));
    auto probed = probeHeader(local, fresh.path());
    ASSERT_TRUE(probed);
    EXPECT_EQ(UUID(probed->header.id()), drivers.first->id());
}

}  // namespace
}  // namespace zorv::storage
