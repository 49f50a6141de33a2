#include "client/storage/readreply.h"

#include "common/proto/wirecursor.h"

#include <cstring>

namespace zorv::storage {

namespace {

using wire::appendVarint;
using wire::copyField;
using wire::Cursor;
using wire::kFixed32;
using wire::kFixed64;
using wire::kLengthDelimited;
using wire::kVarint;

grpc::Status malformed(char const* what) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("The Read message does not parse: ") + what);
}

}  // namespace

void ReadReply::Extent::copyTo(char* out) const {
    for (auto const piece : data) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
}

void ReadReply::release() {
    m_slices.clear();
    m_held.Clear();
}

void ReadReply::clear() {
    m_extents.clear();
    release();
    m_bytes = 0;
}

grpc::Status ReadReply::parse(grpc::ByteBuffer& buffer) {
    release();
    m_bytes = buffer.Length();
    // The slices are gRPC's own, referenced, not copied.
    if (!buffer.Dump(&m_slices).ok()) return malformed("its buffer cannot be read");
    m_held.Swap(&buffer);
    std::size_t count = 0;
    Cursor cursor(m_slices);
    while (!cursor.atEnd()) {
        std::uint64_t tag = 0;
        if (!cursor.varint(tag)) return malformed("a field's tag is cut");
        if (tag >> 3 != 1 || (tag & 7) != kLengthDelimited) {
            // Not an extent: a field of a later schema, passed over as protobuf would.
            if (!copyField(cursor, tag, nullptr)) return malformed("a field is cut");
            continue;
        }
        std::uint64_t length = 0;
        if (!cursor.varint(length)) return malformed("an extent's length is cut");
        std::size_t const end = cursor.position() + static_cast<std::size_t>(length);
        if (count == m_extents.size()) m_extents.emplace_back();
        Extent& extent = m_extents[count++];
        extent.data.clear();
        extent.size = 0;
        m_fieldBytes.clear();
        while (cursor.position() < end) {
            std::uint64_t inner = 0;
            if (!cursor.varint(inner)) return malformed("an extent's field is cut");
            if (inner >> 3 == 2 && (inner & 7) == kLengthDelimited) {
                std::uint64_t size = 0;
                if (!cursor.varint(size)) return malformed("an extent's data length is cut");
                // The last data field wins, as in protobuf.
                extent.data.clear();
                extent.size = static_cast<std::int64_t>(size);
                if (!cursor.pass(static_cast<std::size_t>(size),
                                 [&](std::string_view run) { extent.data.push_back(run); }))
                    return malformed("an extent's data is cut");
            } else if (!copyField(cursor, inner, &m_fieldBytes)) {
                return malformed("an extent's field is cut");
            }
            if (cursor.position() > end) return malformed("an extent's field runs past the extent");
        }
        if (!extent.fields.ParseFromString(m_fieldBytes)) return malformed("an extent's fields do not parse");
    }
    m_extents.resize(count);
    return grpc::Status::OK;
}

}  // namespace zorv::storage
