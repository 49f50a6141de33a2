// Image records of formats 1 and 2 on real temporary roots, and the choice among an image's
// candidate parents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "common/crypto/storageencryption.h"
#include "storage/engine/cipherutils.h"
#include "storage/fileio.h"
#include "storage/helpers.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

using test::TempDir;
namespace enc = proto::storageencryption;
namespace pb = proto::storagebackend;

// Reduces the error to its plain number so that it can be compared with the int in the case table,
// where 0 and -1 have meanings of their own.
int code(Error const& error) { return error.code().value(); }

// One combination to run the same test body with. The stream operator below names it in failure
// traces.
struct Format {
    int version;
    enc::CipherSuite suite;
};

std::ostream& operator<<(std::ostream& os, Format const& f) {
    return os << "version " << f.version << " suite " << enc::CipherSuite_Name(f.suite);
}

// Gives each open() a new root and driver. The other helpers work on the driver opened last, so
// open() has to be called before paths(), newInfo() or writeDep().
class ImageRecords : public ::testing::Test {
protected:
    // Replaces the current driver, so a reference returned by an earlier call must not be used any
    // more. The earlier roots stay on disk until the test ends.
    FileStorageDriverBase& open(Format format) {
        dirs.push_back(std::make_unique<TempDir>());
        auto const& root = dirs.back()->path();
        encryption::AtRestCredentials creds;
        // Credentials go only with the enciphering suite; the others are provisioned without any.
        if (format.suite == enc::AES_256_GCM_V1) creds.password = secure_string("pw");
        if (format.version == 1) {
            driver = std::make_unique<v1::FileStorageDriver>(vfs::local::filesystem(), root);
        } else {
            driver = std::make_unique<v2::FileStorageDriver>(vfs::local::filesystem(), root);
        }
        auto provisioned = driver->provision(creds, format.suite, Presets::None);
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(provisioned) << provisioned.error();
        return *driver;
    }
    StoragePaths const& paths() { return driver->paths(); }

    // Describes an image of generation 3 with a size of 1 MiB in blocks of 64 KiB, which makes 16
    // blocks. Without keys both key fields stay empty, as format 1 needs them. The record's
    // directory is created here, so a caller that changes the id afterwards has to create the
    // directory for the new id itself.
    ImageInfo newInfo(bool keys) {
        auto info = ImageInfo::makeWritable(UUID::random(), 3, UUID::null, UUID::random(), 1 << 20, 65536);
        if (keys) {
            info.imageKey = driver->cipherUtils()->generateDataKey().value();
            info.metaKey = driver->cipherUtils()->generateMetaKey().value();
        }
        (*info.attributes.mutable_attributes())["name"] = "disk0";
        std::filesystem::create_directories(paths().imageMeta(info.id).parent_path());
        return info;
    }
    // Writes an empty delta record that links a child image to one candidate parent. Its presence
    // is what the parent test relies on, not its content.
    void writeDep(UUID const& id, UUID const& parent) {
        auto path = paths().imageDepMeta(id, parent);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(saveProtoToFile(pb::v2::ImageDep{}, vfs::local::filesystem(), path, -1, nullptr, {}));
    }

    // Declared before the driver, so it is destroyed after it: the driver never outlives the
    // directory it works in.
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::unique_ptr<FileStorageDriverBase> driver;
};

// Format 1 appears only with XX_HASH_V1, since a new root of that version refuses an enciphering
// suite.
Format const kFormats[] = {{1, enc::XX_HASH_V1}, {2, enc::XX_HASH_V1}, {2, enc::AES_256_GCM_V1}};

