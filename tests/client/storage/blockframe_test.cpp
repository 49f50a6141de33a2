// Block messages framed around their own buffers: for every kind of WriteBlocksRequest a writer
// sends, the framed bytes are exactly protobuf's serialization of the request, and a block's
// buffer comes back for reuse only once every copy of the framed message is gone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include "client/storage/blockframe.h"

namespace {

namespace st = zorv::proto::storage;
using zorv::storage::BlockBuffers;
using zorv::storage::frameWriteBlocksRequest;

// Joins the slices into one string, since a framed message may be split into several and only the
// joined bytes can be compared with protobuf's. A failed Dump is an EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string bytesOf(grpc::ByteBuffer const& buffer) {
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(buffer.Dump(&slices).ok());
    std::string out;
    for (auto const& slice : slices) out.append(reinterpret_cast<char const*>(slice.begin()), slice.size());
    return out;
}

// Fills the data so that a shifted or repeated piece shows. The i / 251 term breaks the period of
// 256: byte 0 is 0, while byte 256 is (33536 + 1) & 0xff = 1.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// A block with data but no hash or encoding. With size 0 the data message is still present,
// because mutable_data() creates it.
st::WriteBlocksRequest dataBlock(std::int64_t offset, std::size_t size) {
    st::WriteBlocksRequest request;
    request.mutable_block()->set_offset(offset);
    request.mutable_block()->mutable_data()->set_data(patterned(size));
    return request;
}

struct Case {
    char const* name;
    st::WriteBlocksRequest request;
};

// One request per shape the framing has to reproduce. Sizes and offsets are picked to change the
// length of the varints in front of the data.
std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"plain data block", dataBlock(3 << 16, 65536)});
    all.push_back({"first block, offset 0", dataBlock(0, 65536)});
    {
        // An offset of 1 << 40 takes six varint bytes, where 3 << 16 takes three, so the enclosing
        // length changes as well.
        auto r = dataBlock(1ll << 40, 65536 + 16);
        auto* d = r.mutable_block()->mutable_data();
        d->set_hash(std::string(16, '\x7f'));
        d->mutable_encoding()->set_cipher(zorv::proto::storageencryption::AES_256_GCM_V1);
        d->mutable_encoding()->set_compression(zorv::proto::storageencoding::COMPRESS_LZ4);
        d->mutable_encoding()->set_unwrapped_image_key(std::string(32, 'k'));
        all.push_back({"encoded with hash and key", r});
    }
    {
        auto r = dataBlock(5 << 16, 65536);
        r.mutable_block()->mutable_data()->set_corrupt(true);
        r.mutable_block()->mutable_data()->set_clear_hash("clear");
        all.push_back({"corrupt with clear hash", r});
    }
    {
        auto r = dataBlock(9 << 16, 20000);
        r.mutable_block()->mutable_data()->mutable_encoding()->set_compression(zorv::proto::storageencoding::COMPRESS_ZSTD);
        all.push_back({"compressed, shorter than a block", r});
    }
    all.push_back({"last short block", dataBlock((7 << 16), 1500)});
    // At 100 bytes the data is copied into the frame instead of getting a slice of its own; the
    // bytes must not differ between the two ways.
    all.push_back({"small data, copied", dataBlock(1 << 16, 100)});
    all.push_back({"empty data", dataBlock(2 << 16, 0)});
    {
        // Data of 128 bytes and more: a length of two varint bytes at each level.
        auto r = dataBlock(127, 1024);
        all.push_back({"one-byte offset, shortest own slice", r});
    }
    {
        st::WriteBlocksRequest r;
        r.mutable_block()->set_offset(4 << 16);
        r.mutable_block()->mutable_zero();
        all.push_back({"zero block", r});
    }
    {
        st::WriteBlocksRequest r;
        r.mutable_block()->set_offset(6 << 16);
        r.mutable_block()->mutable_sparse();
        all.push_back({"sparse block", r});
    }
    {
        st::WriteBlocksRequest r;
        r.mutable_hello()->mutable_image_id()->set_value(std::string(16, 'i'));
        all.push_back({"hello", r});
    }
    {
        st::WriteBlocksRequest r;
        r.mutable_eol();
        all.push_back({"end of line", r});
    }
    {
        // Fields of a later schema, kept from a parsed message, where protobuf writes them.
        auto r = dataBlock(8 << 16, 65536);
        auto* d = r.mutable_block()->mutable_data();
        d->set_hash("h");
        // Each level gets an unknown field of another wire type: a varint in the data, a
        // length-delimited one in the block and a fixed32 in the request.
        d->GetReflection()->MutableUnknownFields(d)->AddVarint(99, 7);
        all.push_back({"unknown field in the data block", r});
        auto s = dataBlock(8 << 16, 65536);
        auto* b = s.mutable_block();
        b->GetReflection()->MutableUnknownFields(b)->AddLengthDelimited(77, "later");
        all.push_back({"unknown field in the block", s});
        auto t = dataBlock(8 << 16, 65536);
        t.GetReflection()->MutableUnknownFields(&t)->AddFixed32(66, 1);
        all.push_back({"unknown field in the request", t});
    }
    return all;
}

