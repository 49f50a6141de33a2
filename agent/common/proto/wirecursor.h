#pragma once

// Reading protobuf's wire format straight from the slices a message arrived in, for the stream
// messages that are parsed in place (the Read replies, the Write requests): their data stays in
// gRPC's buffers and only the small fields are copied out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/slice.h>

namespace zorv::storage::wire {

constexpr int kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

inline void appendVarint(std::string& out, std::uint64_t value) {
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

// Copies the value of a field whose tag was just read to `out` (tag first), or skips it when
// `out` is null; false when the message ends inside it or it is a group.
inline bool copyField(Cursor& cursor, std::uint64_t tag, std::string* out) {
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
        // Groups are not of these schemas.
        return false;
    }
}

}  // namespace zorv::storage::wire
