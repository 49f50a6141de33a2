#include "client/storage/readreply.h"

#include <cstring>

namespace zorv::storage {

namespace {

constexpr int kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Walks the wire bytes of a message over the slices it arrived in.
class Cursor {
public:
    explicit Cursor(std::vector<grpc::Slice> const& slices) : m_slices(slices) { settle(); }

    std::size_t position() const { return m_position; }
    bool atEnd() const { return m_slice == m_slices.size(); }

    bool byte(std::uint8_t& out) {
        if (atEnd()) return false;
        out = m_slices[m_slice].begin()[m_at];
        ++m_at;
        ++m_position;
        settle();
        return true;
    }
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            out |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    // Passes over n bytes, handing each contiguous run to `take`; false when fewer remain.
    template <typename Take>
    bool pass(std::size_t n, Take&& take) {
        while (n > 0) {
            if (atEnd()) return false;
            auto const& slice = m_slices[m_slice];
            std::size_t const run = std::min(n, slice.size() - m_at);
            take(std::string_view(reinterpret_cast<char const*>(slice.begin()) + m_at, run));
            m_at += run;
            m_position += run;
            n -= run;
            settle();
        }
        return true;
    }

private:
    // Moves past spent (and empty) slices.
    void settle() {
        while (m_slice < m_slices.size() && m_at == m_slices[m_slice].size()) {
            ++m_slice;
            m_at = 0;
        }
    }

    std::vector<grpc::Slice> const& m_slices;
    std::size_t m_slice = 0;
    std::size_t m_at = 0;
    std::size_t m_position = 0;
};

grpc::Status malformed(char const* what) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("The Read message does not parse: ") + what);
}

// Copies the value of a field whose tag was just read to `out` (tag first), or skips it when
// `out` is null.
bool copyField(Cursor& cursor, std::uint64_t tag, std::string* out) {
    if (out) appendVarint(*out, tag);
    auto append = [&](std::string_view run) {
        if (out) out->append(run);
    };
    switch (static_cast<int>(tag & 7)) {
    case kVarint: {
        std::uint64_t value = 0;
        if (!cursor.varint(value)) return false;
        if (out) appendVarint(*out, value);
        return true;
    }
    case kFixed64:
        return cursor.pass(8, append);
    case kFixed32:
        return cursor.pass(4, append);
    case kLengthDelimited: {
        std::uint64_t length = 0;
        if (!cursor.varint(length)) return false;
        if (out) appendVarint(*out, length);
        return cursor.pass(static_cast<std::size_t>(length), append);
    }
    default:
        // Groups are not of this schema.
        return false;
    }
}

}  // namespace

void ReadReply::Extent::copyTo(char* out) const {
    for (auto const piece : data) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
}

void ReadReply::clear() {
    m_extents.clear();
    m_slices.clear();
    m_bytes = 0;
}

grpc::Status ReadReply::parse(grpc::ByteBuffer& buffer) {
    m_slices.clear();
    m_bytes = buffer.Length();
    // The slices are gRPC's own, referenced, not copied.
    if (!buffer.Dump(&m_slices).ok()) return malformed("its buffer cannot be read");
    buffer.Clear();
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
