// Messages in protobuf's wire format built by hand, and their bytes cut into slices as gRPC may
// hand them over: for the tests of the messages parsed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

namespace zorv::test {

inline void varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// A length-delimited field: tag, length, bytes.
inline std::string lengthField(int field, std::string const& bytes) {
    std::string out;
    varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    varint(out, bytes.size());
    return out + bytes;
}

// The bytes as a buffer of slices cut at the given places (ascending; equal places give empty
// slices).
inline grpc::ByteBuffer bufferOf(std::string const& wire, std::vector<std::size_t> cuts) {
    std::vector<grpc::Slice> slices;
    std::size_t from = 0;
    cuts.push_back(wire.size());
    for (auto const cut : cuts) {
        slices.emplace_back(wire.substr(from, cut - from));
        from = cut;
    }
    return grpc::ByteBuffer(slices.data(), slices.size());
}

// `check(cuts)` for the bytes whole, cut in two at every place, and cut in three there (one
// slice of a single byte, one empty); stops at the first fatal failure.
template <typename Check>
void atEveryCut(std::string const& wire, Check&& check) {
    check(std::vector<std::size_t>{});
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        check(std::vector<std::size_t>{cut});
        if (cut + 1 <= wire.size()) check(std::vector<std::size_t>{cut, cut, cut + 1});
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace zorv::test
