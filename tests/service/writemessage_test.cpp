// Write messages parsed where gRPC received them: for messages of every shape a client sends
// (and a later schema's fields), cut into slices at every place, the fields and each extent's
// data are what protobuf parses from the same bytes; a message that protobuf refuses (any cut
// short) is refused too.

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "client/storage/pattern.h"
#include "common/wirebytes.h"
#include "service/writemessage.h"

namespace {

namespace st = zorv::proto::storage;
using zorv::storage::WriteMessage;

using zorv::test::bufferOf;
using zorv::test::lengthField;
using zorv::test::pattern;
using zorv::test::varint;

void addData(st::WriteRequest& request, std::int64_t offset, std::string data) {
    auto* e = request.add_extents()->mutable_data();
    e->set_offset(offset);
    e->set_data(std::move(data));
}

void addSparse(st::WriteRequest& request, std::int64_t offset, std::int64_t length) {
    auto* s = request.add_extents()->mutable_sparse();
    s->set_offset(offset);
    s->set_length(length);
}

// The verdict, fields and data of the message beside protobuf's own parse of the bytes.
void expectAsProtobuf(std::string const& wire, std::vector<std::size_t> const& cuts) {
    st::WriteRequest reference;
    bool const parses = reference.ParseFromString(wire);
    WriteMessage message;
    auto buffer = bufferOf(wire, cuts);
    auto const status = message.parse(buffer);
    ASSERT_EQ(status.ok(), parses) << status.error_message();
    if (!parses) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        return;
    }
    auto const& got = message.fields();
    ASSERT_EQ(got.extents_size(), reference.extents_size());
    for (int i = 0; i < reference.extents_size(); ++i) {
        auto& want = *reference.mutable_extents(i);
        auto const& data = message.data(i);
        std::string const expected = want.has_data() ? want.data().data() : std::string();
        EXPECT_EQ(data.size, static_cast<std::int64_t>(expected.size())) << "extent " << i;
        EXPECT_TRUE(data.joined() == expected) << "extent " << i;
        if (want.has_data()) want.mutable_data()->clear_data();
    }
    EXPECT_EQ(got.SerializeAsString(), reference.SerializeAsString());
}

TEST(WriteMessage, ParsesEveryShapeAsProtobufDoesWhereverTheSlicesEnd) {
    struct Case {
        char const* name;
        std::string wire;
    };
    std::vector<Case> cases;
    {
        st::WriteRequest r;
        r.mutable_image_id()->set_value(pattern(16, 1));
        r.mutable_node_id()->set_value(pattern(16, 2));
        cases.push_back({"a hello: ids only", r.SerializeAsString()});
    }
    {
        st::WriteRequest r;
        addSparse(r, 0, 8192);
        addData(r, 8192, pattern(3000, 3));
        addData(r, 0, "");
        addSparse(r, 11192, 0);
        addData(r, std::int64_t{1} << 40, pattern(1500, 4));
        r.set_flags(st::WriteRequest::DIFFERENTIAL);
        cases.push_back({"sparse and data extents, one without data, and flags", r.SerializeAsString()});
    }
    {
        st::WriteRequest r;
        addData(r, 4096, pattern(1024, 5));
        auto* e = r.mutable_extents(0)->mutable_data();
        for (int b = 0; b < 2; ++b) {
            auto* bad = e->add_bad_blocks();
            bad->set_offset(4096 + b * 512);
            bad->set_length(512);
            bad->set_hash(pattern(32, b));
            e->add_hashes(pattern(16, b + 3));
        }
        cases.push_back({"bad blocks and hashes around the data", r.SerializeAsString()});
    }
    {
        // In one extent: two data fields (the later wins), a second occurrence of the extent's
        // data that protobuf merges, and fields of a later schema of every wire type.
        std::string data = "\x08\x80\x20" + lengthField(2, pattern(400, 7)) + lengthField(2, pattern(600, 8));
        data += lengthField(9, "later field");
        varint(data, 10 << 3 | 0);
        varint(data, 300);
        varint(data, 11 << 3 | 1);
        data += std::string(8, '\x11');
        varint(data, 12 << 3 | 5);
        data += std::string(4, '\x22');
        std::string const merged = "\x08\x90\x20";  // a later offset, no data
        std::string const extent = lengthField(1, data) + lengthField(1, merged) + lengthField(7, "x");
        std::string wire = lengthField(3, extent) + lengthField(8, "top-level later field");
        varint(wire, 4 << 3 | 0);
        varint(wire, 2);
        cases.push_back({"repeated and merged data, later fields", wire});
    }
    {
        // One of the two: a sparse range after the data replaces it, data after a sparse range
        // replaces that (and holds only what comes after it).
        std::string const sparse = lengthField(2, "\x08\x05\x10\x06");
        std::string const data = lengthField(1, "\x08\x07" + lengthField(2, pattern(300, 9)));
        std::string const noData = lengthField(1, std::string("\x08\x09"));
        std::string const wire =
            lengthField(3, data + sparse) + lengthField(3, sparse + data) + lengthField(3, data + sparse + noData);
        cases.push_back({"data and sparse ranges in one extent", wire});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::atEveryCut(c.wire, [&](std::vector<std::size_t> const& cuts) { expectAsProtobuf(c.wire, cuts); });
        if (HasFatalFailure()) return;
    }
}

// Every message cut short, and bytes of no message: refused where protobuf refuses them, never
// a read past the bytes.
TEST(WriteMessage, RefusesWhatProtobufRefuses) {
    st::WriteRequest r;
    r.mutable_image_id()->set_value(pattern(16, 1));
    addData(r, 123456, pattern(200, 9));
    r.mutable_extents(0)->mutable_data()->add_hashes(pattern(16, 1));
    addSparse(r, 123656, 1000);
    std::string const wire = r.SerializeAsString();
    for (std::size_t length = 0; length < wire.size(); ++length) {
        SCOPED_TRACE(length);
        expectAsProtobuf(wire.substr(0, length), {length / 2});
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> const broken{
        std::string("\x1a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // a length of more than 64 bits
        std::string("\x1a\x07\x0a\x05\x12\x10xxx", 9),                      // data longer than its extent
        std::string("\x1a\x04\x0a\x02\x12\x05", 6),                          // data longer than the message
        std::string("\x1a\x02\x08", 3),                                      // an extent longer than the message
    };
    for (auto const& bytes : broken) {
        SCOPED_TRACE(bytes.size());
        expectAsProtobuf(bytes, {1});
        WriteMessage message;
        auto buffer = bufferOf(bytes, {1});
        EXPECT_FALSE(message.parse(buffer).ok());
    }
}

TEST(WriteMessage, DroppingTheFrontOfTheDataKeepsTheRestInOrder) {
    std::string const bytes = pattern(100, 3);
    // Pieces of 10, 0, 30, 1 and 59 bytes.
    WriteMessage::Data data;
    std::size_t from = 0;
    for (std::size_t const end : {10, 10, 40, 41, 100}) {
        data.pieces.emplace_back(bytes.data() + from, end - from);
        from = end;
    }
    data.size = 100;
    for (std::int64_t drop : {0, 5, 5, 30, 1, 59}) {
        std::int64_t const before = 100 - data.size;
        data.dropFront(drop);
        EXPECT_EQ(data.size, 100 - before - drop);
        EXPECT_EQ(data.joined(), bytes.substr(static_cast<std::size_t>(before + drop)));
    }
}

}  // namespace
