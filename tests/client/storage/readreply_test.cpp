// Read replies parsed where gRPC received them: for messages of every shape a server sends
// (and a later schema's fields), cut into slices at every place, the extents' fields and data
// are what protobuf parses from the same bytes; a message that protobuf refuses (any cut short)
// is refused too.

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "client/storage/readreply.h"
#include "client/storage/pattern.h"
#include "common/wirebytes.h"

namespace {

namespace st = zorv::proto::storage;
using zorv::storage::ReadReply;

using zorv::test::bufferOf;
using zorv::test::lengthField;
using zorv::test::pattern;
using zorv::test::varint;

st::ExtentData extent(std::int64_t offset, std::string data) {
    st::ExtentData e;
    e.set_offset(offset);
    e.set_data(std::move(data));
    return e;
}

// The verdict and extents of the reply beside protobuf's own parse of the bytes.
void expectAsProtobuf(std::string const& wire, std::vector<std::size_t> const& cuts) {
    st::ReadResponse reference;
    bool const parses = reference.ParseFromString(wire);
    ReadReply reply;
    auto buffer = bufferOf(wire, cuts);
    auto const status = reply.parse(buffer);
    ASSERT_EQ(status.ok(), parses) << status.error_message();
    if (!parses) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        return;
    }
    EXPECT_EQ(reply.bytes(), wire.size());
    ASSERT_EQ(reply.extents().size(), static_cast<std::size_t>(reference.extents_size()));
    for (int i = 0; i < reference.extents_size(); ++i) {
        auto const& got = reply.extents()[static_cast<std::size_t>(i)];
        auto want = reference.extents(i);
        EXPECT_EQ(got.size, static_cast<std::int64_t>(want.data().size()));
        std::string data(static_cast<std::size_t>(got.size), '\0');
        got.copyTo(data.data());
        EXPECT_TRUE(data == want.data()) << "extent " << i;
        std::string joined;
        for (auto const piece : got.data) joined.append(piece);
        EXPECT_TRUE(joined == want.data()) << "extent " << i;
        want.clear_data();
        EXPECT_EQ(got.fields.SerializeAsString(), want.SerializeAsString()) << "extent " << i;
        EXPECT_EQ(got.offset(), want.offset());
    }
}

TEST(ReadReply, ParsesEveryShapeAsProtobufDoesWhereverTheSlicesEnd) {
    struct Case {
        char const* name;
        std::string wire;
    };
    std::vector<Case> cases;
    {
        st::ReadResponse r;
        *r.add_extents() = extent(0, pattern(3000, 1));
        cases.push_back({"an extent at offset 0 (no offset on the wire)", r.SerializeAsString()});
    }
    {
        st::ReadResponse r;
        auto& e = *r.add_extents() = extent(std::int64_t{1} << 40, pattern(1500, 2));
        for (int b = 0; b < 2; ++b) {
            auto* bad = e.add_bad_blocks();
            bad->set_offset((std::int64_t{1} << 40) + b * 512);
            bad->set_length(512);
            bad->set_hash(pattern(32, b));
        }
        e.add_hashes(pattern(16, 3));
        e.add_hashes(pattern(16, 4));
        cases.push_back({"bad blocks and hashes around the data", r.SerializeAsString()});
    }
    {
        st::ReadResponse r;
        *r.add_extents() = extent(4096, pattern(700, 5));
        *r.add_extents() = extent(0, "");
        *r.add_extents() = extent(65536, pattern(900, 6));
        cases.push_back({"several extents, one without data", r.SerializeAsString()});
    }
    {
        // Two data fields in one extent, the later one winning; unknown fields in the extent and
        // at the top, of every wire type.
        std::string inner = extent(8192, pattern(400, 7)).SerializeAsString();
        inner += lengthField(2, pattern(600, 8));
        inner += lengthField(9, "later field");
        varint(inner, 10 << 3 | 0);
        varint(inner, 300);
        varint(inner, 11 << 3 | 1);
        inner += std::string(8, '\x11');
        varint(inner, 12 << 3 | 5);
        inner += std::string(4, '\x22');
        std::string wire;
        varint(wire, 7 << 3 | 0);
        varint(wire, 5);
        wire += lengthField(1, inner);
        wire += lengthField(8, "top-level later field");
        cases.push_back({"repeated data and later fields", wire});
    }
    {
        st::ReadResponse r;
        cases.push_back({"no extents", r.SerializeAsString()});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::atEveryCut(c.wire, [&](std::vector<std::size_t> const& cuts) { expectAsProtobuf(c.wire, cuts); });
        if (HasFatalFailure()) return;
    }
}

// Every message cut short, and bytes of no message: refused where protobuf refuses them, with
// the rest parsed exactly as it does, never a read past the bytes.
TEST(ReadReply, RefusesWhatProtobufRefuses) {
    st::ReadResponse r;
    auto& e = *r.add_extents() = extent(123456, pattern(200, 9));
    e.add_bad_blocks()->set_length(512);
    e.add_hashes(pattern(16, 1));
    *r.add_extents() = extent(9999, pattern(50, 2));
    std::string const wire = r.SerializeAsString();
    for (std::size_t length = 0; length < wire.size(); ++length) {
        SCOPED_TRACE(length);
        expectAsProtobuf(wire.substr(0, length), {length / 2});
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> const broken{
        std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // a length of more than 64 bits
        std::string("\x0a\x05\x12\x10xxx", 7),                              // data longer than its extent
        std::string("\x0a\x02\x08", 3),                                      // an extent longer than the message
    };
    for (auto const& wire : broken) {
        ReadReply reply;
        auto buffer = bufferOf(wire, {1});
        EXPECT_FALSE(reply.parse(buffer).ok());
    }
}

}  // namespace
