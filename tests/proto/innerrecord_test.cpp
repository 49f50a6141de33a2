// Decrypted inner records: zero padding ends the record, damage is DATA_CORRUPTION.

#include <gtest/gtest.h>

#include <string>

#include "common/proto/innerrecord.h"
#include "os/errors/error.h"
#include "storagebackend_v2.pb.h"

namespace {

using Inner = zorv::proto::storagebackend::v2::Image_InnerData;

// One map entry is enough here and keeps the serialized form stable: with several entries the map
// order could differ between two serializations, and the tests compare bytes.
Inner record(std::string const& value) {
    Inner inner;
    (*inner.mutable_attributes()->mutable_attributes())["hypervisor_change_id"] = value;
    return inner;
}

// Rounds the size up to a multiple of block by integer division: 17 bytes with block 16 give (17 +
// 15) / 16 * 16 = 32, while 16 stay 16 and an empty string stays empty. A block of zero would
// divide by zero.
std::string padded(std::string bytes, std::size_t block) {
    bytes.resize((bytes.size() + block - 1) / block * block, '\0');
    return bytes;
}

TEST(InnerRecord, PaddedRecordsParse) {
    // The last value ends in zero bytes of its own: they are content, not padding.
    for (std::string const& value : {std::string("52 de"), std::string("ab\0\0", 4)}) {
        auto const original = record(value);
        auto const plain = original.SerializeAsString();
        // Lengths 0 to 15 are all the paddings that filling up to a 16-byte block can need.
        for (std::size_t extra = 0; extra < 16; ++extra) {
            Inner parsed;
            zorv::proto::parseInnerRecord(plain + std::string(extra, '\0'), parsed);
            EXPECT_EQ(parsed.attributes().attributes().at("hypervisor_change_id"), value)
                << "padding " << extra;
        }
        Inner parsed;
        zorv::proto::parseInnerRecord(padded(plain, 16), parsed);
        EXPECT_EQ(parsed.SerializeAsString(), plain);
    }
}

TEST(InnerRecord, EmptyAndAllZero) {
    for (std::string const& bytes : {std::string(), std::string(16, '\0')}) {
        // The target starts filled, so the check below also proves that parsing drops the old
        // content even when there is nothing to read.
        Inner parsed = record("stale");
        zorv::proto::parseInnerRecord(bytes, parsed);
        EXPECT_FALSE(parsed.has_attributes());
    }
}

TEST(InnerRecord, DamageIsDataCorruption) {
    auto const good = record("value").SerializeAsString();
    struct Case {
        char const* what;
        std::string bytes;
    };
    // Byte strings with zeros need the explicit length, or they would end at the first zero. 0x0a
    // 0x7f announces 127 bytes where two follow, 0x0f is field 1 with wire type 7, which does not
    // exist, and 0x0c closes a group that was not opened.
    Case const cases[] = {
        {"truncated", good.substr(0, good.size() - 3)},
        {"garbage", std::string("\xff\xff\xff", 3)},
        {"length beyond the end", std::string("\x0a\x7f\x0a\x01", 4)},
        {"bad wire type", std::string("\x0f\x01", 2)},
        {"end of group", std::string("\x0c", 1)},
        {"data after the padding", good + std::string("\0\0\x01", 3)},
    };
    for (auto const& c : cases) {
        Inner parsed = record("stale");
        try {
            zorv::proto::parseInnerRecord(c.bytes, parsed);
            // A non-fatal failure lets the remaining cases run. Another exception type is not
            // caught here and fails the whole test.
            ADD_FAILURE() << c.what << ": parsed as good";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION))
                << c.what;
            EXPECT_NE(std::string(e.what()).find("InnerData"), std::string::npos) << e.what();
        }
        // A failed parse must leave neither the stale attribute nor a half-read one behind.
        EXPECT_FALSE(parsed.has_attributes()) << c.what;
    }
}

} // namespace
