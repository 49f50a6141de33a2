/*
 * Checks the file that holds a repository's id as plain text: what saving writes, which contents
 * loading accepts, and which error each kind of failure gives.
 */
#include <gtest/gtest.h>

#include "storage/helpers.h"
#include "storage/repository/v1header.h"
#include "vfs/local.h"

namespace zorv::storage {
namespace {

TEST(V1Header, IdFileRoundTripsAsBare36Characters) {
    test::TempDir dir;
    auto fs = vfs::local::filesystem();
    UUID id = UUID::random();
    ASSERT_TRUE(saveV1Header(fs, dir / ".qyre.uuid", id));
    EXPECT_EQ(test::readAll(dir / ".qyre.uuid"), to_string(id));
    EXPECT_EQ(*loadV1Header(fs, dir / ".qyre.uuid"), id);
}

TEST(V1Header, OnlyTheFirst36BytesCount) {
    test::TempDir dir;
    auto fs = vfs::local::filesystem();
    UUID id = UUID::random();
    std::string text = to_string(id);
    // Trailing text after a full id is ignored. 35 characters are one too few, and 36 times 'z'
    // has the right length but is not hexadecimal, so length alone is not enough.
    struct Case {
        std::string content;
        bool ok;
    } cases[] = {{text + "\n", true}, {text + "garbage", true}, {text.substr(0, 35), false}, {"", false},
                 {std::string(36, 'z'), false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        test::writeAll(dir / ".qyre.uuid", c.content);
        auto loaded = loadV1Header(fs, dir / ".qyre.uuid");
        ASSERT_EQ(bool(loaded), c.ok);
        if (c.ok) {
            EXPECT_EQ(*loaded, id);
        }
        if (!c.ok) {
            EXPECT_EQ(loaded.error().code(), proto::make_error_code(proto::errors::FAILED_TO_PARSE_STORAGE_ID));
        }
    }
}

TEST(V1Header, MissingFileIsTheFileSystemsError) {
    test::TempDir dir;
    auto loaded = loadV1Header(vfs::local::filesystem(), dir / ".qyre.uuid");
    ASSERT_FALSE(loaded);
    // The code must differ from the parse error, so that a caller can tell an absent file from one
    // with unusable content.
    EXPECT_NE(loaded.error().code(), proto::make_error_code(proto::errors::FAILED_TO_PARSE_STORAGE_ID));
}

}  // namespace
}  // namespace zorv::storage
