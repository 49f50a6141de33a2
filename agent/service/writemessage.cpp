#include "service/writemessage.h"

#include "common/proto/wirecursor.h"

#include <algorithm>

namespace zorv::storage {

namespace {

using wire::appendVarint;
using wire::Cursor;
using wire::kFixed32;
using wire::kFixed64;
using wire::kLengthDelimited;
using wire::kVarint;

// Tags of the fields whose data is kept in place: WriteRequest.extents (3),
// WriteExtent.data (1) and .sparse (2), ExtentData.data (2).
constexpr std::uint64_t kExtentsTag = 3 << 3 | kLengthDelimited;
constexpr std::uint64_t kExtentDataTag = 1 << 3 | kLengthDelimited;
constexpr std::uint64_t kSparseTag = 2 << 3 | kLengthDelimited;
constexpr std::uint64_t kDataBytesTag = 2 << 3 | kLengthDelimited;

grpc::Status malformed(char const* what) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("The Write message does not parse: ") + what);
}

bool copyField(Cursor& cursor, std::uint64_t tag, std::string& out) { return wire::copyField(cursor, tag, &out); }

void appendField(std::string& out, std::uint64_t tag, std::string const& value) {
    appendVarint(out, tag);
    appendVarint(out, value.size());
    out.append(value);
}

}  // namespace

void WriteMessage::Data::dropFront(std::int64_t n) {
    size -= n;
    auto k = pieces.begin();
    while (n > 0 && k != pieces.end()) {
        auto const taken = std::min<std::int64_t>(n, static_cast<std::int64_t>(k->size()));
        k->remove_prefix(static_cast<std::size_t>(taken));
        n -= taken;
        if (k->empty()) ++k;
    }
    pieces.erase(pieces.begin(), k);
}

std::string WriteMessage::Data::joined() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (auto const piece : pieces) out.append(piece);
    return out;
}

void WriteMessage::releaseData() {
    m_data.clear();
    m_slices.clear();
}

grpc::Status WriteMessage::parse(grpc::ByteBuffer& buffer) {
    m_slices.clear();
    m_data.clear();
    m_fields.Clear();
    // The slices are gRPC's own, referenced, not copied.
    if (!buffer.Dump(&m_slices).ok()) return malformed("its buffer cannot be read");
    buffer.Clear();
    m_fieldBytes.clear();
    std::string extentBytes, dataBytes;
    Cursor cursor(m_slices);
    while (!cursor.atEnd()) {
        std::uint64_t tag = 0;
        if (!cursor.varint(tag)) return malformed("a field's tag is cut");
        if (tag != kExtentsTag) {
            if (!copyField(cursor, tag, m_fieldBytes)) return malformed("a field is cut");
            continue;
        }
        std::uint64_t length = 0;
        if (!cursor.varint(length)) return malformed("an extent's length is cut");
        std::size_t const end = cursor.position() + static_cast<std::size_t>(length);
        Data& data = m_data.emplace_back();
        extentBytes.clear();
        while (cursor.position() < end) {
            std::uint64_t inner = 0;
            if (!cursor.varint(inner)) return malformed("an extent's field is cut");
            if (inner == kExtentDataTag) {
                std::uint64_t dataLength = 0;
                if (!cursor.varint(dataLength)) return malformed("an extent's data length is cut");
                std::size_t const dataEnd = cursor.position() + static_cast<std::size_t>(dataLength);
                dataBytes.clear();
                while (cursor.position() < dataEnd) {
                    std::uint64_t field = 0;
                    if (!cursor.varint(field)) return malformed("an extent's data field is cut");
                    if (field == kDataBytesTag) {
                        std::uint64_t size = 0;
                        if (!cursor.varint(size)) return malformed("an extent's data size is cut");
                        // The last occurrence wins, as in protobuf; it stays in the parsed
                        // fields as an empty value, so that what the fields hold is unchanged.
                        data.pieces.clear();
                        data.size = static_cast<std::int64_t>(size);
                        if (!cursor.pass(static_cast<std::size_t>(size),
                                         [&](std::string_view run) { data.pieces.push_back(run); }))
                            return malformed("an extent's data is cut");
                        appendVarint(dataBytes, field);
                        appendVarint(dataBytes, 0);
                    } else if (!copyField(cursor, field, dataBytes)) {
                        return malformed("an extent's data field is cut");
                    }
                    if (cursor.position() > dataEnd) return malformed("a field runs past the extent's data");
                }
                appendField(extentBytes, inner, dataBytes);
            } else {
                // A sparse range in its place replaces the data (one of the two).
                if (inner == kSparseTag) data = Data{};
                if (!copyField(cursor, inner, extentBytes)) return malformed("an extent's field is cut");
            }
            if (cursor.position() > end) return malformed("a field runs past the extent");
        }
        appendField(m_fieldBytes, tag, extentBytes);
    }
    if (!m_fields.ParseFromString(m_fieldBytes)) return malformed("its fields do not parse");
    if (static_cast<std::size_t>(m_fields.extents_size()) != m_data.size()) return malformed("its extents do not parse");
    // Data kept for an extent that ended up sparse is not its data.
    for (int k = 0; k < m_fields.extents_size(); ++k) {
        if (!m_fields.extents(k).has_data()) m_data[static_cast<std::size_t>(k)] = Data{};
    }
    return grpc::Status::OK;
}

}  // namespace zorv::storage