TEST(BlockFrame, FramedBytesAreProtobufsOwnForEveryKindOfMessage) {
    auto const buffers = std::make_shared<BlockBuffers>(4);
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string const expected = c.request.SerializeAsString();
        // Framing takes the data buffer out of the request it is given, so it works on a copy and
        // c.request stays whole for the comparisons below.
        auto framed = c.request;
        auto const message = frameWriteBlocksRequest(framed, buffers);
        EXPECT_EQ(bytesOf(message), expected);
        // Sent again (a resend after a reconnect): the same bytes.
        grpc::ByteBuffer const again(message);
        EXPECT_EQ(bytesOf(again), expected);
        st::WriteBlocksRequest parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytesOf(message)));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, c.request));
        // The request keeps its offset for the writer.
        if (c.request.has_block()) {
            EXPECT_EQ(framed.block().offset(), c.request.block().offset());
        }
    }
}

TEST(BlockFrame, ABlocksBufferReturnsOnlyOnceEveryCopyIsGone) {
    auto const buffers = std::make_shared<BlockBuffers>(2);
    auto request = dataBlock(1 << 16, 65536);
    // Remembered before framing, to recognise the same memory later. At 65536 bytes the string
    // lives on the heap, so moving it keeps this address.
    auto const* bytes = request.block().data().data().data();
    std::optional<grpc::ByteBuffer> message(frameWriteBlocksRequest(request, buffers));
    std::optional<grpc::ByteBuffer> copy(*message);
    message.reset();
    // A copy (gRPC's, say) still holds the bytes.
    EXPECT_EQ(buffers->take().capacity(), std::string().capacity());
    copy.reset();
    // Before the last copy went, take() gave a string with no more than its built-in capacity. Now
    // it hands back the block's own memory, emptied but with its capacity kept, so the next block
    // needs no allocation.
    auto const back = buffers->take();
    EXPECT_EQ(back.data(), bytes);
    EXPECT_TRUE(back.empty());
    EXPECT_GE(back.capacity(), 65536u);
    // A writer gone first leaves the bytes to be freed with the last copy.
    {
        auto other = dataBlock(2 << 16, 65536);
        // Serialized first, because framing removes the data from other.
        std::string const expected = other.SerializeAsString();
        grpc::ByteBuffer held;
        {
            // This pool loses its last outside owner at the end of the block while held still
            // refers to the bytes, so a frame must not count on the pool being there when it is
            // released.
            auto owned = std::make_shared<BlockBuffers>(2);
            held = frameWriteBlocksRequest(other, owned);
        }
        EXPECT_EQ(bytesOf(held), expected);
    }
}

}  // namespace
