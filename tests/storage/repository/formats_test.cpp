/*
 * Runs the storage and repository drivers of formats 1, 2 and 3 on temporary roots and checks what
 * they accept, what they refuse and what they leave on disk. The tests provision a root or plant
 * files in it and then, in many cases, go back to it through a second driver, so that the checks
 * rest on the stored state and not on what the first driver remembers. Refusals are mostly matched
 * by error code, and in some tests by the error's details as well. The last test sends recovery
 * points through the base class shared by the format 2 and format 3 repository drivers.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto/storageencryption.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/engine/cipherutils.h"
#include "storage/helpers.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "storage/repository/filerepositorydriver_v2.h"
#include "storage/repository/filerepositorydriver_v3.h"
#include "storagebackend_header.pb.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using encryption::AtRestCredentials;
using test::TempDir;
namespace enc = proto::storageencryption;
namespace pb = proto::storagebackend;

// Sets nothing but the password. A default AtRestCredentials stands for no credentials in these
// tests.
AtRestCredentials password(std::string const& text) {
    AtRestCredentials credentials;
    credentials.password = secure_string(text.begin(), text.end());
    return credentials;
}

// Compares whole error codes, so the category has to match as well as the number.
bool hasCode(Error const& e, proto::errc code) { return e.code() == proto::make_error_code(code); }

// Walks the whole tree and adds each entry's bool as 0 or 1, so directories do not count. Equal
// numbers before and after a refused call show that it left no additional file behind.
std::size_t fileCount(std::filesystem::path const& dir) {
    std::size_t n = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

// A format-3 header with exactly the given properties.
void writeV3Header(vfs::FileSystem const& fs, StoragePaths const& paths, std::map<std::string, std::string> props) {
    // The ASSERT macros return from the function they stand in, which therefore has to be void. A
    // failure here ends this helper but not the test that called it.
    Header header;
    header.generation = -1;
    header.header.set_version(pb::StorageHeader::VER_3);
    ASSERT_TRUE(initNewHeader(header, password("pw"), enc::AES_256_GCM_V1));
    // The properties go in after initNewHeader and before saveHeader, so they are part of the
    // header that reaches the disk.
    for (auto const& [k, v] : props) (*header.header.mutable_properties())[k] = v;
    ASSERT_TRUE(saveHeader(header, fs, paths));
}

TEST(V2StorageDriver, ProvisionOpenAndHeaderVersion) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    {
        // The first driver lives only in this block. What follows works from the files it left.
        v2::FileStorageDriver driver(fs, dir.path());
        // An empty root has no header to open, and the error code tells that apart from a wrong
        // password or a wrong version.
        auto opened = driver.open(password("pw"));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(hasCode(opened.error(), proto::errc::STORAGE_NODE_NOT_FOUND));
        // The preset is ignored: version 2 has no properties.
        auto utils = driver.provision(password("pw"), enc::AES_256_GCM_V1, Presets::Cloud);
        ASSERT_TRUE(utils) << utils.error();
        EXPECT_EQ((*utils)->suite(), enc::AES_256_GCM_V1);
        // The first header of a new root is stored under the versioned name for 0.
        ASSERT_TRUE(std::filesystem::exists(dir / versionedHeaderName(0)));
        EXPECT_EQ(driver.blockSize(), 65536);
        // Asking for compression reports success but changes nothing: the driver still answers
        // COMPRESS_OFF afterwards. A caller has to read compression() to learn what is in effect.
        ASSERT_TRUE(driver.setCompression(proto::storageencoding::COMPRESS_ZSTD));
        EXPECT_EQ(driver.compression(), proto::storageencoding::COMPRESS_OFF);
    }
    auto header = v2::loadV2Header(fs, StoragePaths(dir.path()));
    // Two things are checked: that loading did not fail, and that it found a header.
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->header.version(), pb::StorageHeader::VER_2);
    EXPECT_TRUE((*header)->header.properties().empty());

    v2::FileStorageDriver reopened(fs, dir.path());
    auto utils = reopened.open(password("pw"));
    ASSERT_TRUE(utils) << utils.error();
    EXPECT_EQ(reopened.id(), UUID((*header)->header.id()));
    // Format 2 works with a single master key, so the data key and the metadata key must be equal
    // after opening.
    EXPECT_EQ((*utils)->masterDataKey(), (*utils)->masterMetaKey());
    ASSERT_TRUE(reopened.checkHealth());

    auto missing = reopened.metaKey(UUID::random());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hasCode(missing.error(), proto::errc::IMAGE_NOT_FOUND));

    // Wrong credentials open nothing and write nothing.
    auto before = fileCount(dir.path());
    v2::FileStorageDriver wrong(fs, dir.path());
    EXPECT_FALSE(wrong.open(password("nope")));
    // Provisioning a root that already has a header checks the credentials against it. It must not
    // fall back to making a new header, which the file count below would show.
    EXPECT_FALSE(wrong.provision(password("nope"), enc::AES_256_GCM_V1, Presets::None));
    EXPECT_EQ(fileCount(dir.path()), before);
}

TEST(V2StorageDriver, OtherVersionsAreIncompatible) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    StoragePaths paths(dir.path());
    writeV3Header(fs, paths, {});
    v2::FileStorageDriver driver(fs, dir.path());
    // The list holds copies of both errors and lives as long as the loop, so the references stay
    // valid although the results they came from are gone.
    for (auto const& error : {driver.loadHeader().error(), driver.open(password("pw")).error()}) {
        EXPECT_TRUE(hasCode(error, proto::errc::INCOMPATIBLE_STORAGE_VERSION));
        EXPECT_EQ(error.details().at("version"), "3");
    }
    // And a version-3 driver refuses a version-2 header the same way.
    TempDir other;
    // The driver is a temporary that ends with this statement. The header it wrote to the root is
    // all the next driver needs.
    auto made = v2::FileStorageDriver(fs, other.path()).provision({}, enc::XX_HASH_V1, Presets::None);
    ASSERT_TRUE(made) << made.error();
    auto loaded = v3::FileStorageDriver(fs, other.path()).loadHeader();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(hasCode(loaded.error(), proto::errc::INCOMPATIBLE_STORAGE_VERSION));
}

// A format 1 root is marked by a file holding nothing but the id as text. The test checks which
// requests a new root refuses, how a header is built from that file, and that later calls leave
// the file as it was.
TEST(V1StorageDriver, IdFileHeaderAndCredentials) {
    TempDir dir;
    auto fs = vfs::local::filesystem();
    StoragePaths paths(dir.path());
    v1::FileStorageDriver driver(fs, dir.path());
    EXPECT_FALSE(driver.loadHeader());

    // A new version-1 root cannot be enciphered or guarded by credentials.
    for (auto [suite, creds] : {std::pair{enc::AES_256_GCM_V1, AtRestCredentials{}},
                                std::pair{enc::XX_HASH_V1, password("pw")}}) {
        auto refused = driver.provision(creds, suite, Presets::None);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(hasCode(refused.error(), proto::errc::ENCRYPTION_NOT_SUPPORTED));
        // A refusal must come before the id file is written. Otherwise the next provision would
        // find an existing root and take the more lenient path tested further down.
        EXPECT_FALSE(std::filesystem::exists(paths.HeaderV1()));
    }
    auto utils = driver.provision({}, enc::XX_HASH_V1, Presets::Primary);
    ASSERT_TRUE(utils) << utils.error();
    EXPECT_EQ((*utils)->suite(), enc::XX_HASH_V1);
    std::string stored = test::readAll(paths.HeaderV1());
    EXPECT_EQ(stored, to_string(driver.id()));

    auto header = driver.loadHeader();
    // The file stores only the id, so the version, the generation of -1 and the absence of
    // encryption settings are supplied by the driver when it loads the header.
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->header.version(), pb::StorageHeader::VER_1);
    EXPECT_EQ(UUID((*header)->header.id()), driver.id());
    EXPECT_EQ((*header)->generation, -1);
    EXPECT_FALSE((*header)->header.has_encryption());

    // The existing root still opens with the node's credentials, keeping its id.
    v1::FileStorageDriver again(fs, dir.path());
    // An enciphering suite together with a password was refused for the new root above, yet passes
    // here because the id file exists.
    ASSERT_TRUE(again.provision(password("pw"), enc::AES_256_GCM_V1, Presets::None));
    EXPECT_EQ(again.id(), driver.id());
    ASSERT_TRUE(again.open(password("pw")));
    ASSERT_TRUE(again.checkHealth());
    // The root holds nothing to check a password against, so even a wrong one is accepted.
    EXPECT_TRUE(again.testCreds(password("wrong")));

    auto save = again.saveHeader(**header);
    ASSERT_FALSE(save);
    EXPECT_TRUE(hasCode(save.error(), proto::errc::OPERATION_NOT_SUPPORTED));
    EXPECT_STREQ(save.error().what(), "cannot update v1 header");
    auto add = again.addCreds(password("pw"), password("new"), "label");
    ASSERT_FALSE(add);
    EXPECT_TRUE(hasCode(add.error(), proto::errc::ENCRYPTION_NOT_SUPPORTED));
    EXPECT_FALSE(again.changeCreds(password("pw"), password("new")));
    EXPECT_FALSE(again.deleteCreds(password("pw")));
    // After the refused save and the three refused credential changes the id file must still hold
    // the same bytes.
    EXPECT_EQ(test::readAll(paths.HeaderV1()), stored);
}

TEST(V3RepositoryDriver, RefsPropertyChoosesTheReferenceForm) {
    auto fs = vfs::local::filesystem();
    struct Case {
        std::map<std::string, std::string> props;
        bool refFiles;
    };
    // Without the property, references are marker files, the same as with "file". Only "proto"
    // switches refFiles() to false.
    for (auto const& c : {Case{{}, true}, Case{{{"refs", "proto"}}, false}, Case{{{"refs", "file"}}, true}}) {
        TempDir dir;
        StoragePaths paths(dir.path());
        writeV3Header(fs, paths, c.props);
        v3::FileRepositoryDriver driver(fs, dir.path(), "");
        // This open takes ready cipher utilities in place of credentials, so the test needs no
        // password to reach the properties in the header.
        ASSERT_TRUE(driver.open(std::make_shared<encryption::CipherUtils>(enc::AES_256_GCM_V1)));
        EXPECT_EQ(driver.refFiles(), c.refFiles);
        EXPECT_TRUE(driver.redirect().empty());
    }
}

TEST(V3RepositoryDriver, FileRefsAreRefusedOnCloud) {
    TempDir dir;
    test::Faulty cloud;
    // The file system reports itself as cloud storage but still writes below the temporary
    // directory, which is why the header can be looked up there later.
    cloud.impl->cloud = true;
    cloud.impl->local = false;
    StoragePaths paths(dir.path());
    v3::FileRepositoryDriver driver(cloud.fs, dir.path(), "");
    // Presets::None leaves the reference form at marker files, which this driver does not accept
    // on cloud storage. The error names the property at fault in its "key" detail.
    auto provisioned = driver.provision(password("pw"), enc::AES_256_GCM_V1, Presets::None);
    ASSERT_FALSE(provisioned);
    EXPECT_TRUE(hasCode(provisioned.error(), proto::errc::INCOMPATIBLE_STORAGE_VERSION));
    EXPECT_EQ(provisioned.error().details().at("key"), "refs");
    // The header was made before the properties were applied, and stays.
    EXPECT_TRUE(std::filesystem::exists(paths.header()));
    // The header left behind does not make the root usable: opening it meets the same property and
    // fails with the same code.
    auto opened = driver.open(std::make_shared<encryption::CipherUtils>(enc::AES_256_GCM_V1));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(hasCode(opened.error(), proto::errc::INCOMPATIBLE_STORAGE_VERSION));
}

TEST(V3RepositoryDriver, ProvisionRefusesDataWithoutHeader) {
    auto fs = vfs::local::filesystem();
    for (std::string stray : {".qyre.uuid", "image/ab/x", "point/cd/y"}) {
        SCOPED_TRACE(stray);
        TempDir dir;
        // For the stray file at the top the parent is the root itself, which create_directories
        // accepts as already there.
        std::filesystem::create_directories((dir / stray).parent_path());
        test::writeAll(dir / stray, "x");
        v3::FileRepositoryDriver driver(fs, dir.path(), "");
        auto provisioned = driver.provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary);
        ASSERT_FALSE(provisioned);
        EXPECT_TRUE(hasCode(provisioned.error(), proto::errc::INCOMPATIBLE_STORAGE_VERSION));
        // The storage driver refuses too, however it was built.
        v3::FileStorageDriver storage(fs, dir.path());
        auto refused = storage.provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(hasCode(refused.error(), proto::errc::INCOMPATIBLE_STORAGE_VERSION));
        // The error names the top entry, not the file below it. For "image/ab/x" find returns 5
        // and the expected path ends in "image"; a name without a slash gives npos, so substr
        // keeps it whole.
        EXPECT_EQ(refused.error().details().at("path"), (dir / stray.substr(0, stray.find('/'))).string());
        EXPECT_FALSE(std::filesystem::exists(dir / versionedHeaderName(0)));
    }
    // Empty top directories left by an earlier attempt are no data.
    TempDir dir;
    std::filesystem::create_directories(dir / "image");
    std::filesystem::create_directories(dir / "point");
    // The storage driver makes the header here, and the repository driver below then provisions
    // the same root and finds it. The reference form must come out as the cloud preset stored it.
    ASSERT_TRUE(v3::FileStorageDriver(fs, dir.path()).provision(password("pw"), enc::AES_256_GCM_V1, Presets::Cloud));
    v3::FileRepositoryDriver driver(fs, dir.path(), "");
    ASSERT_TRUE(driver.provision(password("pw"), enc::AES_256_GCM_V1, Presets::Cloud));
    EXPECT_FALSE(driver.refFiles());
    // Provisioning again opens the header it made.
    v3::FileRepositoryDriver again(fs, dir.path(), "");
    ASSERT_TRUE(again.provision(password("pw"), enc::AES_256_GCM_V1, Presets::Primary));
    // The stored properties decide, so the different preset passed this time does not bring marker
    // files back.
    EXPECT_FALSE(again.refFiles());
}

// Recovery points through the version-2 and version-3 repository drivers, enciphered or not.
TEST(RepositoryDrivers, PointsRoundTripInVersionsTwoAndThree) {
    auto fs = vfs::local::filesystem();
    for (int version : {2, 3}) {
        for (auto suite : {enc::AES_256_GCM_V1, enc::XX_HASH_V1}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " suite " << suite);
            TempDir dir;
            // Both versions run through the base class pointer, so the steps below are the same
            // code for each.
            std::shared_ptr<FileRepositoryDriverBase> driver;
            if (version == 2) {
                driver = std::make_shared<v2::FileRepositoryDriver>(fs, dir.path());
            } else {
                driver = std::make_shared<v3::FileRepositoryDriver>(fs, dir.path(), "");
            }
            // Only an enciphering suite takes credentials.
            auto creds = suite == enc::AES_256_GCM_V1 ? password("pw") : AtRestCredentials{};
            auto utils = driver->provision(creds, suite, Presets::Cloud);
            ASSERT_TRUE(utils) << utils.error();
            // Version 2 keeps marker files whatever the preset; the cloud preset asks for records.
            EXPECT_EQ(driver->refFiles(), version == 2);

            RecoveryPointInfo info;
            info.id = UUID::random();
            info.endpointId = UUID::random();
            info.createTime.set_seconds(42);
            (*info.attributes.mutable_attributes())["label"] = "nightly";
            auto point = std::make_shared<RecoveryPoint>(info);
            point->images = {UUID::random()};
            ASSERT_TRUE(driver->createRecoveryPoint(point));
            // The references are added once the point itself has been created, in the form that
            // refFiles() reported above.
            ASSERT_TRUE(driver->addRecoveryPointReference(point->images, info.id));

            auto read = driver->recoveryPoint(info.id);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ((*read)->info.endpointId, info.endpointId);
            EXPECT_EQ((*read)->info.createTime.seconds(), 42);
            EXPECT_EQ((*read)->info.attributes.attributes().at("label"), "nightly");
            EXPECT_EQ((*read)->images, point->images);
            std::string raw = test::readAll(driver->paths().pointMeta(info.id));
            // Both sides are bools: the label must be missing from the raw file under
            // AES_256_GCM_V1 and readable in it under XX_HASH_V1.
            EXPECT_EQ(raw.find("nightly") == std::string::npos, suite == enc::AES_256_GCM_V1);
            ASSERT_TRUE(driver->deleteRecoveryPoint(info.id));
            EXPECT_FALSE(*driver->recoveryPointExists(info.id));
        }
    }
}

}  // namespace
}  // namespace zorv::storage