TEST_F(ImageRecords, RoundTripInVersionsOneAndTwo) {
    for (auto const& format : kFormats) {
        SCOPED_TRACE(testing::Message() << format);
        auto& d = open(format);
        auto info = newInfo(format.version == 2);
        auto child = UUID::random();
        ASSERT_TRUE(d.saveImage(info));
        // The first set holds the candidate parents and the second the children. A set with only
        // the null id means the image has no parent, and loading then succeeds with a null
        // parentId.
        auto loaded = d.image(info.id, ImageRefs{{UUID::null}, {child}, UUID::null, false});
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->generation, 3);
        EXPECT_EQ(loaded->volumeId, info.volumeId);
        EXPECT_EQ(loaded->size, 1 << 20);
        EXPECT_EQ(loaded->blockSize, 65536);
        // The format 2 record is checked further down to hold 0 as object size, so the 65536 seen
        // here is not read from that field. It equals the block size.
        EXPECT_EQ(loaded->objectSize, 65536);
        EXPECT_EQ(loaded->compression, 0);
        EXPECT_EQ(loaded->state, ImageState::Finished);
        EXPECT_EQ(loaded->parentId, UUID::null);
        EXPECT_EQ(loaded->children, std::set<UUID>{child});
        EXPECT_EQ(loaded->attributes.attributes().at("name"), "disk0");
        EXPECT_TRUE(loaded->imageKey.key == info.imageKey.key);
        EXPECT_EQ(loaded->imageKey.wrapped, info.imageKey.wrapped);
        EXPECT_TRUE(loaded->metaKey.key == info.metaKey.key);
        // Both the plain and the wrapped form of each key must survive. For format 1 this compares
        // empty keys with empty keys.
        EXPECT_EQ(loaded->metaKey.wrapped, info.metaKey.wrapped);

        // The raw record is parsed directly to pin down what is stored, which a round trip through
        // the driver alone would not show.
        std::string raw = test::readAll(paths().imageMeta(info.id));
        if (format.version == 1) {
            pb::v1::Image record;
            ASSERT_TRUE(record.ParseFromString(raw));
            // A null parent is stored as an absent field, not as an id of zeros.
            EXPECT_FALSE(record.has_parent_id());
            EXPECT_EQ(UUID(record.id()), info.id);
        } else {
            pb::v2::Image record;
            ASSERT_TRUE(record.ParseFromString(raw));
            EXPECT_EQ(record.object_size(), 0);
            EXPECT_EQ(record.compression(), 0);
            // The inner hash is present only when the suite enciphers the inner record.
            EXPECT_EQ(record.cipher().inner_hash().empty(), format.suite != enc::AES_256_GCM_V1);
        }
        // Attributes are hidden exactly when the suite enciphers.
        EXPECT_EQ(raw.find("disk0") == std::string::npos, format.suite == enc::AES_256_GCM_V1);

        // Empty attributes come back empty; a foreign image keeps its volume and resolves no parent.
        info.attributes.Clear();
        info.foreignVolume.emplace();
        info.foreignVolume->set_total_size(12345);
        // Saves over the same id, so the record checked above is replaced.
        ASSERT_TRUE(d.saveImage(info));
        // Neither candidate exists on disk. An ordinary image would fail with IMAGE_HAS_NO_PARENT
        // here, while the foreign one loads and reports no deltas.
        auto foreign = d.image(info.id, ImageRefs{{UUID::random(), UUID::random()}, {}, UUID::null, false});
        ASSERT_TRUE(foreign) << foreign.error();
        EXPECT_EQ(foreign->state, ImageState::Foreign);
        EXPECT_TRUE(foreign->deltaIds.empty());
        EXPECT_EQ(foreign->blockSize, 65536);
        ASSERT_TRUE(foreign->foreignVolume);
        EXPECT_EQ(foreign->foreignVolume->total_size(), 12345);
        EXPECT_EQ(foreign->attributes.attributes_size(), 0);
    }
}

// Saves a good image, damages the bytes of its record and loads it again. Each case changes one
// thing, so the result can be traced to that layer of the record.
TEST_F(ImageRecords, DamagedRecordsFailWithTheirCause) {
    struct Case {
        char const* what;
        Format format;
        // Changes the raw bytes of the stored record in place.
        std::function<void(std::string&)> damage;
        // A positive value is the exact code wanted, and -1 means that loading must fail with some
        // code other than IMAGE_NOT_FOUND.
        int expected;  // 0: loads
    } cases[] = {
        {"v1 unparsable", {1, enc::XX_HASH_V1}, [](std::string& r) { r = std::string("\x0a\x7f", 2) + "abc"; },
         proto::errc::DATA_CORRUPTION},
        {"v2 unparsable", {2, enc::XX_HASH_V1}, [](std::string& r) { r = std::string("\x0a\x7f", 2) + "abc"; },
         proto::errc::DATA_CORRUPTION},
        {"v2 inner record that does not parse",
         {2, enc::XX_HASH_V1},
         [](std::string& r) {
             pb::v2::Image record;
             record.ParseFromString(r);
             // The outer record is parsed and serialized again, so it stays valid and only the
             // inner one is broken. The text "abc" is joined on separately because its letters are
             // hex digits and would otherwise be read as part of the escape before them.
             record.set_inner_data(std::string("\x0a\x7f", 2) + "abc");
             r = record.SerializeAsString();
         },
         proto::errc::DATA_CORRUPTION},
        {"v2 inner record with its zero padding",
         {2, enc::XX_HASH_V1},
         [](std::string& r) {
             pb::v2::Image record;
             record.ParseFromString(r);
             // Zero bytes after the inner record must be tolerated. Five are added here, and the
             // attributes still have to load.
             record.set_inner_data(record.inner_data() + std::string(5, '\0'));
             r = record.SerializeAsString();
         },
         0},
        {"v2 data key that does not unwrap",
         {2, enc::AES_256_GCM_V1},
         [](std::string& r) {
             pb::v2::Image record;
             record.ParseFromString(r);
             // Only the wrapped data key is replaced. The rest of the record still parses, so the
             // failure has to come from unwrapping.
             record.mutable_cipher()->set_image_key("junk");
             r = record.SerializeAsString();
         },
         -1},
        {"v2 flipped inner byte",
         {2, enc::AES_256_GCM_V1},
         [](std::string& r) {
             // The outer record stays well formed and a single bit of the enciphered data changes,
             // which decryption must notice. The attribute set by newInfo() makes the inner data
             // long enough for index 3.
             pb::v2::Image record;
             record.ParseFromString(r);
             (*record.mutable_inner_data())[3] ^= 1;
             r = record.SerializeAsString();
         },
         -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto& d = open(c.format);
        auto info = newInfo(c.format.version == 2);
        ASSERT_TRUE(d.saveImage(info));
        auto path = paths().imageMeta(info.id);
        std::string raw = test::readAll(path);
        c.damage(raw);
        test::writeAll(path, raw);
        auto loaded = d.image(info.id, ImageRefs{{UUID::null}, {}, UUID::null, false});
        if (c.expected == 0) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->attributes.attributes().at("name"), "disk0");
            continue;
        }
        ASSERT_FALSE(loaded);
        if (c.expected > 0) {
            EXPECT_EQ(code(loaded.error()), c.expected);
        }
        // A damaged image must not look like a missing one, or callers could take it for deleted.
        EXPECT_NE(code(loaded.error()), proto::errc::IMAGE_NOT_FOUND);
    }
    for (auto const& format : kFormats) {
        auto& d = open(format);
        auto missing = d.image(UUID::random(), ImageRefs{{UUID::null}, {}, UUID::null, false});
        ASSERT_FALSE(missing);
        EXPECT_EQ(code(missing.error()), proto::errc::IMAGE_NOT_FOUND);
    }
}

