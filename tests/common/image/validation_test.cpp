/*
 * Drives validateImageProto through a table of images, building each protobuf message from one
 * Case and checking either plain success or the full error. A usable image must give a value;
 * otherwise the error's code, severity and detail map must describe all three checks and the raw
 * id text.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/image/validation.h"
#include "storage.pb.h"

namespace {

constexpr char kValidId[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

struct Case {
    char const* name;
    std::optional<std::string> id;  // empty: no id message at all
    bool corrupt;
    bool attributes;
    // Expected details, or all empty for a usable image.
    char const* validId;
    // Details are text, "1" for true and "0" for false. An image without attributes but otherwise
    // fine expects "1", "0", "0".
    char const* markedCorrupt;
    char const* hasAttributes;
};

TEST(ValidateImageProtoTest, AcceptsOnlyUsableImagesAndNamesEveryFault) {
    Case const cases[] = {
        {"usable, attributes without entries", std::string(kValidId), false, true, nullptr,
         nullptr, nullptr},
        {"upper-case braced id is still valid", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", false,
         true, nullptr, nullptr, nullptr},
        {"no attributes", std::string(kValidId), false, false, "1", "0", "0"},
        {"nil id", "00000000-0000-0000-0000-000000000000", false, true, "0", "0", "1"},
        {"id not a UUID", "abc", false, true, "0", "0", "1"},
        {"no id at all", std::nullopt, false, true, "0", "0", "1"},
        {"marked corrupt", std::string(kValidId), true, true, "1", "1", "1"},
        {"every fault at once", "abc", true, false, "0", "1", "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::proto::storage::Image image;
        if (c.id) image.mutable_id()->set_value(*c.id);
        image.set_corrupt(c.corrupt);
        // Touching the mutable accessor is enough to make the submessage present, so attributes
        // count as there even with no entries.
        if (c.attributes) image.mutable_attributes();
        auto const result = zorv::image::validateImageProto(image);
        if (!c.validId) {
            EXPECT_TRUE(result.has_value());
            continue;
        }
        // Stops the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(result.has_value());
        auto const& error = result.error();
        EXPECT_EQ(error.code(), make_error_code(zorv::proto::errc::INVALID_IMAGE));
        EXPECT_EQ(error.severity(), zorv::proto::Error::SEV_ERROR);
        auto const& d = error.details().map();
        // A missing key gets its own marker, since an empty string is the expected image_id_raw
        // when the image has no id.
        auto at = [&](char const* key) {
            auto it = d.find(key);
            return it == d.end() ? std::string("<missing>") : it->second;
        };
        EXPECT_EQ(at("valid_image_id"), c.validId);
        EXPECT_EQ(at("marked_corrupt"), c.markedCorrupt);
        EXPECT_EQ(at("has_attributes"), c.hasAttributes);
        EXPECT_EQ(at("image_id_raw"), c.id.value_or(""));
    }
}

} // namespace