// Offers two candidate parents and varies their generations, delta records and image records. The
// valid candidate with the lowest generation must be chosen.
TEST_F(ImageRecords, ParentIsTheLowestValidGeneration) {
    struct Case {
        char const* what;
        // The arrays are indexed by the candidate's place in sorted order. The flags say whether
        // its delta record and its image record are written at all.
        std::int64_t generations[2];
        bool dep[2];
        bool record[2];
        int chosen[2];  // by version 1 and 2: index into the sorted candidates; -1: none valid
    } cases[] = {
        {"lower generation wins", {7, 5}, {true, true}, {true, true}, {1, 1}},
        {"equal generations keep the first", {4, 4}, {true, true}, {true, true}, {0, 0}},
        // Format 1 has no delta record to tell an unfinished delta by.
        {"delta without its record", {7, 5}, {true, false}, {true, true}, {1, 0}},
        {"unreadable image record is skipped", {7, 5}, {true, true}, {true, false}, {0, 0}},
        {"no valid candidate", {7, 5}, {false, true}, {false, false}, {-1, -1}},
    };
    for (int version : {1, 2}) {
        // All cases of a version share one root; their random ids keep them apart.
        auto& d = open({version, enc::XX_HASH_V1});
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << version << ": " << c.what);
            auto child = newInfo(false);
            std::vector<UUID> candidates{UUID::random(), UUID::random()};
            // A std::set iterates in this same order, so index 0 in the table is the first
            // candidate in the set. The case with equal generations depends on it.
            std::sort(candidates.begin(), candidates.end());
            for (int i = 0; i < 2; ++i) {
                auto parent = newInfo(false);
                parent.id = candidates[i];
                parent.generation = c.generations[i];
                // newInfo() made the directory for the id it generated, which has just been
                // replaced.
                std::filesystem::create_directories(paths().imageMeta(parent.id).parent_path());
                if (c.record[i]) {
                    ASSERT_TRUE(d.saveImage(parent));
                }
                if (c.dep[i]) writeDep(child.id, parent.id);
            }
            std::set<UUID> set(candidates.begin(), candidates.end());
            ASSERT_TRUE(d.saveImage(child));
            auto loaded = d.image(child.id, ImageRefs{set, {}, UUID::null, false});
            // Version 1 reads entry 0 and version 2 entry 1. With generations 7 and 5 and no delta
            // record for the second candidate, version 1 still picks index 1 for its generation 5,
            // while version 2 skips it and picks index 0.
            int chosen = c.chosen[version - 1];
            if (chosen < 0) {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(code(loaded.error()), proto::errc::IMAGE_HAS_NO_PARENT);
                continue;
            }
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->parentId, candidates[chosen]);
            // The candidates that were not chosen stay in deltaIds too.
            EXPECT_EQ(loaded->deltaIds, set);
        }
    }
}

}  // namespace
}  // namespace zorv::storage
